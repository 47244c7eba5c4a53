/*
 * Tests how user-placed anchor pairs take part in aligning a clean image with a wide one.
 * alignment_matcher wraps an automatic matcher and returns another matcher. With anchors_only the
 * wrapped one is not called and the transform comes from the pairs alone; otherwise it runs first
 * and the anchors correct its result within a strength and a maximum shift. Stub matchers with
 * known answers take the place of feature detection, so the expected matrices follow from simple
 * arithmetic. The tests also separate ValueError, for bad anchor input, from RuntimeError, for a
 * fit that cannot be used.
 */
#include "imaging/alignment_anchors.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

// Flat grey images hold no features, so a result can come just from the stubs and the anchors.
// cv::Mat takes rows first: the clean image is 160 wide and 120 high, the wide one twice that.
const cv::Mat kClean(120, 160, CV_8UC3, cv::Scalar::all(90));
const cv::Mat kWide(240, 320, CV_8UC3, cv::Scalar::all(90));

// Applies the matrix in homogeneous coordinates and divides by the third one. kDouble takes (150,
// 10) to (2 * 150 + 5, 2 * 10 + 7) = (305, 27). The matrices passed here end in the row 0 0 1, so
// the divisor is 1; a zero divisor is not handled.
cv::Point2d through(const cv::Matx33d& m, cv::Point2d p) {
  const cv::Vec3d v = m * cv::Vec3d(p.x, p.y, 1.0);
  return {v[0] / v[2], v[1] / v[2]};
}

// A matcher that answers `matrix` with `inliers` clean points (and their
// images) as its inlier points, counting its calls.
Matcher stub(const cv::Matx33d& matrix, const std::vector<cv::Point2d>& inliers, int* calls = nullptr) {
  // The lambda copies the matrix and the points, so the matcher may outlive the arguments. The
  // counter is captured as a pointer, so the caller's int must live as long as the matcher is
  // used.
  return [=](const cv::Mat&, const cv::Mat&, const MatchOptions&) {
    if (calls != nullptr) ++*calls;
    AlignmentResult result;
    result.matrix = matrix;
    result.info.alignment_method = AlignmentMethod::sift_features;
    result.info.alignment_confidence = 0.9;
    // Inlier points are stored one per row, x then y, as 32-bit floats; row i of both matrices
    // belongs to the same match.
    result.info.src_inliers = cv::Mat(static_cast<int>(inliers.size()), 2, CV_32F);
    result.info.dst_inliers = cv::Mat(static_cast<int>(inliers.size()), 2, CV_32F);
    for (int i = 0; i < static_cast<int>(inliers.size()); ++i) {
      const cv::Point2d to = through(matrix, inliers[i]);
      result.info.src_inliers.at<float>(i, 0) = static_cast<float>(inliers[i].x);
      result.info.src_inliers.at<float>(i, 1) = static_cast<float>(inliers[i].y);
      result.info.dst_inliers.at<float>(i, 0) = static_cast<float>(to.x);
      result.info.dst_inliers.at<float>(i, 1) = static_cast<float>(to.y);
    }
    return result;
  };
}

// The failure is recorded without stopping the test, so an empty result is returned as well. The
// return type is spelled out because it cannot be deduced from empty braces.
Matcher never_called() {
  return [](const cv::Mat&, const cv::Mat&, const MatchOptions&) -> AlignmentResult {
    ADD_FAILURE() << "the automatic matcher ran";
    return {};
  };
}

// x takes 10, 40, 70, 100 and 130, and y takes 10, 35, 60, 85 and 110: 25 points, all inside the
// clean image.
std::vector<cv::Point2d> grid_points() {
  std::vector<cv::Point2d> out;
  for (int y = 10; y < 120; y += 25) {
    for (int x = 10; x < 160; x += 30) out.emplace_back(x, y);
  }
  return out;
}

// The wide points are exact images of the clean ones, so a correct fit has no residual and must
// give back the matrix m.
AnchorPoints anchors_through(const cv::Matx33d& m, const std::vector<cv::Point2d>& clean) {
  AnchorPoints out;
  out.clean_points = clean;
  for (const auto& p : clean) out.wide_points.push_back(through(m, p));
  return out;
}

// Scales by two and shifts by (5, 7).
const cv::Matx33d kDouble(2, 0, 5, 0, 2, 7, 0, 0, 1);

TEST(AnchorRepeats, FewerCopiesForStifferAnchors) {
  // The expected counts match 100 / stiffness, rounded and held between 1 and 100: 15 gives 6.67
  // and so 7, 250 gives 0.4 and is raised to 1. The ties go to the even number, as 40 gives 2.5
  // and 200 / 3 gives 1.5, both ending at 2. Zero and NaN take the maximum.
  const struct {
    double stiffness;
    int repeats;
  } cases[] = {{15, 7},    {40, 2},          {1, 100},
               {0.5, 100}, {0, 100},         {100, 1},
               {250, 1},   {200.0 / 3.0, 2}, {std::numeric_limits<double>::quiet_NaN(), 100}};
  for (const auto& c : cases) EXPECT_EQ(anchor_repeats(c.stiffness), c.repeats) << c.stiffness;
}

