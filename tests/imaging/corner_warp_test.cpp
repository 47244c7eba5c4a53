/*
 * Checks how a placed image is bent locally so that its content lies on a reference.
 * estimate_local_shift matches one patch and feature_handle_shifts averages nearby point
 * residuals. corner_warp measures a shift at handles inside the overlap and either bends the image
 * or returns it unchanged with a reason. The scenes come from seeded textures, so the displacement
 * is known beforehand and a correct shift is its opposite. The debug record fills up as the work
 * advances, and the tests read from it how far a run got.
 */
#include "imaging/corner_warp.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "imaging/warp_fields.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

// The patch matcher refuses float input with ValueError, so the texture goes through gray_levels
// first. Tests that need matching content reuse the same size and seed.
cv::Mat gray_texture(cv::Size size, std::uint64_t seed) {
  return gray_levels(fixtures::smooth_texture(size, seed, 2.0));
}

TEST(EstimateLocalShift, IdenticalImagesGiveNoShiftAlsoAtTheBorder) {
  const cv::Mat gray = gray_texture({200, 160}, 2);
  // With radius 40, the patches at (10, 12) and (195, 150) run past the 200 x 160 image and have
  // to be clipped; the last centre lies between pixels. Clipping or rounding applied to only one
  // of the two images would show up here as a nonzero shift.
  for (const cv::Point2d centre :
       {cv::Point2d(100, 80), cv::Point2d(10, 12), cv::Point2d(195, 150), cv::Point2d(100.5, 79.7)}) {
    const auto found = estimate_local_shift(gray, gray, centre, {.patch_radius = 40, .search_radius = 20});
    ASSERT_TRUE(found.has_value()) << centre;
    EXPECT_EQ(found->shift, cv::Point2f(0, 0)) << centre;
    EXPECT_NEAR(found->score, 1.0f, 1e-4) << centre;
  }
}

TEST(EstimateLocalShift, FindsTheOffsetOfTheContent) {
  const cv::Mat source = gray_texture({200, 160}, 3);
  cv::Mat reference;
  // Same size and seed as the source, so the two differ only by the translation. The shift is
  // measured from source to reference, hence +5 and -3, both well inside the search radius of 20.
  cv::Mat(fixtures::translated(fixtures::smooth_texture({200, 160}, 3, 2.0), 5, -3)).copyTo(reference);
  const auto found =
      estimate_local_shift(source, gray_levels(reference), {100, 80}, {.patch_radius = 40, .search_radius = 20});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->shift, cv::Point2f(5, -3));
}

TEST(EstimateLocalShift, NoResultForSmallFeaturelessOrUnmatchedPatches) {
  const cv::Mat gray = gray_texture({200, 160}, 4);
  const cv::Mat flat(160, 200, CV_8UC1, cv::Scalar(90));
  const cv::Mat other = gray_texture({200, 160}, 99);
  struct Case {
    const char* name;
    const cv::Mat& source;
    const cv::Mat& reference;
    cv::Point2d centre;
    LocalShiftOptions options;
  };
  // Radius 11 gives a patch of at most 23 pixels, under the limit of 24. Centre x = -50 with
  // radius 70 reaches only to about x = 20, so clipping leaves too few columns. A search radius of
  // 0 leaves one position to compare, where unrelated textures must score too low. The NaN centre
  // must end in no result too.
  const Case cases[] = {{"patch narrower than 24", gray, gray, {100, 80}, {.patch_radius = 11}},
                        {"clipped below 24", gray, gray, {-50, 80}, {.patch_radius = 70}},
                        {"featureless", flat, gray, {100, 80}, {}},
                        {"no match", gray, other, {100, 80}, {.patch_radius = 40, .search_radius = 0}},
                        {"not a number", gray, gray, {NAN, 80}, {}}};
  for (const Case& c : cases) EXPECT_FALSE(estimate_local_shift(c.source, c.reference, c.centre, c.options)) << c.name;
  // A wrong pixel type is a caller's error and throws, unlike the cases above, which are ordinary
  // outcomes reported as an empty optional.
  EXPECT_THROW(estimate_local_shift(cv::Mat(10, 10, CV_32FC1), gray, {1, 1}), ValueError);
}

