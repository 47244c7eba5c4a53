#include "creative/brush_ribbon.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::creative {
namespace {

using core::Json;

BrushStroke stroke_of(const std::vector<std::array<double, 3>>& points, double size, double hardness = 1.0,
                      double opacity = 1.0, double taper = 0.0, const char* mode = "paint") {
  Json list = Json::array();
  for (const auto& p : points) list.push_back(Json::array({p[0], p[1], p[2]}));
  return BrushStroke::from_json(Json{{"mode", mode},
                                     {"color", "#FF8000"},
                                     {"size", size},
                                     {"opacity", opacity},
                                     {"hardness", hardness},
                                     {"points", list},
                                     {"render_version", 4},
                                     {"taper", taper},
                                     {"opacity_mode", "stroke"}});
}

double max_alpha(const FloatImage& surface) {
  double most = 0.0;
  for (std::size_t p = 0; p < surface.pixel_count(); ++p) most = std::max(most, surface.samples[4 * p + 3]);
  return most;
}

TEST(BrushStroke, ReadsTheNormalizedStroke) {
  const BrushStroke stroke = stroke_of({{0.1, 0.2, 0.3}}, 0.05, 0.4, 0.6, 0.5, "restore");
  EXPECT_EQ(stroke.mode, StrokeMode::restore);
  EXPECT_EQ(stroke.render_version, 4);
  EXPECT_DOUBLE_EQ(stroke.color[2], 1.0);
  EXPECT_DOUBLE_EQ(stroke.color[1], 128.0 / 255.0);
  EXPECT_DOUBLE_EQ(stroke.color[0], 0.0);
  EXPECT_EQ(stroke_paint_color(stroke, false), (std::array<double, 3>{1.0, 1.0, 1.0}));
  EXPECT_THROW(BrushStroke::from_json(Json{{"points", Json::array({Json::array({1})})}}), ValueError);
  EXPECT_THROW(BrushStroke::from_json(Json::array()), ValueError);
}

TEST(RibbonPoints, ThinsTapersAndSoftens) {
  // R = 0.4 * 100 / 2 = 20, spacing 2.4 px.
  const RibbonPoints single = ribbon_points(stroke_of({{0.5, 0.5, 0.5}}, 0.4), 100, 100);
  ASSERT_EQ(single.points.size(), 1U);
  EXPECT_DOUBLE_EQ(single.points[0].half_width, 12.0);
  EXPECT_DOUBLE_EQ(single.sigma, 0.0);
  EXPECT_NEAR(ribbon_points(stroke_of({{0.5, 0.5, 1.0}}, 0.4, 0.0), 100, 100).sigma, 7.6, 1e-12);
  // A tiny brush keeps its 0.35 px floor.
  EXPECT_DOUBLE_EQ(ribbon_points(stroke_of({{0.5, 0.5, 0.0}}, 0.0001), 100, 100).points[0].half_width, 0.35);

  // Points 1 px apart: every third is far enough from the last kept one,
  // and the last always stays.
  std::vector<std::array<double, 3>> dense;
  for (int i = 0; i <= 10; ++i) dense.push_back({0.1 + i * 0.01, 0.5, 1.0});
  const RibbonPoints thinned = ribbon_points(stroke_of(dense, 0.4), 100, 100);
  std::vector<double> xs;
  for (const RibbonPoint& p : thinned.points) xs.push_back(p.x);
  ASSERT_EQ(xs.size(), 5U);
  EXPECT_NEAR(xs[1], 13.0, 1e-9);
  EXPECT_NEAR(xs[3], 19.0, 1e-9);
  EXPECT_NEAR(xs[4], 20.0, 1e-9);

  // Taper 1: the ends shrink to 8 percent of the full half-width, the
  // middle keeps it.
  std::vector<std::array<double, 3>> line;
  for (int i = 0; i <= 40; ++i) line.push_back({0.1 + i * 0.02, 0.5, 1.0});
  const RibbonPoints tapered = ribbon_points(stroke_of(line, 0.2, 1.0, 1.0, 1.0), 100, 100);
  EXPECT_NEAR(tapered.points.front().half_width, 10.0 * 0.08, 1e-9);
  EXPECT_NEAR(tapered.points.back().half_width, 10.0 * 0.08, 1e-9);
  EXPECT_NEAR(tapered.points[tapered.points.size() / 2].half_width, 10.0, 1e-9);
  // ...never below the floor.
  EXPECT_DOUBLE_EQ(ribbon_points(stroke_of(line, 0.002, 1.0, 1.0, 1.0), 100, 100).points.front().half_width, 0.35);
}

TEST(RibbonCoverage, OnePointIsOneAntialiasedDisc) {
  const auto ribbon = ribbon_coverage(stroke_of({{0.5, 0.5, 0.5}}, 0.4), 100, 100);
  ASSERT_TRUE(ribbon.has_value());
  const int width = ribbon->x1 - ribbon->x0;
  auto at = [&](int x, int y) { return ribbon->coverage[(y - ribbon->y0) * width + (x - ribbon->x0)]; };
  EXPECT_EQ(ribbon->x0, 36);  // floor(50 - 12 - 2)
  EXPECT_EQ(ribbon->x1, 64);
  EXPECT_FLOAT_EQ(at(50, 50), 1.0F);
  EXPECT_FLOAT_EQ(at(50 + 10, 50), 1.0F);
  EXPECT_FLOAT_EQ(at(50 + 14, 50), 0.0F);
  // OpenCV's antialiased circle reaches about half a pixel past the radius.
  double area = 0.0;
  for (float c : ribbon->coverage) area += c;
  EXPECT_GT(area, M_PI * 12.0 * 12.0);
  EXPECT_LT(area, M_PI * 13.0 * 13.0);
}

TEST(RibbonCoverage, NothingOutsideTheSurface) {
  EXPECT_FALSE(ribbon_coverage(stroke_of({{-1.5, -1.5, 1.0}, {-1.0, -1.2, 1.0}}, 0.1), 64, 64).has_value());
  EXPECT_FALSE(ribbon_coverage(stroke_of({}, 0.1), 64, 64).has_value());
  FloatImage surface(64, 64, 0.25);
  lay_ribbon(surface, stroke_of({{2.9, 2.9, 1.0}}, 0.1), false);
  EXPECT_TRUE(std::all_of(surface.samples.begin(), surface.samples.end(), [](double v) { return v == 0.25; }));
}

TEST(LayRibbon, CrossingsAndDoublingBackNeverBuildUp) {
  const std::vector<std::vector<std::array<double, 3>>> paths = {
      {{0.1, 0.5, 1.0}, {0.9, 0.5, 1.0}, {0.1, 0.52, 1.0}},                  // doubles back
      {{0.1, 0.1, 1.0}, {0.9, 0.9, 1.0}, {0.9, 0.1, 1.0}, {0.1, 0.9, 1.0}},  // crosses itself
  };
  for (const double hardness : {1.0, 0.3}) {
    for (const auto& path : paths) {
      FloatImage surface(120, 120);
      lay_ribbon(surface, stroke_of(path, 0.1, hardness, 0.5), false);
      EXPECT_NEAR(max_alpha(surface), 0.5, 1e-5) << hardness;             // float coverage
      EXPECT_NEAR(surface.samples[(60 * 120 + 60) * 4 + 2], 1.0, 1e-12);  // red of #FF8000
    }
  }
}

TEST(LayRibbon, EraseRestoreAndMasks) {
  const auto path = std::vector<std::array<double, 3>>{{0.2, 0.5, 1.0}, {0.8, 0.5, 1.0}};
  FloatImage surface(50, 50);
  for (std::size_t p = 0; p < surface.pixel_count(); ++p) {
    surface.samples[4 * p] = 0.5;
    surface.samples[4 * p + 3] = 1.0;
  }
  lay_ribbon(surface, stroke_of(path, 0.2, 1.0, 1.0, 0.0, "erase"), false);
  const std::size_t middle = (25 * 50 + 25) * 4;
  EXPECT_DOUBLE_EQ(surface.samples[middle + 3], 0.0);
  EXPECT_DOUBLE_EQ(surface.samples[3], 1.0);  // far corner untouched
  lay_ribbon(surface, stroke_of(path, 0.2, 1.0, 0.5, 0.0, "restore"), false);
  EXPECT_DOUBLE_EQ(surface.samples[middle + 3], 0.5);
  EXPECT_DOUBLE_EQ(surface.samples[middle + 1], 1.0);
  FloatImage mask(50, 50);
  lay_ribbon(mask, stroke_of(path, 0.2), true);
  EXPECT_DOUBLE_EQ(mask.samples[middle], 1.0);
  EXPECT_DOUBLE_EQ(mask.samples[middle + 1], 1.0);
}

// Straight-alpha "over", to the last bit, across alphas and colours,
// including nothing over nothing.
TEST(LayOver, FollowsTheStraightAlphaFormulaExactly) {
  const std::array<double, 3> colour = {0.1, 0.7, 1.0 / 3.0};
  for (int i = 0; i <= 40; ++i) {
    for (int j = 0; j <= 40; ++j) {
      const double alpha = i / 40.0;
      const double old_alpha = j / 40.0;
      double pixel[4] = {0.3 + j / 97.0, 1.0 / (j + 3.0), 0.9 - i / 131.0, old_alpha};
      const double before[3] = {pixel[0], pixel[1], pixel[2]};
      lay_over(pixel, colour, alpha);
      const double new_alpha = alpha + old_alpha * (1.0 - alpha);
      EXPECT_EQ(pixel[3], new_alpha);
      for (int ch = 0; ch < 3; ++ch) {
        const double expected =
            new_alpha > 0.0 ? (colour[ch] * alpha + before[ch] * old_alpha * (1.0 - alpha)) / new_alpha : 0.0;
        ASSERT_EQ(pixel[ch], expected) << alpha << " over " << old_alpha << " channel " << ch;
      }
    }
  }
}

// Lays a ribbon from its whole region's coverage, every pixel of it.
void lay_whole_region(FloatImage& surface, const BrushStroke& stroke, bool mask) {
  const std::optional<RibbonCoverage> ribbon = ribbon_coverage(stroke, surface.width, surface.height);
  if (!ribbon) return;
  const std::array<double, 3> colour = stroke_paint_color(stroke, mask);
  const int width = ribbon->x1 - ribbon->x0;
  for (int y = ribbon->y0; y < ribbon->y1; ++y) {
    for (int x = ribbon->x0; x < ribbon->x1; ++x) {
      const double alpha =
          ribbon->coverage[static_cast<std::size_t>(y - ribbon->y0) * width + (x - ribbon->x0)] * stroke.opacity;
      if (alpha <= 0.0) continue;
      double* pixel = surface.samples.data() + (static_cast<std::size_t>(y) * surface.width + x) * 4;
      if (stroke.mode == StrokeMode::erase) {
        pixel[3] *= 1.0 - alpha;
      } else {
        lay_over(pixel, colour, alpha);
      }
    }
  }
}

// Laying only the cells a stroke touches gives every pixel exactly what its
// whole region's blur and laying give: long thin strokes across the surface,
// soft and hard, wide enough for the blur to reach past a cell, at the
// surface's edges, and a single dab.
TEST(LayRibbon, CellsGiveExactlyTheWholeRegionsPixels) {
  std::vector<std::array<double, 3>> zigzag;
  for (int i = 0; i < 40; ++i) zigzag.push_back({0.02 + 0.024 * i, i % 2 ? 0.05 : 0.95, 0.3 + 0.7 * (i % 3) / 2.0});
  const std::vector<std::vector<std::array<double, 3>>> paths = {
      {{0.01, 0.02, 1.0}, {0.99, 0.97, 0.4}},                                 // a diagonal across
      zigzag,                                                                 // many long pieces
      {{0.0, 0.5, 1.0}, {0.4, -0.2, 1.0}, {1.2, 0.3, 0.5}, {0.6, 1.1, 1.0}},  // leaving the surface
      {{0.5, 0.5, 0.7}},                                                      // one dab
  };
  struct Case {
    double size;
    double hardness;
    const char* mode;
    bool mask;
  };
  const std::vector<Case> cases = {{0.01, 1.0, "paint", false}, {0.01, 0.5, "paint", false},
                                   {0.03, 0.0, "erase", false}, {0.2, 0.0, "restore", false},
                                   {0.004, 0.2, "paint", true}, {0.6, 0.3, "paint", false}};
  for (const Case& c : cases) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      FloatImage cells(300, 420);
      for (std::size_t i = 0; i < cells.samples.size(); ++i) cells.samples[i] = (i % 4 == 3) ? 0.6 : 0.2;
      FloatImage whole = cells;
      const BrushStroke stroke = stroke_of(paths[p], c.size, c.hardness, 0.8, 0.3, c.mode);
      lay_ribbon(cells, stroke, c.mask);
      lay_whole_region(whole, stroke, c.mask);
      ASSERT_EQ(cells.samples, whole.samples) << "size " << c.size << " hardness " << c.hardness << " path " << p;
    }
  }
}

