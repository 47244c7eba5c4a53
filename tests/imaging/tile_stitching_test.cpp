/*
 * Checks the path an image takes through tiling: a plan is made, the source is cut into enlarged
 * tiles, returned tiles are bound to the plan, and their blend masks weight them into one 8-bit
 * image. The plan ties the steps together, since the same TilePlan must reach cutting, binding and
 * stitching; several tests edit a plan or swap tiles to provoke a refusal. Expected pixels come
 * from direct OpenCV calls, from a plain weighted mean, or from flat colours that any weighting
 * must leave unchanged. The two overlay pictures and the centred crop are checked at chosen
 * pixels.
 */
#include "imaging/tile_stitching.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/test_support.hpp"
#include "support/tile_fixtures.hpp"

namespace tessary::imaging {
namespace {

using image_io::PixelArray;
using test::flat_image;
using test::sample_at;
using test::smooth_image;

// 2^40 bytes, passed as the memory budget so that these small plans are not constrained by it.
// Tests that want a memory refusal pass a small budget or inflate the plan instead.
constexpr std::uint64_t STITCH_PLENTY = 1ull << 40;

// Returns the text of the ValueError the action raises, so a test can compare the whole message or
// just its beginning.
template <typename Action>
std::string stitch_error(Action&& action) {
  return test::message_of<ValueError>(std::forward<Action>(action));
}

// The defaults suit most tests here: scale 2, a 24 pixel overlap and a 12 pixel feather. Tile
// sides are kept divisible by 16, which is why a tile can be larger than its valid area and needs
// padding.
TilePlan small_plan(std::int64_t width, std::int64_t height, std::int64_t columns, std::int64_t rows,
                    std::int64_t overlap = 24, std::int64_t feather = 12, double scale = 2.0) {
  return plan_tiles(width, height,
                    {.scale = scale,
                     .columns = columns,
                     .rows = rows,
                     .overlap = overlap,
                     .feather = feather,
                     .divisible_by = 16,
                     .available_bytes = STITCH_PLENTY});
}

// Turns a tile set into the loose list that resolve_tiles takes. Pixels are cloned, so the list
// owns its own buffers; with keep_names false each name is blank, which leaves position as the
// only way to bind.
std::vector<NamedTile> named(TileSet tiles, bool keep_names = true) {
  std::vector<NamedTile> out;
  for (const auto& tile : tiles) out.push_back({keep_names ? tile.name : "", tile.pixels.clone()});
  return out;
}

TEST(CutTiles, LanczosEnlargedCropsPaddedByRepeatingTheLastColumnAndRow) {
  for (const int depth : {8, 16}) {
    const PixelArray source = smooth_image(100, 75, 3, depth);
    const TilePlan plan = small_plan(100, 75, 2, 2);
    const TileSet tiles = cut_tiles(source, plan);
    ASSERT_EQ(tiles.size(), 4u);
    // Each tile has two regions. The valid area must equal a Lanczos resize of the planned source
    // crop to the last bit, and whatever lies right of or below it must repeat the last valid
    // column and row.
    for (std::size_t i = 0; i < 4; ++i) {
      const TileRecord& record = plan.tiles[i];
      const PixelArray& tile = tiles[i].pixels;
      EXPECT_EQ(tiles[i].name, record.name);
      ASSERT_EQ(tile.width(), record.tile_w);
      ASSERT_EQ(tile.height(), record.tile_h);
      EXPECT_EQ(tile.bit_depth(), depth);
      cv::Mat expected;
      const cv::Rect crop(int(record.src_x), int(record.src_y), int(record.src_w), int(record.src_h));
      cv::resize(image_io::mat_view(source)(crop), expected,
                 cv::Size(int(record.valid_width()), int(record.valid_height())), 0, 0, cv::INTER_LANCZOS4);
      const cv::Mat valid = image_io::mat_view(tile)(cv::Rect(0, 0, expected.cols, expected.rows));
      EXPECT_EQ(cv::norm(valid, expected, cv::NORM_INF), 0.0) << record.name;
      const int last_x = expected.cols - 1;
      const int last_y = expected.rows - 1;
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(sample_at(tile, tile.width() - 1, 3, c), sample_at(tile, last_x, 3, c));
        EXPECT_EQ(sample_at(tile, 5, tile.height() - 1, c), sample_at(tile, 5, last_y, c));
        // The corner lies beyond both edges, so it must equal the last valid pixel in both
        // directions.
        EXPECT_EQ(sample_at(tile, tile.width() - 1, tile.height() - 1, c), sample_at(tile, last_x, last_y, c));
      }
    }
  }
}

TEST(CutTiles, RefusesASourceOfAnotherSizeAndTilesNoMemoryHolds) {
  TilePlan plan = small_plan(100, 75, 2, 2);
  // One extra row is enough for a refusal: the source must have exactly the size the plan was made
  // for.
  EXPECT_EQ(stitch_error([&] {
              cut_tiles(flat_image(100, 76, {1, 2, 3, 255}), plan);
            }),
            "The image is 100x76 but the tile plan was made for a 100x75 image. Connect the image the plan was made "
            "from.");
  // The source size is right this time, so the refusal comes from the tile size alone. 2^27 is
  // 134217728, the number in the message, and a square of that side has 2^54 pixels.
  plan.max_tile_width = plan.max_tile_height = std::int64_t{1} << 27;
  EXPECT_TRUE(stitch_error([&] {
                cut_tiles(flat_image(100, 75, {1, 2, 3, 255}), plan);
              }).starts_with("The result would be 134217728x134217728 pixels"));
}

// Flat tiles of any depth come back exactly, over every seam.
TEST(Stitch, FlatColoursComeBackExactly) {
  for (const int depth : {8, 16}) {
    // The pairs read feather first, then overlap, while small_plan takes overlap first. They cover
    // a feather of half the overlap, of one pixel, wider than the overlap, and none at all.
    for (const auto& [feather, overlap] : {std::pair{12, 24}, std::pair{1, 24}, std::pair{48, 24}, std::pair{0, 0}}) {
      const TilePlan plan = small_plan(90, 70, 3, 2, overlap, feather);
      const PixelArray source = flat_image(90, 70, {40, 99, 201, 255}, depth);
      const PixelArray stitched = stitch(cut_tiles(source, plan), plan);
      ASSERT_EQ(stitched.width(), plan.output_width);
      ASSERT_EQ(stitched.height(), plan.output_height);
      // The stitched image has 8 bits per sample even when the tiles had 16.
      EXPECT_EQ(stitched.bit_depth(), 8);
      const cv::Mat expected(stitched.height(), stitched.width(), CV_8UC4, cv::Scalar(40, 99, 201, 255));
      // Flat input exposes rounding: where tiles overlap, a weighted mean that falls just short of
      // 99 and is then truncated would give 98, and the zero tolerance would catch it.
      EXPECT_EQ(cv::norm(image_io::mat_view(stitched), expected, cv::NORM_INF), 0.0)
          << "depth " << depth << " feather " << feather << " overlap " << overlap;
    }
  }
}

// The largest grid the planner offers, 32 x 32, on a source just large
// enough: 1024 tiles named up to T1024, stitched back exactly.
TEST(Stitch, TheLargestGridComesBackExactly) {
  // The output is 96 x 72, so a grid cell is 3 pixels wide and 2.25 high, less than the requested
  // overlap of 8. Blending therefore has to cope with more than two tiles over one pixel.
  const TilePlan plan = small_plan(64, 48, 32, 32, 8, 4, 1.5);
  ASSERT_EQ(plan.tiles.size(), 1024u);
  EXPECT_EQ(plan.tiles.back().name, "T1024");
  EXPECT_EQ(coverage_holes(plan), 0);
  const TileSet tiles = cut_tiles(flat_image(64, 48, {7, 77, 177, 255}), plan);
  const PixelArray stitched = stitch(tiles, plan);
  const cv::Mat expected(stitched.height(), stitched.width(), CV_8UC4, cv::Scalar(7, 77, 177, 255));
  EXPECT_EQ(cv::norm(image_io::mat_view(stitched), expected, cv::NORM_INF), 0.0);
}

// The banded accumulation gives what one whole-canvas accumulator gives:
// the weight-normalised mean of the covering tiles.
TEST(Stitch, EqualsTheWholeCanvasWeightedMean) {
  const TilePlan plan = small_plan(120, 90, 3, 3, 32, 16);  // output 240 x 180: several bands
  TileSet tiles;
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
    // The third argument changes with each tile. If overlapping tiles held equal pixels, the
    // weights would cancel out and a wrong mask would go unnoticed.
    tiles.put(plan.tiles[i].name, smooth_image(int(plan.tiles[i].tile_w), int(plan.tiles[i].tile_h), int(i) + 2));
  }
  const PixelArray stitched = stitch(tiles, plan);
  cv::Mat sums(int(plan.output_height), int(plan.output_width), CV_32FC4, cv::Scalar::all(0));
  cv::Mat weights(sums.rows, sums.cols, CV_32FC1, cv::Scalar(0));
  for (const auto& record : plan.tiles) {
    const FloatPlane mask = blend_mask(record, plan);
    const PixelArray& tile = *tiles.find(record.name);
    // The loop runs over the mask's size, not the tile's, and out_x0 and out_y0 move the tile's
    // own coordinates onto the canvas. The same weight goes into both sums, which makes the later
    // division a mean.
    for (int y = 0; y < mask.height; ++y) {
      for (int x = 0; x < mask.width; ++x) {
        const float m = mask.values[std::size_t(y * mask.width + x)];
        auto& sum = sums.at<cv::Vec4f>(int(record.out_y0) + y, int(record.out_x0) + x);
        for (int c = 0; c < 4; ++c) sum[c] += float(sample_at(tile, x, y, c)) * m;
        weights.at<float>(int(record.out_y0) + y, int(record.out_x0) + x) += m;
      }
    }
  }
  int worst = 0;
  for (int y = 0; y < sums.rows; ++y) {
    for (int x = 0; x < sums.cols; ++x) {
      for (int c = 0; c < 4; ++c) {
        // This needs a weight above zero at each pixel, so the plan must leave no gap; 0 / 0 would
        // give NaN.
        const float mean = sums.at<cv::Vec4f>(y, x)[c] / weights.at<float>(y, x);
        // Levels are truncated after a nudge of 0.001, so a mean of 99.9996 becomes 100 while 99.7
        // stays 99. Clamping comes first, and 255.001 still truncates to 255.
        const int expected = static_cast<int>(std::min(255.0f, std::max(0.0f, mean)) + 1e-3f);
        // Keeping only the largest error gives one assertion in place of 172800, one for each of
        // the 240 x 180 x 4 samples.
        worst = std::max(worst, std::abs(expected - sample_at(stitched, x, y, c)));
      }
    }
  }
  EXPECT_EQ(worst, 0);
}

