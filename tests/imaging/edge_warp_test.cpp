#include "imaging/edge_warp.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/band_prealign.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

TEST(EdgeBandWeight, HoldsThenFallsSmoothlyToTheDistance) {
  // A box whose left edge is at x = 20: pixel x lies about x - 19 pixels in.
  const cv::Size size(400, 300);
  const cv::Mat validity = fixtures::box_plane(size, {20, 20, 360, 260});
  struct Case {
    double transition;
    double full_until;  // weight 1 up to this fraction of the distance
  };
  for (const Case& c : {Case{60, 0.40}, Case{0, 0.94}, Case{100, 0.0}, Case{250, 0.0}}) {
    const cv::Mat weight = edge_band_weight(validity, {.distance = 100, .transition = c.transition});
    const int row = 150;
    for (int depth = 1; depth <= 110; ++depth) {
      const float w = weight.at<float>(row, 19 + depth);
      if (depth < c.full_until * 100 - 1) {
        EXPECT_EQ(w, 1.0f) << c.transition << " at " << depth;
      }
      if (depth >= 101) {
        EXPECT_EQ(w, 0.0f) << c.transition << " at " << depth;
      }
      if (depth > 1) {
        EXPECT_LE(w, weight.at<float>(row, 18 + depth)) << depth;
      }
    }
    // Outside the coverage the weight is zero.
    EXPECT_EQ(weight.at<float>(row, 10), 0.0f);
  }
  // With transition 0 the fall happens within the last 6 %.
  const cv::Mat sharp = edge_band_weight(validity, {.distance = 100, .transition = 0});
  const float late = sharp.at<float>(150, 19 + 97);
  EXPECT_GT(late, 0.0f);
  EXPECT_LT(late, 1.0f);
}

TEST(EdgeBandWeight, NoEdgeBandWithoutAnInsideOrAnEdge) {
  const cv::Size size(60, 50);
  EXPECT_EQ(cv::countNonZero(edge_band_weight(cv::Mat::zeros(size, CV_32FC1))), 0);
  EXPECT_EQ(cv::countNonZero(edge_band_weight(cv::Mat(size, CV_32FC1, cv::Scalar(0.5)))), 0);
  // Coverage filling the image: the image border is not an edge.
  EXPECT_EQ(cv::countNonZero(edge_band_weight(cv::Mat::ones(size, CV_32FC1))), 0);
  EXPECT_TRUE(edge_band_weight(cv::Mat(0, 0, CV_32FC1)).empty());
  EXPECT_THROW(edge_band_weight(cv::Mat::ones(3, 3, CV_64FC1)), ValueError);
}

TEST(EdgeWarp, LeavesTheSourceWhenThereIsNothingToBend) {
  const cv::Size size(120, 100);
  const cv::Mat reference = fixtures::smooth_texture(size, 8);
  const cv::Mat source = fixtures::translated(reference, 2.0, 1.0);
  const cv::Mat boxed = fixtures::box_plane(size, {10, 10, 100, 80});
  struct Case {
    const char* name;
    cv::Mat validity;
    cv::Mat region;
    double strength;
  };
  const Case cases[] = {{"zero strength", boxed, cv::Mat(), 0.0},
                        {"full coverage", cv::Mat::ones(size, CV_32FC1), cv::Mat(), 1.0},
                        {"empty region", boxed, cv::Mat::zeros(size, CV_32FC1), 1.0},
                        {"faint region", boxed, cv::Mat(size, CV_32FC1, cv::Scalar(0.004)), 1.0}};
  for (const Case& c : cases) {
    const EdgeWarpResult result = edge_warp(source, reference, c.validity, c.region, {.strength = c.strength});
    EXPECT_EQ(cv::norm(result.image, source, cv::NORM_INF), 0.0) << c.name;
    ASSERT_EQ(result.weight.type(), CV_32FC1);
    double peak = 0;
    cv::minMaxLoc(result.weight, nullptr, &peak);
    EXPECT_LE(peak, 0.005) << c.name;
  }
  const EdgeWarpResult zero = edge_warp(source, reference, boxed, cv::Mat(), {.strength = 0.0});
  EXPECT_EQ(cv::countNonZero(zero.weight), 0);
}

// A placed image that is the reference turned by a small similarity, with
// the matched points that say so.
struct TurnedPair {
  cv::Mat reference;
  cv::Mat placed;
  std::vector<cv::Point2d> moved;
  std::vector<cv::Point2d> destination;
};

