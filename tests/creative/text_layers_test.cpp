#include "creative/text_layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_catalog.hpp"
#include "creative/text_layout.hpp"
#include "support/font_folders.hpp"
#include "support/pixel_digest.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using image_io::PixelArray;

// One catalogue for the file: DejaVu (sans, bold, mono) and Liberation Sans.
const FontCatalog& fonts() {
  static test::FontFolder* folder = [] {
    auto* made = new test::FontFolder();
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf",
                             "LiberationSans-Regular.ttf", "LiberationSerif-Italic.ttf", "NimbusSans-Bold.otf"}) {
      made->add(name);
    }
    return made;
  }();
  static const FontCatalog catalog({folder->path()});
  return catalog;
}

TextFont mono(int size) {
  TextSettings settings;
  settings.font_family = "DejaVu Sans Mono";
  return resolved_font(settings, size, fonts());
}

Layer text_layer(const TextSettings& settings) {
  Layer layer = Layer::with_id("t");
  layer.kind = "text";
  layer.text = settings;
  return layer;
}

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // of pixels with alpha, right and bottom exclusive
  bool empty() const { return right <= left; }
};

Box inked(const PixelArray& tile) {
  Box box{tile.width(), tile.height(), 0, 0};
  for (int y = 0; y < tile.height(); ++y) {
    for (int x = 0; x < tile.width(); ++x) {
      if (tile.row(y)[4 * x + 3] == 0) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  return box;
}

TEST(TextWrapping, ModesBreakWhereTheirRulesSay) {
  const TextFont font = mono(20);
  const double w = text_width(font, "a", 0.0);
  ASSERT_GT(w, 5.0);
  struct Case {
    std::string content;
    double box;  // in character widths
    std::string mode;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one two three", 7.5, "words", {"one two", "three"}},
      {"abcdefghij", 3.0, "words", {"abcdefghij"}},  // a long word stays whole
      {"abcdefghij", 3.5, "anywhere", {"abc", "def", "ghi", "j"}},
      {"ab cdef", 4.5, "anywhere", {"ab", "cdef"}},   // breaks at the last space
      {" abcd", 2.5, "anywhere", {" a", "bc", "d"}},  // a space at the line's start is no break
      {"one\r\ntwo", 50, "words", {"one", "two"}},
      {"one\r\ntwo", 1, "manual", {"one", "two"}},
      {"a very long manual line", 1, "manual", {"a very long manual line"}},
      {"", 10, "words", {""}},
      {"", 10, "anywhere", {""}},
      {"a\n\nb", 10, "words", {"a", "", "b"}},
      {"a  b", 10, "words", {"a  b"}},
      {"a  b", 1.5, "words", {"a", "b"}},  // the empty word ends a line and the next starts afresh
      {" a", 10, "words", {"a"}},
      {"a\rb", 50, "words", {"a\rb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapped_lines(font, c.content, c.box * w, 0.0, c.mode), c.lines) << c.content << " " << c.mode;
  }
  // Letter spacing counts in the measured width.
  EXPECT_EQ(wrapped_lines(font, "ab cd", 5.5 * w, 0.0), std::vector<std::string>{"ab cd"});
  EXPECT_EQ(wrapped_lines(font, "ab cd", 5.5 * w, 0.2 * w), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_THROW(wrapped_lines(font, "a", 10, 0.0, "sideways"), ValueError);
}

TEST(TextWrapping, KeepsKernedWidthsOfWholeLines) {
  TextSettings settings;
  settings.font_family = "Liberation Sans";
  const TextFont font = resolved_font(settings, 40, fonts());
  // "AV" kerns: the measured lines are the lines shaped alone.
  const std::string text = "WAVE AVA To Ty Yo LAVA VAT AWAY";
  for (double box : {60.0, 120.0, 200.0, 333.0}) {
    for (const auto& line : wrapped_lines(font, text, box, 0.0)) {
      if (line.find(' ') != std::string::npos) {
        EXPECT_LE(text_width(font, line, 0.0), box) << line;
      }
    }
  }
  EXPECT_LT(text_width(font, "AV", 0.0), text_width(font, "A", 0.0) + text_width(font, "V", 0.0));
}

TEST(TextWrapping, LongParagraphsWrapInOnePass) {
  const TextFont font = mono(16);
  std::string words;
  while (words.size() < 100000) words += "lorem ipsum dolor ";
  const auto lines = wrapped_lines(font, words, 600, 0.0);
  EXPECT_GT(lines.size(), 1000u);
  const std::string unbroken(100000, 'x');
  EXPECT_EQ(wrapped_lines(font, unbroken, 600, 0.0).size(), 1u);
  EXPECT_GT(wrapped_lines(font, unbroken, 600, 0.0, "anywhere").size(), 100u);
  std::string spaces(100000, ' ');
  EXPECT_EQ(wrapped_lines(font, spaces, 600, 0.0, "words").size(), 1u);
  EXPECT_GT(wrapped_lines(font, spaces, 600, 0.0, "anywhere").size(), 100u);
}

TEST(TextMeasuring, SpacingAddsOneGapPerCodePointAfterTheFirst) {
  const TextFont font = mono(20);
  EXPECT_EQ(text_width(font, "", 5.0), 0.0);
  EXPECT_DOUBLE_EQ(text_width(font, "abcdefghij", 2.0), text_width(font, "abcdefghij", 0.0) + 18.0);
  EXPECT_DOUBLE_EQ(text_width(font, "\xc3\xa9\xc3\xa9", 3.0), text_width(font, "\xc3\xa9\xc3\xa9", 0.0) + 3.0);
  // Mixed directions are measured run by run; malformed bytes count as characters.
  EXPECT_GT(text_width(font, "abc \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 0.0), text_width(font, "abc ", 0.0));
  EXPECT_GT(text_width(font, "\xff\xfe", 0.0), 0.0);
}

TEST(TextLayer, TileSizesFollowTheCanvasArithmetic) {
  struct Case {
    std::string content;
    std::string mode;
    std::optional<double> box_height, frame_width, frame_height;
    int width, height;
  };
  // Canvas 1000 x 500: font 20 px, line advance 30, box 300 wide.
  const std::vector<Case> cases = {
      {"a\nb\nc", "manual", {}, {}, {}, 300, 90},
      {"", "words", {}, {}, {}, 300, 30},
      {"x", "words", 0.1, 0.5, 0.4, 500, 200},
      {"x", "words", 0.1, 0.1, 0.02, 300, 50},  // a frame smaller than the box takes the box's size
      {"x", "words", 0.1, 0.5, {}, 300, 90},    // not configured without every field: lines decide
  };
  for (const auto& c : cases) {
    TextSettings settings;
    settings.font_family = "DejaVu Sans";
    settings.content = c.content;
    settings.wrap_mode = c.mode;
    settings.font_size = 0.04;
    settings.line_height = 1.5;
    settings.wrap_width = 0.3;
    settings.box_height = c.box_height;
    settings.frame_width = c.frame_width;
    settings.frame_height = c.frame_height;
    if (c.content == "x" && !c.frame_height) settings.content = "x\ny\nz";
    const PixelArray tile = render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts());
    EXPECT_EQ(tile.width(), c.width) << c.content;
    EXPECT_EQ(tile.height(), c.height) << c.content;
    EXPECT_EQ(tile.bit_depth(), 8);
  }
}

TEST(TextLayer, GlyphsStayInsideTheirLineBandsAndTheFramedBox) {
  TextSettings settings;
  settings.font_family = "DejaVu Sans";
  settings.content = "Hg\nHg\nHg\nHg";
  settings.wrap_mode = "manual";
  settings.font_size = 0.04;  // 20 px on a 500-high canvas
  settings.line_height = 1.5;
  settings.wrap_width = 0.3;
  settings.color = "#ff8000c0";
  const PixelArray tile = render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts());
  ASSERT_EQ(tile.height(), 120);
  // DejaVu Sans spans 0.928 em above and 0.236 em below its baseline.
  const int band = static_cast<int>(std::ceil(20 * (0.928 + 0.236))) + 1;
  std::vector<int> rows_per_line(4, 0);
  for (int y = 0; y < tile.height(); ++y) {
    for (int x = 0; x < tile.width(); ++x) {
      const std::uint8_t* p = tile.row(y) + 4 * x;
      if (p[3] == 0) {
        EXPECT_EQ(p[0] | p[1] | p[2], 0);
        continue;
      }
      EXPECT_LT(y % 30, band) << y;
      EXPECT_EQ(p[0], 0x00);
      EXPECT_EQ(p[1], 0x80);
      EXPECT_EQ(p[2], 0xff);
      EXPECT_LE(p[3], 0xc0);
      ++rows_per_line[static_cast<std::size_t>(y / 30)];
    }
  }
  for (int count : rows_per_line) EXPECT_GT(count, 0);
  // A fully covered stem pixel takes the colour's alpha.
  settings.content = "H";
  settings.font_size = 0.2;
  const PixelArray big = render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts());
  int strongest = 0;
  for (int y = 0; y < big.height(); ++y) {
    for (int x = 0; x < big.width(); ++x) strongest = std::max<int>(strongest, big.row(y)[4 * x + 3]);
  }
  EXPECT_EQ(strongest, 0xc0);

  // A configured frame: box 300 x 50 centred in 500 x 200, moved by 0.05 x 1000 and 0.1 x 500;
  // the third line starts below the box and is cut.
  settings.content = "Hg\nHg\nHg";
  settings.font_size = 0.04;
  settings.box_height = 0.1;
  settings.frame_width = 0.5;
  settings.frame_height = 0.4;
  settings.box_offset_x = 0.05;
  settings.box_offset_y = 0.1;
  const PixelArray framed = render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts());
  ASSERT_EQ(framed.width(), 500);
  ASSERT_EQ(framed.height(), 200);
  const Box ink = inked(framed);
  ASSERT_FALSE(ink.empty());
  EXPECT_GE(ink.left, 150);
  EXPECT_LE(ink.left, 152);
  EXPECT_GE(ink.top, 125);
  EXPECT_LE(ink.bottom, 175);
  EXPECT_GE(ink.bottom, 175 - 2);  // the second line runs into the box's bottom edge
  // Offsets that push the box out of the frame cut it instead of failing.
  for (double offset : {-5.0, -0.3, 0.3, 5.0}) {
    settings.box_offset_x = offset;
    settings.box_offset_y = offset;
    const PixelArray pushed = render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts());
    EXPECT_EQ(pushed.width(), 500);
    EXPECT_EQ(pushed.height(), 200);
    if (std::abs(offset) >= 5.0) {
      EXPECT_TRUE(inked(pushed).empty());
    }
  }
}

TEST(TextLayer, AlignmentSetsEachLineByItsMeasuredWidthWithSpacing) {
  TextSettings settings;
  settings.font_family = "DejaVu Sans Mono";
  settings.content = "abcdefghij";
  settings.wrap_mode = "manual";
  settings.font_size = 0.04;
  settings.letter_spacing = 0.1;  // 2 px between the ten characters
  settings.wrap_width = 0.5;      // 500 px
  const TextFont font = mono(20);
  const double width = text_width(font, "abcdefghij", 2.0);
  const double plain = text_width(font, "abcdefghij", 0.0);
  EXPECT_DOUBLE_EQ(width, plain + 18.0);
  // The ink of each alignment is the left-aligned ink moved by the free width.
  settings.align = "left";
  const Box left = inked(render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts()));
  EXPECT_LE(left.left, 2);
  EXPECT_GT(left.right, width - 6);
  for (const std::string align : {"center", "right"}) {
    settings.align = align;
    const Box ink = inked(render_text_layer(text_layer(settings), 1000, 500, std::nullopt, &fonts()));
    const double shift = align == "center" ? (500 - width) / 2 : 500 - width;
    EXPECT_NEAR(ink.left, left.left + shift, 1.0) << align;
    EXPECT_NEAR(ink.right, left.right + shift, 1.0) << align;
  }
  // A connected text replaces the content.
  settings.align = "left";
  const Box replaced = inked(render_text_layer(text_layer(settings), 1000, 500, std::string("ab"), &fonts()));
  EXPECT_LT(replaced.right, 60);
}

TEST(TextLayer, RefusesOtherKindsAndTilesTooLargeForMemory) {
  Layer image = Layer::with_id("i");
  test::expect_error<ValueError>([&] { render_text_layer(image, 100, 100); },
                                 "Only text layers can be rasterized as text");
  test::expect_error<ValueError>([&] { render_color_layer(image, 100, 100); },
                                 "Only colour-box layers can be rasterized as colour");
  // 16,384 characters in 1,000 lines at a 2,048-pixel font on the largest canvas.
  TextSettings settings;
  std::string content;
  for (int line = 0; line < 1000; ++line) content += std::string(15, 'W') + "\n";
  content.resize(16384, 'W');
  settings.content = content;
  settings.wrap_mode = "manual";
  settings.font_size = 2048.0 / 16384.0;
  settings.wrap_width = 1.0;
  const std::string message = test::message_of<ValueError>(
      [&] { render_text_layer(text_layer(settings), 16384, 16384, std::nullopt, &fonts()); });
  EXPECT_EQ(message.rfind("The result would be ", 0), 0u) << message;
  // A font far beyond what FreeType sizes is refused, not crashed on.
  settings.content = "W";
  settings.font_size = 1e6;
  EXPECT_THROW(render_text_layer(text_layer(settings), 16384, 16384, std::nullopt, &fonts()), ValueError);
  // A 2,048-pixel font on one line draws.
  settings.font_size = 2048.0 / 16384.0;
  settings.wrap_width = 0.1;
  const PixelArray big = render_text_layer(text_layer(settings), 16384, 16384, std::nullopt, &fonts());
  EXPECT_EQ(big.height(), 2458);
  EXPECT_FALSE(inked(big).empty());
}

TEST(TextLayer, ThreadsDrawInDifferentFacesAtOnce) {
  const std::vector<std::string> families = {"DejaVu Sans", "DejaVu Sans Mono", "Liberation Sans", "Liberation Serif",
                                             "Nimbus Sans", "Helvetica",        "Missing",         "DejaVu Sans"};
  std::vector<Layer> layers;
  std::vector<PixelArray> expected;
  for (std::size_t i = 0; i < families.size(); ++i) {
    TextSettings settings;
    settings.font_family = families[i];
    settings.weight = i % 2 == 0 ? 400 : 700;
    settings.italic = i == 3;
    settings.content = "Kiv draws text in " + families[i] + " \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d " + std::to_string(i);
    settings.letter_spacing = 0.05 * static_cast<double>(i % 3);
    layers.push_back(text_layer(settings));
    expected.push_back(render_text_layer(layers.back(), 800, 600, std::nullopt, &fonts()));
  }
  std::vector<int> mismatches(families.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < families.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t which = (i + static_cast<std::size_t>(round)) % families.size();
        const PixelArray tile = render_text_layer(layers[which], 800, 600, std::nullopt, &fonts());
        if (tile.size_bytes() != expected[which].size_bytes() ||
            std::memcmp(tile.data(), expected[which].data(), tile.size_bytes()) != 0) {
          ++mismatches[i];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

// The drawn bytes of a table of text layers stay exactly as they were drawn
// before glyphs were kept between lines and tiles: drawn on a new thread
// (nothing kept yet), then twice on this one (the second from what the first
// kept), every tile has its pinned digest. Faces, sizes, sub-pixel offsets,
// right-to-left runs, spacing, alignment, a framed box partly outside its
// tile and a colour with its own alpha.
TEST(TextLayer, DrawnBytesStayPinned) {
  struct Case {
    const char* family;
    const char* content;
    double font_size;
    const char* align;
    double letter_spacing;
    const char* wrap_mode;
    bool framed;
    const char* color;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"DejaVu Sans", "Kiv draws every frame with the same text renderer", 0.04, "left", 0.0, "words", false,
       "#FFFFFFFF", "512x70:5480379ed8de56dcb8415bfb6eb91943241491011ededd74daa06815642334b0"},
      {"DejaVu Sans Mono", "Numbers 0123456789\nand a second line", 0.03, "center", 0.1, "manual", false, "#20A0F080",
       "512x52:952f6ad678f33505533d0978dafa2cd1015f35057741c7fffe621d7264dd53c8"},
      {"Liberation Sans", "Right aligned with kerning: AVATAR Wave To", 0.05, "right", -0.02, "words", false,
       "#FF0000FF", "512x86:3f352079c6fdaac5ddaa5be3183c28d373bae321084c35993cadd241df8bc203"},
      {"DejaVu Sans", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d mixed with \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 text", 0.045,
       "left", 0.03, "anywhere", false, "#00FF00C0",
       "512x38:84cb1e046593497f43f4b992d8a4cd8b7b834d3309a57f76af5f34c1d935471a"},
      {"Nimbus Sans", "A framed caption that runs past its box", 0.06, "center", 0.0, "words", true, "#101010FF",
       "512x144:25a7e1ed94f8ca5f2c0f6098c26c13a42084e53fd54310aeb78a1a109ec67972"},
      {"Missing", "Tiny", 0.004, "left", 0.0, "words", false, "#FFFFFF10",
       "512x4:580ff612a192afe1348ad802add449a6907e82baa694768c626bf7b1145b1551"},
  };
  for (const Case& c : cases) {
    TextSettings settings;
    settings.font_family = c.family;
    settings.content = c.content;
    settings.font_size = c.font_size;
    settings.align = c.align;
    settings.letter_spacing = c.letter_spacing;
    settings.wrap_mode = c.wrap_mode;
    settings.wrap_width = 0.4;
    settings.color = c.color;
    if (c.framed) {
      settings.frame_width = 0.3;
      settings.frame_height = 0.1;
      settings.box_height = 0.2;
      settings.box_offset_x = -0.05;
      settings.box_offset_y = 0.03;
    }
    const Layer layer = text_layer(settings);
    std::string fresh;
    std::thread([&] {
      fresh = test::pixel_digest(render_text_layer(layer, 1280, 720, std::nullopt, &fonts()));
    }).join();
    const std::string first = test::pixel_digest(render_text_layer(layer, 1280, 720, std::nullopt, &fonts()));
    const std::string again = test::pixel_digest(render_text_layer(layer, 1280, 720, std::nullopt, &fonts()));
    EXPECT_EQ(fresh, c.digest) << c.family << " " << c.content;
    EXPECT_EQ(first, c.digest) << c.family << " " << c.content;
    EXPECT_EQ(again, c.digest) << c.family << " " << c.content;
  }
}

// Glyphs kept between tiles never change what is drawn when the thread's
// store fills past its cap and starts again within one tile, nor for display
// sizes that are never kept: the first tile on a new thread and later tiles
// on this one are the same bytes.
TEST(TextLayer, GlyphsKeptPastTheirCapDrawTheSame) {
  std::string paragraph;
  for (int i = 0; i < 700; ++i) paragraph.push_back(static_cast<char>(i % 7 == 6 ? ' ' : '!' + (i * 37) % 94));
  struct Case {
    double font_size;
    double letter_spacing;
  };
  for (const Case& c : {Case{0.07, 0.013}, Case{0.2, 0.0}}) {
    TextSettings settings;
    settings.font_family = "DejaVu Sans";
    settings.content = paragraph.substr(0, c.font_size > 0.1 ? 40 : paragraph.size());
    settings.font_size = c.font_size;
    settings.letter_spacing = c.letter_spacing;
    settings.wrap_width = 1.0;
    const Layer layer = text_layer(settings);
    std::string fresh;
    std::thread([&] {
      fresh = test::pixel_digest(render_text_layer(layer, 2000, 2000, std::nullopt, &fonts()));
    }).join();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(test::pixel_digest(render_text_layer(layer, 2000, 2000, std::nullopt, &fonts())), fresh)
          << c.font_size << " round " << round;
    }
  }
}

std::array<int, 4> pixel_at(const PixelArray& tile, int x, int y) {
  const std::uint8_t* p = tile.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

TEST(ColorLayer, SolidAndGradientTilesAreExact) {
  Layer layer = Layer::with_id("c");
  layer.kind = "color";
  layer.fill.color = "#10203040";
  struct Size {
    int width, height, side;
  };
  for (const Size size : {Size{8, 8, 8}, Size{4096, 2048, 1024}, Size{1, 1, 2}, Size{300, 700, 700}}) {
    const PixelArray tile = render_color_layer(layer, size.width, size.height);
    ASSERT_EQ(tile.width(), size.side);
    ASSERT_EQ(tile.height(), size.side);
    EXPECT_EQ(pixel_at(tile, size.side - 1, size.side - 1), (std::array<int, 4>{0x30, 0x20, 0x10, 0x40}));
  }
  layer.fill.mode = "gradient";
  const PixelArray across = render_color_layer(layer, 8, 8);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      const int value = static_cast<int>(std::nearbyint(255.0 * i / 7.0));
      ASSERT_EQ(pixel_at(across, i, j), (std::array<int, 4>{value, value, value, 255})) << i << "," << j;
    }
  }
  layer.fill.angle = 90;
  const PixelArray down = render_color_layer(layer, 8, 8);
  for (int j = 0; j < 8; ++j) {
    const int value = static_cast<int>(std::nearbyint(255.0 * j / 7.0));
    EXPECT_EQ(pixel_at(down, 3, j), (std::array<int, 4>{value, value, value, 255})) << j;
  }
  layer.fill.angle = 45;
  const PixelArray diagonal = render_color_layer(layer, 8, 8);
  EXPECT_EQ(pixel_at(diagonal, 0, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(diagonal, 7, 7), (std::array<int, 4>{255, 255, 255, 255}));
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      EXPECT_NEAR(pixel_at(diagonal, i, j)[0], 255.0 * (i + j) / 14.0, 0.5 + 1e-9);
      EXPECT_EQ(pixel_at(diagonal, i, j)[0], pixel_at(diagonal, j, i)[0]);
    }
  }
  // Stops in any order, held beyond the first and last, interpolated per channel.
  layer.fill.angle = 0;
  layer.fill.stops = {{"b", 0.75, "#0000ff00"}, {"a", 0.25, "#ff000080"}};
  const PixelArray stops = render_color_layer(layer, 4096, 2048);
  EXPECT_EQ(pixel_at(stops, 0, 0), (std::array<int, 4>{0, 0, 255, 128}));
  EXPECT_EQ(pixel_at(stops, 255, 9), (std::array<int, 4>{0, 0, 255, 128}));
  EXPECT_EQ(pixel_at(stops, 1023, 0), (std::array<int, 4>{255, 0, 0, 0}));
  const int mid = 511;  // t = 511 / 1023
  const double f = (511.0 / 1023.0 - 0.25) / 0.5;
  EXPECT_EQ(pixel_at(stops, mid, 0), (std::array<int, 4>{static_cast<int>(std::nearbyint(255 * f)), 0,
                                                         static_cast<int>(std::nearbyint(255 * (1 - f))),
                                                         static_cast<int>(std::nearbyint(128 * (1 - f)))}));
}

TEST(Rgba, ReadsEightDigitColours) {
  EXPECT_EQ(rgba("#0a0B0cFF"), (std::array<std::uint8_t, 4>{10, 11, 12, 255}));
  for (const char* bad : {"", "#fff", "#0a0b0c", "0a0b0cff0", "#0a0b0cfg", "#0a0b0cff00"}) {
    EXPECT_THROW(rgba(bad), ValueError) << bad;
  }
}

}  // namespace
}  // namespace tessary::creative
