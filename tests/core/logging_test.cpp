/*
 * Sends lines through the logger and checks where they arrive: at a sink installed for a scope, or
 * on stderr when none is. The stderr tests fork a child whose stderr is redirected to a path, and
 * the parent judges it by its exit status and by what the path then holds. The closing tests cover
 * the assertion macro, which stops with its sentence unless NDEBUG is defined.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/assert.hpp"

namespace tessary::core {
namespace {

TEST(Logging, SinkReceivesEveryLineWithItsLevel) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  {
    // The view is copied into a std::string, so the recorded text does not depend on the logger's
    // buffer after the call.
    ScopedLogSink capture([&](LogLevel level, std::string_view text) { lines.emplace_back(level, text); });
    log_warning("first");
    log_error("second");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(LogLevel::warning, std::string("first")));
  EXPECT_EQ(lines[1], std::make_pair(LogLevel::error, std::string("second")));
  EXPECT_EQ(log_level_text(LogLevel::info), "info");
  EXPECT_EQ(log_level_text(LogLevel::warning), "warning");
  EXPECT_EQ(log_level_text(LogLevel::error), "error");
}

TEST(Logging, AFailingSinkLosesOnlyItsLine) {
  ScopedLogSink failing([](LogLevel, std::string_view) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(log_warning("dropped"));
}

// Runs `body` in a child whose stderr is `path` and returns its exit status.
int status_with_stderr(const char* path, void (*body)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    // Status 3 keeps a failed redirection apart from a body that ran to its end. The copy dup2
    // makes does not inherit O_CLOEXEC.
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(3);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(Logging, AStderrThatRefusesWritesNeverStopsTheCaller) {
  // /dev/full refuses every write with "no space left"; a long line takes the
  // several-writes path as well.
  const int status = status_with_stderr("/dev/full", [] {
    log_warning("short line");
    log_error(std::string(5000, 'x'));
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Logging, DefaultSinkWritesWholeLinesToStderr) {
  char name[] = "/tmp/tessary-log-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const int status = status_with_stderr(name, [] {
    log_warning("cache: kept going");
    log_error(std::string(2000, 'y'));
  });
  ASSERT_TRUE(WIFEXITED(status));
  std::string text(8192, '\0');
  // pread starts at offset 0 whatever the descriptor's position. The buffer is larger than the
  // 2053 bytes expected (36 + 2017), so surplus output would show too.
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  ::unlink(name);
  ASSERT_GT(got, 0);
  text.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(text, "tessary: warning: cache: kept going\ntessary: error: " + std::string(2000, 'y') + "\n");
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

#ifndef NDEBUG
TEST(AssertDeathTest, AFailedInvariantStopsWithItsSentence) {
  EXPECT_DEATH(TESSARY_ASSERT(1 + 1 == 3, "arithmetic holds"), "assertion failed at .*: arithmetic holds");
}
#endif

TEST(Assert, AHoldingInvariantCostsNothing) {
  int evaluated = 0;
  // The comma expression counts its own evaluations and still yields true.
  TESSARY_ASSERT((++evaluated, true), "holds");
#ifdef NDEBUG
  EXPECT_EQ(evaluated, 0);
#else
  EXPECT_EQ(evaluated, 1);
#endif
}

}  // namespace
}  // namespace tessary::core