TEST(Stitch, SixteenBitTilesAreReadByTheirHighByte) {
  const TilePlan plan = small_plan(40, 30, 2, 1);
  TileSet tiles;
  for (const auto& record : plan.tiles) {
    PixelArray tile = flat_image(int(record.tile_w), int(record.tile_h), {0, 0, 0, 255}, 16);
    // size_bytes() / 2 is the number of 16-bit samples, and a step of 4 visits the first channel
    // of each pixel. The third and fourth channels keep their flat values.
    for (std::size_t i = 0; i < tile.size_bytes() / 2; i += 4) {
      // Both values tell taking the high byte apart from scaling by 257: 0x12ff / 257 is about
      // 18.9, which would round to 0x13, and 0xff00 / 257 is about 254, not 255.
      tile.data16()[i] = 0x12ff;      // high byte 0x12
      tile.data16()[i + 1] = 0xff00;  // high byte 0xff
    }
    tiles.put(record.name, std::move(tile));
  }
  const PixelArray stitched = stitch(tiles, plan);
  EXPECT_EQ(sample_at(stitched, 3, 3, 0), 0x12);
  EXPECT_EQ(sample_at(stitched, 3, 3, 1), 0xff);
  EXPECT_EQ(sample_at(stitched, 3, 3, 3), 255);
}

