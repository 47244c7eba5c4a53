// Provider input encoders and preparation, each beside its plain counterpart
// in the same run.
//
// BM_BoundedPng: `bounded_png` of an 8192 x 8192 16-bit BGRA picture (512
// MiB) with the 16 MiB provider byte limit, against zlib at level 3 over the
// same filtered rows (taken from our own output, so both compress exactly
// the same bytes); ours adds the sample reordering, the filter choice and the
// chunk framing. Goal: ratio at most 1.15. Its peak resident memory beyond
// the picture is measured on its own afterwards (goal: within the byte limit
// + 8 MiB).
//
// BM_AdaptivePreparation: `prepare_provider_images` of a 24-megapixel opaque
// 8-bit photograph (6000 x 4000 BGRA, as the image store holds it) in
// adaptive mode with PNG and JPEG allowed, which sends the screened
// quality-90 4:4:4 JPEG, against libjpeg-turbo's own quality-90 4:4:4 encode
// of the same pixels plus one decode of it. Ours adds the optimised Huffman
// tables the copy is sent with (a second pass over the coefficients), the
// closeness screen, the check that alpha is full and the content digest;
// the ratio against the same encode with optimised tables is printed too.
// Goal: ratio at most 1.2.
//
// The load average is printed beside the figures: on a busy machine both
// sides slow down alike, but the ratio is only as good as the quiet.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>

#include <jpeglib.h>

#include "bench_support.hpp"
#include "core/byte_encoding.hpp"
#include "image_io/bounded_png.hpp"
#include "image_io/pixel_convert.hpp"
#include "providers/provider_input_preparation.hpp"

namespace {

using namespace tessary;

constexpr int PNG_SIDE = 8192;
constexpr std::uint64_t BYTE_LIMIT = 16 * 1024 * 1024;

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A 16-bit BGRA picture: the benchmark picture widened to 16 bits with a
// little noise in the low byte, and an alpha that is not all full.
const cv::Mat& wide_picture() {
  static const cv::Mat picture = [] {
    const image_io::PixelArray base = bench::test_picture(PNG_SIDE);
    const cv::Mat view(PNG_SIDE, PNG_SIDE, CV_8UC4, const_cast<std::uint8_t*>(base.data()));
    cv::Mat out;
    view.convertTo(out, CV_16UC4, 257.0);
    std::uint32_t state = 88172645u;
    for (int y = 0; y < out.rows; ++y) {
      auto* row = out.ptr<std::uint16_t>(y);
      for (int i = 0; i < out.cols * 4; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        if (i % 4 != 3) row[i] = static_cast<std::uint16_t>((row[i] & 0xFF00) | (state & 0x3F));
      }
      if (y % 512 == 0) row[3] = 0;
    }
    return out;
  }();
  return picture;
}

// The filtered rows of `bounded_png`'s stream: its IDAT data inflated.
std::string filtered_rows(const std::string& png) {
  std::string stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (png.compare(at + 4, 4, "IDAT") == 0) stream.append(png, at + 8, length);
    at += 12 + length;
  }
  const std::size_t expected = static_cast<std::size_t>(PNG_SIDE) * (PNG_SIDE * 8 + 1);
  return core::zlib_decompress_capped(stream, expected).bytes;
}

// zlib level 3 over `rows`, the output counted and dropped.
std::uint64_t deflate_level_3(const std::string& rows) {
  z_stream stream{};
  deflateInit(&stream, 3);
  std::vector<std::uint8_t> out(1 << 16);
  std::uint64_t total = 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
  stream.avail_in = static_cast<uInt>(rows.size());
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    status = deflate(&stream, Z_FINISH);
    total += out.size() - stream.avail_out;
  }
  deflateEnd(&stream);
  return total;
}

void BM_BoundedPng(benchmark::State& state) {
  const cv::Mat& picture = wide_picture();
  // One unbounded encode gives the filtered rows the reference compresses.
  const image_io::BoundedPng whole = image_io::bounded_png(picture, UINT64_MAX);
  const std::string rows = filtered_rows(*whole.bytes);
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(image_io::bounded_png(picture, BYTE_LIMIT).length); });
    timer.reference([&] { benchmark::DoNotOptimize(deflate_level_3(rows)); });
  }
  timer.report(state, static_cast<double>(picture.total() * 8));
  state.counters["png_MB"] = static_cast<double>(whole.length) / 1e6;
}
BENCHMARK(BM_BoundedPng)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

