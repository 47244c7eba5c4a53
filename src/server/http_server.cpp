#include "server/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <httplib.h>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/heap_memory.hpp"
#include "core/logging.hpp"
#include "server/api_error.hpp"
#include "server/error_layers.hpp"
#include "server/internal/connection_front.hpp"
#include "server/internal/http_connection.hpp"
#include "server/internal/http_token.hpp"
#include "server/internal/worker_pool.hpp"

namespace tessary::server {

namespace {

using internal::BodyFraming;
using internal::BodyRead;
using internal::Connection;
using internal::ConnectionStream;

// Descriptors kept for everything but connections: files, pipes, the stores.
constexpr std::size_t RESERVED_DESCRIPTORS = 512;
// How long a request thread waits for the next request of a keep-alive
// connection before handing the connection back to the front.
constexpr std::chrono::milliseconds NEXT_REQUEST_WAIT{20};
// A request is large work for the heap (see `core::HeapWork`) when it read
// at least this much body or ran at least this long.
constexpr std::uint64_t LARGE_REQUEST_BODY = 1u << 20;
constexpr std::chrono::milliseconds LONG_REQUEST{100};

// The request a worker thread is answering.
struct Exchange {
  ConnectionStream* stream = nullptr;
  bool dispatched = false;          // our layers saw it (else the library answered it alone)
  bool close_after = false;         // its body was not read through
  std::function<void()> sent = {};  // the answer's `sent`, called once it is all out
};

thread_local Exchange* current_exchange = nullptr;

// Headers the library adds to every request it reads; they are not the
// client's and never reach the layers.
bool is_library_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// False once the peer of `fd` has closed or reset the connection.
bool peer_present(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&entry, 1, 0) < 0) return errno == EINTR;
  if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
  if (entry.revents & POLLIN) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
  return true;
}

// How long, and for how many bytes, a connection closed in the middle of a
// request body still reads what its client sends.
constexpr std::chrono::milliseconds GENTLE_CLOSE_WAIT{2000};
constexpr std::size_t GENTLE_CLOSE_BYTES = 64u << 20;

// Ends a connection whose client may still be sending a body we refused.
// Closed at once with unread bytes, the socket would be reset, and a reset
// can destroy the answer before the client read it: our sending side ends
// first (the client sees the answer, then the end), and what still arrives
// is read and dropped for a bounded time.
void close_gently(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + GENTLE_CLOSE_WAIT;
  char sink[64 * 1024];
  std::size_t drained = 0;
  while (drained < GENTLE_CLOSE_BYTES) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    drained += static_cast<std::size_t>(got);
  }
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_length_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string reason_detail(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request body is too large";
    case 414: return "Request target is too long";
    case 415: return "Request content encoding is not supported";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request header fields are too large";
    case 500: return "Internal Server Error";
    default: return "HTTP error";
  }
}

HttpResponse plain_error(int status) {
  return json_response(status, http_error_body(HTTPError(status, reason_detail(status))));
}

// How one request's body is framed, from its headers.
struct Framing {
  bool valid = true;
  BodyFraming body;
  bool encoded = false;  // carries a Content-Encoding
};

Framing framing_of(const httplib::Request& req) {
  Framing framing;
  const auto lengths = req.get_header_value_count("Content-Length");
  const auto encodings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1)) {
    framing.valid = false;
    return framing;
  }
  if (encodings == 1) {
    // The library hands header values out as strings of their own: keep each
    // alive while a view of it is read.
    const std::string header = req.get_header_value("Transfer-Encoding");
    const auto value = trim_blanks(header);
    framing.body.chunked = value.size() == 7 && header_name_equal(value, "chunked");
    if (!framing.body.chunked) framing.valid = false;
  }
  if (lengths == 1) {
    const std::string header = req.get_header_value("Content-Length");
    const auto value = trim_blanks(header);
    if (!all_length_digits(value)) {
      framing.valid = false;
    } else {
      framing.body.length = std::stoull(std::string(value));
    }
  }
  framing.encoded = req.has_header("Content-Encoding");
  return framing;
}

// The library takes a header line's name as everything before its colon, so
// "Transfer-Encoding : chunked" arrives as a field named "Transfer-Encoding ",
// and a folded continuation line as a name beginning with a blank. Such a
// request is refused whole: a proxy in front of us may have read the field
// as the framing header it resembles and split the bytes into requests
// differently.
bool field_names_valid(const httplib::Request& req) {
  return std::all_of(req.headers.begin(), req.headers.end(),
                     [](const auto& header) { return internal::is_http_token(header.first); });
}

