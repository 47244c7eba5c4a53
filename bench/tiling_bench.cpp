// The tiling kernels at full size: a 4096 x 4096 source at scale 2 on a 4 x 4
// grid. Side by side in the same run:
// - `cut_tiles` against OpenCV's Lanczos resize of the same crops (target at
//   most 1.2x);
// - `stitch` against OpenCV's feather blender fed the same tiles (target at
//   most 0.5x), with the stitch's peak resident memory against tiles plus
//   output (target at most 2x);
// - the minimum-norm colour offsets of a 32 x 32 grid (target within 50 ms).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "bench_support.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/tile_colour.hpp"
#include "imaging/tile_plan.hpp"
#include "imaging/tile_stitching.hpp"

namespace {

using namespace tessary;
using image_io::PixelArray;

constexpr int EDGE = 4096;

const PixelArray& source() {
  static const PixelArray picture = bench::test_picture(EDGE);
  return picture;
}

const imaging::TilePlan& plan() {
  static const imaging::TilePlan planned = imaging::plan_tiles(EDGE, EDGE, {.scale = 2.0, .columns = 4, .rows = 4});
  return planned;
}

const imaging::TileSet& tiles() {
  static const imaging::TileSet cut = imaging::cut_tiles(source(), plan());
  return cut;
}

void BM_CutTiles(benchmark::State& state) {
  for (auto _ : state) {
    imaging::TileSet cut = imaging::cut_tiles(source(), plan());
    benchmark::DoNotOptimize(cut.size());
  }
}
BENCHMARK(BM_CutTiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ResizeCropsLanczos(benchmark::State& state) {
  const cv::Mat whole = image_io::mat_view(source());
  for (auto _ : state) {
    std::vector<cv::Mat> out;
    for (const auto& tile : plan().tiles) {
      cv::Mat resized;
      cv::resize(whole(cv::Rect(int(tile.src_x), int(tile.src_y), int(tile.src_w), int(tile.src_h))), resized,
                 cv::Size(int(tile.valid_width()), int(tile.valid_height())), 0, 0, cv::INTER_LANCZOS4);
      out.push_back(std::move(resized));
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResizeCropsLanczos)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Stitch(benchmark::State& state) {
  const imaging::TileSet& bound = tiles();
  std::size_t tile_bytes = 0;
  for (const auto& tile : bound) tile_bytes += tile.pixels.size_bytes();
  const std::size_t output_bytes = static_cast<std::size_t>(plan().output_width * plan().output_height * 4);
  bench::reset_peak_resident();
  const std::size_t before = bench::peak_resident_bytes();
  for (auto _ : state) {
    PixelArray stitched = imaging::stitch(bound, plan());
    benchmark::DoNotOptimize(stitched.data());
  }
  state.counters["peak_rss_over_tiles_and_output"] =
      static_cast<double>(std::max(bench::peak_resident_bytes(), before)) /
      static_cast<double>(tile_bytes + output_bytes);
}
BENCHMARK(BM_Stitch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FeatherBlender(benchmark::State& state) {
  // The blender takes BGR tiles of their valid size with a mask each.
  std::vector<cv::Mat> bgr;
  for (const auto& record : plan().tiles) {
    const cv::Mat valid = image_io::mat_view(*tiles().find(record.name))(
        cv::Rect(0, 0, int(record.valid_width()), int(record.valid_height())));
    cv::Mat three;
    cv::cvtColor(valid, three, cv::COLOR_BGRA2BGR);
    bgr.push_back(three);
  }
  for (auto _ : state) {
    cv::detail::FeatherBlender blender(0.02f);
    blender.prepare(cv::Rect(0, 0, int(plan().output_width), int(plan().output_height)));
    for (std::size_t i = 0; i < bgr.size(); ++i) {
      const auto& record = plan().tiles[i];
      cv::Mat short_tile;
      bgr[i].convertTo(short_tile, CV_16SC3);
      blender.feed(short_tile, cv::Mat(bgr[i].size(), CV_8U, cv::Scalar(255)),
                   cv::Point(int(record.out_x0), int(record.out_y0)));
    }
    cv::Mat result;
    cv::Mat result_mask;
    blender.blend(result, result_mask);
    benchmark::DoNotOptimize(result.data);
  }
}
BENCHMARK(BM_FeatherBlender)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ColourSolve32(benchmark::State& state) {
  std::vector<imaging::OffsetEquation> equations;
  for (std::size_t r = 0; r < 32; ++r) {
    for (std::size_t c = 0; c < 32; ++c) {
      const std::size_t i = r * 32 + c;
      const double level = static_cast<double>((i * 37) % 23) - 11.0;
      if (c + 1 < 32) equations.push_back({i, i + 1, {level, -level, 0.5 * level}});
      if (r + 1 < 32) equations.push_back({i, i + 32, {-level, level, 2.0}});
    }
  }
  for (auto _ : state) {
    auto offsets = imaging::minimum_norm_offsets(1024, equations);
    benchmark::DoNotOptimize(offsets.data());
  }
}
BENCHMARK(BM_ColourSolve32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double cut = reporter.real_time("BM_CutTiles/min_time:2.000");
  const double resize = reporter.real_time("BM_ResizeCropsLanczos/min_time:2.000");
  const double stitch = reporter.real_time("BM_Stitch");
  const double feather = reporter.real_time("BM_FeatherBlender");
  if (cut > 0 && resize > 0)
    std::printf("cut_tiles / Lanczos resize of the crops: %.2fx (target <= 1.2x)\n", cut / resize);
  if (stitch > 0 && feather > 0) std::printf("stitch / FeatherBlender: %.2fx (target <= 0.5x)\n", stitch / feather);
  if (const auto* counters = reporter.counters("BM_Stitch")) {
    std::printf("stitch peak RSS / (tiles + output): %.2fx (target <= 2x)\n",
                counters->at("peak_rss_over_tiles_and_output"));
  }
  const double solve = reporter.real_time("BM_ColourSolve32");
  if (solve > 0) std::printf("32 x 32 colour solve: %.3f ms (target <= 50 ms)\n", solve);
  return 0;
}
