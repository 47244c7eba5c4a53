#include "server/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "server/api_error.hpp"
#include "server/error_layers.hpp"

namespace tessary::server {

namespace {

// The worker pool of the library, with named threads.
class NamedThreadPool final : public httplib::TaskQueue {
 public:
  explicit NamedThreadPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        const std::string name = "kiv-http-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
      });
    }
  }
  ~NamedThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard guard(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        core::log_error("an HTTP connection task failed");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Headers the library adds to every request it reads; they are not the
// client's and never reach the layers.
bool is_library_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The port of a socket address of ours (IPv4 or IPv6), or -1.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The descriptor of the process's connection between the two ports, or -1.
// The library does not hand a request's socket to its handlers; open-ended
// answers find it once so that they can tell when the client has left.
int connection_socket(int local_port, int remote_port) {
  if (local_port <= 0 || remote_port <= 0) return -1;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(folder);
  return found;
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

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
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
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool encoded = false;  // carries a Content-Encoding
  bool has_body() const { return chunked || (content_length && *content_length > 0); }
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
    framing.chunked = value.size() == 7 && header_name_equal(value, "chunked");
    if (!framing.chunked) framing.valid = false;
  }
  if (lengths == 1) {
    const std::string header = req.get_header_value("Content-Length");
    const auto value = trim_blanks(header);
    if (!all_digits(value)) {
      framing.valid = false;
    } else {
      framing.content_length = std::stoull(std::string(value));
    }
  }
  framing.encoded = req.has_header("Content-Encoding");
  return framing;
}

}  // namespace

struct HttpServer::State {
  Handler handler;
  HttpServerOptions options;
  httplib::Server server;
  std::thread thread;
  int port = -1;
  int listen_fd = -1;
  bool bound = false;
  std::atomic<bool> listen_returned{false};
  std::atomic<bool> stopping{false};

  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void write(HttpResponse response, const httplib::Request& req, httplib::Response& res);
};

void HttpServer::State::dispatch(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* reader) {
  // The library would apply Range to every answer; only file routes may,
  // and they read the header themselves.
  auto& library_request = const_cast<httplib::Request&>(req);
  library_request.ranges.clear();

  const Framing framing = framing_of(req);
  if (!framing.valid || (framing.has_body() && reader == nullptr)) {
    HttpResponse refused = plain_error(400);
    refused.close_connection = true;
    write(std::move(refused), req, res);
    return;
  }

  HttpRequest request;
  request.method = req.method;
  const auto question = req.target.find('?');
  request.path = req.target.substr(0, question);
  if (question != std::string::npos) request.query = req.target.substr(question + 1);
  request.client_address = req.remote_addr;
  request.headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    if (!is_library_pseudo_header(name)) request.headers.emplace_back(name, value);
  }

  // Reading the body: never decoded (the library would inflate a request
  // Content-Encoding without any cap), at most `max_body_bytes`.
  bool must_close = false;
  bool drained = !framing.has_body();
  const std::uint64_t cap = options.max_body_bytes;
  bool over_cap = false;
  auto read_raw = [&](std::string* into, std::uint64_t limit) -> bool {
    if (framing.content_length && *framing.content_length > limit) {
      over_cap = true;
      return false;
    }
    library_request.headers.erase("Content-Encoding");
    std::uint64_t total = 0;
    return (*reader)([&](const char* data, std::size_t size) {
      total += size;
      if (total > limit) {
        over_cap = true;
        return false;
      }
      if (into) into->append(data, size);
      return true;
    });
  };
  if (framing.has_body()) {
    request.body_reader = [&](std::uint64_t route_cap) -> std::string {
      std::string body;
      const bool complete = read_raw(framing.encoded ? nullptr : &body, std::min(cap, route_cap));
      drained = true;
      if (!complete) {
        must_close = true;
        throw HTTPError(over_cap ? 413 : 400, reason_detail(over_cap ? 413 : 400));
      }
      if (framing.encoded) throw HTTPError(415, reason_detail(415));
      return body;
    };
  } else if (framing.encoded) {
    request.body_reader = [](std::uint64_t) -> std::string { throw HTTPError(415, reason_detail(415)); };
  }

  HttpResponse response;
  try {
    response = handler(request);
  } catch (const std::exception& error) {
    response = unexpected_error_response(request, error, UnexpectedErrorOptions{});
  }
  if (!drained) {
    // Leave the connection clean for its next request, or close it.
    if (!read_raw(nullptr, cap)) must_close = true;
  }
  response.close_connection = response.close_connection || must_close;
  write(std::move(response), req, res);
}

