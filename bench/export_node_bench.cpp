// The Export node's own cost. A 4096 x 4096 picture, already in the image
// store, is exported through a graph (a source node handing on the stored
// image, then the Export node) run as a queued job, the way a Run exports;
// beside it, in the same iteration, `write_export` writes the same pixels
// from memory with the same workflow embedded, which is the encoder's share
// alone.
//
// Reported, per format: node_ms, write_export_ms and ratio, the median of
// node_ms / write_export_ms over the iterations (target: at most 1.05). What
// the node adds on top of the encoder: reading the 64 MiB of pixels back from
// the store's NPY file (and freeing them), then queueing the job and building
// its run context, pricing and ordering the two-node graph, loading the
// settings, tagging the workflow, and hashing the written file for its
// provenance record. The store read is timed on its own in the same iteration
// (store_load_ms); floor = (write_export_ms + store_load_ms) /
// write_export_ms is the ratio the node cannot go below while its pixels come
// from the store, and rest_ms is everything else. The read is bounded by the
// page faults of a fresh 64 MiB buffer, so the floor is low for PNG (about a
// second of encoding) and high for JPEG (which encodes the picture in about
// the time the read takes). All figures are medians, which shrug off the
// spikes of a busy machine.
//
// Files live under $TESSARY_BENCH_DIR (default: /dev/shm when present, else
// the temporary folder); each iteration gets a fresh node cache, so the
// Export item really runs, and overwrites the same export files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "exports/export_provenance.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "jobs/job_queue.hpp"
#include "nodes/export_node.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_store.hpp"
#include "storage/storage_locations.hpp"

namespace {

using namespace tessary;
using core::Json;
using core::Mapping;
using core::Value;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int SIDE = 4096;

fs::path bench_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

// A profile with the picture stored in its image store, the registry of the
// bench source node and the Export node, and a job queue.
struct Bench {
  fs::path root = bench_root() / ("tessary-export-node-bench-" + std::to_string(::getpid()));
  storage::TessaryPaths paths;
  image_io::PixelArray pixels = tessary::bench::test_picture(SIDE);
  image_io::ImageResult stored;
  graph::NodeRegistry registry;
  std::shared_ptr<settings::ConfigStore> settings;
  std::shared_ptr<exports::ExportProvenanceStore> provenance;

  Bench() {
    fs::remove_all(root);
    fs::create_directories(root / "project");
    paths = storage::TessaryPaths::create(root / "profile", {}, {}, false,
                                          storage::ResourceLayout{root / "project", false});
    stored = image_io::ImageStore(paths.images).persist(pixels, {.has_alpha = false, .name = "harbour.png"});
    settings = std::make_shared<settings::ConfigStore>(paths.config);
    provenance = std::make_shared<exports::ExportProvenanceStore>(paths.export_provenance);

    graph::NodeDefinition::Fields source;
    source.type_id = "bench_image";
    source.label = "Bench image";
    source.category = "Bench";
    source.outputs = {
        graph::PortSchema(graph::PortFields{.name = "image", .port_type = graph::PortType::IMAGE, .label = "Image"})};
    source.handler = [this](graph::NodeContext&, const Mapping&, const Mapping&) { return stored.to_value(); };
    registry.register_definition(graph::NodeDefinition::create(std::move(source)));
    registry.register_definition(nodes::export_definition());
    registry.close();
  }
  ~Bench() { fs::remove_all(root); }

