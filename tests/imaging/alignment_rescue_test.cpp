/*
 * Tests the point pairs offered to the user when alignment fails. normalized_rescue_pairs picks up
 * to six well-spread matches and expresses them as fractions of each image's size.
 * AlignmentRescueError carries such pairs, alignment_rescue_payload takes them from a caught
 * exception and filters them, and rescue_set_json writes their JSON form.
 */
#include "imaging/alignment_rescue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

// One point per row, x then y, as 32-bit floats, the layout normalized_rescue_pairs is given for
// both images.
cv::Mat points(const std::vector<cv::Point2d>& list) {
  cv::Mat out(static_cast<int>(list.size()), 2, CV_32F);
  for (int i = 0; i < out.rows; ++i) {
    out.at<float>(i, 0) = static_cast<float>(list[i].x);
    out.at<float>(i, 1) = static_cast<float>(list[i].y);
  }
  return out;
}

TEST(AlignmentRescueError, IsARuntimeErrorWithAtMostSixPairs) {
  std::vector<RescuePair> eight;
  // Each pair differs from the others, so the comparison below shows that the first six are kept,
  // in their order.
  for (int i = 0; i < 8; ++i) eight.push_back({{i / 10.0, 0.5}, {0.5, i / 10.0}});
  try {
    throw AlignmentRescueError("No luck.", eight);
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.kind(), "AlignmentRescueError");
    EXPECT_STREQ(error_kind_of(error), "AlignmentRescueError");
    EXPECT_EQ(error.message(), "No luck.");
    const auto& pairs = dynamic_cast<const AlignmentRescueError&>(error).rescue_pairs();
    EXPECT_EQ(pairs, std::vector<RescuePair>(eight.begin(), eight.begin() + 6));
  }
}

TEST(AlignmentRescuePayload, KeepsFiniteClippedPairsOnly) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<RescuePair> pairs;
    // An empty optional means there is nothing to offer, which is also the answer when filtering
    // removes every pair.
    std::optional<std::vector<RescuePair>> payload;
  };
  // Finite values are clipped to 0..1, so 1.3 becomes 1.0 and -0.2 becomes 0.0. Infinity is not
  // clipped to 1: one non-finite coordinate on either side drops the whole pair.
  const Case cases[] = {
      {"clipped", {{{1.3, -0.2}, {0.5, 0.25}}}, std::vector<RescuePair>{{{1.0, 0.0}, {0.5, 0.25}}}},
      {"non-finite dropped",
       {{{nan, 0.1}, {0.2, 0.3}}, {{0.1, 0.2}, {0.3, 0.4}}, {{0.1, 0.2}, {inf, 0.4}}},
       std::vector<RescuePair>{{{0.1, 0.2}, {0.3, 0.4}}}},
      {"all invalid", {{{nan, nan}, {nan, nan}}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alignment_rescue_payload(AlignmentRescueError("x", c.pairs)), c.payload);
  }
  // Exceptions without rescue pairs are accepted too, even those from outside the project, so a
  // handler need not check the type first.
  EXPECT_EQ(alignment_rescue_payload(RuntimeError("plain")), std::nullopt);
  EXPECT_EQ(alignment_rescue_payload(std::logic_error("foreign")), std::nullopt);
}

TEST(AlignmentRescuePayload, WritesTheRescueSetShape) {
  const nlohmann::ordered_json json = rescue_set_json({{{0.25, 0.5}, {1.0, 0.0}}});
  EXPECT_EQ(json.dump(), R"({"pairs":[{"main":[0.25,0.5],"stitching":[1.0,0.0]}]})");
  // With no pairs the "pairs" key remains, holding an empty array.
  EXPECT_EQ(rescue_set_json({}).dump(), R"({"pairs":[]})");
}

TEST(NormalizedRescuePairs, SpreadsPicksAndOrdersThemTopToBottom) {
  // Eleven points on a diagonal line of a 100 x 100 clean image, unevenly
  // spaced so no two distances tie. Picks: 100 (farthest from the centroid
  // 33.3), 0, then 50, 78, 20 and 33, each splitting the widest gap left.
  const std::vector<double> steps{0, 1, 3, 7, 12, 20, 33, 50, 60, 78, 100};
  std::vector<cv::Point2d> line;
  for (const double step : steps) line.emplace_back(step, step);
  std::vector<cv::Point2d> wide;
  // Wide points and wide size are both doubled, so each pair must have the same fractions on both
  // sides.
  for (const cv::Point2d& p : line) wide.emplace_back(2.0 * p.x, 2.0 * p.y);
  const std::vector<RescuePair> pairs = normalized_rescue_pairs(points(line), points(wide), {100, 100}, {200, 200});
  std::vector<double> xs;
  for (const RescuePair& pair : pairs) xs.push_back(pair.main[0]);
  ASSERT_EQ(pairs.size(), 6u);
  // Listed by position and not in the order of picking: the result is sorted after the selection.
  const std::vector<double> expected{0.0, 0.2, 0.33, 0.5, 0.78, 1.0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(xs[i], expected[i], 1e-6) << i;
  for (const RescuePair& pair : pairs) {
    EXPECT_NEAR(pair.stitching[0], pair.main[0], 1e-6);
    EXPECT_DOUBLE_EQ(pair.main[1], pair.main[0]);
  }
}

TEST(NormalizedRescuePairs, EdgeCases) {
  EXPECT_TRUE(normalized_rescue_pairs(cv::Mat(), cv::Mat(), {10, 10}, {10, 10}).empty());
  // Fewer points than the limit: all of them, ordered by y then x.
  const std::vector<RescuePair> three =
      normalized_rescue_pairs(points({{5, 8}, {1, 2}, {9, 2}}), points({{5, 8}, {1, 2}, {9, 2}}), {10, 10}, {10, 10});
  // (1, 2) and (9, 2) share a y, so x decides between them; (5, 8) comes last although it was
  // given first.
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].main, (std::array<double, 2>{0.1, 0.2}));
  EXPECT_EQ(three[1].main, (std::array<double, 2>{0.9, 0.2}));
  EXPECT_EQ(three[2].main, (std::array<double, 2>{0.5, 0.8}));
  // A zero-sized image divides by one; points beyond the image are clipped.
  const std::vector<RescuePair> clipped =
      normalized_rescue_pairs(points({{3, -4}}), points({{50, 5}}), {0, 0}, {20, 10});
  // With a divisor of one, (3, -4) stays as it is and is clipped to (1, 0). In the 20 x 10 image,
  // (50, 5) gives (2.5, 0.5), and just x is clipped.
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].main, (std::array<double, 2>{1.0, 0.0}));
  EXPECT_EQ(clipped[0].stitching, (std::array<double, 2>{1.0, 0.5}));
  // Lists of different lengths or shapes are refused.
  EXPECT_THROW(normalized_rescue_pairs(points({{1, 1}}), points({{1, 1}, {2, 2}}), {10, 10}, {10, 10}), ValueError);
  EXPECT_THROW(normalized_rescue_pairs(cv::Mat::zeros(3, 3, CV_32F), points({{1, 1}}), {10, 10}, {10, 10}), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