TEST(Stitch, RefusalsAndTheAspectWarning) {
  const TilePlan plan = small_plan(100, 75, 2, 2);
  TileSet tiles = cut_tiles(smooth_image(100, 75), plan);
  TileSet three;
  // Only the first three tiles are copied, so the fourth planned name has nothing to match.
  for (std::size_t i = 0; i < 3; ++i) three.put(tiles[i].name, tiles[i].pixels.clone());
  EXPECT_EQ(stitch_error([&] { stitch(three, plan); }), "Tile T004 is missing from the stitch input.");
  // The result has 200 x 150 pixels of four bytes, 120000 in all, far above a budget of 1000.
  const std::string memory = stitch_error([&] { stitch(tiles, plan, {.available_bytes = 1000}); });
  EXPECT_TRUE(memory.starts_with("The result would be 200x150 pixels")) << memory;

  // A sent 112 x 96 tile back square (aspect off by 14 %) is fitted with a
  // warning; back at 110 x 92 (within 8 %) it is resized silently.
  ASSERT_EQ(plan.tiles[0].tile_w, 112);
  ASSERT_EQ(plan.tiles[0].tile_h, 96);
  std::vector<std::string> warnings;
  // Putting a name that is already in the set replaces its pixels, so the set still holds four
  // tiles and T003 and T004 stay as they were cut.
  tiles.put("T001", flat_image(100, 100, {10, 20, 30, 255}));
  tiles.put("T002", flat_image(110, 92, {10, 20, 30, 255}));
  // Warnings are collected through the pointer and stitching carries on. Exactly one is expected:
  // 110 / 92 is about 1.20 against 112 / 96 at about 1.17, a difference of some 2.5 %.
  const PixelArray stitched = stitch(tiles, plan, {.warnings = &warnings});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Tile T001 came back at 100x100 instead of 112x96; it was fitted without distortion and centre-cropped.");
  EXPECT_EQ(sample_at(stitched, 0, 0, 2), 30);
}

