/*
 * Checks a scale estimate for projective maps and two image warps against closed-form values or
 * direct OpenCV calls. The scale cases cover affine maps, maps with a different last row and
 * degenerate ones. The warp cases share one path: build a source, warp it, then compare the float
 * result with a reference, through max_difference or at chosen pixels. With default options a
 * quarter-size warp has to match an area reduction, while the table of mild, enlarging and
 * other-filter cases has to match cv::warpPerspective exactly.
 */
#include "imaging/perspective_warp.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "support/alignment_fixtures.hpp"

namespace tessary::imaging {
namespace {

// The map that shrinks an image by `s` with pixel centres kept aligned.
cv::Matx33d centred_scale(double s) { return {s, 0.0, (s - 1.0) / 2.0, 0.0, s, (s - 1.0) / 2.0, 0.0, 0.0, 1.0}; }

double max_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double largest = 0.0;
  // minMaxLoc takes a single channel when asked for values this way, so reshape(1) lays the
  // channels side by side and the maximum runs over every sample.
  cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
  return largest;
}

TEST(ProjectedSourceScale, AffineAndPerspectiveMatrices) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    cv::Matx33d matrix;
    double scale;
  };
  const Case cases[] = {
      {"quarter", centred_scale(0.25), 0.25},
      {"turned and doubled", fixtures::similarity(2.0, 30.0, {100, 80}, {50, 40}), 2.0},
      {"anisotropic", {3.0, 0.0, 5.0, 0.0, 0.5, 1.0, 0.0, 0.0, 1.0}, 3.0},
      // Not affine by its last row, so measured by projected steps.
      {"halving denominator", {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 2.0}, 0.5},
      // (x, y) / (1 + x / 100): the longest step is the one to the right of
      // (0, 80), which also pulls y from 80 to 80 / 1.01.
      {"perspective", {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.01, 0.0, 1.0}, std::hypot(1.0 / 1.01, 80.0 / 1.01 - 80.0)},
      {"nothing finite", {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0}, 1.0},
      {"infinite entries", {inf, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1e-3, 1.0}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size 101 x 81 makes y = 80 the last row, where the perspective case has its longest
    // step: hypot(0.990, 0.792), about 1.268. The two degenerate matrices must fall back to the
    // neutral scale 1.
    EXPECT_NEAR(projected_source_scale(c.matrix, {101, 81}), c.scale, 1e-12);
  }
}

TEST(WarpPerspectiveHighQuality, StrongReductionsArePrefilteredWithCentresAligned) {
  const cv::Mat source = fixtures::textured_scene({400, 320}, 13);
  // At s = 0.25 the offset is -0.375, so the middle of source pixels 0 to 3, at 1.5, lands on
  // 0.375 - 0.375 = 0, the centre of destination pixel 0.
  const cv::Mat warped = warp_perspective_high_quality(source, centred_scale(0.25), {100, 80});
  ASSERT_EQ(warped.type(), CV_32FC3);
  // The prefilter is the area reduction itself; the warp that follows is an
  // identity, so nothing shifts by a fraction of a pixel.
  cv::Mat real;
  source.convertTo(real, CV_32F);
  cv::Mat area;
  // From 400 x 320 to 100 x 80 this averages whole 4 x 4 blocks. Float input keeps the fractions
  // of those means, which an integer result would round away.
  cv::resize(real, area, {100, 80}, 0.0, 0.0, cv::INTER_AREA);
  EXPECT_LT(max_difference(warped, area), 0.01);
}

