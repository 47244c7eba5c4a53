// The compositor's render loop and paint rasteriser beside what they come
// down to, each pair timed in alternation in the same run (PairTimer):
// - twelve 2048 x 2048 layers in the twelve blend modes, rotated and scaled,
//   one with a shadow and one with a glow (their default blurs), on a 4096 x
//   4096 opaque canvas: `render_composite` against the OpenCV warps and blurs
//   alone (the same affine Lanczos warps onto the canvas and the same two
//   Gaussian blurs of a canvas alpha; goal <= 1.3), and against `vips
//   composite` of the same placed layers (our placed layers and effect images
//   written beforehand as .v files on a real disk; the `vips` command line's
//   wall time, process start, loading and writing its result included; goal
//   <= 2);
// - the direct path: one opaque 7680 x 4320 image exactly the canvas, against
//   copying its bytes (goal <= 1.5);
// - 2,000 version-4 strokes on a 2048 x 2048 surface, rasterised afresh,
//   against the OpenCV antialiased fills and blurs of the same ribbons alone
//   (goal <= 1.3); and a cached raster against hashing its document (the
//   cache key's cost; goal <= 1.2);
// - the banded, stoppable blur of a 4096 x 4096 float alpha with a glow's
//   default sigma (0.03 of the edge), its stop check asked between bands,
//   against OpenCV's one-call Gaussian blur of the same plane (goal <= 1.1).
//
//   build/bench/bench_compositor_render [--benchmark_filter=...]
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "creative/brush_ribbon.hpp"
#include "creative/cancellable_blur.hpp"
#include "creative/compositor_render.hpp"
#include "creative/paint_document.hpp"
#include "creative/paint_raster.hpp"
#include "image_io/pixel_convert.hpp"

namespace {

using namespace tessary;
using core::Json;
using creative::CompositorState;
using image_io::PixelArray;
namespace fs = std::filesystem;

constexpr int CANVAS = 4096;
constexpr int SOURCE = 2048;

// Shaded stripes with a soft round alpha edge, different per layer.
PixelArray layer_picture(int seed) {
  PixelArray out(SOURCE, SOURCE, 8);
  cv::parallel_for_(cv::Range(0, SOURCE), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::uint8_t* row = out.row(y);
      for (int x = 0; x < SOURCE; ++x) {
        const double shade = 0.5 + 0.5 * std::sin((x + 37 * seed) / 91.0) * std::cos((y - 11 * seed) / 57.0);
        const double dx = (x - SOURCE / 2.0) / (SOURCE / 2.0);
        const double dy = (y - SOURCE / 2.0) / (SOURCE / 2.0);
        const double edge = std::clamp((1.0 - std::hypot(dx, dy)) * 8.0, 0.0, 1.0);
        row[4 * x] = static_cast<std::uint8_t>(40 + 180 * shade);
        row[4 * x + 1] = static_cast<std::uint8_t>((seed * 19 + x / 16) % 256);
        row[4 * x + 2] = static_cast<std::uint8_t>(220 - 150 * shade);
        row[4 * x + 3] = static_cast<std::uint8_t>(std::lround(255 * (0.35 + 0.65 * edge)));
      }
    }
  });
  return out;
}

struct Scene {
  CompositorState state;
  std::vector<PixelArray> pictures;
  creative::LayerSources sources;
};

