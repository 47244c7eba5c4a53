// route_table.hpp — route tests as tables: request → status, `code`,
// `detail`, sent to the whole service in its packaged (desktop) security
// mode, with this launch's session cookie and a same-origin Origin header.
//
// `PackagedAppOnLoopback` starts the service the way the launcher does: the
// local API security is the packaged one, bound to "127.0.0.1:<port>", and
// the fixture trades the launch secret for the session cookie once. Its
// port is chosen before the application exists (the packaged security names
// it), so a port another program takes meanwhile is chosen again.
//
// `run_route_table` sends each case and checks its status and, where the
// case names them, the answer's `code` and `detail`; `expect_guarded` checks
// that a route refuses a request without the cookie (401) and an unsafe one
// without the Origin (403). A late answer fails the check (status 0).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json_text.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/local_api_security.hpp"
#include "support/app_on_loopback.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

// A port of 127.0.0.1 that was free a moment ago.
inline int probably_free_port() {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socket_fd);
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

struct RouteRequest {
  std::string method;
  std::string path;
  // Sent as application/json; absent: no body.
  std::optional<std::string> body = std::nullopt;
};

class PackagedAppOnLoopback {
 public:
  explicit PackagedAppOnLoopback(std::string_view prefix,
                                 const std::function<void(server::AppOptions&)>& configure = {})
      : dir(prefix) {
    for (int attempt = 0;; ++attempt) {
      port = probably_free_port();
      server::AppOptions options;
      options.data_root = dir.path() / "data";
      options.diagnostics_scope = "development";
      options.resource_root = std::filesystem::path(source_root());
      options.environment = storage::EnvironmentMap{};
      options.local_api_security =
          server::LocalApiSecurityConfig::packaged("127.0.0.1:" + std::to_string(port), launch_secret_);
      if (configure) configure(options);
      app = server::create_app(std::move(options));
      app->startup();
      http = std::make_unique<server::HttpServer>(app->handler());
      try {
        http->bind(port);
        break;
      } catch (const std::exception&) {
        if (attempt == 4) throw;
        stop_service(*http, app);
        http.reset();
        app.reset();
      }
    }
    http->start();
    claim_cookie();
  }
  ~PackagedAppOnLoopback() { stop_service(*http, app); }
  PackagedAppOnLoopback(const PackagedAppOnLoopback&) = delete;
  PackagedAppOnLoopback& operator=(const PackagedAppOnLoopback&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // One request, with or without the cookie and the Origin header.
  HttpAnswer send(const RouteRequest& request, bool with_cookie = true, bool with_origin = true,
                  const httplib::Headers& extra = {}) const {
    auto client = loopback_client(port);
    httplib::Request raw;
    raw.method = request.method;
    raw.path = request.path;
    raw.headers = extra;
    if (with_cookie) raw.headers.emplace("Cookie", cookie);
    if (with_origin) raw.headers.emplace("Origin", origin());
    if (request.body) {
      raw.headers.emplace("Content-Type", "application/json");
      raw.body = *request.body;
    }
    return answer_of(client.send(raw));
  }
  JsonAnswer json(const RouteRequest& request) const {
    const HttpAnswer answer = send(request);
    return {answer.status, answer.body.empty() ? core::Json() : core::parse_json(answer.body)};
  }
  JsonAnswer get(const std::string& path) const { return json({"GET", path}); }
  JsonAnswer post(const std::string& path, const core::Json& body) const {
    return json({"POST", path, core::to_compact_json(body)});
  }

  TempDir dir;
  std::unique_ptr<server::TessaryApp> app;
  std::unique_ptr<server::HttpServer> http;
  int port = 0;
  std::string cookie;

 private:
  std::string launch_secret_ = server::make_launch_secret();

  void claim_cookie() {
    auto client = loopback_client(port);
    const auto result = client.Post("/api/session/bootstrap", {{"Origin", origin()}},
                                    core::to_compact_json(core::Json{{"secret", launch_secret_}}), "application/json");
    const HttpAnswer answer = answer_of(result);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string set_cookie = answer.header("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
};

struct RouteCase {
  std::string name;
  RouteRequest request;
  int status = 200;
  // Checked when not empty.
  std::string code = {};
  std::string detail = {};
};

// Sends every case in order; a case failing names itself.
inline void run_route_table(const PackagedAppOnLoopback& service, const std::vector<RouteCase>& cases) {
  for (const RouteCase& route_case : cases) {
    SCOPED_TRACE(route_case.name);
    const HttpAnswer answer = service.send(route_case.request);
    EXPECT_EQ(answer.status, route_case.status) << answer.body;
    if (route_case.code.empty() && route_case.detail.empty()) continue;
    core::Json body;
    try {
      body = core::parse_json(answer.body);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not a JSON answer: " << answer.body;
      continue;
    }
    if (!route_case.code.empty()) {
      EXPECT_EQ(body.value("code", ""), route_case.code) << answer.body;
    }
    if (!route_case.detail.empty()) {
      EXPECT_EQ(body.value("detail", ""), route_case.detail) << answer.body;
    }
  }
}

// Each request is refused without the launch cookie (401) and, when its
// method changes state, without the Origin header (403); nothing it would do
// happens.
inline void expect_guarded(const PackagedAppOnLoopback& service, const std::vector<RouteRequest>& requests) {
  for (const RouteRequest& request : requests) {
    SCOPED_TRACE(request.method + " " + request.path);
    const HttpAnswer without_cookie = service.send(request, false, true);
    EXPECT_EQ(without_cookie.status, 401) << without_cookie.body;
    EXPECT_NE(without_cookie.body.find("local_session_required"), std::string::npos) << without_cookie.body;
    if (request.method == "GET") continue;
    const HttpAnswer without_origin = service.send(request, true, false);
    EXPECT_EQ(without_origin.status, 403) << without_origin.body;
    EXPECT_NE(without_origin.body.find("invalid_local_origin"), std::string::npos) << without_origin.body;
  }
}

}  // namespace tessary::test
