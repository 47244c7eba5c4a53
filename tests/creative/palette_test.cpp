/*
 * Checks the palette document and the rules that turn it into drawable numbers. Swatches arrive as
 * JSON values or free text and have their colours normalised to one hex form, while a LayoutSpec
 * keeps unset members as they are until resolved_layout fills them in from the preset and the
 * swatch count. The grid and column functions are tested alone first and then through the resolved
 * sizes. Bad input must end in a ValueError, whose full text is compared, so changing the wording
 * of a message breaks these tests.
 */
#include "creative/palette.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/deep_json.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::Outcome;
using test::outcome_of;

core::Json json(std::string_view text) { return core::parse_json(text); }

TEST(PaletteColors, HexFormsAndTheirLiterals) {
  // Surrounding blanks are trimmed, the # is optional, and three digits are doubled. The integer
  // 123 is read through its text, so it gives #112233. Other values are refused and named in the
  // message: strings in quotes, which become double quotes when the text holds an apostrophe, null
  // as None, a list as compact JSON.
  const struct {
    core::Json value;
    std::string expected;  // a colour, or the error message
  } cases[] = {
      {"abc", "#AABBCC"},
      {"  #ABC ", "#AABBCC"},
      {" #aAbBcC\t", "#AABBCC"},
      {"#ff0000", "#FF0000"},
      {"123", "#112233"},
      {123, "#112233"},
      {"#ABCD", "'#ABCD' is not a hex colour"},
      {"#GGG", "'#GGG' is not a hex colour"},
      {"", "'' is not a hex colour"},
      {"#12", "'#12' is not a hex colour"},
      {"#1234567", "'#1234567' is not a hex colour"},
      {"#12345678", "'#12345678' is not a hex colour"},
      {"##abc", "'##abc' is not a hex colour"},
      {"it's", "\"it's\" is not a hex colour"},
      {core::Json(), "None is not a hex colour"},
      {true, "True is not a hex colour"},
      {1.5, "1.5 is not a hex colour"},
      {json("[1, 2]"), "[1,2] is not a hex colour"},
  };
  for (const auto& c : cases) {
    std::string got;
    const Outcome outcome = outcome_of([&] { got = normalize_hex(c.value); });
    // Error messages in the table open with a quote or with the value itself and not with #, so
    // the first character tells the two kinds of row apart.
    if (c.expected.front() == '#') {
      EXPECT_EQ(got, c.expected) << c.value.dump();
      EXPECT_EQ(outcome, Outcome{}) << c.value.dump();
    } else {
      EXPECT_EQ(outcome, (Outcome{"ValueError", c.expected})) << c.value.dump();
    }
  }
  EXPECT_EQ(hex_to_rgb("#0a80fF"), (std::array<int, 3>{10, 128, 255}));
  // These are the lengths from 1 to 9 without 3 and 6, the two that are accepted. Forms with an
  // alpha part, of 4 or 8 digits, are therefore refused.
  for (const char* digits : {"1", "12", "1234", "12345", "1234567", "12345678", "123456789"}) {
    EXPECT_EQ(outcome_of([&] { normalize_hex(std::string("#") + digits); }),
              (Outcome{"ValueError", "'#" + std::string(digits) + "' is not a hex colour"}));
  }
  // A value nested 100,000 deep is refused without writing it out.
  const auto nested = [] { return test::nested_json_list("#fff", 100000); };
  const core::Json deep = nested();
  EXPECT_EQ(outcome_of([&] { normalize_hex(deep); }), (Outcome{"ValueError", "[...] is not a hex colour"}));
  // The text parser reports the same value in quotes, because it turns its input into text first
  // and then reads that text as a colour.
  EXPECT_EQ(outcome_of([&] { swatches_from_text(deep); }), (Outcome{"ValueError", "'[...]' is not a hex colour"}));
  core::Json layout = core::Json::object();
  // A fresh value is built and moved in. Copying `deep` would recurse once for each level, and
  // 100,000 levels could use up the stack.
  layout["preset"] = nested();
  EXPECT_EQ(outcome_of([&] { resolved_layout(LayoutSpec::from_json(layout)); }),
            (Outcome{"ValueError", "Unknown preset [...]. Available: editorial, studio, chip, grid"}));
}

