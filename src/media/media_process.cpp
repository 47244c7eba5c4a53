#include "media/media_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/text_rules.hpp"

extern char** environ;

namespace tessary::media {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL_SLICE = std::chrono::milliseconds(50);
constexpr auto TERMINATE_GRACE = std::chrono::seconds(2);

std::string program_name(const std::vector<std::string>& argv) {
  return std::filesystem::path(argv.front()).filename().string();
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) raise_os_error(errno, "Cannot create a pipe");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const noexcept { return fds_[0]; }
  int write_end() const noexcept { return fds_[1]; }
  void close_read() noexcept {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() noexcept {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child while it runs; reaped (killed first when still running) when the
// call leaves by any path.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    wait_blocking();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the child has ended (status then holds its wait status).
  bool poll_exit() {
    if (reaped_) return true;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }
  void wait_blocking() {
    if (reaped_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }
  // SIGTERM, up to 2 s for the child to go, then SIGKILL.
  void stop() {
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + TERMINATE_GRACE;
    while (Clock::now() < deadline) {
      if (poll_exit()) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    wait_blocking();
  }
  int status() const noexcept { return status_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

pid_t spawn(const std::vector<std::string>& argv, const Pipe& out, const Pipe& err) {
  SpawnSetup setup;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write_end(), 2);
  // Nothing else the service holds open reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv.front().c_str(), &setup.actions, &setup.attributes, args.data(), environ);
  if (spawned != 0) {
    throw OSError("Cannot start " + program_name(argv) + ": " + std::strerror(spawned), spawned);
  }
  return pid;
}

struct Stream {
  int fd = -1;
  std::string* text = nullptr;
  std::size_t limit = 0;
  bool open = true;
};

// Reads what is ready; false when a stream went over its limit and the
// overflow rule says fail.
bool drain(Stream& stream, MediaProcessOptions::Overflow overflow) {
  char buffer[65536];
  const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    stream.open = false;
    return true;
  }
  if (got == 0) {
    stream.open = false;
    return true;
  }
  const std::size_t room = stream.limit - std::min(stream.limit, stream.text->size());
  const auto size = static_cast<std::size_t>(got);
  if (size > room && overflow == MediaProcessOptions::Overflow::FAIL) return false;
  stream.text->append(buffer, std::min(size, room));
  return true;
}

}  // namespace

MediaProcessResult run_media_process(const std::vector<std::string>& argv, const MediaProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) throw ValueError("A media process needs a program");
  const std::string name = program_name(argv);
  Pipe out;
  Pipe err;
  Child child(spawn(argv, out, err));
  out.close_write();
  err.close_write();

  MediaProcessResult result;
  Stream streams[2] = {{out.read_end(), &result.output, options.output_limit},
                       {err.read_end(), &result.error, options.error_limit}};
  const auto started = Clock::now();
  auto next_check = started + POLL_SLICE;
  while (streams[0].open || streams[1].open) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (auto& stream : streams) {
      if (!stream.open) continue;
      fds[count] = {stream.fd, POLLIN, 0};
      polled[count++] = &stream;
    }
    const int ready = ::poll(fds, count, static_cast<int>(POLL_SLICE.count()));
    if (ready < 0 && errno != EINTR) raise_os_error(errno, "Cannot read from " + name);
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!drain(*polled[i], options.overflow)) {
        child.stop();
        throw MediaProcessError(name + " wrote more output than allowed");
      }
    }
    const auto now = Clock::now();
    if (options.timeout && now - started > *options.timeout) {
      child.stop();
      throw MediaProcessError(name + " did not finish in time");
    }
    if (options.check_cancelled && now >= next_check) {
      next_check = now + POLL_SLICE;
      try {
        options.check_cancelled();
      } catch (...) {
        child.stop();
        throw;
      }
    }
  }
  // Both streams closed: the child has ended or closed them itself; wait for
  // it under the same time-out and cancellation rules.
  while (!child.poll_exit()) {
    if (options.timeout && Clock::now() - started > *options.timeout) {
      child.stop();
      throw MediaProcessError(name + " did not finish in time");
    }
    if (options.check_cancelled) {
      try {
        options.check_cancelled();
      } catch (...) {
        child.stop();
        throw;
      }
    }
    ::usleep(5'000);
  }
  const int status = child.status();
  if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

MediaProcessResult run_media_process_checked(const std::vector<std::string>& argv, const MediaProcessOptions& options) {
  MediaProcessResult result = run_media_process(argv, options);
  const std::string name = program_name(argv);
  if (result.signal != 0) {
    throw MediaProcessError(name + " was stopped by signal " + std::to_string(result.signal));
  }
  if (result.exit_code != 0) {
    std::string message = name + " failed with exit code " + std::to_string(result.exit_code);
    const std::string error = core::strip_text(result.error);
    if (!error.empty())
      message += ": " + error.substr(error.rfind('\n') == std::string::npos ? 0 : error.rfind('\n') + 1);
    throw MediaProcessError(message);
  }
  return result;
}

}  // namespace tessary::media
