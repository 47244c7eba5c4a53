// The storage screen's routes over HTTP against what they come down to, each
// pair measured in alternation in the same run (who goes first changes every
// round, so a busy machine slows both alike), data on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp), page cache warm:
//
// - assets: GET /api/assets over a catalogue of 10,000 assets, and POST
//   /api/assets revising one of them, against a bare cpp-httplib server in
//   this process whose route calls the same catalogue (`list`, `save`) and
//   answers its JSON. Goal: at most 1.10 each.
// - usage: GET /api/storage/usage over 100,000 images and 10,000 node-cache
//   entries with the classification memo warm, against an lstat walk of the
//   folders it measures (goal 1.5); and the first report after every cache
//   change (memo cold) against `image_store_usage` alone over the same
//   owners (goal 1.1). The cache entries are small undecodable files: both
//   sides open and reject each alike.
// - apply: POST /api/storage/apply of a reviewed plan removing 10,000 unused
//   images, against rebuilding the same plan in this process and unlinking
//   its files (goal 1.2). Each round stores the images again and reviews
//   the plan before the timed part.
//
//   build/bench/bench_storage_routes [rounds [assets|usage|apply]]   (default 10, all three)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "cleanup/image_store_gc.hpp"
#include "cleanup/storage_ownership.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "prompt_catalogue.hpp"
#include "server/app_state.hpp"
#include "server/storage_media.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

std::string numbered_digest(std::size_t n, char lead) {
  std::string out = std::to_string(n);
  return std::string(1, lead) + std::string(63 - out.size(), '0') + out;
}

fs::path sharded(const fs::path& root, const std::string& key, const char* suffix) {
  return root / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
}

// A fixture file, written plainly: the layout needs no durability.
void write_small(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    fs::create_directories(file.parent_path());
    out.open(file, std::ios::binary | std::ios::trunc);
  }
  out << std::string(bytes, 'x');
}