TEST(FeatureHandleShifts, RobustMeanOfNearbyResidualsOrATagSayingWhyNot) {
  const cv::Mat valid = cv::Mat::ones(200, 200, CV_32FC1);
  const std::vector<cv::Point2d> handles = {{50, 50}, {150, 150}};
  std::vector<cv::Point2d> moved;
  std::vector<cv::Point2d> destination;
  for (int i = 0; i < 10; ++i) {
    // The points span x 40 to 58 and y 45 to 54, close to the first handle and more than 130
    // pixels from the second.
    moved.emplace_back(40 + 2 * i, 45 + i);
    destination.push_back(moved.back() + cv::Point2d(3, -2));
  }
  // This residual is about 85 pixels long, below the length limit of 1.75 x 90 = 157.5, so only
  // the robust averaging can suppress it. A plain mean would give x = (9 x 3 + 60) / 10 = 8.7
  // instead of 3.
  destination[9] = moved[9] + cv::Point2d(60, 60);  // one wild residual
  const HandleShifts shifts = feature_handle_shifts(moved, destination, valid, handles, 90, 60);
  EXPECT_EQ(shifts.tag, "feature_residuals");
  EXPECT_NEAR(shifts.shifts[0].x, 3.0, 1e-4);
  EXPECT_NEAR(shifts.shifts[0].y, -2.0, 1e-4);
  EXPECT_GT(shifts.scores[0], 0.9);
  // The far handle has no points within reach.
  EXPECT_EQ(shifts.shifts[1], cv::Point2f(0, 0));
  EXPECT_EQ(shifts.scores[1], 0.0);

  // Five pairs are too few to use. Lists of unequal length, ten against five below, get the same
  // tag rather than an exception.
  const std::vector<cv::Point2d> five(moved.begin(), moved.begin() + 5);
  EXPECT_EQ(feature_handle_shifts({}, {}, valid, handles, 90, 60).tag, "no_feature_residuals");
  EXPECT_EQ(feature_handle_shifts(five, five, valid, handles, 90, 60).tag, "not_enough_feature_residuals");
  EXPECT_EQ(feature_handle_shifts(moved, five, valid, handles, 90, 60).tag, "not_enough_feature_residuals");
  // All ten pairs are present but the validity plane is zero everywhere, so they are dropped at a
  // later stage than the short lists, which is why the tag differs.
  EXPECT_EQ(feature_handle_shifts(moved, destination, cv::Mat::zeros(200, 200, CV_32FC1), handles, 90, 60).tag,
            "not_enough_valid_feature_residuals");
  // Residuals longer than 1.75 x the max shift are not kept.
  EXPECT_EQ(feature_handle_shifts(moved, destination, valid, handles, 1.0, 60).tag,
            "not_enough_valid_feature_residuals");
}

struct CornerScene {
  cv::Mat reference;
  cv::Mat placed;
  cv::Mat validity;
  cv::Mat region;
};

// `move` displaces the placed content relative to the reference, so the handles must shift by its
// negative to undo it. Only `overlap` counts as covered, while the region allows warping
// everywhere.
CornerScene corner_scene(cv::Size size, cv::Rect overlap, cv::Point2d move) {
  CornerScene s;
  s.reference = fixtures::smooth_texture(size, 12, 2.0);
  s.placed = fixtures::translated(s.reference, move.x, move.y);
  s.validity = fixtures::box_plane(size, overlap);
  s.region = cv::Mat::ones(size, CV_32FC1);
  return s;
}

TEST(CornerWarp, ReasonsForLeavingTheImageAlone) {
  const cv::Size size(300, 260);
  struct Case {
    const char* name;
    cv::Rect overlap;
    cv::Point2d move;
    CornerWarpReason reason;
    bool bbox;
  };
  // The first box holds 9 x 11 = 99 pixels, one short of enough, and is refused before a bounding
  // box is recorded. The second is 40 pixels wide, but its extent is taken as last minus first
  // column, 49 - 10 = 39. The third passes both checks and fails only because nothing moved.
  const Case cases[] = {
      {"99 pixels", {10, 10, 9, 11}, {3, 2}, CornerWarpReason::not_enough_overlap, false},
      {"39 wide", {10, 10, 40, 200}, {3, 2}, CornerWarpReason::overlap_too_small, true},
      {"identical images", {20, 20, 260, 220}, {0, 0}, CornerWarpReason::handles_found_but_shift_is_too_small, true}};
  for (const Case& c : cases) {
    const CornerScene s = corner_scene(size, c.overlap, c.move);
    const CornerWarpResult result = corner_warp(s.placed, s.reference, s.region, s.validity);
    EXPECT_EQ(result.debug.reason, c.reason) << c.name;
    EXPECT_FALSE(result.debug.applied) << c.name;
    EXPECT_EQ(result.debug.bbox.has_value(), c.bbox) << c.name;
    EXPECT_EQ(cv::norm(result.image, s.placed, cv::NORM_INF), 0.0) << c.name;
  }
  const CornerScene narrow = corner_scene(size, {10, 10, 40, 200}, {3, 2});
  const CornerWarpDebug debug = corner_warp(narrow.placed, narrow.reference, narrow.region, narrow.validity).debug;
  // The box stores inclusive corners: 10 + 40 - 1 = 49 and 10 + 200 - 1 = 209.
  EXPECT_EQ(*debug.bbox, (std::array<int, 4>{10, 10, 49, 209}));
  // An empty region, with handles that would move.
  const CornerScene shifted = corner_scene(size, {20, 20, 260, 220}, {3, 2});
  // The move of (3, 2) matters: with identical images this overlap would report a too small shift
  // instead.
  EXPECT_EQ(
      corner_warp(shifted.placed, shifted.reference, cv::Mat::zeros(size, CV_32FC1), shifted.validity).debug.reason,
      CornerWarpReason::empty_warp_region);
}

