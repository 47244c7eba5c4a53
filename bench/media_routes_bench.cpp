// Side by side, on the real service over loopback:
// - POST /api/image/specs/batch of 100 `metadata_only` items (50 PNG, 50
//   JPEG) against `vipsheader` reading the same 100 files in one call;
// - POST /api/image/thumbnail of a 6000 x 4000 JPEG, a fresh file each round
//   (so every round decodes and encodes), against `vipsthumbnail -s 320x320
//   -m centre` writing a quality-82 JPEG of the same file.
// Each figure is the median wall time of its runs; the vips figures include
// process start, as a caller of the tool pays it.
//
//   build/bench/bench_media_routes [runs]   (default 7; needs libvips-tools)
//
// Prints ratio = ours / vips: below 1 means we are faster.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/random_ids.hpp"
#include "image_io/image_export.hpp"
#include "library/source_trust_store.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/loopback_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessary::core::Json;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Action>
double seconds(Action&& action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (run_quietly("command -v vipsheader") != 0 || run_quietly("command -v vipsthumbnail") != 0) {
    std::fprintf(stderr, "missing vipsheader / vipsthumbnail: install libvips-tools (scripts/setup)\n");
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / ("tessary-media-bench-" + tessary::core::random_hex(6));
  const fs::path files = work / "files";
  fs::create_directories(files);

  tessary::server::AppOptions options;
  options.data_root = work / "data";
  options.diagnostics_scope = "development";
  options.environment = tessary::storage::EnvironmentMap{};
  auto app = tessary::server::create_app(std::move(options));
  app->startup();
  tessary::server::HttpServer server(app->handler());
  const int port = server.bind(0);
  server.start();
  auto client = tessary::test::loopback_client(port);

  // 100 small opaque files, half PNG and half JPEG.
  const auto small = tessary::bench::test_picture(640, 480);
  std::vector<fs::path> headers;
  Json items = Json::array();
  std::string vips_arguments;
  for (int i = 0; i < 100; ++i) {
    const bool png = i % 2 == 0;
    const fs::path path = files / (std::to_string(i) + (png ? ".png" : ".jpg"));
    tessary::image_io::write_export(small, path, {.image_format = png ? "png" : "jpeg", .quality = 90});
    headers.push_back(path);
    items.push_back(Json{{"path", path.string()}, {"metadata_only", true}});
    vips_arguments += " '" + path.string() + "'";
  }
  app->state().source_trust->authorize(headers);
  const std::string batch_body = tessary::core::to_compact_json(Json{{"items", items}});

  std::vector<double> ours_batch;
  std::vector<double> vips_batch;
  for (int round = 0; round < runs; ++round) {
    ours_batch.push_back(seconds([&] {
      auto result = client.Post("/api/image/specs/batch", batch_body, "application/json");
      if (!result || result->status != 200) std::fprintf(stderr, "batch failed\n");
    }));
    vips_batch.push_back(seconds([&] { run_quietly("vipsheader" + vips_arguments); }));
  }

  // A large photograph, copied under a fresh name for every round.
  const fs::path original = work / "photo.jpg";
  tessary::image_io::write_export(tessary::bench::test_picture(6000, 4000), original, {.image_format = "jpeg", .quality = 92});
  std::vector<double> ours_thumbnail;
  std::vector<double> vips_thumbnail;
  for (int round = 0; round < runs; ++round) {
    const fs::path fresh = files / ("photo-" + std::to_string(round) + ".jpg");
    fs::copy_file(original, fresh);
    app->state().source_trust->authorize({fresh});
    const std::string body = tessary::core::to_compact_json(Json{{"path", fresh.string()}});
    ours_thumbnail.push_back(seconds([&] {
      auto result = client.Post("/api/image/thumbnail", body, "application/json");
      if (!result || result->status != 200) std::fprintf(stderr, "thumbnail failed\n");
    }));
    const fs::path out = work / ("vips-" + std::to_string(round) + ".jpg");
    vips_thumbnail.push_back(seconds([&] {
      run_quietly("vipsthumbnail '" + fresh.string() + "' -s 320x320 -m centre -o '" + out.string() + "[Q=82]'");
    }));
  }

  server.stop();
  app->shutdown();
  fs::remove_all(work);

  const double batch = median(ours_batch) / median(vips_batch);
  const double thumbnail = median(ours_thumbnail) / median(vips_thumbnail);
  std::printf("image specs batch (100 metadata_only): ours %.2f ms, vipsheader %.2f ms, ratio %.2f (target <= 0.5)\n",
              median(ours_batch) * 1e3, median(vips_batch) * 1e3, batch);
  std::printf("reference thumbnail (6000x4000 JPEG): ours %.2f ms, vipsthumbnail %.2f ms, ratio %.2f (target <= 1.0)\n",
              median(ours_thumbnail) * 1e3, median(vips_thumbnail) * 1e3, thumbnail);
  return 0;
}
