/*
 * Moves bytes between a non-blocking client socket and the HTTP library, and decodes request
 * bodies. Received bytes collect in one buffer with two offsets, one for what is consumed and one
 * for what has been searched; stream reads drain it before touching the socket again. The offsets
 * must shift together whenever the buffer is cut, or the head search would skip bytes. Body
 * reading pulls through the stream and passes pieces to a sink, so a sink may already hold part of
 * a body that is then refused.
 */
#include "server/internal/http_connection.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tessary::server::internal {

namespace {

constexpr std::size_t READ_PIECE = 16 * 1024;
constexpr std::string_view HEAD_END = "\r\n\r\n";

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `timeout` passes; the poll
// result flags, 0 on a time-out.
short wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    // The time left is worked out afresh on each pass, so an interrupting signal does not lengthen
    // the wait. It is clamped at 0 because a negative time-out makes poll wait for ever.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

Connection::Connection(int fd, std::atomic<std::size_t>* open) : fd_(fd), open_(open) {}

Connection::~Connection() {
  ::close(fd_);
  if (open_) open_->fetch_sub(1);
}

// Moves only the offset, so taking single bytes shifts nothing in memory. A count past the end
// stops at the end, and draining everything resets both offsets.
void Connection::consume(std::size_t count) noexcept {
  start_ = std::min(start_ + count, buffer_.size());
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
  }
  scanned_ = std::max(scanned_, start_);
}

bool Connection::head_complete() {
  // Steps back three bytes, since the blank line may be split between two receives: with 100 bytes
  // searched, the search resumes at 97 and still finds an end whose last byte arrives later.
  const std::size_t from = std::max(start_, scanned_ >= HEAD_END.size() - 1 ? scanned_ - (HEAD_END.size() - 1) : 0);
  if (buffer_.find(HEAD_END, from) != std::string::npos) return true;
  scanned_ = buffer_.size();
  return false;
}

void Connection::release_buffer() {
  if (start_ < buffer_.size()) return;
  // Swapping with an empty string gives up the memory; clear() would normally keep the capacity.
  std::string().swap(buffer_);
  start_ = 0;
  scanned_ = 0;
}

Connection::Received Connection::receive_available(std::size_t limit) {
  Received result = Received::none;
  char piece[READ_PIECE];
  while (pending().size() < limit) {
    const std::size_t room = std::min(sizeof piece, limit - pending().size());
    const ssize_t got = ::recv(fd_, piece, room, MSG_DONTWAIT);
    if (got > 0) {
      // Consumed bytes are cut off once they fill at least half the buffer, so no more bytes move
      // than are dropped: with 60 of 100 consumed, 40 move. Earlier views from pending() are
      // invalid afterwards.
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
      }
      buffer_.append(piece, static_cast<std::size_t>(got));
      result = Received::some;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    peer_closed = true;
    return Received::closed;
  }
  return result;
}

bool Connection::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto before = pending().size();
    const Received got = receive_available(before + READ_PIECE);
    // Tested before the result, since the client may send its last bytes and close at once: those
    // bytes still count as success.
    if (pending().size() > before) return true;
    if (got == Received::closed) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const short ready = wait_for(fd_, POLLIN, left);
    if (ready == 0) return false;
    if ((ready & (POLLERR | POLLNVAL)) != 0) {
      peer_closed = true;
      return false;
    }
  }
}

