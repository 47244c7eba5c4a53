// The executor's own cost per node. A chain of trivial map nodes (one text
// source, then nodes that hand their text on and do nothing else; 1,000,
// 10,000 and 100,000 of them) is run cold into an empty node cache and then re-run unchanged, when every
// node is served from the cache.
//
// Reported, per iteration:
// - cached_to_keys: the cached re-run's time over the time to compute the
//   cache keys of the same nodes alone (resolving their parameters and
//   digesting the key mapping). Everything else a cached run does — the
//   estimate, confirming every entry, publishing, events — must stay within
//   a small multiple of that (target: at most 3).
// - cached_to_floor: the same over the keys plus one lstat of each entry
//   file, the least a cached re-run must do (see below).
// - cold_to_cached: the per-node overhead of the cold run over that of the
//   cached run (the handlers do nothing, so all of it is the executor's and
//   the cache's own work, writing the entries included; target: at most 10).
//
// The node cache lives in a fresh folder under $TESSARY_BENCH_DIR (default:
// /dev/shm when present, else the temporary folder) for every iteration.
//
// BM_ColdChainOnDisk runs a chain of 100 trivial nodes cold, as a user's
// first run would, with the node cache on a real disk folder
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp) and on /dev/shm, side by side
// in every iteration (each into a fresh folder). Reported: disk_ms and
// shm_ms per run, and disk_to_shm, what the disk's syncs add: every result
// is made durable before the run returns, so the disk run waits for the
// journal commits of its syncs, which the tmpfs run does not.
//
// What bounds cached_to_keys from below: per node a cached re-run digests
// the key itself and makes sure the entry file is unchanged. That check was
// one lstat of a path four folders deep (about one key digest in a tight
// loop on a virtual machine, nearer two inside a run, whose own memory
// traffic evicts the kernel's path lookup caches); an entry confirmed under
// a watch of its shard folders now costs one non-blocking read of the watch
// instead, so cached_to_floor can fall below 1. Reading and decoding the
// entry, digesting the key a second time for the run after the estimate and
// digesting the state hash its item carries downstream again are avoided
// (recent_cache_entries.hpp, the planned invocations of graph_estimate.hpp).
// What remains is the walk itself: the estimate gathers each node's inputs
// over its edges, forms rows and looks them up; the run serves each node
// from that plan, publishing items and the node's result, and builds its
// events when someone receives them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "chain_support.hpp"
#include "core/value_shapes.hpp"
#include "executor/graph_executor.hpp"
#include "executor/node_cache.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "storage/cache_store.hpp"