Scene& scene() {
  static Scene shared = [] {
    Scene out;
    Json layers = Json::array();
    for (int i = 0; i < 12; ++i) {
      Json layer = {{"layer_id", "l" + std::to_string(i)},
                    {"kind", "image"},
                    {"x", 0.25 + 0.05 * i},
                    {"y", 0.7 - 0.04 * i},
                    {"scale", 0.4 + 0.03 * i},
                    {"rotation", 8 + 27 * i},
                    {"blend_mode", std::string(creative::BLEND_MODES[i])}};
      if (i == 3) layer["effects"] = {{"shadow_enabled", true}};
      if (i == 7) layer["effects"] = {{"glow_enabled", true}};
      layers.push_back(layer);
    }
    out.state = CompositorState::from_dict(
        {{"version", 5},
         {"canvas", {{"width", CANVAS}, {"height", CANVAS}, {"background", {30, 30, 30, 255}}}},
         {"layers", layers}});
    for (int i = 0; i < 12; ++i) out.pictures.push_back(layer_picture(i));
    for (int i = 0; i < 12; ++i) out.sources.emplace("l" + std::to_string(i), &out.pictures[i]);
    return out;
  }();
  return shared;
}

// The affine matrix `warp_layer` places a layer with.
cv::Matx23d placement(const creative::Layer& layer, int width, int height) {
  const double tw = layer.scale * CANVAS;
  const double th = tw * height / width * layer.stretch;
  const double sx = tw / width;
  const double sy = th / height;
  const double theta = layer.rotation * CV_PI / 180.0;
  const double a = sx * std::cos(theta), b = -sy * std::sin(theta), c = sx * std::sin(theta), d = sy * std::cos(theta);
  const double cx = (width - 1.0) / 2.0, cy = (height - 1.0) / 2.0;
  return {a, b, layer.x * CANVAS - 0.5 - (a * cx + b * cy), c, d, layer.y * CANVAS - 0.5 - (c * cx + d * cy)};
}