TEST(Stitch, APlanWithAGapIsRefusedAsAPlanBug) {
  // With no overlap the two tiles just meet, so any shift of one start edge opens a gap that no
  // neighbour covers.
  TilePlan plan = small_plan(100, 75, 2, 1, 0, 0);
  plan.tiles[1].out_x0 += 3;  // leaves three columns uncovered
  // valid_width() shrinks along with the moved start edge. Setting tile_w to it keeps the tile
  // free of horizontal padding, so the gap is the only thing wrong with the plan.
  plan.tiles[1].tile_w = plan.tiles[1].valid_width();
  TileSet tiles;
  for (const auto& record : plan.tiles)
    tiles.put(record.name, flat_image(int(record.tile_w), int(record.tile_h), {1, 1, 1, 255}));
  EXPECT_EQ(stitch_error([&] { stitch(tiles, plan); }),
            "Blend masks leave 450 uncovered pixels. This is a tile-plan bug, not a settings problem.");
  // Three columns over the output height of 150 give 450, the count the refusal also reports.
  EXPECT_EQ(coverage_holes(plan), 450);
}

TEST(BlendMask, RampsFadeOnlyTowardsNeighbours) {
  // A 1 x 1 grid is never feathered.
  const TilePlan single = small_plan(50, 40, 1, 1);
  for (const float value : blend_mask(single.tiles[0], single).values) ASSERT_EQ(value, 1.0f);

  // Default feather 48 over overlap 96: the left tile keeps full weight over
  // the first half of the band and fades out over the second.
  const TilePlan plan =
      plan_tiles(1000, 750, {.scale = 2.0, .columns = 2, .rows = 1, .available_bytes = STITCH_PLENTY});
  const FloatPlane left = blend_mask(plan.tiles[0], plan);
  const FloatPlane right = blend_mask(plan.tiles[1], plan);
  // Reads the first row of the mask, which is enough because a single-row grid has no neighbours
  // above or below and so no vertical ramps.
  const auto at = [](const FloatPlane& mask, std::int64_t x) { return mask.values[std::size_t(x)]; };
  EXPECT_EQ(at(left, 0), 1.0f);
  EXPECT_EQ(at(left, left.width - 49), 1.0f);
  // The ramp has 48 samples and includes both ends: it starts at 1 here and reaches 0 at the last
  // column. The right tile mirrors this from 0 at column 0 to 1 at column 47, so one of the two
  // has full weight throughout the band.
  EXPECT_EQ(at(left, left.width - 48), 1.0f);
  EXPECT_EQ(at(left, left.width - 1), 0.0f);
  EXPECT_EQ(at(right, 0), 0.0f);
  EXPECT_EQ(at(right, 47), 1.0f);
  EXPECT_EQ(at(right, right.width - 1), 1.0f);  // the image's own border stays

  // Feather 1: a start edge with a neighbour gets weight 0 at its first pixel,
  // an end edge keeps 1 at its last.
  const TilePlan thin = small_plan(100, 75, 2, 1, 24, 1);
  // The two ends must differ for a one-pixel ramp. The left tile still has full weight where the
  // right one starts at 0, so the pixel stays covered, as the hole count below confirms.
  EXPECT_EQ(blend_mask(thin.tiles[1], thin).values[0], 0.0f);
  const FloatPlane first = blend_mask(thin.tiles[0], thin);
  EXPECT_EQ(first.values[std::size_t(first.width - 1)], 1.0f);
  EXPECT_EQ(coverage_holes(thin), 0);
}