// `before_round`, when given, runs before each timed call, untimed.
template <typename Ours, typename Anchor>
void alternate(const char* what, int rounds, double goal, Ours&& ours, Anchor&& anchor,
               const std::function<void()>& before_round = {}) {
  double ours_total = 0, anchor_total = 0;
  for (int round = 0; round <= rounds; ++round) {
    const bool anchor_first = round % 2 == 0;
    const auto run = [&](auto& action) {
      if (before_round) before_round();
      return bench::timed(action);
    };
    double anchor_time = anchor_first ? run(anchor) : 0;
    const double ours_time = run(ours);
    if (!anchor_first) anchor_time = run(anchor);
    if (round == 0) continue;  // warm-up
    ours_total += ours_time;
    anchor_total += anchor_time;
  }
  std::printf("  %-40s ours %9.2f ms  anchor %9.2f ms  ratio %.3f (goal <= %.2f)  %s\n", what,
              ours_total / rounds * 1e3, anchor_total / rounds * 1e3, ours_total / anchor_total, goal,
              bench::load_average().c_str());
  std::fflush(stdout);
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

void assets_pair(int rounds, const fs::path& parent) {
  bench::BenchService service("storage-assets", {}, {}, parent, [](server::AppOptions& options) {
    Json document = bench::prompt_catalogue(10'000);
    document["migrations"]["legacy_presets_v1"] = {
        {"digest", "none"}, {"count", 0}, {"migrated_at", "2026-01-01T00:00:00+00:00"}};
    fs::create_directories(*options.data_root);
    core::write_file_atomic(*options.data_root / "reusable-assets.json",
                            core::to_indented_json(document, {.trailing_newline = true}));
  });
  workflows::ReusableAssetCatalog& catalog = *service.app().state().reusable_assets;
  server::StorageSweepLock& sweep = service.app().state().storage_sweep_lock;

  httplib::Server bare;
  bare.Get("/api/assets", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(core::to_compact_json(Json{{"assets", catalog.list()}}), "application/json");
  });
  bare.Post("/api/assets", [&](const httplib::Request& request, httplib::Response& response) {
    const Json body = core::parse_json(request.body);
    std::lock_guard hold(sweep);
    response.set_content(core::to_compact_json(Json{{"asset", catalog.save(body, std::string("asset-7"), "refuse")}}),
                         "application/json");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto ours = test::loopback_client(service.port());
  auto anchor = test::loopback_client(bare_port);
  for (auto* client : {&ours, &anchor}) {
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  const auto get = [](httplib::Client& client) {
    const auto answer = client.Get("/api/assets");
    check(answer && answer->status == 200 && answer->body.size() > 10'000'000, "the asset list failed");
  };
  alternate(
      "GET /api/assets (10,000 assets)", rounds, 1.10, [&] { get(ours); }, [&] { get(anchor); });

  int revision = 0;
  const auto revise = [&](httplib::Client& client, bool with_id) {
    Json body{{"type", "prompt"},
              {"name", "Prompt 7"},
              {"scope", "my"},
              {"value", {{"text", "revision " + std::to_string(++revision)}}}};
    if (with_id) body["id"] = "asset-7";
    const auto answer = client.Post("/api/assets", core::to_compact_json(body), "application/json");
    check(answer && answer->status == 200, "the asset save failed");
  };
  alternate(
      "POST /api/assets (a revision)", rounds, 1.10, [&] { revise(ours, true); }, [&] { revise(anchor, false); });
  bare.stop();
  bare_thread.join();
}

void usage_pair(int rounds, const fs::path& parent) {
  bench::BenchService service("storage-usage", {}, {}, parent);
  const std::shared_ptr<server::AppState> state = service.app().shared_state();
  const storage::TessaryPaths& paths = *state->paths;
  std::printf("  laying out 100,000 images and 10,000 cache entries...\n");
  for (std::size_t i = 0; i < 100'000; ++i) write_small(sharded(paths.images, numbered_digest(i, 'a'), ".npy"), 256);
  for (std::size_t i = 0; i < 10'000; ++i)
    write_small(sharded(paths.node_cache, numbered_digest(i, 'c'), ".json"), 200);

  auto client = test::loopback_client(service.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const auto ours = [&] {
    const auto answer = client.Get("/api/storage/usage");
    check(answer && answer->status == 200, "the usage report failed");
  };
  const auto walk = [&] {
    std::uint64_t total = 0;
    for (const fs::path& root : {paths.images, paths.node_cache, paths.previews, paths.work}) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) total += info.st_size;
      }
    }
    benchmark::DoNotOptimize(total);
  };
  alternate("GET /api/storage/usage, memo warm", rounds, 1.5, ours, walk);

  const cleanup::StorageOwners owners = server::storage_owners_of(state);
  const fs::path touched = sharded(paths.node_cache, numbered_digest(0, 'c'), ".json");
  int change = 0;
  // Each report of the cold pair sees a changed cache file.
  const auto change_cache = [&] { write_small(touched, 200 + (++change % 7)); };
  const auto usage_alone = [&] {
    std::lock_guard hold(state->storage_sweep_lock);
    const cleanup::NodeTypeFactsMap facts = owners.node_type_facts();
    const cleanup::DigestSet owned = owners.owned_cache_keys();
    const Json current = Json::array();
    const auto report =
        cleanup::image_store_usage(paths.images, state->library->artifacts(),
                                   {.current = &current,
                                    .node_cache_root = paths.node_cache,
                                    .facts = &facts,
                                    .owned_keys = &owned,
                                    .asset_digests = owners.assets->owned_image_hashes(),
                                    .durable_digests = cleanup::durable_unattached_image_hashes(owners).digests});
    benchmark::DoNotOptimize(report);
  };
  alternate("GET /api/storage/usage, memo cold", rounds, 1.1, ours, usage_alone, change_cache);
}

void apply_pair(int rounds, const fs::path& parent) {
  bench::BenchService service("storage-apply", {}, {}, parent);
  const std::shared_ptr<server::AppState> state = service.app().shared_state();
  const storage::TessaryPaths& paths = *state->paths;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < 10'000; ++i) files.push_back(sharded(paths.images, numbered_digest(i, 'b'), ".npy"));
  const auto store_images = [&] {
    for (const fs::path& file : files) write_small(file, 512);
  };
  auto client = test::loopback_client(service.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::string token;
  const auto review = [&] {
    store_images();
    const auto answer = client.Post("/api/storage/plan", R"({"categories":["unused_images"]})", "application/json");
    check(answer && answer->status == 200, "the review failed");
    token = core::parse_json(answer->body).at("plan_token").get<std::string>();
  };
  const cleanup::StorageOwners owners = server::storage_owners_of(state);
  const auto ours = [&] {
    const auto answer =
        client.Post("/api/storage/apply", core::to_compact_json(Json{{"plan_token", token}}), "application/json");
    check(answer && answer->status == 200 && core::parse_json(answer->body).at("removed_bytes") == 512 * 10'000,
          "the apply failed");
  };
  const auto anchor = [&] {
    std::lock_guard hold(state->storage_sweep_lock);
    const cleanup::StorageCleanupPlan plan = cleanup::create_storage_plan(owners, {.categories = {"unused_images"}});
    check(plan.image_keys.size() == files.size(), "the plan does not hold every image");
    for (const fs::path& file : files) ::unlink(file.c_str());
  };
  alternate("POST /api/storage/apply (10,000 images)", rounds, 1.2, ours, anchor, review);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path parent = bench::disk_root();
  std::printf("Storage screen routes (data on %s, %d rounds each)\n", parent.c_str(), rounds);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "assets") assets_pair(rounds, parent);
  if (only.empty() || only == "usage") usage_pair(rounds, parent);
  if (only.empty() || only == "apply") apply_pair(rounds, parent);
  return 0;
}
