// unprivileged_child.hpp — running one test step as an unprivileged user.
//
// The tests run as root, which reads every file whatever its mode. A step
// that must meet a refused permission runs in a forked child that first
// drops to the "nobody" user and group (65534); the child reports the
// outcome (the error kind and message, or "ok") back through a pipe.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_support.hpp"

namespace tessary::test {

inline Outcome outcome_as_unprivileged(const std::function<void()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe", "failed"};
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
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto line = text.find('\n');
  if (line == std::string::npos) return {"child", text};
  return {text.substr(0, line), text.substr(line + 1)};
}

}  // namespace tessary::test
