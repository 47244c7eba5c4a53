// app_on_loopback.hpp — the whole service (create_app, start-up, HttpServer)
// on a free port of 127.0.0.1 over an isolated profile in a temporary folder,
// shut down and removed when it goes.
//
// `configure` adjusts the options before the application is created (node
// types, workers, stand-ins); the profile is `dir / "data"` and the packaged
// resources are the source tree's unless `configure` says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/json_http.hpp"
#include "support/test_support.hpp"
#include "support/test_locations.hpp"

namespace tessary::test {

class AppOnLoopback {
 public:
  explicit AppOnLoopback(std::string_view prefix, const std::function<void(server::AppOptions&)>& configure = {})
      : dir(prefix) {
    server::AppOptions options;
    options.data_root = dir.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = std::filesystem::path(tessary::test::source_root());
    options.environment = storage::EnvironmentMap{};
    if (configure) configure(options);
    app = server::create_app(std::move(options));
    app->startup();
    http = std::make_unique<server::HttpServer>(app->handler());
    port = http->bind(0);
    http->start();
  }
  ~AppOnLoopback() {
    http->stop();
    if (app->started() && !app_shut_down_) app->shutdown();
  }
  // JSON requests to this service.
  JsonAnswer post(const std::string& path, const core::Json& body, const httplib::Headers& headers = {}) {
    return post_json(port, path, body, headers);
  }
  JsonAnswer get(const std::string& path) { return get_json(port, path); }
  // Jobs the queue holds.
  std::size_t queued() const { return app->state().jobs.load()->list().size(); }

  // Runs the application's shutdown while the server keeps answering (a
  // test of what the routes say afterwards); the lifespan stops only once.
  void shutdown_app() {
    app->shutdown();
    app_shut_down_ = true;
  }
  AppOnLoopback(const AppOnLoopback&) = delete;
  AppOnLoopback& operator=(const AppOnLoopback&) = delete;

  TempDir dir;
  std::unique_ptr<server::TessaryApp> app;
  std::unique_ptr<server::HttpServer> http;
  int port = 0;

 private:
  bool app_shut_down_ = false;
};

}  // namespace tessary::test
