// http_server.hpp — the loopback HTTP server the service answers on.
//
// `HttpServer` hands every request, whatever its method or path, to one
// handler: the application's composed layers and router (application.hpp).
// cpp-httplib parses request lines and headers and writes the answers; the
// connections, the threads and the request bodies are the server's own.
// What the server itself decides:
// - it binds 127.0.0.1 without SO_REUSEPORT, so a second bind of a port in
//   use fails instead of sharing it, and no child process inherits the
//   listening socket; TCP_NODELAY is on; keep-alive is short;
// - one thread ("kiv-http") accepts connections and holds every connection
//   that is not being answered; a connection reaches a request thread only
//   once its request head is complete. So idle keep-alive connections and
//   clients that stop in the middle of their headers hold a socket, never a
//   thread. An idle connection closes after `keep_alive_timeout`, a begun
//   head must be complete within `read_timeout`, a head past 64 KiB is
//   answered 431;
// - at most `max_connections` connections are open (within the process's
//   descriptor limit, whose soft value `bind` raises to make room for them).
//   A connection arriving at the cap replaces the one that has waited longest
//   for a request; when every open connection is being answered it is closed
//   at once;
// - request threads are started on demand, up to one per open connection, on
//   small stacks, and end after a while idle: an open event stream holds its
//   thread for its life, yet a fresh request never waits for a thread;
// - an answer goes out even when the client has closed its sending side after
//   its request, and requests sent together on one connection (pipelining)
//   are answered in order;
// - request framing: a request with two Content-Length headers, a
//   Transfer-Encoding other than "chunked", both framings at once, or a body
//   on a method without one is refused with 400 and the connection closed;
// - bodies are read only when a route asks, as raw bytes whatever their
//   Content-Type, capped at `max_body_bytes` (chunked ones too: 413, refused
//   before a chunk past the cap is read; a body a route streams has the
//   route's own cap instead), and never decoded: a request
//   Content-Encoding answers 415. A body the route did not read is drained,
//   or the connection closed after the answer when it cannot be;
// - Range is parsed by no one but the file routes;
// - requests the library itself cannot parse (a bad request line, an
//   oversized header) get a {"detail"} answer, never reach the layers, and
//   end their connection;
// - an open-ended answer (an event stream) is sent in chunks and ends when
//   its producer ends it, when the client has left (its socket is checked at
//   each of the producer's wake-ups) or when the server stops.
//
// `bind` then `start`; `stop` closes the listener, wakes request threads that
// wait for body bytes, lets the answers being written finish and joins every
// thread. Call them from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/application.hpp"

namespace tessary::server {

inline constexpr std::uint64_t MAX_REQUEST_BODY_BYTES = 64ull * 1024 * 1024;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  std::size_t max_connections = 2048;
  // Request threads at most; below `max_connections` a request may wait for
  // a thread while others hold theirs (tests use it to make that visible).
  std::size_t max_workers = 2048;
  std::size_t worker_stack_bytes = 2 * 1024 * 1024;
  std::chrono::seconds keep_alive_timeout{2};
  std::size_t keep_alive_max_requests = 1000;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{5};
  std::uint64_t max_body_bytes = MAX_REQUEST_BODY_BYTES;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `port` (0: any free port) and returns the port.
  // Throws OSError when the port cannot be bound.
  int bind(int port);
  // Starts accepting on the server thread. Requires a successful `bind`.
  void start();
  // Stops accepting, ends the connections and joins every thread. Idempotent.
  void stop();

  int port() const noexcept;
  bool running() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessary::server
