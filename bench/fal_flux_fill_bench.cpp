// FLUX Fill's request images, as the fal image-to-image node prepares them.
//
// BM_FluxFillPreparation: `fal_flux_fill_images` of a 4096 x 4096 opaque
// 8-bit BGR source and a 4096 x 4096 mask plane (a soft-edged ellipse) —
// the mask made an opaque grey BGRA image, both prepared as one aligned PNG
// pair within the provider byte limit, each digested and written out as a
// Base64 data URL — against two PNG encodes of the same two images by the
// encoder the preparation uses (OpenCV's PNG writer at its default level).
// Goal: ratio at most 1.2.
//
// The load average is printed beside the figure: on a busy machine both
// sides slow down alike, but the ratio is only as good as the quiet.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "providers/fal_image_edits.hpp"

namespace {

using namespace tessary;

constexpr int kSide = 4096;

const cv::Mat& source() {
  static const cv::Mat pixels = [] {
    const image_io::PixelArray picture = bench::test_picture(kSide);
    const cv::Mat view(kSide, kSide, CV_8UC4, const_cast<std::uint8_t*>(picture.data()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }();
  return pixels;
}

const cv::Mat& mask_plane() {
  static const cv::Mat plane = [] {
    cv::Mat out(kSide, kSide, CV_8UC1, cv::Scalar(0));
    cv::ellipse(out, cv::Point(kSide / 2, kSide / 2), cv::Size(kSide / 3, kSide / 4), 0, 0, 360, cv::Scalar(255),
                cv::FILLED);
    cv::GaussianBlur(out, out, cv::Size(0, 0), 12);
    return out;
  }();
  return plane;
}

// The mask as the request carries it: the plane in B, G and R, alpha full.
const cv::Mat& mask_image() {
  static const cv::Mat image = [] {
    const cv::Mat opaque(kSide, kSide, CV_8UC1, cv::Scalar(255));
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
  bench::alternate_pair(
      state,
      [&] {
        const std::vector<std::string> urls = providers::fal_flux_fill_images(source(), mask_plane());
        sent = urls[0].size() + urls[1].size();
        benchmark::DoNotOptimize(urls);
      },
      [&] {
        std::vector<unsigned char> a;
        std::vector<unsigned char> b;
        cv::imencode(".png", source(), a);
        cv::imencode(".png", mask_image(), b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
      });
  state.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
}
BENCHMARK(BM_FluxFillPreparation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("load average: %s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_FluxFillPreparation", "FLUX Fill preparation 4096x4096 + mask", 1.2);
  return 0;
}
