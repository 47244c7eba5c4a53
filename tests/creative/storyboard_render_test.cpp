/*
 * Draws storyboards in memory and checks their bytes, sizes, warnings and memory use, down to
 * single pixels. A test builds a normalized board, wraps it in the layer "g1" and hands the
 * renderer a board layout, images under keys like "storyboard.g1.f1.image" and, in nearly every
 * case, a fixed set of fonts. Simple layouts such as grid put the regions at round positions, so a
 * failure in the renderer can be told from a change in the storyboard layout. Pixels are read in
 * memory order, which is blue, green, red, alpha.
 */
#include "creative/storyboard_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_catalog.hpp"
#include "creative/storyboard_layout.hpp"
#include "graph/storyboard_ports.hpp"
#include "imaging/canvas_guard.hpp"
#include "support/font_folders.hpp"
#include "support/noise_pixels.hpp"
#include "support/pixel_digest.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using image_io::PixelArray;

// DejaVu and Liberation only: "Helvetica" and "Courier" are served by their
// stand-ins, so default boards warn of nothing.
const FontCatalog& board_fonts() {
  // Both statics are built at the first call and shared by the tests. The folder is held by a
  // pointer and never deleted, so it outlives the catalog made from its path.
  static test::FontFolder* folder = [] {
    auto* made = new test::FontFolder();
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "LiberationMono-Regular.ttf"}) made->add(name);
    return made;
  }();
  static const FontCatalog catalog({folder->path()});
  return catalog;
}

// A plain grid standing in for the board layout: one row of cells, each with
// the image box on its upper half and the four text rows below it.
BoardGeometry grid(const Json& board, double, double) {
  // Positions are fractions, so the surface size is not needed. With two frames on 400 x 200
  // pixels w is 0.5, and the first image box lands at x 0.1 x 0.5 x 400 = 20 and y 0.05 x 200 =
  // 10, with a size of 160 x 90.
  BoardGeometry out;
  const Json& frames = board.at("frames");
  const double n = static_cast<double>(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    BoardCell cell;
    cell.frame_id = frames[i].at("frame_id").get<std::string>();
    const double x = static_cast<double>(i) / n;
    const double w = 1.0 / n;
    cell.cell = {x, 0.0, w, 1.0};
    cell.regions["image_box"] = {x + 0.1 * w, 0.05, 0.8 * w, 0.45};
    cell.regions["image"] = {x + 0.1 * w, 0.05, 0.8 * w, 0.45};
    cell.regions["number"] = {x, 0.5, 0.5 * w, 0.1};
    cell.regions["timing"] = {x + 0.5 * w, 0.5, 0.5 * w, 0.1};
    cell.regions["title"] = {x, 0.6, w, 0.1};
    cell.regions["description"] = {x, 0.7, w, 0.2};
    out.cells.push_back(std::move(cell));
  }
  return out;
}

// One cell filling the surface with only the regions named.
BoardLayout only(std::map<std::string, BoardRegion, std::less<>> regions) {
  // The regions are captured by value, as the lambda is called after this function has returned.
  // The board's first frame gets the cell; further frames get none.
  return [regions](const Json& board, double, double) {
    BoardGeometry out;
    BoardCell cell;
    cell.frame_id = board.at("frames").at(0).at("frame_id").get<std::string>();
    cell.cell = {0, 0, 1, 1};
    cell.regions = regions;
    out.cells.push_back(std::move(cell));
    return out;
  };
}

// Frames are named "f1", "f2", ... and share one title and a duration of 3 seconds, so title and
// timing regions have something to draw. The ids are part of the keys by which images and texts
// are bound.
Json board_of(std::size_t frames, const Json& style = Json::object()) {
  Json raw = {{"frames", Json::array()}, {"style", style}};
  for (std::size_t i = 0; i < frames; ++i) {
    raw["frames"].push_back({{"frame_id", "f" + std::to_string(i + 1)}, {"title", "Shot"}, {"duration", 3}});
  }
  return graph::normalize_storyboard(raw);
}

// The id "g1" is the middle part of each source and text key. The surface is the canvas times
// scale, with the height multiplied by stretch as well: on 8 x 8 pixels, scale 0.1 and stretch 320
// give 1 x 256.
Layer storyboard_layer(const Json& board, double scale = 1.0, double stretch = 1.0) {
  Layer layer = Layer::with_id("g1");
  layer.kind = "storyboard";
  layer.storyboard = std::make_shared<const Json>(board);
  layer.scale = scale;
  layer.stretch = stretch;
  return layer;
}

