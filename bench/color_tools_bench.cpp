// The colour tools beside plain references measured in the same run, each
// printing its time, the reference's and the ratio:
// - ColorRamp on a 24 MP photo-like image (6000 x 4000) through a three-stop
//   ramp, against OpenCV computing the same luminance (cv::transform) and
//   mapping it through a table (cv::LUT at 8 bits; at 16 bits cv::LUT takes
//   no 16-bit input, so the luminance plane is looked up in a 65,536-entry
//   table by a plain loop); ours on one thread and on every core;
// - palette extraction of a 24 MP photo-like picture against gathering its
//   32,768 samples and converting them to L*a*b* once (cv::cvtColor on
//   floats);
// - the material swatch (1024 pixels, supersampled) on one thread against
//   its three environment lookups per ray alone, on one thread;
// - the "studio" palette sheet of 12 swatches (2048 x 1280) against cairo
//   drawing the same rounded cards and text runs on an image surface.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo/cairo.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "creative/material_swatch.hpp"
#include "creative/palette_extraction.hpp"
#include "creative/palette_render.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/color_ramp_image.hpp"

namespace {

using namespace tessary;
using image_io::PixelArray;
using Clock = std::chrono::steady_clock;

// 6000 x 4000 is 24,000,000 pixels, so a four-channel picture holds 96,000,000 samples. The photo,
// both palette sides and the 16-bit reference loop take their size from these two constants.
constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;

// The steady clock never runs backwards, so a system time change during a run cannot yield a
// negative duration.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both sides' mean times and their ratio.
void report(benchmark::State& state, double ours, double reference, const char* reference_name) {
  // Call this after the timing loop: the two arguments are sums over all iterations, and the
  // iteration count turns them into means. The ratio needs no such division because the count
  // cancels out. A ratio of 2 means our side took twice the reference's time.
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters[reference_name] = reference / n * 1e3;
  state.counters["ratio"] = ours / reference;
}

// Smooth gradients with noise: many distinct luminances, as a photograph has.
PixelArray photo(int depth) {
  PixelArray out(HEIGHT, WIDTH, depth);
  // A fixed seed gives the same picture on every run, so figures from different runs describe the
  // same input.
  std::uint32_t seed = 7;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      // A linear congruential step; the unsigned product wraps modulo 2^32 by definition, which
      // the generator relies on. The low bits of such a generator repeat quickly, so the noise
      // below is taken from the high ones.
      seed = seed * 1664525u + 1013904223u;
      const int jitter = static_cast<int>(seed >> 27);
      // The top five bits give a jitter of 0 to 31, shared by the three colours of a pixel. Each
      // gradient reaches 249, so the sum can pass 255 and the mask wraps it: 249 + 31 = 280
      // becomes 24. The order is blue, green, red, alpha, as the readers of this picture expect.
      const int values[4] = {(x / 24 + jitter) & 0xff, (y / 16 + jitter) & 0xff, ((x + y) / 40 + jitter) & 0xff, 255};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = 4 * (static_cast<std::size_t>(y) * WIDTH + x) + c;
        if (depth == 16) {
          // Multiplying by 257 repeats the byte in both halves, so 100 becomes 25,700. Another
          // eight bits of the generator then fill in values between those steps, up to 25,955
          // here; without them a 16-bit channel would hold no more than 256 distinct values.
          out.data16()[at] = static_cast<std::uint16_t>(values[c] * 257 + static_cast<int>(seed >> 24 & 0xff));
        } else {
          out.data()[at] = static_cast<std::uint8_t>(values[c]);
        }
      }
    }
  }
  return out;
}

