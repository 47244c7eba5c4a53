#include "media/pipe_io.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/error.hpp"

namespace tessary::media {

namespace {

sigset_t pipe_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Waits until `fd` is ready for `events`; a hang-up or error counts as ready
// (the read or write that follows says which).
void wait_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) raise_os_error(errno, "pipe");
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

bool write_to_pipe(int fd, const void* data, std::size_t size) {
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
      wait_ready(fd, POLLOUT);
      continue;
    }
    if (put < 0 && errno == EPIPE) return false;
    raise_os_error(put < 0 ? errno : EIO, "pipe");
  }
  return true;
}

std::size_t read_from_pipe(int fd, void* data, std::size_t size) {
  if (fd < 0) return 0;
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = ::read(fd, bytes + got, size - got);
    if (read > 0) {
      got += static_cast<std::size_t>(read);
      continue;
    }
    if (read == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN);
      continue;
    }
    raise_os_error(errno, "pipe");
  }
  return got;
}

}  // namespace tessary::media
