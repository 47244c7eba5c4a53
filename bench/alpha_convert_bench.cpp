// The Alpha Convert kernel on a 2048 x 2048 photo-like image with a mask of
// another size (so the mask is resized), at 8 and 16 bits, through the
// default ramp and through a cardinal HSV ramp; beside it, in the same run,
// the plain OpenCV pipeline of the same shape (resize the mask, take its
// luminance, multiply it into the alpha channel) with no ramp at all, and the
// ratio of the two.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "creative/alpha_kernels.hpp"
#include "image_io/pixel_convert.hpp"

namespace {

using namespace tessary;
using image_io::PixelArray;

constexpr int EDGE = 2048;
constexpr int MASK_EDGE = 1500;

// Smooth gradients with noise, so that neighbouring scalars rarely repeat.
PixelArray photo(int edge, int depth, std::uint32_t seed) {
  PixelArray out(edge, edge, depth);
  const int shift = depth == 16 ? 8 : 0;
  for (int y = 0; y < edge; ++y) {
    for (int x = 0; x < edge; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int jitter = static_cast<int>(seed >> 28);
      const int values[4] = {(x / 8 + jitter) & 0xff, (y / 8 + jitter) & 0xff, ((x + y) / 16) & 0xff, 255};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = 4 * (static_cast<std::size_t>(y) * edge + x) + c;
        if (depth == 16) {
          out.data16()[at] = static_cast<std::uint16_t>((values[c] << shift) | values[c]);
        } else {
          out.data()[at] = static_cast<std::uint8_t>(values[c]);
        }
      }
    }
  }
  return out;
}

creative::RampEvaluator ramp_of(const char* json_text) {
  return creative::RampEvaluator(creative::normalize_ramp(core::value_from_json(core::parse_json(json_text))));
}

void BM_ConvertAlpha(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const bool cubic_hsv = state.range(1) != 0;
  const PixelArray image = photo(EDGE, depth, 1);
  const PixelArray mask = photo(MASK_EDGE, depth, 2);
  const creative::RampEvaluator ramp =
      cubic_hsv ? ramp_of(R"({"stops": [{"position": 0, "color": "#000000"}, {"position": 0.3, "color": "#ff2000"},
                                        {"position": 0.7, "color": "#2080ff"}, {"position": 1, "color": "#ffffff"}],
                              "interpolation": "cardinal", "color_mode": "hsv", "hue_direction": "far"})")
                : creative::RampEvaluator(creative::normalize_ramp(creative::DEFAULT_RAMP()));
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    PixelArray result = creative::convert_alpha(image, mask, ramp);
    benchmark::DoNotOptimize(result.data());
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    cv::Mat grey;
    cv::Mat resized;
    cv::cvtColor(image_io::mat_view(mask), grey, cv::COLOR_BGRA2GRAY);
    grey.convertTo(grey, CV_64F, 1.0 / (depth == 16 ? 65535.0 : 255.0));
    cv::resize(grey, resized, cv::Size(EDGE, EDGE), 0, 0, cv::INTER_LINEAR);
    cv::Mat channels[4];
    cv::split(image_io::mat_view(image), channels);
    channels[3].convertTo(channels[3], CV_64F);
    cv::multiply(channels[3], resized, channels[3]);
    channels[3].convertTo(channels[3], channels[0].type());
    cv::Mat merged;
    cv::merge(channels, 4, merged);
    benchmark::DoNotOptimize(merged.data);
    reference += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["opencv_ms"] = reference / n * 1e3;
  state.counters["ratio"] = ours / reference;
  state.SetLabel(std::to_string(depth) + "-bit, " + (cubic_hsv ? "cardinal hsv" : "default ramp"));
}
BENCHMARK(BM_ConvertAlpha)->Args({8, 0})->Args({16, 0})->Args({8, 1})->Args({16, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
