/*
 * Checks where storyboard_layout places the frames, image boxes, text rows and bands of a board,
 * by comparing them with exact fractions. Each board starts as JSON text for its layout and style,
 * goes through layout_board, which normalizes it, and is then laid out for a width and height in
 * pixels. Regions come back as fractions of the board, so a size the style gives in pixels turns
 * into a different fraction on each board size. The tests share no state and can run in any order.
 * Multiply an expected fraction by the board's width or height to read it in pixels.
 */
#include "creative/storyboard_layout.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "graph/storyboard_ports.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;

// A normalized board of `frames` frames "f0", "f1", ... with the given layout
// and style fields.
Json layout_board(int frames, std::string_view layout = "{}", std::string_view style = "{}") {
  // Layout and style are parsed from text here, so a test writes just the fields it changes. The
  // frames carry nothing but an id and the rest is left to normalize_storyboard; a change to its
  // defaults moves the expected positions in the tests below.
  Json raw = Json::object();
  raw["layout"] = core::parse_json(layout);
  raw["style"] = core::parse_json(style);
  raw["frames"] = Json::array();
  for (int i = 0; i < frames; ++i) raw["frames"].push_back(Json{{"frame_id", "f" + std::to_string(i)}});
  return graph::normalize_storyboard(raw);
}

// Expected positions are exact fractions of the board; the layout's doubles
// may differ from them by rounding only.
struct Fraction {
  double numerator;
  double denominator;
};

// The order of the members is the order of the braces in the tests. An x of {17, 600} on a
// 1920-pixel board is 17 / 600 x 1920 = 54.4 pixels.
struct Rect {
  Fraction x, y, width, height;
};

void expect_region(const StoryboardRegion& actual, const Rect& expected, const std::string& what) {
  const auto near = [&](double value, Fraction f, const char* field) {
    EXPECT_NEAR(value, f.numerator / f.denominator, 1e-12) << what << "." << field;
  };
  near(actual.x, expected.x, "x");
  near(actual.y, expected.y, "y");
  near(actual.width, expected.width, "width");
  near(actual.height, expected.height, "height");
}

void expect_region(const std::optional<StoryboardRegion>& actual, const Rect& expected, const std::string& what) {
  // The assertion returns from this helper alone. That keeps the dereference below from reading an
  // empty optional, while the calling test goes on with its next check.
  ASSERT_TRUE(actual.has_value()) << what;
  expect_region(*actual, expected, what);
}

// Four frames on a landscape board score 1 column about 1.354, 2 columns about
// 0.033, 3 about 0.488 and 4 about 1.419 (a 59-pixel gutter each): 2 x 2.
TEST(StoryboardLayout, DefaultFourFramesTakeTwoColumnsWithEveryRegionPlaced) {
  const StoryboardLayout layout = storyboard_layout(layout_board(4), 1920, 1080);
  EXPECT_EQ(layout.columns, 2);
  EXPECT_EQ(layout.rows, 2);
  EXPECT_FALSE(layout.heading.has_value());
  EXPECT_FALSE(layout.caption.has_value());
  ASSERT_EQ(layout.cells.size(), 4u);
  EXPECT_EQ(layout.cells[3].frame_id, "f3");

  const StoryboardCell& first = layout.cells[0];
  // In pixels this frame runs from x 54.4 to 930.5, exactly where frame 1 starts, since the
  // default gap is zero. The number gutter lies inside the frame: 54.4 plus an inset of 10 plus 59
  // gives the image box's x of 123.4.
  expect_region(first.frame, {{17, 600}, {37, 1350}, {8761, 19200}, {319, 675}}, "0.frame");
  expect_region(first.regions.image_box, {{617, 9600}, {11, 300}, {2657, 6400}, {557, 1350}}, "0.image_box");
  EXPECT_EQ(first.regions.image, first.regions.image_box);  // no padding and no image border
  expect_region(first.regions.title, {{637, 9600}, {137, 300}, {6587, 19200}, {23, 675}}, "0.title");
  // The number gutter is 59 pixels: the number region is 51 wide.
  expect_region(first.regions.number, {{161, 4800}, {11, 300}, {51, 1920}, {1, 36}}, "0.number");
  expect_region(first.regions.timing, {{2647, 6400}, {137, 300}, {51, 800}, {23, 675}}, "0.timing");
  EXPECT_FALSE(first.regions.description.has_value());

  expect_region(layout.cells[1].frame, {{1861, 3840}, {37, 1350}, {8761, 19200}, {319, 675}}, "1.frame");
  expect_region(layout.cells[1].regions.timing, {{8351, 9600}, {137, 300}, {51, 800}, {23, 675}}, "1.timing");
  expect_region(layout.cells[2].frame, {{17, 600}, {1, 2}, {8761, 19200}, {319, 675}}, "2.frame");
  expect_region(layout.cells[2].regions.title, {{637, 9600}, {2509, 2700}, {6587, 19200}, {23, 675}}, "2.title");
}