namespace {

using namespace tessary;
using core::Json;
using core::Mapping;
using core::Value;
using Clock = std::chrono::steady_clock;

const graph::NodeRegistry& bench_registry() {
  static graph::NodeRegistry registry;
  static const bool filled = [] {
    bench::register_chain_types(registry);
    registry.close();
    return true;
  }();
  (void)filled;
  return registry;
}

// A chain: a source of type `source` (its parameter `name` = "bench"), then
// nodes of type `step` (parameter "strength"), each fed through `port`.
graph::GraphPayload chain_of(int nodes_count, const std::string& source, const std::string& name,
                             const std::string& step, const std::string& port) {
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back(Json{{"id", "n0000"}, {"type", source}, {"params", {{name, "bench"}}}});
  for (int i = 1; i < nodes_count; ++i) {
    char id[16];
    char previous[16];
    std::snprintf(id, sizeof id, "n%04d", i);
    std::snprintf(previous, sizeof previous, "n%04d", i - 1);
    nodes.push_back(Json{{"id", id}, {"type", step}, {"params", {{"strength", i % 7}}}});
    edges.push_back(Json{{"id", std::string("e") + id},
                         {"source", previous},
                         {"source_port", port},
                         {"target", id},
                         {"target_port", port}});
  }
  return graph::GraphPayload::from_payload(
      Json{{"id", "bench"}, {"name", "Bench"}, {"nodes", nodes}, {"edges", edges}, {"settings", Json::object()}});
}

graph::GraphPayload chain(int nodes_count) { return chain_of(nodes_count, "source", "text", "step", "text"); }

std::filesystem::path bench_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The current cache keys of the chain, computed the way an invocation
// does, over the state hashes a run published; with a store, each key's
// entry file is also looked at once, as a cached re-run must.
std::vector<std::string> compute_keys(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                      const executor::ExecutionResult& run,
                                      const storage::CacheStore* store = nullptr) {
  std::vector<std::string> keys;
  keys.reserve(graph.nodes().size());
  std::string upstream_hash;
  for (std::size_t i = 0; i < graph.nodes().size(); ++i) {
    const graph::GraphNode& node = graph.nodes()[i];
    const graph::NodeDefinition& definition = *registry.get(node.type_id());
    Mapping inputs;
    std::vector<std::string> upstream;
    if (i > 0) {
      inputs.set("text", run.nodes[i - 1].outputs.front().second.values().front());
      upstream.push_back(upstream_hash);
    }
    const executor::ItemParameters params = executor::item_override(definition, node, std::nullopt, Mapping{});
    keys.push_back(executor::cache_key(definition, params.params, params.override_entry, upstream, inputs).key);
    if (store != nullptr) {
      struct stat info {};
      const std::string path = store->path_for(keys.back(), definition.fields().cache_suffix).string();
      if (::lstat(path.c_str(), &info) != 0) keys.back().clear();
    }
    upstream_hash = run.nodes[i].outputs.front().second.hashes().front();
  }
  return keys;
}

void BM_ColdThenCachedRun(benchmark::State& state) {
  const graph::NodeRegistry& registry = bench_registry();
  const int NODES = static_cast<int>(state.range(0));
  const graph::GraphPayload graph = chain(NODES);
  Clock::duration cold{};
  Clock::duration cached{};
  Clock::duration keys{};
  Clock::duration floor{};
  int counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path folder =
        bench_root() / ("tessary-executor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(folder);
    {
      storage::CacheStore store(folder);
      // The chain renders no video, so no tool is ever looked up.
      executor::GraphExecutor executor(
          registry, store, executor::GraphExecutorOptions{.tool_resolver = [](std::string_view name, std::string_view) {
            return std::filesystem::path("/nonexistent") / name;
          }});
      state.ResumeTiming();

      const auto t0 = Clock::now();
      const executor::ExecutionResult first = executor.execute(graph);
      const auto t1 = Clock::now();
      const executor::ExecutionResult second = executor.execute(graph);
      const auto t2 = Clock::now();
      const std::vector<std::string> computed = compute_keys(registry, graph, second);
      const auto t3 = Clock::now();
      const std::vector<std::string> checked = compute_keys(registry, graph, second, &store);
      const auto t4 = Clock::now();
      benchmark::DoNotOptimize(computed);
      if (second.cached_items != NODES || first.cached_items != 0) state.SkipWithError("the re-run was not cached");
      if (checked != computed) state.SkipWithError("an entry file was missing");
      cold += t1 - t0;
      cached += t2 - t1;
      keys += t3 - t2;
      floor += t4 - t3;
      state.PauseTiming();
    }
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  const auto per_node_us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / runs / NODES;
  };
  state.counters["cold_us_per_node"] = per_node_us(cold);
  state.counters["cached_us_per_node"] = per_node_us(cached);
  state.counters["key_us_per_node"] = per_node_us(keys);
  state.counters["floor_us_per_node"] = per_node_us(floor);
  state.counters["cached_to_keys"] = per_node_us(cached) / per_node_us(keys);
  state.counters["cached_to_floor"] = per_node_us(cached) / per_node_us(floor);
  state.counters["cold_to_cached"] = per_node_us(cold) / per_node_us(cached);
}
// A cached node should cost the same in a graph of 100,000 nodes as in one of
// 1,000: the per-node figures of the three sizes are compared.
BENCHMARK(BM_ColdThenCachedRun)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ColdThenCachedRun)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ColdThenCachedRun)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The file the images of the image chain stand for.
// The file the images of the image chain stand for; written by the
// benchmark that uses it and removed when it ends.
std::string image_file() {
  static const std::string path = (bench_root() / ("tessary-executor-pixels-" + std::to_string(::getpid()))).string();
  return path;
}

Value image_named(const std::string& name, char hash) {
  image_io::ImageResult image;
  image.path = image_file();
  image.content_sha256 = std::string(64, hash);
  image.width = 4;
  image.height = 3;
  image.name = name;
  return image.to_value();
}

// A chain of images below a source whose key holds the digest of its file,
// as an Image Input's does: "hashed_image" (parameter `name`), then
// "image_step"s, each naming its image after its input's.
const graph::NodeRegistry& image_registry() {
  static graph::NodeRegistry registry;
  static const bool filled = [] {
    const auto image_port = [](const std::string& name) {
      return graph::PortSchema(graph::PortFields{.name = name, .port_type = graph::PortType::IMAGE, .label = name});
    };
    graph::NodeDefinition::Fields source;
    source.type_id = "hashed_image";
    source.label = "Hashed image";
    source.category = "Bench";
    source.outputs = {image_port("image")};
    source.params = {graph::ParamSchema(graph::ParamFields{
        .name = "name", .label = "Name", .kind = graph::ParamKind::TEXT, .default_value = Value("")})};
    source.asset_hasher = [](const Mapping&, const Mapping&) { return std::vector<std::string>{std::string(64, '5')}; };
    source.handler = [](graph::NodeContext&, const Mapping& params, const Mapping&) {
      return image_named(params.find("name")->as_text(), '5');
    };
    registry.register_definition(graph::NodeDefinition::create(std::move(source)));
    graph::NodeDefinition::Fields step;
    step.type_id = "image_step";
    step.label = "Image step";
    step.category = "Bench";
    step.inputs = {image_port("image")};
    step.outputs = {image_port("image")};
    step.params = {graph::ParamSchema(graph::ParamFields{
        .name = "strength", .label = "Strength", .kind = graph::ParamKind::INTEGER, .default_value = Value(1)})};
    step.handler = [](graph::NodeContext&, const Mapping&, const Mapping& inputs) {
      const Value* name = core::member_of(*inputs.find("image"), "name");
      return image_named(name->as_text() + "+", '6');
    };
    registry.register_definition(graph::NodeDefinition::create(std::move(step)));
    registry.close();
    return true;
  }();
  (void)filled;
  return registry;
}

