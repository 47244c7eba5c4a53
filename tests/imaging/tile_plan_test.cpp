/*
 * Checks the geometry of tile plans and their JSON form. Plans are made by plan_tiles from an
 * image size, scale and grid, or by plan_from_tiles from the sizes of finished tiles. Exact
 * examples pin the rounding, a spread of shapes checks coverage and unique names, and refusals are
 * compared by their full message. The text tests send a plan through plan_to_json and
 * plan_from_json, then break one aspect at a time to show that a damaged plan is rejected on
 * reading.
 */
#include "imaging/tile_plan.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "imaging/tile_stitching.hpp"
#include "support/test_support.hpp"

namespace tessary::imaging {
namespace {

constexpr std::uint64_t PLAN_PLENTY = 1ull << 40;

PlanOptions options(double scale, std::int64_t columns, std::int64_t rows, std::int64_t overlap = 96) {
  // Feather and divisor keep their defaults, which appear as 48 and 16 in the JSON test below.
  return PlanOptions{
      .scale = scale, .columns = columns, .rows = rows, .overlap = overlap, .available_bytes = PLAN_PLENTY};
}

template <typename Action>
std::string error_of(Action&& action) {
  // Gives the message of the ValueError, or an empty string when the action succeeds; some checks
  // below rely on the empty result.
  return test::message_of<ValueError>(std::forward<Action>(action));
}

TEST(PlanTiles, ThousandBySevenFiftyAtScaleTwo) {
  const TilePlan plan = plan_tiles(1000, 750, options(2.0, 2, 2));
  EXPECT_EQ(plan.output_width, 2000);
  EXPECT_EQ(plan.output_height, 1500);
  ASSERT_EQ(plan.tiles.size(), 4u);
  // The columns meet at 1000 in the output and each tile reaches half the overlap, 48, past that
  // line: T001 ends at 1048 and T002 starts at 952. Halving gives the source values 524 and 476.
  // Tile sizes are the valid sizes raised to a multiple of 16, so 1048 becomes 1056 and 798
  // becomes 800.
  const TileRecord expected[] = {
      {"T001", 0, 0, 0, 0, 524, 399, 0, 0, 1048, 798, 1056, 800},
      {"T002", 0, 1, 476, 0, 524, 399, 952, 0, 2000, 798, 1056, 800},
      {"T003", 1, 0, 0, 351, 524, 399, 0, 702, 1048, 1500, 1056, 800},
      {"T004", 1, 1, 476, 351, 524, 399, 952, 702, 2000, 1500, 1056, 800},
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(plan.tiles[i], expected[i]) << i;
  EXPECT_EQ(plan.max_tile_width, 1056);
  EXPECT_EQ(plan.max_tile_height, 800);
  EXPECT_EQ(plan.tiles[0].out_x1 - plan.tiles[1].out_x0, 96);  // neighbours share the overlap
}

TEST(PlanTiles, HalvesRoundToEven) {
  const TilePlan plan = plan_tiles(1001, 601, options(1.5, 3, 2));
  EXPECT_EQ(plan.output_width, 1502);
  EXPECT_EQ(plan.output_height, 902);
  // The numbers fit core edges rounded first in the source and again in the output. 1001 x 2/3 =
  // 667.33 gives 667, and 667 x 1.5 = 1000.5 goes to the even 1000, hence 1048 and 952. For the
  // rows, 601 / 2 = 300.5 goes to 300, then 450, hence 498 and 402.
  const std::pair<std::int64_t, std::int64_t> columns[] = {{0, 549}, {453, 1048}, {952, 1502}};
  const std::pair<std::int64_t, std::int64_t> rows[] = {{0, 498}, {402, 902}};
  for (const auto& tile : plan.tiles) {
    EXPECT_EQ(tile.out_x0, columns[tile.column].first) << tile.name;
    EXPECT_EQ(tile.out_x1, columns[tile.column].second) << tile.name;
    EXPECT_EQ(tile.out_y0, rows[tile.row].first) << tile.name;
    EXPECT_EQ(tile.out_y1, rows[tile.row].second) << tile.name;
    // Valid widths are 549, 595 and 550, raised to 560, 608 and 560; valid heights of 498 and 500
    // both become 512.
    EXPECT_TRUE(tile.tile_w == 560 || tile.tile_w == 608) << tile.tile_w;
    EXPECT_EQ(tile.tile_h, 512);
  }
}

// The invariants of every planned grid, over a spread of shapes, including
// grids as fine as the source allows.
TEST(PlanTiles, EveryGridCoversItsOutputWithUniqueNamesAndRoomyTiles) {
  struct Case {
    std::int64_t width, height;
    double scale;
    std::int64_t columns, rows, overlap, feather, divisible_by;
  };
  // The 32 x 5 and 7 x 3 images have one source pixel per cell, the finest grid allowed. The 50 x
  // 50 image at scale 16 has an overlap of 512, nearly twice the 267-pixel width of a cell.
  const Case cases[] = {{1000, 750, 2.0, 2, 2, 96, 48, 16},  {1001, 601, 1.5, 3, 2, 96, 48, 16},
                        {640, 480, 1.0, 1, 1, 96, 48, 16},   {300, 200, 3.0, 4, 3, 0, 48, 8},
                        {97, 61, 2.5, 5, 7, 32, 1, 1},       {32, 5, 1.0, 32, 5, 96, 48, 16},
                        {50, 50, 16.0, 3, 3, 512, 512, 128}, {7, 3, 1.25, 7, 3, 8, 4, 3}};
  for (const Case& c : cases) {
    const TilePlan plan = plan_tiles(c.width, c.height,
                                     {.scale = c.scale,
                                      .columns = c.columns,
                                      .rows = c.rows,
                                      .overlap = c.overlap,
                                      .feather = c.feather,
                                      .divisible_by = c.divisible_by,
                                      .available_bytes = PLAN_PLENTY});
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " grid " << c.columns << "x" << c.rows);
    ASSERT_EQ(static_cast<std::int64_t>(plan.tiles.size()), planned_tile_count(c.columns, c.rows));
    std::set<std::string> names;
    for (const auto& tile : plan.tiles) {
      // insert reports false for a name already in the set, so this line is the uniqueness check.
      EXPECT_TRUE(names.insert(tile.name).second);
      EXPECT_GE(tile.tile_w, tile.valid_width());
      EXPECT_GE(tile.tile_h, tile.valid_height());
      EXPECT_EQ(tile.tile_w % c.divisible_by, 0);
      EXPECT_GT(tile.src_w, 0);
      EXPECT_GT(tile.src_h, 0);
      // Overlap reaches only towards neighbours: tiles at the rim of the grid end exactly at the
      // output's edge.
      if (tile.column == 0) {
        EXPECT_EQ(tile.out_x0, 0);
      }
      if (tile.column == c.columns - 1) {
        EXPECT_EQ(tile.out_x1, plan.output_width);
      }
      if (tile.row == 0) {
        EXPECT_EQ(tile.out_y0, 0);
      }
      if (tile.row == c.rows - 1) {
        EXPECT_EQ(tile.out_y1, plan.output_height);
      }
    }
    EXPECT_EQ(coverage_holes(plan), 0);
    // Writing and reading must lose nothing, fractional scales included.
    EXPECT_EQ(plan_from_json(plan_to_json(plan)), plan);
  }
}

TEST(PlanTiles, RaisingTheOverlapEnlargesTilesWithoutAddingAny) {
  const TilePlan narrow = plan_tiles(1000, 750, options(2.0, 2, 2, 32));
  const TilePlan wide = plan_tiles(1000, 750, options(2.0, 2, 2, 256));
  ASSERT_EQ(narrow.tiles.size(), wide.tiles.size());
  // The first tile needs 1000 + 16 = 1016 columns with the small overlap and 1000 + 128 = 1128
  // with the large one, padded to 1024 and 1136.
  EXPECT_GT(wide.tiles[0].tile_w, narrow.tiles[0].tile_w);
}

TEST(PlanTiles, RefusesWhatCannotBeTiled) {
  // The advice lowers only what is too fine: columns drop from 4 to the 3 available, while the
  // single requested row stays although the image has 100.
  EXPECT_EQ(error_of([] { plan_tiles(3, 100, options(2.0, 4, 1)); }),
            "A 4x1 grid is finer than the 3x100 source image. Use at most 3 columns and 1 rows.");
  EXPECT_NE(error_of([] { plan_tiles(100, 2, options(2.0, 1, 3)); }), "");
  EXPECT_EQ(error_of([] { plan_tiles(3, 2, options(2.0, 3, 2)); }), "");  // one pixel per core is fine
  EXPECT_EQ(error_of([] { plan_tiles(0, 10, options(2.0, 1, 1)); }), "The image to tile has no pixels.");
  EXPECT_EQ(error_of([] { plan_tiles(10, 10, options(0.0, 1, 1)); }), "The tile scale must be a positive number.");
  // NaN fails every ordered comparison, so a check written only as "zero or less" would let it
  // through.
  EXPECT_EQ(error_of([] { plan_tiles(10, 10, options(std::nan(""), 1, 1)); }),
            "The tile scale must be a positive number.");
  EXPECT_EQ(error_of([] { plan_tiles(100'000'000, 10, options(16.0, 1, 1)); }),
            "The result would be 1600000000x160 pixels, more than one image can hold. Lower the scale.");
}

TEST(PlanTiles, TheLargestTileIsCheckedAgainstMemory) {
  const std::uint64_t eight_gib = 8589934592ull;
  // The figures follow from 16 bytes per pixel and a GB of 2^30 bytes: 153.6 billion pixels take
  // 2288.8 GB. The suggested 20066 x 13377 is just under 2^28 pixels, or 4 GB, half of what is
  // free.
  EXPECT_EQ(error_of([&] {
              plan_tiles(60000, 40000, {.scale = 8.0, .columns = 1, .rows = 1, .available_bytes = eight_gib});
            }),
            "The result would be 480000x320000 pixels (153.60 gigapixels, about 2288.8 GB in memory), but only 8.0 "
            "GB is free. Lower the scale so the output stays under about 20066x13377 pixels, or free memory and try "
            "again.");
  // The same budget accepts this plan: the complete 8000 x 5600 output would take about 0.7 GB at
  // 16 bytes per pixel.
  const TilePlan plan = plan_tiles(2000, 1400, {.scale = 4.0, .columns = 1, .rows = 2, .available_bytes = eight_gib});
  EXPECT_EQ(plan.tiles.size(), 2u);
}

TEST(PlannedTileCount, ColumnsTimesRowsEachAtLeastOne) {
  EXPECT_EQ(planned_tile_count(), 4);
  EXPECT_EQ(planned_tile_count(3, 4), 12);
  EXPECT_EQ(planned_tile_count(0, 5), 5);
  // Each factor is raised to 1 before multiplying; otherwise two negatives would give 4.
  EXPECT_EQ(planned_tile_count(-2, -2), 1);
  EXPECT_EQ(planned_tile_count(32, 32), 1024);
  EXPECT_EQ(tile_name(0), "T001");
  // Numbers start at 1 and are padded to three digits, and longer ones simply grow.
  EXPECT_EQ(tile_name(1023), "T1024");
}

TEST(PlanText, CompactOrderedWithAFractionalScale) {
  TilePlan plan = plan_tiles(1000, 750, options(2.0, 2, 2));
  const std::string text = plan_to_json(plan);
  EXPECT_TRUE(text.starts_with(
      R"({"schema":1,"image_width":1000,"image_height":750,"output_width":2000,"output_height":1500,"scale_factor":2.0,"overlap":96,"feather":48,"divisible_by":16,"rows":2,"columns":2,"max_tile_width":1056,"max_tile_height":800,"tiles":[{"name":"T001","row":0,"column":0,"src_x":0,)"))
      << text;
  // No spaces at all: the text is compact, and the generated tile names contain none either.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The inferred key is written only when true, so its absence has to read back as false.
  EXPECT_EQ(text.find("inferred"), std::string::npos);
  plan.inferred = true;
  const std::string inferred = plan_to_json(plan);
  EXPECT_NE(inferred.find(R"("max_tile_height":800,"inferred":true,"tiles":)"), std::string::npos);
  EXPECT_EQ(plan_from_json(inferred), plan);
  // A no-break space is not whitespace to JSON, so it has to be trimmed before parsing.
  EXPECT_EQ(plan_from_json("  \n" + text + " \t\u00a0"), plan_from_json(text));
}

TEST(PlanText, RefusalsOfTheWholeDocument) {
  const std::string connect = "Connect the Tile Planner's plan output to the stitcher.";
  struct Case {
    std::string text;
    std::string message;
  };
  // Blank text, values that are not objects and objects without tiles get the hint to connect a
  // plan. When tiles is there, the schema is judged: a missing one counts as 0, and one of the
  // wrong type is quoted as it stands. Text that breaks off is reported as invalid JSON.
  const Case cases[] = {
      {"", connect},
      {"   ", connect},
      {"\u3000\n", connect},
      {"[]", connect},
      {"42", connect},
      {R"({"schema":1})", connect},
      {R"({"schema":2,"tiles":[]})",
       "This tile plan uses schema 2, but this build reads schema 1. Re-run the Tile Planner."},
      {R"({"tiles":[]})", "This tile plan uses schema 0, but this build reads schema 1. Re-run the Tile Planner."},
      {R"({"schema":"x","tiles":[]})",
       "This tile plan uses schema x, but this build reads schema 1. Re-run the Tile Planner."},
      {R"({"schema":null,"tiles":[]})",
       "This tile plan uses schema null, but this build reads schema 1. Re-run the Tile Planner."},
      {"{\"tiles\":", "Invalid JSON document"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { plan_from_json(c.text); }), c.message) << c.text;
}

// A sound plan text with one thing broken is refused as damaged before
// anything uses it.
TEST(PlanText, DamagedRecordsAreRefused) {
  const std::string damaged = "This tile plan is damaged. Re-run the Tile Planner.";
  // This is the plan checked number by number in the first test, so each edit below can be read
  // against those values.
  const core::Json good = core::parse_json(plan_to_json(plan_tiles(1000, 750, options(2.0, 2, 2))));
  using Edit = std::function<void(core::Json&)>;
  // Type matters as well as value: 1048.0 equals the right number and is still refused. Limits are
  // crossed narrowly where possible, such as 2001 in an output 2000 wide. A tile width of 1040 is
  // a multiple of 16 and leaves the maximum of 1056 true, but is less than the 1048 valid columns.
  const std::pair<const char*, Edit> edits[] = {
      {"float field", [](core::Json& p) { p["tiles"][0]["out_x1"] = 1048.0; }},
      {"text field", [](core::Json& p) { p["tiles"][0]["row"] = "0"; }},
      {"boolean field", [](core::Json& p) { p["overlap"] = true; }},
      {"missing field", [](core::Json& p) { p["tiles"][1].erase("tile_h"); }},
      {"missing header field", [](core::Json& p) { p.erase("output_width"); }},
      {"tile outside the output", [](core::Json& p) { p["tiles"][1]["out_x1"] = 2001; }},
      {"negative output start", [](core::Json& p) { p["tiles"][0]["out_x0"] = -1; }},
      {"empty output rectangle", [](core::Json& p) { p["tiles"][0]["out_y1"] = 0; }},
      {"source outside the image", [](core::Json& p) { p["tiles"][1]["src_w"] = 600; }},
      {"valid larger than the tile", [](core::Json& p) { p["tiles"][0]["tile_w"] = 1040; }},
      {"tile far beyond the valid area", [](core::Json& p) { p["tiles"][0]["tile_w"] = 100000; }},
      {"duplicate name", [](core::Json& p) { p["tiles"][2]["name"] = "T001"; }},
      {"empty name", [](core::Json& p) { p["tiles"][2]["name"] = ""; }},
      {"duplicate cell", [](core::Json& p) { p["tiles"][1]["column"] = 0; }},
      {"cell outside the grid", [](core::Json& p) { p["tiles"][3]["row"] = 2; }},
      {"grid and count disagree", [](core::Json& p) { p["rows"] = 3; }},
      {"maximum not the largest tile", [](core::Json& p) { p["max_tile_width"] = 5000; }},
      {"negative overlap", [](core::Json& p) { p["overlap"] = -1; }},
      {"zero divisor", [](core::Json& p) { p["divisible_by"] = 0; }},
      {"zero scale", [](core::Json& p) { p["scale_factor"] = 0; }},
      {"tiles not a list", [](core::Json& p) { p["tiles"] = core::Json::object(); }},
      {"no tiles", [](core::Json& p) { p["tiles"] = core::Json::array(); }},
      {"tile not an object", [](core::Json& p) { p["tiles"][0] = 5; }},
      {"inferred not a boolean", [](core::Json& p) { p["inferred"] = 1; }},
      {"zero image size", [](core::Json& p) { p["image_width"] = 0; }},
      {"image side beyond any image", [](core::Json& p) { p["image_width"] = MAX_PLAN_SIDE + 1; }},
      {"tile side beyond any image",
       [](core::Json& p) {
         // Divisor and maximum are raised along with the width, so this tile still agrees with
         // both of them and only its sheer size stands out.
         p["divisible_by"] = std::int64_t{1} << 40;
         p["tiles"][0]["tile_w"] = std::int64_t{1} << 40;
         p["max_tile_width"] = std::int64_t{1} << 40;
       }},
  };
  for (const auto& [what, edit] : edits) {
    // Each edit starts from a fresh copy, so damage does not build up from case to case.
    core::Json plan = good;
    edit(plan);
    EXPECT_EQ(error_of([&] { plan_from_json(core::to_compact_json(plan)); }), damaged) << what;
  }
  // An integer scale is still a number.
  core::Json integral = good;
  // Integer fields refuse a float, but the scale accepts an integer and reads it as 2.0.
  integral["scale_factor"] = 2;
  EXPECT_EQ(plan_from_json(core::to_compact_json(integral)).scale_factor, 2.0);
}

TEST(PlanFromTiles, InfersTheSquarestGridThatDividesTheCount) {
  struct Case {
    std::size_t count;
    std::int64_t columns, rows;
  };
  // The column count is the largest divisor not above the square root: for 12 that is 3, giving 3
  // x 4. Rows are never fewer than columns, and a prime count such as 7 becomes a single column.
  const Case cases[] = {{1, 1, 1}, {6, 2, 3}, {8, 2, 4}, {7, 1, 7}, {12, 3, 4}, {16, 4, 4}};
  for (const Case& c : cases) {
    const std::vector<TileSize> tiles(c.count, TileSize{64, 48});
    const TilePlan plan = plan_from_tiles(tiles, {.overlap = 16});
    EXPECT_EQ(plan.columns, c.columns) << c.count;
    EXPECT_EQ(plan.rows, c.rows) << c.count;
    EXPECT_TRUE(plan.inferred);
    EXPECT_EQ(coverage_holes(plan), 0);
    EXPECT_EQ(plan_from_json(plan_to_json(plan)), plan);
  }
  // One of the two grid values alone is ignored.
  const std::vector<TileSize> six(6, TileSize{64, 64});
  // With rows at 0 the grid counts as not given, so six tiles fall back to the inferred 2 x 3 and
  // the requested 3 columns have no effect.
  EXPECT_EQ(plan_from_tiles(six, {.columns = 3, .rows = 0}).columns, 2);
}

TEST(PlanFromTiles, GeometryAndRefusals) {
  const std::vector<TileSize> four(4, TileSize{512, 512});
  const TilePlan plan = plan_from_tiles(four, {.columns = 2, .rows = 2, .overlap = 96, .feather = 48});
  // Two tiles of 512 sharing 96 pixels span 2 x 512 - 96 = 928.
  EXPECT_EQ(plan.output_width, 928);
  EXPECT_EQ(plan.output_height, 928);
  EXPECT_EQ(plan.image_width, 928);
  EXPECT_EQ(plan.scale_factor, 1.0);
  EXPECT_EQ(plan.divisible_by, 1);
  // The second column starts at 512 - 96 = 416. At scale 1 source and output coordinates coincide,
  // and a divisor of 1 means no padding is assumed in the tiles.
  EXPECT_EQ(plan.tiles[3].out_x0, 416);
  EXPECT_EQ(plan.tiles[3].src_x, 416);
  EXPECT_EQ(plan.tiles[3].tile_w, 512);

  const std::vector<TileSize> eight(8, TileSize{64, 64});
  EXPECT_EQ(error_of([&] { plan_from_tiles(eight, {.columns = 3, .rows = 3}); }),
            "A 3x3 grid needs 9 tiles but 8 were connected. Correct the grid, or connect the Plan instead.");
  EXPECT_EQ(error_of([] { plan_from_tiles({}, {}); }), "Connect the tiles to stitch.");
  // One tile is a single pixel taller, which is enough to refuse: sizes must match exactly.
  const std::vector<TileSize> mixed = {{64, 64}, {64, 64}, {64, 65}, {64, 64}};
  EXPECT_EQ(error_of([&] { plan_from_tiles(mixed, {}); }),
            "The connected tiles are different sizes, so their grid cannot be inferred. Connect the Tile Planner's "
            "Plan output.");
  // The grid check comes before the size check.
  EXPECT_NE(error_of([&] { plan_from_tiles(mixed, {.columns = 3, .rows = 3}); }).find("grid needs"), std::string::npos);
}

}  // namespace
}  // namespace tessary::imaging
