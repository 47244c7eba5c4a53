// http_connection.hpp — one client connection of the HTTP server, the stream
// the HTTP library reads and writes it through, and request body framing.
//
// A `Connection` owns its socket (non-blocking, closed with the object) and
// the bytes received but not yet consumed. Those bytes outlive a request: a
// client that sends two requests in one write (pipelining) has the second
// one waiting there when the first is answered, and the connection front
// reads a request head into them before a worker ever sees the connection.
//
// `ConnectionStream` is the library's `Stream` over a connection: reads are
// served from the pending bytes first and wait at most the read time-out for
// more; writes wait at most the write time-out for room. Writing never asks
// whether the client still sends, so a client that closed its sending side
// after its request still gets the answer.
//
// `read_body` reads one request body (a declared length or chunked) against a
// cap: a declared length past the cap is refused unread, and a chunk that
// would pass it is refused before its bytes are read, so a refused body never
// holds more than the cap.
//
// A connection belongs to one thread at a time: the front while it waits for
// a request head, then the worker answering it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace tessary::server::internal {

class Connection {
 public:
  // Takes `fd` (a connected, non-blocking socket); `open` counts the live
  // connections and is decremented when this one closes.
  Connection(int fd, std::atomic<std::size_t>* open);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const noexcept { return fd_; }

  // The bytes received and not yet consumed.
  std::string_view pending() const noexcept { return std::string_view(buffer_).substr(start_); }
  void consume(std::size_t count) noexcept;
  // True when the pending bytes begin with a whole request head (up to its
  // blank line).
  bool head_complete();
  // Gives back the buffer's memory when nothing is pending.
  void release_buffer();

  enum class Received { some, none, closed };
  // Appends what the socket holds now, without waiting, up to `limit`
  // pending bytes. `closed` at the end of the client's data or on an error
  // (then `peer_closed` is set).
  Received receive_available(std::size_t limit);
  // Reads into the pending bytes, waiting up to `timeout`. False on a
  // time-out, the end of the client's data or an error.
  bool receive(std::chrono::milliseconds timeout);

  // The client has closed its sending side (or the connection failed).
  bool peer_closed = false;
  // Requests answered on this connection.
  std::size_t served = 0;
  std::string remote_ip;
  int remote_port = -1;
  std::string local_ip;
  int local_port = -1;

 private:
  int fd_;
  std::atomic<std::size_t>* open_;
  std::string buffer_;
  std::size_t start_ = 0;    // consumed bytes at the front of `buffer_`
  std::size_t scanned_ = 0;  // pending bytes already searched for a blank line
};

struct StreamTimeouts {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{5000};
};

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, StreamTimeouts timeouts) : connection_(connection), timeouts_(timeouts) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return connection_.fd(); }

  Connection& connection() noexcept { return connection_; }

 private:
  Connection& connection_;
  StreamTimeouts timeouts_;
};

// How one request's body is framed: no body, a declared length, or chunks.
struct BodyFraming {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  bool has_body() const { return chunked || (length && *length > 0); }
};

enum class BodyRead {
  complete,
  over_cap,  // longer than the cap; the rest is left unread
  broken,    // malformed chunks, or the client stopped sending
};

// The bytes of one request body, appended up to a capacity fixed at the
// start. A small body lives in a string; a larger one in pages mapped for it
// alone and unmapped with it, so its memory goes back to the system when the
// request ends instead of staying in the allocator arena of whichever thread
// read it.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::uint64_t capacity) : capacity_(capacity) {}
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Throws std::bad_alloc when the pages cannot be mapped. Never past the
  // capacity.
  void append(const char* data, std::size_t size);
  std::string_view bytes() const noexcept;

 private:
  std::uint64_t capacity_;
  std::string small_;
  char* mapped_ = nullptr;
  std::size_t size_ = 0;  // bytes in `mapped_`
};

// Reads the body from `stream` and hands it to `sink` in pieces.
BodyRead read_body(ConnectionStream& stream, const BodyFraming& framing, std::uint64_t cap,
                   const std::function<void(const char* data, std::size_t size)>& sink);

}  // namespace tessary::server::internal