// What the loop cannot do without: the twelve warps and the two blurs.
void warps_and_blurs() {
  Scene& s = scene();
  cv::Mat alpha(CANVAS, CANVAS, CV_32F, cv::Scalar(0.5));
  for (int i = 0; i < 12; ++i) {
    const creative::Layer& layer = s.state.layers[static_cast<std::size_t>(i)];
    cv::Mat placed;
    cv::warpAffine(image_io::mat_view(s.pictures[static_cast<std::size_t>(i)]), placed,
                   placement(layer, SOURCE, SOURCE), cv::Size(CANVAS, CANVAS), cv::INTER_LANCZOS4,
                   cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(placed.data);
    if (layer.effects.shadow_enabled || layer.effects.glow_enabled) {
      const double blur = layer.effects.shadow_enabled ? layer.effects.shadow_blur : layer.effects.glow_radius;
      // A fresh alpha each time, as a fresh render blurs a new mask.
      alpha.at<float>(i, i) = static_cast<float>(i);
      cv::Mat blurred;
      cv::GaussianBlur(alpha, blurred, cv::Size(0, 0), blur * CANVAS, blur * CANVAS);
      benchmark::DoNotOptimize(blurred.data);
    }
  }
}

// A render that misses the blur cache: the shadow's colour alpha is nudged,
// which changes no pixel the blur sees, so the layer offsets move by a hair
// instead (a new mask, hence a new blur).
int render_round = 0;
PixelArray fresh_render() {
  Scene& s = scene();
  CompositorState state = s.state;
  ++render_round;
  state.layers[3].x += 1e-9 * render_round;
  state.layers[7].x += 1e-9 * render_round;
  return creative::render_composite(state, s.sources);
}

void BM_RenderAgainstWarpsAndBlurs(benchmark::State& state) {
  scene();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([] { benchmark::DoNotOptimize(fresh_render().data()); });
    timer.reference(warps_and_blurs);
  }
  timer.report(state);
}
BENCHMARK(BM_RenderAgainstWarpsAndBlurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- against vips composite

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The placed layers, effect images included, bottom first, as .v files, and
// their vips blend modes.
struct VipsStack {
  fs::path folder;
  std::vector<fs::path> files;
  std::vector<std::string> modes;
};

// Raw RGBA bytes turned into vips' own format once, outside the timing, so
// the samples are exactly ours.
void write_v(const cv::Mat& bgra8, const fs::path& raw, const fs::path& v) {
  cv::Mat rgba;
  cv::cvtColor(bgra8, rgba, cv::COLOR_BGRA2RGBA);
  FILE* file = std::fopen(raw.c_str(), "wb");
  std::fwrite(rgba.data, 1, rgba.total() * rgba.elemSize(), file);
  std::fclose(file);
  run_command("vips rawload " + raw.string() + " " + v.string() + " " + std::to_string(rgba.cols) + " " +
              std::to_string(rgba.rows) + " 4 --format uchar --interpretation srgb");
  fs::remove(raw);
}

// The numbers of vips' blend modes (VipsBlendMode): its command line reads
// an array of modes as integers, not as their nicknames.
constexpr const char* VIPS_OVER = "2";
const char* vips_mode(creative::BlendMode mode) {
  static const std::array<const char*, 12> numbers = {VIPS_OVER, "14", "15", "16", "17", "18",
                                                      "19",      "20", "21", "22", "23", "24"};
  return numbers[static_cast<std::size_t>(mode)];
}

VipsStack& vips_stack() {
  static VipsStack shared = [] {
    VipsStack out;
    out.folder = bench::work_folder(bench::disk_root(), "compositor-vips");
    Scene& s = scene();
    const auto add = [&](const cv::Mat& bgra8, const std::string& mode) {
      const std::string name = "layer" + std::to_string(out.files.size());
      const fs::path v = out.folder / (name + ".v");
      write_v(bgra8, out.folder / (name + ".raw"), v);
      out.files.push_back(v);
      if (out.files.size() > 1) out.modes.push_back(mode);
    };
    add(cv::Mat(CANVAS, CANVAS, CV_8UC4, cv::Scalar(30, 30, 30, 255)), "");
    for (std::size_t i = 0; i < 12; ++i) {
      const creative::Layer& layer = s.state.layers[i];
      const PixelArray placed = creative::warp_layer(s.pictures[i], layer, CANVAS, CANVAS);
      if (layer.effects.shadow_enabled || layer.effects.glow_enabled) {
        std::vector<double> alpha(static_cast<std::size_t>(CANVAS) * CANVAS);
        for (std::size_t p = 0; p < alpha.size(); ++p) alpha[p] = placed.data()[4 * p + 3] / 255.0;
        const bool shadow = layer.effects.shadow_enabled;
        const creative::FloatImage effect =
            shadow ? creative::effect_image(
                         alpha, layer.effects.shadow_color, layer.effects.shadow_blur, CANVAS, CANVAS,
                         {.offset_x = layer.effects.shadow_offset_x, .offset_y = layer.effects.shadow_offset_y})
                   : creative::effect_image(alpha, layer.effects.glow_color, layer.effects.glow_radius, CANVAS, CANVAS,
                                            {.intensity = layer.effects.glow_intensity});
        const PixelArray effect8 = creative::to_pixels8(effect);
        add(image_io::mat_view(effect8), VIPS_OVER);
      }
      add(image_io::mat_view(placed), vips_mode(layer.blend_mode));
    }
    return out;
  }();
  return shared;
}

// Whether the command composited the stack.
bool vips_composite() {
  const VipsStack& stack = vips_stack();
  std::string command = "vips composite \"";
  for (std::size_t i = 0; i < stack.files.size(); ++i) command += (i ? " " : "") + stack.files[i].string();
  command += "\" " + (stack.folder / "out.v").string() + " \"";
  for (std::size_t i = 0; i < stack.modes.size(); ++i) command += (i ? " " : "") + stack.modes[i];
  command += "\"";
  if (run_command(command) == 0) return true;
  std::fprintf(stderr, "vips composite failed: %s\n", command.c_str());
  return false;
}

void BM_RenderAgainstVipsComposite(benchmark::State& state) {
  if (std::system("command -v vips >/dev/null 2>&1") != 0) {
    state.SkipWithError("missing vips: install libvips-tools");
    return;
  }
  // A reference that fails would time nothing: it must work once first.
  if (!vips_composite()) {
    state.SkipWithError("vips composite failed");
    return;
  }
  bench::PairTimer timer;
  bool composited = true;
  for (auto _ : state) {
    timer.ours([] { benchmark::DoNotOptimize(fresh_render().data()); });
    timer.reference([&] { composited = vips_composite() && composited; });
  }
  if (!composited) state.SkipWithError("vips composite failed");
  timer.report(state);
}
BENCHMARK(BM_RenderAgainstVipsComposite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- the direct path

void BM_DirectPathAgainstCopy(benchmark::State& state) {
  static PixelArray photo = [] {
    PixelArray out(4320, 7680, 8);
    for (std::size_t i = 0; i < out.size_bytes(); ++i)
      out.data()[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(i * 7);
    return out;
  }();
  const CompositorState canvas =
      CompositorState::from_dict({{"version", 4},
                                  {"canvas", {{"width", 7680}, {"height", 4320}}},
                                  {"layers", Json::array({{{"layer_id", "photo"}, {"kind", "image"}}})}});
  const creative::LayerSources sources = {{"photo", &photo}};
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(creative::render_composite(canvas, sources).data()); });
    timer.reference([&] {
      PixelArray copy(photo.height(), photo.width(), 8);
      std::memcpy(copy.data(), photo.data(), photo.size_bytes());
      benchmark::DoNotOptimize(copy.data());
    });
  }
  timer.report(state, static_cast<double>(photo.size_bytes()));
}
BENCHMARK(BM_DirectPathAgainstCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// ---- paint

constexpr int PAINT = 2048;

// 2,000 version-4 strokes of 40 points wandering over the surface.
Json strokes_document(int salt) {
  Json strokes = Json::array();
  for (int s = 0; s < 2000; ++s) {
    Json points = Json::array();
    for (int i = 0; i < 40; ++i) {
      const double t = i / 39.0;
      points.push_back(Json::array({0.05 + 0.9 * std::fmod(0.37 * s + 0.3 * t, 1.0),
                                    0.05 + 0.9 * std::fmod(0.61 * s + 0.2 * std::sin(6.0 * t + s) + 0.2, 1.0),
                                    0.5 + 0.5 * std::sin(t * 3.0)}));
    }
    strokes.push_back({{"mode", s % 2 ? "paint" : "brush"},
                       {"color", "#3366ff"},
                       {"size", 0.01 + 0.0001 * salt},
                       {"opacity", 0.8},
                       {"hardness", 0.5},
                       {"render_version", 4},
                       {"points", points}});
  }
  return creative::normalize_paint({{"width", PAINT}, {"height", PAINT}, {"strokes", strokes}});
}

// The ribbons' OpenCV work alone: one antialiased polygon fill per ribbon
// into a float coverage plane, blurred when the stroke is soft.
void ribbon_fills(const std::vector<std::vector<cv::Point>>& outlines) {
  cv::Mat surface = cv::Mat::zeros(PAINT, PAINT, CV_32F);
  for (std::size_t i = 0; i < outlines.size(); ++i) {
    cv::Mat coverage = cv::Mat::zeros(PAINT, PAINT, CV_8U);
    const cv::Rect box = cv::boundingRect(outlines[i]) & cv::Rect(0, 0, PAINT, PAINT);
    cv::fillPoly(coverage, std::vector<std::vector<cv::Point>>{outlines[i]}, cv::Scalar(255), cv::LINE_AA, 8);
    if (i % 2 == 0 && box.area() > 0) {
      cv::Mat roi = coverage(box);
      cv::GaussianBlur(roi, roi, cv::Size(0, 0), 2.0);
    }
    benchmark::DoNotOptimize(coverage.data);
  }
  benchmark::DoNotOptimize(surface.data);
}

std::vector<std::vector<cv::Point>> outlines_of(const Json& document) {
  std::vector<std::vector<cv::Point>> out;
  for (const Json& stroke : document.at("strokes")) {
    std::vector<cv::Point> outline;
    for (const Json& point : stroke.at("points")) {
      outline.emplace_back(static_cast<int>(point[0].get<double>() * PAINT * 256),
                           static_cast<int>(point[1].get<double>() * PAINT * 256));
    }
    for (auto it = stroke.at("points").rbegin(); it != stroke.at("points").rend(); ++it) {
      outline.emplace_back(static_cast<int>(((*it)[0].get<double>() * PAINT + 10) * 256),
                           static_cast<int>(((*it)[1].get<double>() * PAINT + 10) * 256));
    }
    out.push_back(std::move(outline));
  }
  return out;
}

void BM_PaintAgainstFillsAndBlurs(benchmark::State& state) {
  int salt = 0;
  const std::vector<std::vector<cv::Point>> outlines = outlines_of(strokes_document(0));
  bench::PairTimer timer;
  for (auto _ : state) {
    const Json document = strokes_document(++salt);  // a new document: never cached
    timer.ours([&] { benchmark::DoNotOptimize(creative::paint_pixels(document, PAINT, PAINT)->data()); });
    timer.reference([&] { ribbon_fills(outlines); });
  }
  timer.report(state);
}
BENCHMARK(BM_PaintAgainstFillsAndBlurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CachedPaintAgainstHashing(benchmark::State& state) {
  const Json document = strokes_document(0);
  creative::paint_pixels(document, PAINT, PAINT);
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(creative::paint_pixels(document, PAINT, PAINT)->data()); });
    timer.reference([&] { benchmark::DoNotOptimize(core::sha256_hex(core::to_canonical_json(document))); });
  }
  timer.report(state);
}
BENCHMARK(BM_CachedPaintAgainstHashing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BandedBlurAgainstOneCall(benchmark::State& state) {
  cv::Mat alpha(CANVAS, CANVAS, CV_32F);
  cv::RNG(7).fill(alpha, cv::RNG::UNIFORM, 0.0, 1.0);
  const double sigma = 0.03 * CANVAS;
  std::size_t asked = 0;
  cv::Mat ours;
  cv::Mat reference;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { creative::gaussian_blur(alpha, ours, sigma, cv::BORDER_DEFAULT, [&] { ++asked; }); });
    timer.reference([&] { cv::GaussianBlur(alpha, reference, cv::Size(0, 0), sigma, sigma); });
  }
  state.counters["checks"] = static_cast<double>(asked) / static_cast<double>(state.iterations());
  timer.report(state);
}
BENCHMARK(BM_BandedBlurAgainstOneCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void print_ratio(const bench::RecordingReporter& reporter, const char* name, const char* what, double goal) {
  for (const auto& [run, values] : reporter.all_counters()) {
    if (run.rfind(name, 0) != 0) continue;
    const auto ratio = values.find("ratio");
    if (ratio == values.end()) continue;
    std::printf("%s: ratio %.2f (goal <= %.1f; ours %.1f ms, reference %.1f ms; %s)\n", what, ratio->second, goal,
                values.at("ours_ms"), values.at("reference_ms"), bench::load_average().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  print_ratio(reporter, "BM_RenderAgainstWarpsAndBlurs", "render_composite / its warps and blurs", 1.3);
  print_ratio(reporter, "BM_RenderAgainstVipsComposite", "render_composite / vips composite", 2.0);
  print_ratio(reporter, "BM_DirectPathAgainstCopy", "direct path / copying the bytes", 1.5);
  print_ratio(reporter, "BM_PaintAgainstFillsAndBlurs", "2,000 strokes / their fills and blurs", 1.3);
  print_ratio(reporter, "BM_CachedPaintAgainstHashing", "cached raster / hashing its document", 1.2);
  tessary::bench::remove_work_folders();
  return 0;
}
