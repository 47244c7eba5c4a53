// model_host_fake.hpp — an HTTPS model host on loopback whose answers a test
// scripts byte for byte.
//
// The host serves the trusted model host names with a certificate of the
// test authority (provider_fakes.hpp); `endpoints()` maps those names, port
// 443, to it, so the client under test requests the real addresses. Each
// answer is a script per path: the head as written (a wrong length, any
// encoding, a redirect), the body, and how it is sent (all at once, one byte
// at a time with a pause, or a stall after some bytes). Every request's head
// is recorded. Stalled connections are released when the host is destroyed.
#pragma once

#include <map>

#include "support/provider_fakes.hpp"

namespace tessary::test {

inline std::vector<std::string> model_host_names() {
  const net::Endpoints endpoints;
  std::vector<std::string> hosts = endpoints.model_source_hosts;
  hosts.emplace_back("elsewhere.test");
  return hosts;
}

struct ScriptedAnswer {
  int status = 200;
  // Header lines besides the status line; a Content-Length line is added for
  // the body unless `declare_length` is false or the script names one.
  std::vector<std::string> headers = {};
  std::string body = {};
  bool declare_length = true;
  // Body bytes sent before the connection stalls; absent: no stall.
  std::optional<std::size_t> stall_after = std::nullopt;
  // A pause before each body byte (a trickle); zero: all at once.
  std::chrono::milliseconds trickle{0};
};

struct SeenRequest {
  std::string path;
  std::string head;  // the whole request head, as sent

  // The value of header `name` (case-insensitive), or empty.
  std::string header(std::string_view name) const {
    std::string lowered = head;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + std::string(name) + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lowered.find(key);
    if (at == std::string::npos) return {};
    const auto start = head.find_first_not_of(' ', at + key.size());
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class ScriptedModelHost {
 public:
  explicit ScriptedModelHost(const TestAuthority& authority, std::vector<std::string> hosts = model_host_names())
      : server_(authority, hosts, authority.issue(hosts), 64, "the model host", [this](int client) { serve(client); }) {
  }

  // The answer to every request of `path` (path only, no query).
  void script(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard guard(lock_);
    scripts_[path] = std::move(answer);
  }
  net::Endpoints endpoints() const { return server_.endpoints(); }
  int port() const noexcept { return server_.port(); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  // Waits `pause`, or less when the host stops; false when it stops.
  bool wait(std::chrono::milliseconds pause) { return server_.wait(pause); }

  void serve(int client) {
    SSL* ssl = SSL_new(server_.context());
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const auto space = head.find(' ');
      std::string path =
          space == std::string::npos ? "" : head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      path = path.substr(0, path.find('?'));
      ScriptedAnswer answer{.status = 404, .headers = {}, .body = "missing"};
      {
        std::lock_guard guard(lock_);
        seen_.push_back({path, head.substr(0, head.find("\r\n\r\n") + 2)});
        if (const auto found = scripts_.find(path); found != scripts_.end()) answer = found->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nConnection: close\r\n";
      bool named_length = false;
      for (const auto& line : answer.headers) {
        named_length = named_length || strncasecmp(line.c_str(), "content-length:", 15) == 0;
        out += line + "\r\n";
      }
      if (answer.declare_length && !named_length)
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      out += "\r\n";
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      const std::size_t sent =
          answer.stall_after ? std::min(*answer.stall_after, answer.body.size()) : answer.body.size();
      if (answer.trickle.count() > 0) {
        for (std::size_t i = 0; i < sent && wait(answer.trickle); ++i) SSL_write(ssl, answer.body.data() + i, 1);
      } else {
        for (std::size_t at = 0; at < sent;) {
          const int n =
              SSL_write(ssl, answer.body.data() + at, static_cast<int>(std::min<std::size_t>(sent - at, 1 << 20)));
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      }
      if (answer.stall_after) wait(std::chrono::hours(1));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
  }

  mutable std::mutex lock_;
  std::map<std::string, ScriptedAnswer> scripts_;
  std::vector<SeenRequest> seen_;
  RawTlsServer server_;
};

}  // namespace tessary::test
