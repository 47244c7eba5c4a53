// The estimate route's admission of a 1,000-node graph — parse the body,
// look its node definitions up once, reduce it to its runnable part (which
// validates it), walk it for untrusted sources, accept it on that
// validation, prune at Cache checkpoints and price the accepted graph —
// against the executor's estimate of the same graph alone. Admission should
// add little to the estimate it ends with.
//
// And the run route's admission of a Scribble holding a 2.18 MB paint
// document, feeding a Compositor — the body parsed and read into a graph,
// its workflow form, source trust, validation, checkpoints, the estimate that
// keys both nodes, the job payload — against parsing the same body with the
// JSON library alone: accepting and keying should cost at most three parses.
#include <cstdio>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "graph/graph_analyses.hpp"
#include "nodes/compositor_nodes.hpp"
#include "server/graph_pruning.hpp"
#include "server/run_admission.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"
#include "support/admission_support.hpp"

namespace {

using namespace tessary;

constexpr int NODES = 1000;

// A chain: a source, then plain nodes, with every tenth one paid.
std::string chain_body() {
  core::Json nodes = core::Json::array();
  core::Json edges = core::Json::array();
  nodes.push_back({{"id", "n0"}, {"type", "source"}, {"params", {{"text", "hello"}}}});
  for (int i = 1; i < NODES; ++i) {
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
    const graph::GraphPayload parsed = server::graph_from_body(core::parse_json(s.body));
    // As the route does: each node type's definition looked up once.
    const server::AdmittedDefinitions definitions = server::definitions_of(s.harness.registry, parsed);
    const graph::GraphPayload graph = graph::runnable_estimate_graph(s.harness.registry, parsed, validation);
    server::source_trust_or_error(graph, s.paths, s.harness.config_store, s.trust);
    executor::AcceptedGraph accepted = server::accepted_or_error(s.harness.registry, graph, std::move(*validation));
    const graph::GraphPayload pruned = server::prune_to_checkpoints(definitions, graph, s.paths);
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

// A paint document of 2,000 strokes, 2.18 MB as JSON: points with seven
// decimals, as the editor writes them.
core::Json paint_document() {
  core::Json strokes = core::Json::array();
  std::uint32_t state = 2463534242u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state % 10000000) / 10000000.0;
  };
  for (int s = 0; s < 2000; ++s) {
    core::Json points = core::Json::array();
    for (int p = 0; p < 32; ++p) points.push_back(core::Json::array({next(), next(), next()}));
    strokes.push_back({{"mode", "paint"},
                       {"color", "#202027"},
                       {"size", 0.01},
                       {"opacity", 1.0},
                       {"hardness", 0.5},
                       {"points", std::move(points)},
                       {"render_version", 4},
                       {"taper", 0.25},
                       {"opacity_mode", "stroke"}});
  }
  return {{"width", 1024}, {"height", 1024}, {"strokes", std::move(strokes)}};
}

// A Scribble drawing the document, its image placed by a Compositor.
std::string paint_body() {
  const core::Json drawing = {
      {"version", 6},
      {"canvas", {{"width", 1024}, {"height", 1024}}},
      {"layers",
       core::Json::array({{{"layer_id", "scribble-paint"}, {"kind", "paint"}, {"paint", paint_document()}}})}};
  const core::Json composition = {{"version", 6},
                                  {"canvas", {{"width", 1024}, {"height", 1024}}},
                                  {"layers", core::Json::array({{{"layer_id", "drawing"}, {"kind", "image"}}})},
                                  {"sources", core::Json::object()}};
  const core::Json nodes =
      core::Json::array({{{"id", "s"}, {"type", nodes::SCRIBBLE_TYPE}, {"params", {{"state", drawing}}}},
                         {{"id", "c"}, {"type", nodes::COMPOSITOR_TYPE}, {"params", {{"state", composition}}}}});
  const core::Json edges = core::Json::array(
      {{{"id", "e"}, {"source", "s"}, {"source_port", "image"}, {"target", "c"}, {"target_port", "images"}}});
  const core::Json graph = {{"schema_version", 1}, {"id", "wf"}, {"name", "Paint"}, {"nodes", nodes}, {"edges", edges}};
  return core::to_compact_json(core::Json{{"graph", graph}});
}

// The run route's steps from the body's bytes to its job payload.
core::Json admit_run(Setup& s, const std::string& text) {
  const core::Json body = core::parse_json(text);
  graph::GraphPayload graph = server::graph_from_body(body.at("graph"), s.harness.registry);
  const core::Json workflow = graph.to_public_dict();
  server::source_trust_or_error(graph, s.paths, s.harness.config_store, s.trust);
  executor::AcceptedGraph accepted = server::accepted_or_error(s.harness.registry, graph);
  server::cache_checkpoints_or_error(s.harness.registry, graph, s.paths);
  graph = server::prune_to_checkpoints(s.harness.registry, graph, s.paths);
  accepted = server::accepted_again_if_changed(s.harness.registry, std::move(accepted), graph);
  const core::Decimal threshold;
  core::Json payload = core::Json::object();
  payload["estimate"] = server::priced_estimate(*s.harness.executor, accepted, core::Decimal::parse("1000"),
                                                std::nullopt, threshold, threshold.to_string())
                            .body;
  payload["graph"] = workflow;
  payload["workflow"] = workflow;
  return payload;
}

void BM_PaintDocumentAdmission(benchmark::State& state) {
  Setup& s = setup();
  static const std::string body = paint_body();
  (void)admit_run(s, body);  // the node cache's first look
  bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(admit_run(s, body)); },
      [&] { benchmark::DoNotOptimize(core::Json::parse(body)); }, static_cast<double>(body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_PaintDocumentAdmission)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double admission = reporter.real_time("BM_Admission");
  const double estimate = reporter.real_time("BM_EstimateAlone");
  if (admission > 0 && estimate > 0) {
    std::printf("admission / estimate alone (%d nodes) = %.2f (goal <= 1.20)\n", NODES, admission / estimate);
  }
  bench::print_pair_ratio(reporter, "BM_PaintDocumentAdmission/min_time:2.000/manual_time",
                          "run admission and keys / JSON parse (2.18 MB paint)", 3.0);
  benchmark::Shutdown();
  return 0;
}
