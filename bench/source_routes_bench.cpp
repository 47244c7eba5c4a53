// The source trust doors and the composite preview over HTTP (the shipped
// service, its profile and files on a real disk) against the bare steps they
// come down to, in alternating turns:
// - `POST /api/sources/status` of 200 paths with 10,000 linked sources,
//   against 200 `realpath` and `lstat` calls (goal: at most 2);
// - choosing a folder of 5,000 images through a scripted desktop, against
//   `images_in_folder` and one `authorize` of what it found (goal: at most
//   1.1);
// - a composite preview of a 4000 x 3000 image whose alignment is cached,
//   against `restore_pixels` given that alignment at the working size plus
//   `write_proxy_png` (goal: at most 1.1).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "disk_root.hpp"
#include "image_io/bounded_png.hpp"
#include "image_io/image_export.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/restore_node.hpp"
#include "server/app_state.hpp"
#include "server/native_desktop.hpp"
#include "server/restore_alignment_cache.hpp"
#include "service_bench_support.hpp"
#include "sources/source_trust_store.hpp"
#include "support/alignment_fixtures.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

// The stride of 37 used to pick the status paths has to keep (STATUS_PATHS - 1) * 37 below LINKED:
// here the last index is 199 * 37 = 7363, inside the 10,000 linked files. The labels printed by
// main repeat these sizes as text, so a change here needs one there too.
constexpr int LINKED = 10'000;
constexpr int STATUS_PATHS = 200;
constexpr int FOLDER_IMAGES = 5'000;

// Answers every folder dialog with one folder.
class FolderDesktop final : public server::NativeDesktop {
 public:
  // Read anew at each open dialog, so it can be filled in after the service has started, as long
  // as that happens before the first choose-folder request.
  fs::path folder;

 protected:
  bool available_impl() const override { return true; }
  std::vector<fs::path> run_open_dialog(const server::OpenDialogRequest&) override { return {folder}; }
  std::optional<fs::path> run_save_dialog(const server::SaveDialogRequest&) override { return std::nullopt; }
  void reveal_file(const fs::path&) override {}
  void open_folder_impl(const fs::path&) override {}
};

// The limit passed is the largest 64-bit value, so the size bound never decides the outcome for
// these images.
void write_png(const fs::path& path, const cv::Mat& pixels) {
  const auto png = image_io::bounded_png(pixels, std::numeric_limits<std::uint64_t>::max());
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(png.bytes->data(), 1, png.bytes->size(), file);
  std::fclose(file);
}

// The service, files and request bodies that the three benchmarks share. The desktop is held here
// as well as in the application's options, because its folder is set only once the service is
// running and the anchor of BM_ChooseFolder reads it too. Members are destroyed in reverse order,
// so the service stops before this reference to the desktop is dropped.
struct Fixture {
  std::shared_ptr<FolderDesktop> desktop = std::make_shared<FolderDesktop>();
  std::unique_ptr<bench::BenchService> service;
  fs::path files;
  std::vector<std::string> status_paths;
  fs::path clean, wide;
  Json composite;

  Fixture() {
    // The null node_types adds no node definitions. The callback runs inside the BenchService
    // constructor, before the application is created, which is why desktop must be declared, and
    // so initialized, ahead of service.
    service = std::make_unique<bench::BenchService>(
        "source-routes", nullptr, server::HttpServerOptions{}, bench::disk_root(),
        [this](server::AppOptions& options) { options.native_desktop = desktop; });
    // A sibling of the data folder inside the service's own folder, so the BenchService destructor
    // removes these files along with the profile.
    files = service->data_root().parent_path() / "files";
    fs::create_directories(files / "linked");
    std::vector<fs::path> linked;
    for (int i = 0; i < LINKED; ++i) {
      linked.push_back(files / "linked" / ("image-" + std::to_string(i) + ".png"));
      FILE* file = std::fopen(linked.back().c_str(), "wb");
      std::fputs("pixels", file);
      std::fclose(file);
    }
    service->app().state().source_trust->authorize(linked);
    // Takes every 37th linked file (0, 37, 74 and so on up to 7363), so the queried paths are
    // distinct and spread over the list, not one run at its start.
    for (int i = 0; i < STATUS_PATHS; ++i) status_paths.push_back(linked[static_cast<std::size_t>(i * 37)].string());

    desktop->folder = files / "folder";
    for (int i = 0; i < FOLDER_IMAGES; ++i) {
      // Integer division puts 500 files in each of ten subfolders: frame-499 goes to shoot-0,
      // frame-500 to shoot-1 and frame-4999 to shoot-9. Listing the folder therefore has to
      // descend a level to find them.
      const fs::path sub = desktop->folder / ("shoot-" + std::to_string(i / 500));
      fs::create_directories(sub);
      FILE* file = std::fopen((sub / ("frame-" + std::to_string(i) + ".jpg")).c_str(), "wb");
      std::fputs("jpeg", file);
      std::fclose(file);
    }

    const cv::Matx33d truth = ::fixtures::similarity(0.5, 2.0, {4000, 3000}, {2000, 1500});
    const ::fixtures::ViewPair pair = ::fixtures::view_pair({4000, 3000}, 7, truth, {4000, 3000});
    clean = files / "clean.png";
    wide = files / "wide.png";
    write_png(clean, pair.clean);
    write_png(wide, pair.wide);
    service->app().state().source_trust->authorize({clean, wide});
    composite = Json{{"image", clean.string()}, {"stitching", wide.string()}, {"params", {{"feather", 41}}}};
  }
};

