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
// Printed after the runs: the ratio of the two (goal: at most 1.3) and the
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
//
// Then the export of a picture run over HTTP against the codecs alone: a
// graph of Image Input (a 4096 x 4096 JPEG or PNG) into Export (JPEG, quality
// 97) is
// posted to POST /api/run and followed to its terminal event; beside it, in
// the same iteration, the same file is decoded with `read_source` and its
// pixels encoded with `write_export` (the same workflow embedded), which is
// what the run cannot do without. The run includes everything a user's Run
// does: admission, the job, the executor, the image store, the node previews,
// the provenance record and the job journal. Each round exports under a new
// name, so the Export item really runs; the source stays the same, so after
// the warm-up its pixels are in the image store, as for a user exporting a
// picture again (the first, cold run is printed too). Printed for a data root
// on a real disk (/var/tmp, or $TESSARY_BENCH_DISK_DIR) and on /dev/shm.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "chain_support.hpp"
#include "core/json_text.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "graph/graph_payload.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_export.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace tessary;
using core::Json;

constexpr int NODES = 100;

Json chain(const std::string& text) {
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back(Json{{"id", "n000"}, {"type", "source"}, {"params", {{"text", text}}}});
  for (int i = 1; i < NODES; ++i) {
    char id[8];
    char previous[8];
    std::snprintf(id, sizeof id, "n%03d", i);
    std::snprintf(previous, sizeof previous, "n%03d", i - 1);
    nodes.push_back(Json{{"id", id}, {"type", "step"}, {"params", Json::object()}});
    edges.push_back(Json{{"id", std::string("e") + id},
                         {"source", previous},
                         {"source_port", "text"},
                         {"target", id},
                         {"target_port", "text"}});
  }
  return Json{{"schema_version", 1}, {"id", "bench-chain"}, {"name", "Chain"},
              {"nodes", nodes},      {"edges", edges},      {"settings", Json::object()}};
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
    instance =
        std::make_unique<bench::BenchService>(std::string("run-over-http-") + root.label, bench::register_chain_types,
                                              server::HttpServerOptions{}, root.folder);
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

std::string run_name(const char* name, const bench::DataRoot& root) { return std::string(name) + "/" + root.label; }

// ---- Image Input -> Export over HTTP ----------------------------------------

constexpr int PICTURE_SIDE = 4096;

const char* const ROOT_NAMES[] = {"disk", "shm"};

std::filesystem::path root_of(int which) { return which == 0 ? bench::disk_root() : std::filesystem::path("/dev/shm"); }

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_ImageInputExportOverHttp(benchmark::State& state) {
  namespace fs = std::filesystem;
  const int which = static_cast<int>(state.range(0));
  const fs::path parent = root_of(which);
  if (!fs::is_directory(parent)) {
    state.SkipWithError("no such data root");
    return;
  }
  bench::BenchService s(std::string("export-over-http-") + ROOT_NAMES[which], bench::register_chain_types, {}, parent);
  const fs::path folder = s.data_root().parent_path() / "files";
  fs::create_directories(folder);
  const std::string format = state.range(1) == 0 ? "jpg" : "png";
  const fs::path source = folder / ("harbour." + format);
  image_io::write_export(bench::test_picture(PICTURE_SIDE), source,
                         image_io::ExportOptions{.image_format = format, .quality = 100});
  // As a file the user picked: approved for this profile.
  s.app().state().source_trust->authorize({source});
  auto poster = tessary::test::loopback_client(s.port());
  auto reader = tessary::test::loopback_client(s.port());
  for (auto* client : {&poster, &reader}) {
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  // The anchor embeds a workflow of the same size as the run's export does.
  const Json anchor_workflow = bench::image_export_graph(source, folder, "anchor");
  image_io::ExportOptions anchor;
  anchor.image_format = "jpg";
  anchor.quality = 97;
  anchor.workflow = &anchor_workflow;

  int round = 0;
  const auto one_run = [&]() -> double {
    const std::string name = "run-" + std::to_string(++round);
    const double start = bench::wall_seconds();
    const std::string kind = bench::run_to_end(poster, reader, bench::image_export_graph(source, folder, name));
    const double seconds = bench::wall_seconds() - start;
    std::error_code ignored;
    fs::remove(folder / (name + ".jpg"), ignored);
    return kind == "done" ? seconds * 1000.0 : -1.0;
  };
  // The first run stores the source's pixels; the warm-up after it is an
  // export of a picture the store knows, as every timed one is.
  const double first_ms = one_run();
  const double warm_ms = one_run();
  if (first_ms < 0 || warm_ms < 0) {
    state.SkipWithError("the export run did not end done");
    return;
  }
  std::vector<double> run_ms, anchor_ms, ratios;
  for (auto _ : state) {
    const double ms = one_run();
    const double start = bench::wall_seconds();
    const image_io::DecodedSource decoded = image_io::read_source(source);
    benchmark::DoNotOptimize(image_io::write_export(decoded.pixels, folder / "anchor.jpg", anchor));
    const double direct = (bench::wall_seconds() - start) * 1000.0;
    if (ms < 0) {
      state.SkipWithError("the export run did not end done");
      return;
    }
    run_ms.push_back(ms);
    anchor_ms.push_back(direct);
    ratios.push_back(ms / direct);
  }
  state.counters["run_ms"] = median_of(run_ms);
  state.counters["decode_encode_ms"] = median_of(anchor_ms);
  state.counters["ratio"] = median_of(ratios);
  state.counters["first_run_ms"] = first_ms;
  state.counters["source_mb"] = static_cast<double>(fs::file_size(source)) / 1e6;
}
BENCHMARK(BM_ImageInputExportOverHttp)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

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
      std::printf(
          "  POST /api/run to its terminal event / GraphExecutor::execute (%d-node chain, cold) = %.2f "
          "(goal <= 1.30)\n",
          NODES, http / local);
    }
    if (const auto* split = reporter.counters(http_name)) {
      std::printf(
          "  split of one run over HTTP (ms): admission %.2f, queue %.2f, execution %.2f, publication %.2f, "
          "streaming %.2f\n",
          split->at("admission_ms"), split->at("queue_ms"), split->at("execution_ms"), split->at("publication_ms"),
          split->at("streaming_ms"));
    }
  }
  for (int source = 0; source < 2; ++source) {
    for (int which = 0; which < 2; ++which) {
      const std::string name = "BM_ImageInputExportOverHttp/" + std::to_string(which) + "/" + std::to_string(source);
      const auto* figures = reporter.counters(name);
      if (figures == nullptr || !figures->contains("ratio")) continue;
      std::printf(
          "Image Input -> Export (4096^2 %s, %.1f MB, to JPEG 97) over HTTP / read_source + write_export, "
          "data on %s (%s): %.2f (goal <= 1.50); run %.1f ms, decode + encode %.1f ms, first run %.1f ms\n",
          source == 0 ? "JPEG" : "PNG", figures->at("source_mb"), ROOT_NAMES[which], root_of(which).c_str(),
          figures->at("ratio"), figures->at("run_ms"), figures->at("decode_encode_ms"), figures->at("first_run_ms"));
    }
  }
  services().clear();
  benchmark::Shutdown();
  return 0;
}