// Arguments are the bit depth and the thread count. The picture, the ramp and the reference's
// table are all prepared before the loop, so neither side's time includes them.
void BM_ColorRamp(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));  // 0: every core
  const PixelArray image = photo(depth);
  const creative::RampEvaluator ramp(creative::normalize_ramp(core::value_from_json(core::parse_json(
      R"({"stops": [{"position": 0.0, "color": "#102040"}, {"position": 0.45, "color": "#d04020"},
                    {"position": 1.0, "color": "#fff0c0"}]})"))));
  // The reference's table: the same ramp at every code value.
  const int levels = depth == 16 ? 65536 : 256;
  // Only the table of the chosen depth is filled. The 16-bit one has an entry for each value a
  // 16-bit sample can take, which lets the loop below index it without a range check.
  std::vector<cv::Vec4b> table8(256);
  std::vector<std::array<std::uint16_t, 3>> table16(65536);
  for (int v = 0; v < levels; ++v) {
    // Dividing by levels - 1 rather than levels makes the last code value land exactly on position
    // 1.0. At 8 bits, value 115 gives 0.451, just past the middle stop at 0.45.
    const creative::RampColor c = ramp.evaluate(v / static_cast<double>(levels - 1));
    const double full = levels - 1;
    if (depth == 8) {
      // Rounding instead of truncating: a channel of 0.5 gives 127.5 and is stored as 128. The
      // channels go in as blue, green, red to match the pixel order, and the constant alpha of 255
      // equals the alpha of the 8-bit photo.
      table8[static_cast<std::size_t>(v)] = cv::Vec4b(static_cast<std::uint8_t>(std::lround(c.blue * full)),
                                                      static_cast<std::uint8_t>(std::lround(c.green * full)),
                                                      static_cast<std::uint8_t>(std::lround(c.red * full)), 255);
    } else {
      table16[static_cast<std::size_t>(v)] = {static_cast<std::uint16_t>(std::lround(c.blue * full)),
                                              static_cast<std::uint16_t>(std::lround(c.green * full)),
                                              static_cast<std::uint16_t>(std::lround(c.red * full))};
    }
  }
  // This header borrows the memory of table8 without copying it, so the vector must stay alive and
  // keep its size while the table is in use. Only the 8-bit branch reads it.
  const cv::Mat lut(1, 256, CV_8UC4, table8.data());
  // One row of four weights turns each pixel into a single channel, in blue, green, red, alpha
  // order. The weights add up to 1, so a grey of 100 stays 100, and alpha does not contribute.
  const cv::Matx<float, 1, 4> weights(0.0722f, 0.7152f, 0.2126f, 0.0f);
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The result stays alive until the iteration ends, after the reference's time has been added,
    // so freeing it is charged to neither side.
    const PixelArray mapped = nodes::color_ramp_pixels(image, ramp, {.threads = threads});
    benchmark::DoNotOptimize(mapped.data());
    ours += seconds_since(start);

    start = Clock::now();
    cv::Mat luminance;
    // The output keeps the depth of the input, which is why the 16-bit branch may read the
    // luminance rows as 16-bit values.
    cv::transform(image_io::mat_view(image), luminance, weights);
    if (depth == 8) {
      cv::Mat grey4;
      // cv::LUT looks up channel c of its input in channel c of a four-channel table, so the
      // single luminance channel is repeated four times first. The four array entries share one
      // buffer; merging is what writes the pixels out.
      cv::Mat planes[4] = {luminance, luminance, luminance, luminance};
      cv::merge(planes, 4, grey4);
      cv::Mat out;
      cv::LUT(grey4, lut, out);
      benchmark::DoNotOptimize(out.data);
    } else {
      cv::Mat out(HEIGHT, WIDTH, CV_16UC4);
      for (int y = 0; y < HEIGHT; ++y) {
        const auto* in = luminance.ptr<std::uint16_t>(y);
        auto* row = out.ptr<std::uint16_t>(y);
        // Starting three samples in, alpha[4 * x] is the alpha of pixel x. It is copied from the
        // source because the 16-bit table holds colours only.
        const auto* alpha = reinterpret_cast<const std::uint16_t*>(image.row(y)) + 3;
        for (int x = 0; x < WIDTH; ++x) {
          const auto& c = table16[in[x]];
          row[4 * x] = c[0];
          row[4 * x + 1] = c[1];
          row[4 * x + 2] = c[2];
          row[4 * x + 3] = alpha[4 * x];
        }
      }
      benchmark::DoNotOptimize(out.data);
    }
    reference += seconds_since(start);
  }
  report(state, ours, reference, "opencv_ms");
  // The bounds are only text in the label; nothing here compares the measured ratio with them.
  state.SetLabel(std::to_string(depth) + "-bit, 24 MP, " + (threads == 1 ? "one thread" : "every core") +
                 " (bound: 8-bit 3x, 16-bit 5x)");
}
// Each pair is depth and thread count, with 0 standing for every core. The fixed five iterations
// keep the library from choosing its own count, and the means are taken over those five.
BENCHMARK(BM_ColorRamp)
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Both sides read the same RGB buffer, which is built once before the loop, so the conversion from
// BGRA is not part of either time.
void BM_ExtractPalette(benchmark::State& state) {
  const PixelArray bgra = photo(8);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
  // Swaps blue and red and drops alpha, packing four bytes per pixel into three: 72,000,000 bytes
  // in all.
  for (std::size_t i = 0; i < static_cast<std::size_t>(WIDTH) * HEIGHT; ++i) {
    rgb[3 * i] = bgra.data()[4 * i + 2];
    rgb[3 * i + 1] = bgra.data()[4 * i + 1];
    rgb[3 * i + 2] = bgra.data()[4 * i];
  }
  // The view points into rgb, so that vector must not be resized or released while the loop runs.
  const creative::RgbImageView view{rgb.data(), HEIGHT, WIDTH, 3};
  constexpr std::size_t samples = 32768;
  const std::size_t total = static_cast<std::size_t>(WIDTH) * HEIGHT;
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto swatches = creative::extract_palette(view, {.count = 12});
    benchmark::DoNotOptimize(swatches.data());
    ours += seconds_since(start);

    start = Clock::now();
    cv::Mat picked(static_cast<int>(samples), 1, CV_32FC3);
    for (std::size_t k = 0; k < samples; ++k) {
      // Spreads the samples evenly from the first pixel to the last: k = 0 gives 0, k = 1 gives
      // 732 and k = 32,767 gives 23,999,999. The product reaches about 7.9e11, more than 32 bits
      // hold, so the arithmetic has to stay in std::size_t.
      const std::uint8_t* p = rgb.data() + 3 * (k * (total - 1) / (samples - 1));
      // For float input cv::cvtColor expects RGB between 0 and 1, hence the division by 255.
      picked.at<cv::Vec3f>(static_cast<int>(k)) = cv::Vec3f(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f);
    }
    cv::Mat lab;
    cv::cvtColor(picked, lab, cv::COLOR_RGB2Lab);
    benchmark::DoNotOptimize(lab.data);
    reference += seconds_since(start);
  }
  report(state, ours, reference, "lab_ms");
  state.SetLabel("24 MP, 12 colours (bound 6x)");
}
BENCHMARK(BM_ExtractPalette)->Unit(benchmark::kMillisecond)->Iterations(5);

