// The managed batch plan of one Folder Input of 256 stored pictures through
// two chained paid generations (512 invocations), materialisation excluded:
// the planning estimate watched by `ManagedBatchTrace` plus the plan it
// answers, against `GraphExecutor::estimate` of the same planning graph with
// the same materialised outputs and no trace. Target: at most 1.5.
//
// Both sides run in each iteration and the printed ratio is the median of
// the per-iteration ratios. The image store and node cache live under
// $TESSARY_BENCH_DIR (default: the temporary folder, a real disk).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "executor/graph_executor.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_store.hpp"
#include "managed/managed_batch_planning.hpp"
#include "nodes/batch_media.hpp"
#include "storage/cache_store.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

// The plan check in the benchmark relies on this count: each picture passes through both paid
// nodes, so 256 pictures must give 512 invocations.
constexpr int PICTURES = 256;

// An empty variable counts as unset, so the folder is never created relative to the working
// directory by accident.
fs::path bench_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fs::temp_directory_path();
}

// Serves as both the input and the output of the paid node, which lets P1 feed P2. Its name must
// stay the "image" that `edge` writes for both ends.
graph::PortSchema image_port() {
  graph::PortFields fields;
  fields.name = "image";
  fields.port_type = graph::PortType::IMAGE;
  fields.label = "Image";
  return graph::PortSchema(fields);
}

// A stand-alone node for planning only: the estimator gives the same price whatever the
// parameters, and the handler returns an empty value because the benchmark estimates the graph and
// never runs it.
graph::NodeDefinitionPtr paid_picture() {
  graph::NodeDefinition::Fields f;
  f.type_id = "bench_paid_picture";
  f.label = "Paid Picture";
  f.category = "Bench";
  f.inputs = {image_port()};
  f.outputs = {image_port()};
  f.generative = true;
  f.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("0.04"); };
  f.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); };
  return graph::NodeDefinition::create(std::move(f));
}

Json edge(const std::string& id, const std::string& source, const std::string& target) {
  return Json{{"id", id}, {"source", source}, {"source_port", "image"}, {"target", target}, {"target_port", "image"}};
}

// Builds everything the timed loop needs once, so that storing pictures and assembling the graph
// stay out of the figures. The ids in `batches` and `paid`, the key in `prepared` and the node ids
// in the graph must agree.
struct Planning {
  fs::path root = bench_root() / ("tessary-batch-plan-bench-" + std::to_string(::getpid()));
  graph::NodeRegistry registry;
  std::unique_ptr<storage::CacheStore> node_cache;
  std::unique_ptr<executor::GraphExecutor> executor;
  std::optional<graph::GraphPayload> planning;
  executor::PreparedOutputs prepared;
  std::set<std::string, std::less<>> batches{"B"};
  std::vector<std::string> paid{"P1", "P2"};

  Planning() {
    fs::create_directories(root);
    registry.register_definition(nodes::batch_media_definition());
    registry.register_definition(paid_picture());
    registry.close();
    node_cache = std::make_unique<storage::CacheStore>(root / "node-cache");
    executor::GraphExecutorOptions options;
    // The estimate is expected to need no outside tool; a request for one throws instead of
    // quietly adding its cost to the timing.
    options.tool_resolver = [](std::string_view name, std::string_view) -> fs::path {
      throw RuntimeError(std::string(name) + " is not used here");
    };
    executor = std::make_unique<executor::GraphExecutor>(registry, *node_cache, std::move(options));

    const image_io::ImageStore store(root / "images");
    core::List images;
    for (int i = 0; i < PICTURES; ++i) {
      image_io::PixelArray picture = bench::test_picture(16 + i % 7, 12);
      // Sizes repeat every seven pictures (0 and 7 are both made with 16), so the index is written
      // into the first two bytes to tell them apart. The second byte matters only above 255: index
      // 300 would give 44 and 1.
      picture.row(0)[0] = static_cast<std::uint8_t>(i);
      picture.row(0)[1] = static_cast<std::uint8_t>(i / 256);
      images.push_back(store.persist(picture, {.name = "picture-" + std::to_string(i) + ".png"}).to_value());
    }
    core::Mapping outputs;
    outputs.set("image", core::Value(std::move(images)));
    outputs.set("video", core::Value(core::List{}));
    prepared.emplace("B", std::move(outputs));

    const Json graph = {
        {"id", "batch-plan"},
        {"name", "Batch Plan"},
        {"nodes", Json::array({Json{{"id", "B"}, {"type", "batch_media"}, {"params", Json::object()}},
                               Json{{"id", "P1"}, {"type", "bench_paid_picture"}, {"params", Json::object()}},
                               Json{{"id", "P2"}, {"type", "bench_paid_picture"}, {"params", Json::object()}}})},
        {"edges", Json::array({edge("e1", "B", "P1"), edge("e2", "P1", "P2")})}};
    // Filled last, once the ids exist; the benchmark dereferences this optional without checking
    // it.
    planning = managed::batch_planning_graph(graph::GraphPayload::from_payload(graph), batches);
  }
  // The executor was built on the node cache, so it goes first, then the cache, and only then the
  // folder that holds the cache's files. The error code keeps a failed removal from throwing out
  // of the destructor.
  ~Planning() {
    executor.reset();
    node_cache.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy because sorting reorders it. With an even count it picks the upper middle value:
// for 30 samples, index 15, the sixteenth smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_BatchPlanVsEstimate(benchmark::State& state) {
  Planning p;
  // Accepted once outside the timers, so both sides estimate the same accepted graph and neither
  // pays for its acceptance.
  const executor::AcceptedGraph accepted = executor::accept_graph(p.registry, *p.planning);
  std::vector<double> ours;
  std::vector<double> anchor;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto start = Clock::now();
    // A new trace for each iteration, built inside the timed part because it belongs to the cost
    // of planning. The estimate receives its address, so it must stay alive until `plan` has been
    // read.
    managed::ManagedBatchTrace trace(*p.planning, p.paid, p.batches, p.registry);
    executor::EstimateOptions traced;
    traced.planning_trace = &trace;
    traced.planning_outputs = &p.prepared;
    p.executor->estimate(accepted, traced);
    const Json plan = trace.plan();
    ours.push_back(seconds_since(start));
    // Checked after the time is taken, so it costs the measurement nothing. `SkipWithError` does
    // not leave the loop body: the anchor of this iteration still runs.
    if (plan.at("invocations").size() != 2 * PICTURES) state.SkipWithError("the plan lost invocations");

    start = Clock::now();
    executor::EstimateOptions bare;
    bare.planning_outputs = &p.prepared;
    benchmark::DoNotOptimize(p.executor->estimate(accepted, bare));
    anchor.push_back(seconds_since(start));
    ratios.push_back(ours.back() / anchor.back());
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["anchor_ms"] = median(anchor) * 1e3;
  // The median of the paired ratios, which need not equal `ours_ms` divided by `anchor_ms`.
  state.counters["ratio"] = median(ratios);
}
// The time the library itself reports covers both sides together; the comparison is in the
// counters.
BENCHMARK(BM_BatchPlanVsEstimate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Null when a filter left the benchmark out, and then no ratio is printed. The target is only
  // shown beside the figure; exceeding it does not change the exit code.
  if (const auto* counters = reporter.counters("BM_BatchPlanVsEstimate")) {
    std::cout << "batch-plan (256 images, 512 invocations) / estimate without a trace: " << counters->at("ratio")
              << " (target <= 1.5)\n";
  }
  benchmark::Shutdown();
  return 0;
}
