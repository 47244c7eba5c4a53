#include "media/video_tool_report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"

extern char** environ;

namespace tessary::media {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_spawn_error(int error, const fs::path& tool) {
  throw OSError(std::string("Cannot start ") + tool.filename().string() + ": " + std::strerror(error));
}

struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

std::mutex report_lock;
std::optional<core::Json> remembered;

}  // namespace

std::string tool_version(const fs::path& tool, std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_spawn_error(errno, tool);
  SpawnAttributes spawn;
  // Default dispositions for every signal and an empty mask in the child.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else the service holds open reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  const std::string program = tool.string();
  std::string flag = "-version";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), flag.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw_spawn_error(spawned, tool);
  }

  std::string output;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < TOOL_VERSION_OUTPUT_LIMIT) {
      output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), TOOL_VERSION_OUTPUT_LIMIT - output.size()));
    }
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string name = tool.filename().string();
  if (timed_out) throw RuntimeError(name + " -version did not finish in time");
  if (WIFSIGNALED(status)) {
    throw RuntimeError(name + " -version was stopped by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    throw RuntimeError(name + " -version failed with exit code " + std::to_string(WEXITSTATUS(status)));
  }
  const auto end = output.find('\n');
  return core::strip_text(output.substr(0, end));
}

std::string tool_release(std::string_view version_line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < version_line.size()) {
    while (i < version_line.size() && (version_line[i] == ' ' || version_line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < version_line.size() && version_line[i] != ' ' && version_line[i] != '\t') ++i;
    if (i > start) words.push_back(version_line.substr(start, i - start));
  }
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k] == "version") return std::string(words[k + 1]);
  }
  return std::string(version_line);
}

core::Json compute_capability_report(const ToolLookupPlaces& places) {
  core::Json report = core::Json::object();
  try {
    const fs::path ffmpeg = resolve_tool("ffmpeg", {}, places);
    const fs::path ffprobe = resolve_tool("ffprobe", {}, places);
    const std::string ffmpeg_release = tool_release(tool_version(ffmpeg));
    const std::string ffprobe_release = tool_release(tool_version(ffprobe));
    const bool matching = ffmpeg_release == ffprobe_release;
    report["available"] = matching;
    report["ffmpeg"] = ffmpeg.string();
    report["ffprobe"] = ffprobe.string();
    report["version"] = ffmpeg_release;
    report["matching_versions"] = matching;
    if (!matching) report["error"] = VERSION_MISMATCH_MESSAGE;
  } catch (const Error& error) {
    report = core::Json::object();
    report["available"] = false;
    report["matching_versions"] = false;
    report["error"] = error.what();
  }
  return report;
}

core::Json capability_report() {
  {
    std::lock_guard lock(report_lock);
    if (remembered) return *remembered;
  }
  core::Json report = compute_capability_report();
  std::lock_guard lock(report_lock);
  remembered = report;
  return report;
}

core::Json refresh_capability_report() {
  {
    std::lock_guard lock(report_lock);
    remembered.reset();
  }
  return capability_report();
}

}  // namespace tessary::media
