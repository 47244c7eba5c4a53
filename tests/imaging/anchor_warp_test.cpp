/*
 * Checks the bending of an image that carries content from moved points to destination points,
 * from the bare spline up to the finished picture. The spline test works on points alone, the
 * index test on thinning a long anchor list, and the warp tests on small pictures. A warp is
 * judged by measuring where a bright bar ends up, or by its largest difference from the input
 * where nothing may move.
 */
#include "imaging/anchor_warp.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

TEST(ThinPlateSpline, PassesThroughItsPointsAndKeepsAffineMapsAffine) {
  const std::vector<cv::Point2d> controls = {{0, 0}, {100, 0}, {0, 80}, {100, 80}, {40, 30}, {70, 60}};
  std::vector<cv::Point2d> bent = controls;
  // Moving one control from (40, 30) to (46, 27) while the other five stay put cannot be matched
  // by an affine map, so the exact fit has to use the bending part of the spline.
  bent[4] += cv::Point2d(6, -3);
  const ThinPlateSpline exact(controls, bent, 0.0);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const cv::Point2d at = exact(controls[i]);
    EXPECT_NEAR(at.x, bent[i].x, 1e-6);
    EXPECT_NEAR(at.y, bent[i].y, 1e-6);
  }
  // Targets that are an affine map of the controls give that map everywhere.
  std::vector<cv::Point2d> affine;
  for (const cv::Point2d& p : controls) affine.emplace_back(2 * p.x + 0.5 * p.y + 3, -p.x + p.y - 7);
  // Smoothing acts against bending, and an affine map has none, so even a weight of 40 must not
  // pull the result off the plane. The probe (13, 57) is not a control and should land on (57.5,
  // 37).
  const ThinPlateSpline plane(controls, affine, 40.0);
  const cv::Point2d at = plane({13, 57});
  EXPECT_NEAR(at.x, 2 * 13 + 0.5 * 57 + 3, 1e-6);
  EXPECT_NEAR(at.y, -13 + 57 - 7, 1e-6);
  // A repeated control point makes the exact system singular: least squares.
  std::vector<cv::Point2d> twice = controls;
  twice.push_back(controls[4]);
  std::vector<cv::Point2d> twice_targets = bent;
  // Both copies get the same target, so the least-squares answer still has one point to hit;
  // conflicting targets would leave it somewhere between them.
  twice_targets.push_back(bent[4]);
  const ThinPlateSpline singular(twice, twice_targets, 0.0);
  EXPECT_NEAR(singular(controls[4]).x, bent[4].x, 1e-3);
}