// A batch lays every pixel exactly as laying each ribbon at once does:
// crossing strokes of every mode, soft (blurred exactly and through OpenCV)
// and hard, reaching the surface's edges and tiles it does not fill, with
// the batch filling up and laying itself part way, once, or never before
// its flush.
TEST(RibbonBatch, LaysExactlyWhatEachRibbonAtOnceLays) {
  std::vector<BrushStroke> strokes;
  const char* const modes[] = {"paint", "erase", "restore", "paint"};
  for (int s = 0; s < 16; ++s) {
    std::vector<std::array<double, 3>> path;
    for (int i = 0; i < 12; ++i) {
      const double t = i / 11.0;
      path.push_back({std::fmod(0.07 * s + 1.1 * t, 1.2) - 0.1, 0.5 + 0.55 * std::sin(4.0 * t + s), 0.4 + 0.6 * t});
    }
    // Sizes and hardness give kernels of 1, 5 and 7 to 150 taps.
    const double size = 0.004 + 0.011 * (s % 5);
    const double hardness = s % 4 == 3 ? 1.0 : 0.15 * (s % 4);
    strokes.push_back(stroke_of(path, size, hardness, 0.35 + 0.04 * s, 0.2, modes[s % 4]));
  }
  for (const bool mask : {false, true}) {
    FloatImage one_by_one(333, 517);
    for (std::size_t i = 0; i < one_by_one.samples.size(); ++i) one_by_one.samples[i] = (i % 4 == 3) ? 0.5 : 0.25;
    const FloatImage start = one_by_one;
    for (const BrushStroke& stroke : strokes) lay_ribbon(one_by_one, stroke, mask);
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{40000}, RibbonBatch::DEFAULT_CAPACITY}) {
      FloatImage batched = start;
      RibbonBatch batch(batched, capacity);
      for (const BrushStroke& stroke : strokes) batch.lay(stroke, mask);
      batch.flush();
      ASSERT_EQ(batched.samples, one_by_one.samples) << "capacity " << capacity << " mask " << mask;
    }
  }
}