constexpr int PHOTO_WIDTH = 6000;
constexpr int PHOTO_HEIGHT = 4000;

const image_io::PixelArray& photograph() {
  static const image_io::PixelArray picture = bench::test_picture(PHOTO_WIDTH, PHOTO_HEIGHT);
  return picture;
}

// libjpeg-turbo alone: quality 90, 4:4:4, BGRX rows straight from the array.
std::vector<unsigned char> libjpeg_encode(const image_io::PixelArray& pixels, bool optimize) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(pixels.width());
  info.image_height = static_cast<JDIMENSION>(pixels.height());
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  info.comp_info[0].h_samp_factor = 1;
  info.comp_info[0].v_samp_factor = 1;
  info.optimize_coding = optimize ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.row(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<unsigned char> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// libjpeg-turbo decoding into BGR.
std::size_t libjpeg_decode(const std::vector<unsigned char>& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(info.output_width) * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels.size();
}

void BM_AdaptivePreparation(benchmark::State& state) {
  const image_io::PixelArray& picture = photograph();
  const cv::Mat view = image_io::mat_view(picture);
  providers::PrepareOptions options;
  options.adaptive = true;
  options.allowed_types = {"image/png", "image/jpeg"};
  bench::PairTimer plain;
  bench::PairTimer optimised;
  std::string type;
  for (auto _ : state) {
    plain.ours([&] { type = providers::prepare_provider_images({view}, options).front().content_type(); });
    plain.reference([&] { benchmark::DoNotOptimize(libjpeg_decode(libjpeg_encode(picture, false))); });
    optimised.ours([&] { benchmark::DoNotOptimize(providers::prepare_provider_images({view}, options).size()); });
    optimised.reference([&] { benchmark::DoNotOptimize(libjpeg_decode(libjpeg_encode(picture, true))); });
  }
  plain.report(state);
  state.counters["ratio_optimised"] = optimised.ratio();
  state.counters["sent_jpeg"] = type == "image/jpeg" ? 1 : 0;
}
BENCHMARK(BM_AdaptivePreparation)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  std::printf("load average before: %s\n", load_average().c_str());
  // Memory first, in a process that has not yet freed large blocks (which
  // the allocator would keep and hand out again without a page fault).
  {
    const cv::Mat& picture = wide_picture();
    const std::size_t before = bench::current_resident_bytes();
    bench::reset_peak_resident();
    benchmark::DoNotOptimize(image_io::bounded_png(picture, BYTE_LIMIT).length);
    const double added = static_cast<double>(bench::peak_resident_bytes()) - static_cast<double>(before);
    std::printf(
        "_bounded_png peak memory beyond the picture = %.1f MiB (goal <= %.1f MiB: byte limit + 8 MiB; picture "
        "%.1f MiB)\n",
        added / 1048576.0, (BYTE_LIMIT + 8 * 1048576.0) / 1048576.0,
        static_cast<double>(picture.total() * 8) / 1048576.0);
  }
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  if (const auto* png = reporter.counters("BM_BoundedPng")) {
    std::printf("_bounded_png / zlib level 3 over the same rows (8192 x 8192, 16-bit BGRA) = %.3f (goal <= 1.15)\n",
                png->at("ratio"));
  }
  if (const auto* prepared = reporter.counters("BM_AdaptivePreparation")) {
    std::printf(
        "adaptive preparation / libjpeg-turbo q90 4:4:4 encode + decode (6000 x 4000) = %.3f (goal <= 1.2); against "
        "the same with optimised tables = %.3f; sent a JPEG: %s\n",
        prepared->at("ratio"), prepared->at("ratio_optimised"), prepared->at("sent_jpeg") > 0 ? "yes" : "NO");
  }
  std::printf("load average after: %s\n", load_average().c_str());
  benchmark::Shutdown();
  return 0;
}
