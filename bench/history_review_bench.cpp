// The cleanup review with media over HTTP against the two calls it comes
// down to, made in this process: `VersionedGraphLibrary::cleanup_selection`
// of the same versions and `history_media_plan` over every owner of images
// (`storage_owners_of` the running state), both under the storage sweep lock
// as the route takes it.
//
// The real service runs on loopback with its data root on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp); one workflow holds 200 saved
// versions of 12 nodes each. 100 images of 256 x 256 pixels are in the image
// store: 10 are kept by every version, and each of the others by the four
// consecutive saves that produced it, so removing the older half of the
// history frees about half of them. Every round reviews the oldest 100
// saves with media (POST /api/graphs/{id}/versions/cleanup/review over a
// keep-alive client with TCP_NODELAY) and makes the two in-process calls for
// the same selection; who goes first changes every round, so a busy machine
// slows both alike. A review only reads, so every round sees the same
// history. Goal: ours / in-process at most 1.10.
//
//   build/bench/bench_history_review [rounds]   (default 60)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "cleanup/storage_ownership.hpp"
#include "core/json_text.hpp"
#include "image_io/image_store.hpp"
#include "server/app_state.hpp"
#include "server/storage_media.hpp"
#include "service_bench_support.hpp"
#include "support/loopback_client.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
using namespace tessary;

constexpr const char* WORKFLOW = "history-review-bench";
constexpr int SAVES = 200;
constexpr int IMAGES = 100;
constexpr int SHARED = 10;
constexpr int SELECTED = 100;

// Save `save` of the workflow: 12 nodes, the first holding the generations
// whose images this save keeps alive.
Json saved_workflow(int save, const std::vector<std::string>& images) {
  Json generations = Json::array();
  for (int i = 0; i < SHARED; ++i) generations.push_back(Json{{"result", {{"content_sha256", images[i]}}}});
  const int own = SHARED + (save / 4) % (IMAGES - SHARED);
  generations.push_back(Json{{"result", {{"content_sha256", images[own]}}}});
  Json nodes = Json::array();
  nodes.push_back(Json{{"id", "generator"}, {"type", "image_source"}, {"params", {{"generations", generations}}}});
  for (int i = 1; i < 12; ++i) {
    nodes.push_back(Json{{"id", "node_" + std::to_string(i)},
                         {"type", "image_source"},
                         {"position", {{"x", 120.0 * i}, {"y", 40.0}}},
                         {"params", {{"label", "step " + std::to_string(i)}, {"save", save}}}});
  }
  return Json{{"id", WORKFLOW}, {"name", "History review"}, {"nodes", nodes}, {"edges", Json::array()}};
}

// The images of the store: the test picture with one pixel changed per image.
std::vector<std::string> persist_images(const fs::path& folder) {
  const image_io::ImageStore store(folder);
  const image_io::PixelArray base = bench::test_picture(256);
  std::vector<std::string> hashes;
  for (int i = 0; i < IMAGES; ++i) {
    image_io::PixelArray pixels = base.clone();
    std::uint8_t* pixel = pixels.row(i % 256) + 4 * (i / 256);
    pixel[0] = static_cast<std::uint8_t>(pixel[0] ^ 0x5a);
    hashes.push_back(store.persist(pixels).content_sha256);
  }
  return hashes;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const fs::path parent = bench::disk_root();
  bench::BenchService service("history-review", {}, {}, parent);
  const std::shared_ptr<server::AppState> state = service.app().shared_state();

  const std::vector<std::string> images = persist_images(state->paths->images);
  for (int save = 0; save < SAVES; ++save)
    state->library->save(workflows::parsed_workflow(saved_workflow(save, images)));
  const Json history = state->library->versions(WORKFLOW);
  std::vector<std::string> ids;  // newest first
  for (const Json& row : history["versions"]) ids.push_back(row["version_id"]);
  if (ids.size() != static_cast<std::size_t>(SAVES)) {
    std::fprintf(stderr, "the history holds %zu versions, not %d\n", ids.size(), SAVES);
    return 1;
  }
  const std::vector<std::string> selected(ids.end() - SELECTED, ids.end());
  const Json selection = Json(selected);
  const std::set<std::string> selected_set(selected.begin(), selected.end());
  const std::string body = core::to_compact_json(Json{{"version_ids", selection}, {"include_media", true}});
  const std::string route = std::string("/api/graphs/") + WORKFLOW + "/versions/cleanup/review";

  auto client = test::loopback_client(service.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);

  std::uint64_t http_bytes = 0;
  const auto ours = [&] {
    const auto answer = client.Post(route, body, "application/json");
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "the review failed: %s\n", answer ? answer->body.c_str() : "no answer");
      std::exit(1);
    }
    const Json report = core::parse_json(answer->body);
    http_bytes = report.at("reclaimable_media_bytes").get<std::uint64_t>();
  };
  std::uint64_t anchor_bytes = 0;
  const auto in_process = [&] {
    const std::lock_guard hold(state->storage_sweep_lock);
    const Json report = state->library->cleanup_selection(WORKFLOW, selection);
    const cleanup::HistoryMediaPlan plan =
        cleanup::history_media_plan(server::storage_owners_of(state), selected_set, nullptr);
    benchmark::DoNotOptimize(report);
    anchor_bytes = plan.bytes;
  };

  std::printf("Cleanup review with media over HTTP (%d saves, %d images, %d selected, data on %s)\n", SAVES, IMAGES,
              SELECTED, parent.c_str());
  double ours_total = 0, anchor_total = 0;
  for (int round = 0; round <= rounds; ++round) {
    const bool anchor_first = round % 2 == 0;
    double anchor_time = 0;
    if (anchor_first) anchor_time = bench::timed(in_process);
    const double ours_time = bench::timed(ours);
    if (!anchor_first) anchor_time = bench::timed(in_process);
    if (round == 0) {  // the warm-up round checks both found the same media
      if (http_bytes == 0 || http_bytes != anchor_bytes) {
        std::fprintf(stderr, "the review reclaims %llu bytes, the in-process plan %llu\n",
                     static_cast<unsigned long long>(http_bytes), static_cast<unsigned long long>(anchor_bytes));
        return 1;
      }
      continue;
    }
    ours_total += ours_time;
    anchor_total += anchor_time;
  }
  std::printf("  review over HTTP %8.2f ms  cleanup_selection + history_media_plan %8.2f ms  (%.1f MB reclaimable)\n",
              ours_total / rounds * 1e3, anchor_total / rounds * 1e3, static_cast<double>(http_bytes) / 1e6);
  std::printf("  ratio %.3f (goal <= 1.10)  %s\n", ours_total / anchor_total, bench::load_average().c_str());
  return 0;
}
