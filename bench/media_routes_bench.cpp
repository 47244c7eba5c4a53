// Side by side, on the real service over loopback, with its data root on a
// real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp) and then on /dev/shm:
// - POST /api/image/specs/batch of 100 `metadata_only` items (50 PNG, 50
//   JPEG) against libvips reading the same 100 headers in-process
//   (`vips_image_new_from_file`) and `vipsheader` reading them in one call;
// - POST /api/image/thumbnail of a 6000 x 4000 JPEG and of photographs of
//   512 to 868 pixels (JPEG, and one PNG), a fresh file each round (so every
//   round decodes and encodes), against libvips in-process
//   (`vips_thumbnail` to 320 x 320, centre crop, then `vips_jpegsave` at
//   quality 82 without chroma subsampling and without metadata: the file the
//   route writes) and against `vipsthumbnail -s 320x320 -m centre` writing a
//   quality-82 JPEG.
// In every round the three are timed one after the other, so a machine busy
// with other work slows all alike; each figure is the median wall time of its
// runs. The command-line tools' figures include their process start, as a
// caller of a tool pays it, which dominates for small files: the in-process
// libvips figure is the anchor to beat. Ours is the route over HTTP, and
// beside it the thumbnail code alone (`write_reference_thumbnail`) in-process.
//
//   build/bench/bench_media_routes [runs]   (default 7, small photographs 3x
//   as many; needs libvips-tools)
//
// Prints ratio = ours / theirs: below 1 means we are faster.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/random_ids.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_header.hpp"
#include "image_io/reference_thumbnail.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "sources/source_trust_store.hpp"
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

// libvips reading the header of each file, as vipsheader does, in-process.
bool vips_headers(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    VipsImage* image = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (image == nullptr) return false;
    const int facts = vips_image_get_width(image) + vips_image_get_height(image) + vips_image_get_bands(image);
    g_object_unref(image);
    if (facts <= 0) return false;
  }
  return true;
}

// libvips making the route's thumbnail in-process: 320 x 320 centre crop,
// JPEG quality 82 with 4:4:4 chroma and no metadata.
bool vips_thumbnail_file(const fs::path& source, const fs::path& destination) {
  VipsImage* thumbnail = nullptr;
  if (vips_thumbnail(source.c_str(), &thumbnail, 320, "height", 320, "crop", VIPS_INTERESTING_CENTRE, nullptr) != 0) {
    return false;
  }
  const int saved = vips_jpegsave(thumbnail, destination.c_str(), "Q", 82, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF,
                                  "strip", TRUE, nullptr);
  g_object_unref(thumbnail);
  return saved == 0;
}

struct Figures {
  std::vector<double> ours, in_process, tool;
  void print(const char* what, const char* tool_name, const char* target) const {
    const double o = median(ours), v = median(in_process), t = median(tool);
    std::printf("  %-40s ours %8.2f ms | libvips in-process %8.2f ms, ratio %.2f%s | %s %8.2f ms, ratio %.2f\n", what,
                o * 1e3, v * 1e3, o / v, target, tool_name, t * 1e3, o / t);
  }
};

struct Photo {
  std::string name;
  int width;
  int height;
  const char* format;  // "jpeg" or "png"
};

