/*
 * Runs restore() on a synthetic scene whose correct answer is known in advance and probes single
 * pixels of the planes it reports. The clean image is an exact crop of the wide one, so pasting it
 * back in the right place must give the wide image again. In most tests a stub stands in for the
 * matcher and hands back a fixed matrix, which makes coverage, margins and ramps computable by
 * hand; one test lets the built-in matcher run. The stage option ends a run early, and the tests
 * then look only at what that stage leaves behind. The last two tests need no restore() run: they
 * call base_pass_rgba and the name parsers directly.
 */
#include "imaging/restore_pipeline.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "support/alignment_fixtures.hpp"

namespace tessary::imaging {
namespace {

// The clean image sits in the middle of the wide one, unscaled: columns
// 50..149 and rows 40..119 of the wide canvas.
const cv::Matx33d kPlaced(1, 0, 50, 0, 1, 40, 0, 0, 1);

// The order of the two members matters: clean is cut out of wide in its initialiser, so wide must
// be declared, and thus built, first. The clone gives clean its own pixels instead of a view into
// wide.
struct Scene {
  cv::Mat wide = fixtures::textured_scene({200, 160}, 3);
  cv::Mat clean = wide(cv::Rect(50, 40, 100, 80)).clone();
};

// A matcher answering `matrix` in `mode`, recording the options it saw.
Matcher stub(const cv::Matx33d& matrix, AlignmentMode mode, std::vector<MatchOptions>* seen = nullptr) {
  // Everything is captured by copy because the lambda outlives this call; a reference to matrix
  // could dangle. The seen pointer is copied too, so the vector it points at must live as long as
  // the matcher is used.
  return [=](const cv::Mat&, const cv::Mat&, const MatchOptions& options) {
    if (seen != nullptr) seen->push_back(options);
    AlignmentResult result;
    // Only the matrix, mode and method are filled in; the remaining fields keep the defaults of
    // AlignmentResult.
    result.matrix = matrix;
    result.info.mode = mode;
    result.info.alignment_method =
        mode == AlignmentMode::registered ? AlignmentMethod::registered_frame : AlignmentMethod::sift_features;
    return result;
  };
}

// OpenCV addresses pixels as (row, column), so the swap here lets the tests write x before y. The
// plane must be single-channel CV_32F.
float plane_at(const cv::Mat& plane, int x, int y) { return plane.at<float>(y, x); }

TEST(Restore, TheMatchResolutionIsClampedBeforeTheMatcher) {
  const Scene scene;
  // The allowed range is 800 to 4096: 10000 comes down to 4096, 100 and the negative -5 go up to
  // 800, and 3200 lies inside and passes unchanged.
  const struct {
    int asked;
    int seen;
  } cases[] = {{10000, 4096}, {100, 800}, {3200, 3200}, {-5, 800}};
  for (const auto& c : cases) {
    std::vector<MatchOptions> seen;
    restore(scene.clean, scene.wide, {.max_work_dim = c.asked, .stage = RestoreStage::planes},
            stub(kPlaced, AlignmentMode::affine, &seen));
    // This has to be an ASSERT, as the next lines index seen[0]. It also pins the matcher to a
    // single call per restore.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].max_work_dim, c.seen) << c.asked;
    // The test sets neither value, so these are the ones restore() passes by itself, and they must
    // not vary with the requested size.
    EXPECT_EQ(seen[0].ratio, 0.72);
    EXPECT_EQ(seen[0].max_features, 8000);
  }
}

// The composite shows the wide image where the clean one does not reach and
// the clean image deep inside its coverage.
TEST(Restore, PlacesTheCleanImageAndKeepsTheWideAroundIt) {
  const Scene scene;
  const RestoreResult out =
      restore(scene.clean, scene.wide, {.color_method = ColorMatchMethod::none}, stub(kPlaced, AlignmentMode::affine));
  ASSERT_EQ(out.image.size(), scene.wide.size());
  ASSERT_EQ(out.image.type(), CV_8UC3);
  // NORM_INF is the largest difference in any channel of any pixel, so the whole composite may be
  // off by one level at most. Colour matching is switched off above to keep it from adding a
  // difference of its own.
  EXPECT_LE(cv::norm(out.image, scene.wide, cv::NORM_INF), 1.0);
  const RestoreInfo& info = out.info;
  EXPECT_EQ(info.matrix, kPlaced);
  // (100, 80) is the middle of the placed rectangle, and (10, 10) lies outside it on both axes.
  EXPECT_FLOAT_EQ(plane_at(info.coverage, 100, 80), 1.0f);
  EXPECT_FLOAT_EQ(plane_at(info.coverage, 10, 10), 0.0f);
  for (const cv::Mat* plane : {&info.warp_before, &info.warp_after, &info.warped_precolor, &info.warped, &info.wide}) {
    EXPECT_EQ(plane->type(), CV_8UC3);
    EXPECT_EQ(plane->size(), scene.wide.size());
  }
  // With no warp mode asked for, the region is zero everywhere and the edge opacity is one
  // everywhere. The comparison marks the pixels that differ from 1, so a count of 0 means there
  // are none.
  EXPECT_EQ(cv::countNonZero(info.warp_region), 0);
  EXPECT_EQ(cv::countNonZero(info.warp_edge_opacity != 1.0f), 0);
  EXPECT_FALSE(info.manual_debug);
  EXPECT_FALSE(info.corner_debug);
  const cv::Mat rgba = base_pass_rgba(info);
  ASSERT_EQ(rgba.type(), CV_8UC4);
  EXPECT_EQ(rgba.at<cv::Vec4b>(10, 10)[3], 0);
}

// A registered alignment covers the whole canvas: no validity margin, and
// the ramps are measured from the canvas edge only.
TEST(Restore, ARegisteredFrameCoversTheWholeCanvas) {
  const Scene scene;
  cv::Mat half;
  cv::resize(scene.wide, half, {100, 80}, 0, 0, cv::INTER_AREA);
  // The half offset comes from pixel centres. Pixel 0 of the half-size image covers wide pixels 0
  // and 1, whose middle is 2 * 0 + 0.5 = 0.5; pixel 99 lands on 198.5, between 198 and 199.
  const cv::Matx33d scale(2, 0, 0.5, 0, 2, 0.5, 0, 0, 1);
  const RestoreResult out = restore(half, scene.wide, {.feather_px = 51, .composite_transparency_distance = 10},
                                    stub(scale, AlignmentMode::registered));
  EXPECT_EQ(cv::countNonZero(out.info.coverage != 1.0f), 0);
  // The painted-free mask erodes and feathers the full coverage; the canvas
  // border is no uncovered edge, so the centre is solid.
  EXPECT_FLOAT_EQ(plane_at(out.info.mask, 100, 80), 1.0f);
  // Column 0 is on the canvas edge, where the 10 pixel ramp starts at 0. The centre is at least 79
  // pixels from each side, far past the end of the ramp.
  EXPECT_FLOAT_EQ(plane_at(out.info.composite_edge_opacity, 0, 80), 0.0f);
  EXPECT_FLOAT_EQ(plane_at(out.info.composite_edge_opacity, 100, 80), 1.0f);
}

// A painted composite mask is used as painted: blurred by the feather's odd
// kernel and kept max(6, feather / 2) pixels from uncovered canvas.
TEST(Restore, APaintedMaskKeepsItsMarginFromUncoveredCanvas) {
  const Scene scene;
  // The paint is in the clean image's own coordinates (80 rows, 100 columns) and covers all of it,
  // so a zero in the resulting mask can only come from the margin.
  const cv::Mat painted = cv::Mat::ones(80, 100, CV_32F);
  // The margins are max(6, 4 / 2) = 6 and max(6, 50 / 2) = 25. Offsets count from 0, so 5 and 24
  // are the sixth and twenty-fifth covered columns, the last ones inside the margin. The solid
  // probes lie far enough beyond it for the blur to have levelled out.
  const struct {
    int feather;
    int clear_inside;  // columns inside the coverage's left edge still 0
    int solid_inside;  // columns inside where it is 1
  } cases[] = {{4, 5, 12}, {50, 24, 45}};
  for (const auto& c : cases) {
    const RestoreResult out = restore(
        scene.clean, scene.wide, {.feather_px = c.feather, .manual_mask = painted, .stage = RestoreStage::composite},
        stub(kPlaced, AlignmentMode::affine));
    EXPECT_FLOAT_EQ(plane_at(out.info.mask, 50 + c.clear_inside, 80), 0.0f) << c.feather;
    EXPECT_NEAR(plane_at(out.info.mask, 50 + c.solid_inside, 80), 1.0f, 1e-3) << c.feather;
  }
}

TEST(Restore, AWarpModeWithoutStrengthWarpsNothingButKeepsItsRamp) {
  const Scene scene;
  const RestoreResult out = restore(scene.clean, scene.wide,
                                    {.warp_mode = WarpMode::overlap,
                                     .warp_strength = 0.0,
                                     .warp_transparency_distance = 15,
                                     .warp_transparency_transition = 5},
                                    stub(kPlaced, AlignmentMode::affine));
  EXPECT_EQ(cv::countNonZero(out.info.warp_region), 0);
  // Column 55 is 5 columns inside the coverage, which starts at 50, so it is well within the
  // transparent distance of 15. The ramp must reach the final mask as well, even though a strength
  // of 0 moves no pixels.
  EXPECT_FLOAT_EQ(plane_at(out.info.warp_edge_opacity, 55, 80), 0.0f);
  EXPECT_FLOAT_EQ(plane_at(out.info.mask, 55, 80), 0.0f);
  // The same scene with default options shows that the ramp is tied to the warp mode: without one
  // the opacity is 1 at each pixel.
  const RestoreResult plain = restore(scene.clean, scene.wide, {}, stub(kPlaced, AlignmentMode::affine));
  EXPECT_EQ(cv::countNonZero(plain.info.warp_edge_opacity != 1.0f), 0);
}

// The edge warp runs through the pass when asked and reports its weight.
TEST(Restore, TheEdgeWarpReplacesTheWarpRegionWithItsWeight) {
  const Scene scene;
  const RestoreResult out = restore(scene.clean, scene.wide, {.warp_mode = WarpMode::overlap, .warp_distance = 20},
                                    stub(kPlaced, AlignmentMode::affine));
  EXPECT_GT(cv::countNonZero(out.info.warp_region), 0);
  EXPECT_FLOAT_EQ(plane_at(out.info.warp_region, 10, 10), 0.0f);
}

TEST(Restore, ATransparentCleanImageIsNeverPasted) {
  const Scene scene;
  cv::Mat alpha = cv::Mat::ones(80, 100, CV_32F);
  // Clean columns 50 to 99 land on wide columns 100 to 149. The probe at 130 is therefore clean
  // column 80, in the transparent half, and 70 is clean column 20, in the opaque one. Both are 30
  // columns from the boundary, out of reach of the small feather.
  alpha.colRange(50, 100).setTo(0.0f);
  const RestoreResult out =
      restore(scene.clean, scene.wide, {.feather_px = 5, .clean_alpha = alpha}, stub(kPlaced, AlignmentMode::affine));
  EXPECT_FLOAT_EQ(plane_at(out.info.mask, 130, 80), 0.0f);
  EXPECT_FLOAT_EQ(plane_at(out.info.warp_validity, 130, 80), 0.0f);
  EXPECT_FLOAT_EQ(plane_at(out.info.warp_validity, 70, 80), 1.0f);
}

TEST(Restore, TheSubjectMaskIsAlwaysCompositedInsideTheMargin) {
  const Scene scene;
  // An erosion of 400 pixels is larger than the 100 x 80 clean image and would leave nothing of an
  // ordinary mask, so the solid centre must come from the subject mask. Column 52, only two
  // columns inside the coverage, must still be 0: the subject does not override the margin.
  const cv::Mat subject = cv::Mat::ones(80, 100, CV_32F);
  const RestoreResult out =
      restore(scene.clean, scene.wide, {.erode_px = 400, .feather_px = 21, .subject_mask = subject},
              stub(kPlaced, AlignmentMode::affine));
  EXPECT_NEAR(plane_at(out.info.mask, 100, 80), 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(plane_at(out.info.mask, 52, 80), 0.0f);
  // A subject mask of another size is refused before anything is matched.
  int calls = 0;
  // The counter is captured by reference so that the test can read it afterwards. A count of 0
  // proves that the size check comes before matching.
  const Matcher counting = [&](const cv::Mat& c, const cv::Mat& w, const MatchOptions& o) {
    ++calls;
    return stub(kPlaced, AlignmentMode::affine)(c, w, o);
  };
  EXPECT_THROW(restore(scene.clean, scene.wide, {.subject_mask = cv::Mat::ones(40, 50, CV_32F)}, counting), ValueError);
  EXPECT_EQ(calls, 0);
}

TEST(Restore, ThePlanesStageSkipsMaskColourAndBlend) {
  const Scene scene;
  const RestoreResult out =
      restore(scene.clean, scene.wide, {.stage = RestoreStage::planes, .diagnostics = RestoreDiagnostics::drop},
              stub(kPlaced, AlignmentMode::affine));
  // The planes stage and the dropped diagnostics are set together, so these checks do not tell
  // which of the two leaves a given plane empty.
  EXPECT_TRUE(out.image.empty());
  EXPECT_TRUE(out.info.mask.empty());
  EXPECT_TRUE(out.info.warped.empty());
  EXPECT_TRUE(out.info.warp_before.empty());
  EXPECT_TRUE(out.info.composite_edge_opacity.empty());
  // The size must hold before the crop below, which would throw on a smaller plane. The compared
  // rectangle spans columns 60 to 139 and rows 50 to 109, ten pixels inside the coverage on each
  // side, to stay clear of its border.
  ASSERT_EQ(out.info.warped_precolor.size(), scene.wide.size());
  // Inside the coverage the warped clean image is the wide image there.
  EXPECT_LE(
      cv::norm(out.info.warped_precolor(cv::Rect(60, 50, 80, 60)), scene.wide(cv::Rect(60, 50, 80, 60)), cv::NORM_INF),
      1.0);
}

TEST(Restore, AlignmentErrorsPassThrough) {
  const Scene scene;
  // The return type has to be spelled out: a body that only throws would be deduced as void, which
  // cannot stand in for a matcher that returns an AlignmentResult.
  const Matcher failing = [](const cv::Mat&, const cv::Mat&, const MatchOptions&) -> AlignmentResult {
    throw AlignmentRescueError("Automatic alignment confidence is too low (1 inliers from 20 matches).", {});
  };
  EXPECT_THROW(restore(scene.clean, scene.wide, {}, failing), AlignmentRescueError);
  // An empty clean image and a one-channel wide image are each reported as a ValueError, not as a
  // failed alignment.
  EXPECT_THROW(restore(cv::Mat(), scene.wide, {}, failing), ValueError);
  EXPECT_THROW(restore(scene.clean, cv::Mat(10, 10, CV_8UC1), {}, failing), ValueError);
}

// The real matcher finds a registered frame for a half-size copy.
TEST(Restore, TheDefaultMatcherFindsARegisteredFrame) {
  const Scene scene;
  cv::Mat half;
  cv::resize(scene.wide, half, {100, 80}, 0, 0, cv::INTER_AREA);
  const RestoreResult out = restore(half, scene.wide);
  EXPECT_EQ(out.info.alignment.mode, AlignmentMode::registered);
  // The comparison is exact, so the scale must be 2 and the offset 0.5 to the last bit; a matrix
  // merely estimated close to that would fail.
  EXPECT_EQ(out.info.matrix, cv::Matx33d(2, 0, 0.5, 0, 2, 0.5, 0, 0, 1));
}

TEST(BasePassRgba, TruncatesTheMaskToAlpha) {
  RestoreInfo info;
  info.warped = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  info.mask = cv::Mat(4, 4, CV_32F, cv::Scalar(0.5));
  info.mask.at<float>(0, 0) = 1.7f;
  info.mask.at<float>(0, 1) = -0.2f;
  info.mask.at<float>(0, 2) = 0.999f;
  const cv::Mat rgba = base_pass_rgba(info);
  EXPECT_EQ(rgba.at<cv::Vec4b>(1, 1), cv::Vec4b(1, 2, 3, 127));
  EXPECT_EQ(rgba.at<cv::Vec4b>(0, 0)[3], 255);
  EXPECT_EQ(rgba.at<cv::Vec4b>(0, 1)[3], 0);
  EXPECT_EQ(rgba.at<cv::Vec4b>(0, 2)[3], 254);
  // One row fewer than the warped image is enough to be refused. The values stay unset because
  // only the size matters here.
  info.mask = cv::Mat(3, 4, CV_32F);
  EXPECT_THROW(base_pass_rgba(info), ValueError);
}

// The parsers do not fail on an unknown name but return a fixed default: feather, flow,
// clean_to_wide or off. Note that "auto" is a known warp mode and means overlap, while "edge" is
// not known and turns the warp off.
TEST(RestoreNames, UnknownNamesFallBack) {
  EXPECT_EQ(blend_method_named("laplacian"), BlendMethod::laplacian);
  EXPECT_EQ(blend_method_named("poisson"), BlendMethod::poisson);
  EXPECT_EQ(blend_method_named("feather"), BlendMethod::feather);
  EXPECT_EQ(blend_method_named("??"), BlendMethod::feather);
  EXPECT_EQ(local_warp_method_named("corner"), LocalWarpMethod::corner);
  EXPECT_EQ(local_warp_method_named("swirl"), LocalWarpMethod::flow);
  EXPECT_EQ(color_direction_named("wide_to_clean"), ColorDirection::wide_to_clean);
  EXPECT_EQ(color_direction_named("sideways"), ColorDirection::clean_to_wide);
  EXPECT_EQ(warp_mode_named("auto"), WarpMode::overlap);
  EXPECT_EQ(warp_mode_named("painted"), WarpMode::painted);
  EXPECT_EQ(warp_mode_named("edge"), WarpMode::off);
}

}  // namespace
}  // namespace tessary::imaging
