#include "server/internal/connection_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/error.hpp"
#include "core/logging.hpp"

namespace tessary::server::internal {

namespace {

constexpr std::chrono::milliseconds TICK{100};
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

constexpr std::string_view HEAD_TOO_LARGE =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
    "Connection: close\r\n\r\n{\"detail\":\"Request header fields are too large\"}";

void describe_peer(Connection& connection, const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    connection.remote_port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    connection.remote_port = ntohs(v6.sin6_port);
  }
  connection.remote_ip = text;
}

}  // namespace

ConnectionFront::ConnectionFront(int listen_fd, FrontOptions options, Dispatch dispatch, std::function<void()> tick)
    : listen_fd_(listen_fd), options_(std::move(options)), dispatch_(std::move(dispatch)), tick_(std::move(tick)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    const int error_number = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw OSError("The HTTP service could not watch its connections", error_number);
  }
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  epoll_event listen_event{.events = EPOLLIN, .data = {.fd = listen_fd_}};
  epoll_event wake_event{.events = EPOLLIN, .data = {.fd = wake_fd_}};
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event);
}

ConnectionFront::~ConnectionFront() {
  waiting_.clear();
  returned_.clear();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void ConnectionFront::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void ConnectionFront::stop() {
  stopping_.store(true);
  wake();
}

void ConnectionFront::give_back(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard guard(returned_mutex_);
    if (closed_) return;  // the connection closes here
    returned_.push_back(std::move(connection));
  }
  wake();
}

void ConnectionFront::run() {
  std::array<epoll_event, 128> events{};
  auto next_tick = Clock::now() + TICK;
  while (!stopping_.load()) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready < 0 && errno != EINTR) {
      core::log_error("The HTTP service stopped watching its connections");
      break;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listen_fd_) {
        accept_all();
      } else if (fd == wake_fd_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
        take_returned();
      } else {
        readable(fd);
      }
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + TICK;
      expire();
      if (!accepting_ && now >= resume_accepting_) {
        epoll_event listen_event{.events = EPOLLIN, .data = {.fd = listen_fd_}};
        accepting_ = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event) == 0;
      }
      if (tick_) tick_();
    }
  }
  std::vector<std::unique_ptr<Connection>> returned;
  {
    std::lock_guard guard(returned_mutex_);
    closed_ = true;
    returned.swap(returned_);
  }
  waiting_.clear();
  by_age_.clear();
}

void ConnectionFront::accept_all() {
  for (;;) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: let the pending connections wait in the
        // backlog for a moment instead of spinning on them.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accepting_ = false;
        resume_accepting_ = Clock::now() + ACCEPT_PAUSE;
      }
      return;
    }
    if (open_.load() >= options_.max_connections) {
      if (by_age_.empty()) {
        ::close(fd);  // every connection is being answered
        continue;
      }
      drop(by_age_.front());
    }
    open_.fetch_add(1);
    auto connection = std::make_unique<Connection>(fd, &open_);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    describe_peer(*connection, address);
    connection->local_ip = options_.local_ip;
    connection->local_port = options_.local_port;
    watch(std::move(connection));
  }
}

void ConnectionFront::watch(std::unique_ptr<Connection> connection) {
  const int fd = connection->fd();
  epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = fd}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return;  // closes it
  const bool begun = !connection->pending().empty();
  by_age_.push_back(fd);
  Waiting entry{std::move(connection), Clock::now() + (begun ? options_.head_timeout : options_.idle_timeout),
                std::prev(by_age_.end())};
  waiting_.insert_or_assign(fd, std::move(entry));
}

void ConnectionFront::readable(int fd) {
  const auto found = waiting_.find(fd);
  if (found == waiting_.end()) return;
  Waiting& entry = found->second;
  Connection& connection = *entry.connection;
  const bool begun = !connection.pending().empty();
  const auto received = connection.receive_available(options_.max_head_bytes + 1);
  if (connection.head_complete()) {
    hand_over(fd);
  } else if (received == Connection::Received::closed) {
    drop(fd);
  } else if (connection.pending().size() > options_.max_head_bytes) {
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, HEAD_TOO_LARGE.data(), HEAD_TOO_LARGE.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    drop(fd);
  } else if (!begun && !connection.pending().empty()) {
    entry.deadline = Clock::now() + options_.head_timeout;  // from the head's first byte, never extended
  }
}

void ConnectionFront::hand_over(int fd) {
  const auto found = waiting_.find(fd);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  by_age_.erase(found->second.age);
  auto connection = std::move(found->second.connection);
  waiting_.erase(found);
  dispatch_(std::move(connection));
}

void ConnectionFront::drop(int fd) {
  const auto found = waiting_.find(fd);
  if (found == waiting_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  by_age_.erase(found->second.age);
  waiting_.erase(found);  // closes the socket
}

void ConnectionFront::take_returned() {
  std::vector<std::unique_ptr<Connection>> returned;
  {
    std::lock_guard guard(returned_mutex_);
    returned.swap(returned_);
  }
  for (auto& connection : returned) {
    if (stopping_.load()) continue;
    if (connection->head_complete()) {
      dispatch_(std::move(connection));
    } else if (!connection->peer_closed) {
      watch(std::move(connection));
    }
  }
}

void ConnectionFront::expire() {
  const auto now = Clock::now();
  std::vector<int> expired;
  for (const auto& [fd, entry] : waiting_) {
    if (entry.deadline <= now) expired.push_back(fd);
  }
  for (const int fd : expired) {
    // A slow pass over the ready connections (a busy machine, a dispatch that
    // took its time) can leave a request in the kernel whose readiness event
    // waits for the next epoll_wait. Its bytes arrived in time: read them
    // before judging the connection idle.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) readable(fd);
    const auto still = waiting_.find(fd);
    if (still != waiting_.end() && still->second.deadline <= now) drop(fd);
  }
}

}  // namespace tessary::server::internal