// Returns the bytes in memory order, so despite the name blue comes first: opaque red reads as {0,
// 0, 255, 255}. The offset of 4 bytes per pixel holds for 8-bit arrays only.
std::array<int, 4> rgba_at(const PixelArray& pixels, int x, int y) {
  const std::uint8_t* p = pixels.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

bool same(const PixelArray& a, const PixelArray& b) {
  return a.width() == b.width() && a.height() == b.height() && a.bit_depth() == b.bit_depth() &&
         std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// The drawn bytes of a table of boards stay exactly as they were: opaque and
// translucent stills, dashed and solid borders, rounded corners, styled
// texts at several sizes, the layout's own geometry and the grid, each
// board drawn twice with the same result.
TEST(StoryboardRender, DrawnBytesStayPinned) {
  struct Case {
    Json style;
    bool opaque_stills;
    bool own_layout;
    const char* digest;
  };
  // A digest holds the size and a hash of the pixels, so a change in text, border or blending
  // fails its case. The first case alone uses the storyboard layout; the others use grid, so a
  // change to that layout's geometry shows up in the first digest and leaves the other two alone.
  const std::vector<Case> cases = {
      {Json::object(), true, true, "960x540:7b2a1cad5e5e739f686fd8aa85ccb04524450ea8c2b1802c383f2246dc43b54d"},
      {{{"radius", 12}, {"border_width", 2}, {"image_radius", 8}, {"border_style", "dashed"}},
       false,
       false,
       "960x540:b6053de3e92a2f150eb8077bb02a71409356c6502a4cbd6ddde7ea00dac0952a"},
      {{{"background", "#30204080"},
        {"title_color", "#FFEE00FF"},
        {"image_border_width", 3},
        {"image_border_style", "dotted"},
        {"group_radius", 20},
        {"group_border_width", 4}},
       true,
       false,
       "960x540:f1e24f2c1dea908ac4b7cdfb00072df078d25bf050c6fb5b20f19d34e7d74747"},
  };
  for (const Case& c : cases) {
    Json raw = {{"frames", Json::array()}, {"style", c.style}, {"heading", "Board"}, {"caption", "A caption"}};
    for (int i = 0; i < 6; ++i) {
      raw["frames"].push_back({{"frame_id", "f" + std::to_string(i)},
                               {"title", "Shot " + std::to_string(i + 1) + " wide"},
                               {"description", "The camera moves in slowly over the hill"},
                               {"duration", 2.5 + i}});
    }
    const Layer layer = storyboard_layer(graph::normalize_storyboard(raw));
    std::vector<PixelArray> stills;
    for (int i = 0; i < 6; ++i) stills.push_back(test::noise_pixels(97 + 13 * i, 71 + 7 * i, i + 1, c.opaque_stills));
    StoryboardSources sources;
    // The addresses are taken in a second loop, after the vector has stopped growing; push_back
    // may move the elements, which would leave earlier pointers dangling.
    for (int i = 0; i < 6; ++i) sources["storyboard.g1.f" + std::to_string(i) + ".image"] = &stills[i];
    const BoardLayout layout = c.own_layout ? storyboard_board_layout() : BoardLayout(grid);
    const std::string first =
        test::pixel_digest(render_storyboard(layer, 960, 540, sources, nullptr, layout, &board_fonts()));
    const std::string again =
        test::pixel_digest(render_storyboard(layer, 960, 540, sources, nullptr, layout, &board_fonts()));
    EXPECT_EQ(first, c.digest) << c.style.dump();
    EXPECT_EQ(again, c.digest) << c.style.dump();
  }
}

TEST(StoryboardRender, FormatsShotTimes) {
  // Rounding to hundredths carries into the minutes, so 59.999 gives 01:00.00 instead of showing
  // 60 seconds. 0.125 is exact in binary and its tie goes to the even 0.12, while 0.135 is stored
  // slightly above its value and gives 0.14. Minutes are not wrapped into hours: 6000 seconds read
  // 100:00.00.
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "00:03.00"},     {75.5, "01:15.50"},  {600, "10:00.00"}, {59.999, "01:00.00"},
      {0.125, "00:00.12"}, {0.135, "00:00.14"}, {0, "00:00.00"},   {6000, "100:00.00"}};
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(format_shot_time(seconds), expected) << seconds;
}

TEST(StoryboardRender, NumbersCountFromTheirStartWithPrefixAndPadding) {
  // Backgrounds are transparent and the border is off, so only the numbers leave ink and their
  // regions can be compared byte for byte with text drawn alone.
  const Json board = board_of(2, {{"number_prefix", "S"},
                                  {"number_start", 9},
                                  {"number_padding", 3},
                                  {"background", "#00000000"},
                                  {"group_background", "#00000000"},
                                  {"border_width", 0}});
  const BoardLayout numbers = [](const Json& b, double w, double h) {
    BoardGeometry g = grid(b, w, h);
    for (auto& cell : g.cells) {
      // This must be a copy, not a reference, because clear() destroys the entry it comes from.
      const BoardRegion number = cell.regions.at("number");
      cell.regions.clear();
      cell.regions["number"] = number;
    }
    return g;
  };
  const PixelArray surface = render_storyboard(storyboard_layer(board), 400, 200, {}, nullptr, numbers, &board_fonts());
  // Each number region holds exactly the text region of its number.
  const Json style = board.at("style");
  for (const auto& [index, expected] : {std::pair{0, "S009"}, std::pair{1, "S010"}}) {
    const int left = index * 200;
    // The number region is half of a 200-pixel cell wide and a tenth of 200 high, hence 100 x 20
    // at y 100. One row of it is 100 pixels of 4 bytes, the 400 given to memcmp. A padding of 3
    // turns 9 into 009 and 10 into 010.
    const PixelArray region = text_region(expected, style, "number", 100, 20, &board_fonts());
    for (int y = 0; y < 20; ++y) {
      ASSERT_EQ(std::memcmp(surface.row(100 + y) + 4 * left, region.row(y), 400), 0) << expected << " row " << y;
    }
  }
}

