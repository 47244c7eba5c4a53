/*
 * Checks how a coverage plane becomes a mask, and how opacity fades inward from the edge of a
 * coverage. The build_mask tests follow its stages: clamping, erosion by passes of a 15 x 15
 * square, Gaussian feathering and an optional core hold. To look at one stage they give the others
 * their least effect, such as a feather of 1. The edge_opacity_from_outside tests vary distance
 * and transition; there the canvas border counts as an edge, whereas erosion leaves it alone.
 */
#include "imaging/restore_masks.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

// The box of the pixels above one half.
cv::Rect solid_box(const cv::Mat& mask) {
  cv::Mat solid;
  // compare writes an 8-bit plane of 0 and 255, the kind boundingRect reads as a mask; if nothing
  // exceeds one half, the box is empty.
  cv::compare(mask, 0.5, solid, cv::CMP_GT);
  return cv::boundingRect(solid);
}

TEST(BuildMask, ErodesWithAFifteenSquareARoundedNumberOfTimes) {
  const cv::Size canvas(200, 160);
  const cv::Rect box(40, 30, 120, 100);
  struct Case {
    double erode;
    int passes;
  };
  // 22 / 15 rounds to 1 and 38 / 15 to 3; halves go to even (22.5 -> 2,
  // 37.5 -> 2); anything below one pass still erodes once.
  const Case cases[] = {{0, 1}, {-30, 1}, {7, 1}, {22, 1}, {22.5, 2}, {37.5, 2}, {38, 3}, {45, 3}, {67, 4}};
  for (const Case& c : cases) {
    const cv::Mat mask = build_mask(canvas, fixtures::box_plane(canvas, box), {.erode = c.erode, .feather = 1});
    ASSERT_EQ(mask.type(), CV_32FC1);
    // A 15 x 15 square reaches 7 pixels from its centre, so each pass takes 7 from every side. At
    // 67 there are 4 passes and 28 pixels, leaving 64 x 44 of the 120 x 100 box.
    const int shrink = 7 * c.passes;
    EXPECT_EQ(solid_box(mask),
              cv::Rect(box.x + shrink, box.y + shrink, box.width - 2 * shrink, box.height - 2 * shrink))
        << "erode " << c.erode;
    // Without feathering the mask is exactly 0 or 1.
    cv::Mat partial;
    cv::inRange(mask, 1e-7, 1.0 - 1e-7, partial);
    EXPECT_EQ(cv::countNonZero(partial), 0) << "erode " << c.erode;
  }
}

TEST(BuildMask, CoverageReachingTheCanvasBorderIsNotErodedFromIt) {
  const cv::Size canvas(90, 70);
  const cv::Mat mask = build_mask(canvas, cv::Mat::ones(canvas, CV_32FC1), {.erode = 45, .feather = 1});
  EXPECT_EQ(cv::countNonZero(mask == 1.0f), canvas.area());
  // An erosion far beyond the canvas empties a partial coverage and stays cheap.
  const cv::Mat gone = build_mask(canvas, fixtures::box_plane(canvas, {0, 0, 60, 70}), {.erode = 1e12, .feather = 1});
  EXPECT_EQ(cv::countNonZero(gone), 0);
}

TEST(BuildMask, FeathersWithAnOddGaussianOfTheEroded) {
  const cv::Size canvas(120, 90);
  const cv::Mat coverage = fixtures::box_plane(canvas, {20, 20, 70, 50});
  for (const int feather : {10, 11, 31}) {
    // GaussianBlur accepts odd kernel sizes only, so an even feather goes up by one: 10 and 11
    // both give 11.
    const int k = feather % 2 == 1 ? feather : feather + 1;
    cv::Mat eroded;
    // One erosion is enough for the reference, because 10 / 15 rounds to a single pass.
    cv::erode(coverage, eroded, cv::Mat::ones(15, 15, CV_8U));
    cv::Mat expected;
    cv::GaussianBlur(eroded, expected, cv::Size(k, k), 0);
    const cv::Mat mask = build_mask(canvas, coverage, {.erode = 10, .feather = feather});
    EXPECT_LE(cv::norm(mask, expected, cv::NORM_INF), 1e-6) << feather;
  }
}

