// Work handed to the windows' main loop from other threads: bounded waits,
// refused on the loop's own thread, and errors carried back.
#include "desktop/window/main_context.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {
using namespace std::chrono_literals;

// Turns the default main context on this thread until `done`.
void turn_loop_until(const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainContextDispatcher, RunsWorkOnTheLoopsThreadAndCarriesItsErrorBack) {
  MainContextDispatcher::adopt_current_thread();
  const auto loop_thread = std::this_thread::get_id();
  EXPECT_TRUE(MainContextDispatcher::on_main_thread());
  // The loop's own thread would wait for itself for ever: refused at once.
  EXPECT_EQ(test::outcome_of([] { MainContextDispatcher::run([] {}, 60s); }),
            (test::Outcome{"MainContextError", "The window's main loop cannot wait for itself."}));

  std::atomic<bool> done = false;
  std::thread::id ran_on;
  test::Outcome refused;
  bool others_on_main = true;
  std::thread caller([&] {
    others_on_main = MainContextDispatcher::on_main_thread();
    MainContextDispatcher::run([&] { ran_on = std::this_thread::get_id(); }, 60s);
    refused = test::outcome_of([] {
      MainContextDispatcher::run([] { throw RuntimeError("Native picker is unavailable in this runtime."); }, 60s);
    });
    done = true;
  });
  turn_loop_until(done);
  caller.join();
  EXPECT_FALSE(others_on_main);
  EXPECT_EQ(ran_on, loop_thread);
  EXPECT_EQ(refused, (test::Outcome{"RuntimeError", "Native picker is unavailable in this runtime."}));
}

TEST(MainContextDispatcher, AWaitForALoopThatDoesNotTurnRunsOut) {
  MainContextDispatcher::adopt_current_thread();
  std::atomic<bool> ran = false;
  test::Outcome outcome;
  const auto began = std::chrono::steady_clock::now();
  std::thread caller(
      [&] { outcome = test::outcome_of([&] { MainContextDispatcher::run([&] { ran = true; }, 300ms); }); });
  caller.join();
  EXPECT_EQ(outcome, (test::Outcome{"MainContextError", "The window's main loop did not answer in time."}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // The work is still queued and runs, harmlessly, when the loop turns.
  turn_loop_until(ran);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessary::desktop
