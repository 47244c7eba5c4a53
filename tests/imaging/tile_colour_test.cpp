/*
 * Checks how brightness and colour steps between overlapping tiles are measured, solved for and
 * evened out. Plans from grid and flat tiles from flat_tiles make each expected level computable
 * by hand. The solver is compared with an independent singular-value solution on random systems.
 * The remaining tests take tiles through seam_disagreement and align_tile_colour, including single
 * tiles, missing overlap, useless strengths, strays, deep tiles and tiles returned at another
 * size.
 */
#include "imaging/tile_colour.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "imaging/tile_stitching.hpp"
#include "support/tile_fixtures.hpp"

namespace tessary::imaging {
namespace {

using image_io::PixelArray;
using test::flat_image;
using test::sample_at;

// A fixed memory budget keeps the planner's memory check independent of the machine that runs the
// test.
constexpr std::uint64_t PLENTY = 1ull << 40;

TilePlan grid(std::int64_t columns, std::int64_t rows, std::int64_t overlap = 16) {
  // Each cell covers 20 x 20 pixels at scale 1, and a divisor of 1 adds no padding. With an
  // overlap of 16, a 2 x 1 grid therefore has two tiles of 28 x 20, each reaching 8 pixels past
  // the middle.
  return plan_tiles(20 * columns, 20 * rows,
                    {.scale = 1.0,
                     .columns = columns,
                     .rows = rows,
                     .overlap = overlap,
                     .feather = 8,
                     .divisible_by = 1,
                     .available_bytes = PLENTY});
}

// Flat tiles of the plan, tile i at the level levels[i] in B, G and R.
TileSet flat_tiles(const TilePlan& plan, const std::vector<int>& levels, int depth = 8) {
  TileSet tiles;
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
    // levels needs at least one entry per planned tile; the index is not checked.
    const int level = levels[i];
    tiles.put(plan.tiles[i].name,
              flat_image(int(plan.tiles[i].tile_w), int(plan.tiles[i].tile_h), {level, level, level, 255}, depth));
  }
  return tiles;
}

// The minimum-norm least-squares solution by a singular-value decomposition.
std::vector<ColourOffset> svd_offsets(std::size_t count, const std::vector<OffsetEquation>& equations) {
  cv::Mat a(int(equations.size()), int(count), CV_64F, cv::Scalar(0));
  cv::Mat t(int(equations.size()), 3, CV_64F);
  for (std::size_t e = 0; e < equations.size(); ++e) {
    // One row states x[b] - x[a] = target, the same sign convention as the solver under test.
    a.at<double>(int(e), int(equations[e].a)) -= 1.0;
    a.at<double>(int(e), int(equations[e].b)) += 1.0;
    for (int c = 0; c < 3; ++c) t.at<double>(int(e), c) = equations[e].target[std::size_t(c)];
  }
  cv::Mat w, u, vt;
  // FULL_UV makes u and vt square, so the product below fits whether there are more equations than
  // tiles or fewer.
  cv::SVD::compute(a, w, u, vt, cv::SVD::FULL_UV);
  cv::Mat inverse_w = cv::Mat::zeros(vt.rows, u.cols, CV_64F);
  for (int i = 0; i < w.rows; ++i) {
    // Each connected group of tiles can shift as a whole without changing any difference, which
    // shows up as a singular value of zero. Leaving its reciprocal at 0 removes that shift and
    // yields the solution of smallest norm.
    if (w.at<double>(i) > 1e-9) inverse_w.at<double>(i, i) = 1.0 / w.at<double>(i);
  }
  const cv::Mat x = vt.t() * inverse_w * u.t() * t;
  std::vector<ColourOffset> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) out[i][std::size_t(c)] = x.at<double>(int(i), c);
  }
  return out;
}

// Inconsistent systems on grids, with several groups and lone tiles, solved
// as a singular-value decomposition solves them.
TEST(MinimumNormOffsets, AgreeWithTheSingularValueSolution) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> level(-40.0, 40.0);
  struct Case {
    std::size_t columns, rows;
    double keep;  // share of grid edges kept
  };
  // A keep of 1.0 retains all edges, since coin stays below 1, and 0.0 retains none, which gives
  // the empty system. Fractions in between split the grid into separate groups and lone tiles.
  const Case cases[] = {{2, 1, 1.0}, {4, 3, 1.0}, {5, 5, 0.6}, {8, 6, 0.35}, {1, 7, 1.0}, {6, 6, 0.0}};
  for (const Case& c : cases) {
    std::vector<OffsetEquation> equations;
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t col = 0; col < c.columns; ++col) {
        const std::size_t i = r * c.columns + col;
        // Targets are drawn independently for each edge, so around a closed loop they generally do
        // not add up and the system has no exact solution.
        if (col + 1 < c.columns && coin(random) < c.keep)
          equations.push_back({i, i + 1, {level(random), level(random), level(random)}});
        if (r + 1 < c.rows && coin(random) < c.keep)
          equations.push_back({i, i + c.columns, {level(random), level(random), level(random)}});
      }
    }
    const std::size_t count = c.columns * c.rows;
    const auto ours = minimum_norm_offsets(count, equations);
    ASSERT_EQ(ours.size(), count);
    // No equations means the smallest solution is zero everywhere; the reference has no matrix to
    // decompose in that case.
    if (equations.empty()) {
      for (const auto& offset : ours) EXPECT_EQ(offset, (ColourOffset{0, 0, 0}));
      continue;
    }
    const auto reference = svd_offsets(count, equations);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(ours[i][ch], reference[i][ch], 1e-6) << c.columns << "x" << c.rows << " tile " << i;
      }
    }
  }
}

