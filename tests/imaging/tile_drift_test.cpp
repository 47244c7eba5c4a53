#include "imaging/tile_drift.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/pixel_convert.hpp"
#include "imaging/tile_stitching.hpp"
#include "support/tile_fixtures.hpp"

namespace tessary::imaging {
namespace {

using image_io::PixelArray;
using test::sample_at;

constexpr std::uint64_t DRIFT_PLENTY = 1ull << 40;

TilePlan two_tiles() {
  // The output is 160 x 80. Each tile has 80 + 8 = 88 valid columns, padded to 96 to satisfy the
  // divisor of 16, so the valid area is narrower than the tile.
  return plan_tiles(80, 40,
                    {.scale = 2.0,
                     .columns = 2,
                     .rows = 1,
                     .overlap = 16,
                     .feather = 8,
                     .divisible_by = 16,
                     .available_bytes = DRIFT_PLENTY});
}

// A matcher that answers one fixed transform and counts its calls.
struct FixedMatcher {
  cv::Matx33d matrix;
  // A pointer keeps the struct copyable, which an atomic member would not, and lets copies share
  // one count. The counter must outlive every call.
  std::atomic<int>* calls;
  AlignmentResult operator()(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options) const {
    ++*calls;
    // These checks run inside the aligner's own call: it must ask for an affine model and hand
    // over two 8-bit, three-channel images of equal size.
    EXPECT_EQ(options.model, TransformModel::affine);
    EXPECT_EQ(clean.type(), CV_8UC3);
    EXPECT_EQ(clean.size(), wide.size());
    AlignmentResult result;
    result.matrix = matrix;
    return result;
  }
};

// The tile's valid area as it would be warped by `affine`, at 8 bits.
cv::Mat warped_valid(const PixelArray& tile, const TileRecord& record, const cv::Matx23d& affine) {
  // Padding is left out, so the comparison does not depend on what fills it.
  const cv::Rect valid(0, 0, int(record.valid_width()), int(record.valid_height()));
  cv::Mat reals;
  image_io::mat_view(tile)(valid).convertTo(reals, CV_32F);
  cv::Mat warped;
  // Without WARP_INVERSE_MAP, OpenCV reads the matrix as source to destination, so a positive
  // translation moves content right and down. Replicated borders fill the strip that the move
  // uncovers, and working in floats leaves the rounding to the last step.
  cv::warpAffine(reals, warped, affine, valid.size(), cv::INTER_LANCZOS4, cv::BORDER_REPLICATE);
  cv::Mat out;
  warped.convertTo(out, CV_8U);  // rounds; compared with a tolerance of one level
  return out;
}

TEST(TileDrift, ShiftKeepsScaleAndRotationAndScalesTheTranslation) {
  const TilePlan plan = two_tiles();
  const PixelArray original = test::smooth_image(80, 40, 2);
  const TileSet tiles = cut_tiles(original, plan);
  std::atomic<int> calls{0};
  // A zoom of 1.1 and a move of (4, -2): in "shift" at strength 0.5 only the
  // move is applied, halved.
  const cv::Matx33d matrix(1.1, 0.0, 4.0, 0.0, 1.1, -2.0, 0.0, 0.0, 1.0);
  const DriftResult shifted = align_tiles_to_original(
      tiles, plan, &original, {.mode = DriftMode::SHIFT, .strength = 0.5, .matcher = FixedMatcher{matrix, &calls}});
  // One call for each of the two tiles.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(shifted.report.aligned, 2);
  EXPECT_EQ(shifted.report.unmatched, 0);
  const TileRecord& first = plan.tiles[0];
  // Half of (4, -2) is (2, -1), and the zoom of 1.1 is replaced by 1.
  const cv::Mat expected = warped_valid(*tiles.find("T001"), first, cv::Matx23d(1, 0, 2.0, 0, 1, -1.0));
  const cv::Mat got = image_io::mat_view(*shifted.tiles.find("T001"))(cv::Rect(0, 0, expected.cols, expected.rows));
  EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 1.0);

