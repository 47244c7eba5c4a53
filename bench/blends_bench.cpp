// The multiband blend of two 4096 x 4096 float images beside OpenCV's
// MultiBandBlender with the same six bands (its inputs converted to its own
// 16-bit form and 8-bit masks beforehand, outside its timing), and the
// gradient-domain blend beside the bare seamless clone it is built on, at
// the same size and region. Prints both time ratios and the laplacian blend's
// peak memory beyond its inputs in bytes per pixel (goals: at most 1.0x,
// 48 bytes per pixel, and 2x).
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "bench_support.hpp"
#include "imaging/blends.hpp"
#include "imaging/numeric_rules.hpp"

namespace {

using namespace tessary;

constexpr int SIDE = 4096;

// Smooth shading with stripes, different per image.
cv::Mat picture(int side, double phase) {
  cv::Mat out(side, side, CV_32FC3);
  cv::parallel_for_(cv::Range(0, side), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec3f* row = out.ptr<cv::Vec3f>(y);
      for (int x = 0; x < side; ++x) {
        const float shade = static_cast<float>(0.5 + 0.5 * std::sin(x / 97.0 + phase) * std::cos(y / 61.0));
        const float stripe = ((x / 48 + y / 80) % 5 == 0) ? 60.0f : 0.0f;
        row[x] = cv::Vec3f(30 + 150 * shade + stripe, 200 - 120 * shade, 90 + stripe);
      }
    }
  });
  return out;
}

// The left part foreground, with a soft seam.
cv::Mat seam_mask(int side) {
  cv::Mat mask(side, side, CV_32FC1);
  for (int y = 0; y < side; ++y) {
    float* row = mask.ptr<float>(y);
    for (int x = 0; x < side; ++x) row[x] = std::clamp((side * 0.55f - x) / 64.0f, 0.0f, 1.0f);
  }
  return mask;
}

// A centred ellipse, as a placed image's composite region is.
cv::Mat region_mask(int side) {
  cv::Mat mask = cv::Mat::zeros(side, side, CV_32FC1);
  cv::ellipse(mask, {side / 2, side / 2}, {side * 3 / 8, side * 5 / 16}, 0, 0, 360, cv::Scalar(1.0), cv::FILLED);
  return mask;
}

struct Inputs {
  cv::Mat fore = picture(SIDE, 0.0);
  cv::Mat back = picture(SIDE, 1.7);
  cv::Mat seam = seam_mask(SIDE);
  cv::Mat region = region_mask(SIDE);
};

Inputs& inputs() {
  static Inputs shared;
  return shared;
}

void BM_LaplacianBlend(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(imaging::laplacian_blend(in.fore, in.back, in.seam, 6).data);
}
BENCHMARK(BM_LaplacianBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BlenderInputs {
  cv::Mat fore;
  cv::Mat back;
  cv::Mat fore_mask;
  cv::Mat back_mask;
};

BlenderInputs& blender_inputs() {
  static BlenderInputs shared = [] {
    const Inputs& in = inputs();
    BlenderInputs out;
    in.fore.convertTo(out.fore, CV_16SC3);
    in.back.convertTo(out.back, CV_16SC3);
    in.seam.convertTo(out.fore_mask, CV_8U, 255.0);
    out.back_mask = 255 - out.fore_mask;
    return out;
  }();
  return shared;
}

cv::Mat multiband_blender() {
  const BlenderInputs& in = blender_inputs();
  cv::detail::MultiBandBlender blender(false, 6, CV_32F);
  blender.prepare(cv::Rect(0, 0, SIDE, SIDE));
  blender.feed(in.fore, in.fore_mask, {0, 0});
  blender.feed(in.back, in.back_mask, {0, 0});
  cv::Mat result;
  cv::Mat result_mask;
  blender.blend(result, result_mask);
  return result;
}

void BM_MultiBandBlender(benchmark::State& state) {
  blender_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(multiband_blender().data);
}
BENCHMARK(BM_MultiBandBlender)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoissonBlend(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(imaging::poisson_blend(in.fore, in.back, in.region).data);
}
BENCHMARK(BM_PoissonBlend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SeamlessClone(benchmark::State& state) {
  const Inputs& in = inputs();
  const cv::Mat fore = imaging::truncate_to_u8(in.fore);
  const cv::Mat back = imaging::truncate_to_u8(in.back);
  cv::Mat solid;
  cv::compare(in.region, 0.5, solid, cv::CMP_GT);
  const cv::Rect box = cv::boundingRect(solid);
  const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
  for (auto _ : state) {
    cv::Mat clone;
    cv::seamlessClone(fore, back, solid, centre, clone, cv::NORMAL_CLONE);
    benchmark::DoNotOptimize(clone.data);
  }
}
BENCHMARK(BM_SeamlessClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The correction blur of the gradient-domain blend grows with the image
// (k = 2 x max(9, side / 12) + 1): the reduced blur at 1024, 2048 and 4096
// pixels' kernels on a 2048 x 2048 image, beside OpenCV's full blur at the
// two smaller ones.
cv::Mat& blur_input() {
  static cv::Mat shared = picture(2048, 0.4);
  return shared;
}

void BM_LargeGaussianBlur(benchmark::State& state) {
  const int ksize = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(imaging::large_gaussian_blur(blur_input(), ksize).data);
}
BENCHMARK(BM_LargeGaussianBlur)->Arg(171)->Arg(341)->Arg(683)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvGaussianBlur(benchmark::State& state) {
  const int ksize = static_cast<int>(state.range(0));
  for (auto _ : state) {
    cv::Mat out;
    cv::GaussianBlur(blur_input(), out, cv::Size(ksize, ksize), 0);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_OpenCvGaussianBlur)->Arg(171)->Arg(341)->Unit(benchmark::kMillisecond)->UseRealTime();

// A field of /proc/self/status in bytes.
long long status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The peak resident memory `work` adds to what is resident before it.
long long peak_added_bytes(const std::function<void()>& work) {
  const long long before = status_bytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  work();
  return status_bytes("VmHWM") - before;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double pixels = static_cast<double>(SIDE) * SIDE;
  const double ours = reporter.real_time("BM_LaplacianBlend/real_time");
  const double blender = reporter.real_time("BM_MultiBandBlender/real_time");
  if (ours > 0 && blender > 0) {
    std::printf("laplacian_blend / MultiBandBlender (6 bands, %d x %d) = %.2f (goal <= 1.00)\n", SIDE, SIDE,
                ours / blender);
    const long long ours_bytes = peak_added_bytes([] {
      benchmark::DoNotOptimize(imaging::laplacian_blend(inputs().fore, inputs().back, inputs().seam, 6).data);
    });
    const long long blender_bytes = peak_added_bytes([] { benchmark::DoNotOptimize(multiband_blender().data); });
    std::printf(
        "laplacian_blend peak memory beyond its inputs = %.1f bytes/pixel (goal <= 48); MultiBandBlender %.1f\n",
        ours_bytes / pixels, blender_bytes / pixels);
  }
  const double poisson = reporter.real_time("BM_PoissonBlend");
  const double clone = reporter.real_time("BM_SeamlessClone");
  if (poisson > 0 && clone > 0) {
    std::printf("poisson_blend / seamlessClone alone (%d x %d) = %.2f (goal <= 2.00)\n", SIDE, SIDE, poisson / clone);
  }
  benchmark::Shutdown();
  return 0;
}
