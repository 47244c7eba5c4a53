// app_on_loopback.hpp — the whole service (create_app, start-up, HttpServer)
// on a free port of 127.0.0.1 over an isolated profile in a temporary folder,
// shut down and removed when it goes.
//
// `configure` adjusts the options before the application is created (node
// types, workers, stand-ins); the profile is `dir / "data"` and the packaged
// resources are the source tree's unless `configure` says otherwise.
//
// `stop_service` is how every test ends a service of its own (this one's
// destructor too): it holds whatever the requests and jobs are doing when
// the test ends, however busy the machine is.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/json_http.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

// How long a stopping service waits for its job workers to end.
inline constexpr double SERVICE_STOP_BUDGET_SECONDS = 120.0;

// Stops the server first (its stop joins every request thread, so no request
// is in flight afterwards), then cancels every job the queue still holds and
// waits for the workers, then runs the application's shutdown unless
// `app_running` is false (the test shut it down already). A worker still
// running after the budget fails the test, and the application is then left
// alive on purpose rather than freed under that worker.
inline void stop_service(server::HttpServer& http, std::unique_ptr<server::TessaryApp>& app, bool app_running = true) {
  http.stop();
  if (!app || !app->started() || !app_running) return;
  if (auto queue = app->state().jobs.load()) {
    for (const auto& record : queue->list()) {
      try {
        queue->cancel(record.at("job_id").get<std::string>());
      } catch (const std::exception&) {
        // a job that ended and left the queue meanwhile
      }
    }
    try {
      queue->close(SERVICE_STOP_BUDGET_SECONDS);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the service's jobs did not stop: " << error.what();
      static_cast<void>(app.release());  // leaked on purpose: a worker still uses it
      return;
    }
  }
  try {
    app->shutdown();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the service did not shut down cleanly: " << error.what();
  }
}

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
  ~AppOnLoopback() { stop_service(*http, app, !app_shut_down_); }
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