  // The workflow: the stored picture into an Export node writing `format`
  // over "node.<ext>" in the export folder; a few dozen further nodes give
  // the embedded workflow a typical size.
  Json workflow(const std::string& format) const {
    Json nodes = Json::array();
    nodes.push_back(Json{{"id", "src"}, {"type", "bench_image"}, {"params", Json::object()}});
    nodes.push_back(Json{{"id", "out"},
                         {"type", "export"},
                         {"params",
                          {{"output_dir", (root / "exports").string()},
                           {"filename_pattern", "node"},
                           {"format", format},
                           {"on_existing", "overwrite"}}}});
    Json notes = Json::array();
    for (int i = 0; i < 40; ++i) {
      notes.push_back(Json{{"prompt", "A harbour at dusk, long exposure, soft light " + std::to_string(i)},
                           {"strength", 0.35 + i * 0.01},
                           {"seed", 1000 + i}});
    }
    return Json{
        {"id", "bench"},
        {"name", "Bench"},
        {"nodes", nodes},
        {"edges",
         Json::array({Json{
             {"id", "e1"}, {"source", "src"}, {"source_port", "image"}, {"target", "out"}, {"target_port", "image"}}})},
        {"settings", Json::object()},
        {"notes", notes}};
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Bench& bench() {
  static Bench instance;
  return instance;
}

void export_side_by_side(benchmark::State& state, const std::string& format) {
  Bench& b = bench();
  const Json workflow = b.workflow(format);
  const graph::GraphPayload graph = graph::GraphPayload::from_payload(workflow);
  const auto shared_workflow = std::make_shared<const Json>(workflow);
  // The baseline embeds the same workflow with a provenance marker of the
  // same size.
  const Json tagged = b.provenance->tagged_workflow(workflow).first;
  const fs::path baseline = b.root / "exports" / ("direct." + format);
  image_io::ExportOptions direct_options;
  direct_options.image_format = format;
  direct_options.quality = 97;
  direct_options.workflow = &tagged;

  std::unique_ptr<executor::GraphExecutor> executor;
  std::unique_ptr<storage::CacheStore> node_cache;
  jobs::JobQueue queue(
      [&](const Json&, jobs::JobContext& context) -> Json {
        executor::ImageRuntimeOptions options;
        options.job = context;
        options.config_store = b.settings;
        options.export_provenance = b.provenance;
        options.workflow_graph = shared_workflow;
        executor::ImageRuntime runtime(b.paths, std::move(options));
        executor::ExecuteOptions run;
        run.job_context = &runtime;
        return executor->execute(graph, run).to_public_dict();
      },
      jobs::JobQueueOptions{});

  // Per iteration, so that the medians shrug off a busy machine's spikes.
  std::vector<double> node_ms, direct_ms, load_ms;
  const image_io::ImageStore store(b.paths.images);
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  int counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh node cache: the Export item runs every time.
    executor.reset();
    const fs::path cache_folder = b.root / ("node-cache-" + std::to_string(counter++));
    node_cache = std::make_unique<storage::CacheStore>(cache_folder);
    executor::GraphExecutorOptions options;
    // The graph renders no video, so no tool is ever looked up.
    options.tool_resolver = [](std::string_view name, std::string_view) { return fs::path("/nonexistent") / name; };
    executor = std::make_unique<executor::GraphExecutor>(b.registry, *node_cache, std::move(options));
    state.ResumeTiming();

    const auto t0 = Clock::now();
    const Json record = queue.wait(queue.enqueue(Json::object()), 600.0);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(image_io::write_export(b.pixels, baseline, direct_options));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(store.load(b.stored));
    const auto t3 = Clock::now();
    if (record.value("status", "") != "done") state.SkipWithError("the export job did not finish");
    node_ms.push_back(ms(t1 - t0));
    direct_ms.push_back(ms(t2 - t1));
    load_ms.push_back(ms(t3 - t2));

    state.PauseTiming();
    fs::remove_all(cache_folder);
    state.ResumeTiming();
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < node_ms.size(); ++i) ratios.push_back(node_ms[i] / direct_ms[i]);
  const double node = median(node_ms);
  const double direct = median(direct_ms);
  const double load = median(load_ms);
  state.counters["node_ms"] = node;
  state.counters["write_export_ms"] = direct;
  state.counters["ratio"] = median(ratios);
  // Reading the pixels back from the store (and freeing them), which the
  // node must do and the baseline need not: the ratio's floor.
  state.counters["store_load_ms"] = load;
  state.counters["floor"] = (direct + load) / direct;
  // Everything else the node path adds: the job, the run context, the
  // estimate, settings, provenance hashing and the events.
  state.counters["rest_ms"] = node - direct - load;
  const fs::path written = b.root / "exports" / ("node." + std::string(format == "jpg" ? "jpg" : format));
  if (fs::exists(written)) state.counters["bytes"] = static_cast<double>(fs::file_size(written));
}

void BM_ExportNodePng(benchmark::State& state) { export_side_by_side(state, "png"); }
void BM_ExportNodeJpeg97(benchmark::State& state) { export_side_by_side(state, "jpg"); }

BENCHMARK(BM_ExportNodePng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_ExportNodeJpeg97)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
