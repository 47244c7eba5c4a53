/*
 * Checks that flow_warp moves a source picture onto a reference by estimating the motion between
 * them, within a weighted region and up to a set strength and flow. The main test shifts a smooth
 * texture by a known amount and compares the error before and after. The others cover settings
 * that must leave the source as it is, very small pictures, and inputs of the wrong type or size.
 */
#include "imaging/flow_warp.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

TEST(FlowWarp, PullsATranslatedSourceOntoTheReferenceInsideTheRegion) {
  const cv::Size size(200, 160);
  const cv::Mat reference = fixtures::smooth_texture(size, 21);
  const cv::Mat source = fixtures::translated(reference, 2.5, -1.5);
  const cv::Mat region = cv::Mat::ones(size, CV_32FC1);
  const cv::Mat warped = flow_warp(source, reference, region);
  ASSERT_EQ(warped.type(), CV_32FC3);
  cv::Mat interior = cv::Mat::zeros(size, CV_8UC1);
  // Leaves 30 pixels out on every side, far more than the shift of 2.5, so pixels that had to be
  // made up at the border do not count.
  interior(cv::Rect(30, 30, 140, 100)).setTo(255);
  const double before = fixtures::mean_difference(source, reference, interior);
  const double after = fixtures::mean_difference(warped, reference, interior);
  // The warp has to remove at least 65 percent of the error: a difference of 10 must fall below
  // 3.5.
  EXPECT_LT(after, before * 0.35) << before << " -> " << after;
}

TEST(FlowWarp, NeutralSettingsLeaveTheSourceExactly) {
  const cv::Size size(90, 70);
  const cv::Mat reference = fixtures::smooth_texture(size, 3);
  const cv::Mat source = fixtures::translated(reference, 2.0, 0.0);
  struct Case {
    const char* name;
    cv::Mat region;
    FlowWarpOptions options;
  };
  const Case cases[] = {{"zero strength", cv::Mat::ones(size, CV_32FC1), {.strength = 0.0}},
                        {"negative strength", cv::Mat::ones(size, CV_32FC1), {.strength = -3.0}},
                        {"empty region", cv::Mat::zeros(size, CV_32FC1), {}},
                        {"no flow allowed", cv::Mat::ones(size, CV_32FC1), {.max_flow = 0.0}}};
  for (const Case& c : cases) {
    // The source is shifted by 2 pixels, so there is motion to correct and the settings have to
    // hold it back. The norm takes the largest difference of any channel.
    EXPECT_LE(cv::norm(flow_warp(source, reference, c.region, c.options), source, cv::NORM_INF), 1e-3) << c.name;
  }
}

TEST(FlowWarp, TinyAndBadInputs) {
  for (const cv::Size tiny : {cv::Size(1, 1), cv::Size(2, 3), cv::Size(0, 0)}) {
    const cv::Mat image(tiny, CV_32FC3, cv::Scalar::all(7));
    const cv::Mat warped = flow_warp(image, image, cv::Mat::ones(tiny, CV_32FC1));
    EXPECT_EQ(warped.size(), tiny);
  }
  const cv::Mat image(8, 8, CV_32FC3, cv::Scalar::all(1));
  // An 8-bit source may be mixed with a float reference, but 16-bit is refused.
  EXPECT_NO_THROW(flow_warp(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)), image, cv::Mat::ones(8, 8, CV_32FC1)));
  EXPECT_THROW(flow_warp(cv::Mat(8, 8, CV_16UC3), image, cv::Mat::ones(8, 8, CV_32FC1)), ValueError);
  // Region and reference must each match the source's size; being one column or one row larger is
  // already an error.
  EXPECT_THROW(flow_warp(image, image, cv::Mat::ones(8, 9, CV_32FC1)), ValueError);
  EXPECT_THROW(flow_warp(image, cv::Mat(9, 8, CV_32FC3), cv::Mat::ones(8, 8, CV_32FC1)), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
