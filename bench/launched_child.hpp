// launched_child.hpp — the programs a launch benchmark starts: spawned with
// their stdout on a pipe, read to their first line, stopped and timed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk_root.hpp"

extern char** environ;

namespace tessary::bench {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

inline double cpu_milliseconds(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A child with its stdout on a pipe and its stderr on /dev/null.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

inline Child spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment = {}) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment_text(extra_environment);
  for (char** entry = environ; *entry != nullptr; ++entry) environment_text.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  Child child;
  const int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (failed != 0) {
    ::close(pipe_ends[0]);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(failed));
  }
  child.out = pipe_ends[0];
  return child;
}

// The first line the child writes (without its end), or nothing at its end
// or after 60 s.
inline std::optional<std::string> first_line(int out) {
  std::string text;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    pollfd ready{out, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(out, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
  }
  return std::nullopt;
}

// Waits for the child's end (stopping it first when asked) and answers the
// CPU time it used.
inline double finish(Child& child, bool stop) {
  if (stop) ::kill(child.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  for (int waited = 0; ::wait4(child.pid, &status, WNOHANG, &usage) == 0; ++waited) {
    if (waited == 3000) ::kill(child.pid, SIGKILL);
    ::usleep(10'000);
  }
  ::close(child.out);
  return cpu_milliseconds(usage);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Sends "GET <path>" (closing after the answer) to 127.0.0.1:<port> on a
// fresh connection; answers the socket to read the answer from, or -1.
inline int send_loopback_get(int port, const std::string& path) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::write(socket, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    if (socket >= 0) ::close(socket);
    return -1;
  }
  return socket;
}

}  // namespace tessary::bench