graph::GraphPayload image_chain(int nodes_count) {
  return chain_of(nodes_count, "hashed_image", "name", "image_step", "image");
}

// The cached re-run alone, repeated over one node cache filled once: the
// figure to profile, since no cold run is mixed into it. Argument 1 picks
// the chain: 0 the text chain above, 1 the image chain below a hashed source
// (only the text chain reports cached_to_keys). Reported per node.
void BM_CachedReRun(benchmark::State& state) {
  const bool images = state.range(1) == 1;
  const graph::NodeRegistry& registry = images ? image_registry() : bench_registry();
  const int NODES = static_cast<int>(state.range(0));
  const graph::GraphPayload graph = images ? image_chain(NODES) : chain(NODES);
  const std::filesystem::path folder = bench_root() / ("tessary-executor-rerun-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  if (images) {
    if (std::FILE* out = std::fopen(image_file().c_str(), "wb")) {
      std::fputs("pixels", out);
      std::fclose(out);
    }
  }
  {
    storage::CacheStore store(folder);
    executor::GraphExecutor executor(
        registry, store, executor::GraphExecutorOptions{.tool_resolver = [](std::string_view name, std::string_view) {
          return std::filesystem::path("/nonexistent") / name;
        }});
    const executor::ExecutionResult first = executor.execute(graph);
    benchmark::DoNotOptimize(first);
    Clock::duration cached{};
    Clock::duration keys{};
    for (auto _ : state) {
      const auto t0 = Clock::now();
      const executor::ExecutionResult again = executor.execute(graph);
      const auto t1 = Clock::now();
      cached += t1 - t0;
      if (!images) {
        const std::vector<std::string> computed = compute_keys(registry, graph, again);
        keys += Clock::now() - t1;
        benchmark::DoNotOptimize(computed);
      }
      if (again.cached_items != NODES) state.SkipWithError("the re-run was not cached");
    }
    const double per = static_cast<double>(state.iterations()) * NODES;
    state.counters["cached_us_per_node"] = std::chrono::duration<double, std::micro>(cached).count() / per;
    if (!images) {
      state.counters["key_us_per_node"] = std::chrono::duration<double, std::micro>(keys).count() / per;
      state.counters["cached_to_keys"] = static_cast<double>(cached.count()) / static_cast<double>(keys.count());
    }
  }
  std::filesystem::remove_all(folder);
  if (images) std::filesystem::remove(image_file());
}
BENCHMARK(BM_CachedReRun)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One cold run of `graph` into a fresh node cache under `parent`.
Clock::duration cold_run(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                         const std::filesystem::path& parent, int counter) {
  const std::filesystem::path folder =
      parent / ("tessary-cold-chain-" + std::to_string(::getpid()) + "-" + std::to_string(counter));
  std::filesystem::remove_all(folder);
  Clock::duration elapsed{};
  {
    storage::CacheStore store(folder);
    executor::GraphExecutor executor(
        registry, store, executor::GraphExecutorOptions{.tool_resolver = [](std::string_view name, std::string_view) {
          return std::filesystem::path("/nonexistent") / name;
        }});
    const auto t0 = Clock::now();
    const executor::ExecutionResult run = executor.execute(graph);
    elapsed = Clock::now() - t0;
    benchmark::DoNotOptimize(run);
  }
  std::filesystem::remove_all(folder);
  return elapsed;
}

void BM_ColdChainOnDisk(benchmark::State& state) {
  constexpr int CHAIN = 100;
  const graph::NodeRegistry& registry = bench_registry();
  const graph::GraphPayload graph = chain(CHAIN);
  cold_run(registry, graph, tessary::bench::disk_root(), -1);  // warm-up: the folders, the code, the allocator
  cold_run(registry, graph, "/dev/shm", -2);
  Clock::duration disk{};
  Clock::duration shm{};
  int counter = 0;
  for (auto _ : state) {
    // Alternate which goes first, so that neither always follows the other.
    if (counter % 2 == 0) {
      disk += cold_run(registry, graph, tessary::bench::disk_root(), counter);
      shm += cold_run(registry, graph, "/dev/shm", counter);
    } else {
      shm += cold_run(registry, graph, "/dev/shm", counter);
      disk += cold_run(registry, graph, tessary::bench::disk_root(), counter);
    }
    ++counter;
  }
  const double runs = static_cast<double>(state.iterations());
  const auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / runs; };
  state.counters["disk_ms"] = ms(disk);
  state.counters["shm_ms"] = ms(shm);
  state.counters["disk_to_shm"] = ms(disk) / ms(shm);
}
BENCHMARK(BM_ColdChainOnDisk)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
