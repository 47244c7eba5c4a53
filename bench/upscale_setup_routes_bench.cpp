// GET /api/local-upscale/setup while an install is running (a model host on
// loopback trickles the download one byte at a time, so the installer's
// thread updates its progress under the installer's lock all the while)
// against GET /api/session/ready of the same service, side by side in the
// same run over one keep-alive connection each. Prints the ratio and the 1.2x
// goal.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "models/upscale_model_installer.hpp"
#include "net/http_client.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"
#include "support/model_host_fake.hpp"

namespace {

using tessary::core::Json;
// Requests each side sends per round. The label printed in main spells out 500, so change both
// together.
constexpr int REQUESTS = 500;

// The service is declared last and so destroyed first, while the host its installer downloads from
// still exists.
struct Fixture {
  tessary::test::TempDir dir{"bench-setup-routes"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::ScriptedModelHost host{authority};
  // At one byte per millisecond, 1,048,576 bytes take about 17 minutes, long enough to keep the
  // install downloading throughout the rounds.
  std::string param = std::string(1 << 20, 'p');
  std::unique_ptr<tessary::bench::BenchService> service;

  Fixture() {
    host.script("/m/slow-4x.param", {.body = param, .trickle = std::chrono::milliseconds(1)});
    Json artifacts = Json::array();
    for (const char* name : {"slow-4x.param", "slow-4x.bin"}) {
      artifacts.push_back({{"filename", name},
                           {"size", param.size()},
                           {"sha256", tessary::core::sha256_hex(param)},
                           {"url", std::string("https://raw.githubusercontent.com/m/") + name}});
    }
    Json catalogue = Json::object();
    catalogue["slow-4x"] = {{"artifacts", artifacts}};
    // The hook gives the service an installer whose client is mapped to the loopback host. It
    // captures the local catalogue by reference, so it must run before this constructor returns.
    service = std::make_unique<tessary::bench::BenchService>(
        "setup-routes", nullptr, tessary::server::HttpServerOptions{}, std::filesystem::path{},
        [&](tessary::server::AppOptions& options) {
          options.upscale_installer = std::make_shared<tessary::models::UpscaleModelInstaller>(
              dir.path() / "models", catalogue,
              tessary::models::InstallerOptions{
                  .client = std::make_shared<const tessary::net::HttpClient>(host.endpoints())});
        });
    // Started once and not waited for: the benchmark needs the download in progress, not its
    // result.
    service->app().state().upscale_model_installer->start("slow-4x");
  }
};

// Sends the requests one after another on the given client. A missing response or a status other
// than 200 aborts, since quick error replies would distort the ratio.
void requests(httplib::Client& client, const char* path) {
  for (int i = 0; i < REQUESTS; ++i) {
    const auto result = client.Get(path);
    if (!result || result->status != 200) std::abort();
    benchmark::DoNotOptimize(result->body.size());
  }
}

void BM_SetupSnapshotVsSessionReady(benchmark::State& state) {
  // Static, so the service is built and the install started once, on first entry and outside the
  // timed part.
  static Fixture fixture;
  // One client per route, so neither side uses the other's connection, and keep-alive spares both
  // a new connection per request.
  auto setup = tessary::test::loopback_client(fixture.service->port());
  auto ready = tessary::test::loopback_client(fixture.service->port());
  setup.set_keep_alive(true);
  ready.set_keep_alive(true);
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    // Checked before each round, outside the timing: once the install had ended or failed, the
    // setup route would be measured without the progress updates it is meant to compete with.
    if (fixture.service->app().state().upscale_model_installer->snapshot()["status"] != "downloading") std::abort();
    timer.alternate(
        state, [&] { requests(setup, "/api/local-upscale/setup"); }, [&] { requests(ready, "/api/session/ready"); });
  }
  timer.report(state);
}
// Ten rounds of 500 make 5,000 requests per route. Manual time leaves the status check above out
// of the reported time.
BENCHMARK(BM_SetupSnapshotVsSessionReady)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // Null when the benchmark was filtered out, in which case nothing is printed and the exit status
  // is still 0. Missing the goal does not change the status either.
  if (const auto* c = reporter.counters("BM_SetupSnapshotVsSessionReady")) {
    const double ratio = c->at("ratio");
    std::printf("%-44s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.20)%s\n", "500 GET setup during an install",
                c->at("ours_ms"), c->at("reference_ms"), ratio, ratio <= 1.20 ? "" : "  ABOVE GOAL");
  }
  return 0;
}
