// The library's output gallery, the recovery draft write and the data-root
// relocation over HTTP (the shipped service, its profile on a real disk),
// each against the bare work it comes down to, in alternating turns:
// - a gallery page of 50 new 24 MP JPEGs against OpenCV's reduced decode,
//   area resize and JPEG encode of the same files (goal: at most 1.1);
// - the same page again, its thumbnails cached, against 50 `stat` calls and
//   `ProxyIndex::add` of the 50 thumbnails (goal: at most 2);
// - PUT /api/workspace-recovery/active of a 1 MiB draft against
//   `WorkspaceRecoveryStore::save` of it in a bare cpp-httplib route (goal:
//   at most 1.1);
// - moving a data root of $TESSARY_BENCH_RELOCATE_MB megabytes (default 2048)
//   against `copy_file_range` of its files and SHA-256 of the copies (goal: at
//   most 1.2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "server/app_state.hpp"
#include "server/preview_proxy.hpp"
#include "service_bench_support.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_keys.hpp"
#include "storage/storage_locations.hpp"
#include "support/loopback_client.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

// Runs four paired measurements against a service started in this process and called over loopback
// HTTP. Each benchmark prepares its files, then hands PairTimer two lambdas per round, the request
// and the bare work, and main prints the ratios once the run is over. The two gallery benchmarks
// share one GalleryFixture and differ in whether its thumbnails are removed before a round or
// kept; the recovery and relocation benchmarks each start a service of their own. Failed requests
// end the process through fail, so a quick error answer does not pass for a fast turn.
constexpr int GALLERY_FILES = 50;
constexpr int PHOTO_WIDTH = 6000;
constexpr int PHOTO_HEIGHT = 4000;

// Being noreturn, it lets callers use an answer right after their check without another branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// An answer that converts to false means no response came at all, so it is tested before status
// and body are touched.
std::string get_ok(httplib::Client& client, const std::string& path) {
  const auto answer = client.Get(path);
  if (!answer || answer->status != 200) fail(path + ": " + (answer ? answer->body : "no answer"));
  return answer->body;
}

// ---- the gallery -------------------------------------------------------------------

struct GalleryFixture {
  std::unique_ptr<bench::BenchService> service;
  fs::path exports;
  std::vector<fs::path> photos;

  GalleryFixture() {
    service = std::make_unique<bench::BenchService>("library-gallery", nullptr, server::HttpServerOptions{},
                                                    bench::disk_root());
    // The exports folder lies beside the data root, not in it, and the running service is told of
    // it through its config store, because the path is known only after the service has started.
    exports = service->data_root().parent_path() / "exports";
    fs::create_directories(exports);
    service->app().state().config_store->patch(Json{{"default_output_dir", exports.string()}});
    cv::Mat photo(PHOTO_HEIGHT, PHOTO_WIDTH, CV_8UC3);
    cv::randu(photo, cv::Scalar::all(0), cv::Scalar::all(255));
    // Blurring makes neighbouring pixels alike, so the photo compresses better than plain noise
    // would.
    cv::GaussianBlur(photo, photo, cv::Size(9, 9), 3);
    for (int index = 0; index < GALLERY_FILES; ++index) {
      // Just the top left pixel is set anew for each photo, so the costly random fill and blur run
      // once for the whole set.
      photo.at<cv::Vec3b>(0, 0) = cv::Vec3b(index, index, index);
      photos.push_back(exports / ("photo-" + std::to_string(index) + ".jpg"));
      if (!cv::imwrite(photos.back().string(), photo, {cv::IMWRITE_JPEG_QUALITY, 90})) fail("cannot write a photo");
    }
  }

  // Deletes the files whose names start with lib_ and leaves other previews alone.
  // BM_GalleryNewPage calls it before each round; without it, later rounds would time the cached
  // page.
  void forget_thumbnails() const {
    for (const auto& entry : fs::directory_iterator(service->app().state().paths->previews)) {
      if (entry.path().filename().string().starts_with("lib_")) fs::remove(entry.path());
    }
  }
};

