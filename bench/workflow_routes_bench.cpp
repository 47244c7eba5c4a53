// The workflow library and settings routes over HTTP against bare cpp-httplib
// routes in this process calling what they come down to, each pair measured
// in alternation in the same run, data on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - POST /api/graphs of a workflow of 1,000 nodes (about 100 KB), reconcile
//   and an empty sweep included, against a route parsing the graph and
//   calling `VersionedGraphLibrary::save` with that parse (goal 1.15x);
// - GET /api/graphs over 1,000 saved workflows against a route answering
//   `summaries()` (goal 1.1x);
// - GET /api/config against a route answering `ConfigStore::public_form()`
//   (goal 1.1x);
// - GET /api/graphs/{id} of a workflow naming 200 unchanged linked sources
//   of 20 MB each against a route reading and parsing its file (goal 1.3x:
//   an unchanged source is only looked at, never read or hashed again);
// - POST /api/graphs of a workflow of 50 nodes into a Library of 1,000
//   workflows of 50 nodes against the same save into a Library of 10 (goal
//   2x: the name check answers from what it read before, so a save does not
//   grow with the Library);
// - POST /api/portable/library/import of a package of 1,000 such workflows
//   against one of 300, each into a new service (goal 4x: linear is 3.3x).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "form_upload.hpp"
#include "core/json_text.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "packages/portable_package.hpp"
#include "server/app_state.hpp"
#include "server/image_descriptors.hpp"
#include "server/loaded_generation_sources.hpp"
#include "service_bench_support.hpp"
#include "settings/config_store.hpp"
#include "support/loopback_client.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace {

using namespace tessary;
using core::Json;

Json workflow(const std::string& name, int nodes) {
  Json list = Json::array();
  for (int i = 0; i < nodes; ++i) {
    list.push_back({{"id", "n" + std::to_string(i)}, {"type", "image_source"}, {"params", {{"label", "node"}}}});
  }
  return {{"name", name}, {"nodes", std::move(list)}, {"edges", Json::array()}};
}

// The service and a bare server over its stores, built once.
struct Pair {
  bench::BenchService service{"workflow-routes", {}, {}, bench::disk_root()};
  httplib::Server bare;
  std::thread bare_thread;
  int bare_port = 0;