TEST(AlignTileColour, OffsetsAreClampedRecentredAndScaled) {
  const TilePlan plan = grid(2, 1);
  // The difference of 60 is shared evenly, which is where the offsets of -30 and +30 come from.
  const TileSet tiles = flat_tiles(plan, {160, 100});
  EXPECT_DOUBLE_EQ(seam_disagreement(tiles, plan), 60.0);
  const TileSet aligned = align_tile_colour(tiles, plan, 35.0);
  // Offsets -30 and +30 are clamped to -20.4 and +20.4; at 35 % each moves
  // by 7.14: 160 - 7.14 and 100 + 7.14, truncated.
  EXPECT_EQ(sample_at(*aligned.find("T001"), 3, 3, 0), 152);
  EXPECT_EQ(sample_at(*aligned.find("T002"), 3, 3, 2), 107);
  EXPECT_EQ(sample_at(*aligned.find("T002"), 3, 3, 3), 255);  // alpha untouched
  // The truncated samples are 152 and 107, so the remaining step is about 45 rather than the exact
  // 45.72.
  EXPECT_NEAR(seam_disagreement(aligned, plan), 45.0, 1.0);
  // Full strength moves each tile by the clamped 20.4.
  const TileSet full = align_tile_colour(tiles, plan, 100.0);
  // 160 - 20.4 = 139.6 and 100 + 20.4 = 120.4 are truncated. Because of the clamp, even full
  // strength leaves a step of 19.
  EXPECT_EQ(sample_at(*full.find("T001"), 0, 0, 1), 139);
  EXPECT_EQ(sample_at(*full.find("T002"), 0, 0, 1), 120);
}

TEST(AlignTileColour, GridsWithoutPairsOrStrengthAreUnchanged) {
  struct Case {
    const char* what;
    TilePlan plan;
    double strength;
  };
  const Case cases[] = {{"one tile", grid(1, 1), 35.0},
                        {"no overlap", grid(3, 2, 0), 35.0},
                        {"no strength", grid(2, 2), 0.0},
                        {"negative strength", grid(2, 2), -5.0},
                        {"strength not a number", grid(2, 2), std::nan("")}};
  for (const Case& c : cases) {
    std::vector<int> levels;
    for (std::size_t i = 0; i < c.plan.tiles.size(); ++i) levels.push_back(int(40 + 30 * i));
    const TileSet tiles = flat_tiles(c.plan, levels);
    const TileSet aligned = align_tile_colour(tiles, c.plan, c.strength);
    ASSERT_EQ(aligned.size(), tiles.size()) << c.what;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      EXPECT_EQ(sample_at(aligned[i].pixels, 1, 1, 0), levels[i]) << c.what;
    }
    // Zero is expected only where no two tiles overlap. The 2 x 2 cases still have visible steps,
    // and they are left out here because their strength, NaN included, fails this comparison.
    if (c.strength > 0) {
      EXPECT_EQ(seam_disagreement(tiles, c.plan), 0.0) << c.what;
    }
  }
}

TEST(AlignTileColour, TilesOutsideThePlanKeepTheirColourAndDeepTilesAreReadHigh) {
  const TilePlan plan = grid(2, 1);
  // Sixteen-bit tiles are measured on the 8-bit scale, hence the same 60 as before, and the
  // adjusted tile comes back at 8 bits.
  TileSet tiles = flat_tiles(plan, {160, 100}, 16);
  tiles.put("stray", flat_image(4, 4, {9, 9, 9, 255}));
  EXPECT_DOUBLE_EQ(seam_disagreement(tiles, plan), 60.0);
  const TileSet aligned = align_tile_colour(tiles, plan, 35.0);
  EXPECT_EQ(sample_at(*aligned.find("stray"), 0, 0, 0), 9);
  const PixelArray& first = *aligned.find("T001");
  EXPECT_EQ(first.bit_depth(), 8);
  EXPECT_EQ(sample_at(first, 0, 0, 0), 152);
}

TEST(SeamDisagreement, SmallerReturnedTilesAreReadWithinTheirOwnSize) {
  const TilePlan plan = grid(2, 1);
  TileSet tiles = flat_tiles(plan, {50, 80});
  // T002 came back at half size: its patch is scaled into what it has.
  tiles.put("T002", flat_image(int(plan.tiles[1].tile_w / 2), int(plan.tiles[1].tile_h / 2), {90, 90, 90, 255}));
  EXPECT_DOUBLE_EQ(seam_disagreement(tiles, plan), 40.0);
}

}  // namespace
}  // namespace tessary::imaging