TEST(StoryboardRender, DashesAndDotsRepeatAtTheirPeriods) {
  struct Case {
    std::string style;
    int period;
    int min_run, max_run;
  };
  for (const auto& c : {Case{"dashed", 12, 8, 9}, Case{"dotted", 5, 2, 3}}) {
    const PixelArray border = border_image(200, 100, "#ff0000ff", 2, c.style, 0);
    // Runs of ink along the top edge's centre line, away from the corners.
    std::vector<std::pair<int, int>> runs;  // start, length
    // Comparing with column x - 1 tells where a run starts. A dash already under way at x 10 has
    // no start in the scan and is skipped, as runs is still empty then.
    for (int x = 10; x < 190; ++x) {
      const bool ink = rgba_at(border, x, 1)[3] != 0;
      const bool before = rgba_at(border, x - 1, 1)[3] != 0;
      if (ink && !before) runs.push_back({x, 0});
      if (ink && !runs.empty()) ++runs.back().second;
    }
    ASSERT_GT(runs.size(), 6u) << c.style;
    // The last run may be cut off by the end of the scan, so its length is not checked; only its
    // start is used, for the distance from the run before it.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
      EXPECT_EQ(runs[i + 1].first - runs[i].first, c.period) << c.style;
      EXPECT_GE(runs[i].second, c.min_run) << c.style;
      EXPECT_LE(runs[i].second, c.max_run) << c.style;
    }
    // Written, not blended: every inked pixel is the colour itself.
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 200; ++x) {
        const auto p = rgba_at(border, x, y);
        if (p[3] != 0) {
          ASSERT_EQ(p, (std::array<int, 4>{0, 0, 255, 255}));
        }
      }
    }
  }
  const PixelArray none = border_image(50, 40, "#ff0000ff", 0, "dashed", 4);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 50; ++x) ASSERT_EQ(rgba_at(none, x, y)[3], 0);
  }
  // A solid ring at half alpha: inside transparent, the edge at the colour's alpha.
  const PixelArray ring = border_image(60, 40, "#00ff0080", 3, "solid", 0);
  // Alpha 0x80 is 128, and green stays at 255 beside it, so the stored colour is not multiplied by
  // its alpha. The ring is 3 pixels thick, which is why row 2 has ink below and row 3 has none.
  EXPECT_EQ(rgba_at(ring, 1, 20), (std::array<int, 4>{0, 255, 0, 128}));
  EXPECT_EQ(rgba_at(ring, 30, 20)[3], 0);
  EXPECT_EQ(rgba_at(ring, 30, 3)[3], 0);
  EXPECT_EQ(rgba_at(ring, 30, 2)[3], 128);
}

TEST(StoryboardRender, BordersDrawnOnTheBoardEqualTheirRasters) {
  for (const std::string style : {"solid", "dashed", "dotted"}) {
    // Everything but the image border is transparent, so the border is blended onto empty pixels
    // and must keep its exact bytes. The box of 0.25 and 0.5 on 120 x 80 is 60 x 40 pixels at (30,
    // 20), and 240 is one row of it in bytes.
    const Json board = board_of(1, {{"background", "#00000000"},
                                    {"group_background", "#00000000"},
                                    {"border_width", 0},
                                    {"image_border_width", 3},
                                    {"image_border_style", style},
                                    {"image_border_color", "#20406080"},
                                    {"image_radius", 10}});
    const PixelArray surface = render_storyboard(storyboard_layer(board), 120, 80, {}, nullptr,
                                                 only({{"image_box", {0.25, 0.25, 0.5, 0.5}}}), &board_fonts());
    const PixelArray border = border_image(60, 40, "#20406080", 3, style, 10);
    for (int y = 0; y < 40; ++y) {
      ASSERT_EQ(std::memcmp(surface.row(20 + y) + 4 * 30, border.row(y), 240), 0) << style << " row " << y;
    }
  }
}