GalleryFixture& gallery() {
  // Built on first use, so a run that selects neither gallery benchmark does not write the photos.
  static GalleryFixture instance;
  return instance;
}

// What each new thumbnail comes down to, in memory.
void reduce_and_encode(const fs::path& photo) {
  const cv::Mat reduced = cv::imread(photo.string(), cv::IMREAD_REDUCED_COLOR_4);
  // The decoder has already cut 6000 x 4000 to 1500 x 1000, so the scale is 320 / 1500 = 0.213 and
  // the thumbnail comes out at 320 x 213. The longer side decides, so portrait photos would fit
  // the same bound.
  const double scale = 320.0 / std::max(reduced.cols, reduced.rows);
  cv::Mat small;
  cv::resize(reduced, small, cv::Size(), scale, scale, cv::INTER_AREA);
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, 82});
  benchmark::DoNotOptimize(jpeg.size());
}

void BM_GalleryNewPage(benchmark::State& state) {
  GalleryFixture& f = gallery();
  auto client = test::loopback_client(f.service->port());
  // One connection serves the whole benchmark, which keeps connecting out of the later turns.
  client.set_keep_alive(true);
  bench::PairTimer timer;
  for (auto _ : state) {
    f.forget_thumbnails();
    // The limit of 50 in the request equals GALLERY_FILES. Change them together, or the page and
    // the bare loop will cover different numbers of photos.
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(get_ok(client, "/api/library/outputs?limit=50").size()); },
        [&] {
          for (const fs::path& photo : f.photos) reduce_and_encode(photo);
        });
  }
  timer.report(state);
}
BENCHMARK(BM_GalleryNewPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

void BM_GalleryCachedPage(benchmark::State& state) {
  GalleryFixture& f = gallery();
  auto client = test::loopback_client(f.service->port());
  client.set_keep_alive(true);
  // An untimed request first, so the thumbnails exist even when this benchmark runs alone. The
  // listing below must come after it, or the bare turn could have nothing to add.
  get_ok(client, "/api/library/outputs?limit=50");
  std::vector<fs::path> thumbnails;
  for (const auto& entry : fs::directory_iterator(f.service->app().state().paths->previews)) {
    if (entry.path().filename().string().starts_with("lib_")) thumbnails.push_back(entry.path());
  }
  // A reference to the index the running service holds, not a fresh one, so the bare adds meet the
  // same contents as the service does.
  server::ProxyIndex& proxies = *f.service->app().state().proxies;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(get_ok(client, "/api/library/outputs?limit=50").size()); },
        [&] {
          // The keyword struct is needed because stat is also the name of the function called
          // below.
          struct stat info {};
          for (const fs::path& photo : f.photos) benchmark::DoNotOptimize(::stat(photo.c_str(), &info));
          for (const fs::path& thumbnail : thumbnails) benchmark::DoNotOptimize(proxies.add(thumbnail));
        });
  }
  timer.report(state);
}
BENCHMARK(BM_GalleryCachedPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// ---- the recovery draft ----------------------------------------------------------------

Json draft_session(std::size_t bytes) {
  // The letter n needs no escape in JSON, so the pad takes exactly the given number of bytes in
  // the encoded text, and the other fields add a little on top.
  return Json{{"version", 1},           {"graph_id", "bench-workflow"}, {"nodes", Json::array()},
              {"edges", Json::array()}, {"groups", Json::array()},      {"pad", std::string(bytes, 'n')}};
}

void BM_RecoveryPut(benchmark::State& state) {
  bench::BenchService service("library-recovery", nullptr, server::HttpServerOptions{}, bench::disk_root());
  auto client = test::loopback_client(service.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);

  // The bare route: the same store class on a folder of its own.
  const fs::path bare_root = service.data_root().parent_path() / "bare-recovery";
  workflows::WorkspaceRecoveryStore bare_store(bare_root);
  httplib::Server bare;
  bare.Put("/draft", [&](const httplib::Request& request, httplib::Response& response) {
    // Parsing and encoding stay in the bare route, so both sides pay for HTTP, JSON and the save,
    // and the ratio shows what the service adds to them.
    const Json body = core::parse_json(request.body);
    response.set_content(core::to_compact_json(bare_store.save(body.at("session"), body.at("revision"))),
                         "application/json");
  });
  bare.set_tcp_nodelay(true);  // as the service does: keep-alive requests never wait for an ACK
  // Binding before the thread starts gives the port the client needs; listen_after_bind then
  // blocks its thread until stop is called.
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  httplib::Client bare_client("127.0.0.1", bare_port);
  bare_client.set_keep_alive(true);
  bare_client.set_tcp_nodelay(true);

  const Json session = draft_session(1 << 20);
  std::int64_t revision = 0;
  bench::PairTimer timer;
  for (auto _ : state) {
    ++revision;
    // Encoded once per round outside the timed turns, so both sides send the same bytes. The
    // revision starts at 1 and rises each round, so neither store is sent the same one twice.
    const std::string body = core::to_compact_json(Json{{"session", session}, {"revision", revision}});
    timer.alternate(
        state,
        [&] {
          const auto answer = client.Put("/api/workspace-recovery/active", body, "application/json");
          if (!answer || answer->status != 200) fail("recovery PUT failed");
        },
        [&] {
          const auto answer = bare_client.Put("/draft", body, "application/json");
          if (!answer || answer->status != 200) fail("bare PUT failed");
        });
  }
  timer.report(state, static_cast<double>(1 << 20));
  // stop must come before join, because the thread stays in listen_after_bind until then. The join
  // must come before the end of the function, as destroying a running std::thread ends the
  // process.
  bare.stop();
  bare_thread.join();
}
BENCHMARK(BM_RecoveryPut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// ---- relocation ------------------------------------------------------------------------

std::int64_t relocate_megabytes() {
  const char* given = std::getenv("TESSARY_BENCH_RELOCATE_MB");
  // An unset or empty variable gives the default. atoll reads leading digits, so 512MB gives 512,
  // and text without a number gives 0, which writes no bulk file.
  return given != nullptr && *given != '\0' ? std::atoll(given) : 2048;
}

// The relocation's own copy leaves lock files and hidden temporary files
// behind, and files of the running service may come and go meanwhile; so
// does this one.
void copy_and_hash(const fs::path& from_root, const fs::path& to_root) {
  std::error_code error;
  // The walk ends on an error from opening or stepping it. Errors left by calls in the body do not
  // stop it, because increment sets the code anew before the loop tests it.
  for (fs::recursive_directory_iterator walk(from_root, error); !error && walk != fs::recursive_directory_iterator();
       walk.increment(error)) {
    // Works on the text of the paths alone: under a root /a/data, the file /a/data/x/y becomes x/y
    // below to_root.
    const fs::path target = to_root / walk->path().lexically_relative(from_root);
    const std::string name = walk->path().filename().string();
    if (walk->is_directory(error)) {
      fs::create_directories(target, error);
      continue;
    }
    // Directories were handled above, so the name tests apply to files: a hidden folder is still
    // walked, a hidden file is left out.
    if (!walk->is_regular_file(error) || name.ends_with(".lock") || name.starts_with(".")) continue;
    const int in = ::open(walk->path().c_str(), O_RDONLY | O_CLOEXEC);
    // A file removed since the walk listed it cannot be opened and is passed over.
    if (in < 0) continue;
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Starts at 1 just to enter the loop, which ends when a call moves nothing more.
    for (ssize_t copied = 1; copied > 0;) copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    ::fsync(out);
    ::close(in);
    ::close(out);
    benchmark::DoNotOptimize(storage::sha256_file(target));
  }
}

void BM_RelocateDataRoot(benchmark::State& state) {
  // Found through its pointer, the way the desktop starts, so the data and
  // temporary roots are separate folders; HOME is a folder of its own.
  const fs::path profile = bench::work_folder(bench::disk_root(), "library-relocate-profile");
  const fs::path data = profile / "Tessary Data";
  const fs::path pointer = profile / "pointer" / "locations.json";
  ::setenv("HOME", (profile / "home").c_str(), 1);
  fs::create_directories(profile / "home");
  // The pointer file has to exist before the service below is constructed, since its options name
  // it as the locations file.
  storage::write_storage_locations({{"tessary_data", data}, {"transient", profile / "Temporary Previews and Cache"}},
                                   pointer);
  bench::BenchService service("library-relocate", nullptr, server::HttpServerOptions{}, bench::disk_root(),
                              [&](server::AppOptions& options) {
                                options.data_root.reset();
                                options.locations_file = pointer;
                              });
  // copy_and_hash reads this same folder in each round, so the benchmark relies on the move
  // leaving its files there.
  const fs::path root = service.app().state().paths->root;
  const fs::path bulk = root / "legacy-imports" / "bulk";
  fs::create_directories(bulk);
  const std::int64_t megabytes = relocate_megabytes();
  const std::string chunk(1 << 20, 'r');
  // Splits the size into files of up to 64 chunks: 2048 gives 32 full files, while 100 gives one
  // of 64 and one of 36.
  for (std::int64_t file = 0; file * 64 < megabytes; ++file) {
    std::FILE* out = std::fopen((bulk / ("part-" + std::to_string(file) + ".bin")).c_str(), "wb");
    for (std::int64_t mb = 0; mb < 64 && file * 64 + mb < megabytes; ++mb) {
      std::fwrite(chunk.data(), 1, chunk.size(), out);
    }
    std::fclose(out);
  }
  ::sync();
  auto client = test::loopback_client(service.port());
  const fs::path targets = bench::work_folder(bench::disk_root(), "library-relocate-targets");
  int round = 0;
  bench::PairTimer timer;
  for (auto _ : state) {
    ++round;
    // Numbered by round, so a move does not land in a folder that an earlier one has filled.
    const fs::path ours = targets / ("ours-" + std::to_string(round));
    const fs::path reference = targets / ("reference-" + std::to_string(round));
    fs::create_directories(ours);
    timer.alternate(
        state,
        [&] {
          const auto answer = client.Post(
              "/api/storage/location",
              core::to_compact_json(Json{{"location", "tessary_data"}, {"path", ours.string()}}), "application/json");
          if (!answer || answer->status != 200) fail("relocation failed: " + (answer ? answer->body : "no answer"));
        },
        [&] { copy_and_hash(root, reference); });
    // Cleared outside the timed turns, so the copies of the rounds do not add up on the disk.
    fs::remove_all(ours);
    fs::remove_all(reference);
  }
  timer.report(state, static_cast<double>(megabytes) * 1e6);
}
BENCHMARK(BM_RelocateDataRoot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  // The result is kept until the work folders are gone, so a run that fails also cleans up before
  // returning 1.
  const bool ran = bench::run_benchmarks(&argc, argv, reporter);
  bench::remove_work_folders();
  if (!ran) return 1;
  std::printf("library routes (%s)\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_GalleryNewPage", "50 new 24 MP thumbnails vs OpenCV reduce + area + encode",
                          1.1);
  bench::print_pair_ratio(reporter, "BM_GalleryCachedPage", "cached page vs 50 stat + ProxyIndex::add", 2.0);
  bench::print_pair_ratio(reporter, "BM_RecoveryPut", "1 MiB recovery PUT vs store save in a bare route", 1.1);
  bench::print_pair_ratio(reporter, "BM_RelocateDataRoot", "data-root move vs copy_file_range + SHA-256", 1.2);
  return 0;
}