TEST(StoryboardLayout, ColumnCountComesFromScoresPresetsAndTheLayout) {
  // One board and the grid it must give. In each case the rows are the frames divided by the
  // columns, rounded up: 10 frames in 8 columns take 2 rows, and 7 in 2 take 4.
  struct Case {
    int frames;
    double width;
    double height;
    const char* layout;
    int columns;
    int rows;
  };
  // The table also fixes which setting wins. The horizontal strip ignores columns of 1 and sets 3
  // frames side by side; a request for 24 columns is cut to 5 for 5 frames, but to 8 on a contact
  // sheet of 24. The value 3.0 counts as the whole number 3.
  const Case cases[] = {
      {3, 1080, 1920, "{}", 1, 3},   // a portrait board stacks the shots
      {5, 1920, 1080, "{}", 2, 3},   // 2 columns (0.398) beat 3 (0.463) despite the empty cell
      {24, 1920, 1080, "{}", 5, 5},  // only up to 8 columns are scored
      {7, 1000, 1000, "{}", 2, 4},
      {10, 1920, 1080, R"({"preset": "horizontal_strip"})", 8, 2},
      {3, 1920, 1080, R"({"preset": "horizontal_strip", "columns": 1})", 3, 1},
      {5, 1920, 1080, R"({"columns": 24})", 5, 1},
      {5, 1920, 1080, R"({"columns": 3.0})", 3, 2},
      {6, 1920, 1080, R"({"preset": "vertical_strip", "columns": 1})", 1, 6},
      {12, 1920, 1080, R"({"preset": "contact_sheet"})", 3, 4},
      {24, 1920, 1080, R"({"columns": 24, "preset": "contact_sheet"})", 8, 3},
  };
  for (const Case& c : cases) {
    const StoryboardLayout layout = storyboard_layout(layout_board(c.frames, c.layout), c.width, c.height);
    EXPECT_EQ(layout.columns, c.columns) << c.frames << " " << c.layout;
    EXPECT_EQ(layout.rows, c.rows) << c.frames << " " << c.layout;
    EXPECT_EQ(layout.cells.size(), static_cast<std::size_t>(c.frames));
  }
}

TEST(StoryboardLayout, CellsWithoutRoomGiveTheDegenerateForm) {
  // Two paddings of 0.25 and two gaps of 0.25 between three columns add up to the full width of 1,
  // so nothing is left for a cell even before a gutter is taken.
  const Json board = layout_board(3, R"({"padding": 0.25, "gap_x": 0.25, "columns": 3})",
                                  R"({"heading_visible": true, "caption_visible": true})");
  const StoryboardLayout layout = storyboard_layout(board, 1920, 1080);
  EXPECT_TRUE(layout.degenerate());
  EXPECT_EQ(layout.columns, 3);
  EXPECT_EQ(layout.rows, 1);
  EXPECT_EQ(core::to_compact_json(layout.to_dict()),
            R"({"heading":null,"caption":null,"columns":3,"rows":1,"cells":[]})");

  // Bands taller than the board leave no room either; scoring then finds no
  // count and falls back to one column.
  const StoryboardLayout banded = storyboard_layout(
      layout_board(4, "{}", R"({"heading_visible": true, "heading_size": 2048, "heading_line_height": 4})"), 1920,
      1080);
  EXPECT_TRUE(banded.degenerate());
  EXPECT_EQ(banded.columns, 1);
  EXPECT_EQ(banded.rows, 4);
  EXPECT_FALSE(banded.heading.has_value());
}