// Built on the first call, before that benchmark's loop begins, so the setup stays out of the
// timed turns. It lives until the program exits, when its destructor stops the service and deletes
// the files.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Keep-alive lets the requests of a benchmark reuse one connection, and TCP_NODELAY stops small
// writes from being held back, so neither connecting nor Nagle's delay is added to each request.
httplib::Client client_of(const Fixture& f) {
  auto client = test::loopback_client(f.service->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  return client;
}

// Ends the program on a missing answer or any status but 200, so a quick error reply can't pass
// for a fast measurement. The body is serialized in here, which makes that part of the timed work.
void post(httplib::Client& client, const char* path, const Json& body) {
  const auto answer = client.Post(path, core::to_compact_json(body), "application/json");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "%s failed: %s\n", path, answer ? answer->body.c_str() : "no answer");
    std::abort();
  }
  benchmark::DoNotOptimize(answer->body.size());
}

void BM_SourceStatus(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = client_of(f);
  const Json body{{"paths", f.status_paths}};
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { post(client, "/api/sources/status", body); },
        [&] {
          // realpath needs a buffer of at least PATH_MAX bytes when the caller supplies one; lstat
          // then examines the resolved path left in it.
          char resolved[PATH_MAX];
          struct stat info {};
          for (const std::string& path : f.status_paths) {
            benchmark::DoNotOptimize(::realpath(path.c_str(), resolved));
            benchmark::DoNotOptimize(::lstat(resolved, &info));
          }
        });
  }
  timer.report(state);
}
BENCHMARK(BM_SourceStatus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// The request body is empty because the folder comes from the scripted desktop. The anchor lists
// that same folder and authorizes the result in the same trust store that the service uses.
void BM_ChooseFolder(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = client_of(f);
  auto& trust = *f.service->app().state().source_trust;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { post(client, "/api/native/choose-folder", Json::object()); },
        [&] { benchmark::DoNotOptimize(trust.authorize(server::images_in_folder(f.desktop->folder))); });
  }
  timer.report(state);
}
BENCHMARK(BM_ChooseFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// The setup order matters: the untimed request has to come first, since the anchor takes its
// alignment from the cache entry which that request leaves behind.
void BM_CompositeCached(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = client_of(f);
  post(client, "/api/restore/composite-preview", f.composite);  // the alignment is now cached
  auto& cache = *f.service->app().state().restore_preview_alignment_cache;
  const auto alignment = cache.find(cache.keys().front());
  // The anchor's inputs at the working size, prepared once.
  const ::fixtures::ViewPair pair = ::fixtures::view_pair(
      {4000, 3000}, 7, ::fixtures::similarity(0.5, 2.0, {4000, 3000}, {2000, 1500}), {4000, 3000});
  // The pair is generated again with the arguments the Fixture constructor used, so both sides
  // work on the same pictures; change them together. 4000 x 3000 times 0.3 gives the 1200 x 900
  // used here.
  cv::Mat clean, wide;
  cv::resize(pair.clean, clean, {1200, 900}, 0, 0, cv::INTER_AREA);
  cv::resize(pair.wide, wide, {1200, 900}, 0, 0, cv::INTER_AREA);
  // cv::Mat takes rows before columns, so 900, 1200 matches the {1200, 900} width and height
  // above. A value of 255 throughout agrees with the InputAlpha::opaque passed below.
  const cv::Mat alpha(900, 1200, CV_8UC1, cv::Scalar(255));
  Json scaled = f.composite["params"];
  // The feather shrinks with the image: 41 * 0.3 = 12.3, taken as 12. The anchor keeps this one
  // value while the requests switch between 41 and 43.
  scaled["feather"] = 12;
  const core::Mapping params = core::value_from_json(scaled).as_mapping();
  const fs::path destination = f.files / "anchor.png";
  int feather = 41;
  bench::PairTimer timer;
  for (auto _ : state) {
    // The warm-up request used 41, so the first turn sends 43, the next 41, and no request repeats
    // the settings of the one before it.
    feather = feather == 41 ? 43 : 41;  // another setting, the same alignment
    Json body = f.composite;
    body["params"]["feather"] = feather;
    timer.alternate(
        state, [&] { post(client, "/api/restore/composite-preview", body); },
        [&] {
          const nodes::RestorePixels restored =
              nodes::restore_pixels(params, clean, wide, alpha, nodes::InputAlpha::opaque, alignment.get(),
                                    imaging::RestoreDiagnostics::drop);
          const nodes::FinalOutput output =
              nodes::finalize_restore_output(params, restored.image, restored.info, alpha, nodes::InputAlpha::opaque);
          benchmark::DoNotOptimize(image_io::write_proxy_png(image_io::to_bgra(output.bgra), destination, 1024));
        });
  }
  timer.report(state);
}
// UseManualTime makes the library report the times set on the state; the loop sets none itself, so
// they have to come from the timer it hands the state to. The count is fixed at 10, so the library
// doesn't search for one.
BENCHMARK(BM_CompositeCached)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

// The ratios are read from the reporter, so they can be printed only after the run. Each name
// passed to print_pair_ratio has to match its registered benchmark function, and the last argument
// is the goal for that ratio.
int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("source doors and the composite preview (%s)\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_SourceStatus", "status of 200 of 10,000 linked vs realpath + lstat", 2.0);
  bench::print_pair_ratio(reporter, "BM_ChooseFolder", "folder of 5,000 images vs list + one authorize", 1.1);
  bench::print_pair_ratio(reporter, "BM_CompositeCached", "cached 4000 x 3000 composite vs restore + PNG", 1.1);
  return 0;
}
