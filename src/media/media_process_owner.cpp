#include "media/media_process_owner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/error.hpp"

extern char** environ;

namespace tessary::media {

namespace {

using Clock = std::chrono::steady_clock;

void close_descriptor(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct PipePair {
  int read_end = -1;
  int write_end = -1;
  ~PipePair() {
    close_descriptor(read_end);
    close_descriptor(write_end);
  }
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) raise_os_error(errno, "Cannot create a pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  int take_read() noexcept { return std::exchange(read_end, -1); }
  int take_write() noexcept { return std::exchange(write_end, -1); }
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

std::string program_name(const std::vector<std::string>& argv) {
  return std::filesystem::path(argv.front()).filename().string();
}

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

// ---- MediaChild -------------------------------------------------------------

std::shared_ptr<MediaChild> MediaChild::start(const std::vector<std::string>& argv, const MediaSpawnOptions& options) {
  if (argv.empty() || argv.front().empty()) throw ValueError("A media process needs a program");
  PipePair input;
  PipePair output;
  PipePair error;
  if (options.input == ChildStream::PIPE) input.open();
  if (options.output == ChildStream::PIPE) output.open();
  if (options.error == ChildStream::PIPE) error.open();

  SpawnSetup setup;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (options.input == ChildStream::PIPE) {
    posix_spawn_file_actions_adddup2(&setup.actions, input.read_end, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.output == ChildStream::PIPE) {
    posix_spawn_file_actions_adddup2(&setup.actions, output.write_end, 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.error == ChildStream::PIPE) {
    posix_spawn_file_actions_adddup2(&setup.actions, error.write_end, 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.working_folder) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder->c_str());
  }
  // Nothing else the service holds open (sockets, stores, locks) reaches the
  // child.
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
  std::shared_ptr<MediaChild> child(new MediaChild());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  child->input_ = input.take_write();
  child->output_ = output.take_read();
  child->error_ = error.take_read();
  if (child->input_ >= 0) ::fcntl(child->input_, F_SETFL, ::fcntl(child->input_, F_GETFL) | O_NONBLOCK);
  return child;
}

MediaChild::~MediaChild() {
  close_streams();
  try {
    if (!poll()) {
      kill();
      wait();
    }
  } catch (const std::exception&) {
    // Nothing more can be done for a child the system no longer reports.
  }
  close_descriptor(pidfd_);
}

void MediaChild::close_input() noexcept { close_descriptor(input_); }
void MediaChild::close_output() noexcept { close_descriptor(output_); }
void MediaChild::close_error() noexcept { close_descriptor(error_); }
void MediaChild::close_streams() noexcept {
  close_input();
  close_output();
  close_error();
}

bool MediaChild::reap_locked(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, options);
  } while (got < 0 && errno == EINTR);
  if (got < 0) raise_os_error(errno, "Cannot wait for a media process");
  if (got == 0) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

bool MediaChild::poll() {
  std::lock_guard lock(mutex_);
  return reap_locked(WNOHANG);
}

bool MediaChild::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (poll()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 5) * 1000));
    }
  }
}

void MediaChild::wait() {
  // In slices, so the lock is never held across a blocking wait and a close
  // on another thread can still signal the child.
  while (!wait_for(std::chrono::seconds(1))) {
  }
}

void MediaChild::send(int signal_number) {
  std::lock_guard lock(mutex_);
  // A reaped child's id may already belong to another process.
  if (reaped_) return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, signal_number, nullptr, 0) == 0 || errno == ESRCH) return;
  }
#endif
  // Without a pidfd the unreaped child still holds its id, so the id is safe.
  if (::kill(pid_, signal_number) != 0 && errno != ESRCH) raise_os_error(errno, "Cannot signal a media process");
}

void MediaChild::terminate() { send(SIGTERM); }
void MediaChild::kill() { send(SIGKILL); }

int MediaChild::exit_code() const {
  std::lock_guard lock(mutex_);
  return WIFSIGNALED(status_) ? -1 : WEXITSTATUS(status_);
}