TEST(KeptAnchorIndices, EvenlySpreadUnderTheCap) {
  const std::vector<std::size_t> kept = kept_anchor_indices(70, {.smooth = 15, .max_anchors = 60});
  ASSERT_EQ(kept.size(), 45u);
  EXPECT_EQ(kept.front(), 0u);
  EXPECT_EQ(kept.back(), 69u);
  // Strictly rising indices mean no anchor is kept twice; a repeat would hand the spline a
  // duplicated control point.
  for (std::size_t k = 1; k < kept.size(); ++k) EXPECT_GT(kept[k], kept[k - 1]);
  EXPECT_EQ(kept[1], 1u);  // truncated 69 / 44
  EXPECT_EQ(kept[22], 34u);
  struct Case {
    std::size_t count;
    double smooth, max_anchors;
    std::size_t expected;
  };
  // The cap depends on both options: smooth 15 keeps 45 of 46 anchors although max_anchors is 60,
  // and smooth 100 brings 30 anchors down to 8. A list at or under the cap is kept whole, and a
  // fractional maximum of 30.9 counts as 30.
  const Case cases[] = {{20, 15, 60, 20}, {45, 15, 60, 45}, {46, 15, 60, 45},  {30, 100, 60, 8},
                        {30, 1, 5, 5},    {4, 15, 60, 4},   {100, 0, 30.9, 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(kept_anchor_indices(c.count, {.smooth = c.smooth, .max_anchors = c.max_anchors}).size(), c.expected)
        << c.count << " " << c.smooth << " " << c.max_anchors;
  }
}

// A dark field with a bright vertical bar of width 3 centred on `x`.
cv::Mat bar_image(cv::Size size, int x) {
  cv::Mat image(size, CV_32FC3, cv::Scalar::all(20));
  image(cv::Rect(x - 1, 0, 3, size.height)).setTo(cv::Scalar::all(220));
  return image;
}

// Centroid of the green channel above the background of 20, so a bar blurred by resampling still
// gives a sub-pixel position. Columns 99, 100 and 101 at 200 above the background give 100. A row
// without a bar divides zero by zero, and the NaN fails EXPECT_NEAR.
double bar_centre(const cv::Mat& image, int row) {
  double weighted = 0;
  double total = 0;
  for (int x = 0; x < image.cols; ++x) {
    const double v = std::max(0.0, image.at<cv::Vec3f>(row, x)[1] - 20.0);
    weighted += v * x;
    total += v;
  }
  return weighted / total;
}

TEST(AnchorWarp, SlidesContentFromTheMovedPointsOntoTheDestinations) {
  const cv::Size size(200, 160);
  const cv::Mat image = bar_image(size, 100);
  std::vector<cv::Point2d> moved;
  std::vector<cv::Point2d> destination;
  // Five anchors at y = 50, 65, 80, 95 and 110 share one shift of 6 pixels to the right. Row 80,
  // measured below, runs through the middle one.
  for (int y = 50; y <= 110; y += 15) {
    moved.emplace_back(100, y);
    destination.emplace_back(106, y);
  }
  const cv::Mat region = cv::Mat::ones(size, CV_32FC1);
  const cv::Mat bent = anchor_warp(image, moved, destination, region, {.smooth = 1});
  EXPECT_NEAR(bar_centre(bent, 80), 106.0, 1.0);
  // Half the strength goes half the way.
  EXPECT_NEAR(bar_centre(anchor_warp(image, moved, destination, region, {.strength = 0.5, .smooth = 1}), 80), 103.0,
              1.0);
  // The pinned frame stays where it is.
  EXPECT_NEAR(bar_centre(bent, 0), 100.0, 0.5);
  // The region blends the bend in: a zero region keeps the image.
  EXPECT_LE(cv::norm(anchor_warp(image, moved, destination, cv::Mat::zeros(size, CV_32FC1)), image, cv::NORM_INF),
            1e-4);
}

TEST(AnchorWarp, NoBendWithoutFourAnchorsOrAtZeroStrength) {
  const cv::Size size(120, 90);
  const cv::Mat image = fixtures::smooth_texture(size, 4);
  const cv::Mat region = cv::Mat::ones(size, CV_32FC1);
  const std::vector<cv::Point2d> moved = {{30, 30}, {90, 30}, {30, 60}, {90, 60}};
  const std::vector<cv::Point2d> destination = {{33, 31}, {92, 28}, {27, 62}, {95, 64}};
  // Each case breaks one condition for bending and expects the image back instead of an exception.
  struct Case {
    const char* name;
    std::vector<cv::Point2d> moved, destination;
    AnchorWarpOptions options;
  };
  const Case cases[] = {
      {"three anchors", {moved.begin(), moved.begin() + 3}, {destination.begin(), destination.begin() + 3}, {}},
      {"no anchors", {}, {}, {}},
      {"lists of different lengths", moved, {destination.begin(), destination.begin() + 3}, {}},
      {"zero strength", moved, destination, {.strength = 0.0}},
      {"non-finite point", {{30, 30}, {90, 30}, {30, 60}, {NAN, 60}}, destination, {}}};
  for (const Case& c : cases) {
    EXPECT_LE(cv::norm(anchor_warp(image, c.moved, c.destination, region, c.options), image, cv::NORM_INF), 1e-3)
        << c.name;
  }
  // These points are the valid four, so the refusal can come only from the region: first its type,
  // then its size.
  EXPECT_THROW(anchor_warp(image, moved, destination, cv::Mat::ones(size, CV_8UC1)), ValueError);
  EXPECT_THROW(anchor_warp(image, moved, destination, cv::Mat::ones(10, 10, CV_32FC1)), ValueError);
  // Degenerate sizes: one pixel, and nothing.
  const cv::Mat dot(1, 1, CV_32FC3, cv::Scalar::all(5));
  EXPECT_EQ(anchor_warp(dot, moved, destination, cv::Mat::ones(1, 1, CV_32FC1)).size(), cv::Size(1, 1));
}

}  // namespace
}  // namespace tessary::imaging
