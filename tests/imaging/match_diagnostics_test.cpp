/*
 * Checks the picture draw_matches_debug makes from an AlignmentInfo. The mode picks the path: a
 * registered result blends its two frames under a caption, while a feature result sets the two
 * images side by side and joins matched keypoints with lines. Missing images or a flag list of the
 * wrong length must raise ValueError on either path that needs them.
 */
#include "imaging/match_diagnostics.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

TEST(DrawMatchesDebug, RegisteredFrameIsAHalfBlendWithItsCaption) {
  AlignmentInfo info;
  info.mode = AlignmentMode::registered;
  info.alignment_method = AlignmentMethod::registered_frame;
  info.alignment_confidence = 0.98765;
  info.registered_clean = cv::Mat(120, 400, CV_8UC3, cv::Scalar(100, 0, 200));
  info.registered_wide = cv::Mat(120, 400, CV_8UC3, cv::Scalar(0, 100, 50));

  const cv::Mat drawn = draw_matches_debug(info);
  // Each channel is the mean of the two frames: (100 + 0) / 2, (0 + 100) / 2 and (200 + 50) / 2.
  // The caption is drawn with OpenCV's own call, so the exact comparison does not depend on how
  // glyphs are rendered.
  cv::Mat expected(120, 400, CV_8UC3, cv::Scalar(50, 50, 125));
  cv::putText(expected, "Already registered  confidence 0.99", {24, 44}, cv::FONT_HERSHEY_SIMPLEX, 0.9,
              cv::Scalar(80, 255, 120), 2, cv::LINE_AA);
  ASSERT_EQ(drawn.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(drawn.at<cv::Vec3b>(110, 390), cv::Vec3b(50, 50, 125));

  // Without a confidence the caption says 0.00.
  info.alignment_confidence.reset();
  cv::Mat zero(120, 400, CV_8UC3, cv::Scalar(50, 50, 125));
  cv::putText(zero, "Already registered  confidence 0.00", {24, 44}, cv::FONT_HERSHEY_SIMPLEX, 0.9,
              cv::Scalar(80, 255, 120), 2, cv::LINE_AA);
  EXPECT_EQ(cv::norm(draw_matches_debug(info), zero, cv::NORM_INF), 0.0);
}

// A pixel of an anti-aliased green match line.
bool is_green(const cv::Vec3b& pixel) { return pixel[0] == 0 && pixel[2] == 0 && pixel[1] > 200; }

TEST(DrawMatchesDebug, FeatureResultsShowOnlyInlierMatches) {
  AlignmentInfo info;
  info.mode = AlignmentMode::perspective;
  info.cs = cv::Mat(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  info.ws = cv::Mat(60, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  // The third keypoint belongs to no match, which makes it the one that must stay invisible.
  info.kp1 = {cv::KeyPoint(10, 10, 4), cv::KeyPoint(10, 50, 4), cv::KeyPoint(40, 30, 4)};
  info.kp2 = {cv::KeyPoint(90, 10, 4), cv::KeyPoint(90, 50, 4)};
  info.good = {cv::DMatch(0, 0, 1.0f), cv::DMatch(1, 1, 2.0f)};
  // The flags run parallel to the matches in good, not to the keypoints: two flags for two
  // matches, the first an inlier.
  info.inl_mask = {1, 0};

  const cv::Mat drawn = draw_matches_debug(info);
  // The canvas is 80 + 100 wide, and points of the second image move right by 80, so its keypoint
  // at x 90 is drawn at 170.
  ASSERT_EQ(drawn.size(), cv::Size(180, 60));
  // The inlier's line runs along row 10 from x 10 to 170; the outlier's row
  // 50 stays dark between its end points, and the unmatched keypoint is not drawn.
  EXPECT_TRUE(is_green(drawn.at<cv::Vec3b>(10, 100)));
  EXPECT_EQ(drawn.at<cv::Vec3b>(50, 100), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(drawn.at<cv::Vec3b>(30, 44), cv::Vec3b(0, 0, 0));

  // Without flags every match is drawn.
  info.inl_mask.clear();
  EXPECT_TRUE(is_green(draw_matches_debug(info).at<cv::Vec3b>(50, 100)));
}

TEST(DrawMatchesDebug, RefusesAnInfoWithoutItsImages) {
  AlignmentInfo registered;
  registered.mode = AlignmentMode::registered;
  EXPECT_THROW(draw_matches_debug(registered), ValueError);
  AlignmentInfo features;
  // Mode is left at its default here, and both feature images are still empty.
  EXPECT_THROW(draw_matches_debug(features), ValueError);
  features.cs = cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(0));
  features.ws = features.cs;
  features.good = {cv::DMatch(0, 0, 1.0f)};
  features.kp1 = features.kp2 = {cv::KeyPoint(1, 1, 2)};
  // Images, keypoints and match indices are all valid by now, so two flags for a single match are
  // the only reason left to refuse.
  features.inl_mask = {1, 1};
  EXPECT_THROW(draw_matches_debug(features), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