TEST(StoryboardRender, AWindowDrawsExactlyThatPartOfTheBoard) {
  // Many of these colours are translucent and the corners are rounded, so a part of the board that
  // a window skips, shifts or draws twice alters the compared bytes.
  const Json board = board_of(2, {{"group_radius", 17},
                                  {"radius", 11},
                                  {"image_radius", 8},
                                  {"image_border_width", 3},
                                  {"image_border_style", "dotted"},
                                  {"image_border_color", "#20406080"},
                                  {"border_width", 4},
                                  {"border_style", "dashed"},
                                  {"border_color", "#c0302090"},
                                  {"group_border_width", 3},
                                  {"group_border_color", "#102030a0"},
                                  {"group_background", "#ffeeddc0"},
                                  {"background_opacity", 0.6},
                                  {"title_background", "#0000ff40"},
                                  {"heading_visible", true}});
  const Layer layer = storyboard_layer(board);
  const PixelArray first = test::noise_pixels(50, 30, 1);
  const PixelArray second = test::noise_pixels(30, 50, 2);
  const StoryboardSources sources = {{"storyboard.g1.f1.image", &first}, {"storyboard.g1.f2.image", &second}};
  const StoryboardTexts texts = {{"storyboard.g1.f2.title", "A wired title"}};
  const PixelArray whole = render_storyboard(layer, 400, 200, sources, &texts, grid, &board_fonts());
  // The shot window is the pixel rectangle of the frame's image: 0.05 x 400 = 20 and 0.05 x 200 =
  // 10, with 0.4 x 400 = 160 by 0.45 x 200 = 90. A key whose frame is not on the board gives an
  // empty window.
  const SurfaceWindow shot = storyboard_shot_window(layer, 400, 200, "storyboard.g1.f1.image", grid);
  EXPECT_EQ(shot, (SurfaceWindow{20, 10, 160, 90}));
  EXPECT_TRUE(storyboard_shot_window(layer, 400, 200, "storyboard.g1.f9.image", grid).empty());
  const SurfaceWindow windows[] = {{0, 0, 400, 200},
                                   shot,
                                   {0, 0, 1, 1},
                                   {399, 199, 1, 1},
                                   // Across a frame's border, its rounded corner and its texts.
                                   {150, 80, 120, 60},
                                   // Across both tiles and the group's rounded corner.
                                   {180, 150, 220, 50},
                                   // Past the surface's edge: only the part on it is drawn.
                                   {350, 150, 100, 100}};
  for (const SurfaceWindow& window : windows) {
    SCOPED_TRACE(testing::Message() << window.x << "," << window.y << " " << window.width << "x" << window.height);
    const PixelArray part = render_storyboard_window(layer, 400, 200, sources, &texts, window, grid, &board_fonts());
    // The part is clipped at the right and lower edges: the last window asks for 100 x 100 at
    // (350, 150) and gets 50 x 50.
    const int width = std::min(window.width, 400 - window.x);
    const int height = std::min(window.height, 200 - window.y);
    ASSERT_EQ(part.width(), width);
    ASSERT_EQ(part.height(), height);
    for (int y = 0; y < height; ++y) {
      ASSERT_EQ(std::memcmp(part.row(y), whole.row(window.y + y) + 4 * window.x, 4 * static_cast<std::size_t>(width)),
                0)
          << "row " << y;
    }
  }
}

TEST(StoryboardRender, RoundedMasksAndPercentRadii) {
  // The mask has one byte of coverage per pixel, row by row. With radius 50 the corner's centre is
  // at (50, 50), so pixel (10, 10), about 56 away, lies outside the curve. At (0, 50) the curve
  // only touches the edge, so just a value above zero is asked for there.
  const auto mask = rounded_mask(200, 100, 50);
  auto m = [&](int x, int y) {
    return static_cast<int>(mask[static_cast<std::size_t>(y) * 200 + static_cast<std::size_t>(x)]);
  };
  EXPECT_EQ(m(0, 0), 0);
  EXPECT_EQ(m(10, 10), 0);
  EXPECT_EQ(m(100, 50), 255);
  EXPECT_EQ(m(100, 0), 255);
  EXPECT_GT(m(0, 50), 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) ASSERT_EQ(m(x, y), m(199 - x, 99 - y));
  }
  EXPECT_EQ(rounded_mask(200, 100, 80), mask);  // at most half the smaller side
  EXPECT_EQ(rounded_mask(3, 2, 0), std::vector<std::uint8_t>(6, 255));

  // A tile with radius 50 in percent mode on 200 x 100 equals 50 pixels.
  auto tile = [&](const Json& style) {
    return render_storyboard(storyboard_layer(board_of(1, style)), 200, 100, {}, nullptr, only({}), &board_fonts());
  };
  const Json base = {{"background", "#336699ff"}, {"border_width", 0}};
  Json percent = base;
  percent["radius_mode"] = "percent";
  percent["radius"] = 50;
  Json pixels = base;
  pixels["radius"] = 50;
  // The 25-pixel tile has to differ; otherwise two tiles that both ignored the radius would pass
  // as equal.
  Json smaller = base;
  smaller["radius"] = 25;
  EXPECT_TRUE(same(tile(percent), tile(pixels)));
  EXPECT_FALSE(same(tile(smaller), tile(pixels)));
  EXPECT_EQ(rgba_at(tile(pixels), 0, 0)[3], 0);
  EXPECT_EQ(rgba_at(tile(pixels), 100, 50), (std::array<int, 4>{0x99, 0x66, 0x33, 255}));

  // The group radius rounds the whole surface; the group background takes the opacity.
  const Json group = board_of(1, {{"group_background", "#ffffffc8"}, {"group_opacity", 0.5}, {"group_radius", 20}});
  const PixelArray surface = render_storyboard(
      storyboard_layer(group), 100, 100, {}, nullptr, [](const Json&, double, double) { return BoardGeometry{}; },
      &board_fonts());
  EXPECT_EQ(rgba_at(surface, 0, 0)[3], 0);
  EXPECT_EQ(rgba_at(surface, 50, 50), (std::array<int, 4>{255, 255, 255, 100}));
}

