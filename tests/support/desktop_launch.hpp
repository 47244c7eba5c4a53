// desktop_launch.hpp — the program `tessary` run as a user starts it.
//
// `DesktopLaunch` runs it as a child process with its own home and XDG
// folders and no session bus (a window launch keeps the session's bus and
// display), its stdout on a pipe and its stderr in a file. Without a display
// it starts with --no-window (or without, to meet the missing display) and
// no DISPLAY, as on a machine without one.
// The program is TESSARY_PROGRAM unless `set_launched_program` names another
// (an installed copy).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/posix_regex.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tessary::test {

namespace fs = std::filesystem;

// none: --no-window, as the launcher tests start it; absent: a window launch
// on a machine without a display; session: the display and bus this test
// runs in.
enum class LaunchDisplay { none, absent, session };

inline std::string& launched_program_slot() {
  static std::string program = TESSARY_PROGRAM;
  return program;
}
inline std::string launched_program() { return launched_program_slot(); }
inline void set_launched_program(std::string program) { launched_program_slot() = std::move(program); }

// One run of the program, with its own home and XDG folders and no session
// bus, its stdout on a pipe and its stderr in a file.
class DesktopLaunch {
 public:
  DesktopLaunch(const fs::path& folder, std::vector<std::string> arguments, std::vector<std::string> extra = {},
                LaunchDisplay display = LaunchDisplay::none)
      : stderr_path_(folder / "stderr.txt") {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_ = pipe_fds[0];
    const std::string program = launched_program();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("XDG_") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
          text.starts_with("KIV_") ||
          (display != LaunchDisplay::session &&
           (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=")))) {
        continue;
      }
      environment.push_back(text);
    }
    fs::create_directories(folder / "home");
    environment.push_back("HOME=" + (folder / "home").string());
    environment.push_back("XDG_DATA_HOME=" + (folder / "home" / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (folder / "home" / "cache").string());
    environment.push_back("XDG_CONFIG_HOME=" + (folder / "home" / "config").string());
    if (display != LaunchDisplay::session) {
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    } else if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    }
    // An extra entry replaces the variable of the same name.
    for (auto& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& kept) { return kept.starts_with(name); });
      environment.push_back(std::move(entry));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (display == LaunchDisplay::none) arguments.insert(arguments.begin(), "--no-window");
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
  ~DesktopLaunch() {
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
    const fs::path process = "/proc/" + std::to_string(pid_);
    std::error_code error;
    for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
      std::error_code link_error;
      const std::string target = fs::read_symlink(it->path(), link_error).string();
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
  fs::path stderr_path_;
  std::string stdout_;
  std::optional<int> exit_status_;
};

struct Address {
  int port = 0;
  std::string secret;
};

inline std::optional<Address> address_of(const std::string& line) {
  const auto match =
      test::regex_whole_match(line, R"(^Open http://127\.0\.0\.1:([0-9]+)/session/bootstrap#([A-Za-z0-9_-]{43}))"
                                    "\n$");
  if (!match) return std::nullopt;
  return Address{std::stoi((*match)[1]), (*match)[2]};
}

// What a launch still starting when its wait ran out says (on stderr, and in
// its dialog): with its start-up abandoned, and with one that would not end.
inline const std::string STILL_STARTING_TEXT =
    "Startup took longer than expected.\n\nKiv's local service was still starting after 45 seconds. This startup "
    "attempt was cancelled. Please try opening Kiv again.\n";
inline const std::string STARTUP_NOT_STOPPED_TEXT =
    "Startup took longer than expected.\n\nKiv's local service did not finish starting within 45 seconds. Kiv will "
    "close when you dismiss this message. Startup may have been interrupted. Please try opening it again.\n";

// The start-up stages journalled, in order; "stage/status" when asked.
inline std::vector<std::string> startup_stages(const fs::path& journal, bool with_status = false) {
  std::vector<std::string> stages;
  std::ifstream in(journal / "events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const core::Json event = core::parse_json(line);
    if (event.value("event", "") != "startup") continue;
    stages.push_back(event.value("stage", "") + (with_status ? "/" + event.value("status", "") : std::string()));
  }
  return stages;
}

// The processes, zombies aside, whose command line names `marker`.
inline std::vector<pid_t> processes_naming(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = test::slurp(it->path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && command.find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

template <typename Condition>
inline bool holds_within(std::chrono::milliseconds timeout, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A render that lasts as long as its clip: a 30 s clip inside the profile's
// data root (which the service trusts), an ffmpeg wrapper in `tools` that
// reads its input no faster than it plays (`-re`), and the graph exporting
// the clip. The program finds the wrapper through the environment entry.
struct SlowRender {
  fs::path tools;
  fs::path clip;
  core::Json graph;
  std::string environment() const { return "KIV_FFMPEG_DIR=" + tools.string(); }
};

inline SlowRender prepare_slow_render(const fs::path& folder, const fs::path& data) {
  SlowRender render{folder / "tools", data / "clips" / "long.mp4", {}};
  fs::create_directories(render.tools);
  spit(render.tools / "ffmpeg",
       "#!/bin/sh\ncase \"$1\" in -version) exec /usr/bin/ffmpeg \"$@\";; esac\n"
       "exec /usr/bin/ffmpeg -re \"$@\"\n");
  fs::permissions(render.tools / "ffmpeg", fs::perms::owner_all);
  fs::create_directories(render.clip.parent_path());
  if (std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                   "testsrc=size=160x120:rate=25:duration=30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
                   render.clip.string() + "'")
                      .c_str()) != 0) {
    throw std::runtime_error("could not make the clip");
  }
  render.graph = {
      {"schema_version", 1},
      {"id", "wf"},
      {"name", "Long render"},
      {"nodes",
       core::Json::array({{{"id", "in"}, {"type", "video_input"}, {"params", {{"path", render.clip.string()}}}},
                          {{"id", "out"}, {"type", "video_export"}, {"params", core::Json::object()}}})},
      {"edges",
       core::Json::array(
           {{{"id", "e"}, {"source", "in"}, {"source_port", "video"}, {"target", "out"}, {"target_port", "video"}}})}};
  return render;
}

}  // namespace tessary::test