// Three outcomes are possible: names win when every planned name is present, otherwise position
// decides when the counts agree, otherwise the list is refused.
TEST(ResolveTiles, ByNameByPositionOrRefused) {
  const TilePlan plan = small_plan(60, 40, 2, 2);
  const auto marker = [](const TileSet& set, const std::string& name) { return sample_at(*set.find(name), 0, 0, 0); };
  // The level marks which input ended up under which name. At 8 x 8 these tiles cannot have the
  // planned size, so binding does not depend on size.
  const auto flat = [](int level) { return flat_image(8, 8, {level, 0, 0, 255}); };

  // Named in any order, with extras and a later duplicate.
  std::vector<NamedTile> shuffled;
  shuffled.push_back({"T003", flat(3)});
  shuffled.push_back({"T001", flat(1)});
  shuffled.push_back({"extra", flat(9)});
  shuffled.push_back({"T004", flat(4)});
  shuffled.push_back({"T002", flat(7)});
  // The later T002 must win: its marker is 2, the earlier one's is 7. The result follows the
  // plan's order and drops the extra tile.
  shuffled.push_back({"T002", flat(2)});
  const TileSet by_name = resolve_tiles(shuffled, plan);
  ASSERT_EQ(by_name.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(by_name[std::size_t(i)].name, plan.tiles[std::size_t(i)].name);
    EXPECT_EQ(marker(by_name, plan.tiles[std::size_t(i)].name), i + 1);
  }

  // Anonymous (or partly named) tiles bind by position when exactly as many.
  std::vector<NamedTile> anonymous;
  // The third tile carries the name T001, yet it binds to the third planned place, T003, and shows
  // marker 12. One matching name among blanks does not switch binding to names.
  for (int i = 0; i < 4; ++i) anonymous.push_back({i == 2 ? "T001" : "", flat(10 + i)});
  const TileSet by_position = resolve_tiles(anonymous, plan);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(marker(by_position, plan.tiles[std::size_t(i)].name), 10 + i);

  // A short list is never bound by position.
  std::vector<NamedTile> three = named(cut_tiles(smooth_image(60, 40), plan), false);
  three.pop_back();
  EXPECT_EQ(stitch_error([&] { resolve_tiles(three, plan); }),
            "The stitcher received 3 tiles but the plan describes 4. Every planned tile must reach the stitcher "
            "\u2014 check for a disabled, excluded, or failed node in the tile branch.");
  // A failed binding leaves the tiles where they were.
  ASSERT_EQ(three.size(), 3u);
  // Pixels may only be taken from the list once the binding is certain to succeed, so a caller can
  // still use its tiles after a refusal.
  for (const auto& tile : three) EXPECT_FALSE(tile.pixels.empty());
}