// A wide soft stroke across a long surface takes hundreds of millions of
// blur taps: the cancellation check is asked within it, and its exception
// ends the laying.
TEST(LayRibbon, SoftStrokesAskTheCancellationCheckWithinTheirBlur) {
  const BrushStroke stroke = stroke_of({{0.0, 0.5, 1.0}, {1.0, 0.5, 1.0}}, 0.33, 0.0);
  FloatImage surface(256, 4096);
  int asked = 0;
  lay_ribbon(surface, stroke, false, [&] { ++asked; });
  EXPECT_GE(asked, 2);
  EXPECT_THROW(lay_ribbon(surface, stroke, false, [] { throw std::runtime_error("stopped"); }), std::runtime_error);
}

TEST(LayRibbon, StrokesAtTheirCaps) {
  // The most points a stroke may hold, jittering in place, and a brush at its
  // largest size: both finish and stay inside the surface.
  std::vector<std::array<double, 3>> jitter;
  for (int i = 0; i < 20000; ++i) jitter.push_back({0.5 + (i % 2) * 1e-4, 0.5, 1.0});
  EXPECT_EQ(ribbon_points(stroke_of(jitter, 0.1), 256, 256).points.size(), 2U);
  FloatImage surface(256, 256);
  lay_ribbon(surface, stroke_of(jitter, 2.0), false);
  EXPECT_DOUBLE_EQ(surface.samples[3], 1.0);
  FloatImage soft(256, 256);
  lay_ribbon(soft, stroke_of(jitter, 2.0, 0.0), false);
  EXPECT_GT(soft.samples[(128 * 256 + 128) * 4 + 3], 0.5);
  EXPECT_TRUE(std::all_of(soft.samples.begin(), soft.samples.end(), [](double v) { return v >= 0.0 && v <= 1.0; }));
  std::vector<std::array<double, 3>> far;
  for (int i = 0; i < 20000; ++i) far.push_back({i % 2 ? 3.0 : -2.0, (i % 7) / 7.0, 1.0});
  lay_ribbon(surface, stroke_of(far, 0.0001), false);
}

}  // namespace
}  // namespace tessary::creative