bool method_takes_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Raises the soft limit on open descriptors towards `wanted` (never past the
// hard limit) and returns the limit in force.
std::size_t raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

struct HttpServer::State {
  // The library's server, used for what it parses and writes: the request
  // line and headers of one request at a time, and the answer. Connections,
  // threads and bodies are ours. Nested here rather than file-local: in a
  // unity batch GCC flags a member whose type is in the anonymous namespace
  // (-Wsubobject-linkage).
  class LibraryServer final : public httplib::Server {
   public:
    using httplib::Server::process_request;
    int listening() const { return svr_sock_; }
    // Content providers stop once this is done.
    int release_listening() { return svr_sock_.exchange(INVALID_SOCKET); }
  };

  Handler handler;
  HttpServerOptions options;
  LibraryServer server;
  std::size_t max_connections = 0;  // the options' cap, within the descriptor limit
  int port = -1;
  bool bound = false;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::unique_ptr<internal::ConnectionFront> front;
  std::unique_ptr<internal::WorkerPool> pool;  // destroyed before the front it gives back to
  std::thread thread;
  std::mutex answering_mutex;
  std::unordered_set<int> answering;  // sockets a worker holds

  void serve(std::unique_ptr<Connection> connection);
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void write(HttpResponse response, httplib::Response& res, Exchange& exchange);
  void answering_on(int fd, bool on);
};

void HttpServer::State::answering_on(int fd, bool on) {
  std::lock_guard guard(answering_mutex);
  if (on) {
    answering.insert(fd);
  } else {
    answering.erase(fd);
  }
}

void HttpServer::State::serve(std::unique_ptr<Connection> connection) {
  ConnectionStream stream(*connection, internal::StreamTimeouts{options.read_timeout, options.write_timeout});
  answering_on(connection->fd(), true);
  for (;;) {
    Exchange exchange{.stream = &stream};
    const bool last = stopping.load() || connection->served + 1 >= options.keep_alive_max_requests;
    bool client_closes = false;
    bool written = false;
    current_exchange = &exchange;
    try {
      written = server.process_request(stream, last, client_closes, nullptr);
    } catch (...) {
      core::log_error("an HTTP request failed outside the service's layers");
    }
    current_exchange = nullptr;
    if (written && exchange.sent) {
      try {
        exchange.sent();
      } catch (...) {
        core::log_error("an answer's completion hook failed");
      }
    }
    ++connection->served;
    // A request the library answered alone (it could not parse it) may have
    // left part of itself unread: the connection cannot be trusted further.
    if (written && exchange.close_after) close_gently(connection->fd());
    if (!written || client_closes || last || exchange.close_after || !exchange.dispatched || stopping.load()) break;
    if (connection->head_complete()) continue;  // the next request is already here
    // A keep-alive client usually sends its next request at once: waiting a
    // moment for it here saves the trip through the front and the pool.
    const auto until = std::chrono::steady_clock::now() + NEXT_REQUEST_WAIT;
    while (!connection->head_complete() && connection->receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               until - std::chrono::steady_clock::now()))) {
    }
    if (connection->head_complete()) continue;
    if (connection->peer_closed) break;
    answering_on(connection->fd(), false);
    connection->release_buffer();
    front->give_back(std::move(connection));
    return;
  }
  answering_on(connection->fd(), false);
}

