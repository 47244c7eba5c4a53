/*
 * Checks the image-warping helpers: a mask is clamped and softened into a gate, images become gray
 * levels, dense flow is measured between two grays, and a displacement field resamples an image.
 * Gray levels feed the flow, which has the two-channel float layout that warping accepts. Each
 * helper must also refuse input of the wrong type or size with a ValueError.
 */
#include "imaging/warp_fields.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

TEST(SoftenWarpGate, ClampsAndBlursOnlyWithAFeather) {
  cv::Mat mask = cv::Mat::zeros(40, 50, CV_32FC1);
  mask(cv::Rect(10, 10, 20, 20)).setTo(3.0);
  mask.at<float>(0, 0) = -2.0f;
  const cv::Mat hard = soften_warp_gate(mask, 0.0);
  EXPECT_EQ(hard.at<float>(15, 15), 1.0f);
  EXPECT_EQ(hard.at<float>(0, 0), 0.0f);
  // A negative feather behaves like zero: the mask is clamped but not blurred.
  EXPECT_EQ(cv::norm(soften_warp_gate(mask, -4.0), hard, cv::NORM_INF), 0.0);
  for (const double feather : {0.4, 6.0}) {
    cv::Mat expected;
    // Sigma is half the feather but at least 0.5, so 0.4 blurs with 0.5 and 6.0 with 3.0. The
    // empty size makes OpenCV derive the kernel from sigma.
    cv::GaussianBlur(hard, expected, cv::Size(0, 0), std::max(0.5, feather * 0.5));
    cv::min(expected, 1.0, expected);
    EXPECT_LE(cv::norm(soften_warp_gate(mask, feather), expected, cv::NORM_INF), 1e-6) << feather;
  }
  EXPECT_THROW(soften_warp_gate(cv::Mat::ones(3, 3, CV_8UC1), 1.0), ValueError);
}

TEST(GrayLevels, TruncatesFloatLevelsBeforeConverting) {
  cv::Mat real(1, 2, CV_32FC3);
  // 99.9996 must become 100 although levels are truncated, so a small nudge comes before the cut.
  // In the next pixel 120.7 gives 120, where rounding would give 121, and values outside 0 to 255
  // are clamped.
  real.at<cv::Vec3f>(0, 0) = cv::Vec3f(99.9996f, 99.9996f, 99.9996f);
  real.at<cv::Vec3f>(0, 1) = cv::Vec3f(-4, 300, 120.7f);
  cv::Mat bytes(1, 2, CV_8UC3);
  bytes.at<cv::Vec3b>(0, 0) = cv::Vec3b(100, 100, 100);
  bytes.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 255, 120);
  cv::Mat expected;
  cv::cvtColor(bytes, expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::norm(gray_levels(real), expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(gray_levels(bytes), expected, cv::NORM_INF), 0.0);
  EXPECT_THROW(gray_levels(cv::Mat(2, 2, CV_16UC3)), ValueError);
}

TEST(DenseFlow, FindsATranslationAndCopesWithTinyGrays) {
  const cv::Mat texture = fixtures::smooth_texture({160, 120}, 5);
  const cv::Mat from = gray_levels(texture);
  const cv::Mat to = gray_levels(fixtures::translated(texture, 3.0, -2.0));
  const cv::Mat flow = dense_flow(from, to);
  ASSERT_EQ(flow.type(), CV_32FC2);
  // The mean is taken at least 30 pixels from each border, where the shift brings in content that
  // has no match. The flow has the sign of the shift, +3 in x and -2 in y.
  const cv::Scalar mean = cv::mean(flow(cv::Rect(30, 30, 100, 60)));
  EXPECT_NEAR(mean[0], 3.0, 0.3);
  EXPECT_NEAR(mean[1], -2.0, 0.3);
  // Grays down to a single pixel must still give a flow of their own size rather than fail.
  for (const cv::Size tiny : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(7, 9)}) {
    const cv::Mat gray(tiny, CV_8UC1, cv::Scalar(9));
    const cv::Mat small_flow = dense_flow(gray, gray);
    EXPECT_EQ(small_flow.size(), tiny);
    EXPECT_EQ(small_flow.type(), CV_32FC2);
  }
  // The two grays must agree in size, and the texture must go through gray_levels first.
  EXPECT_THROW(dense_flow(from, to(cv::Rect(0, 0, 10, 10)).clone()), ValueError);
  EXPECT_THROW(dense_flow(texture, texture), ValueError);
}

TEST(WarpByField, SamplesBackwardWithAReflectedBorder) {
  cv::Mat image(1, 4, CV_32FC1);
  for (int x = 0; x < 4; ++x) image.at<float>(0, x) = static_cast<float>(10 * (x + 1));  // 10 20 30 40
  EXPECT_EQ(cv::norm(warp_by_field(image, cv::Mat::zeros(1, 4, CV_32FC2)), image, cv::NORM_INF), 0.0);
  const cv::Mat shifted = warp_by_field(image, cv::Mat(1, 4, CV_32FC2, cv::Scalar(1.0, 0.0)));
  // Each pixel reads its right neighbour; past the edge the edge repeats.
  EXPECT_EQ(shifted.at<float>(0, 0), 20.0f);
  // Column 3 reads x = 4, which reflects to 3 and gives 40. A reflection that skips the edge pixel
  // would read column 2 and give 30.
  EXPECT_EQ(shifted.at<float>(0, 3), 40.0f);
  const cv::Mat back = warp_by_field(image, cv::Mat(1, 4, CV_32FC2, cv::Scalar(-2.0, 0.0)));
  // Repeating the edge instead of reflecting would give 10 here, so this value tells the two
  // border modes apart.
  EXPECT_EQ(back.at<float>(0, 0), 20.0f);  // x = -2 reflects to 1
  EXPECT_EQ(back.at<float>(0, 1), 10.0f);  // x = -1 reflects to 0
  EXPECT_THROW(warp_by_field(image, cv::Mat::zeros(1, 4, CV_32FC1)), ValueError);
  EXPECT_THROW(warp_by_field(image, cv::Mat::zeros(2, 4, CV_32FC2)), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