  // "shift_and_scale" moves the linear part part of the way too.
  const DriftResult scaled = align_tiles_to_original(
      tiles, plan, &original,
      {.mode = DriftMode::SHIFT_AND_SCALE, .strength = 0.5, .matcher = FixedMatcher{matrix, &calls}});
  // Half strength goes half of the way from the identity: 1 + 0.5 x 0.1 = 1.05, with the same
  // halved translation.
  const cv::Mat zoomed = warped_valid(*tiles.find("T001"), first, cv::Matx23d(1.05, 0, 2.0, 0, 1.05, -1.0));
  const cv::Mat got_zoomed = image_io::mat_view(*scaled.tiles.find("T001"))(cv::Rect(0, 0, zoomed.cols, zoomed.rows));
  EXPECT_LE(cv::norm(got_zoomed, zoomed, cv::NORM_INF), 1.0);
}

TEST(TileDrift, NothingIsMatchedWhenOffWithoutStrengthOrOriginal) {
  const TilePlan plan = two_tiles();
  const PixelArray original = test::smooth_image(80, 40, 2);
  const TileSet tiles = cut_tiles(original, plan);
  std::atomic<int> calls{0};
  const FixedMatcher matcher{cv::Matx33d::eye(), &calls};
  for (const DriftOptions& options :
       {DriftOptions{.mode = DriftMode::OFF, .matcher = matcher},
        DriftOptions{.mode = DriftMode::SHIFT, .strength = 0.0, .matcher = matcher},
        DriftOptions{.mode = DriftMode::SHIFT, .strength = std::nan(""), .matcher = matcher}}) {
    const DriftResult result = align_tiles_to_original(tiles, plan, &original, options);
    EXPECT_EQ(result.report.aligned + result.report.skipped + result.report.unmatched, 0);
    EXPECT_EQ(result.tiles.size(), 2u);
  }
  // The default mode and strength do match tiles, as the next test shows, so here the absent
  // original alone prevents it.
  EXPECT_EQ(align_tiles_to_original(tiles, plan, nullptr, {.matcher = matcher}).tiles.size(), 2u);
  // The counter is not reset between cases, so this one check covers all four calls above.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(drift_mode_from_text("off"), DriftMode::OFF);
  EXPECT_EQ(drift_mode_from_text("shift"), DriftMode::SHIFT);
  EXPECT_EQ(drift_mode_from_text("shift_and_scale"), DriftMode::SHIFT_AND_SCALE);
}

// A matcher failure or a transform that is not finite leaves the tile exactly
// as it came back; a tile outside the plan is skipped.
TEST(TileDrift, UnplacedTilesAreKeptAsReturnedAndStraysSkipped) {
  const TilePlan plan = two_tiles();
  const PixelArray original = test::smooth_image(80, 40, 2);
  TileSet tiles = cut_tiles(original, plan);
  tiles.put("T002", test::smooth_image(50, 30, 9));  // came back small
  tiles.put("stray", test::flat_image(4, 4, {1, 2, 3, 255}));
  std::atomic<int> calls{0};
  const Matcher failing = [&](const cv::Mat&, const cv::Mat&, const MatchOptions&) -> AlignmentResult {
    ++calls;
    // The first call throws and the second returns a matrix containing NaN, so one run meets both
    // kinds of failure.
    if (calls == 1) throw RuntimeError("Could not find enough matching features.");
    AlignmentResult result;
    result.matrix = cv::Matx33d(std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1);
    return result;
  };
  const DriftResult result = align_tiles_to_original(tiles, plan, &original, {.matcher = failing});
  EXPECT_EQ(result.report.aligned, 0);
  // Both planned tiles count as unmatched whichever way they failed; the stray is counted apart.
  EXPECT_EQ(result.report.unmatched, 2);
  EXPECT_EQ(result.report.skipped, 1);
  const PixelArray& small = *result.tiles.find("T002");
  // The tile keeps its own 50 x 30 size and exact pixels instead of being resized to the plan's 96
  // x 80.
  ASSERT_EQ(small.width(), 50);
  EXPECT_EQ(cv::norm(image_io::mat_view(small), image_io::mat_view(*tiles.find("T002")), cv::NORM_INF), 0.0);
  EXPECT_TRUE(result.tiles.contains("stray"));
}

}  // namespace
}  // namespace tessary::imaging
