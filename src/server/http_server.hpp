// http_server.hpp — the loopback HTTP server the service answers on.
//
// `HttpServer` reads requests with cpp-httplib and hands every one of them,
// whatever its method or path, to one handler: the application's composed
// layers and router (application.hpp). What the server itself decides:
// - it binds 127.0.0.1 without SO_REUSEPORT, so a second bind of a port in
//   use fails instead of sharing it; TCP_NODELAY is on; keep-alive is short;
// - requests run on a pool of named worker threads (192 by default: every
//   open event stream and idle keep-alive connection holds one, so the pool
//   holds a hundred streams and still answers the requests beside them);
// - request framing: a request with two Content-Length headers, a
//   Transfer-Encoding other than "chunked", both framings at once, or a body
//   on a method without one is refused with 400 and the connection closed;
// - bodies are read only when a route asks, capped at `max_body_bytes`
//   (chunked ones too: 413), and never decoded: a request Content-Encoding
//   answers 415. A body the route did not read is drained, or the connection
//   closed after the answer when it cannot be;
// - Range is parsed by no one but the file routes;
// - requests the library itself cannot parse (a bad request line, an
//   oversized header) get a {"detail"} answer and never reach the layers;
// - an open-ended answer (an event stream) is sent in chunks and ends when
//   its producer ends it, when the client has left (its socket is checked at
//   each of the producer's wake-ups) or when the server stops.
//
// `bind` then `start` (the accept loop runs on the thread "kiv-http"); `stop`
// shuts the listener and joins every thread. Call them from one thread.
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
  std::size_t worker_threads = 192;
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