TEST(BlendView, ShowsEveryMaskInItsColour) {
  const TilePlan plan = small_plan(100, 75, 2, 2);
  const PixelArray view = blend_view(plan);
  EXPECT_EQ(view.width(), plan.output_width);
  EXPECT_EQ(view.height(), plan.output_height);
  // Deep inside T001 the mask is 1: colour (70, 80, 255) x 0.72, truncated.
  EXPECT_EQ(sample_at(view, 5, 5, 0), 50);
  EXPECT_EQ(sample_at(view, 5, 5, 1), 57);
  EXPECT_EQ(sample_at(view, 5, 5, 2), 183);
  EXPECT_EQ(sample_at(view, 5, 5, 3), 183);
  // Deep inside T004: (220, 80, 255).
  EXPECT_EQ(sample_at(view, int(plan.output_width) - 2, int(plan.output_height) - 2, 0), 158);
}

TEST(GridPreview, CappedAtItsLongEdge) {
  const TilePlan plan = small_plan(1000, 500, 2, 2, 96, 48, 2.0);
  const PixelArray preview = grid_preview(smooth_image(1000, 500, 1, 16), plan);
  // The full output would be 2000 x 1000. The long edge is held to 1600 and the short one shrinks
  // by the same factor, 0.8, to 800.
  EXPECT_EQ(preview.width(), 1600);
  EXPECT_EQ(preview.height(), 800);
  EXPECT_EQ(preview.bit_depth(), 8);
  const TilePlan small = small_plan(100, 50, 2, 1);
  // An output of 200 pixels is under the cap and is not enlarged to reach it.
  EXPECT_EQ(grid_preview(smooth_image(100, 50), small).width(), 200);
}

TEST(CoverCrop, FitsWithoutDistortionAndCutsTheCentre) {
  PixelArray image = flat_image(100, 100, {0, 0, 0, 255});
  // A bright band across the middle rows survives the centred cut.
  for (int y = 45; y < 55; ++y) {
    for (int x = 0; x < 100; ++x) image.row(y)[4 * x] = 200;
  }
  // The larger of 112 / 100 and 80 / 100 sets the scale, so the image becomes 112 x 112 and loses
  // 16 rows at the top and 16 at the bottom. The band moves to about rows 34 to 45, so row 40 is
  // bright and row 2 dark.
  const PixelArray fitted = cover_crop(image, 112, 80);
  EXPECT_EQ(fitted.width(), 112);
  EXPECT_EQ(fitted.height(), 80);
  EXPECT_GT(sample_at(fitted, 56, 40, 0), 150);
  EXPECT_LT(sample_at(fitted, 56, 2, 0), 20);
}

}  // namespace
}  // namespace tessary::imaging
