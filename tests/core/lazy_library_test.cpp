// System libraries loaded at their first call through a stand-in: calls reach
// the real functions with every argument, from any thread, and a library that
// cannot be had answers each call the way a missing module does. The stand-ins
// here (tests/CMakeLists.txt) forward to a small library the build makes, to
// one that does not exist, and to a function that library lacks. This process
// never calls through them itself: each check runs in a child forked from it,
// so the child's first call is the first the stand-ins see.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

extern "C" {
long fixture_weigh(long a, long b, long c, long d, long e, long f, double x0, double x1, double x2, double x3,
                   double x4, double x5, double x6, double x7, long g, double y);
double fixture_weigh_doubles(int count, ...);
long fixture_gone(long a);
long absent_fixture_call(long a);
long absent_fixture_call_aborting(long a);
}

namespace tessary::core {
namespace {

// What the library answers for arguments made from `seed`, worked out here.
long expected_weight(long seed) {
  const long a = seed, b = seed + 1, c = -seed, d = 3, e = seed * 5, f = -7, g = seed + 11;
  const double doubles =
      7 * 0.5 + 11 * 1.5 + 13 * 2.0 + 17 * double(seed) + 19 * 4.25 + 23 * 5.0 + 29 * -6.0 + 31 * 7.75 + 37 * 100.0;
  return a + 2 * b + 3 * c + 5 * d + 41 * e + 43 * f + 47 * g + static_cast<long>(doubles);
}

long weigh(long seed) {
  return fixture_weigh(seed, seed + 1, -seed, 3, seed * 5, -7, 0.5, 1.5, 2.0, double(seed), 4.25, 5.0, -6.0, 7.75,
                       seed + 11, 100.0);
}

// A check's findings: empty when all held.
using Check = std::string (*)();

std::string mismatch(const char* what, double got, double wanted) {
  return got == wanted
             ? ""
             : std::string(what) + ": " + std::to_string(got) + " instead of " + std::to_string(wanted) + "\n";
}

// Runs `check` in a fresh child; its findings are the child's stderr.
void expect_in_fresh_child(Check check) {
  EXPECT_EXIT(
      {
        const std::string found = check();
        std::fputs(found.c_str(), stderr);
        std::_Exit(found.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The message `call` throws, or why it threw none.
template <typename Call>
std::string refusal(Call call) {
  try {
    call();
  } catch (const Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
  return "the call answered";
}

TEST(LazyLibrary, FirstCallsAndLaterOnesKeepEveryArgument) {
  // Registers and the stack first, then a variadic call with its vector count.
  expect_in_fresh_child([] {
    std::string found;
    for (const long seed : {1L, -3L, 1L << 40}) found += mismatch("weigh", weigh(seed), expected_weight(seed));
    return found + mismatch("doubles", fixture_weigh_doubles(3, 1.5, -2.0, 0.25), 1.5 - 4.0 + 0.75);
  });
  expect_in_fresh_child([] {
    return mismatch("doubles", fixture_weigh_doubles(8, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.5),
                    1 + 4 + 9 + 16 + 25 + 36 + 49 + 68) +
           mismatch("weigh", weigh(2), expected_weight(2));
  });
}

TEST(LazyLibrary, ThreadsMakingTheFirstCallTogetherAllReachTheLibrary) {
  expect_in_fresh_child([] {
    constexpr int THREADS = 16;
    std::latch start(THREADS);
    std::vector<long> answers(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = weigh(i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::string found;
    for (int i = 0; i < THREADS; ++i) found += mismatch("thread", answers[i], expected_weight(i));
    return found;
  });
}

// The message a missing module gives, for every call, with the process going on.
TEST(LazyLibrary, ALibraryThatCannotBeHadAnswersEveryCallAsAMissingModule) {
  expect_in_fresh_child([] {
    const std::string library = TESSARY_ABSENT_LIBRARY;
    const std::string expected = "RuntimeError: Fixture work cannot be done here: the module " + library +
                                 " could not be loaded (" + library +
                                 ": cannot open shared object file: No such file or directory).";
    std::string found;
    for (int call = 0; call < 2; ++call) {
      const std::string got = refusal([] { absent_fixture_call(1); });
      if (got != expected) found += got + "\n";
    }
    return found + mismatch("weigh after", weigh(5), expected_weight(5));
  });
}

TEST(LazyLibrary, AFunctionGoneFromTheLibraryAnswersItsCallsAlone) {
  expect_in_fresh_child([] {
    std::string found = mismatch("weigh before", weigh(4), expected_weight(4));
    const std::string expected = std::string("RuntimeError: Fixture work cannot be done here: the module ") +
                                 TESSARY_FIXTURE_LIBRARY + " could not be loaded (it has no fixture_gone).";
    for (int call = 0; call < 2; ++call) {
      const std::string got = refusal([] { fixture_gone(1); });
      if (got != expected) found += got + "\n";
    }
    return found + mismatch("doubles after", fixture_weigh_doubles(1, 2.5), 2.5);
  });
}

// A stand-in whose callers cannot take an exception ends the process with the reason.
TEST(LazyLibrary, AnAbortingStandInEndsTheProcessWithTheReason) {
  EXPECT_DEATH(absent_fixture_call_aborting(1), "^Fixture work cannot be done here \\(" TESSARY_ABSENT_LIBRARY
                                                "\\): " TESSARY_ABSENT_LIBRARY ": cannot open shared object file");
}

}  // namespace
}  // namespace tessary::core
