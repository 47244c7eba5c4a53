// A run over HTTP against the executor alone. A chain of 100 trivial nodes
// (a text source, then 99 nodes that hand their text on) is posted to
// POST /api/run of the real service on loopback and followed on its event
// stream to the terminal event; the same chain is run in-process with
// `GraphExecutor::execute` on the service's own executor and node cache.
// Every round uses a new source text, so both sides run into a cold cache.
// Both are measured with the service's data root on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp) and on /dev/shm, each with its
// real operational journal, and each side runs a warm-up chain before it is
// timed (a first run waits for threads, folders and page faults).
//
// Printed after the runs: the ratio of the two (goal: at most 2) and the
// split of the HTTP run along one clock (the events' `created_at`, epoch
// seconds, against the client's own readings):
// - admission: the POST sent -> "queued" (body, checks, pricing, enqueue);
// - queue: "queued" -> "running" (a lane thread takes the job);
// - execution: "running" -> the executor's last node event (the worker's
//   runtime and scratch folder, the executor);
// - publication: -> the terminal event (node previews, automatic export,
//   scratch removal, the result);
// - streaming: the terminal event -> its frame read by the client (the
//   answer to the POST, opening the stream, replaying the log).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "graph/graph_payload.hpp"
#include "bench_support.hpp"
#include "chain_support.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace tessary;
using core::Json;

constexpr int kNodes = 100;

Json chain(const std::string& text) {
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back(Json{{"id", "n000"}, {"type", "source"}, {"params", {{"text", text}}}});
  for (int i = 1; i < kNodes; ++i) {
    char id[8];
    char previous[8];
    std::snprintf(id, sizeof id, "n%03d", i);
    std::snprintf(previous, sizeof previous, "n%03d", i - 1);
    nodes.push_back(Json{{"id", id}, {"type", "step"}, {"params", Json::object()}});
    edges.push_back(Json{{"id", std::string("e") + id}, {"source", previous}, {"source_port", "text"},
                         {"target", id}, {"target_port", "text"}});
  }
  return Json{{"schema_version", 1}, {"id", "bench-chain"}, {"name", "Chain"}, {"nodes", nodes}, {"edges", edges},
              {"settings", Json::object()}};
}

struct Split {
  double admission = 0, queue = 0, execution = 0, publication = 0, streaming = 0;
};

std::map<std::string, std::unique_ptr<bench::BenchService>>& services() {
  static std::map<std::string, std::unique_ptr<bench::BenchService>> instances;
  return instances;
}

bench::BenchService& service(const bench::DataRoot& root) {
  auto& instance = services()[root.label];
  if (!instance) {
    instance = std::make_unique<bench::BenchService>(std::string("run-over-http-") + root.label,
                                                     bench::register_chain_types, server::HttpServerOptions{},
                                                     root.folder);
  }
  return *instance;
}

int next_round() {
  static int round = 0;
  return ++round;
}

bool is_terminal(const std::string& kind) {
  return kind == "done" || kind == "partial" || kind == "failed" || kind == "cancelled";
}

bool is_executor_event(const std::string& kind) {
  return kind == "node_started" || kind == "node_completed" || kind.starts_with("item_");
}