void measure_on(const tessary::bench::DataRoot& root, int runs) {
  const fs::path work = root.folder / ("tessary-media-bench-" + tessary::core::random_hex(6));
  const fs::path files = work / "files";
  fs::create_directories(files);
  std::printf("data root on %s (%s):\n", root.label, root.folder.c_str());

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
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);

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
  const auto post_batch = [&] {
    auto result = client.Post("/api/image/specs/batch", batch_body, "application/json");
    if (!result || result->status != 200) std::fprintf(stderr, "batch failed\n");
  };

  post_batch();  // warm-up
  vips_headers(headers);
  Figures batch;
  for (int round = 0; round < runs; ++round) {
    batch.ours.push_back(seconds(post_batch));
    batch.in_process.push_back(seconds([&] {
      if (!vips_headers(headers)) std::fprintf(stderr, "libvips header read failed\n");
    }));
    batch.tool.push_back(seconds([&] { run_quietly("vipsheader" + vips_arguments); }));
  }
  batch.print("image specs batch (100 metadata_only)", "vipsheader", "");

  const std::vector<Photo> photos = {{"6000x4000 JPEG", 6000, 4000, "jpeg"},
                                     {"868x512 JPEG", 868, 512, "jpeg"},
                                     {"768x576 JPEG", 768, 576, "jpeg"},
                                     {"512x680 JPEG", 512, 680, "jpeg"},
                                     {"800x600 PNG", 800, 600, "png"}};
  int serial = 0;
  for (const Photo& photo : photos) {
    const std::string extension = std::string(".") + (photo.format == std::string("png") ? "png" : "jpg");
    const fs::path original = work / ("photo" + extension);
    tessary::image_io::write_export(tessary::bench::test_picture(photo.width, photo.height), original,
                                    {.image_format = photo.format, .quality = 92});
    // A fresh file for every side of every round, so nothing is served from a
    // cache; all approved at once beforehand, as a user's sources are.
    const int rounds = photo.width * photo.height > 4'000'000 ? runs : runs * 3;
    std::vector<fs::path> copies;
    for (int i = 0; i < 4 * rounds + 3; ++i) {
      copies.push_back(files / ("photo-" + std::to_string(serial++) + extension));
      fs::copy_file(original, copies.back());
    }
    app->state().source_trust->authorize(copies);
    std::size_t next_copy = 0;
    const auto fresh = [&] { return copies.at(next_copy++); };
    // The route's choice: WebP for a file with an alpha band, else JPEG.
    const auto header = tessary::image_io::read_image_header(original);
    const bool alpha = header->has_alpha || header->transparency_entry;
    const auto ours_in_process = [&](const fs::path& source) {
      const fs::path out = work / ("ours-" + std::to_string(serial++) + (alpha ? ".webp" : ".jpg"));
      return seconds([&] { tessary::image_io::write_reference_thumbnail(source, *header, alpha, {}, out); });
    };
    const auto ours = [&](const fs::path& source) {
      const std::string body = tessary::core::to_compact_json(Json{{"path", source.string()}});
      return seconds([&] {
        auto result = client.Post("/api/image/thumbnail", body, "application/json");
        if (!result || result->status != 200) std::fprintf(stderr, "thumbnail failed\n");
      });
    };
    const auto in_process = [&](const fs::path& source) {
      const fs::path out = work / ("vips-" + std::to_string(serial++) + ".jpg");
      return seconds([&] {
        if (!vips_thumbnail_file(source, out)) std::fprintf(stderr, "libvips thumbnail failed\n");
      });
    };
    const auto tool = [&](const fs::path& source) {
      const fs::path out = work / ("vips-" + std::to_string(serial++) + ".jpg");
      return seconds([&] {
        run_quietly("vipsthumbnail '" + source.string() + "' -s 320x320 -m centre -o '" + out.string() + "[Q=82]'");
      });
    };
    ours(fresh());  // warm-up
    ours_in_process(fresh());
    in_process(fresh());
    Figures figures;
    std::vector<double> code;
    for (int round = 0; round < rounds; ++round) {
      figures.ours.push_back(ours(fresh()));
      code.push_back(ours_in_process(fresh()));
      figures.in_process.push_back(in_process(fresh()));
      figures.tool.push_back(tool(fresh()));
    }
    figures.print(("reference thumbnail, " + photo.name).c_str(), "vipsthumbnail", " (target <= 1.0)");
    std::printf("  %-40s ours in-process (write_reference_thumbnail) %8.2f ms, over libvips in-process %.2f\n", "",
                median(code) * 1e3, median(code) / median(figures.in_process));
  }

  server.stop();
  app->shutdown();
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (run_quietly("command -v vipsheader") != 0 || run_quietly("command -v vipsthumbnail") != 0) {
    std::fprintf(stderr, "missing vipsheader / vipsthumbnail: install libvips-tools (scripts/setup)\n");
    return 1;
  }
  if (VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "libvips did not start\n");
    return 1;
  }
  vips_cache_set_max(0);  // every round decodes: nothing is answered from libvips' operation cache
  for (const tessary::bench::DataRoot& root : tessary::bench::data_roots()) measure_on(root, runs);
  vips_shutdown();
  return 0;
}