TEST(CornerWarp, TooFewReliableHandlesIncludingThreeThatCouldNotBend) {
  // The placed image has texture only around some handles; elsewhere it is
  // flat, so no patch there can be matched and no features help.
  const cv::Size size(300, 260);
  const cv::Rect overlap(20, 20, 260, 220);
  // Two and three usable handles must both be refused with the same reason, and `good` must count
  // exactly the textured ones out of eight.
  for (const int textured : {2, 3}) {
    CornerScene s = corner_scene(size, overlap, {3, 2});
    cv::Mat flat(size, CV_32FC3, cv::Scalar::all(100));
    // Handles of this overlap: inset trunc(0.055 x 219) = 18 from the box.
    const std::vector<cv::Point> around = {{38, 38}, {261, 38}, {38, 150}};
    for (int i = 0; i < textured; ++i) {
      const cv::Rect patch(around[i].x - 30, around[i].y - 30, 60, 60);
      // The view shares its pixels with `flat`, so copying into it paints the texture onto the
      // flat image. The intersection keeps both views inside the image bounds.
      s.placed(patch & cv::Rect(0, 0, 300, 260)).copyTo(flat(patch & cv::Rect(0, 0, 300, 260)));
    }
    const CornerWarpResult result = corner_warp(flat, s.reference, s.region, s.validity);
    EXPECT_EQ(result.debug.good, textured);
    EXPECT_EQ(result.debug.total, 8);
    EXPECT_EQ(result.debug.reason, CornerWarpReason::not_enough_reliable_handles) << textured;
    EXPECT_FALSE(result.debug.applied);
  }
}

TEST(CornerWarp, MovesTheHandlesBackOntoTheReference) {
  const cv::Size size(300, 260);
  const CornerScene s = corner_scene(size, {20, 20, 260, 220}, {4, 3});
  const CornerWarpResult result = corner_warp(s.placed, s.reference, s.region, s.validity);
  const CornerWarpDebug& debug = result.debug;
  ASSERT_EQ(debug.reason, CornerWarpReason::ok);
  EXPECT_TRUE(debug.applied);
  // No matched points are passed, so the overall source says there were no feature residuals and
  // every handle has to be measured by patch.
  EXPECT_EQ(debug.good, 8);
  EXPECT_EQ(debug.source, "no_feature_residuals");
  ASSERT_EQ(debug.shifts.size(), 8u);
  for (std::size_t h = 0; h < 8; ++h) {
    EXPECT_NEAR(debug.shifts[h].x, -4.0, 0.5) << h;
    EXPECT_NEAR(debug.shifts[h].y, -3.0, 0.5) << h;
    EXPECT_EQ(debug.sources[h], "patch");
  }
  EXPECT_EQ(debug.pts.front(), cv::Point2d(38, 38));
  // Around the handles the placed content now lies on the reference's (the
  // frame is pinned, so the bend is local to the handles).
  cv::Mat near = cv::Mat::zeros(size, CV_8UC1);
  // The mask limits the comparison to 20 x 20 squares at the handles; pixels further away are bent
  // less and would blur the result.
  for (const cv::Point2d& handle : debug.pts)
    near(cv::Rect(static_cast<int>(handle.x) - 10, static_cast<int>(handle.y) - 10, 20, 20)).setTo(255);
  EXPECT_LT(fixtures::mean_difference(result.image, s.reference, near),
            0.25 * fixtures::mean_difference(s.placed, s.reference, near));

  const core::Json json = debug.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The vectors are compared in iteration order, so this fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "reason", "good", "total", "source", "bbox", "scores", "pts",
                                            "shifts", "sources"}));
  // Inclusive corners again: 20 + 260 - 1 = 279 and 20 + 220 - 1 = 239.
  EXPECT_EQ(json["bbox"].dump(), "[20,20,279,239]");
  EXPECT_EQ(json["pts"][0].dump(), "[38.0,38.0]");
}

TEST(CornerWarp, DebugRecordBeforeMeasuringHasOnlyTheLeadingKeys) {
  const CornerScene s = corner_scene({100, 80}, {0, 0, 5, 5}, {0, 0});
  // The 5 x 5 overlap has 25 pixels, so the run stops before the box and the handles exist; their
  // keys must be absent, not null or empty.
  const core::Json json = corner_warp(s.placed, s.reference, s.region, s.validity).debug.to_json();
  EXPECT_EQ(json.dump(), R"({"applied":false,"reason":"not_enough_overlap","good":0,"total":0,"source":"none"})");
  // The plane has the right 80 rows and 100 columns, so only its 8-bit type can cause the
  // exception.
  EXPECT_THROW(corner_warp(s.placed, s.reference, s.region, cv::Mat::ones(80, 100, CV_8UC1)), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