// Five frames in three columns: the last row's two cells move right by one
// cell and a gap, then the full first row is centred by its content and the
// second row keeps all its spare width on the left.
TEST(StoryboardLayout, EndAlignmentPutsTheShortRowsSpareOnTheLeft) {
  const StoryboardLayout layout =
      storyboard_layout(layout_board(5, R"({"columns": 3, "alignment": "end", "gap_x": 0.01})"), 1920, 1080);
  ASSERT_EQ(layout.cells.size(), 5u);
  // Each frame is 565.93 pixels wide and the gap is 19.2. The first row has 48 pixels to spare and
  // puts 24 on the left, starting at 38.4 + 24 = 62.4. The second row ends at 1256.67 + 565.93 =
  // 1822.6, which is 1920 less the padding of 38.4 and the trailing gutter of 59.
  const Rect frames[] = {
      {{13, 400}, {37, 1350}, {8489, 28800}, {319, 675}},    {{9713, 28800}, {37, 1350}, {8489, 28800}, {319, 675}},
      {{1849, 2880}, {37, 1350}, {8489, 28800}, {319, 675}}, {{10073, 28800}, {1, 2}, {8489, 28800}, {319, 675}},
      {{377, 576}, {1, 2}, {8489, 28800}, {319, 675}},
  };
  const Rect boxes[] = {
      {{219, 3200}, {11, 300}, {913, 3600}, {557, 1350}},  {{2687, 7200}, {11, 300}, {913, 3600}, {557, 1350}},
      {{781, 1152}, {11, 300}, {913, 3600}, {557, 1350}},  {{2777, 7200}, {55, 108}, {913, 3600}, {557, 1350}},
      {{3977, 5760}, {55, 108}, {913, 3600}, {557, 1350}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    expect_region(layout.cells[i].frame, frames[i], std::to_string(i) + ".frame");
    expect_region(layout.cells[i].regions.image_box, boxes[i], std::to_string(i) + ".image_box");
  }
  // The short row ends where a full row would end with all its spare on the left.
  expect_region(layout.cells[4].regions.number, {{95, 144}, {55, 108}, {17, 640}, {1, 36}}, "4.number");
}

TEST(StoryboardLayout, StretchWidensTheLastRowAndSkipsRowAlignment) {
  const StoryboardLayout layout =
      storyboard_layout(layout_board(5, R"({"columns": 3, "alignment": "stretch", "gap_x": 0.01})"), 1920, 1080);
  ASSERT_EQ(layout.cells.size(), 5u);
  // The full row keeps the grid: x = P + column x (w + GX).
  expect_region(layout.cells[0].frame, {{1, 50}, {37, 1350}, {8729, 28800}, {319, 675}}, "0.frame");
  expect_region(layout.cells[1].frame, {{9593, 28800}, {37, 1350}, {8729, 28800}, {319, 675}}, "1.frame");
  expect_region(layout.cells[2].frame, {{1861, 2880}, {37, 1350}, {8729, 28800}, {319, 675}}, "2.frame");
  // The two last cells share the row: w = (1 - 2P - T - GX) / 2.
  expect_region(layout.cells[3].frame, {{1, 50}, {1, 2}, {353, 768}, {319, 675}}, "3.frame");
  expect_region(layout.cells[4].frame, {{9401, 19200}, {1, 2}, {353, 768}, {319, 675}}, "4.frame");
  // Unlike the packed rows of the end alignment, a stretched cell keeps its 16 spare pixels, 8 on
  // each side of the image: the box starts 77 pixels into the cell instead of 69.
  expect_region(layout.cells[4].regions.image_box, {{10171, 19200}, {55, 108}, {105, 256}, {557, 1350}}, "4.box");
}

// On a board filled by columns, the last column holds the remaining frames and
// the alignment moves them vertically.
TEST(StoryboardLayout, ColumnsDirectionFillsColumnsAndCentresTheLastOne) {
  const StoryboardLayout layout = storyboard_layout(
      layout_board(5, R"({"columns": 3, "direction": "columns", "gap_y": 0.02, "pack_rows": false})"), 1920, 1080);
  EXPECT_EQ(layout.columns, 3);
  EXPECT_EQ(layout.rows, 2);
  // Frames 0 and 1 fill the first column, 2 and 3 the second, and 4 is alone in the third. Its y
  // of 0.265 is midway between the two row positions, 0.02 and 0.51. The second row has just
  // frames 1 and 3 and is centred too, so frame 1 starts half a frame width to the right of frame
  // 0: 62.4 + 289.37 = 351.77 pixels.
  const Rect frames[] = {
      {{13, 400}, {1, 50}, {8681, 28800}, {47, 100}},       {{10553, 57600}, {51, 100}, {8681, 28800}, {47, 100}},
      {{9617, 28800}, {1, 50}, {8681, 28800}, {47, 100}},   {{1861, 3840}, {51, 100}, {8681, 28800}, {47, 100}},
      {{9149, 14400}, {53, 200}, {8681, 28800}, {47, 100}},
  };
  for (std::size_t i = 0; i < 5; ++i) expect_region(layout.cells[i].frame, frames[i], std::to_string(i));
}

TEST(StoryboardLayout, HiddenTitleKeepsItsRowForTheTimingOnly) {
  const StoryboardLayout timed = storyboard_layout(layout_board(1, "{}", R"({"title_position": "hidden"})"), 800, 600);
  const StoryboardCellRegions& regions = timed.cells.at(0).regions;
  EXPECT_FALSE(regions.title.has_value());
  EXPECT_FALSE(regions.description.has_value());
  expect_region(regions.image_box, {{93, 800}, {13, 300}, {307, 400}, {629, 750}}, "image_box");
  // The row sits below the image box: its margin, then the row.
  expect_region(regions.timing, {{2903, 4000}, {1343, 1500}, {153, 1000}, {23, 375}}, "timing");

  const StoryboardLayout bare =
      storyboard_layout(layout_board(1, "{}", R"({"title_position": "hidden", "timing_visible": false})"), 800, 600);
  const StoryboardCellRegions& plain = bare.cells.at(0).regions;
  EXPECT_FALSE(plain.title || plain.description || plain.timing);
  // With neither title nor timing the row goes away and the box takes its room: it runs from y 30
  // to 570 on the 600-pixel board, where the timed one stops at 529.2.
  expect_region(plain.image_box, {{93, 800}, {1, 20}, {307, 400}, {9, 10}}, "bare.image_box");
}

TEST(StoryboardLayout, TextRowsStackAroundTheImageWithPaddingAndAspectLock) {
  const StoryboardLayout layout = storyboard_layout(
      layout_board(2, R"({"columns": 2, "row_distance": 10})",
                   R"({"description_position": "above", "description_lines": 3, "title_position": "above",
                       "aspect_lock": true, "image_margin": 20, "image_padding": 5, "image_border_width": 2,
                       "title_max_width": 0.5})"),
      1000, 1000);
  const StoryboardCell& cell = layout.cells.at(0);
  // The text rows are stacked above the image, title first: in pixels the title row starts at y
  // 352.77, the description at 389.57 and the box at 460.77, after its 20-pixel margin. The whole
  // frame is centred, with 342.77 pixels above and below it.
  expect_region(cell.frame, {{3, 50}, {21937, 64000}, {821, 2000}, {10063, 32000}}, "frame");
  // title_max_width narrows the whole row, timing included: half of the description's 323.5 pixels
  // is 161.75, centred. The timing takes 0.45 of that (72.79), 8 pixels separate the two, and the
  // title keeps the remaining 80.96.
  expect_region(cell.regions.title, {{1711, 8000}, {22577, 64000}, {6477, 80000}, {23, 625}}, "title");
  expect_region(cell.regions.description, {{133, 1000}, {124661, 320000}, {647, 2000}, {32, 625}}, "description");
  // The aspect lock holds for the box, 331.5 x 186.47 pixels or 16:9, and not for the image: 5
  // pixels of padding and 2 of border on each side leave 317.5 x 172.47.
  expect_region(cell.regions.image_box, {{129, 1000}, {29489, 64000}, {663, 2000}, {5967, 32000}}, "image_box");
  expect_region(cell.regions.image, {{17, 125}, {29937, 64000}, {127, 400}, {5519, 32000}}, "image");
  expect_region(cell.regions.number, {{7, 100}, {29489, 64000}, {51, 1000}, {3, 100}}, "number");
  expect_region(cell.regions.timing, {{24227, 80000}, {22577, 64000}, {5823, 80000}, {23, 625}}, "timing");
}