TEST(AnchorsOnly, FitTheAnchorsAloneWithAnEmptyInfo) {
  const AnchorPoints anchors = anchors_through(kDouble, {{0, 0}, {150, 10}, {20, 110}, {140, 100}});
  // The four exact pairs satisfy both models, so the perspective fit must find the same matrix,
  // with a last row of 0 0 1.
  for (const TransformModel model : {TransformModel::affine, TransformModel::perspective}) {
    const Matcher matcher = alignment_matcher(never_called(), anchors, {.features = AnchorFeatures::anchors_only});
    const AlignmentResult result = matcher(kClean, kWide, {.model = model});
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(result.matrix.val[i], kDouble.val[i], 1e-6) << i;
    ASSERT_TRUE(result.info.anchors);
    EXPECT_EQ(result.info.anchors->pairs, 4);
    EXPECT_EQ(result.info.anchors->inliers, 4);
    // No features were matched, so there is no confidence to report, and the JSON below must leave
    // such keys out. Comparing the dumps of ordered JSON checks key order and the absence of
    // further keys together.
    EXPECT_FALSE(result.info.alignment_confidence);
    const std::string mode = model == TransformModel::affine ? "affine+anchors" : "perspective+anchors";
    EXPECT_EQ(alignment_method_label(result.info), mode);
    EXPECT_EQ(alignment_info_json(result.info).dump(),
              nlohmann::ordered_json({{"mode", mode}, {"alignment_anchor_pairs", 4}, {"alignment_anchor_inliers", 4}})
                  .dump());
  }
}

TEST(AnchorsOnly, TooFewPairsAreTheUsersMistake) {
  const AnchorPoints three = anchors_through(kDouble, {{0, 0}, {150, 10}, {20, 110}});
  // Building the matcher outside the try block shows that the count is not checked yet: the number
  // needed depends on the model, which arrives with the options of the call.
  const Matcher matcher = alignment_matcher(never_called(), three, {.features = AnchorFeatures::anchors_only});
  try {
    // A pair gives two equations. A homography has eight unknowns and needs four pairs; an affine
    // transform has six and needs three.
    matcher(kClean, kWide, {.model = TransformModel::perspective});
    FAIL() << "three pairs fitted a homography";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Alignment anchors require at least 4 point pairs.");
  }
  const AnchorPoints two = anchors_through(kDouble, {{0, 0}, {150, 10}});
  try {
    alignment_matcher(never_called(), two, {.features = AnchorFeatures::anchors_only})(
        kClean, kWide, {.model = TransformModel::affine});
    FAIL() << "two pairs fitted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Alignment anchors require at least 3 point pairs.");
  }
  // The same three pairs that were too few for a perspective are enough here.
  EXPECT_NO_THROW(alignment_matcher(never_called(), three, {.features = AnchorFeatures::anchors_only})(
      kClean, kWide, {.model = TransformModel::affine}));
}

// Anchors that cannot give a usable transform are refused instead of folding
// the image: collinear ones, crossed ones, and a perspective that throws a
// corner beyond the horizon.
TEST(AnchorsOnly, FoldingFitsAreRefused) {
  // Each case has four pairs, so it passes the count check and has to be refused for its geometry.
  // In the bow tie the last two wide corners are exchanged, which makes two edges of the outline
  // cross.
  const std::vector<AnchorPoints> cases = {
      // On one line.
      {{{0, 0}, {50, 50}, {100, 100}, {150, 150}}, {{0, 0}, {60, 50}, {100, 110}, {160, 150}}},
      // Two corners swapped: a bow tie.
      {{{0, 0}, {159, 0}, {159, 119}, {0, 119}}, {{0, 0}, {300, 0}, {0, 200}, {300, 200}}},
      // All onto one point.
      {{{0, 0}, {159, 0}, {159, 119}, {0, 119}}, {{50, 50}, {50, 50}, {50, 50}, {50, 50}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Matcher matcher = alignment_matcher(never_called(), cases[i], {.features = AnchorFeatures::anchors_only});
    try {
      matcher(kClean, kWide, {.model = TransformModel::perspective});
      ADD_FAILURE() << "case " << i << " fitted";
    } catch (const ValueError&) {
      ADD_FAILURE() << "case " << i << " is not the user's count mistake";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "Could not solve the alignment anchors.") << i;
    }
  }
}

TEST(CheckedAnchorFit, AcceptsOnlyFiniteConvexUnfoldedTransforms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const cv::Size size(160, 120);
  // Matrices may come in any scale: the third is kDouble times two. The mirror has determinant -1,
  // so a negative determinant alone is no reason to refuse. The singular one gives 1 * 4 - 2 * 2 =
  // 0. In the last, the divisor 1 - 0.01x reaches zero at x = 100, so the right-hand corners lie
  // beyond the horizon.
  const struct {
    cv::Matx33d matrix;
    bool accepted;
  } cases[] = {
      {cv::Matx33d::eye(), true},
      {kDouble, true},
      {cv::Matx33d(4, 0, 10, 0, 4, 14, 0, 0, 2), true},   // normalised by its corner
      {cv::Matx33d(-1, 0, 159, 0, 1, 0, 0, 0, 1), true},  // a mirror is still convex
      {cv::Matx33d(1, 0, nan, 0, 1, 0, 0, 0, 1), false},
      {cv::Matx33d(1, 0, 0, 0, inf, 0, 0, 0, 1), false},
      {cv::Matx33d(1, 2, 0, 2, 4, 0, 0, 0, 1), false},        // singular linear part
      {cv::Matx33d(1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1), false},  // |det| 1e-10
      {cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, 1e-13), false},    // no usable corner element
      {cv::Matx33d(1, 0, 0, 0, 1, 0, -0.01, 0, 1), false},    // a corner beyond the horizon
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      const cv::Matx33d checked = checked_anchor_fit(c.matrix, size);
      // An accepted matrix comes back divided by its corner element: for the doubled case 4 / 2
      // gives 2.
      EXPECT_DOUBLE_EQ(checked(2, 2), 1.0);
      EXPECT_DOUBLE_EQ(checked(0, 0), c.matrix(0, 0) / c.matrix(2, 2));
    } else {
      EXPECT_THROW(checked_anchor_fit(c.matrix, size), RuntimeError) << cv::Mat(c.matrix);
    }
  }
}