void HttpServer::State::dispatch(const httplib::Request& req, httplib::Response& res) {
  Exchange& exchange = *current_exchange;
  exchange.dispatched = true;
  // The library would apply Range to every answer; only file routes may,
  // and they read the header themselves.
  auto& library_request = const_cast<httplib::Request&>(req);
  library_request.ranges.clear();

  const Framing framing = framing_of(req);
  if (!framing.valid || !field_names_valid(req) || (framing.body.has_body() && !method_takes_body(req.method))) {
    HttpResponse refused = plain_error(400);
    refused.close_connection = true;  // said in the answer, then done
    write(std::move(refused), res, exchange);
    return;
  }

  HttpRequest request;
  request.method = req.method;
  const auto question = req.target.find('?');
  request.path = req.target.substr(0, question);
  if (question != std::string::npos) request.query = req.target.substr(question + 1);
  request.client_address = req.remote_addr;
  request.client_connected = [fd = exchange.stream->socket(), stopping_flag = &stopping] {
    return !stopping_flag->load() && peer_present(fd);
  };
  request.headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    if (!is_library_pseudo_header(name)) request.headers.emplace_back(name, value);
  }

  // The body is read only when a route asks, as raw bytes whatever its
  // Content-Type (never decoded: a request Content-Encoding is refused), at
  // most `max_body_bytes`. A failed read is remembered: asking again gives
  // the same refusal, never the bytes that follow.
  const std::uint64_t cap = options.max_body_bytes;
  bool unread = framing.body.has_body();
  // A request that read a large body or ran long leaves much freed memory in
  // the heap: once no other work runs, it goes back to the system.
  core::HeapWork work;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t body_bytes = 0;
  std::optional<int> refused;
  ConnectionStream& stream = *exchange.stream;
  if (framing.body.has_body()) {
    request.body_reader = [&](std::uint64_t route_cap) -> HttpRequest::Body {
      if (!refused) {
        const std::uint64_t limit = std::min(cap, route_cap);
        auto body = std::make_shared<internal::BodyBuffer>(framing.body.length.value_or(limit));
        // Until the body has been read through (a read that throws leaves
        // the connection in the middle of it).
        unread = false;
        exchange.close_after = true;
        refused = 400;
        const BodyRead read = internal::read_body(stream, framing.body, limit, [&](const char* data, std::size_t size) {
          body_bytes += size;
          if (!framing.encoded) body->append(data, size);
        });
        if (read == BodyRead::over_cap) {
          refused = 413;
        } else if (read == BodyRead::complete) {
          exchange.close_after = false;
          refused.reset();
          if (!framing.encoded) return HttpRequest::Body{body->bytes(), body};
          refused = 415;
        }
      }
      throw HTTPError(*refused, reason_detail(*refused));
    };
    request.body_stream_reader = [&](std::uint64_t route_cap, const HttpRequest::BodySink& sink) {
      if (!refused) {
        // A streamed body keeps nothing: the route's own cap is the limit.
        const std::uint64_t limit = route_cap;
        unread = false;
        exchange.close_after = true;  // until the body has been read through
        refused = 400;
        if (framing.encoded) refused = 415;
        // Pieces are gathered to the full size before they are handed on, so
        // a sink that hashes or writes them works on large blocks.
        std::string piece;
        piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, BODY_PIECE_BYTES)));
        const BodyRead read = internal::read_body(stream, framing.body, limit, [&](const char* data, std::size_t size) {
          body_bytes += size;
          if (framing.encoded) return;
          while (size > 0) {
            const std::size_t taken = std::min(size, BODY_PIECE_BYTES - piece.size());
            piece.append(data, taken);
            data += taken;
            size -= taken;
            if (piece.size() == BODY_PIECE_BYTES) {
              sink(piece);
              piece.clear();
            }
          }
        });
        if (read == BodyRead::over_cap) {
          refused = 413;
        } else if (read == BodyRead::complete && !framing.encoded) {
          if (!piece.empty()) sink(piece);
          exchange.close_after = false;
          refused.reset();
          return;
        }
      }
      throw HTTPError(*refused, reason_detail(*refused));
    };
  } else if (framing.encoded) {
    request.body_reader = [](std::uint64_t) -> HttpRequest::Body { throw HTTPError(415, reason_detail(415)); };
    request.body_stream_reader = [](std::uint64_t, const HttpRequest::BodySink&) {
      throw HTTPError(415, reason_detail(415));
    };
  }

  HttpResponse response;
  try {
    response = handler(request);
  } catch (const std::exception& error) {
    response = unexpected_error_response(request, error, UnexpectedErrorOptions{});
  }
  if (body_bytes >= LARGE_REQUEST_BODY || std::chrono::steady_clock::now() - started >= LONG_REQUEST) {
    work.mark_large();
  }
  if (unread) {
    // Leave the connection clean for its next request, or close it.
    const BodyRead drained = internal::read_body(stream, framing.body, cap, [](const char*, std::size_t) {});
    if (drained != BodyRead::complete) exchange.close_after = true;
  }
  response.close_connection = response.close_connection || exchange.close_after;
  write(std::move(response), res, exchange);
}

