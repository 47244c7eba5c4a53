/*
 * Draws palettes given as JSON text and checks the pixels of the resulting sheets, so the expected
 * numbers are positions worked out from the layout arithmetic. Text goes through palette_of to a
 * Palette, render_palette makes a PixelArray of it, and the helpers then probe single pixels, find
 * the box of one exact colour or gather the colours in an area. Cases that draw labels with
 * default options need the usual fonts installed, while the font cases point font_root at a folder
 * of their own. Failures are compared by error type and full message.
 */
#include "creative/palette_render.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/font_folders.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::Outcome;
using test::outcome_of;
using Rgb = std::array<int, 3>;

Palette palette_of(std::string_view json_text) { return Palette::from_json(core::parse_json(json_text)); }

// Pixels are four bytes in the order blue, green, red, alpha, and are turned round here to match
// the hex notation. The alpha check means that whatever is probed must also be fully opaque.
Rgb sheet_rgb(const image_io::PixelArray& pixels, int x, int y) {
  const std::uint8_t* p = pixels.row(y) + 4 * x;
  EXPECT_EQ(p[3], 255) << x << "," << y;
  return {p[2], p[1], p[0]};
}

// The box of the pixels of exactly `colour`: left, top, right, bottom
// (inclusive), or all -1 when none has it.
std::array<int, 4> sheet_box_of(const image_io::PixelArray& pixels, const Rgb& colour) {
  // The first match sets all four sides at once, because taking the minimum against -1 would leave
  // left and top stuck there. Blended edge pixels do not match the exact colour, so a box can be
  // slightly smaller than the drawn shape.
  std::array<int, 4> box{-1, -1, -1, -1};
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      const std::uint8_t* p = pixels.row(y) + 4 * x;
      if (p[2] != colour[0] || p[1] != colour[1] || p[0] != colour[2]) continue;
      if (box[0] < 0) box = {x, y, x, y};
      box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
    }
  }
  return box;
}

// The colours met inside a box, each once.
std::vector<Rgb> sheet_colours_in(const image_io::PixelArray& pixels, int left, int top, int right, int bottom) {
  // Bounds are inclusive and must lie inside the sheet. Colours are listed in the order met, and
  // each pixel goes through sheet_rgb, so the whole area is also checked for opacity.
  std::vector<Rgb> out;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const Rgb colour = sheet_rgb(pixels, x, y);
      if (std::find(out.begin(), out.end(), colour) == out.end()) out.push_back(colour);
    }
  }
  return out;
}

TEST(PaletteRender, GridCellsCoverTheCanvasAndAShortRowStretches) {
  const image_io::PixelArray sheet = render_palette(palette_of(
      R"({"swatches": ["#100000", "#200000", "#300000", "#400000", "#500000", "#600000", "#700000"],
          "layout": {"preset": "grid"}})"));
  ASSERT_EQ(sheet.width(), 2048);
  ASSERT_EQ(sheet.height(), 1024);
  // Seven swatches make a 4 x 2 grid of 512 pixel cells. The second row has only three, so each
  // takes 2048 / 3 = 682.67 pixels and the edges round to 683 and 1365. The probes sit on both
  // sides of these edges.
  const struct {
    int x, y, red;
  } probes[] = {
      {0, 0, 0x10},   {511, 511, 0x10},  {512, 0, 0x20},   {1535, 511, 0x30}, {1536, 0, 0x40},   {2047, 511, 0x40},
      {0, 512, 0x50}, {682, 1023, 0x50}, {683, 512, 0x60}, {1364, 700, 0x60}, {1365, 512, 0x70}, {2047, 1023, 0x70},
  };
  for (const auto& p : probes) EXPECT_EQ(sheet_rgb(sheet, p.x, p.y), (Rgb{p.red, 0, 0})) << p.x << "," << p.y;

  // Without swatches: the bare ground, and no font is needed for it.
  test::TempDir no_fonts;
  // The font folder is empty, so looking up a font would end in an error instead of a sheet.
  const image_io::PixelArray bare =
      render_palette(palette_of(R"({"layout": {"preset": "grid"}})"), {.font_root = no_fonts.path()});
  EXPECT_EQ(sheet_colours_in(bare, 0, 0, bare.width() - 1, bare.height() - 1), (std::vector<Rgb>{{0, 0, 0}}));
}

