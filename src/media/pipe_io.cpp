#include "media/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include "core/error.hpp"

namespace tessary::media {

namespace {

sigset_t pipe_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// How long a wait on a stalled child lasts before `between_waits` runs.
constexpr int WAIT_SLICE_MS = 100;

// Waits until `fd` is ready for `events`; a hang-up or error counts as ready
// (the read or write that follows says which). `between_waits`, when given,
// runs after every slice without readiness, so a cancel raised there ends a
// wait on a child that stopped reading or writing.
void wait_ready(int fd, short events, const std::function<void()>& between_waits) {
  pollfd entry{fd, events, 0};
  const int slice = between_waits ? WAIT_SLICE_MS : -1;
  for (;;) {
    const int ready = ::poll(&entry, 1, slice);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) raise_os_error(errno, "pipe");
    if (ready == 0) between_waits();
  }
}

}  // namespace

PipeSignalBlock::PipeSignalBlock() noexcept {
  const sigset_t pipe_signal = pipe_signal_set();
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
}

PipeSignalBlock::~PipeSignalBlock() {
  const sigset_t pipe_signal = pipe_signal_set();
  if (!already_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool write_to_pipe(int fd, const void* data, std::size_t size, const std::function<void()>& between_waits) {
  if (fd < 0) return false;
  const PipeSignalBlock blocked;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = ::write(fd, bytes + written, std::min<std::size_t>(size - written, 1 << 20));
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_ready(fd, POLLOUT, between_waits);
      continue;
    }
    if (put < 0 && errno == EPIPE) return false;
    raise_os_error(put < 0 ? errno : EIO, "pipe");
  }
  return true;
}

void widen_pipe(int fd, std::size_t bytes) noexcept {
  if (fd < 0) return;
  static const std::size_t ceiling = [] {
    std::size_t value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
      unsigned long long read = 0;
      if (std::fscanf(file, "%llu", &read) == 1) value = static_cast<std::size_t>(read);
      std::fclose(file);
    }
    return value;
  }();
  const std::size_t wanted = std::min(bytes, ceiling);
  if (wanted > 0) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(wanted, 1U << 30)));
}

std::size_t read_from_pipe(int fd, void* data, std::size_t size, const std::function<void()>& between_waits) {
  if (fd < 0) return 0;
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    // A blocking end would hold the read until the child writes: with a
    // check to run, the wait happens in slices before each read.
    if (between_waits) wait_ready(fd, POLLIN, between_waits);
    const ssize_t read = ::read(fd, bytes + got, size - got);
    if (read > 0) {
      got += static_cast<std::size_t>(read);
      continue;
    }
    if (read == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN, between_waits);
      continue;
    }
    raise_os_error(errno, "pipe");
  }
  return got;
}

}  // namespace tessary::media
