// http_test_support.hpp — a real HTTP service on a loopback port, and ways to
// talk to it.
//
// - `ServiceUnderTest`: an application served by `server::HttpServer` on a
//   free port of 127.0.0.1, stopped and joined when it goes.
// - `raw_exchange`: writes bytes on a fresh connection and reads until the
//   server closes it (its short keep-alive ends an idle connection) or the
//   time-out passes, CLIENT_TIMEOUT unless told, for requests no client
//   library would send (two Host headers, broken request lines, chunked
//   bodies).
// - `RawResponse`: the status, headers and body of the first answer in such
//   bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/application.hpp"
#include "server/http_server.hpp"
#include "support/loopback_client.hpp"

namespace tessary::test {

class ServiceUnderTest {
 public:
  explicit ServiceUnderTest(std::unique_ptr<server::Application> application, server::HttpServerOptions options = {})
      : application_(std::move(application)),
        server_(std::make_unique<server::HttpServer>(application_->handler(), std::move(options))) {
    port_ = server_->bind(0);
    server_->start();
  }
  ~ServiceUnderTest() { server_->stop(); }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  server::HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<server::Application> application_;
  std::unique_ptr<server::HttpServer> server_;
  int port_ = 0;
};

// Sends `request` (in pieces of at most `piece` bytes) and returns every byte
// the server sent until it closed the connection or `timeout` passed.
inline std::string raw_exchange(int port, std::string_view request,
                                std::chrono::milliseconds timeout = CLIENT_TIMEOUT) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on an oversized request
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t answers = 0;  // how many status lines the bytes hold

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                  [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }

  static RawResponse parse(const std::string& bytes) {
    RawResponse response;
    std::size_t at = 0;
    while ((at = bytes.find("HTTP/1.1 ", at)) != std::string::npos) {
      ++response.answers;
      at += 9;
    }
    const auto head_end = bytes.find("\r\n\r\n");
    if (bytes.size() < 12 || head_end == std::string::npos) return response;
    response.status = std::stoi(bytes.substr(9, 3));
    std::size_t line = bytes.find("\r\n") + 2;
    while (line < head_end) {
      const auto end = bytes.find("\r\n", line);
      const auto colon = bytes.find(':', line);
      if (colon != std::string::npos && colon < end) {
        std::string value = bytes.substr(colon + 1, end - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(bytes.substr(line, colon - line), value);
      }
      line = end + 2;
    }
    std::string rest = bytes.substr(head_end + 4);
    if (const auto length = response.header("Content-Length")) {
      rest = rest.substr(0, std::min<std::size_t>(rest.size(), std::stoull(*length)));
    }
    response.body = rest;
    return response;
  }
};

}  // namespace tessary::test
