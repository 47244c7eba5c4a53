// The crop, resize and colour-adjustment kernels on one 4096 x 4096 BGRA
// image in memory, at 8 and 16 bits, each timed side by side in the same run
// with its anchor computing the same shape of work into memory:
// - crop, Maximum Dimension Resize (0.5, 0.667 and 2x), Scale / Stretch
//   (0.5 and 2x), Levels and Curves against libvips 8.14 (vips_crop;
//   vips_resize; premultiply, resize, unpremultiply, cast, where the resize
//   is the box shrink at 0.5, the filter ours uses there, and vips_resize at
//   2x; vips_linear and pow; vips_maplut), with the vips operation cache off;
// - Color Correction against OpenCV's BGR -> HLS -> BGR round trip.
// Each row prints ours_ms, anchor_ms and their ratio.
//
// Before the timings the program runs every operation of ours once in a
// child process of its own and prints its peak resident memory against the
// larger of its input and output bytes (the children start before any
// worker thread exists, so each measures one operation from a clean start;
// "baseline" is a child that only builds the input).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips.h>

#include "bench_support.hpp"
#include "core/value.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/color_adjustment.hpp"
#include "imaging/crop.hpp"
#include "imaging/resize.hpp"

namespace {

using namespace tessary;
using image_io::PixelArray;

constexpr int EDGE = 4096;

// The shared test picture at 8 bits, or widened to 16 (v x 257), with an
// alpha that varies so premultiplication has work to do.
// The 16-bit picture is widened band by band, so that building it never
// holds more than the picture itself.
PixelArray picture(int depth) {
  constexpr int BAND = 256;
  const PixelArray band = bench::test_picture(BAND);
  PixelArray out(EDGE, EDGE, depth);
  for (int y = 0; y < EDGE; ++y) {
    for (int x = 0; x < EDGE; ++x) {
      const std::uint8_t* from = band.row(y % BAND) + 4 * (x % BAND);
      const std::uint8_t values[4] = {from[0], static_cast<std::uint8_t>(from[1] ^ (x / BAND)),
                                      static_cast<std::uint8_t>(from[2] ^ (y / BAND)),
                                      static_cast<std::uint8_t>(128 + (x ^ y) % 128)};
      for (int c = 0; c < 4; ++c) {
        if (depth == 16) {
          reinterpret_cast<std::uint16_t*>(out.row(y))[4 * x + c] = static_cast<std::uint16_t>(values[c] * 257);
        } else {
          out.row(y)[4 * x + c] = values[c];
        }
      }
    }
  }
  return out;
}

core::Mapping numbers(std::initializer_list<std::pair<const char*, double>> entries) {
  core::Mapping params;
  for (const auto& [name, value] : entries) params.set(name, core::Value(value));
  return params;
}

core::Mapping levels_params() { return numbers({{"black", 0.1}, {"white", 0.9}, {"gamma", 1.4}}); }

core::Mapping curves_params() {
  core::List points;
  for (const auto& [x, y] : {std::pair{0.0, 0.05}, std::pair{0.3, 0.4}, std::pair{0.7, 0.85}, std::pair{1.0, 0.95}}) {
    points.push_back(core::Value(core::List{core::Value(x), core::Value(y)}));
  }
  core::Mapping params;
  params.set("points", core::Value(std::move(points)));
  return params;
}

core::Mapping correction_params() {
  return numbers({{"hue", 0.2}, {"saturation", 0.3}, {"lightness", 0.05}, {"contrast", 0.1}, {"exposure", 0.3}});
}

int scaled(double scale) { return static_cast<int>(std::lround(EDGE * scale)); }

// ---- our operations, by name

struct Operation {
  std::string name;
  std::function<PixelArray(const PixelArray&)> run;
  double output_scale;    // output side over input side
  bool eight_bit_output;  // the output has 8-bit samples whatever the input
};

std::vector<Operation> operations() {
  return {
      {"crop",
       [](const PixelArray& in) {
         return imaging::crop_pixels(
             in, imaging::crop_rectangle(EDGE, EDGE, {.x = 0.1, .y = 0.1, .width = 0.8, .height = 0.8}));
       },
       0.8, false},
      {"resize_limit_0.5",
       [](const PixelArray& in) {
         return imaging::resize_bgra(in, scaled(0.5), scaled(0.5), imaging::ResizeFilter::AREA);
       },
       0.5, false},
      {"resize_limit_0.667",
       [](const PixelArray& in) {
         return imaging::resize_bgra(in, scaled(0.667), scaled(0.667), imaging::ResizeFilter::AREA);
       },
       0.667, false},
      {"resize_limit_2",
       [](const PixelArray& in) {
         return imaging::resize_bgra(in, scaled(2.0), scaled(2.0), imaging::ResizeFilter::LANCZOS);
       },
       2.0, false},
      {"scale_stretch_0.5",
       [](const PixelArray& in) { return imaging::resize_premultiplied_bgra(in, scaled(0.5), scaled(0.5)); }, 0.5,
       true},
      {"scale_stretch_2",
       [](const PixelArray& in) { return imaging::resize_premultiplied_bgra(in, scaled(2.0), scaled(2.0)); }, 2.0,
       true},
      {"levels", [](const PixelArray& in) { return imaging::apply_color_adjustment(in, "levels", levels_params()); },
       1.0, true},
      {"curves", [](const PixelArray& in) { return imaging::apply_color_adjustment(in, "curves", curves_params()); },
       1.0, true},
      {"color_correction",
       [](const PixelArray& in) {
         return imaging::apply_color_adjustment(in, "color_correction", correction_params());
       },
       1.0, true},
  };
}

const Operation& operation(const std::string& name) {
  static const std::vector<Operation> all = operations();
  for (const auto& op : all) {
    if (op.name == name) return op;
  }
  std::abort();
}

// ---- the anchors

VipsImage* vips_input(const PixelArray& in) {
  return vips_image_new_from_memory(in.data(), in.size_bytes(), in.width(), in.height(), 4,
                                    in.bit_depth() == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
}

// Computes `image` into memory and frees both.
void into_memory(VipsImage* image) {
  if (image == nullptr) vips_error_exit("vips operation");
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  if (memory == nullptr) vips_error_exit("vips write");
  benchmark::DoNotOptimize(memory);
  g_free(memory);
  g_object_unref(image);
}

// Unreferences every intermediate of a vips chain.
struct Chain {
  std::vector<VipsImage*> held;
  VipsImage* hold(VipsImage* image) {
    if (image == nullptr) vips_error_exit("vips operation");
    held.push_back(image);
    return image;
  }
  ~Chain() {
    for (auto* image : held) g_object_unref(image);
  }
};

void vips_anchor(const std::string& name, const PixelArray& in) {
  Chain chain;
  VipsImage* source = chain.hold(vips_input(in));
  VipsImage* out = nullptr;
  const double full = in.bit_depth() == 16 ? 65535.0 : 255.0;
  if (name == "crop") {
    vips_crop(source, &out, EDGE / 10, EDGE / 10, scaled(0.8), scaled(0.8), nullptr);
  } else if (name.starts_with("resize_limit_")) {
    const double scale = std::stod(name.substr(13));
    vips_resize(source, &out, scale, nullptr);
  } else if (name.starts_with("scale_stretch_")) {
    const double scale = std::stod(name.substr(14));
    VipsImage* premultiplied = nullptr;
    VipsImage* resized = nullptr;
    VipsImage* straight = nullptr;
    vips_premultiply(source, &premultiplied, "max_alpha", full, nullptr);
    if (scale < 1.0) {
      // Halving with pixel-area resampling averages 2 x 2 cells: libvips'
      // box shrink is that filter (its default resize reduces with Lanczos-3,
      // twelve taps a side, which would flatter ours).
      vips_shrink(chain.hold(premultiplied), &resized, 1.0 / scale, 1.0 / scale, nullptr);
    } else {
      // Enlarging, libvips resizes with its bicubic interpolator (4 x 4),
      // lighter than our Lanczos (8 x 8); it has no Lanczos enlargement.
      vips_resize(chain.hold(premultiplied), &resized, scale, nullptr);
    }
    vips_unpremultiply(chain.hold(resized), &straight, "max_alpha", full, nullptr);
    vips_cast(chain.hold(straight), &out, VIPS_FORMAT_UCHAR, nullptr);
  } else if (name == "levels") {
    // (v / full - black) / (white - black), clipped, to the power 1 / gamma,
    // back to 8 bits.
    const double a[4] = {1.0 / full / 0.8, 1.0 / full / 0.8, 1.0 / full / 0.8, 1.0 / full};
    const double b[4] = {-0.1 / 0.8, -0.1 / 0.8, -0.1 / 0.8, 0.0};
    VipsImage* linear = nullptr;
    VipsImage* powered = nullptr;
    VipsImage* scaled_back = nullptr;
    vips_linear(source, &linear, a, b, 4, nullptr);
    vips_pow_const1(chain.hold(linear), &powered, 1.0 / 1.4, nullptr);
    vips_linear1(chain.hold(powered), &scaled_back, 255.0, 0.0, nullptr);
    vips_cast(chain.hold(scaled_back), &out, VIPS_FORMAT_UCHAR, nullptr);
  } else if (name == "curves") {
    // A 256-entry table applied by vips_maplut; 16-bit input is first
    // reduced to its high byte, as ours is.
    static VipsImage* lut = [] {
      static std::uint8_t entries[256];
      for (int i = 0; i < 256; ++i) entries[i] = static_cast<std::uint8_t>(255 - i / 2);
      return vips_image_new_from_memory(entries, sizeof entries, 256, 1, 1, VIPS_FORMAT_UCHAR);
    }();
    VipsImage* eight = source;
    if (in.bit_depth() == 16) {
      VipsImage* shifted = nullptr;
      VipsImage* cast = nullptr;
      vips_rshift_const1(source, &shifted, 8.0, nullptr);
      vips_cast(chain.hold(shifted), &cast, VIPS_FORMAT_UCHAR, nullptr);
      eight = chain.hold(cast);
    }
    vips_maplut(eight, &out, lut, nullptr);
  }
  into_memory(out);
}

// The HLS round trip of an 8-bit BGR image prepared before the clock runs.
void opencv_hls_anchor(const cv::Mat& bgr) {
  cv::Mat hls;
  cv::Mat back;
  cv::cvtColor(bgr, hls, cv::COLOR_BGR2HLS);
  cv::cvtColor(hls, back, cv::COLOR_HLS2BGR);
  benchmark::DoNotOptimize(back.data);
}

void BM_ImageOperation(benchmark::State& state, const std::string& name) {
  const int depth = static_cast<int>(state.range(0));
  const PixelArray input = picture(depth);
  const Operation& op = operation(name);
  const cv::Mat bgr = name == "color_correction" ? image_io::split_bgr_alpha_u8(input).bgr : cv::Mat();
  auto run_anchor = [&] {
    if (name == "color_correction") {
      opencv_hls_anchor(bgr);
    } else {
      vips_anchor(name, input);
    }
  };
  // One untimed round of each side first: thread pools start and the
  // allocator settles outside the timings.
  benchmark::DoNotOptimize(op.run(input).data());
  run_anchor();
  double ours = 0.0;
  double anchor = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    PixelArray result = op.run(input);
    benchmark::DoNotOptimize(result.data());
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result = PixelArray();

    start = std::chrono::steady_clock::now();
    run_anchor();
    anchor += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["anchor_ms"] = anchor / n * 1e3;
  state.counters["ratio"] = ours / anchor;
  state.SetLabel(std::to_string(depth) + "-bit vs " +
                 (name == "color_correction" ? "OpenCV HLS round trip" : "libvips"));
}

// ---- peak memory, one child per operation

struct Peak {
  std::string name;
  int depth;
  double peak_mb;
  double bound_mb;
};

double child_peak_mb(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void print_peaks() {
  std::printf("Peak resident memory, one process per operation (4096 x 4096 BGRA input)\n");
  std::printf("%-22s %5s %10s %14s %7s %7s\n", "operation", "depth", "peak MB", "max(in,out) MB", "ratio", "target");
  for (const int depth : {8, 16}) {
    const double baseline = child_peak_mb([&] { benchmark::DoNotOptimize(picture(depth).data()); });
    std::printf("%-22s %5d %10.1f\n", "baseline", depth, baseline);
    for (const Operation& op : operations()) {
      const double input_mb = static_cast<double>(EDGE) * EDGE * 4 * (depth / 8) / 1048576.0;
      const double side = std::lround(EDGE * op.output_scale);
      const double output_mb = side * side * 4 * (op.eight_bit_output ? 1 : depth / 8) / 1048576.0;
      const double bound = std::max(input_mb, output_mb);
      const double peak = child_peak_mb([&] {
        const PixelArray input = picture(depth);
        PixelArray out = op.run(input);
        benchmark::DoNotOptimize(out.data());
      });
      const double target = op.name.starts_with("scale_stretch") ? 4.0 : 3.0;
      std::printf("%-22s %5d %10.1f %14.1f %7.2f %7.1f\n", op.name.c_str(), depth, peak, bound, peak / bound, target);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool peaks = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-peaks") {
      peaks = false;
      continue;
    }
    args.push_back(argv[i]);
  }
  // Children fork before any worker thread of OpenCV or vips exists.
  if (peaks) print_peaks();
  if (VIPS_INIT(argv[0]) != 0) vips_error_exit("vips init");
  vips_cache_set_max(0);
  for (const Operation& op : operations()) {
    benchmark::RegisterBenchmark(("BM_" + op.name).c_str(), BM_ImageOperation, op.name)
        ->Arg(8)
        ->Arg(16)
        // Quick operations run more rounds, so a busy machine's noise
        // averages out; the enlargements take seconds each.
        ->Iterations(op.output_scale > 1.0 ? 3 : 10)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  vips_shutdown();
  return 0;
}