// Posts a fresh chain and follows its stream to the terminal event. Returns
// the seconds from the POST sent to the terminal frame read and adds the
// run's split; a negative figure with `error` set when the run failed.
double run_over_http(httplib::Client& poster, httplib::Client& reader, Split& split, std::string& error) {
  const std::string body = core::to_compact_json(Json{{"graph", chain("http-" + std::to_string(next_round()))}});
  const double sent = bench::wall_seconds();
  auto answer = poster.Post("/api/run", body, "application/json");
  if (!answer || answer->status != 200) {
    error = "the run was not admitted";
    return -1;
  }
  const std::string job_id = core::parse_json(answer->body).at("job_id").get<std::string>();
  std::string text;
  double received = 0;
  auto streamed = reader.Get("/api/jobs/" + job_id + "/events", [&](const char* data, std::size_t size) {
    // Only the new bytes (and a frame line cut at their start) are searched.
    const std::size_t from = text.size() > 16 ? text.size() - 16 : 0;
    text.append(data, size);
    if (received == 0 && (text.find("\nevent: done\n", from) != std::string::npos ||
                          text.find("\nevent: failed\n", from) != std::string::npos)) {
      received = bench::wall_seconds();
    }
    return true;
  });
  if (!streamed || received == 0) {
    error = "the stream ended without its terminal event";
    return -1;
  }
  double queued = 0, running = 0, executed = 0, terminal = 0;
  std::string terminal_kind;
  for (std::size_t at = 0; (at = text.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = text.find('\n', at);
    const Json event = core::parse_json(text.substr(at + 6, end - at - 6));
    at = end;
    const std::string kind = event["kind"];
    const double created = event["created_at"];
    if (kind == "queued") queued = created;
    if (kind == "running") running = created;
    if (is_executor_event(kind)) executed = created;
    if (is_terminal(kind)) {
      terminal = created;
      terminal_kind = kind;
    }
  }
  if (terminal_kind != "done") {
    error = "the run did not end done";
    return -1;
  }
  split.admission += queued - sent;
  split.queue += running - queued;
  split.execution += executed - running;
  split.publication += terminal - executed;
  split.streaming += received - terminal;
  return received - sent;
}

void BM_RunOverHttp(benchmark::State& state, const bench::DataRoot& root) {
  bench::BenchService& s = service(root);
  auto poster = tessary::test::loopback_client(s.port());
  auto reader = tessary::test::loopback_client(s.port());
  poster.set_keep_alive(true);
  poster.set_tcp_nodelay(true);  // as browsers do: no 40 ms wait for a delayed ACK
  reader.set_tcp_nodelay(true);
  reader.set_keep_alive(true);
  std::string error;
  Split warm_up;
  for (int i = 0; i < 3 && error.empty(); ++i) run_over_http(poster, reader, warm_up, error);
  Split split;
  for (auto _ : state) {
    const double seconds = error.empty() ? run_over_http(poster, reader, split, error) : -1;
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  const auto average_ms = [&](double total) {
    return benchmark::Counter(total * 1000.0, benchmark::Counter::kAvgIterations);
  };
  state.counters["admission_ms"] = average_ms(split.admission);
  state.counters["queue_ms"] = average_ms(split.queue);
  state.counters["execution_ms"] = average_ms(split.execution);
  state.counters["publication_ms"] = average_ms(split.publication);
  state.counters["streaming_ms"] = average_ms(split.streaming);
}

// One cold run of a fresh chain on the service's executor; its seconds, or a
// negative figure when the run was not cold.
double execute_in_process(server::AppState& app) {
  const Json workflow = chain("local-" + std::to_string(next_round()));
  const graph::GraphPayload graph = graph::GraphPayload::from_payload(workflow);
  executor::ImageRuntimeOptions options;
  options.work_dir = app.paths->work / "bench-in-process";
  options.config_store = app.config_store;
  options.export_provenance = app.export_provenance;
  options.workflow_graph = std::make_shared<const Json>(workflow);
  executor::ImageRuntime runtime(*app.paths, std::move(options));
  executor::ExecuteOptions run;
  run.job_context = &runtime;
  run.paid_confirmed = true;
  const double start = bench::wall_seconds();
  const executor::ExecutionResult result = app.executor->execute(graph, run);
  const double seconds = bench::wall_seconds() - start;
  benchmark::DoNotOptimize(result);
  return result.cached_items == 0 ? seconds : -1;
}

void BM_ExecuteInProcess(benchmark::State& state, const bench::DataRoot& root) {
  server::AppState& app = service(root).app().state();
  for (int i = 0; i < 3; ++i) execute_in_process(app);  // warm-up
  for (auto _ : state) {
    const double seconds = execute_in_process(app);
    if (seconds < 0) {
      state.SkipWithError("the in-process run was not cold");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

std::string run_name(const char* name, const bench::DataRoot& root) {
  return std::string(name) + "/" + root.label;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<bench::DataRoot> roots = bench::data_roots();
  for (const bench::DataRoot& root : roots) {
    benchmark::RegisterBenchmark(run_name("BM_RunOverHttp", root).c_str(), BM_RunOverHttp, root)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(run_name("BM_ExecuteInProcess", root).c_str(), BM_ExecuteInProcess, root)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
  }
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const bench::DataRoot& root : roots) {
    const std::string suffix = "/min_time:2.000/manual_time";
    const std::string http_name = run_name("BM_RunOverHttp", root) + suffix;
    const double http = reporter.real_time(http_name);
    const double local = reporter.real_time(run_name("BM_ExecuteInProcess", root) + suffix);
    std::printf("data root on %s (%s):\n", root.label, root.folder.c_str());
    if (http > 0 && local > 0) {
      std::printf("  POST /api/run to its terminal event / GraphExecutor::execute (%d-node chain, cold) = %.2f "
                  "(goal <= 2.00)\n",
                  kNodes, http / local);
    }
    if (const auto* split = reporter.counters(http_name)) {
      std::printf("  split of one run over HTTP (ms): admission %.2f, queue %.2f, execution %.2f, publication %.2f, "
                  "streaming %.2f\n",
                  split->at("admission_ms"), split->at("queue_ms"), split->at("execution_ms"),
                  split->at("publication_ms"), split->at("streaming_ms"));
    }
  }
  services().clear();
  benchmark::Shutdown();
  return 0;
}
