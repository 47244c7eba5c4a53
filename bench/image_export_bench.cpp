// Exports of a 4096 x 4096 picture with an embedded workflow, as the job
// worker writes them: PNG (codec default compression), JPEG at quality 97 and
// WebP (codec defaults), each verified by reading the workflow back.
//
// `--write-input=<path>` writes the same picture as raw R, G, B, A bytes and
// exits, so that compare_image_export.sh can hand it to `vips copy`.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "image_io/image_export.hpp"
#include "image_io/pixel_array.hpp"

namespace {

using tessary::core::Json;
using tessary::image_io::ExportOptions;
using tessary::image_io::PixelArray;
namespace fs = std::filesystem;

constexpr int SIDE = 4096;

// Smooth shading, edges and a little sensor-like noise: closer to a photograph
// than a flat gradient, so the encoders do representative work.
const PixelArray& picture() {
  static const PixelArray pixels = tessary::bench::test_picture(SIDE);
  return pixels;
}

// A workflow of a typical size: a few dozen nodes with their parameters.
const Json& workflow() {
  static const Json value = [] {
    Json nodes = Json::array();
    for (int i = 0; i < 40; ++i) {
      Json node = Json::object();
      node["id"] = "node-" + std::to_string(i);
      node["type"] = i % 3 == 0 ? "provider_image" : "adjust_colour";
      node["params"] = Json::object({{"prompt", "A harbour at dusk, long exposure, soft light " + std::to_string(i)},
                                     {"strength", 0.35 + i * 0.01},
                                     {"seed", 1000 + i},
                                     {"path", "/home/user/Pictures/input-" + std::to_string(i) + ".png"}});
      node["position"] = Json::array({i * 220, (i % 5) * 140});
      nodes.push_back(std::move(node));
    }
    Json out = Json::object();
    out["version"] = 3;
    out["nodes"] = std::move(nodes);
    return out;
  }();
  return value;
}

fs::path output_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "bench-image-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

void export_as(benchmark::State& state, const std::string& format, int quality) {
  const PixelArray& pixels = picture();
  ExportOptions options;
  options.image_format = format;
  options.quality = quality;
  options.workflow = &workflow();
  const fs::path destination = output_folder() / ("export." + format);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessary::image_io::write_export(pixels, destination, options));
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(destination));
}

void BM_ExportPng(benchmark::State& state) { export_as(state, "png", 95); }
void BM_ExportJpeg97(benchmark::State& state) { export_as(state, "jpg", 97); }
void BM_ExportWebp(benchmark::State& state) { export_as(state, "webp", 95); }

BENCHMARK(BM_ExportPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJpeg97)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportWebp)->Unit(benchmark::kMillisecond)->UseRealTime();

int write_input(const char* path) {
  const PixelArray& pixels = picture();
  std::ofstream out(path, std::ios::binary);
  std::string row(static_cast<std::size_t>(SIDE) * 4, '\0');
  for (int y = 0; y < SIDE; ++y) {
    const std::uint8_t* in = pixels.row(y);
    for (int x = 0; x < SIDE; ++x) {
      row[4 * x + 0] = static_cast<char>(in[4 * x + 2]);
      row[4 * x + 1] = static_cast<char>(in[4 * x + 1]);
      row[4 * x + 2] = static_cast<char>(in[4 * x + 0]);
      row[4 * x + 3] = static_cast<char>(in[4 * x + 3]);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view WRITE_INPUT = "--write-input=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(WRITE_INPUT)) return write_input(argv[i] + WRITE_INPUT.size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(output_folder());
  return 0;
}
