#include "imaging/feature_alignment.hpp"

#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/alignment_steps.hpp"
#include "support/alignment_fixtures.hpp"

namespace tessary::imaging {
namespace {

using fixtures::mean_corner_error;

// A textured 1200 x 900 wide image and a 1000 x 750 clean view of it through
// a mild homography, shared by the tests that need a well-matched pair.
struct PerspectivePair {
  cv::Mat wide;
  cv::Mat clean;
  cv::Matx33d truth;
};

const PerspectivePair& perspective_pair() {
  static const PerspectivePair pair = [] {
    PerspectivePair out;
    out.wide = fixtures::textured_scene({1200, 900}, 7);
    const cv::Size clean_size(1000, 750);
    const std::vector<cv::Point2f> from{{0, 0}, {999, 0}, {999, 749}, {0, 749}};
    const std::vector<cv::Point2f> to{{110, 60}, {1090, 95}, {1060, 830}, {140, 800}};
    out.truth = cv::Matx33d(cv::getPerspectiveTransform(from, to));
    out.clean = fixtures::clean_view(out.wide, out.truth, clean_size);
    return out;
  }();
  return pair;
}

void expect_kind_and_message(const std::function<void()>& call, const std::string& kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected " << kind;
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.message(), message);
  }
}

TEST(FeatureAlignment, SimilarityWithDifferentWorkScalesLandsWithinHalfAPixel) {
  // The clean image keeps its full size (1200 <= 1600) while the wide one is
  // searched at 1600 / 4096, so both work scales must be undone exactly.
  const cv::Mat wide = fixtures::textured_scene({4096, 3072}, 11);
  const cv::Size clean_size(1200, 900);
  const cv::Matx33d truth = fixtures::similarity(2.5, 3.0, clean_size, {2047.5, 1535.5});
  const cv::Mat clean = fixtures::clean_view(wide, truth, clean_size, 1.1);

  const AlignmentResult result = match_features(clean, wide, {.model = TransformModel::affine});
  EXPECT_EQ(result.info.mode, AlignmentMode::affine);
  EXPECT_EQ(result.info.alignment_method, AlignmentMethod::sift_features);
  EXPECT_LE(mean_corner_error(result.matrix, truth, clean_size), 0.5);
  EXPECT_EQ(result.info.cs.size(), clean_size);
  EXPECT_EQ(result.info.ws.size(), cv::Size(1600, 1200));
}

TEST(FeatureAlignment, HomographyLandsWithinAPixelAndAHalf) {
  const PerspectivePair& pair = perspective_pair();
  const AlignmentResult result = match_features(pair.clean, pair.wide);
  EXPECT_EQ(result.info.mode, AlignmentMode::perspective);
  EXPECT_LE(mean_corner_error(result.matrix, pair.truth, pair.clean.size()), 1.5);
  EXPECT_DOUBLE_EQ(result.matrix(2, 2), 1.0);
  EXPECT_GE(result.info.inliers, 8);
  EXPECT_EQ(result.info.inl_mask.size(), result.info.good.size());
  EXPECT_EQ(result.info.src_inliers.rows, result.info.inliers);
  EXPECT_EQ(result.info.dst_inliers.rows, result.info.inliers);
  ASSERT_TRUE(result.info.alignment_confidence.has_value());
  EXPECT_DOUBLE_EQ(*result.info.alignment_confidence,
                   static_cast<double>(result.info.inliers) / static_cast<double>(result.info.good_matches));
}
}  // namespace
}  // namespace tessary::imaging