TEST(BuildMask, AFeatherFarBeyondTheCanvasIsNearlyFlatAndCheap) {
  const cv::Size canvas(50, 40);
  const cv::Mat mask =
      build_mask(canvas, fixtures::box_plane(canvas, {0, 0, 25, 40}), {.erode = 0, .feather = 2'000'000'000});
  double low = 0, high = 0;
  cv::minMaxLoc(mask, &low, &high);
  // Half the canvas is covered, so the plane spans 0 to 1 before the blur; a spread below 0.01
  // shows that the blur evened it out.
  EXPECT_LT(high - low, 0.01);
}

TEST(BuildMask, CoverageIsClampedAndTruncatedBeforeErosion) {
  const cv::Size canvas(60, 60);
  cv::Mat coverage(canvas, CV_32FC1, cv::Scalar(7.0));
  coverage(cv::Rect(0, 0, 60, 30)).setTo(-3.0);
  const cv::Mat mask = build_mask(canvas, coverage, {.erode = 0, .feather = 1});
  // Rows 30 to 59 are covered, with 7 clamped to 1 and -3 to 0. The single pass removes rows 30 to
  // 36, and row 59 survives because the border does not erode.
  EXPECT_EQ(mask.at<float>(59, 30), 1.0f);
  EXPECT_EQ(mask.at<float>(0, 30), 0.0f);
  EXPECT_EQ(mask.at<float>(36, 30), 0.0f);  // within 7 pixels of the edge
  EXPECT_EQ(mask.at<float>(37, 30), 1.0f);
}

TEST(BuildMask, CoreHoldKeepsTheInteriorOpaqueWhileTheRimFeathers) {
  const cv::Size canvas(240, 200);
  const cv::Mat coverage = fixtures::box_plane(canvas, {20, 20, 200, 160});
  // The kernel of 251 is wider than the 240 x 200 canvas, so every pixel mixes in some uncovered
  // area.
  const cv::Mat soft = build_mask(canvas, coverage, {.erode = 15, .feather = 251});
  const cv::Mat held = build_mask(canvas, coverage, {.erode = 15, .feather = 251, .core_hold = 0.5});
  // A wide feather leaves even the centre below full without the hold.
  EXPECT_LT(soft.at<float>(100, 120), 0.95f);
  EXPECT_NEAR(held.at<float>(100, 120), 1.0f, 1e-6);
  double low = 0, high = 0;
  cv::minMaxLoc(held, &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 1.0);
  // Outside the coverage the rim is still feathered, not cut.
  EXPECT_GT(held.at<float>(100, 10), 0.0f);
  // Column 10 lies 10 pixels outside the coverage, which starts at column 20, so the hold must not
  // lift it to solid.
  EXPECT_LT(held.at<float>(100, 10), 0.5f);
}

TEST(BuildMask, RefusesWrongTypesAndSizesAndKeepsEmptyCanvases) {
  EXPECT_THROW(build_mask({10, 10}, cv::Mat::ones(10, 10, CV_8UC1)), ValueError);
  EXPECT_THROW(build_mask({10, 10}, cv::Mat::ones(10, 10, CV_64FC1)), ValueError);
  // cv::Size gives the width first and Mat::ones the rows first: the canvas is 12 wide, the plane
  // 10.
  EXPECT_THROW(build_mask({12, 10}, cv::Mat::ones(10, 10, CV_32FC1)), ValueError);
  EXPECT_TRUE(build_mask({0, 0}, cv::Mat(0, 0, CV_32FC1)).empty());
  const cv::Mat one = build_mask({1, 1}, cv::Mat::ones(1, 1, CV_32FC1), {.core_hold = 0.3});
  EXPECT_NEAR(one.at<float>(0, 0), 1.0f, 1e-6);
}

TEST(EdgeOpacity, ZeroDistanceIsOnesEvenOutsideTheCoverage) {
  for (const double distance : {0.0, -5.0}) {
    const cv::Mat opacity =
        edge_opacity_from_outside(cv::Mat::zeros(8, 9, CV_32FC1), {.distance = distance, .transition = 3});
    // 8 x 9 is 72, so every pixel is one. A negative distance behaves like zero and switches the
    // fade off.
    EXPECT_EQ(cv::countNonZero(opacity == 1.0f), 72);
  }
}

TEST(EdgeOpacity, RampsInwardFromTheImageBorderWithinTwoPixels) {
  const cv::Mat coverage = cv::Mat::ones(160, 200, CV_32FC1);
  const cv::Mat opacity = edge_opacity_from_outside(coverage, {.distance = 40, .transition = 10});
  const int row = 80;
  for (int x = 0; x < 100; ++x) {
    const float value = opacity.at<float>(row, x);
    // The ramp runs from 40 - 10 = 30 to 40 pixels; the bounds 28 and 42 leave the two pixels of
    // tolerance.
    if (x < 28) {
      EXPECT_EQ(value, 0.0f) << x;
    }
    if (x >= 42) {
      EXPECT_EQ(value, 1.0f) << x;
    }
    if (x > 0) {
      EXPECT_GE(value, opacity.at<float>(row, x - 1)) << x;
    }
  }
  // The ramp is linear over the transition: half way at about 35 pixels.
  int half = -1;
  // Stops at the first column to reach one half. If none does, half stays -1 and the check below
  // fails.
  for (int x = 0; x < 100 && half < 0; ++x) half = opacity.at<float>(row, x) >= 0.5f ? x : -1;
  EXPECT_NEAR(half, 35, 2);
}

TEST(EdgeOpacity, HardStepWithoutTransitionAndZeroOutsideTheCoverage) {
  cv::Mat coverage = cv::Mat::zeros(100, 100, CV_32FC1);
  // Partial coverage of 0.8 still counts as covered, and its opacity reaches a full 1 further in,
  // so the fade does not scale with the coverage value.
  coverage(cv::Rect(0, 0, 60, 100)).setTo(0.8);
  coverage.at<float>(50, 80) = 0.0005f;  // not covered
  const cv::Mat opacity = edge_opacity_from_outside(coverage, {.distance = 10, .transition = 0});
  cv::Mat partial;
  cv::inRange(opacity, 1e-7, 1.0 - 1e-7, partial);
  EXPECT_EQ(cv::countNonZero(partial), 0);
  EXPECT_EQ(opacity.at<float>(50, 30), 1.0f);
  // Column 57 is about 3 pixels from the uncovered area that starts at 60, well inside the
  // distance of 10.
  EXPECT_EQ(opacity.at<float>(50, 57), 0.0f);  // near the coverage's own edge
  EXPECT_EQ(opacity.at<float>(50, 80), 0.0f);
  EXPECT_EQ(cv::countNonZero(opacity(cv::Rect(60, 0, 40, 100))), 0);
  // A transition beyond the distance is the distance: a ramp from the edge.
  const cv::Mat linear = edge_opacity_from_outside(coverage, {.distance = 10, .transition = 50});
  // With the transition limited to 10 the ramp starts at the edge itself, so column 2 is already
  // above zero but still below half.
  EXPECT_GT(linear.at<float>(50, 2), 0.0f);
  EXPECT_LT(linear.at<float>(50, 2), 0.5f);
  EXPECT_EQ(linear.at<float>(50, 30), 1.0f);
}

TEST(EdgeOpacity, DegenerateCoverages) {
  EXPECT_TRUE(edge_opacity_from_outside(cv::Mat(0, 0, CV_32FC1), {.distance = 4}).empty());
  const cv::Mat single = edge_opacity_from_outside(cv::Mat::ones(1, 1, CV_32FC1), {.distance = 1});
  // The only pixel touches the border, so it is not far enough inside to show at all.
  EXPECT_EQ(single.at<float>(0, 0), 0.0f);
  const cv::Mat nan_plane(3, 3, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
  // NaN coverage counts as uncovered. countNonZero would also count a NaN, so zero here shows that
  // none reached the output.
  EXPECT_EQ(cv::countNonZero(edge_opacity_from_outside(nan_plane, {.distance = 2})), 0);
  EXPECT_THROW(edge_opacity_from_outside(cv::Mat::ones(3, 3, CV_8UC1), {.distance = 2}), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