void HttpServer::State::write(HttpResponse response, const httplib::Request& req, httplib::Response& res) {
  res.status = response.status;
  for (auto& [name, value] : response.headers) res.set_header(name, value);
  if (response.close_connection) res.set_header("Connection", "close");
  const std::string content_type = response.content_type;
  if (response.open_stream) {
    auto stream = std::make_shared<OpenEndedBody>(std::move(*response.open_stream));
    const int fd = connection_socket(req.local_port, req.remote_port);
    std::atomic<bool>* stopping_flag = &stopping;
    res.set_chunked_content_provider(content_type, [stream, fd, stopping_flag](std::size_t, httplib::DataSink& sink) {
      const OpenEndedBody::Connected connected = [fd, stopping_flag] {
        return !stopping_flag->load() && (fd < 0 || peer_present(fd));
      };
      bool more = false;
      try {
        more = stream->produce([&sink](const char* data, std::size_t size) { return sink.write(data, size); },
                               connected);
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
    res.set_content_provider(
        static_cast<std::size_t>(stream->length), content_type,
        [stream](std::size_t offset, std::size_t room, httplib::DataSink& sink) {
          return stream->read(offset, room, [&sink](const char* data, std::size_t size) { return sink.write(data, size); });
        });
  } else if (response.close_connection && !response.body.empty()) {
    // The library keeps a connection open unless writing fails, so the body
    // is written by a provider that reports failure once it is all out: the
    // client gets the whole answer, then the connection ends.
    auto body = std::make_shared<std::string>(std::move(response.body));
    res.set_content_provider(body->size(), content_type,
                             [body](std::size_t offset, std::size_t room, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, room);
                               return false;
                             });
  } else if (!response.body.empty() || !content_type.empty()) {
    res.set_content(std::move(response.body), content_type);
  }
  (void)req;
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : state_(std::make_unique<State>()) {
  TESSARY_ASSERT(handler, "the server has a handler");
  TESSARY_ASSERT(options.worker_threads >= 1, "the server has workers");
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  auto& server = state_->server;
  State* state = state_.get();

  const std::size_t workers = state_->options.worker_threads;
  server.new_task_queue = [workers] { return new NamedThreadPool(workers); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(state_->options.keep_alive_timeout.count());
  server.set_keep_alive_max_count(state_->options.keep_alive_max_requests);
  server.set_read_timeout(state_->options.read_timeout.count());
  server.set_write_timeout(state_->options.write_timeout.count());
  server.set_payload_max_length(static_cast<std::size_t>(state_->options.max_body_bytes));
  server.set_socket_options([state](int fd) {
    // SO_REUSEADDR only: a restart may reuse a port in TIME_WAIT, but a port
    // another listener holds stays its own (no SO_REUSEPORT).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    state->listen_fd = fd;
  });

  const auto plain = [state](const httplib::Request& req, httplib::Response& res) {
    state->dispatch(req, res, nullptr);
  };
  const auto with_body = [state](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { state->dispatch(req, res, &reader); };
  const std::string any = ".*";
  server.Get(any, plain);
  server.Options(any, plain);
  server.Post(any, httplib::Server::HandlerWithContentReader(with_body));
  server.Put(any, httplib::Server::HandlerWithContentReader(with_body));
  server.Patch(any, httplib::Server::HandlerWithContentReader(with_body));
  server.Delete(any, httplib::Server::HandlerWithContentReader(with_body));

  // Answers the library makes itself (unparsable requests) get a body in our
  // plain shape; answers of ours already have one.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(http_error_body(HTTPError(res.status, reason_detail(res.status))), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(http_error_body(HTTPError(500, reason_detail(500))), "application/json");
  });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
  TESSARY_ASSERT(!state_->bound, "a server binds once");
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
  if (state_->listen_fd >= 0) ::listen(state_->listen_fd, SOMAXCONN);
  state_->port = bound;
  state_->bound = true;
  return bound;
}

void HttpServer::start() {
  TESSARY_ASSERT(state_->bound && !state_->thread.joinable(), "a server starts once, after bind");
  State* state = state_.get();
  state_->thread = std::thread([state] {
    pthread_setname_np(pthread_self(), "kiv-http");
    if (!state->server.listen_after_bind()) core::log_error("the HTTP service stopped accepting connections");
    state->listen_returned.store(true);
  });
}

void HttpServer::stop() {
  if (!state_) return;
  state_->stopping.store(true);  // open-ended answers end at their next wake-up
  if (state_->thread.joinable()) {
    // The library's stop does nothing until its accept loop has begun, so a
    // stop that came right after start would leave the loop running forever:
    // wait for the loop (or its failure) first.
    while (!state_->listen_returned.load()) {
      if (state_->server.is_running()) {
        state_->server.stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state_->thread.join();
  } else if (state_->bound) {
    state_->server.stop();
  }
}

int HttpServer::port() const noexcept { return state_->port; }

bool HttpServer::running() const noexcept { return state_->server.is_running(); }

}  // namespace tessary::server