void HttpServer::State::write(HttpResponse response, httplib::Response& res, Exchange& exchange) {
  exchange.sent = std::move(response.sent);
  res.status = response.status;
  for (auto& [name, value] : response.headers) res.set_header(name, value);
  if (response.close_connection) {
    res.set_header("Connection", "close");
    exchange.close_after = true;
  }
  const std::string content_type = response.content_type;
  if (response.open_stream) {
    auto stream = std::make_shared<OpenEndedBody>(std::move(*response.open_stream));
    const int fd = exchange.stream->socket();
    std::atomic<bool>* stopping_flag = &stopping;
    res.set_chunked_content_provider(content_type, [stream, fd, stopping_flag](std::size_t, httplib::DataSink& sink) {
      const OpenEndedBody::Connected connected = [fd, stopping_flag] {
        return !stopping_flag->load() && peer_present(fd);
      };
      bool more = false;
      try {
        more =
            stream->produce([&sink](const char* data, std::size_t size) { return sink.write(data, size); }, connected);
      } catch (...) {
        core::log_error("an open-ended answer failed while it was being written");
      }
      if (!more) {
        if (!connected()) return false;
        sink.done();
      }
      return true;
    });
  } else if (response.stream) {
    auto stream = std::make_shared<StreamedBody>(std::move(*response.stream));
    res.set_content_provider(static_cast<std::size_t>(stream->length), content_type,
                             [stream](std::size_t offset, std::size_t room, httplib::DataSink& sink) {
                               return stream->read(offset, room, [&sink](const char* data, std::size_t size) {
                                 return sink.write(data, size);
                               });
                             });
  } else if (!response.body.empty() || !content_type.empty()) {
    res.set_content(std::move(response.body), content_type);
  }
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : state_(std::make_unique<State>()) {
  TESSARY_ASSERT(handler, "the server has a handler");
  TESSARY_ASSERT(options.max_connections >= 1, "the server takes connections");
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  auto& server = state_->server;
  State* state = state_.get();

  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(state_->options.keep_alive_timeout.count());
  server.set_keep_alive_max_count(state_->options.keep_alive_max_requests);
  server.set_socket_options([](int fd) {
    // SO_REUSEADDR only: a restart may reuse a port in TIME_WAIT, but a port
    // another listener holds stays its own (no SO_REUSEPORT).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  });

  // Every request the library could parse goes to our dispatch before its
  // own routing (whose regular expressions recurse once per byte of the path
  // and whose body reader parses multipart bodies), and it is answered there.
  server.set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
    state->dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Answers the library makes itself (unparsable requests) get a body in our
  // plain shape and end the connection; answers of ours already have a body.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (current_exchange && !current_exchange->dispatched) res.set_header("Connection", "close");
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(http_error_body(HTTPError(res.status, reason_detail(res.status))), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    if (current_exchange) current_exchange->close_after = true;
    res.status = 500;
    res.set_content(http_error_body(HTTPError(500, reason_detail(500))), "application/json");
  });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
  TESSARY_ASSERT(!state_->bound, "a server binds once");
  const std::size_t limit = raise_descriptor_limit(state_->options.max_connections + 2 * RESERVED_DESCRIPTORS);
  const std::size_t room = limit > RESERVED_DESCRIPTORS + 16 ? limit - RESERVED_DESCRIPTORS : 16;
  state_->max_connections = std::min(state_->options.max_connections, room);
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = state_->server.bind_to_any_port(state_->options.host);
  } else if (state_->server.bind_to_port(state_->options.host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    const int error_number = errno;
    throw OSError("Could not listen on " + state_->options.host + ":" + std::to_string(port), error_number);
  }
  // The library listens with a backlog of 5; connections arriving together
  // (a browser opening several at once) would wait for retransmits.
  ::listen(state_->server.listening(), SOMAXCONN);
  // No child process (a media tool, a file manager) may inherit the port.
  const int listening = state_->server.listening();
  if (const int flags = ::fcntl(listening, F_GETFD); flags >= 0) ::fcntl(listening, F_SETFD, flags | FD_CLOEXEC);
  state_->port = bound;
  state_->bound = true;
  return bound;
}

void HttpServer::start() {
  TESSARY_ASSERT(state_->bound && !state_->thread.joinable() && !state_->stopping.load(),
                 "a server starts once, after bind");
  State* state = state_.get();
  const auto& options = state_->options;
  state_->front = std::make_unique<internal::ConnectionFront>(
      state_->server.listening(),
      internal::FrontOptions{.max_connections = state_->max_connections,
                             .idle_timeout = options.keep_alive_timeout,
                             .head_timeout = options.read_timeout,
                             .local_ip = options.host,
                             .local_port = state_->port},
      [state](std::unique_ptr<Connection> connection) { state->pool->submit(std::move(connection)); },
      [state] { state->pool->join_ended(); });
  state_->pool = std::make_unique<internal::WorkerPool>(
      internal::WorkerPoolOptions{.max_workers = std::min(options.max_workers, state_->max_connections),
                                  .stack_bytes = options.worker_stack_bytes},
      [state](std::unique_ptr<Connection> connection) { state->serve(std::move(connection)); });
  state_->running.store(true);
  state_->thread = std::thread([state] {
    pthread_setname_np(pthread_self(), "kiv-http");
    state->front->run();
  });
}

void HttpServer::stop() {
  if (!state_ || !state_->bound) return;
  state_->stopping.store(true);  // open-ended answers end at their next wake-up
  if (state_->thread.joinable()) {
    state_->front->stop();
    state_->thread.join();
  }
  const int listening = state_->server.release_listening();
  if (listening >= 0) ::close(listening);
  {
    // A worker waiting for a body's next bytes wakes to the end of input;
    // answers still go out.
    std::lock_guard guard(state_->answering_mutex);
    for (const int fd : state_->answering) ::shutdown(fd, SHUT_RD);
  }
  if (state_->pool) state_->pool->shutdown();
  state_->running.store(false);
}

int HttpServer::port() const noexcept { return state_->port; }

bool HttpServer::running() const noexcept { return state_->running.load(); }

}  // namespace tessary::server
