// bench_node_checks_bare — the node report's checks called in-process on a
// started application, without the launcher, its port or its session: the
// share of a `nodes` run that is the checks themselves.
//
// Usage: bench_node_checks_bare DATA_ROOT
// Starts the application on DATA_ROOT, runs `packaged_node_report` without
// a destination once, prints the milliseconds the call took on stdout and
// stops the application.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "qualification/node_report.hpp"
#include "qualification/smoke_services.hpp"
#include "server/app_state.hpp"
#include "server/application_factory.hpp"
#include "server/review_environment.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_node_checks_bare DATA_ROOT\n");
    return 2;
  }
  tessary::server::AppOptions options;
  options.data_root = std::filesystem::absolute(argv[1]);
  options.diagnostics_scope = "development";
  options.environment = tessary::server::process_environment();
  auto app = tessary::server::create_app(std::move(options));
  app->startup();
  const auto services = tessary::qualification::smoke_services_of(app->state());
  const auto start = std::chrono::steady_clock::now();
  tessary::qualification::packaged_node_report(services, std::nullopt);
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", elapsed);
  app->shutdown();
  return 0;
}
