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
// the key itself and checks once that the entry file is still there (one
// lstat of a path four folders deep: about one key digest in a tight loop on
// a virtual machine, nearer two inside a run, whose own memory traffic
// evicts the kernel's path lookup caches). Reading and decoding the entry,
// digesting the key a second time for the run after the estimate and
// digesting the state hash its item carries downstream again are avoided
// (recent_cache_entries.hpp, the planned invocations of graph_estimate.hpp).
// What remains above that floor is the walk itself, done twice (estimate,
// then run): gathering each node's inputs over its edges, forming rows,
// checking the run's row against the estimate's, publishing items and the
// node's result, and five events.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "chain_support.hpp"
#include "executor/graph_executor.hpp"
#include "executor/node_cache.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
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

graph::GraphPayload chain(int nodes_count) {
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back(Json{{"id", "n0000"}, {"type", "source"}, {"params", {{"text", "bench"}}}});
  for (int i = 1; i < nodes_count; ++i) {
    char id[16];
    char previous[16];
    std::snprintf(id, sizeof id, "n%04d", i);
    std::snprintf(previous, sizeof previous, "n%04d", i - 1);
    nodes.push_back(Json{{"id", id}, {"type", "step"}, {"params", {{"strength", i % 7}}}});
    edges.push_back(Json{{"id", std::string("e") + id},
                         {"source", previous},
                         {"source_port", "text"},
                         {"target", id},
                         {"target_port", "text"}});
  }
  return graph::GraphPayload::from_payload(
      Json{{"id", "bench"}, {"name", "Bench"}, {"nodes", nodes}, {"edges", edges}, {"settings", Json::object()}});
}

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
  const int kNodes = static_cast<int>(state.range(0));
  const graph::GraphPayload graph = chain(kNodes);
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
      if (second.cached_items != kNodes || first.cached_items != 0) state.SkipWithError("the re-run was not cached");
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
    return std::chrono::duration<double, std::micro>(d).count() / runs / kNodes;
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
  constexpr int kChain = 100;
  const graph::NodeRegistry& registry = bench_registry();
  const graph::GraphPayload graph = chain(kChain);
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
