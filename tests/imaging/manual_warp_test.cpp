/*
 * Checks how manual_warp treats point pairs: which ones count, what happens when too few remain,
 * and how the outcome is recorded. Each test builds a small synthetic scene, passes moved and
 * destination points, and reads back the image, the weight and the debug record. Most tests turn
 * the edge polish off so that the result reflects the pairs alone; the first leaves it on and
 * compares the outcome with a direct edge_warp call.
 */
#include "imaging/manual_warp.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

struct WarpScene {
  cv::Mat placed;
  cv::Mat reference;
  cv::Mat validity;
};

// The validity box is inset 20 px on each side, so both dimensions must exceed 40 for it to have
// any area: 240x200 gives a 200x160 box, and the 60x50 scene below still gives 20x10.
WarpScene scene(cv::Size size = {240, 200}) {
  WarpScene s;
  s.reference = fixtures::smooth_texture(size, 31);
  s.placed = fixtures::translated(s.reference, 2.0, 1.0);
  s.validity = fixtures::box_plane(size, {20, 20, size.width - 40, size.height - 40});
  return s;
}

TEST(ManualWarp, ThreeUsablePairsAreNotEnoughAndTheEdgeWarpStillRuns) {
  const WarpScene s = scene();
  const std::vector<cv::Point2d> moved = {{60, 60}, {180, 60}, {120, 150}};
  const std::vector<cv::Point2d> destination = {{62, 61}, {182, 61}, {122, 151}};
  const ManualWarpResult result = manual_warp(s.placed, s.reference, s.validity, moved, destination);
  // All three pairs pass the per-pair checks, so pairs_used equals pairs_total; it is the minimum
  // of four that stops the warp.
  EXPECT_FALSE(result.debug.applied);
  EXPECT_EQ(result.debug.reason, ManualWarpReason::need_at_least_4_pairs);
  EXPECT_EQ(result.debug.pairs_total, 3);
  EXPECT_EQ(result.debug.pairs_used, 3);
  EXPECT_TRUE(result.debug.edge_after);
  const EdgeWarpResult edge = edge_warp(s.placed, s.reference, s.validity, cv::Mat());
  EXPECT_EQ(cv::norm(result.image, edge.image, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(result.weight, edge.weight, cv::NORM_INF), 0.0);
}

TEST(ManualWarp, PairsOutsideTheFrameOrShiftedTooFarAreExcluded) {
  const WarpScene s = scene();
  // The frame is 240x200 with a margin of 10 px: x = -9.5 and (249.9, 209.9) count, x = -10 does
  // not. The margin applies to the moved point alone, since the last destination, (252.9, 211.9),
  // lies beyond it and that pair is still used.
  const std::vector<cv::Point2d> moved = {{-10, 50}, {-9.5, 50}, {60, 60},      {100, 100},
                                          {150, 60}, {60, 150},  {249.9, 209.9}};
  std::vector<cv::Point2d> destination = moved;
  for (cv::Point2d& p : destination) p += cv::Point2d(3, 2);
  destination[3] = moved[3] + cv::Point2d(412, 0);  // 412 px
  destination[4] = moved[4] + cv::Point2d(300, 0);  // exactly the limit: usable
  const ManualWarpResult result =
      manual_warp(s.placed, s.reference, s.validity, moved, destination, {.edge_polish = EdgePolish::none});
  const ManualWarpDebug& debug = result.debug;
  EXPECT_EQ(debug.pairs_total, 7);
  EXPECT_EQ(debug.pairs_used, 5);
  // Pairs are numbered from 1 here, so moved[0] is reported as 1 and moved[3] as 4.
  const std::vector<std::pair<int, std::string>> excluded = {{1, "outside_frame"}, {4, "shift_412px_over_limit"}};
  EXPECT_EQ(debug.excluded, excluded);
  EXPECT_TRUE(debug.applied);
  EXPECT_EQ(debug.reason, ManualWarpReason::ok);
  EXPECT_FALSE(debug.edge_after);
  EXPECT_DOUBLE_EQ(debug.max_shift, 300.0);
  // Excluded pairs stay out of the statistics: four shifts of sqrt(13) and one of 300 average to
  // about 62.88, and the 412 px shift affects neither the mean nor the maximum.
  EXPECT_NEAR(debug.mean_shift, (4 * std::hypot(3.0, 2.0) + 300.0) / 5.0, 1e-9);
  // Rounding of the excluded shift: halves go to even.
  std::vector<cv::Point2d> half = {moved[2]};
  // Rounding halves up would give 413 here.
  std::vector<cv::Point2d> half_destination = {moved[2] + cv::Point2d(412.5, 0)};
  EXPECT_EQ(manual_warp(s.placed, s.reference, s.validity, half, half_destination, {.edge_polish = EdgePolish::none})
                .debug.excluded.front()
                .second,
            "shift_412px_over_limit");
}

TEST(ManualWarp, TheDebugRecordIsWrittenInItsFixedOrder) {
  const WarpScene s = scene();
  // The first point lies 20 px left of the frame and is dropped, which leaves exactly the four
  // pairs the warp needs.
  const std::vector<cv::Point2d> moved = {{-20, 5}, {60, 60}, {180, 60}, {60, 150}, {180, 150}};
  std::vector<cv::Point2d> destination = moved;
  for (cv::Point2d& p : destination) p += cv::Point2d(2, 0);
  const core::Json json =
      manual_warp(s.placed, s.reference, s.validity, moved, destination, {.edge_polish = EdgePolish::none})
          .debug.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The order is part of the check. An object that sorts its keys, as nlohmann's default one does,
  // would put edge_after second and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "pairs_total", "pairs_used", "excluded", "max_shift",
                                            "mean_shift", "reason", "edge_after"}));
  EXPECT_EQ(json["excluded"].dump(), R"([[1,"outside_frame"]])");
  EXPECT_EQ(json["reason"], "ok");
  EXPECT_EQ(json["applied"], true);
  EXPECT_EQ(json["pairs_used"], 4);
}