TEST(PaletteColors, LuminanceAndInk) {
  EXPECT_DOUBLE_EQ(relative_luminance({255, 255, 255}), 1.0);
  EXPECT_DOUBLE_EQ(relative_luminance({0, 0, 0}), 0.0);
  // 128 / 255 = 0.502 becomes about 0.216 once the sRGB curve is undone, so luminance is taken
  // from linear light and not from the raw channel values.
  EXPECT_NEAR(relative_luminance({128, 128, 128}), 0.2158605, 1e-6);
  // Channels outside 0..255 are clamped.
  EXPECT_DOUBLE_EQ(relative_luminance(300, -5, 0), 0.2126);
  // The choice turns somewhere between grey 170, with a luminance of about 0.40, and grey 180,
  // with about 0.46. Mid grey at 0.216 therefore still gets the light ink. The pure colours show
  // the channel weights at work: green at 0.7152 takes dark ink and blue at 0.0722 takes light.
  const struct {
    std::array<int, 3> colour;
    std::array<int, 3> ink;
  } cases[] = {
      {{255, 255, 255}, {18, 18, 20}}, {{0, 0, 0}, {245, 245, 242}},       {{128, 128, 128}, {245, 245, 242}},
      {{255, 255, 0}, {18, 18, 20}},   {{0, 0, 255}, {245, 245, 242}},     {{0, 255, 0}, {18, 18, 20}},
      {{180, 180, 180}, {18, 18, 20}}, {{170, 170, 170}, {245, 245, 242}},
  };
  for (const auto& c : cases) EXPECT_EQ(contrasting_ink(c.colour), c.ink) << c.colour[0];
}