TEST(StoryboardLayout, GuttersFollowPrefixDigitsAndVisibility) {
  // "Nº" counts two characters; frame 2 shows "100", three digits: its gutter
  // of (2 + 3) x 30 x 0.85 + 8 = 135.5 pixels sets the trailing gutter.
  const StoryboardLayout numbered = storyboard_layout(
      layout_board(2, R"({"columns": 2})", R"({"number_prefix": "N\u00ba", "number_start": 99})"), 1200, 800);
  // Frame 1 shows two prefix characters and two digits, so its region is 4 x 30 x 0.85 = 102
  // pixels wide. The 8 pixels of spacing belong to the gutter, not to the region.
  expect_region(numbered.cells.at(0).regions.number, {{1, 24}, {3, 80}, {17, 200}, {3, 80}}, "0.number");
  expect_region(numbered.cells.at(1).regions.number, {{723, 1600}, {3, 80}, {17, 160}, {3, 80}}, "1.number");
  expect_region(numbered.cells.at(1).regions.image_box, {{2711, 4800}, {3, 80}, {449, 1600}, {869, 1000}}, "1.box");

  const StoryboardLayout plain =
      storyboard_layout(layout_board(2, R"({"columns": 2})", R"({"number_visible": false})"), 1200, 800);
  for (const StoryboardCell& cell : plain.cells) EXPECT_FALSE(cell.regions.number.has_value());
  expect_region(plain.cells.at(0).frame, {{1, 30}, {1, 40}, {7, 15}, {19, 20}}, "plain.0");
  expect_region(plain.cells.at(1).regions.image_box, {{61, 120}, {3, 80}, {9, 20}, {869, 1000}}, "plain.1.box");

  // On a small board the gutter is capped at 0.3 of the frame width and the
  // number region keeps its one pixel.
  const StoryboardLayout small = storyboard_layout(layout_board(3, R"({"columns": 3})"), 100, 100);
  // The box starts 2.64 pixels after the number, less than the 8 pixels of spacing alone, so
  // without its floor of one pixel the region's width would be negative.
  expect_region(small.cells.at(2).regions.number, {{3451, 5000}, {1329, 10000}, {1, 100}, {3, 10}}, "small.number");
  expect_region(small.cells.at(2).regions.image_box, {{3583, 5000}, {1329, 10000}, {1, 100}, {851, 2500}}, "small.box");
}

