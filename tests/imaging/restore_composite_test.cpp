#include "imaging/restore_composite.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/restore_masks.hpp"

namespace tessary::imaging {
namespace {

constexpr int SIDE = 160;

// Coverage of the left `covered` columns (1), the rest uncovered (0).
cv::Mat left_coverage(int covered, cv::Size size = {SIDE, SIDE}) {
  cv::Mat out = cv::Mat::zeros(size, CV_32F);
  out.colRange(0, covered).setTo(1.0f);
  return out;
}

float at(const cv::Mat& plane, int x, int y) { return plane.at<float>(y, x); }

// Without a painted mask, growth, hold or ramps, the opacity is the coverage
// squared: it is the base and the fading factor at once; a feather changes
// nothing.
TEST(BuildCompositeMask, TheAutomaticMaskIsTheCoverageSquared) {
  cv::Mat coverage = left_coverage(80);
  coverage.col(80).setTo(0.5f);
  coverage.col(81).setTo(0.25f);
  for (const double feather : {0.0, 50.0, 300.0}) {
    const cv::Mat mask =
        build_composite_mask(coverage, coverage, {.feather_px = feather, .origin = MaskOrigin::automatic});
    ASSERT_EQ(mask.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(at(mask, 10, 10), 1.0f);
    EXPECT_FLOAT_EQ(at(mask, 80, 40), 0.25f) << feather;
    EXPECT_FLOAT_EQ(at(mask, 81, 40), 0.0625f) << feather;
    EXPECT_FLOAT_EQ(at(mask, 120, 40), 0.0f);
  }
}

// A painted mask with feather 50: a 51-pixel blur, then nothing within 25
// pixels of uncovered canvas and full opacity from 37.5 pixels on (the
// distances of the 3 x 3 transform run 0.955 per step along an axis).
TEST(BuildCompositeMask, APaintedMaskFeathersAndKeepsItsMarginFromUncoveredCanvas) {
  const cv::Mat coverage = left_coverage(120);
  const cv::Mat painted = cv::Mat::ones(SIDE, SIDE, CV_32F);
  const cv::Mat mask = build_composite_mask(painted, coverage, {.feather_px = 50, .origin = MaskOrigin::painted});
  // d = (120 - x) x 0.955: zero up to d = 25 and one from d = 37.5.
  EXPECT_FLOAT_EQ(at(mask, 100, 80), 0.0f);  // d 19
  EXPECT_FLOAT_EQ(at(mask, 95, 80), 0.0f);   // d 23.9
  EXPECT_GT(at(mask, 88, 80), 0.0f);         // d 30.6
  EXPECT_LT(at(mask, 88, 80), 1.0f);
  EXPECT_FLOAT_EQ(at(mask, 40, 80), 1.0f);  // d 76
  // The canvas border is not uncovered canvas, and the blur reflects there.
  EXPECT_FLOAT_EQ(at(mask, 0, 0), 1.0f);
}

TEST(BuildCompositeMask, ShrinkingKeepsAwayFromUncoveredCanvasButNotFromTheBorder) {
  const cv::Mat coverage = left_coverage(100);
  const cv::Mat mask =
      build_composite_mask(coverage, coverage, {.grow_shrink_px = -20, .origin = MaskOrigin::automatic});
  EXPECT_FLOAT_EQ(at(mask, 85, 80), 0.0f);  // 15 from the edge
  EXPECT_FLOAT_EQ(at(mask, 80, 80), 0.0f);  // 20 from the edge: not further than 20
  EXPECT_FLOAT_EQ(at(mask, 79, 80), 1.0f);  // 21 from the edge
  EXPECT_FLOAT_EQ(at(mask, 10, 0), 1.0f);   // on the canvas border
}

// Growing a painted region inside the covered canvas; what grows past the
// coverage is taken away again by the coverage.
TEST(BuildCompositeMask, GrowingWidensAPaintedRegionWithinTheCoverage) {
  const cv::Mat coverage = left_coverage(120);
  cv::Mat painted = cv::Mat::zeros(SIDE, SIDE, CV_32F);
  painted(cv::Rect(40, 60, 30, 30)).setTo(1.0f);
  const cv::Mat mask = build_composite_mask(painted, coverage, {.grow_shrink_px = 20, .origin = MaskOrigin::automatic});
  EXPECT_FLOAT_EQ(at(mask, 25, 75), 1.0f);  // 15 left of the square
  EXPECT_FLOAT_EQ(at(mask, 15, 75), 0.0f);  // 25 left of it
  EXPECT_FLOAT_EQ(at(mask, 85, 75), 1.0f);  // 16 right of it
  cv::Mat wide_paint = cv::Mat::zeros(SIDE, SIDE, CV_32F);
  wide_paint.colRange(100, 120).setTo(1.0f);
  const cv::Mat grown =
      build_composite_mask(wide_paint, coverage, {.grow_shrink_px = 20, .origin = MaskOrigin::automatic});
  EXPECT_FLOAT_EQ(at(grown, 130, 75), 0.0f);  // grown past the coverage
  EXPECT_FLOAT_EQ(at(grown, 85, 75), 1.0f);
}

TEST(BuildCompositeMask, ACoreHoldKeepsTheInteriorSolid) {
  const cv::Mat coverage = cv::Mat::ones(SIDE, SIDE, CV_32F);
  cv::Mat painted = cv::Mat::zeros(SIDE, SIDE, CV_32F);
  cv::circle(painted, {80, 80}, 60, cv::Scalar(1.0), cv::FILLED);
  const cv::Mat soft = build_composite_mask(painted, coverage, {.feather_px = 101, .origin = MaskOrigin::painted});
  const cv::Mat held =
      build_composite_mask(painted, coverage, {.feather_px = 101, .core_hold = 0.5, .origin = MaskOrigin::painted});
  EXPECT_LT(at(soft, 80, 45), 0.99f);
  EXPECT_NEAR(at(held, 80, 80), 1.0f, 1e-5);
  EXPECT_GT(at(held, 80, 45), at(soft, 80, 45));
}

TEST(BuildCompositeMask, SourceAlphaAndBothRampsMultiply) {
  const cv::Mat coverage = cv::Mat::ones(SIDE, SIDE, CV_32F);
  cv::Mat alpha = cv::Mat::ones(SIDE, SIDE, CV_32F);
  alpha.colRange(0, 80).setTo(0.5f);
  const cv::Mat plain = build_composite_mask(coverage, coverage, {.origin = MaskOrigin::automatic}, alpha);
  EXPECT_FLOAT_EQ(at(plain, 40, 80), 0.5f);
  EXPECT_FLOAT_EQ(at(plain, 120, 80), 1.0f);

  // Distance 20, smoothing 30 (limited to 20): a linear ramp from the canvas
  // edge; the warp ramp multiplies in the same way.
  const cv::Mat ramp = edge_opacity_from_outside(coverage, {.distance = 20, .transition = 30});
  const cv::Mat ramped = build_composite_mask(
      coverage, coverage, {.transparency_distance = 20, .transparency_smoothing = 30, .origin = MaskOrigin::automatic});
  EXPECT_FLOAT_EQ(at(ramped, 5, 80), at(ramp, 5, 80));
  EXPECT_GT(at(ramped, 5, 80), 0.0f);
  EXPECT_LT(at(ramped, 5, 80), 0.5f);
  EXPECT_FLOAT_EQ(at(ramped, 80, 80), 1.0f);
  const cv::Mat both = build_composite_mask(coverage, coverage,
                                            {.transparency_distance = 20,
                                             .transparency_smoothing = 30,
                                             .warp_transparency_distance = 20,
                                             .warp_transparency_smoothing = 30,
                                             .origin = MaskOrigin::automatic});
  EXPECT_NEAR(at(both, 5, 80), at(ramp, 5, 80) * at(ramp, 5, 80), 1e-6);
}

TEST(BuildCompositeMask, RefusesPlanesOfOtherTypesOrSizes) {
  const cv::Mat coverage = cv::Mat::ones(10, 10, CV_32F);
  EXPECT_THROW(build_composite_mask(cv::Mat::ones(10, 10, CV_8U), coverage, {}), ValueError);
  EXPECT_THROW(build_composite_mask(coverage, cv::Mat::ones(9, 10, CV_32F), {}), ValueError);
  EXPECT_THROW(build_composite_mask(coverage, coverage, {}, cv::Mat::ones(10, 9, CV_32F)), ValueError);
}

TEST(CoverageMarginFactor, FullCoverageHasNoMargin) {
  EXPECT_EQ(cv::countNonZero(coverage_margin_factor(cv::Mat::ones(20, 30, CV_32F), 100) != 1.0f), 0);
  const cv::Mat factor = coverage_margin_factor(left_coverage(100), 6);
  EXPECT_FLOAT_EQ(at(factor, 95, 10), 0.0f);  // d 4.8
  EXPECT_FLOAT_EQ(at(factor, 90, 10), 1.0f);  // d 9.5
}

// The banded coverage is the full warp of a plane of ones, clipped: for
// shifts, turns, enlargements, perspectives and reductions (which take the
// full warp with its prefilter), with every filter.
TEST(WarpedCoverage, IsTheClippedWarpOfOnes) {
  const cv::Size source(150, 110);
  const cv::Size destination(400, 300);
  const cv::Matx33d cases[] = {
      {1, 0, 40, 0, 1, 30, 0, 0, 1},
      {1.7, -0.3, 80, 0.3, 1.7, 20, 0, 0, 1},
      {2.2, 0.1, 10, -0.05, 2.0, 15, 0.0004, 0.0002, 1},
      {0.5, 0, 100, 0, 0.5, 100, 0, 0, 1},
      {2, 0, 300, 0, 2, 250, 0, 0, 1},  // mostly off the canvas
      {1, 0, 900, 0, 1, 0, 0, 0, 1},    // entirely off the canvas
  };
  for (const auto& matrix : cases) {
    for (const auto q : {WarpInterpolation::nearest, WarpInterpolation::bilinear, WarpInterpolation::bicubic,
                         WarpInterpolation::lanczos}) {
      cv::Mat full = warp_perspective_high_quality(cv::Mat::ones(source, CV_32F), matrix, destination,
                                                   {.interpolation = q, .border = WarpBorder::constant});
      full = cv::min(cv::max(full, 0.0), 1.0);
      const cv::Mat banded = warped_coverage(source, matrix, destination, q);
      ASSERT_EQ(banded.type(), CV_32FC1);
      ASSERT_EQ(banded.size(), destination);
      EXPECT_LT(cv::norm(banded, full, cv::NORM_INF), 2e-3) << cv::Mat(matrix) << static_cast<int>(q);
    }
  }
}

// Colour hidden under transparent pixels never reaches visible ones: the
// result does not depend on it. The alpha stays in 0..1 whatever the filter
// rings, and nothing shows where nothing is covered.
TEST(WarpTransparentSource, HiddenColourNeverBleeds) {
  const auto source = [](cv::Scalar hidden) {
    cv::Mat bgr(64, 64, CV_8UC3, cv::Scalar(40, 90, 160));
    bgr.colRange(32, 64).setTo(hidden);
    return bgr;
  };
  cv::Mat alpha = cv::Mat::zeros(64, 64, CV_8U);
  alpha.colRange(0, 32).setTo(255);
  alpha.col(31).setTo(128);
  const cv::Matx33d scale(2, 0, 0.5, 0, 2, 0.5, 0, 0, 1);
  for (const auto q : {WarpInterpolation::bilinear, WarpInterpolation::bicubic, WarpInterpolation::lanczos}) {
    const TransparentWarp magenta = warp_transparent_source(source({255, 0, 255}), alpha, scale, {140, 140}, q);
    const TransparentWarp green = warp_transparent_source(source({0, 255, 0}), alpha, scale, {140, 140}, q);
    ASSERT_EQ(magenta.bgr.type(), CV_32FC3);
    ASSERT_EQ(magenta.alpha.type(), CV_32FC1);
    EXPECT_EQ(cv::norm(magenta.bgr, green.bgr, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(magenta.alpha, green.alpha, cv::NORM_INF), 0.0);
    double low = 0;
    double high = 0;
    cv::minMaxLoc(magenta.alpha, &low, &high);
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 1.0);
    EXPECT_NEAR(magenta.bgr.at<cv::Vec3f>(60, 30)[1], 90.0f, 0.01f);
    EXPECT_EQ(magenta.bgr.at<cv::Vec3f>(60, 139), cv::Vec3f(0, 0, 0));
    EXPECT_FLOAT_EQ(magenta.alpha.at<float>(60, 139), 0.0f);
  }
  EXPECT_THROW(warp_transparent_source(source({0, 0, 0}), alpha.colRange(0, 10), scale, {10, 10}), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