int MediaChild::signal() const {
  std::lock_guard lock(mutex_);
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

// ---- MediaProcessOwner ------------------------------------------------------

MediaChildRef MediaProcessOwner::spawn(const std::vector<std::string>& command, const MediaSpawnOptions& options,
                                       const Factory& factory) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) throw RuntimeError(std::string(MEDIA_CLOSING_MESSAGE));
    ++creating_;
  }
  MediaChildRef child;
  try {
    child = factory ? factory(command, options) : MediaChild::start(command, options);
  } catch (...) {
    std::lock_guard lock(mutex_);
    --creating_;
    changed_.notify_all();
    throw;
  }
  std::lock_guard lock(mutex_);
  if (child) processes_.emplace(child.get(), child);
  --creating_;
  changed_.notify_all();
  return child;
}

void MediaProcessOwner::release(const MediaChildRef& child) {
  if (!child) return;
  try {
    if (!child->poll()) return;
  } catch (const Error&) {
    return;
  }
  std::lock_guard lock(mutex_);
  processes_.erase(child.get());
  changed_.notify_all();
}

std::vector<MediaChildRef> MediaProcessOwner::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<MediaChildRef> handles;
  handles.reserve(processes_.size());
  for (const auto& [key, child] : processes_) handles.push_back(child);
  return handles;
}

bool MediaProcessOwner::prepare_close(std::chrono::milliseconds timeout, std::chrono::milliseconds kill_timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  const auto final_deadline = deadline + std::max(kill_timeout, std::chrono::milliseconds(0));
  std::set<const MediaChild*> terminated;
  std::set<const MediaChild*> killed;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (processes_.empty() && creating_ == 0) return true;
    }
    for (const MediaChildRef& child : snapshot()) {
      try {
        if (!child->poll()) {
          if (terminated.insert(child.get()).second) child->terminate();
          if (Clock::now() >= deadline && killed.insert(child.get()).second) child->kill();
        }
      } catch (const Error&) {
        // One handle's trouble never stops the close of the others.
      }
      release(child);
    }
    std::unique_lock lock(mutex_);
    if (processes_.empty() && creating_ == 0) return true;
    const auto now = Clock::now();
    if (now >= final_deadline) return false;
    changed_.wait_for(lock, std::min<Clock::duration>(std::chrono::milliseconds(10), final_deadline - now));
  }
}

void MediaProcessOwner::abort_close() {
  std::lock_guard lock(mutex_);
  closing_ = false;
  changed_.notify_all();
}

bool MediaProcessOwner::close_certified() const {
  std::lock_guard lock(mutex_);
  return closing_ && creating_ == 0 && processes_.empty();
}

bool MediaProcessOwner::work_active() const {
  {
    std::lock_guard lock(mutex_);
    if (creating_ != 0) return true;
  }
  for (const MediaChildRef& child : snapshot()) {
    try {
      if (!child->poll()) return true;
    } catch (const Error&) {
      return true;
    }
  }
  return false;
}

MediaProcessOwner& media_process_owner() {
  // Never destroyed: children may still be released while the process exits.
  static MediaProcessOwner* owner = new MediaProcessOwner();
  return *owner;
}

MediaChildRef spawn_media_process(const std::vector<std::string>& command, const MediaSpawnOptions& options,
                                  const MediaProcessOwner::Factory& factory) {
  return media_process_owner().spawn(command, options, factory);
}
void release_media_process(const MediaChildRef& child) { media_process_owner().release(child); }
bool prepare_owned_media_close(std::chrono::milliseconds timeout, std::chrono::milliseconds kill_timeout) {
  return media_process_owner().prepare_close(timeout, kill_timeout);
}
void abort_owned_media_close() { media_process_owner().abort_close(); }
bool owned_media_close_certified() { return media_process_owner().close_certified(); }
bool owned_media_work_active() { return media_process_owner().work_active(); }

}  // namespace tessary::media