  Pair() {
    server::AppState& state = service.app().state();
    bare.Post("/api/graphs", [&state](const httplib::Request& request, httplib::Response& response) {
      Json body = core::parse_json(request.body);
      const workflows::HistorySaveOptions options{.graph_id = body.at("overwrite_id").get<std::string>()};
      body.erase("overwrite_id");
      std::lock_guard hold(state.storage_sweep_lock);
      response.set_content(core::to_compact_json(state.library->save(workflows::parsed_workflow(body), options)),
                           "application/json");
    });
    bare.Get("/api/graphs", [&state](const httplib::Request&, httplib::Response& response) {
      response.set_content(core::to_compact_json(Json{{"graphs", state.library->summaries()}}), "application/json");
    });
    bare.Get("/api/graphs/linked", [&state](const httplib::Request&, httplib::Response& response) {
      std::ifstream file(state.paths->graphs / "linked.json", std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      response.set_content(core::to_compact_json(Json{{"graph", core::parse_json(text)}}), "application/json");
    });
    bare.Get("/api/config", [&state](const httplib::Request&, httplib::Response& response) {
      response.set_content(core::to_compact_json(state.config_store->public_form()), "application/json");
    });
    bare.set_tcp_nodelay(true);
    bare_port = bare.bind_to_any_port("127.0.0.1");
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Pair() {
    bare.stop();
    bare_thread.join();
  }
  httplib::Client client(int port) const {
    auto client = test::loopback_client(port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    return client;
  }
};

Pair& pair() {
  static Pair instance;
  return instance;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

void BM_SaveVsLibrarySave(benchmark::State& state) {
  Pair& p = pair();
  auto ours = p.client(p.service.port());
  auto anchor = p.client(p.bare_port);
  Json body = workflow("Large", 1'000);
  body["overwrite_id"] = "large-ours";
  const std::string ours_body = core::to_compact_json(body);
  body["name"] = "Large anchor";
  body["overwrite_id"] = "large-anchor";
  const std::string anchor_body = core::to_compact_json(body);
  const auto post = [](httplib::Client& client, const std::string& text) {
    const auto answer = client.Post("/api/graphs", text, "application/json");
    require(answer && answer->status == 200, "a save failed");
  };
  bench::alternate_pair(
      state, [&] { post(ours, ours_body); }, [&] { post(anchor, anchor_body); });
}
BENCHMARK(BM_SaveVsLibrarySave)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// GET `path` of the service against the same path of the bare server.
void get_pair(benchmark::State& state, const char* path) {
  Pair& p = pair();
  auto ours = p.client(p.service.port());
  auto anchor = p.client(p.bare_port);
  const auto get = [path](httplib::Client& client) {
    const auto answer = client.Get(path);
    require(answer && answer->status == 200, path);
  };
  bench::alternate_pair(
      state, [&] { get(ours); }, [&] { get(anchor); });
}

void BM_ListVsSummaries(benchmark::State& state) {
  server::AppState& app = pair().service.app().state();
  for (auto i = app.library->summaries().size(); i < 1'000; ++i) {
    app.library->save(workflows::parsed_workflow(workflow("Workflow " + std::to_string(i), 10)));
  }
  get_pair(state, "/api/graphs");
}
BENCHMARK(BM_ListVsSummaries)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_ConfigVsPublicForm(benchmark::State& state) { get_pair(state, "/api/config"); }
BENCHMARK(BM_ConfigVsPublicForm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// Workflow "linked": 200 nodes, each with one generation whose result is a
// linked source of 20 MB in the profile (a small PNG padded with a hole, so
// the disk holds little), referenced once as the interface would.
void save_linked_workflow(server::AppState& app) {
  constexpr int SOURCES = 200;
  constexpr off_t SOURCE_BYTES = 20'000'000;
  const std::filesystem::path folder = app.paths->root / "linked-sources";
  std::filesystem::create_directories(folder);
  const image_io::ImageStore store(app.paths->images, app.paths->cache / server::SOURCE_IMAGE_METADATA_CACHE);
  image_io::PixelArray pixels(64, 64, 8);
  Json nodes = Json::array();
  for (int i = 0; i < SOURCES; ++i) {
    std::fill(pixels.data(), pixels.data() + pixels.size_bytes(), static_cast<std::uint8_t>(i));
    const std::filesystem::path path = folder / ("source-" + std::to_string(i) + ".png");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0, "a linked source could not be written");
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    require(::ftruncate(fd, SOURCE_BYTES) == 0, "a linked source could not be padded");
    ::close(fd);
    const Json descriptor = server::image_descriptor(store.reference(path));
    nodes.push_back({{"id", "n" + std::to_string(i)},
                     {"type", "image_source"},
                     {"params", Json::object()},
                     {"generations", Json::array({Json{{"result", descriptor}}})},
                     {"generation_identity", descriptor["content_sha256"]}});
  }
  store.flush_source_metadata_cache();
  Json workflow = {{"id", "linked"}, {"name", "Linked"}, {"nodes", std::move(nodes)}, {"edges", Json::array()}};
  require(app.library->save(workflows::parsed_workflow(workflow)).value("id", "") == "linked",
          "the linked workflow was saved under another id");
}

void BM_LoadLinkedVsReadAndParse(benchmark::State& state) {
  server::AppState& app = pair().service.app().state();
  if (!std::filesystem::exists(app.paths->graphs / "linked.json")) save_linked_workflow(app);
  get_pair(state, "/api/graphs/linked");
}
BENCHMARK(BM_LoadLinkedVsReadAndParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// A service whose Library holds `count` workflows of 50 nodes.
std::unique_ptr<bench::BenchService> library_of(int count) {
  auto service = std::make_unique<bench::BenchService>("workflow-routes-" + std::to_string(count),
                                                       std::function<void(graph::NodeRegistry&)>{},
                                                       server::HttpServerOptions{}, bench::disk_root());
  const auto& library = *service->app().state().library;
  for (int i = 0; i < count; ++i) library.save(workflows::parsed_workflow(workflow("Stored " + std::to_string(i), 50)));
  return service;
}

void BM_SaveAmong1000VsAmong10(benchmark::State& state) {
  static const auto large = library_of(1'000);
  static const auto small = library_of(10);
  Pair& p = pair();
  auto ours = p.client(large->port());
  auto anchor = p.client(small->port());
  Json body = workflow("Saved again", 50);
  body["overwrite_id"] = "saved-again";
  const std::string text = core::to_compact_json(body);
  const auto post = [&text](httplib::Client& client) {
    const auto answer = client.Post("/api/graphs", text, "application/json");
    if (answer && answer->status != 200) std::fprintf(stderr, "%d %s\n", answer->status, answer->body.c_str());
    require(answer && answer->status == 200, "a save among many failed");
  };
  bench::alternate_pair(
      state, [&] { post(ours); }, [&] { post(anchor); });
}
BENCHMARK(BM_SaveAmong1000VsAmong10)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// A Library package of `count` workflows of 50 nodes (no media).
std::filesystem::path library_package(int count) {
  const std::filesystem::path folder = bench::disk_root() / ("kiv-workflow-import-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "work");
  std::vector<Json> workflows;
  for (int i = 0; i < count; ++i) {
    Json graph = workflow("Imported " + std::to_string(i), 50);
    graph["id"] = "imported-" + std::to_string(i);
    graph["saved_at"] = "2026-01-02T03:04:05.000Z";
    workflows.push_back(std::move(graph));
  }
  packages::PackageOptions options;
  options.intent = "handoff";
  options.work_folder = folder / "work";
  const packages::MediaResolver none = [](const std::vector<std::string>& texts) {
    return std::vector<std::optional<std::filesystem::path>>(texts.size());
  };
  return packages::write_package("library", workflows, none, folder / ("library-" + std::to_string(count) + ".kiv"),
                                 {}, options);
}

void BM_Import1000VsImport300(benchmark::State& state) {
  static const std::filesystem::path large = library_package(1'000);
  static const std::filesystem::path small = library_package(300);
  const auto import = [](const std::filesystem::path& package) {
    // A new service each time: the import measured is into an empty Library.
    bench::BenchService service("workflow-import", {}, {}, bench::disk_root());
    const double seconds = bench::timed([&] {
      const auto answer = bench::post_file_as_form(service.port(), "/api/portable/library/import", package,
                                                   "library.kiv");
      require(answer.status == 200, "an import failed");
    });
    return seconds;
  };
  double ours = 0;
  double reference = 0;
  bool small_first = true;
  for (auto _ : state) {
    if (small_first) reference += import(small);
    const double turn = import(large);
    ours += turn;
    if (!small_first) reference += import(small);
    small_first = !small_first;
    state.SetIterationTime(turn);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["reference_ms"] = reference / n * 1e3;
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_Import1000VsImport300)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_SaveVsLibrarySave", "POST /api/graphs (1,000 nodes) / library save", 1.15);
  bench::print_pair_ratio(reporter, "BM_ListVsSummaries", "GET /api/graphs (1,000) / summaries", 1.1);
  bench::print_pair_ratio(reporter, "BM_ConfigVsPublicForm", "GET /api/config / public form", 1.1);
  bench::print_pair_ratio(reporter, "BM_LoadLinkedVsReadAndParse",
                          "GET /api/graphs/{id} (200 linked 20 MB sources) / read and parse", 1.3);
  bench::print_pair_ratio(reporter, "BM_SaveAmong1000VsAmong10", "POST /api/graphs (50 nodes) among 1,000 / among 10",
                          2.0);
  bench::print_pair_ratio(reporter, "BM_Import1000VsImport300", "Library import of 1,000 / of 300", 4.0);
  benchmark::Shutdown();
  return 0;
}