// A drawing reads the free memory once and checks every raster against it,
// less what the drawing already holds: a frame tile as large as the surface
// is refused when the surface took the memory it needed, and a figure with
// room for both draws the same bytes as the system's figure.
TEST(StoryboardRender, ChecksEveryRasterAgainstOneMemoryFigureLessWhatTheBoardHolds) {
  const Json board = board_of(1, {{"title_background", "#0000ff40"}});
  const Layer layer = storyboard_layer(board);
  const BoardLayout layout = only({{"image_box", {0.1, 0.1, 0.8, 0.5}},
                                   {"image", {0.1, 0.1, 0.8, 0.5}},
                                   {"title", {0.0, 0.6, 1.0, 0.2}},
                                   {"number", {0.0, 0.8, 0.5, 0.2}}});
  const PixelArray still = test::noise_pixels(40, 30, 3);
  const StoryboardSources sources = {{"storyboard.g1.f1.image", &still}};
  // This is drawn before the memory figure is replaced, so it stands for the result on the
  // system's own reading.
  const PixelArray expected = render_storyboard(layer, 200, 100, sources, nullptr, layout, &board_fonts());
  // The guard's need for a 200 x 100 raster: 4 float channels, 1.6 headroom.
  constexpr std::uint64_t SURFACE_NEED = 200 * 100 * 16 * 16 / 10;
  constexpr std::uint64_t SURFACE_BYTES = 200 * 100 * 4;
  struct Case {
    std::uint64_t free_bytes;
    bool drawn;
  };
  // The need is 320000 x 1.6 = 512000 bytes, and the surface then holds 80000. At 592000 free
  // bytes the tile still finds 512000. At 591999 the surface passes but the tile finds 511999 and
  // is refused; at 511999 the surface itself is refused.
  for (const Case& c : {Case{std::uint64_t{1} << 30, true}, Case{SURFACE_NEED + SURFACE_BYTES, true},
                        Case{SURFACE_NEED + SURFACE_BYTES - 1, false}, Case{SURFACE_NEED - 1, false}}) {
    SCOPED_TRACE(c.free_bytes);
    int reads = 0;
    // The query stays replaced until the end of this pass of the loop. Counting its calls shows
    // that one drawing asks once, however many rasters it makes; the counter is set back to 0
    // before the window is drawn.
    const imaging::ScopedMemoryQuery figure([&]() -> std::optional<std::uint64_t> {
      ++reads;
      return c.free_bytes;
    });
    if (c.drawn) {
      EXPECT_TRUE(same(render_storyboard(layer, 200, 100, sources, nullptr, layout, &board_fonts()), expected));
      EXPECT_EQ(reads, 1);
      reads = 0;
      const PixelArray part =
          render_storyboard_window(layer, 200, 100, sources, nullptr, {10, 10, 50, 50}, layout, &board_fonts());
      EXPECT_EQ(part.width(), 50);
      EXPECT_EQ(reads, 1);
    } else {
      try {
        render_storyboard(layer, 200, 100, sources, nullptr, layout, &board_fonts());
        ADD_FAILURE() << "drawn without the memory for its surface and its tile";
      } catch (const ValueError& error) {
        // Searching with rfind from position 0 tests for a prefix, as the rest of the message is
        // not fixed here. Tile and surface have the same size, so both refusals begin alike.
        EXPECT_EQ(std::string(error.what()).rfind("The result would be 200x100 pixels", 0), 0u) << error.what();
      }
      EXPECT_EQ(reads, 1);
    }
  }
}