bool ConnectionStream::is_readable() const {
  if (!connection_.pending().empty()) return true;
  // A hang-up or error counts as readable, so the caller goes on to read and learns of it there.
  return (wait_for(connection_.fd(), POLLIN, timeouts_.read) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool ConnectionStream::is_writable() const {
  const short ready = wait_for(connection_.fd(), POLLOUT, timeouts_.write);
  return (ready & POLLOUT) != 0 && (ready & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
  if (size == 0) return 0;
  // Allowed only with nothing pending, because older bytes must be delivered first.
  if (connection_.pending().empty() && size >= READ_PIECE / 4) {
    // A large read (a body) goes straight from the socket to the caller.
    const auto deadline = Clock::now() + timeouts_.read;
    for (;;) {
      const ssize_t got = ::recv(connection_.fd(), ptr, size, MSG_DONTWAIT);
      if (got > 0) return got;
      if (got == 0) {
        connection_.peer_closed = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || (wait_for(connection_.fd(), POLLIN, left) & (POLLIN | POLLHUP | POLLERR)) == 0)
        return -1;
    }
  }
  if (connection_.pending().empty()) {
    // 0 means the client ended or the socket failed; -1 means the time-out passed.
    if (!connection_.receive(timeouts_.read)) return connection_.peer_closed ? 0 : -1;
  }
  const auto pending = connection_.pending();
  const std::size_t count = std::min(size, pending.size());
  std::copy_n(pending.data(), count, ptr);
  connection_.consume(count);
  return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. The result
    // may be less than `size`.
    const ssize_t sent = ::send(connection_.fd(), ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const short ready = wait_for(connection_.fd(), POLLOUT, timeouts_.write);
    if ((ready & POLLOUT) == 0) return -1;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = connection_.remote_ip;
  port = connection_.remote_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = connection_.local_ip;
  port = connection_.local_port;
}

namespace {

// Bodies up to this size stay in the allocator's memory.
constexpr std::size_t SMALL_BODY = 256 * 1024;

}  // namespace

BodyBuffer::~BodyBuffer() {
  if (mapped_) ::munmap(mapped_, static_cast<std::size_t>(capacity_));
}

void BodyBuffer::append(const char* data, std::size_t size) {
  // What is held never exceeds the capacity, so the subtraction cannot wrap.
  if (size > capacity_ - bytes().size()) throw std::length_error("a request body passed its capacity");
  if (!mapped_ && small_.size() + size <= SMALL_BODY) {
    small_.append(data, size);
    return;
  }
  if (!mapped_) {
    // The whole capacity is mapped once, so the body never moves again, and pages normally take
    // memory only as they are written. Views from bytes() taken before this switch are invalid.
    void* pages = ::mmap(nullptr, static_cast<std::size_t>(capacity_), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<char*>(pages);
    std::memcpy(mapped_, small_.data(), small_.size());
    size_ = small_.size();
    std::string().swap(small_);
  }
  std::memcpy(mapped_ + size_, data, size);
  size_ += size;
}

std::string_view BodyBuffer::bytes() const noexcept {
  return mapped_ ? std::string_view(mapped_, size_) : std::string_view(small_);
}

namespace {

using Sink = std::function<void(const char*, std::size_t)>;

bool read_exactly(ConnectionStream& stream, std::uint64_t size, const Sink& sink) {
  char piece[READ_PIECE];
  while (size > 0) {
    // Asking for no more than what is left keeps the bytes of a following request out of this
    // body.
    const ssize_t got = stream.read(piece, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof piece)));
    if (got <= 0) return false;
    sink(piece, static_cast<std::size_t>(got));
    size -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// One line ending in CRLF, without it; nothing when the line is longer than
// `max_bytes`, ends otherwise, or the client stops.
std::optional<std::string> read_line(ConnectionStream& stream, std::size_t max_bytes) {
  std::string line;
  char c = 0;
  while (stream.read(&c, 1) == 1) {
    if (c == '\n') {
      if (line.empty() || line.back() != '\r') return std::nullopt;
      line.pop_back();
      return line;
    }
    // Tested before the push, which leaves room for the "\r": with `max_bytes` 0, a bare CRLF
    // passes and any longer line is refused.
    if (line.size() > max_bytes) return std::nullopt;
    line.push_back(c);
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk-size line ("1a", "1a;name=value"), or nothing.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  while (digits < line.size() && hex_digit(line[digits]) >= 0) {
    // Fifteen hex digits stay below 2^60, so the sum cannot overflow. Leading zeros count as
    // digits too. "1a" gives 1 * 16 + 10 = 26.
    if (digits == 15) return std::nullopt;  // past any body we take
    size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[digits]));
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return size;
}

constexpr std::size_t MAX_CHUNK_LINE = 1024;
constexpr std::size_t MAX_TRAILER_LINE = 8 * 1024;
constexpr std::size_t MAX_TRAILER_LINES = 64;

}  // namespace

BodyRead read_body(ConnectionStream& stream, const BodyFraming& framing, std::uint64_t cap, const Sink& sink) {
  if (!framing.chunked) {
    const std::uint64_t length = framing.length.value_or(0);
    if (length > cap) return BodyRead::over_cap;
    return read_exactly(stream, length, sink) ? BodyRead::complete : BodyRead::broken;
  }
  std::uint64_t total = 0;
  for (;;) {
    const auto line = read_line(stream, MAX_CHUNK_LINE);
    if (!line) return BodyRead::broken;
    const auto size = chunk_size(*line);
    if (!size) return BodyRead::broken;
    if (*size == 0) break;
    // `total` never passes `cap`, so the subtraction cannot wrap, as adding the sizes might. With
    // a cap of 100 and 90 read, a chunk of 10 fits and one of 11 is refused.
    if (*size > cap - total) return BodyRead::over_cap;
    if (!read_exactly(stream, *size, sink)) return BodyRead::broken;
    total += *size;
    // The CRLF after a chunk's data is not part of its size and must be taken before the next size
    // line.
    const auto end = read_line(stream, 0);
    if (!end || !end->empty()) return BodyRead::broken;
  }
  // Trailer fields, up to the blank line; their values are not used.
  for (std::size_t lines = 0;; ++lines) {
    const auto line = read_line(stream, MAX_TRAILER_LINE);
    // Up to 64 trailer lines pass, as the blank line then has index 64.
    if (!line || lines > MAX_TRAILER_LINES) return BodyRead::broken;
    if (line->empty()) return BodyRead::complete;
  }
}

}  // namespace tessary::server::internal
