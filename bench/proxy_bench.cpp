// Side by side: the working-tier preview of a 6000 x 4000 JPEG written by
// `write_image_proxy` against `vips thumbnail` writing the same 1920-edge
// JPEG (quality 92, no chroma subsampling), in the same run. Our figure is
// the median of fresh writes (the preview folder is emptied before each, so
// every run decodes, resizes, encodes and publishes); the vips figure is the
// median wall time of the command, process start included.
//
//   build/bench/bench_proxy [runs]   (default 5; needs vips from libvips-tools)
//
// Prints ratio = ours / vips: below 1 means we are faster.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random_ids.hpp"
#include "executor/image_runtime.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "server/preview_proxy.hpp"
#include "storage/storage_locations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;

// Smooth shading, edges and a little noise, closer to a photograph than a
// flat gradient.
tessary::image_io::PixelArray picture() {
  tessary::image_io::PixelArray out(HEIGHT, WIDTH, 8);
  std::uint32_t state = 2463534242u;
  for (int y = 0; y < HEIGHT; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < WIDTH; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int noise = static_cast<int>(state & 15) - 8;
      const int band = ((x / 300) + (y / 300)) % 2 ? 40 : 0;
      row[x * 4 + 0] = static_cast<std::uint8_t>(std::clamp(x * 255 / WIDTH + noise, 0, 255));
      row[x * 4 + 1] = static_cast<std::uint8_t>(std::clamp(y * 255 / HEIGHT + band + noise, 0, 255));
      row[x * 4 + 2] = static_cast<std::uint8_t>(std::clamp(128 + band + noise, 0, 255));
      row[x * 4 + 3] = 255;
    }
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::system("command -v vips >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "missing vips: install libvips-tools (scripts/setup)\n");
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / ("tessary-proxy-bench-" + tessary::core::random_hex(6));
  fs::create_directories(work / "project");
  const fs::path input = work / "input.jpg";
  tessary::image_io::write_export(picture(), input, {.image_format = "jpeg", .quality = 92});

  auto paths = tessary::storage::TessaryPaths::create(work / "profile", {}, {}, false,
                                                      tessary::storage::ResourceLayout{work / "project", false});
  tessary::executor::ImageRuntime runtime(paths);
  tessary::server::ProxyIndex proxies({paths.previews});
  const auto image = runtime.services()->image_store.reference(input);

  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    for (const auto& entry : fs::directory_iterator(paths.previews)) fs::remove_all(entry.path());
    const auto start = Clock::now();
    tessary::server::write_image_proxy(image, runtime, proxies, "bench", "working");
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  const std::string command =
      "vips thumbnail '" + input.string() + "' '" + (work / "vips.jpg").string() + "[Q=92,subsample-mode=off]' 1920";
  std::vector<double> vips;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "vips thumbnail failed\n");
      return 1;
    }
    vips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fs::remove_all(work);

  const double ours_ms = median(ours);
  const double vips_ms = median(vips);
  std::printf("working preview of a %dx%d JPEG: ours %.1f ms, vips thumbnail %.1f ms, ratio %.2f (target <= 1.5)\n",
              WIDTH, HEIGHT, ours_ms, vips_ms, ours_ms / vips_ms);
  return 0;
}