TEST(StoryboardRender, RefusesSurfacesAboveFourCanvasAreas) {
  const Json board = board_of(1);
  // Scale 2 makes 200 x 200 = 40000 pixels, exactly four times 100 x 100, so the limit itself is
  // allowed. The refused pairs lie just above it: 200 x 201, 201 x 201 and 100 x 401.
  const PixelArray four =
      render_storyboard(storyboard_layer(board, 2.0, 1.0), 100, 100, {}, nullptr, grid, &board_fonts());
  EXPECT_EQ(four.width(), 200);
  EXPECT_EQ(four.height(), 200);
  for (const auto& [scale, stretch] : {std::pair{2.0, 1.005}, std::pair{2.01, 1.0}, std::pair{1.0, 4.01}}) {
    test::expect_error<ValueError>(
        [&] {
          render_storyboard(storyboard_layer(board, scale, stretch), 100, 100, {}, nullptr, grid, &board_fonts());
        },
        "Storyboard group exceeds four canvas areas; reduce its width or height");
  }
  // One pixel more than four areas: an 8 x 8 canvas takes 256 pixels, a
  // 1 x 257 surface is refused and a 1 x 256 one drawn.
  test::expect_error<ValueError>(
      [&] { render_storyboard(storyboard_layer(board, 0.1, 321.25), 8, 8, {}, nullptr, grid, &board_fonts()); },
      "Storyboard group exceeds four canvas areas; reduce its width or height");
  // A width of 0.1 x 8 = 0.8 becomes 1 pixel, and the height is 0.8 x 320 = 256. The stretch of
  // 321.25 above gives 257.
  const PixelArray thin =
      render_storyboard(storyboard_layer(board, 0.1, 320.0), 8, 8, {}, nullptr, grid, &board_fonts());
  EXPECT_EQ(thin.width(), 1);
  EXPECT_EQ(thin.height(), 256);
}