TurnedPair turned_pair(cv::Size size, double degrees, double scale, cv::Point2d shift) {
  TurnedPair pair;
  pair.reference = fixtures::smooth_texture(size, 77);
  // placed(x) = reference(A x): a feature at x in the placed image belongs at
  // A x in the reference.
  cv::Matx23d a = cv::getRotationMatrix2D(cv::Point2f(size.width / 2.0f, size.height / 2.0f), degrees, scale);
  a(0, 2) += shift.x;
  a(1, 2) += shift.y;
  cv::warpAffine(pair.reference, pair.placed, a, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
  for (int y = 12; y < size.height; y += 17) {
    for (int x = 12; x < size.width; x += 17) {
      pair.moved.emplace_back(x, y);
      pair.destination.emplace_back(a(0, 0) * x + a(0, 1) * y + a(0, 2), a(1, 0) * x + a(1, 1) * y + a(1, 2));
    }
  }
  return pair;
}

TEST(EdgeWarp, BringsTheBandOntoTheReference) {
  const cv::Size size(260, 220);
  const TurnedPair pair = turned_pair(size, 0.8, 1.01, {1.5, -1.0});
  const cv::Mat validity = fixtures::box_plane(size, {20, 20, 220, 180});
  const EdgeWarpResult result = edge_warp(
      pair.placed, pair.reference, validity, cv::Mat(),
      {.band = {.distance = 60, .transition = 60}, .moved_points = pair.moved, .destination_points = pair.destination});
  cv::Mat band;
  cv::compare(result.weight, 0.9, band, cv::CMP_GT);
  ASSERT_GT(cv::countNonZero(band), 1000);
  const double before = fixtures::mean_difference(pair.placed, pair.reference, band);
  const double after = fixtures::mean_difference(result.image, pair.reference, band);
  EXPECT_LT(after, before * 0.4) << before << " -> " << after;
  // Outside the coverage the solid source is the reference itself.
  EXPECT_LE(cv::norm(result.image(cv::Rect(0, 0, 10, 10)), pair.reference(cv::Rect(0, 0, 10, 10)), cv::NORM_INF), 1.0);
}

TEST(BandSimilarityPrealign, GivesUpWithoutEnoughPairsInTheBandOrAMeaningfulFit) {
  const cv::Size size(200, 160);
  const TurnedPair pair = turned_pair(size, 1.0, 1.0, {2.0, 0.0});
  const cv::Mat band = cv::Mat::ones(size, CV_32FC1);
  const auto first = [](const std::vector<cv::Point2d>& points, std::size_t n) {
    return std::vector<cv::Point2d>(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n));
  };
  EXPECT_FALSE(internal::band_similarity_prealign(first(pair.moved, 5), first(pair.destination, 5), band, 240));
  EXPECT_FALSE(internal::band_similarity_prealign(first(pair.moved, 6), first(pair.destination, 7), band, 240));
  EXPECT_FALSE(internal::band_similarity_prealign({}, {}, band, 240));
  // Pairs outside the band do not count.
  EXPECT_FALSE(
      internal::band_similarity_prealign(pair.moved, pair.destination, cv::Mat(size, CV_32FC1, cv::Scalar(0.15)), 240));
  // A fit within 0.002 and 0.4 pixels of the identity is no field.
  std::vector<cv::Point2d> nudged = pair.moved;
  for (cv::Point2d& p : nudged) p += cv::Point2d(0.3, -0.3);
  EXPECT_FALSE(internal::band_similarity_prealign(pair.moved, nudged, band, 240));
  // A median displacement beyond the limit is refused.
  EXPECT_FALSE(internal::band_similarity_prealign(pair.moved, pair.destination, band, 1.0));
  // Six good pairs are enough; the field pulls each destination back.
  const auto field = internal::band_similarity_prealign(first(pair.moved, 6), first(pair.destination, 6), band, 240);
  ASSERT_TRUE(field.has_value());
  ASSERT_EQ(field->type(), CV_32FC2);
  for (std::size_t i = 0; i < 6; ++i) {
    const cv::Point2d at = pair.destination[i];
    const int x = static_cast<int>(std::lround(at.x));
    const int y = static_cast<int>(std::lround(at.y));
    const cv::Vec2f d = field->at<cv::Vec2f>(y, x);
    EXPECT_NEAR(x + d[0], pair.moved[i].x + (x - at.x), 0.05) << i;
    EXPECT_NEAR(y + d[1], pair.moved[i].y + (y - at.y), 0.05) << i;
  }
  // Non-finite points are left out rather than fitted.
  std::vector<cv::Point2d> broken = pair.moved;
  broken[0].x = std::nan("");
  EXPECT_TRUE(internal::band_similarity_prealign(broken, pair.destination, band, 240).has_value());
}

}  // namespace
}  // namespace tessary::imaging
