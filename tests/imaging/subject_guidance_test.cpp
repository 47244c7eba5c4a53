// The rough-paint helpers: the frame around the paint, points inside it and
// the component the paint chooses.
#include "imaging/subject_guidance.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/test_support.hpp"

namespace tessary::imaging {
namespace {

cv::Mat plane(int width, int height) { return cv::Mat::zeros(height, width, CV_8UC1); }

TEST(GuidanceBounds, MarginsAreRelativeWithAMinimumAndClipped) {
  cv::Mat paint = plane(200, 300);
  paint(cv::Rect(50, 100, 10, 100)).setTo(1);  // 10 wide, 100 high
  EXPECT_EQ(guidance_bounds(paint, 0.25, 8), (PixelBounds{42, 75, 68, 225}));
  // At the corner the frame is clipped to the image.
  cv::Mat corner = plane(40, 30);
  corner(cv::Rect(0, 0, 3, 3)).setTo(255);
  EXPECT_EQ(guidance_bounds(corner, 0.25, 8), (PixelBounds{0, 0, 11, 11}));
  // A negative margin counts as none; halves round to even (2.5 -> 2).
  cv::Mat odd = plane(100, 100);
  odd(cv::Rect(40, 40, 10, 10)).setTo(1);
  EXPECT_EQ(guidance_bounds(odd, -1.0, 0), (PixelBounds{40, 40, 50, 50}));
  EXPECT_EQ(guidance_bounds(odd, 0.25, 0), (PixelBounds{38, 38, 52, 52}));
  EXPECT_EQ(test::outcome_of([&] { guidance_bounds(plane(10, 10)); }),
            (test::Outcome{"ValueError", "Paint roughly over the object before running this node."}));
}

TEST(GuidancePoints, DeepestFirstWithBlanking) {
  cv::Mat paint = plane(100, 100);
  paint(cv::Rect(10, 10, 21, 21)).setTo(1);
  paint(cv::Rect(60, 60, 11, 11)).setTo(1);
  const auto one = guidance_points(paint, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (GuidancePoint{20, 20, 1, 0}));
  const auto many = guidance_points(paint, 20);
  EXPECT_LE(many.size(), 16u);
  EXPECT_GT(many.size(), 2u);
  // Every later point lies outside the radius-4 disc of the earlier ones.
  for (std::size_t i = 1; i < many.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_GT(std::hypot(many[i].x - many[j].x, many[i].y - many[j].y), 4.0);
    }
  }
  EXPECT_TRUE(guidance_points(plane(10, 10), 5).empty());
}

TEST(SelectSubjectComponent, OverlapOutweighsSizeAndPosition) {
  cv::Mat candidates = plane(100, 100);
  cv::circle(candidates, cv::Point(50, 50), 30, cv::Scalar(1), cv::FILLED);  // large, central
  candidates(cv::Rect(2, 2, 3, 3)).setTo(255);                               // tiny, in a corner
  cv::Mat paint = plane(100, 100);
  paint.at<std::uint8_t>(4, 4) = 1;  // one pixel over the tiny one
  const cv::Mat chosen = select_subject_component(candidates, paint);
  EXPECT_EQ(cv::countNonZero(chosen), 9);
  EXPECT_EQ(chosen.at<std::uint8_t>(3, 3), 1);
  // Without paint the large central one wins.
  const cv::Mat unguided = select_subject_component(candidates, std::nullopt);
  EXPECT_EQ(unguided.at<std::uint8_t>(50, 50), 1);
  EXPECT_EQ(unguided.at<std::uint8_t>(3, 3), 0);
  // Diagonal neighbours belong together (8-connected).
  cv::Mat diagonal = plane(10, 10);
  diagonal.at<std::uint8_t>(1, 1) = 1;
  diagonal.at<std::uint8_t>(2, 2) = 1;
  EXPECT_EQ(cv::countNonZero(select_subject_component(diagonal, std::nullopt)), 2);
  EXPECT_EQ(cv::countNonZero(select_subject_component(plane(10, 10), std::nullopt)), 0);
}

TEST(SelectSubjectComponent, EqualScoresKeepTheEarlierLabel) {
  cv::Mat candidates = plane(21, 11);
  candidates.at<std::uint8_t>(5, 4) = 1;  // mirror images about the centre
  candidates.at<std::uint8_t>(5, 17) = 1;
  const cv::Mat chosen = select_subject_component(candidates, std::nullopt);
  EXPECT_EQ(chosen.at<std::uint8_t>(5, 4), 1);
  EXPECT_EQ(chosen.at<std::uint8_t>(5, 17), 0);
}

TEST(SelectSubjectComponent, MatchesAPerComponentScanOnNoise) {
  cv::Mat candidates(120, 160, CV_8UC1);
  cv::RNG rng(3);
  rng.fill(candidates, cv::RNG::UNIFORM, 0, 2);
  cv::Mat paint = plane(160, 120);
  paint(cv::Rect(30, 30, 40, 20)).setTo(1);
  const cv::Mat chosen = select_subject_component(candidates, paint);
  // The plain definition: score every component by scanning for it.
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(candidates, labels, stats, centroids, 8, CV_32S);
  int winner = 0;
  double best = -1;
  for (int label = 1; label < count; ++label) {
    const double overlap = cv::countNonZero((labels == label) & (paint != 0));
    const double d = std::hypot(centroids.at<double>(label, 0) - 80.0, centroids.at<double>(label, 1) - 60.0) /
                     std::hypot(160.0, 120.0);
    const double score =
        overlap * (160.0 * 120.0 + 1) + stats.at<int>(label, cv::CC_STAT_AREA) * (1 - std::min(d, 0.95));
    if (score > best) best = score, winner = label;
  }
  EXPECT_EQ(cv::countNonZero(chosen != ((labels == winner) / 255)), 0);
}

}  // namespace
}  // namespace tessary::imaging