// Argument 0 renders with null settings, labelled metallic, and argument 1 with glass. The
// reference does the same work for both, so the two ratios share one yardstick.
void BM_MaterialSwatch(benchmark::State& state) {
  const core::Json settings = core::parse_json(state.range(0) != 0 ? R"({"material": "glass"})" : "null");
  // 1024 pixels at 2 samples a side make 2048 rays a side, or 4,194,304 for the picture. Changing
  // the size or the supersampling in the render call means changing this too.
  constexpr int rays = 2048;
  // Directions like those of the shading: normals over a sphere, their
  // reflections and the glass's view through them.
  std::vector<double> normals(static_cast<std::size_t>(rays) * 3);
  std::vector<double> reflected(normals.size());
  std::vector<double> behind(normals.size());
  const std::vector<std::int64_t> shape = {rays, 3};
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto pixels = creative::render_material_swatch_rgba(settings, core::Json("#D6A247"), 1024, 2, 1);
    benchmark::DoNotOptimize(pixels.data());
    ours += seconds_since(start);

    start = Clock::now();
    for (int j = 0; j < rays; ++j) {
      // Rays go through cell centres, from top to bottom: row 0 has y = 0.99976 and the last row
      // -0.99976.
      const double y = 1.0 - (j + 0.5) / rays * 2.0;
      for (int i = 0; i < rays; ++i) {
        const double x = (i + 0.5) / rays * 2.0 - 1.0;
        // The corners of the square lie outside the sphere's disc. At x = y = 0.9 the difference
        // is -0.62; clamping it to 0 avoids the square root of a negative number, which would put
        // NaN into the directions.
        const double z = std::sqrt(std::max(0.0, 1.0 - x * x - y * y));
        const std::size_t at = static_cast<std::size_t>(i) * 3;
        normals[at] = x;
        normals[at + 1] = y;
        normals[at + 2] = z;
        // The mirror direction 2(n·v)n - v for a viewer along +z, where n·v is simply z. At the
        // centre, with z = 1, it points straight back as (0, 0, 1); at the rim, with z = 0, it is
        // (0, 0, -1).
        reflected[at] = 2 * z * x;
        reflected[at + 1] = 2 * z * y;
        reflected[at + 2] = 2 * z * z - 1.0;
        behind[at] = -0.24 * x;
        behind[at + 1] = -0.24 * y;
        behind[at + 2] = -1.0;
      }
      // Three lookups of a whole row each. The reference's time also covers filling the directions
      // above.
      benchmark::DoNotOptimize(creative::sample_studio_environment(normals, shape).data());
      benchmark::DoNotOptimize(creative::sample_studio_environment(reflected, shape).data());
      benchmark::DoNotOptimize(creative::sample_studio_environment(behind, shape).data());
    }
    reference += seconds_since(start);
  }
  report(state, ours, reference, "lookups_ms");
  state.SetLabel(std::string(state.range(0) != 0 ? "glass" : "metallic") +
                 " cylinder, 1024 px x2, one thread (bound 3x)");
}
BENCHMARK(BM_MaterialSwatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StudioSheet(benchmark::State& state) {
  core::Json document = {{"swatches", core::Json::array()}};
  std::vector<std::string> hexes;
  for (int i = 0; i < 12; ++i) {
    // Exactly room for '#', six digits and the terminating zero, so each channel must stay within
    // one byte. For i = 11 they are 220, 68 and 18, the last wrapped from 530. From i = 13 on, 20
    // * i would need a third digit and the text would be cut.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X", 20 * i, 255 - 17 * i, (90 + 40 * i) % 256);
    hexes.push_back(hex);
    document["swatches"].push_back({{"hex", hex}, {"name", "Swatch " + std::to_string(i + 1)}});
  }
  const creative::Palette palette = creative::Palette::from_json(document);
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    const PixelArray sheet = creative::render_palette(palette);
    benchmark::DoNotOptimize(sheet.data());
    ours += seconds_since(start);

    // The same ground, title, caption, 12 rounded cards in 4 x 3 and two
    // text runs under each, at the sheet's measures.
    start = Clock::now();
    // The surface is created and destroyed in each iteration within the timed part, just as our
    // side returns a new picture each time.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2048, 1280);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0xF4 / 255.0, 0xF2 / 255.0, 0xED / 255.0);
    cairo_paint(cr);
    cairo_select_font_face(cr, "Nimbus Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(cr, 0x16 / 255.0, 0x16 / 255.0, 0x1A / 255.0);
    cairo_set_font_size(cr, 48);
    // cairo places text by its baseline, not its top, so the font's height has to be allowed for
    // in y here and under the cards.
    cairo_move_to(cr, 110, 90 + 40);
    cairo_show_text(cr, "Color Palette");
    cairo_set_font_size(cr, 22);
    cairo_move_to(cr, 110, 1150);
    cairo_show_text(cr, "Follow the color palette.");
    // Four columns share what the side margins and three gaps leave: 1745 / 4 = 436.25 per slot,
    // with a card 392.625 wide centred in it.
    const double slot = (2048.0 - 180.0 - 3 * 41.0) / 4.0;
    const double card_w = slot * 0.9;
    const double card_h = 240.0;
    for (int i = 0; i < 12; ++i) {
      // Column is i % 4 and row is i / 4. Card 5 sits in column 1 of row 1, at x0 = 90 + 477.25 +
      // 21.8125 = 589.0625 and y0 = 260 + 370 = 630.
      const double x0 = 90.0 + (i % 4) * (slot + 41.0) + (slot - card_w) / 2.0;
      const double y0 = 260.0 + (i / 4) * (card_h + 89.0 + 41.0);
      const double r = 14.0;
      // Drawing text leaves a current point behind, and cairo_arc would draw a line from it to the
      // arc's start. A new sub-path drops that point.
      cairo_new_sub_path(cr);
      // Only the corners are drawn, clockwise from the top right. cairo joins each arc to the one
      // before with a straight line, and closing the path adds the top edge.
      cairo_arc(cr, x0 + card_w - r, y0 + r, r, -M_PI / 2, 0);
      cairo_arc(cr, x0 + card_w - r, y0 + card_h - r, r, 0, M_PI / 2);
      cairo_arc(cr, x0 + r, y0 + card_h - r, r, M_PI / 2, M_PI);
      cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
      // The same formulas as the hex codes above, so the two must change together for both sides
      // to fill the same colours.
      cairo_set_source_rgb(cr, (20 * i) / 255.0, (255 - 17 * i) / 255.0, ((90 + 40 * i) % 256) / 255.0);
      cairo_fill(cr);
      // Filling the card left its colour as the source, and the previous card left the regular
      // weight selected, so both are set again before the hex code is drawn.
      cairo_set_source_rgb(cr, 0x16 / 255.0, 0x16 / 255.0, 0x1A / 255.0);
      cairo_select_font_face(cr, "Nimbus Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, 29);
      cairo_move_to(cr, x0, y0 + card_h + 18 + 29);
      cairo_show_text(cr, hexes[static_cast<std::size_t>(i)].c_str());
      cairo_select_font_face(cr, "Nimbus Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 25);
      cairo_move_to(cr, x0, y0 + card_h + 57 + 25);
      cairo_show_text(cr, ("Swatch " + std::to_string(i + 1)).c_str());
    }
    // cairo requires a flush before the surface's memory is read directly, so that pending drawing
    // has reached it.
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    reference += seconds_since(start);
  }
  report(state, ours, reference, "cairo_ms");
  state.SetLabel("studio, 12 swatches, 2048 x 1280 (bound 1.5x)");
}
BENCHMARK(BM_StudioSheet)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