TEST(PaletteGrids, SquareGridShapes) {
  // Pairs are columns and rows, and the first entry is for a count of 7. The fewest empty cells
  // win, and orientation decides between equals: 16 fills both 4 x 4 and 2 x 8, so wide takes the
  // first and tall the second. Ten colours become 2 x 5 even when wide, because 4 x 3 would leave
  // two cells empty.
  const std::pair<std::int64_t, std::int64_t> wide[] = {{4, 2}, {4, 2}, {3, 3}, {2, 5}, {4, 3},
                                                        {4, 3}, {2, 7}, {2, 7}, {3, 5}, {4, 4}};
  const std::pair<std::int64_t, std::int64_t> tall[] = {{2, 4}, {2, 4}, {3, 3}, {2, 5}, {3, 4},
                                                        {3, 4}, {2, 7}, {2, 7}, {3, 5}, {2, 8}};
  for (int count = 7; count <= 16; ++count) {
    EXPECT_EQ(square_grid_shape(count, "wide"), wide[count - 7]) << count;
    EXPECT_EQ(square_grid_shape(count, "tall"), tall[count - 7]) << count;
    // An orientation that is not known gives the wide shapes.
    EXPECT_EQ(square_grid_shape(count, "sideways"), wide[count - 7]) << count;
  }
  EXPECT_EQ(square_grid_shape(0), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(square_grid_shape(-3), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(square_grid_shape(1), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  // Six colours stay in a single row even on a tall sheet.
  EXPECT_EQ(square_grid_shape(6, "tall"), (std::pair<std::int64_t, std::int64_t>{6, 1}));
  // A thousand colours: every cell filled (4 x 250) beats any ratio.
  EXPECT_EQ(square_grid_shape(1000), (std::pair<std::int64_t, std::int64_t>{4, 250}));
  // A prime count: the fewest empty cells, however narrow.
  EXPECT_EQ(square_grid_shape(997, "tall"), (std::pair<std::int64_t, std::int64_t>{2, 499}));
}

TEST(PaletteGrids, StudioColumnsAndHeightMaximum) {
  // A positive request is held to the number of colours, so 9 columns for 5 colours become 5,
  // while 0 and -1 both mean automatic. From seven colours on, the automatic answers match the
  // columns of square_grid_shape. Orientation is compared with its case: "Wide" is not "wide", and
  // four colours then get 2 columns, as on a tall sheet.
  const struct {
    std::int64_t count;
    std::int64_t requested;
    const char* orientation;
    std::int64_t columns;
  } cases[] = {
      {0, 0, "wide", 1}, {1, 0, "wide", 1}, {3, 0, "tall", 3},  {4, 0, "wide", 4},
      {4, 0, "tall", 2}, {5, 0, "wide", 3}, {6, 0, "tall", 3},  {7, 0, "wide", 4},
      {8, 0, "tall", 2}, {9, 0, "wide", 3}, {10, 0, "wide", 2}, {4, 0, "Wide", 2},
      {5, 9, "wide", 5}, {5, 2, "wide", 2}, {0, 3, "wide", 1},  {5, -1, "wide", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(studio_columns(c.count, c.requested, c.orientation), c.columns)
        << c.count << " " << c.requested << " " << c.orientation;
  }
  // Cards may reach 200 percent only when a studio sheet has a single row. Five colours fall into
  // 3 columns and so two rows, which limits them to 100, but asking for 5 columns brings back one
  // row and the 200. No colours, or another preset, give 100.
  EXPECT_EQ(studio_swatch_height_maximum("studio", 3, 0, "wide"), 200);
  EXPECT_EQ(studio_swatch_height_maximum("studio", 5, 0, "wide"), 100);
  EXPECT_EQ(studio_swatch_height_maximum("studio", 5, 5, "wide"), 200);
  EXPECT_EQ(studio_swatch_height_maximum("studio", 0, 0, "wide"), 100);
  EXPECT_EQ(studio_swatch_height_maximum("chip", 3, 0, "wide"), 100);
}

TEST(PaletteLayouts, DefaultLayoutResolvesToStudio) {
  // Width, height, colours and the show flags are unset in a default LayoutSpec, so those values
  // come from the preset. The title, the notes and the 90 percent sizes are defaults of the
  // LayoutSpec itself.
  const LayoutSpec resolved = resolved_layout(LayoutSpec{}, 5);
  EXPECT_EQ(resolved.preset, "studio");
  EXPECT_EQ(resolved.orientation, "wide");
  EXPECT_EQ(resolved.width, 2048);
  EXPECT_EQ(resolved.height, 1280);
  EXPECT_EQ(resolved.background, "#F4F2ED");
  EXPECT_EQ(resolved.ink, "#16161A");
  EXPECT_EQ(resolved.show_hex, true);
  EXPECT_EQ(resolved.show_names, true);
  EXPECT_EQ(resolved.swatch_width_percent, 90);
  EXPECT_EQ(resolved.swatch_height_percent, 90);
  EXPECT_EQ(resolved.title, "Color Palette");
  EXPECT_EQ(resolved.notes, "Follow the color palette.");
}

TEST(PaletteLayouts, ResolutionTable) {
  // Grid sizes follow from square cells along a longest side of 2048. Three colours in a row give
  // 2048 / 3 = 682, so the sheet is 2046 x 682. Ten colours in 2 x 5 give 2048 / 5 = 409, so 818 x
  // 2045. A thousand in 4 x 250 are held at 64 per cell, which makes 16,000 rows and is refused. A
  // given width replaces just the width, so 500 leaves the height at 682.
  const struct {
    // Values are converted leniently: "500" becomes 500, 300.9 is cut to 300, and the show flags
    // go by truth, so 0 is false and "yes" is true. A colour is checked but kept as written, so
    // "#abc" does not become "#AABBCC", while an empty one takes the preset's.
    const char* layout;
    // The swatch count decides the height limit: 180 percent survives with 3 colours in one row
    // but drops to 100 with 5 in two rows. For the width, 10 is raised to 25, while 0 stands for
    // 100.
    std::int64_t count;
    const char* expected;  // members the resolved layout must hold, or an error message
  } cases[] = {
      {R"({"swatch_height_percent": 180})", 3, R"({"swatch_height_percent": 180})"},
      {R"({"swatch_height_percent": 180})", 5, R"({"swatch_height_percent": 100})"},
      {R"({"swatch_height_percent": 999})", 2, R"({"swatch_height_percent": 200})"},
      {R"({"swatch_width_percent": 10, "swatch_height_percent": 0})", 5,
       R"({"swatch_width_percent": 25, "swatch_height_percent": 100})"},
      {R"({"swatch_width_percent": 0})", 5, R"({"swatch_width_percent": 100})"},
      {R"({"preset": "grid"})", 1, R"({"width": 2048, "height": 2048, "show_hex": false})"},
      {R"({"preset": "grid"})", 3, R"({"width": 2046, "height": 682})"},
      {R"({"preset": "grid"})", 8, R"({"width": 2048, "height": 1024})"},
      {R"({"preset": "grid"})", 10, R"({"width": 818, "height": 2045})"},
      {R"({"preset": "grid"})", 0, R"({"width": 2048, "height": 1280})"},
      // A thousand cells would be 8 pixels each: the cell edge stays 64 and
      // the canvas is too tall to draw.
      {R"({"preset": "grid"})", 1000, "Layout height must be between 64 and 8192"},
      {R"({"preset": "grid", "width": 500})", 3, R"({"width": 500, "height": 682})"},
      {R"({"preset": "grid", "orientation": "tall"})", 7, R"({"width": 1024, "height": 2048})"},
      {R"({"orientation": "diagonal"})", 0, R"({"orientation": "wide", "width": 2048})"},
      {R"({"orientation": "tall"})", 0, R"({"width": 1280, "height": 2048})"},
      {R"({"width": 63})", 0, "Layout width must be between 64 and 8192"},
      {R"({"width": 64, "height": 8192})", 0, R"({"width": 64, "height": 8192})"},
      {R"({"width": 8193, "height": 10})", 0, "Layout width must be between 64 and 8192"},
      {R"({"height": 63})", 0, "Layout height must be between 64 and 8192"},
      {R"({"height": -5})", 0, "Layout height must be between 64 and 8192"},
      {R"({"width": "500", "height": 300.9})", 0, R"({"width": 500, "height": 300})"},
      {R"({"preset": "poster"})", 0, "Unknown preset poster. Available: editorial, studio, chip, grid"},
      {R"({"preset": "Studio"})", 0, "Unknown preset Studio. Available: editorial, studio, chip, grid"},
      {R"({"preset": "chip", "background": "#abc", "ink": "", "show_names": true, "show_hex": null})", 2,
       R"({"background": "#abc", "ink": "#FFFFFF", "show_names": true, "show_hex": true})"},
      {R"({"background": "tan"})", 0, "'tan' is not a hex colour"},
      {R"({"ink": "#12"})", 0, "'#12' is not a hex colour"},
      {R"({"title": "", "notes": ""})", 0, R"({"title": "", "notes": ""})"},
      {R"({"show_hex": 0, "show_names": "yes"})", 0, R"({"show_hex": false, "show_names": true})"},
      {R"({"columns": 2})", 2, R"({"columns": 2, "swatch_height_percent": 90})"},
  };
  for (const auto& c : cases) {
    LayoutSpec resolved;
    const Outcome outcome =
        outcome_of([&] { resolved = resolved_layout(LayoutSpec::from_json(json(c.layout)), c.count); });
    const std::string where = std::string(c.layout) + " x " + std::to_string(c.count);
    // Expected members are written as a JSON object, so a text that does not open with a brace is
    // an error message.
    if (c.expected[0] != '{') {
      EXPECT_EQ(outcome, (Outcome{"ValueError", c.expected})) << where;
      continue;
    }
    // A failed resolution would leave `resolved` at its defaults, and comparing those would only
    // bury the real error.
    ASSERT_EQ(outcome, Outcome{}) << where;
    const core::Json got = resolved.to_json();
    const core::Json expected = json(c.expected);
    // Only the members named in the row are compared. Each must be one that to_json writes,
    // because operator[] on a const JSON value cannot add a missing key.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(got[key], value) << where << " " << key;
  }
}

TEST(PaletteDocuments, JsonFormsAndRefusals) {
  // A swatch may be a bare string or an object with its members in either order, and blanks around
  // a name are trimmed.
  const Palette palette = Palette::from_json(
      json(R"({"swatches": ["abc", {"hex": "#ff0000", "name": "  Brick red "}, {"name": "x", "hex": "00f"}],
               "layout": {"preset": "chip", "show_hex": false}})"));
  ASSERT_EQ(palette.swatches.size(), 3u);
  EXPECT_EQ(palette.swatches[0].hex(), "#AABBCC");
  EXPECT_EQ(palette.swatches[1].name(), "Brick red");
  EXPECT_EQ(palette.swatches[1].rgb(), (std::array<int, 3>{255, 0, 0}));
  // The text is compared whole, which fixes the order of the members as well. The layout is
  // written unresolved: width 0, empty colours and a null show_names stay as they are, so a saved
  // document still follows its preset when it is loaded again.
  EXPECT_EQ(core::to_compact_json(palette.to_json()),
            R"({"version":1,"swatches":[{"hex":"#AABBCC","name":""},{"hex":"#FF0000","name":"Brick red"},)"
            R"({"hex":"#0000FF","name":"x"}],"layout":{"preset":"chip","orientation":"wide","width":0,"height":0,)"
            R"("background":"","ink":"","title":"Color Palette","notes":"Follow the color palette.",)"
            R"("show_hex":false,"show_names":null,"columns":0,"swatch_width_percent":90,)"
            R"("swatch_height_percent":90}})");
  EXPECT_EQ(Palette::from_json(palette.to_json()), palette);
  // A null list counts as an empty one, and the version is compared as a number, so 1.0 passes.
  // The string "1" in the table below does not, even though its message then shows the same digit
  // twice.
  EXPECT_EQ(Palette::from_json(json(R"({"swatches": null})")), Palette{});
  EXPECT_EQ(Palette::from_json(json(R"({"version": 1.0})")), Palette{});

  // Swatch positions in the messages count from 0. A bare number is refused here, although
  // normalize_hex would accept some numbers. A missing hex is read as an empty string, and unknown
  // layout fields are sorted by character code, which puts Alpha before gap, with the known preset
  // left out.
  const struct {
    const char* document;
    const char* message;
  } refusals[] = {
      {"[]", "Palette must be a JSON object"},
      {R"("#fff")", "Palette must be a JSON object"},
      {R"({"version": 2})", "Unsupported palette schema version 2, expected 1"},
      {R"({"version": "1"})", "Unsupported palette schema version 1, expected 1"},
      {R"({"swatches": "#fff"})", "Palette swatches must be a list"},
      {R"({"swatches": {"hex": "#fff"}})", "Palette swatches must be a list"},
      {R"({"swatches": ["#fff", 7]})", "Swatch 1 must be an object or a hex string"},
      {R"({"swatches": [null]})", "Swatch 0 must be an object or a hex string"},
      {R"({"swatches": [{"name": "blank"}]})", "'' is not a hex colour"},
      {R"({"swatches": [{"hex": "#ABCDEF0"}]})", "'#ABCDEF0' is not a hex colour"},
      {R"({"layout": []})", "Layout must be a JSON object"},
      {R"({"layout": {"gap": 4}})", "Layout has unknown fields: gap"},
      {R"({"layout": {"zeta": 1, "gap": 4, "preset": "chip", "Alpha": 0}})",
       "Layout has unknown fields: Alpha, gap, zeta"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(outcome_of([&] { Palette::from_json(json(r.document)); }), (Outcome{"ValueError", r.message}))
        << r.document;
  }
}

TEST(PaletteDocuments, ThousandSwatchesRoundTrip) {
  core::Json document = {{"swatches", core::Json::array()}};
  for (int i = 0; i < 1000; ++i) {
    // Eight bytes hold the #, six digits and the closing zero. The largest value, 999 x 16777 =
    // 16,760,223, is FFBD9F in hex, so six digits are always enough.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06x", i * 16777);
    document["swatches"].push_back(hex);
  }
  const Palette palette = Palette::from_json(document);
  ASSERT_EQ(palette.swatches.size(), 1000u);
  EXPECT_EQ(palette.swatches[999].hex(), "#FFBD9F");
  EXPECT_EQ(Palette::from_json(palette.to_json()), palette);
  // The default studio sheet keeps its size for a thousand colours, whereas the grid preset grows
  // too tall and is refused.
  EXPECT_EQ(resolved_layout(palette.layout, 1000).width, 2048);
}

TEST(PaletteText, SwatchesFromText) {
  // Commas and line ends both separate entries. In each one the text up to the first blank is the
  // colour and the rest is the name, so a name can hold blanks but no comma.
  const auto parsed = swatches_from_text("#ff0000 Brick red, 00ff00");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].hex(), "#FF0000");
  EXPECT_EQ(parsed[0].name(), "Brick red");
  EXPECT_EQ(parsed[1].hex(), "#00FF00");
  EXPECT_EQ(parsed[1].name(), "");

  // Empty entries are skipped, blanks around an entry are trimmed, and the double blank inside a
  // name is kept. On the last line the second colour does not start a new swatch, as only a blank
  // comes before it, and so it becomes the name.
  const auto lines = swatches_from_text("\n  abc\tSky  blue  \n\n,,\r\n#123456 #654321\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].hex(), "#AABBCC");
  EXPECT_EQ(lines[0].name(), "Sky  blue");
  EXPECT_EQ(lines[1].hex(), "#123456");
  EXPECT_EQ(lines[1].name(), "#654321");

  EXPECT_TRUE(swatches_from_text(core::Json()).empty());
  EXPECT_TRUE(swatches_from_text(" , \n ").empty());
  // One bad entry refuses the whole text, even though a good one comes before it.
  EXPECT_EQ(outcome_of([] { swatches_from_text("#fff ok, nope"); }),
            (Outcome{"ValueError", "'nope' is not a hex colour"}));
}

}  // namespace
}  // namespace tessary::creative
