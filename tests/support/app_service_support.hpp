// app_service_support.hpp — the packaged application on a loopback port,
// spoken to with JSON over HTTP.
//
// `AppOnLoopback` builds the application with the factory (a fresh profile in
// a temporary folder, the source tree's resources, development diagnostics,
// no environment), starts it and serves it on a free port of 127.0.0.1; it
// stops the server and shuts the application down when it goes. `post` and
// `get` answer the status and the parsed body (null when empty, or a status
// of 0 when the request failed).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

struct JsonAnswer {
  int status = 0;
  core::Json body;
};

class AppOnLoopback {
 public:
  // `configure` may change the options before the application is created.
  explicit AppOnLoopback(const std::function<void(server::AppOptions&)>& configure = nullptr) {
    server::AppOptions options;
    options.data_root = dir.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = std::filesystem::path(TESSARY_SOURCE_ROOT);
    options.environment = storage::EnvironmentMap{};
    if (configure) configure(options);
    app = server::create_app(std::move(options));
    app->startup();
    server = std::make_unique<server::HttpServer>(app->handler());
    port = server->bind(0);
    server->start();
  }
  ~AppOnLoopback() {
    server->stop();
    app->shutdown();
  }
  AppOnLoopback(const AppOnLoopback&) = delete;
  AppOnLoopback& operator=(const AppOnLoopback&) = delete;

  JsonAnswer post(const std::string& path, const core::Json& body, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Post(path, headers, core::to_compact_json(body), "application/json");
    if (!result) return {};
    return {result->status, result->body.empty() ? core::Json() : core::parse_json(result->body)};
  }
  JsonAnswer get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Get(path);
    if (!result) return {};
    return {result->status, result->body.empty() ? core::Json() : core::parse_json(result->body)};
  }

  TempDir dir{"app-on-loopback"};
  std::unique_ptr<server::TessaryApp> app;
  std::unique_ptr<server::HttpServer> server;
  int port = 0;
};

}  // namespace tessary::test