TEST(StoryboardLayout, RowPackingStacksRowsAtTheirContentAndCentresTheBlock) {
  const StoryboardLayout layout =
      storyboard_layout(layout_board(4, R"({"columns": 2, "row_distance": 40, "gap_y": 0.05})"), 1000, 1000);
  // The rows are 447 pixels high and row_distance, not gap_y, separates them: 2 x 447 + 40 = 934,
  // which leaves 33 pixels above and below. The second row therefore starts at 33 + 447 + 40 =
  // 520.
  expect_region(layout.cells.at(0).frame, {{9, 250}, {33, 1000}, {869, 2000}, {447, 1000}}, "0.frame");
  expect_region(layout.cells.at(2).frame, {{9, 250}, {13, 25}, {869, 2000}, {447, 1000}}, "2.frame");
  expect_region(layout.cells.at(2).regions.image_box, {{21, 200}, {53, 100}, {711, 2000}, {1911, 5000}}, "2.box");
}

TEST(StoryboardLayout, HeadingAndCaptionSitInTheirBandsOrFollowTheFrames) {
  const StoryboardLayout banded =
      storyboard_layout(layout_board(3, "{}",
                                     R"({"heading_visible": true, "caption_visible": true, "heading_align": "center",
                       "heading_max_width": 0.5, "heading_side_padding": 10, "heading_top_padding": 6,
                       "caption_align": "right", "caption_max_width": 0.75, "caption_top_padding": 4})"),
                        1600, 900);
  // Both bands share the span from pixel 117 to 1483, 1366 wide. The heading gives up 10 pixels on
  // either side and takes half of the rest, 673, centred at 800; the caption takes three quarters,
  // 1024.5, and ends at 1483.
  expect_region(banded.heading, {{927, 3200}, {2, 75}, {673, 1600}, {82, 1125}}, "heading");
  expect_region(banded.caption, {{917, 3200}, {2041, 2250}, {2049, 3200}, {82, 1125}}, "caption");

  const StoryboardLayout following = storyboard_layout(
      layout_board(3, "{}",
                   R"({"heading_visible": true, "caption_visible": true, "heading_follow_frames": true,
                       "caption_follow_frames": true, "caption_top_padding": 4})"),
      1600, 900);
  expect_region(following.heading, {{117, 1600}, {1, 25}, {683, 800}, {82, 1125}}, "following.heading");
  expect_region(following.caption, {{117, 1600}, {998, 1125}, {683, 800}, {82, 1125}}, "following.caption");
}