TEST(WarpPerspectiveHighQuality, OtherInterpolationsAndMildReductionsWarpDirectly) {
  const cv::Mat source = fixtures::textured_scene({200, 160}, 17);
  cv::Mat real;
  source.convertTo(real, CV_32F);
  struct Case {
    const char* name;
    cv::Matx33d matrix;
    WarpInterpolation interpolation;
    int flag;
  };
  const Case cases[] = {
      {"bilinear at a quarter", centred_scale(0.25), WarpInterpolation::bilinear, cv::INTER_LINEAR},
      {"lanczos at 0.8", centred_scale(0.8), WarpInterpolation::lanczos, cv::INTER_LANCZOS4},
      {"lanczos enlarging", fixtures::similarity(1.7, 10.0, {200, 160}, {150, 120}), WarpInterpolation::lanczos,
       cv::INTER_LANCZOS4},
      {"nearest", centred_scale(0.5), WarpInterpolation::nearest, cv::INTER_NEAREST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat warped =
        warp_perspective_high_quality(source, c.matrix, {300, 240}, {.interpolation = c.interpolation});
    cv::Mat direct;
    // Without WARP_INVERSE_MAP the matrix maps source to destination. The zero border matters too:
    // the reduced pictures do not fill 300 x 240, so equality also fixes the default border.
    cv::warpPerspective(real, direct, cv::Mat(c.matrix), {300, 240}, c.flag, cv::BORDER_CONSTANT, cv::Scalar());
    EXPECT_EQ(max_difference(warped, direct), 0.0);
  }
}

TEST(WarpPerspectiveHighQuality, KeepsChannelsAndSampleValues) {
  // 40000 does not fit in 8 bits, so the check below fails if samples are narrowed or normalised
  // to 0..1.
  const cv::Mat grey16(20, 30, CV_16UC1, cv::Scalar(40000));
  const cv::Mat warped = warp_perspective_high_quality(grey16, cv::Matx33d::eye(), {30, 20});
  ASSERT_EQ(warped.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(warped.at<float>(10, 15), 40000.0f);

  const cv::Mat bgra(20, 30, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  // The shift of 40 exceeds the width of 30: destination x = 5 reads source x = -35, so only
  // border shows. The single border value must fill the fourth channel as well.
  const cv::Mat shifted = warp_perspective_high_quality(
      bgra, {1, 0, 40, 0, 1, 0, 0, 0, 1}, {30, 20},
      {.interpolation = WarpInterpolation::bilinear, .border = WarpBorder::constant, .border_value = 9.0});
  ASSERT_EQ(shifted.type(), CV_32FC4);
  EXPECT_EQ(shifted.at<cv::Vec4f>(5, 5), cv::Vec4f(9, 9, 9, 9));
}

TEST(WarpClean, ReplicatesBordersInsteadOfADarkRim) {
  const cv::Mat clean(40, 50, CV_8UC3, cv::Scalar(200, 150, 100));
  const cv::Mat warped = warp_clean(clean, {1, 0, 10, 0, 1, 10, 0, 0, 1}, {80, 70});
  ASSERT_EQ(warped.type(), CV_32FC3);
  EXPECT_EQ(warped.size(), cv::Size(80, 70));
  // The source lands on x 10 to 59 and y 10 to 49, so the first two points lie outside it and the
  // third inside.
  for (const cv::Point at : {cv::Point(0, 0), cv::Point(79, 69), cv::Point(30, 25)}) {
    const cv::Vec3f pixel = warped.at<cv::Vec3f>(at);
    EXPECT_NEAR(pixel[0], 200.0f, 1e-3);
    EXPECT_NEAR(pixel[2], 100.0f, 1e-3);
  }
}

TEST(WarpPerspectiveHighQuality, RefusesWhatCannotBeWarped) {
  const cv::Mat five(4, 4, CV_8UC(5), cv::Scalar::all(0));
  EXPECT_THROW(warp_perspective_high_quality(cv::Mat(), cv::Matx33d::eye(), {4, 4}), ValueError);
  EXPECT_THROW(warp_perspective_high_quality(five, cv::Matx33d::eye(), {4, 4}), ValueError);
  // A valid image, so the two refusals below can only come from the output size.
  const cv::Mat one(4, 4, CV_8UC3, cv::Scalar::all(0));
  EXPECT_THROW(warp_perspective_high_quality(one, cv::Matx33d::eye(), {0, 4}), ValueError);
  EXPECT_THROW(warp_perspective_high_quality(one, cv::Matx33d::eye(), {4, -1}), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
