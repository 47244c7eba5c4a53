#include "media/media_process_owner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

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

// ---- Starting a child ---------------------------------------------------------
//
// A child must die with the service, also when the service is killed and
// cannot stop it: it asks for SIGKILL at its parent's death
// (PR_SET_PDEATHSIG) between its creation and its exec. The kernel sends that
// signal when the *thread* that created the child ends, not the process, so
// every child is created by one spawner thread that lives as long as the
// process (the item threads that ask for children come and go). The child
// checks that its parent is still the service after asking, since the
// service may have died before the request took effect.
//
// The spawner creates the child as posix_spawn does: a clone sharing the
// parent's memory, on a stack of its own, with the spawner suspended until
// the child has called exec (or failed). The child therefore only makes raw
// system calls: no allocation, no locks, no signal handler of the service
// (every signal stays blocked in the spawner thread, and the child resets
// all dispositions before it unblocks them). Each child leads a process group
// of its own, so a stop reaches whatever it started too.

// What the child needs, prepared by the parent before the clone.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // the descriptor for 0, 1, 2; -1: /dev/null
  const char* working_folder = nullptr;
  pid_t parent = -1;
  int highest_descriptor = 1024;
  // Written by the child when it cannot exec, read by the parent after.
  int error = 0;
};

// The kernel's own signal action, for rt_sigaction without the C library.
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fails(ChildPlan& plan, int error) {
  plan.error = error == 0 ? EINVAL : error;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined"))) int child_start(void* raw) {
  ChildPlan& plan = *static_cast<ChildPlan*>(raw);
  // Default dispositions for every signal (the mask still blocks them all).
  const KernelSignalAction default_action{SIG_DFL, 0, nullptr, 0};
  for (long number = 1; number < 65; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, number, &default_action, nullptr, sizeof(unsigned long));
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) child_fails(plan, errno);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fails(plan, errno);
  // The service died before the request above took effect: nobody would
  // ever stop this child.
  if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
  for (int target = 0; target < 3; ++target) {
    int source = plan.streams[target];
    if (source < 0) {
      source = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
      if (source < 0) child_fails(plan, errno);
    }
    if (source == target) {
      if (::syscall(SYS_fcntl, source, F_SETFD, 0) != 0) child_fails(plan, errno);
    } else if (::syscall(SYS_dup3, source, target, 0) < 0) {
      child_fails(plan, errno);
    }
  }
  if (plan.working_folder != nullptr && ::syscall(SYS_chdir, plan.working_folder) != 0) child_fails(plan, errno);
  // Nothing else the service holds open (sockets, stores, locks) reaches
  // the child.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
  {
    for (int fd = 3; fd <= plan.highest_descriptor; ++fd) ::syscall(SYS_close, fd);
  }
  const unsigned long no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  child_fails(plan, errno);
}

// The one thread that creates children; it never ends.
class Spawner {
 public:
  // Starts `plan` in a new child: its pid, or the errno that stopped it.
  pid_t spawn(ChildPlan& plan) {
    Request request{.plan = &plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) throw OSError(std::string("Cannot start a media process: ") + std::strerror(request.error),
                                       request.error);
    return request.pid;
  }

  void start() {
    // All signals stay blocked in the spawner: no handler of the service
    // ever runs on it, nor in a child before its exec.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
      thread = std::thread([this] { serve(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    thread.detach();
  }

 private:
  struct Request {
    ChildPlan* plan = nullptr;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  static constexpr std::size_t STACK_BYTES = 256 * 1024;

  void serve() {
    ::pthread_setname_np(::pthread_self(), "media-spawner");
    void* stack = ::mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    while (true) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      if (stack == MAP_FAILED) {
        finish(*request, -1, ENOMEM);
        continue;
      }
      ChildPlan& plan = *request->plan;
      plan.error = 0;
      char* top = static_cast<char*>(stack) + STACK_BYTES;
      const pid_t pid = ::clone(child_start, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
      if (pid < 0) {
        finish(*request, -1, errno);
      } else if (plan.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        finish(*request, -1, plan.error);
      } else {
        finish(*request, pid, 0);
      }
    }
  }

  void finish(Request& request, pid_t pid, int error) {
    std::lock_guard lock(mutex_);
    request.pid = pid;
    request.error = error;
    request.done = true;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// The spawner of this process. A process forked from the service has only
// the forking thread, so its first spawn starts a spawner of its own.
std::atomic<Spawner*> current_spawner{nullptr};

Spawner& spawner() {
  Spawner* existing = current_spawner.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
    current_spawner.store(nullptr, std::memory_order_release);
  });
  (void)registered;
  auto* made = new Spawner();
  if (!current_spawner.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) {
    delete made;
    return *existing;
  }
  try {
    made->start();
  } catch (...) {
    // Requests already queued on it would wait for ever; there are none
    // the caller can see fail, so leave it and let the next call try again.
    current_spawner.store(nullptr, std::memory_order_release);
    throw;
  }
  return *made;
}

int highest_descriptor() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65535;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
}

std::string program_file_name(const std::vector<std::string>& argv) {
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

// The service's environment for a child, with OpenBLAS held to the calling
// thread unless the environment chooses otherwise. ffmpeg and ffprobe link
// OpenBLAS (through a speech filter we never use), whose pool starts one
// thread per core as the library loads and spins them for a while: half of
// what a short probe costs in CPU. The strings stay the environment's own;
// the vector only lists them.
std::vector<char*> child_environment() {
  static char single_threaded_blas[] = "OPENBLAS_NUM_THREADS=1";
  std::vector<char*> out;
  bool chosen = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    chosen = chosen || std::strncmp(*entry, "OPENBLAS_NUM_THREADS=", 21) == 0;
    out.push_back(*entry);
  }
  if (!chosen) out.push_back(single_threaded_blas);
  out.push_back(nullptr);
  return out;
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

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ChildPlan plan;
  plan.program = argv.front().c_str();
  plan.argv = args.data();
  std::vector<char*> environment = child_environment();
  plan.envp = environment.data();
  plan.streams[0] = options.input == ChildStream::PIPE ? input.read_end : -1;
  plan.streams[1] = options.output == ChildStream::PIPE ? output.write_end : -1;
  plan.streams[2] = options.error == ChildStream::PIPE ? error.write_end : -1;
  if (options.working_folder) plan.working_folder = options.working_folder->c_str();
  plan.parent = ::getpid();
  plan.highest_descriptor = highest_descriptor();
  pid_t pid = -1;
  try {
    pid = spawner().spawn(plan);
  } catch (const OSError& failure) {
    throw OSError("Cannot start " + program_file_name(argv) + ": " + std::strerror(failure.error_number()),
                  failure.error_number());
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
  // The child leads its own process group, whose id no other group can take
  // while the child is not reaped: the group first, so what the child
  // started stops too.
  ::kill(-pid_, signal_number);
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
void end_media_process(const MediaChildRef& child) noexcept {
  if (!child) return;
  child->close_streams();
  try {
    if (!child->poll()) {
      child->kill();
      child->wait();
    }
  } catch (const std::exception&) {
  }
  try {
    release_media_process(child);
  } catch (const std::exception&) {
  }
}
bool prepare_owned_media_close(std::chrono::milliseconds timeout, std::chrono::milliseconds kill_timeout) {
  return media_process_owner().prepare_close(timeout, kill_timeout);
}
void abort_owned_media_close() { media_process_owner().abort_close(); }
bool owned_media_close_certified() { return media_process_owner().close_certified(); }
bool owned_media_work_active() { return media_process_owner().work_active(); }

}  // namespace tessary::media
