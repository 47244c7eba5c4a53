// A run over HTTP against the executor alone. A chain of 100 trivial nodes
// (a text source, then 99 nodes that hand their text on) is posted to
// POST /api/run of the real service on loopback and followed on its event
// stream to the terminal event; the same chain is run in-process with
// `GraphExecutor::execute` on the service's own executor and node cache.
// Every round uses a new source text, so both sides run into a cold cache.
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

bench::BenchService& service() {
  static bench::BenchService instance("run-over-http", bench::register_chain_types);
  return instance;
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

void BM_RunOverHttp(benchmark::State& state) {
  bench::BenchService& s = service();
  auto poster = tessary::test::loopback_client(s.port());
  auto reader = tessary::test::loopback_client(s.port());
  poster.set_keep_alive(true);
  poster.set_tcp_nodelay(true);  // as browsers do: no 40 ms wait for a delayed ACK
  reader.set_tcp_nodelay(true);
  reader.set_keep_alive(true);
  double admission = 0, queue = 0, execution = 0, publication = 0, streaming = 0;
  for (auto _ : state) {
    const std::string body = core::to_compact_json(Json{{"graph", chain("http-" + std::to_string(next_round()))}});
    const double sent = bench::wall_seconds();
    auto answer = poster.Post("/api/run", body, "application/json");
    if (!answer || answer->status != 200) {
      state.SkipWithError("the run was not admitted");
      break;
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
      state.SkipWithError("the stream ended without its terminal event");
      break;
    }
    // Reading the events back for the split is the benchmark's own work.
    state.PauseTiming();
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
    state.ResumeTiming();
    if (terminal_kind != "done") {
      state.SkipWithError("the run did not end done");
      break;
    }
    admission += queued - sent;
    queue += running - queued;
    execution += executed - running;
    publication += terminal - executed;
    streaming += received - terminal;
  }
  const auto average_ms = [&](double total) {
    return benchmark::Counter(total * 1000.0, benchmark::Counter::kAvgIterations);
  };
  state.counters["admission_ms"] = average_ms(admission);
  state.counters["queue_ms"] = average_ms(queue);
  state.counters["execution_ms"] = average_ms(execution);
  state.counters["publication_ms"] = average_ms(publication);
  state.counters["streaming_ms"] = average_ms(streaming);
}
BENCHMARK(BM_RunOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ExecuteInProcess(benchmark::State& state) {
  bench::BenchService& s = service();
  server::AppState& app = s.app().state();
  const executor::GraphExecutor& executor = *app.executor;
  for (auto _ : state) {
    state.PauseTiming();
    const Json workflow = chain("local-" + std::to_string(next_round()));
    const graph::GraphPayload graph = graph::GraphPayload::from_payload(workflow);
    executor::ImageRuntimeOptions options;
    options.work_dir = app.paths->work / "bench-in-process";
    options.config_store = app.config_store;
    options.export_provenance = app.export_provenance;
    options.workflow_graph = std::make_shared<const Json>(workflow);
    executor::ImageRuntime runtime(*app.paths, std::move(options));
    state.ResumeTiming();
    executor::ExecuteOptions run;
    run.job_context = &runtime;
    run.paid_confirmed = true;
    const executor::ExecutionResult result = executor.execute(graph, run);
    benchmark::DoNotOptimize(result);
    if (result.cached_items != 0) state.SkipWithError("the in-process run was not cold");
  }
}
BENCHMARK(BM_ExecuteInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double http = reporter.real_time("BM_RunOverHttp/min_time:2.000/real_time");
  const double local = reporter.real_time("BM_ExecuteInProcess/min_time:2.000/real_time");
  if (http > 0 && local > 0) {
    std::printf("POST /api/run to its terminal event / GraphExecutor::execute (%d-node chain, cold) = %.2f "
                "(goal <= 2.00)\n",
                kNodes, http / local);
  }
  if (const auto* split = reporter.counters("BM_RunOverHttp/min_time:2.000/real_time")) {
    std::printf("split of one run over HTTP (ms): admission %.2f, queue %.2f, execution %.2f, publication %.2f, "
                "streaming %.2f\n",
                split->at("admission_ms"), split->at("queue_ms"), split->at("execution_ms"),
                split->at("publication_ms"), split->at("streaming_ms"));
  }
  benchmark::Shutdown();
  return 0;
}
