// The estimate route's admission of a 1,000-node graph — parse the body,
// reduce it to its runnable part (which validates it), walk it for untrusted
// sources, accept it on that validation, prune at Cache checkpoints and price
// the accepted graph — against the executor's estimate of the same graph
// alone. Admission should add little to the estimate it ends with.
#include <cstdio>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "graph/graph_analyses.hpp"
#include "sources/source_trust_store.hpp"
#include "server/graph_pruning.hpp"
#include "server/run_admission.hpp"
#include "storage/storage_locations.hpp"
#include "support/admission_support.hpp"

namespace {

using namespace tessary;

constexpr int kNodes = 1000;

// A chain: a source, then plain nodes, with every tenth one paid.
std::string chain_body() {
  core::Json nodes = core::Json::array();
  core::Json edges = core::Json::array();
  nodes.push_back({{"id", "n0"}, {"type", "source"}, {"params", {{"text", "hello"}}}});
  for (int i = 1; i < kNodes; ++i) {
    const std::string id = "n" + std::to_string(i);
    nodes.push_back({{"id", id}, {"type", i % 10 == 0 ? "paid" : "plain"}, {"params", core::Json::object()}});
    edges.push_back({{"id", "e" + std::to_string(i)},
                     {"source", "n" + std::to_string(i - 1)},
                     {"sourceHandle", "text"},
                     {"target", id},
                     {"targetHandle", "text"}});
  }
  return core::to_compact_json(core::Json{{"nodes", nodes}, {"edges", edges}});
}

struct Setup {
  test::AdmissionHarness harness;
  storage::TessaryPaths paths =
      storage::TessaryPaths::create(harness.temp / "profile", harness.temp / "transient", {}, false,
                                    storage::ResourceLayout{harness.temp / "program", false});
  sources::SourceTrustStore trust{paths.linked_sources};
  std::string body = chain_body();
};

// Built once, then warmed by one estimate, so that neither side pays for the
// first look at the node cache.
Setup& setup() {
  static Setup& instance = []() -> Setup& {
    static Setup built;
    (void)built.harness.executor->estimate(server::graph_from_body(core::parse_json(built.body)));
    return built;
  }();
  return instance;
}

void BM_Admission(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::optional<graph::ValidationResult> validation;
    const graph::GraphPayload graph =
        graph::runnable_estimate_graph(s.harness.registry, server::graph_from_body(core::parse_json(s.body)), validation);
    server::source_trust_or_error(graph, s.paths, s.harness.config_store, s.trust);
    executor::AcceptedGraph accepted = server::accepted_or_error(s.harness.registry, graph, std::move(*validation));
    const graph::GraphPayload pruned = server::prune_to_checkpoints(s.harness.registry, graph, s.paths);
    accepted = server::accepted_again_if_changed(s.harness.registry, std::move(accepted), pruned);
    const core::Decimal threshold;
    benchmark::DoNotOptimize(server::priced_estimate(*s.harness.executor, accepted, core::Decimal::parse("1000"),
                                               std::nullopt, threshold, threshold.to_string()));
  }
}
BENCHMARK(BM_Admission)->Unit(benchmark::kMillisecond);

void BM_EstimateAlone(benchmark::State& state) {
  Setup& s = setup();
  const graph::GraphPayload graph = server::graph_from_body(core::parse_json(s.body));
  for (auto _ : state) benchmark::DoNotOptimize(s.harness.executor->estimate(graph));
}
BENCHMARK(BM_EstimateAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double admission = reporter.real_time("BM_Admission");
  const double estimate = reporter.real_time("BM_EstimateAlone");
  if (admission > 0 && estimate > 0) {
    std::printf("admission / estimate alone (%d nodes) = %.2f (goal <= 1.20)\n", kNodes, admission / estimate);
  }
  benchmark::Shutdown();
  return 0;
}