TEST(PaletteRender, ChipBandsRunEdgeToEdgeWithoutTitleOrNotes) {
  // Title, notes and hex labels are all switched off, so nothing is drawn over the bands and each
  // probe must give a pure swatch colour. Rows 0, 640 and 1279 are the top, middle and bottom of
  // the sheet.
  const image_io::PixelArray sheet = render_palette(palette_of(
      R"({"swatches": ["#102030", "#405060", "#708090"],
          "layout": {"preset": "chip", "title": "", "notes": "", "show_hex": false}})"));
  ASSERT_EQ(sheet.width(), 2048);
  // Edges at 0, 683, 1365 and 2048; a later band covers the shared edge.
  for (int y : {0, 640, 1279}) {
    EXPECT_EQ(sheet_rgb(sheet, 0, y), (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(sheet_rgb(sheet, 682, y), (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(sheet_rgb(sheet, 683, y), (Rgb{0x40, 0x50, 0x60}));
    EXPECT_EQ(sheet_rgb(sheet, 1364, y), (Rgb{0x40, 0x50, 0x60}));
    EXPECT_EQ(sheet_rgb(sheet, 1365, y), (Rgb{0x70, 0x80, 0x90}));
    EXPECT_EQ(sheet_rgb(sheet, 2047, y), (Rgb{0x70, 0x80, 0x90}));
  }
  // Tall: bands stacked over the full width.
  const image_io::PixelArray tall = render_palette(palette_of(
      R"({"swatches": ["#102030", "#405060"],
          "layout": {"preset": "chip", "orientation": "tall", "title": "", "notes": "", "show_hex": false}})"));
  // Two bands share 2048 rows, so the first ends at row 1023 and the second starts at 1024. The
  // probes use opposite corners to show that each band fills the width of 1280.
  EXPECT_EQ(sheet_rgb(tall, 1279, 0), (Rgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(sheet_rgb(tall, 0, 1023), (Rgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(sheet_rgb(tall, 0, 1024), (Rgb{0x40, 0x50, 0x60}));
  EXPECT_EQ(sheet_rgb(tall, 1279, 2047), (Rgb{0x40, 0x50, 0x60}));
}

TEST(PaletteRender, EditorialBandsRuleAndGround) {
  // 2048 x 1280: unit 1280, margin 96, gap 23, bands of 446.75 pixels from
  // x = 96 + i x 469.75; title line 125 high, the rule at y = 236, bands from
  // y = 294 to 1110 above the one-line caption.
  const image_io::PixelArray sheet = render_palette(palette_of(
      R"({"swatches": ["#C04040", "#40C040", "#4040C0", "#C0C040"],
          "layout": {"preset": "editorial", "show_hex": false}})"));
  // The layout sets neither background nor ink, so these are the preset's own colours.
  const Rgb ground{0x0E, 0x0E, 0x10};
  const Rgb ink{0xF2, 0xF0, 0xEA};
  // Bands are painted up to and including their rounded right edge. The first ends at 96 + 446.75
  // = 542.75, so pixel 543 is still red and 544 is ground. The second runs from 565.75 to 1012.5,
  // giving pixels 566 to 1012. The fourth ends at 1505.25 + 446.75 = 1952. The rule spans the same
  // 96 to 1952 and is one pixel high, which the probes at rows 235 and 237 show.
  const struct {
    int x, y;
    Rgb colour;
  } probes[] = {
      {95, 600, ground},
      {96, 600, {0xC0, 0x40, 0x40}},
      {543, 600, {0xC0, 0x40, 0x40}},
      {544, 600, ground},
      {565, 600, ground},
      {566, 600, {0x40, 0xC0, 0x40}},
      {1012, 600, {0x40, 0xC0, 0x40}},
      {1013, 600, ground},
      {1952, 600, {0xC0, 0xC0, 0x40}},
      {1953, 600, ground},
      {300, 293, ground},
      {300, 294, {0xC0, 0x40, 0x40}},
      {300, 1110, {0xC0, 0x40, 0x40}},
      {300, 1111, ground},
      {96, 236, ink},
      {1952, 236, ink},
      {1953, 236, ground},
      {95, 236, ground},
      {1000, 235, ground},
      {1000, 237, ground},
  };
  for (const auto& p : probes) EXPECT_EQ(sheet_rgb(sheet, p.x, p.y), p.colour) << p.x << "," << p.y;

  // The rule stays without a title, moved up to the margin.
  const image_io::PixelArray untitled =
      render_palette(palette_of(R"({"layout": {"preset": "editorial", "title": "", "notes": ""}})"));
  // With a title the rule lies at 96 + 125 + 15 = 236. Without one the 125 falls away and it lies
  // at 111. The areas above and below must then be pure ground, so an empty palette draws no bands
  // or text.
  EXPECT_EQ(sheet_rgb(untitled, 1000, 96 + 15), ink);
  EXPECT_EQ(sheet_colours_in(untitled, 0, 0, 2047, 96 + 14), (std::vector<Rgb>{ground}));
  EXPECT_EQ(sheet_colours_in(untitled, 0, 96 + 16, 2047, 1279), (std::vector<Rgb>{ground}));
}

TEST(PaletteRender, LabelsUseContrastingInkOnTheSwatchAndStudioInkOnTheGround) {
  const image_io::PixelArray chip = render_palette(palette_of(
      R"({"swatches": [{"hex": "#000010", "name": "night"}, {"hex": "#F0F0F0", "name": "day"}],
          "layout": {"preset": "chip", "title": "", "notes": "", "show_names": true}})"));
  // The label block sits centred near the foot of each band.
  const std::vector<Rgb> on_dark = sheet_colours_in(chip, 0, 900, 1023, 1279);
  const std::vector<Rgb> on_light = sheet_colours_in(chip, 1024, 900, 2047, 1279);
  // Finding the exact ink needs at least one pixel that a letter covers completely, since the
  // edges of letters are blends.
  EXPECT_NE(std::find(on_dark.begin(), on_dark.end(), Rgb{245, 245, 242}), on_dark.end());
  EXPECT_NE(std::find(on_light.begin(), on_light.end(), Rgb{18, 18, 20}), on_light.end());
  // Every label pixel lies between the swatch and its ink.
  for (const Rgb& c : on_dark) EXPECT_TRUE(c[0] <= 245 && c[2] >= 0x10 - 1 && c[2] <= 242 + 1) << c[0];
  for (const Rgb& c : on_light) EXPECT_TRUE(c[0] >= 18 && c[0] <= 0xF0) << c[0];

  // Studio writes every label in the layout's ink, under the card.
  const image_io::PixelArray studio = render_palette(palette_of(
      R"({"swatches": [{"hex": "#000010", "name": "night"}], "layout": {"title": "", "notes": "", "ink": "#3366FF"}})"));
  const std::array<int, 4> card = sheet_box_of(studio, {0, 0, 0x10});
  // The test must stop here when no card was found, because the box would be all -1 and the next
  // call would read outside the sheet.
  ASSERT_GE(card[0], 0);
  // Only the columns of the card are searched, from the row below it to the foot of the sheet. The
  // light ink that the chip preset would choose for so dark a colour must not turn up there.
  const std::vector<Rgb> under = sheet_colours_in(studio, card[0], card[3] + 1, card[2], studio.height() - 1);
  EXPECT_NE(std::find(under.begin(), under.end(), Rgb{0x33, 0x66, 0xFF}), under.end());
  EXPECT_EQ(std::find(under.begin(), under.end(), Rgb{245, 245, 242}), under.end());
}

TEST(PaletteRender, StudioCardsAreRoundedAndPlacedInTheirSlots) {
  // Five colours on the default layout: 3 columns, margin 90, gap 41, slots
  // of 595.33 and cards of 535.8 pixels.
  const image_io::PixelArray sheet =
      render_palette(palette_of(R"({"swatches": ["#AA0000", "#00AA00", "#0000AA", "#AAAA00", "#00AAAA"]})"));
  // A card is centred in its slot: 90 + (595.33 - 535.8) / 2 = 119.77 gives the left edge 120, and
  // 119.77 + 535.8 = 655.57 gives the right edge 656. The next slot starts 595.33 + 41 = 636.33
  // further on, which puts the second card at 756.
  const std::array<int, 4> first = sheet_box_of(sheet, {0xAA, 0, 0});
  EXPECT_EQ(first[0], 120);
  EXPECT_EQ(first[2], 656);
  const std::array<int, 4> second = sheet_box_of(sheet, {0, 0xAA, 0});
  EXPECT_EQ(second[0], 756);
  EXPECT_EQ(second[1], first[1]);
  // With three columns the fourth colour opens the second row, so it shares its left edge with the
  // first card and must start below it.
  const std::array<int, 4> fourth = sheet_box_of(sheet, {0xAA, 0xAA, 0});
  EXPECT_EQ(fourth[0], first[0]);
  EXPECT_GT(fourth[1], first[3]);
  // Rounded corners: the box's corner pixel is ground, its middle edge is card.
  const Rgb ground{0xF4, 0xF2, 0xED};
  EXPECT_EQ(sheet_rgb(sheet, first[0], first[1]), ground);
  EXPECT_EQ(sheet_rgb(sheet, first[2], first[3]), ground);
  EXPECT_EQ(sheet_rgb(sheet, first[0], (first[1] + first[3]) / 2), (Rgb{0xAA, 0, 0}));
  EXPECT_EQ(sheet_rgb(sheet, (first[0] + first[2]) / 2, first[1]), (Rgb{0xAA, 0, 0}));
}

TEST(PaletteRender, NamesAreUpperCasedOnBandsAndKeptInStudio) {
  // Gives the whole sheet as a byte string, so that two renderings can be compared in one step.
  // The name is pasted into the JSON as it stands and so must not hold quotes or backslashes.
  const auto render = [](std::string_view preset, std::string_view name) {
    const std::string document = R"({"swatches": [{"hex": "#336699", "name": ")" + std::string(name) +
                                 R"("}], "layout": {"preset": ")" + std::string(preset) + R"(", "show_names": true}})";
    const image_io::PixelArray pixels = render_palette(palette_of(document));
    return std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size_bytes());
  };
  for (std::string_view preset : {"editorial", "chip", "grid"}) {
    EXPECT_EQ(render(preset, "deep sea"), render(preset, "DEEP SEA")) << preset;
  }
  // The difference also proves that the name is really drawn in this preset.
  EXPECT_NE(render("studio", "deep sea"), render("studio", "DEEP SEA"));
  // The same document draws the same bytes every time.
  EXPECT_EQ(render("studio", "deep sea"), render("studio", "deep sea"));
}

TEST(PaletteRender, FontsByRoleAndTheMissingRoleMessage) {
  test::FontFolder fonts;
  EXPECT_EQ(outcome_of([&] { load_font("cursive", 12, {.font_root = fonts.path()}); }),
            (Outcome{"ValueError", "Unknown font role cursive"}));

  // A candidate that is no font is skipped; a later one serves.
  fonts.add("DejaVuSans.ttf", "opentype/urw-base35/NimbusSans-Regular.otf");
  {
    // Truncating replaces the font just put there with plain text, while its path stays that of a
    // valid candidate. The stream is closed at the end of this block, so the text is on disk
    // before the font is loaded.
    std::ofstream broken(fonts / "opentype/urw-base35/NimbusSans-Regular.otf", std::ios::trunc);
    broken << "not a font";
  }
  fonts.add("DejaVuSans.ttf", "truetype/liberation2/LiberationSans-Regular.ttf");
  // The size is cut to whole pixels, not rounded, so 17.9 gives 17. A size of 0.2 would become 0
  // and is raised to 1.
  const TextFont font = load_font("sans_regular", 17.9, {.font_root = fonts.path()});
  EXPECT_EQ(font.path(), (fonts / "truetype/liberation2/LiberationSans-Regular.ttf").string());
  EXPECT_EQ(font.pixel_size(), 17);
  EXPECT_EQ(load_font("sans_regular", 0.2, {.font_root = fonts.path()}).pixel_size(), 1);

  const std::string root = fonts.path().string();
  // The folder holds sans fonts only, so both mono candidates fail, and the message lists them in
  // the order they were tried.
  EXPECT_EQ(outcome_of([&] { load_font("mono", 12, {.font_root = fonts.path()}); }),
            (Outcome{"ValueError", "No font available for role mono. Tried: " + root +
                                       "/truetype/dejavu/DejaVuSansMono.ttf, " + root +
                                       "/truetype/liberation2/LiberationMono-Regular.ttf"}));
  // A sheet whose role is missing fails whole, naming every path tried.
  EXPECT_EQ(
      outcome_of([&] {
        render_palette(palette_of(R"({"swatches": ["#fff"], "layout": {"preset": "editorial"}})"),
                       {.font_root = fonts.path()});
      }),
      (Outcome{"ValueError",
               "No font available for role display_serif. Tried: " + root + "/opentype/urw-base35/P052-Roman.otf, " +
                   root + "/opentype/urw-base35/NimbusRoman-Regular.otf, " + root +
                   "/truetype/liberation2/LiberationSerif-Regular.ttf, " + root + "/truetype/dejavu/DejaVuSerif.ttf"}));
  // Every role the renderers use has a candidate installed here.
  for (const auto& [role, candidates] : FONT_CANDIDATES()) {
    EXPECT_FALSE(candidates.empty()) << role;
    // The role is captured by name because C++17 does not let a lambda capture a structured
    // binding implicitly. No font_root is given, so this searches the default folder of the
    // machine that runs the test.
    EXPECT_EQ(outcome_of([&, role = role] { load_font(role, 20); }), Outcome{}) << role;
  }
}

TEST(PaletteRender, LayoutErrorsAndSizesAtTheirBounds) {
  // The values 63 and 8193 lie just outside the allowed range, while the sheets of 64 and 8192
  // pixels below sit on its ends.
  EXPECT_EQ(outcome_of([] { render_palette(palette_of(R"({"layout": {"width": 63}})")); }),
            (Outcome{"ValueError", "Layout width must be between 64 and 8192"}));
  EXPECT_EQ(outcome_of([] { render_palette(palette_of(R"({"layout": {"height": 8193}})")); }),
            (Outcome{"ValueError", "Layout height must be between 64 and 8192"}));
  const image_io::PixelArray smallest =
      render_palette(palette_of(R"({"swatches": ["#123", "#456"], "layout": {"preset": "editorial", "width": 64,
                                   "height": 64}})"));
  EXPECT_EQ(smallest.width(), 64);
  // A thousand swatches on one studio sheet: cards shrink to fit.
  core::Json many = {{"swatches", core::Json::array()}};
  // Alternating colours give 500 cards of each. A box that is not -1 means that at least one pixel
  // of the exact colour is left after the shrinking.
  for (int i = 0; i < 1000; ++i) many["swatches"].push_back(i % 2 == 0 ? "#102030" : "#E0D0C0");
  const image_io::PixelArray crowded = render_palette(Palette::from_json(many));
  EXPECT_EQ(crowded.width(), 2048);
  EXPECT_GE(sheet_box_of(crowded, {0x10, 0x20, 0x30})[0], 0);
  const image_io::PixelArray largest =
      render_palette(palette_of(R"({"swatches": ["#123"], "layout": {"preset": "chip", "width": 8192,
                                   "height": 8192, "title": "", "notes": "", "show_hex": false}})"));
  // Only the last 192 x 192 pixels are read, since the full sheet has over 67 million. They lie in
  // the far corner, which a band that fell short would leave uncovered.
  EXPECT_EQ(sheet_colours_in(largest, 8000, 8000, 8191, 8191), (std::vector<Rgb>{{0x11, 0x22, 0x33}}));
}

}  // namespace
}  // namespace tessary::creative