TEST(ManualWarp, NoPairsLeavesTheImageAndRecordsWhy) {
  const WarpScene s = scene({120, 100});
  struct Case {
    const char* name;
    std::vector<cv::Point2d> moved, destination;
  };
  const Case cases[] = {{"none", {}, {}},
                        {"different lengths", {{10, 10}, {20, 20}, {30, 30}, {40, 40}}, {{10, 10}}},
                        {"moved only", {{10, 10}}, {}}};
  for (const Case& c : cases) {
    const ManualWarpResult result =
        manual_warp(s.placed, s.reference, s.validity, c.moved, c.destination, {.edge_polish = EdgePolish::none});
    EXPECT_EQ(result.debug.reason, ManualWarpReason::no_pairs) << c.name;
    EXPECT_EQ(result.debug.pairs_total, 0) << c.name;
    EXPECT_EQ(cv::norm(result.image, s.placed, cv::NORM_INF), 0.0) << c.name;
    // The weight is the edge band at the given strength.
    EXPECT_EQ(cv::norm(result.weight, edge_band_weight(s.validity), cv::NORM_INF), 0.0) << c.name;
  }
  const ManualWarpResult weak =
      manual_warp(s.placed, s.reference, s.validity, {}, {}, {.strength = 0.25, .edge_polish = EdgePolish::none});
  EXPECT_LE(cv::norm(weak.weight, edge_band_weight(s.validity) * 0.25, cv::NORM_INF), 1e-6);
}

TEST(ManualWarp, FourPairsBendTheImageNearThem) {
  const WarpScene s = scene();
  // Starting from an exact copy of the reference leaves no misalignment, so any change in the
  // image comes from the pairs, which all shift by 6 px in x.
  const cv::Mat placed = s.reference.clone();
  const std::vector<cv::Point2d> moved = {{60, 60}, {180, 60}, {60, 140}, {180, 140}};
  const std::vector<cv::Point2d> destination = {{66, 60}, {186, 60}, {66, 140}, {186, 140}};
  const ManualWarpResult result = manual_warp(placed, s.reference, s.validity, moved, destination,
                                              {.stiffness = 1, .edge_polish = EdgePolish::none});
  EXPECT_TRUE(result.debug.applied);
  EXPECT_GT(cv::norm(result.image, placed, cv::NORM_INF), 10.0);
  // Content at a moved point now shows at its destination.
  const cv::Vec3f before = placed.at<cv::Vec3f>(60, 60);
  // The at() call takes row then column, so the destination (66, 60) is read as (60, 66).
  const cv::Vec3f after = result.image.at<cv::Vec3f>(60, 66);
  EXPECT_LE(cv::norm(before - after), 6.0);
  // Huge bump radii and shifts stay safe.
  const ManualWarpResult huge = manual_warp(placed, s.reference, s.validity, moved, destination,
                                            {.bump_radius = 1e12, .edge_polish = EdgePolish::none});
  EXPECT_TRUE(huge.debug.applied);
  EXPECT_EQ(huge.image.size(), placed.size());
}

TEST(ManualWarp, BadArrays) {
  const WarpScene s = scene({60, 50});
  // The pair lists are empty in all three calls, so the arrays must be checked before the early
  // result for no pairs. In turn they have an 8-bit validity plane, a reference one column too
  // wide and a single-channel placed image.
  EXPECT_THROW(manual_warp(s.placed, s.reference, cv::Mat::ones(50, 60, CV_8UC1), {}, {}), ValueError);
  EXPECT_THROW(manual_warp(s.placed, cv::Mat(50, 61, CV_32FC3), s.validity, {}, {}), ValueError);
  EXPECT_THROW(manual_warp(cv::Mat(50, 60, CV_32FC1), s.reference, s.validity, {}, {}), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
