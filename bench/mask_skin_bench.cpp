// The skin texture's synthetic path and guided selection's component choice,
// each beside the OpenCV call that anchors it, in the same run:
// - `skin_realism` of a 4096 x 4096 picture without a face against one
//   full-resolution cv::GaussianBlur of its float luma at sigma 8 (target at
//   most 8x); the 8192 x 8192 run against the 4096 one (target at most
//   4.5x, time linear in pixels); the run's peak resident memory (its input
//   included) against the picture's BGRA bytes (target at most 12x);
// - `select_subject_component` on a 4096 x 4096 map of a million specks
//   against cv::connectedComponentsWithStats alone (target at most 1.5x).
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/skin_texture.hpp"
#include "imaging/subject_guidance.hpp"

namespace {

using namespace tessary;

// A smooth skin-toned picture (no face), made once per size.
const cv::Mat& skin_picture(int side) {
  static std::map<int, cv::Mat> made;
  auto found = made.find(side);
  if (found != made.end()) return found->second;
  const image_io::PixelArray shading = bench::test_picture(side, side);
  cv::Mat bgr;
  cv::cvtColor(image_io::mat_view(shading), bgr, cv::COLOR_BGRA2BGR);
  // Pull the colours into a skin tone while keeping the shading.
  bgr.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
    const int level = (p[0] + p[1] + p[2]) / 3;
    p = cv::Vec3b(static_cast<std::uint8_t>(level * 0.55), static_cast<std::uint8_t>(level * 0.7),
                  static_cast<std::uint8_t>(std::min(255, level)));
  });
  return made.emplace(side, std::move(bgr)).first->second;
}

void BM_SkinSynthetic(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const cv::Mat& picture = skin_picture(side);
  bench::reset_peak_resident();
  const std::size_t before = bench::current_resident_bytes();
  for (auto _ : state) {
    imaging::RealismResult result = imaging::skin_realism(picture, {.amount = 0.65, .texture = 0.8});
    benchmark::DoNotOptimize(result.result.data);
  }
  const std::size_t peak = bench::peak_resident_bytes();
  const double held =
      static_cast<double>(peak - std::min(before, peak)) + static_cast<double>(picture.total() * picture.elemSize());
  state.counters["peak_rss_over_bgra"] = held / (static_cast<double>(side) * side * 4.0);
}
BENCHMARK(BM_SkinSynthetic)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LumaBlurSigma8(benchmark::State& state) {
  const cv::Mat& picture = skin_picture(4096);
  cv::Mat ycrcb, y8, luma;
  cv::cvtColor(picture, ycrcb, cv::COLOR_BGR2YCrCb);
  cv::extractChannel(ycrcb, y8, 0);
  y8.convertTo(luma, CV_32F);
  for (auto _ : state) {
    cv::Mat blurred;
    cv::GaussianBlur(luma, blurred, cv::Size(0, 0), 8.0);
    benchmark::DoNotOptimize(blurred.data);
  }
}
BENCHMARK(BM_LumaBlurSigma8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A million isolated specks, one at a seeded place in every 4 x 4 cell, and
// a painted band over part of them.
struct Specks {
  cv::Mat candidates;
  cv::Mat paint;
};

const Specks& specks() {
  static const Specks made = [] {
    Specks out{cv::Mat::zeros(4096, 4096, CV_8UC1), cv::Mat::zeros(4096, 4096, CV_8UC1)};
    cv::RNG rng(11);
    for (int y = 0; y < 4096; y += 4) {
      for (int x = 0; x < 4096; x += 4)
        out.candidates.at<std::uint8_t>(y + rng.uniform(0, 3), x + rng.uniform(0, 3)) = 1;
    }
    out.paint(cv::Rect(1000, 1500, 600, 300)).setTo(1);
    return out;
  }();
  return made;
}

void BM_ComponentChoice(benchmark::State& state) {
  const Specks& map = specks();
  for (auto _ : state) {
    cv::Mat chosen = imaging::select_subject_component(map.candidates, map.paint);
    benchmark::DoNotOptimize(chosen.data);
  }
}
BENCHMARK(BM_ComponentChoice)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ConnectedComponentsWithStats(benchmark::State& state) {
  const Specks& map = specks();
  for (auto _ : state) {
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(map.candidates, labels, stats, centroids, 8, CV_32S);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ConnectedComponentsWithStats)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double skin4 = reporter.real_time("BM_SkinSynthetic/4096");
  const double skin8 = reporter.real_time("BM_SkinSynthetic/8192");
  const double blur = reporter.real_time("BM_LumaBlurSigma8/min_time:1.000");
  if (skin4 > 0 && blur > 0)
    std::printf("skin synthetic 4096 / luma GaussianBlur sigma 8: %.2fx (target <= 8x)\n", skin4 / blur);
  if (skin4 > 0 && skin8 > 0) std::printf("skin synthetic 8192 / 4096: %.2fx (target <= 4.5x)\n", skin8 / skin4);
  for (const char* name : {"BM_SkinSynthetic/4096", "BM_SkinSynthetic/8192"}) {
    if (const auto* counters = reporter.counters(name)) {
      std::printf("%s peak RSS / BGRA bytes: %.2fx (target <= 12x)\n", name, counters->at("peak_rss_over_bgra"));
    }
  }
  const double choice = reporter.real_time("BM_ComponentChoice/min_time:2.000");
  const double labelling = reporter.real_time("BM_ConnectedComponentsWithStats/min_time:2.000");
  if (choice > 0 && labelling > 0) {
    std::printf("component choice / connectedComponentsWithStats: %.2fx (target <= 1.5x)\n", choice / labelling);
  }
  return 0;
}
