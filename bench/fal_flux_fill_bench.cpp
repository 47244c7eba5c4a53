// FLUX Fill's request images, as the fal image-to-image node prepares them.
//
// BM_FluxFillPreparation: `fal_flux_fill_images` of a 4096 x 4096 opaque
// 8-bit BGR source (smooth, so the pair fits the byte limit unshrunk) and a 4096 x 4096 mask plane (a soft-edged
// ellipse) — the mask made an opaque grey BGRA image, both prepared as one aligned PNG pair within the provider byte
// limit, each digested and written out as a Base64 data URL — against two PNG encodes of the same two images by the
// encoder the preparation uses (OpenCV's PNG writer at its default level).
// Goal: ratio at most 1.2.
//
// The load average is printed beside the figure: on a busy machine both
// sides slow down alike, but the ratio is only as good as the quiet.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "provider_frame/fal_image_edits.hpp"
#include "providers/provider_input_preparation.hpp"

namespace {

using namespace tessary;

constexpr int SIDE = 4096;

// A 4096 x 4096 opaque BGR picture of smooth shading and stripes, without
// sensor noise, so that the pair fits the provider byte limit unshrunk (the
// preparation refuses to shrink an edit mask).
const cv::Mat& source() {
  static const cv::Mat pixels = [] {
    cv::Mat out(SIDE, SIDE, CV_8UC3);
    for (int y = 0; y < SIDE; ++y) {
      auto* row = out.ptr<cv::Vec3b>(y);
      for (int x = 0; x < SIDE; ++x) {
        const double shade = 0.5 + 0.5 * std::sin(x / 211.0) * std::cos(y / 157.0);
        const bool stripe = ((x / 64) + (y / 96)) % 7 == 0;
        row[x] = cv::Vec3b(static_cast<std::uint8_t>(stripe ? 220 : 60 + 120 * (1.0 - shade)),
                           static_cast<std::uint8_t>(30 + 150 * (static_cast<double>(x + y) / (2 * SIDE))),
                           static_cast<std::uint8_t>(40 + 180 * shade));
      }
    }
    return out;
  }();
  return pixels;
}

const cv::Mat& mask_plane() {
  static const cv::Mat plane = [] {
    cv::Mat out(SIDE, SIDE, CV_8UC1, cv::Scalar(0));
    cv::ellipse(out, cv::Point(SIDE / 2, SIDE / 2), cv::Size(SIDE / 3, SIDE / 4), 0, 0, 360, cv::Scalar(255),
                cv::FILLED);
    cv::GaussianBlur(out, out, cv::Size(0, 0), 12);
    return out;
  }();
  return plane;
}

// The mask as the request carries it: the plane in B, G and R, alpha full.
const cv::Mat& mask_image() {
  static const cv::Mat image = [] {
    const cv::Mat opaque(SIDE, SIDE, CV_8UC1, cv::Scalar(255));
    cv::Mat out;
    cv::merge(std::vector<cv::Mat>{mask_plane(), mask_plane(), mask_plane(), opaque}, out);
    return out;
  }();
  return image;
}

void BM_FluxFillPreparation(benchmark::State& state) {
  (void)source();
  (void)mask_image();
  std::size_t sent = 0;
  std::size_t encoded = 0;
  bench::alternate_pair(
      state,
      [&] {
        const std::vector<std::string> urls = provider_frame::fal_flux_fill_images(source(), mask_plane());
        sent = urls[0].size() + urls[1].size();
        benchmark::DoNotOptimize(urls);
      },
      [&] {
        std::vector<unsigned char> a;
        std::vector<unsigned char> b;
        cv::imencode(".png", source(), a);
        cv::imencode(".png", mask_image(), b);
        encoded = a.size() + b.size();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
      });
  state.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
  state.counters["png_MB"] = static_cast<double>(encoded) / 1e6;
}
BENCHMARK(BM_FluxFillPreparation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// The preparation alone, given the mask already as the request carries it,
// beside the same two encodes: tells the preparation's share from ours.
void BM_AlignedPreparationOnly(benchmark::State& state) {
  (void)source();
  (void)mask_image();
  providers::PrepareOptions options;
  options.aligned = true;
  options.allowed_types = {"image/png"};
  bench::alternate_pair(
      state,
      [&] {
        benchmark::DoNotOptimize(providers::prepare_provider_images({source(), mask_image()}, options));
      },
      [&] {
        std::vector<unsigned char> a;
        std::vector<unsigned char> b;
        cv::imencode(".png", source(), a);
        cv::imencode(".png", mask_image(), b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
      });
}
BENCHMARK(BM_AlignedPreparationOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("load average: %s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_FluxFillPreparation", "FLUX Fill preparation 4096x4096 + mask", 1.2);
  bench::print_pair_ratio(reporter, "BM_AlignedPreparationOnly", "  of which the aligned preparation", 1.2);
  return 0;
}
