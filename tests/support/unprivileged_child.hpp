// unprivileged_child.hpp — running one test step as an unprivileged user.
//
// The tests run as root, which reads every file whatever its mode. A step
// that must meet a refused permission runs in a forked child that first
// drops to the "nobody" user and group (65534); the child reports the
// outcome (the error kind and message, or "ok") back through a pipe.
//
// The child is forked from a process with many threads (the service under
// test runs in it). A lock another thread held at the fork stays held in the
// child forever: glibc's allocator guards against that, the sanitizers'
// allocator does not, and a child meeting such a lock never answers. A child
// silent for two minutes is therefore killed and the step run again in a
// new child, whose fork lands at another moment, once what the killed child
// added to the test's temporary folders is removed.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace tessary::test {

namespace detail {

// The child's report, read until the child closes its end; nothing when the
// child stayed silent for `silence_ms` (it is then killed and reaped).
inline std::optional<std::string> report_of(pid_t child, int fd, int silence_ms) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, silence_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return std::nullopt;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

inline std::optional<Outcome> unprivileged_attempt(const std::function<void()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return Outcome{"pipe", "failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Outcome outcome{"ok", ""};
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      outcome = {"setup", "could not drop privileges"};
    } else {
      try {
        outcome = outcome_of(step);
      } catch (const std::exception& error) {
        outcome = {"std::exception", error.what()};
      }
      if (outcome.kind.empty()) outcome.kind = "ok";
    }
    const std::string text = outcome.kind + '\n' + outcome.message;
    [[maybe_unused]] const auto written = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return Outcome{"fork", "failed"};
  }
  constexpr int SILENCE_MS = 120'000;
  const std::optional<std::string> text = report_of(child, fds[0], SILENCE_MS);
  ::close(fds[0]);
  if (!text) return std::nullopt;
  const auto line = text->find('\n');
  if (line == std::string::npos) return Outcome{"child", *text};
  return Outcome{text->substr(0, line), text->substr(line + 1)};
}

}  // namespace detail

inline Outcome outcome_as_unprivileged(const std::function<void()>& step) {
  constexpr int ATTEMPTS = 3;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const LeftBehind before;
    if (std::optional<Outcome> outcome = detail::unprivileged_attempt(step)) return *outcome;
    before.remove_new();
  }
  return {"child", "never answered"};
}

}  // namespace tessary::test
