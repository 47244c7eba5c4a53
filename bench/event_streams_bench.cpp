// What open event streams cost the other requests. The latency of
// GET /api/nodes on a keep-alive connection is measured on the real service
// with no event stream open, then with 100 browsers' streams open on one
// running job (each stream holds a request thread and wakes on the queue's
// condition and every quarter second to look at its client). Printed after
// the runs: the ratio of the two latencies (goal: at most 1.2). The server's
// request pool must hold the streams and still have threads to answer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace tessary;
using core::Json;
using core::Mapping;
using core::Value;

constexpr int STREAMS = 100;

// Runs until the benchmark is over (or the job is cancelled).
std::atomic<bool> release_job{false};

void register_wait_type(graph::NodeRegistry& registry) {
  graph::NodeDefinition::Fields wait;
  wait.type_id = "bench_wait";
  wait.label = "Wait";
  wait.category = "Bench";
  wait.outputs = {
      graph::PortSchema(graph::PortFields{.name = "text", .port_type = graph::PortType::TEXT, .label = "Text"})};
  wait.cacheable = false;
  wait.handler = [](graph::NodeContext& context, const Mapping&, const Mapping&) {
    while (!release_job && !context.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context.check_cancelled();
    return Value("released");
  };
  registry.register_definition(graph::NodeDefinition::create(std::move(wait)));
}

bench::BenchService& service() {
  static bench::BenchService instance("event-streams", register_wait_type);
  return instance;
}

// The open streams: one reader thread each, all following one waiting job.
struct Streams {
  std::string job_id;
  std::atomic<int> open{0};
  std::vector<std::thread> readers;

  void start(int port) {
    const Json graph{{"schema_version", 1},
                     {"id", "bench-wait"},
                     {"name", "Wait"},
                     {"nodes", Json::array({Json{{"id", "w"}, {"type", "bench_wait"}}})},
                     {"edges", Json::array()}};
    auto client = tessary::test::loopback_client(port);
    auto answer = client.Post("/api/run", core::to_compact_json(graph), "application/json");
    if (!answer || answer->status != 200) throw RuntimeError("the waiting job was not admitted");
    job_id = core::parse_json(answer->body).at("job_id").get<std::string>();
    for (int i = 0; i < STREAMS; ++i) {
      readers.emplace_back([this, port] {
        auto reader = tessary::test::loopback_client(port);
        reader.set_read_timeout(600, 0);  // held open for the whole benchmark
        bool counted = false;
        reader.Get("/api/jobs/" + job_id + "/events", [&](const char*, std::size_t) {
          if (!counted) {
            counted = true;
            ++open;
          }
          return true;
        });
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open < STREAMS && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (open < STREAMS) throw RuntimeError("not every event stream opened; is the request pool too small?");
  }
  void stop() {
    release_job = true;
    for (auto& reader : readers) reader.join();
  }
};

Streams& streams() {
  static Streams instance;
  return instance;
}

void get_nodes(benchmark::State& state, httplib::Client& client) {
  for (auto _ : state) {
    auto answer = client.Get("/api/nodes");
    if (!answer || answer->status != 200) {
      state.SkipWithError("GET /api/nodes failed");
      break;
    }
    benchmark::DoNotOptimize(answer->body.size());
  }
}

void BM_NodesWithoutStreams(benchmark::State& state) {
  auto client = tessary::test::loopback_client(service().port());
  client.set_keep_alive(true);
  get_nodes(state, client);
}
BENCHMARK(BM_NodesWithoutStreams)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_NodesWith100Streams(benchmark::State& state) {
  if (streams().readers.empty()) streams().start(service().port());
  auto client = tessary::test::loopback_client(service().port());
  client.set_keep_alive(true);
  state.counters["open_streams"] = streams().open.load();
  get_nodes(state, client);
}
BENCHMARK(BM_NodesWith100Streams)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!streams().readers.empty()) streams().stop();
  const double quiet = reporter.real_time("BM_NodesWithoutStreams/min_time:2.000/real_time");
  const double busy = reporter.real_time("BM_NodesWith100Streams/min_time:2.000/real_time");
  if (quiet > 0 && busy > 0) {
    std::printf("GET /api/nodes with %d event streams open / with none = %.2f (goal <= 1.20)\n", STREAMS, busy / quiet);
  }
  benchmark::Shutdown();
  return 0;
}
