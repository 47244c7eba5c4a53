// program_launch.hpp — one run of a program of the build as a user starts
// it: a child process with its own home and XDG folders, no session bus and
// no KIV_ variables but those given, its stdout on a pipe and its stderr in a
// file. Reads and waits end at their time-out (60 s unless given) and answer
// what they have; the destructor kills a child still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace tessary::test {

class ProgramLaunch {
 public:
  ProgramLaunch(const std::string& program, const std::filesystem::path& folder, std::vector<std::string> arguments,
                std::vector<std::string> extra = {})
      : stderr_path_(folder / "stderr.txt") {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_ = pipe_fds[0];
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
          text.starts_with("KIV_")) {
        continue;
      }
      environment.push_back(text);
    }
    std::filesystem::create_directories(folder / "home");
    environment.push_back("HOME=" + (folder / "home").string());
    environment.push_back("XDG_DATA_HOME=" + (folder / "home" / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (folder / "home" / "cache").string());
    environment.push_back("XDG_CONFIG_HOME=" + (folder / "home" / "config").string());
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    for (auto& entry : extra) environment.push_back(std::move(entry));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) throw std::runtime_error("spawn");
  }
  ~ProgramLaunch() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The stdout read until a line ends, the pipe closes or the time passes.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!read_some(deadline)) break;
    }
    return stdout_;
  }
  // Everything left on stdout until the program closes it.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && read_some(deadline)) {
    }
    return stdout_;
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const noexcept { return pid_; }
  // The program's sockets and instance lock descriptors that a child process
  // it starts would inherit.
  std::vector<std::string> inheritable_sockets_and_locks() const {
    std::vector<std::string> found;
    const std::filesystem::path process = "/proc/" + std::to_string(pid_);
    std::error_code error;
    for (std::filesystem::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
      if (!target.starts_with("socket:") && !target.ends_with("desktop-instance.lock")) continue;
      const std::string info = test::slurp(process / "fdinfo" / it->path().filename());
      const std::size_t at = info.find("flags:");
      if (at == std::string::npos) continue;
      const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
      if ((flags & O_CLOEXEC) == 0) found.push_back(target);
    }
    return found;
  }
  // The files mapped into the running program.
  std::string mapped_files() const { return test::slurp("/proc/" + std::to_string(pid_) + "/maps"); }
  // The exit code, or -1 for a signal or a program still running after the time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_status_.value_or(-1);
  }
  std::string stderr_text() const { return test::slurp(stderr_path_); }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{out_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    stdout_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path stderr_path_;
  std::string stdout_;
  std::optional<int> exit_status_;
};

}  // namespace tessary::test