// Without a layout of their own, boards are drawn and measured on the
// storyboard layout: every region it shows reaches the renderer under its
// role, and a still lands inside its image region.
TEST(StoryboardRender, DefaultLayoutIsTheStoryboardLayout) {
  const Json board = board_of(3, {{"background", "#102030ff"}});
  const StoryboardLayout laid = storyboard_layout(board, 600, 300);
  const BoardGeometry geometry = storyboard_board_layout()(board, 600, 300);
  ASSERT_EQ(geometry.cells.size(), laid.cells.size());
  ASSERT_FALSE(laid.degenerate());
  for (std::size_t i = 0; i < laid.cells.size(); ++i) {
    const StoryboardCell& cell = laid.cells[i];
    const BoardCell& drawn = geometry.cells[i];
    EXPECT_EQ(drawn.frame_id, cell.frame_id);
    // These comparisons are exact, not near: the board layout has to hand the positions on as they
    // are, since computing them anew could round differently.
    EXPECT_EQ(drawn.cell.x, cell.frame.x);
    EXPECT_EQ(drawn.cell.width, cell.frame.width);
    const auto expect_region = [&](const char* role, const std::optional<StoryboardRegion>& region) {
      const auto found = drawn.regions.find(role);
      // Presence is compared on both sides: a role without a region must have no key at all. The
      // assertion leaves only the lambda, so the other roles are still checked.
      ASSERT_EQ(found != drawn.regions.end(), region.has_value()) << role;
      if (!region) return;
      EXPECT_EQ(found->second.x, region->x) << role;
      EXPECT_EQ(found->second.y, region->y) << role;
      EXPECT_EQ(found->second.width, region->width) << role;
      EXPECT_EQ(found->second.height, region->height) << role;
    };
    expect_region("image_box", cell.regions.image_box);
    expect_region("image", cell.regions.image);
    expect_region("title", cell.regions.title);
    expect_region("description", cell.regions.description);
    expect_region("number", cell.regions.number);
    expect_region("timing", cell.regions.timing);
  }
  EXPECT_EQ(geometry.heading.has_value(), laid.heading.has_value());
  EXPECT_EQ(geometry.caption.has_value(), laid.caption.has_value());

  PixelArray red(40, 40, 8);
  for (int i = 0; i < 1600; ++i) std::memcpy(red.data() + 4 * i, "\x00\x00\xff\xff", 4);
  const Layer layer = storyboard_layer(board);
  // Layout and fonts are left out of the call, so the defaults are what is tested. Only frame "f2"
  // has an image: the centre of its region must be red and that of "f1" must not.
  const PixelArray surface = render_storyboard(layer, 600, 300, {{"storyboard.g1.f2.image", &red}}, nullptr);
  const StoryboardRegion& image = laid.cells[1].regions.image;
  const int cx = static_cast<int>((image.x + image.width / 2) * 600);
  const int cy = static_cast<int>((image.y + image.height / 2) * 300);
  EXPECT_EQ(rgba_at(surface, cx, cy), (std::array<int, 4>{0, 0, 255, 255}));
  const StoryboardRegion& other = laid.cells[0].regions.image;
  EXPECT_NE(rgba_at(surface, static_cast<int>((other.x + other.width / 2) * 600),
                    static_cast<int>((other.y + other.height / 2) * 300)),
            (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_TRUE(storyboard_warnings(CompositorState{}, nullptr).empty());
}

// One transparent pixel makes a still translucent wherever it lies, in the
// first, middle or last columns of a row: its hidden colour never shows
// through the resampling.
TEST(StoryboardRender, OneTransparentPixelAnywhereKeepsItsColourHidden) {
  for (const int column : {0, 6, 37, 64, 65}) {
    // PixelArray takes the height first: 50 rows of 66 pixels, so column 65 is the last. The two
    // stills are equal but for the colour under the one pixel of alpha 0, blue in the first and
    // red in the second; if that colour entered the resampling, the results would differ.
    std::array<PixelArray, 2> stills = {PixelArray(50, 66, 8), PixelArray(50, 66, 8)};
    for (std::size_t k = 0; k < stills.size(); ++k) {
      for (int i = 0; i < 50 * 66; ++i) std::memcpy(stills[k].data() + 4 * i, "\x80\x80\x80\xff", 4);
      std::uint8_t* hidden = stills[k].row(20) + 4 * column;
      const std::array<std::uint8_t, 4> colour = {k == 0 ? std::uint8_t{255} : std::uint8_t{0}, 0,
                                                  k == 0 ? std::uint8_t{0} : std::uint8_t{255}, 0};
      std::memcpy(hidden, colour.data(), 4);
    }
    const PixelArray a = placed_image(stills[0], {{"fit", "stretch"}}, 29, 23, "cover");
    const PixelArray b = placed_image(stills[1], {{"fit", "stretch"}}, 29, 23, "cover");
    EXPECT_TRUE(same(a, b)) << "column " << column;
  }
}

TEST(StoryboardRender, SixteenBitStillsDrawLikeTheirReduction) {
  PixelArray wide(64, 96, 16);
  PixelArray reduced(64, 96, 8);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      for (int c = 0; c < 4; ++c) {
        // The factors give each channel and position a different 16-bit value. Setting the top bit
        // of alpha below keeps it at half or more, so the colours stay visible, and the reduction
        // takes the high byte after that bit is set.
        const std::uint16_t value = static_cast<std::uint16_t>((x * 677 + y * 1013 + c * 4099) * 7 % 65536);
        const std::size_t i =
            (static_cast<std::size_t>(y) * 96 + static_cast<std::size_t>(x)) * 4 + static_cast<std::size_t>(c);
        wide.data16()[i] = c == 3 ? static_cast<std::uint16_t>(value | 0x8000) : value;
        reduced.data()[i] = static_cast<std::uint8_t>(wide.data16()[i] >> 8);
      }
    }
  }
  const Json board = board_of(1, {{"background", "#102030ff"}});
  const Layer layer = storyboard_layer(board);
  const PixelArray a =
      render_storyboard(layer, 300, 200, {{"storyboard.g1.f1.image", &wide}}, nullptr, grid, &board_fonts());
  const PixelArray b =
      render_storyboard(layer, 300, 200, {{"storyboard.g1.f1.image", &reduced}}, nullptr, grid, &board_fonts());
  EXPECT_TRUE(same(a, b));
  const PixelArray without = render_storyboard(layer, 300, 200, {}, nullptr, grid, &board_fonts());
  EXPECT_FALSE(same(a, without));
  // Without a bound image the (transparent) image background shows the tile.
  EXPECT_EQ(rgba_at(without, 150, 50), (std::array<int, 4>{0x30, 0x20, 0x10, 255}));
  EXPECT_NE(rgba_at(a, 150, 50), rgba_at(without, 150, 50));

  // Placement: a stretched opaque still fills its region; scale 0 draws nothing.
  PixelArray red(10, 20, 8);
  for (int i = 0; i < 200; ++i) std::memcpy(red.data() + 4 * i, "\x00\x00\xff\xff", 4);
  const PixelArray stretched = placed_image(red, {{"fit", "stretch"}}, 40, 40, "cover");
  EXPECT_EQ(rgba_at(stretched, 20, 20), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(rgba_at(stretched, 1, 1), (std::array<int, 4>{0, 0, 255, 255}));
  // The still is 20 wide and 10 high, so fitting it into 40 x 40 gives 40 x 20, from row 10 to row
  // 30. Row 2 stays empty and row 20 is covered.
  const PixelArray fitted = placed_image(red, Json::object(), 40, 40, "fit");
  EXPECT_EQ(rgba_at(fitted, 20, 2)[3], 0);  // letterboxed above and below
  EXPECT_EQ(rgba_at(fitted, 20, 20)[3], 255);
  const PixelArray hidden = placed_image(red, {{"scale", 0}}, 40, 40, "cover");
  EXPECT_EQ(rgba_at(hidden, 20, 20)[3], 0);
}

TEST(StoryboardWarnings, ReportMissingFontsAndOverflowPerFrameAndRoleInRoleOrder) {
  // Frame 1 asks for a missing title font; frame 2's description cannot fit.
  Json raw = {{"frames",
               {{{"frame_id", "a"}, {"title", "Hi"}, {"overrides", {{"title_font", "Nowhere Grotesk"}}}},
                {{"frame_id", "b"}, {"title", "Hi"}, {"description", "one two three four five six seven"}}}},
              {"style", {{"description_size", 12}}}};
  CompositorState state;
  state.width = 800;
  state.height = 400;
  state.layers.push_back(storyboard_layer(graph::normalize_storyboard(raw)));
  // Each region is 400 x 40 pixels of the 800 x 400 surface: two 12-pixel
  // lines of description fit at line height 1.2 (15 px each), three do not.
  const BoardLayout two_lines = [](const Json& board, double, double) {
    BoardGeometry g;
    for (std::size_t i = 0; i < board.at("frames").size(); ++i) {
      BoardCell cell;
      cell.frame_id = board.at("frames")[i].at("frame_id").get<std::string>();
      const double x = 0.5 * static_cast<double>(i);
      cell.cell = {x, 0, 0.5, 1};
      cell.regions["title"] = {x, 0, 0.5, 0.1};
      // At 0.0625 x 800 = 50 pixels the seven words of frame "b" wrap to more than the two lines
      // that fit. Frame "a" has no description, so its equal region gives no warning.
      cell.regions["description"] = {x, 0.1, 0.0625, 0.1};  // 50 x 40
      g.cells.push_back(std::move(cell));
    }
    return g;
  };
  const auto warnings = storyboard_warnings(state, nullptr, two_lines, &board_fonts());
  const std::string overflow = "Text overflows its region and is clipped; increase the region or change typography";
  const std::vector<StoryboardWarning> expected = {
      {"g1", "a", "Frame 1 title: Missing font Nowhere Grotesk; using Helvetica"},
      {"g1", "b", "Frame 2 description: " + overflow},
  };
  EXPECT_EQ(warnings, expected);

  // A bound text replaces the frame's own, in the warnings as in the drawing.
  StoryboardTexts texts = {{"storyboard.g1.b.description", "short"}};
  // The short bound text fits its region, so the overflow is gone and just the font warning stays.
  const std::vector<StoryboardWarning> bound_expected = {expected[0]};
  EXPECT_EQ(storyboard_warnings(state, &texts, two_lines, &board_fonts()), bound_expected);
  texts = {{"storyboard.g1.a.title", "a title far too long to fit in any region this narrow at all"}};
  const BoardLayout narrow_title = [&](const Json& board, double w, double h) {
    BoardGeometry g = two_lines(board, w, h);
    // The title now has 0.05 x 800 = 40 pixels, so it both lacks its font and overflows, and the
    // font is reported first. Frame "b" is back to its own long description, as the new map no
    // longer binds it.
    g.cells[0].regions["title"].width = 0.05;
    return g;
  };
  const auto with_title = storyboard_warnings(state, &texts, narrow_title, &board_fonts());
  ASSERT_GE(with_title.size(), 2u);
  EXPECT_EQ(with_title[0].message, "Frame 1 title: Missing font Nowhere Grotesk; using Helvetica");
  EXPECT_EQ(with_title[1].message, "Frame 1 title: " + overflow);
  const PixelArray drawn_own = render_storyboard(state.layers[0], 800, 400, {}, nullptr, narrow_title, &board_fonts());
  const PixelArray drawn_bound = render_storyboard(state.layers[0], 800, 400, {}, &texts, narrow_title, &board_fonts());
  EXPECT_FALSE(same(drawn_own, drawn_bound));
}

TEST(StoryboardWarnings, TwentyFourOverflowingFramesWarnInBoardOrder) {
  Json raw = {{"frames", Json::array()}};
  for (int i = 0; i < 24; ++i) {
    // Runs of 300 and 200 letters have no space to wrap at and are far wider than a cell of 1920 /
    // 24 = 80 pixels, so each title and each description overflows.
    raw["frames"].push_back({{"frame_id", "f" + std::to_string(i)},
                             {"title", std::string(300, 'W').append(" words to wrap")},
                             {"description", std::string(200, 'M')},
                             {"duration", 1.5}});
  }
  const Json board = graph::normalize_storyboard(raw);
  CompositorState state;
  state.width = 1920;
  state.height = 1080;
  state.layers.push_back(storyboard_layer(board));
  // Number and timing are removed, as their regions of 40 pixels could add warnings of their own.
  // What remains is two entries per frame, 48 in all.
  const BoardLayout texts_only = [](const Json& b, double w, double h) {
    BoardGeometry g = grid(b, w, h);
    for (auto& cell : g.cells) {
      cell.regions.erase("number");
      cell.regions.erase("timing");
    }
    return g;
  };
  const auto warnings = storyboard_warnings(state, nullptr, texts_only, &board_fonts());
  std::vector<std::string> order;
  // Only the part before the colon is kept, such as "Frame 10 title". The list must follow the
  // board and not the alphabet: Frame 10 comes after Frame 9, and title before description within
  // a frame.
  for (const auto& warning : warnings) order.push_back(warning.message.substr(0, warning.message.find(':')));
  std::vector<std::string> expected;
  for (int i = 1; i <= 24; ++i) {
    for (const char* role : {"title", "description"}) expected.push_back("Frame " + std::to_string(i) + " " + role);
  }
  EXPECT_EQ(order, expected);
  // And the board draws, its text clipped to the regions.
  const PixelArray surface = render_storyboard(state.layers[0], 1920, 1080, {}, nullptr, grid, &board_fonts());
  EXPECT_EQ(surface.width(), 1920);
  EXPECT_EQ(surface.height(), 1080);
}

}  // namespace
}  // namespace tessary::creative