TEST(WithMatches, StrengthAndMaximumShiftLimitTheCorrection) {
  int calls = 0;
  // The automatic answer is the identity, so the translation in the result is the correction made
  // by the anchors.
  const Matcher automatic = stub(cv::Matx33d::eye(), grid_points(), &calls);
  // Four anchors that ask for 500 pixels to the right.
  AnchorPoints anchors;
  anchors.clean_points = {{20, 20}, {140, 20}, {140, 100}, {20, 100}};
  for (const auto& p : anchors.clean_points) anchors.wide_points.emplace_back(p.x + 500, p.y);
  // The shift is capped first and then scaled by the strength: 500 is cut to 50, and half of that
  // is 25. In the other order, half of 500 is 250 and the cap would give 50.
  const struct {
    double strength;
    double max_shift;
    double expected_shift;
  } cases[] = {{1.0, 50.0, 50.0}, {0.5, 50.0, 25.0}, {1.0, 300.0, 300.0}, {0.0, 300.0, 0.0}};
  for (const auto& c : cases) {
    const Matcher matcher =
        alignment_matcher(automatic, anchors, {.strength = c.strength, .stiffness = 1, .max_shift = c.max_shift});
    const AlignmentResult result = matcher(kClean, kWide, {.model = TransformModel::affine});
    EXPECT_NEAR(result.matrix(0, 2), c.expected_shift, 0.5) << c.strength << " " << c.max_shift;
    // The anchors ask for a pure translation, so the scale must stay at one even where the cap
    // applies.
    EXPECT_NEAR(result.matrix(0, 0), 1.0, 1e-3);
    // The wrapped matcher's method, confidence and points stay.
    EXPECT_EQ(alignment_method_label(result.info), "SIFT features");
    EXPECT_EQ(result.info.alignment_confidence, 0.9);
    // The anchors are not added to the inlier points; they are reported separately in
    // info.anchors.
    EXPECT_EQ(result.info.src_inliers.rows, static_cast<int>(grid_points().size()));
    ASSERT_TRUE(result.info.anchors);
    EXPECT_EQ(result.info.anchors->pairs, 4);
    // The mode label names the model and the anchors, while the method label still names the
    // wrapped matcher.
    EXPECT_EQ(alignment_mode_label(result.info), "affine+anchors");
    const auto json = alignment_info_json(result.info);
    EXPECT_EQ(json["alignment_anchor_pairs"], 4);
    EXPECT_EQ(json["alignment_method"], "SIFT features");
  }
  // One call for each of the four cases, including the one with strength zero.
  EXPECT_EQ(calls, 4);
}

TEST(WithMatches, FailuresOfTheAutomaticAlignmentPassThrough) {
  const Matcher failing = [](const cv::Mat&, const cv::Mat&, const MatchOptions&) -> AlignmentResult {
    throw RuntimeError("Not enough features detected to align the images.");
  };
  // Without the third argument the wrapped matcher is used. Its error must reach the caller
  // unchanged: the three anchors, though enough for an affine fit, are not a fallback.
  const Matcher matcher = alignment_matcher(failing, anchors_through(kDouble, {{0, 0}, {150, 10}, {20, 110}}));
  try {
    matcher(kClean, kWide, {});
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Not enough features detected to align the images.");
  }
}

TEST(AlignmentMatcher, AnchorPointsMustBeFiniteAndPaired) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both checks run while the matcher is being built, before any image is passed: first a NaN
  // coordinate, then two clean points against one wide point.
  EXPECT_THROW(alignment_matcher(never_called(), {{{0, 0}, {nan, 1}}, {{0, 0}, {1, 1}}}), ValueError);
  EXPECT_THROW(alignment_matcher(never_called(), {{{0, 0}, {1, 1}}, {{0, 0}}}), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