TEST(StoryboardLayout, DimensionsMustBeFiniteAndPositive) {
  const Json board = layout_board(1);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ordered comparisons with NaN are false, so a check for width <= 0 alone would let it through.
  // The infinities cover both signs, and each bad value is paired with a good one so that neither
  // side can hide the other.
  const std::pair<double, double> bad[] = {{0, 100}, {100, 0}, {-1, 100}, {nan, 100}, {100, inf}, {-inf, 100}};
  for (const auto& [width, height] : bad) {
    EXPECT_EQ(test::outcome_of([&] { storyboard_layout(board, width, height); }),
              (test::Outcome{"ValueError", "Invalid storyboard dimensions"}))
        << width << " x " << height;
  }
}

// Every style value at its cap on 24 frames, on boards from one pixel to the
// largest canvas: never a NaN, never a region outside the finite numbers.
TEST(StoryboardLayout, StylesAtTheirCapsStayFinite) {
  const Json board = layout_board(
      24, R"({"padding": 0.25, "gap_x": 0.25, "gap_y": 0.25, "row_distance": 512})",
      R"({"border_width": 512, "frame_padding": 512, "text_padding": 256, "number_size": 2048, "number_spacing": 1,
          "number_padding": 6, "number_start": 9999, "number_text_padding": 256, "title_size": 2048,
          "title_line_height": 4, "description_position": "above", "description_size": 2048,
          "description_line_height": 4, "description_lines": 20, "timing_size": 2048, "image_margin": 512,
          "image_padding": 512, "image_border_width": 512, "aspect_lock": true, "image_aspect": 10,
          "heading_visible": true, "caption_visible": true, "heading_follow_frames": true})");
  for (const double size : {1.0, 7.0, 1920.0, 16384.0, 1e300}) {
    const StoryboardLayout layout = storyboard_layout(board, size, size);
    std::vector<StoryboardRegion> all;
    for (const StoryboardCell& cell : layout.cells) {
      all.insert(all.end(), {cell.frame, cell.regions.image_box, cell.regions.image});
      for (const auto* region :
           {&cell.regions.title, &cell.regions.description, &cell.regions.number, &cell.regions.timing}) {
        if (*region) all.push_back(**region);
      }
    }
    for (const auto* band : {&layout.heading, &layout.caption}) {
      if (*band) all.push_back(**band);
    }
    for (const StoryboardRegion& region : all) {
      EXPECT_TRUE(std::isfinite(region.x) && std::isfinite(region.y) && std::isfinite(region.width) &&
                  std::isfinite(region.height))
          << size;
    }
  }
}

TEST(StoryboardLayout, WrittenRecordListsOnlyPresentRegions) {
  // A missing band and a missing region are written differently: the heading stays as a null key,
  // whereas description, number and timing leave no key at all.
  const Json written =
      storyboard_layout(layout_board(1, "{}", R"({"number_visible": false, "timing_visible": false})"), 800, 600)
          .to_dict();
  EXPECT_EQ(written["columns"], 1);
  EXPECT_TRUE(written["heading"].is_null());
  const Json& cell = written["cells"][0];
  std::vector<std::string> keys;
  for (const auto& item : cell.items()) keys.push_back(item.key());
  // Keys are compared as a list, so their order counts as well; an object sorted by key would put
  // height before x and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"frame_id", "x", "y", "width", "height", "regions"}));
  keys.clear();
  for (const auto& item : cell["regions"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"image_box", "image", "title"}));
}

}  // namespace
}  // namespace tessary::creative
