/*
 * Draws a palette sheet into an opaque BGRA buffer. render_palette resolves the layout, looks up
 * the function for its preset, paints the ground and hands that function the canvas. The drawing
 * functions size things as fractions of the sheet's shorter edge, or of a cell in the grid, and
 * those that show a title or notes set that space aside before the swatches share the rest. Shapes
 * are written straight to the pixels, so later ones cover earlier ones; text is first drawn as
 * coverage in a TextBox and then blended. The optional flags are dereferenced unchecked, so a
 * resolved layout is required.
 */
#include "creative/palette_render.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "creative/internal/text_engine.hpp"

namespace tessary::creative {

struct PaletteCanvas {
  image_io::PixelArray pixels;  // BGRA, alpha 255
  int width = 0;
  int height = 0;

  // A view on the buffer, not a copy: OpenCV calls on it write into pixels. It must not outlive
  // the canvas or a replacement of pixels.
  cv::Mat mat() { return cv::Mat(height, width, CV_8UC4, pixels.data()); }
};

namespace {

using Rgb = std::array<int, 3>;

std::int64_t nearest(double value) { return static_cast<std::int64_t>(core::round_half_even(value)); }

// Half of a whole number, taken downwards.
std::int64_t half_down(std::int64_t value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

cv::Scalar bgra(const Rgb& rgb) { return cv::Scalar(rgb[2], rgb[1], rgb[0], 255); }

// Limits coordinates to +/-1,048,576 before narrowing to int. Sheet edges are at most 8192, so a
// limited coordinate is still outside the sheet.
int pixel(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, -(std::int64_t{1} << 20), std::int64_t{1} << 20));
}

// Both corners are painted: x0 = 0 and x1 = 9 fill ten columns, and x0 = x1 fills one. Parts
// outside the sheet are clipped by OpenCV. Reversed bounds return early, because cv::rectangle
// takes two corners in either order and would paint them anyway.
void fill_rect(PaletteCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
               const Rgb& colour) {
  if (x1 < x0 || y1 < y0) return;
  cv::Mat mat = canvas.mat();
  cv::rectangle(mat, cv::Point(pixel(x0), pixel(y0)), cv::Point(pixel(x1), pixel(y1)), bgra(colour), cv::FILLED,
                cv::LINE_8);
}

void rounded_rect(PaletteCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                  std::int64_t radius, const Rgb& colour) {
  if (x1 < x0 || y1 < y0) return;
  // A radius beyond half the shorter side would turn the inner rectangles inside out: sides of 100
  // and 40 with a radius of 30 use 20.
  radius = std::clamp<std::int64_t>(radius, 0, std::min(x1 - x0, y1 - y0) / 2);
  if (radius == 0) return fill_rect(canvas, x0, y0, x1, y1, colour);
  fill_rect(canvas, x0 + radius, y0, x1 - radius, y1, colour);
  fill_rect(canvas, x0, y0 + radius, x1, y1 - radius, colour);
  cv::Mat mat = canvas.mat();
  for (const auto& [cx, cy] : {std::pair{x0 + radius, y0 + radius}, std::pair{x1 - radius, y0 + radius},
                               std::pair{x0 + radius, y1 - radius}, std::pair{x1 - radius, y1 - radius}}) {
    cv::circle(mat, cv::Point(pixel(cx), pixel(cy)), pixel(radius), bgra(colour), cv::FILLED, cv::LINE_8);
  }
}

void hline(PaletteCanvas& canvas, std::int64_t x0, std::int64_t x1, std::int64_t y, const Rgb& colour) {
  fill_rect(canvas, x0, y, x1, y, colour);
}

internal::FaceRequest face_of(const TextFont& font) { return internal::FaceRequest{font.path(), font.pixel_size()}; }

// The coverage of one text over the part of the canvas it can touch (its
// advance plus two font sizes either side, one size above its line and three
// below), blended into the canvas in its colour once drawn.
class TextBox {
 public:
  // Values are limited to +/-1e9 before the cast, since converting a double outside int's range is
  // undefined. With size 20, x = 100, y = 30 and advance 50 the box spans 60..190 by 10..90 before
  // clipping. The far bounds are clamped from left_ and top_ upwards, so a text off the sheet
  // gives an empty box and not a negative size.
  TextBox(const PaletteCanvas& canvas, const TextFont& font, double x, double y, double advance) {
    const double size = font.pixel_size();
    left_ = std::clamp(static_cast<int>(std::max(std::floor(x - 2.0 * size), -1e9)), 0, canvas.width);
    right_ = std::clamp(static_cast<int>(std::min(std::ceil(x + advance + 2.0 * size), 1e9)), left_, canvas.width);
    top_ = std::clamp(static_cast<int>(std::max(std::floor(y - size), -1e9)), 0, canvas.height);
    bottom_ = std::clamp(static_cast<int>(std::min(std::ceil(y + 3.0 * size), 1e9)), top_, canvas.height);
    coverage_.assign(static_cast<std::size_t>(right_ - left_) * static_cast<std::size_t>(bottom_ - top_), 0);
  }

  // Draws `line` with its line box's top-left corner at canvas (x, y).
  void draw(const internal::FaceRequest& face, const std::u32string& line, double x, double y) {
    if (coverage_.empty()) return;
    internal::draw_line(face, line, x - left_, y - top_, 0.0,
                        internal::CoveragePlane{.data = coverage_.data(),
                                                .width = right_ - left_,
                                                .height = bottom_ - top_,
                                                .pixel_step = 1,
                                                .row_step = 0,
                                                .span_left = nullptr,
                                                .span_right = nullptr});
  }

  // A covered pixel is mixed once, however many characters were drawn into the box. Alpha is not
  // touched and stays at the 255 the ground was painted with.
  void blend(PaletteCanvas& canvas, const Rgb& colour) const {
    const int channel[3] = {colour[2], colour[1], colour[0]};
    const int width = right_ - left_;
    for (int y = top_; y < bottom_; ++y) {
      const std::uint8_t* cover = coverage_.data() + static_cast<std::size_t>(y - top_) * width;
      std::uint8_t* row = canvas.pixels.row(y) + 4 * left_;
      for (int x = 0; x < width; ++x) {
        const int c = cover[x];
        if (c == 0) continue;
        std::uint8_t* p = row + 4 * x;
        // Adding 127 rounds to the nearest level: colour 200 over 100 at coverage 128 gives 38427
        // / 255 = 150. Coverage 255 gives the colour exactly.
        for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((channel[k] * c + p[k] * (255 - c) + 127) / 255);
      }
    }
  }

 private:
  int left_ = 0;
  int right_ = 0;
  int top_ = 0;
  int bottom_ = 0;
  std::vector<std::uint8_t> coverage_;
};

// Text drawn as one shaped line.
void draw_text(PaletteCanvas& canvas, const TextFont& font, std::string_view text, double x, double y,
               const Rgb& colour) {
  if (text.empty()) return;
  const internal::FaceRequest face = face_of(font);
  const std::u32string line = internal::decode_utf8(text).text;
  TextBox box(canvas, font, x, y, internal::shaped_width(face, line));
  box.draw(face, line, x, y);
  box.blend(canvas, colour);
}

// The code points of a text, each as its own UTF-8 text.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(text, i, code_point);
    out.emplace_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// The tracking lies between characters, so "#FF0000" gets six gaps for its seven. Empty text
// returns early because its gap count would be below zero.
double tracked_width(const TextFont& font, std::string_view text, double tracking) {
  if (text.empty()) return 0.0;
  return text_width(font, text, 0.0) + tracking * static_cast<double>(core::code_point_length(text) - 1);
}

// Characters drawn one by one, each advancing the pen by its own advance
// width plus the tracking.
void draw_tracked(PaletteCanvas& canvas, const TextFont& font, std::string_view text, double x, double y,
                  double tracking, const Rgb& colour) {
  if (text.empty()) return;
  const internal::FaceRequest face = face_of(font);
  TextBox box(canvas, font, x, y, tracked_width(font, text, tracking));
  double pen = x;
  for (const std::string& character : characters(text)) {
    const std::u32string code_points = internal::decode_utf8(character).text;
    box.draw(face, code_points, pen, y);
    pen += internal::shaped_width(face, code_points) + tracking;
  }
  box.blend(canvas, colour);
}

// Words split at white space, lines filled while the line with one more word
// fits; a word wider than the line stands alone.
std::vector<std::string> wrap(const TextFont& font, std::string_view text, double allowed) {
  std::vector<std::string> words;
  std::string word;
  for (const std::string& character : characters(text)) {
    char32_t code_point = 0;
    core::next_code_point(character, 0, code_point);
    if (core::is_space(code_point)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += character;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& next : words) {
    if (line.empty()) {
      line = next;
      continue;
    }
    std::string candidate = line + " " + next;
    // The joined line is measured afresh instead of adding word widths. With 100 allowed, a line
    // of 90 that would grow to 110 is closed and the new word starts the next line, even if that
    // word alone is wider than 100.
    if (text_width(font, candidate, 0.0) <= allowed) {
      line = std::move(candidate);
    } else {
      lines.push_back(std::move(line));
      line = next;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Measures shared by a sheet's drawing steps. unit is the shorter edge, so 2048 x 1280 and 1280 x
// 2048 get the same type sizes and margins.
struct Sheet {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t unit = 0;
  Rgb ink{};
};

Sheet sheet_of(const LayoutSpec& layout) {
  return Sheet{layout.width, layout.height, std::min(layout.width, layout.height), hex_to_rgb(core::Json(layout.ink))};
}

// Type sizes scale with the sheet and are rounded to whole pixels: factor 0.0744 on a unit of 1280
// gives 95.2, so 95.
TextFont role_font(std::string_view role, const Sheet& sheet, double factor, const PaletteFontOptions& options) {
  return load_font(role, static_cast<double>(nearest(static_cast<double>(sheet.unit) * factor)), options);
}

std::string upper(std::string_view text) { return core::to_upper(text); }

// font is borrowed: the drawing function's local fonts have to live until draw_label has run.
struct LabelLine {
  std::string text;
  const TextFont* font = nullptr;
};

// A swatch label: lines in the swatch's contrasting ink, the block centred
// vertically on the anchor, each line at the anchor's x or centred on it.
void draw_label(PaletteCanvas& canvas, const std::vector<LabelLine>& lines, std::int64_t x, std::int64_t y,
                bool centred, double tracking, const Rgb& swatch) {
  if (lines.empty()) return;
  const Rgb ink = contrasting_ink(swatch);
  std::int64_t block = 0;
  // Line heights are rounded one by one, exactly as in the steps below, so the block matches what
  // is drawn. Fonts of 32 and 27 pixels give 48 + 40 = 88, and the first line starts 44 above the
  // anchor.
  for (const LabelLine& line : lines) block += nearest(line.font->pixel_size() * 1.5);
  std::int64_t top = y - half_down(block);
  for (const LabelLine& line : lines) {
    const double left = centred ? static_cast<double>(x) - tracked_width(*line.font, line.text, tracking) / 2.0
                                : static_cast<double>(x);
    draw_tracked(canvas, *line.font, line.text, left, static_cast<double>(top), tracking, ink);
    top += nearest(line.font->pixel_size() * 1.5);
  }
}

// Title and rule hang from the top and notes stand on the bottom margin; the swatches fill the
// height between. They are side-by-side columns on a wide sheet and stacked bands on a tall one,
// with labels inside the colour.
void editorial(PaletteCanvas& canvas, const Palette& palette, const LayoutSpec& layout,
               const PaletteFontOptions& options) {
  const Sheet sheet = sheet_of(layout);
  const double unit = static_cast<double>(sheet.unit);
  const std::int64_t margin = nearest(unit * 0.075);
  const TextFont title_font = role_font("display_serif", sheet, 0.0744, options);
  const TextFont label_font = role_font("display_serif", sheet, 0.0252, options);
  const TextFont code_font = role_font("serif_lining", sheet, 0.021, options);
  const TextFont caption_font = role_font("sans_regular", sheet, 0.0186, options);
  const double tracking = unit * 0.0032;

  std::int64_t top = margin;
  if (!layout.title.empty()) {
    draw_text(canvas, title_font, layout.title, static_cast<double>(margin), static_cast<double>(top), sheet.ink);
    top += nearest(title_font.pixel_size() * 1.32);
  }
  const std::int64_t rule_y = top + nearest(unit * 0.012);
  hline(canvas, margin, sheet.width - margin, rule_y, sheet.ink);
  top = rule_y + nearest(unit * 0.045);

  std::int64_t bottom = sheet.height - margin;
  if (!layout.notes.empty()) {
    const auto lines = wrap(caption_font, layout.notes, static_cast<double>(sheet.width - 2 * margin));
    const std::int64_t line_height = nearest(caption_font.pixel_size() * 1.5);
    // The notes grow upwards, so their line count decides where the swatches end. Three lines of
    // 36 pixels lift the bottom by 108, and the spacing subtracted after the loop lifts it
    // further.
    bottom -= line_height * static_cast<std::int64_t>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      draw_text(canvas, caption_font, lines[i], static_cast<double>(margin),
                static_cast<double>(bottom + static_cast<std::int64_t>(i) * line_height), sheet.ink);
    }
    bottom -= nearest(unit * 0.03);
  }
  const auto& swatches = palette.swatches;
  // Title, rule and notes are already drawn; returning here also avoids dividing by n = 0.
  if (swatches.empty()) return;
  const std::int64_t gap = nearest(unit * 0.018);
  const double n = static_cast<double>(swatches.size());
  // Name above code, the reverse of code_then_name. A swatch with no name gets fewer lines, and
  // draw_label still centres the shorter block.
  const auto label_of = [&](const Swatch& swatch) {
    std::vector<LabelLine> lines;
    if (*layout.show_names && !swatch.name().empty()) lines.push_back({upper(swatch.name()), &label_font});
    if (*layout.show_hex) lines.push_back({swatch.hex(), &code_font});
    return lines;
  };
  if (layout.orientation == "tall") {
    const double band = (static_cast<double>(bottom - top) - static_cast<double>(gap) * (n - 1.0)) / n;
    for (std::size_t i = 0; i < swatches.size(); ++i) {
      const double y0 = static_cast<double>(top) + static_cast<double>(i) * (band + static_cast<double>(gap));
      fill_rect(canvas, margin, nearest(y0), sheet.width - margin, nearest(y0 + band), swatches[i].rgb());
      draw_label(canvas, label_of(swatches[i]), margin + nearest(unit * 0.028), nearest(y0 + band / 2.0), false,
                 tracking, swatches[i].rgb());
    }
    return;
  }
  // The bands and the n - 1 gaps between them share the width. Five swatches on 2048 x 1280 have
  // margin 96 and gap 23, so a band is (1856 - 92) / 5 = 352.8 pixels.
  const double band = (static_cast<double>(sheet.width - 2 * margin) - static_cast<double>(gap) * (n - 1.0)) / n;
  for (std::size_t i = 0; i < swatches.size(); ++i) {
    // Computed from the index, not by adding rounded widths, so rounding errors do not build up:
    // in that example the second band starts at 471.8, drawn at 472.
    const double x0 = static_cast<double>(margin) + static_cast<double>(i) * (band + static_cast<double>(gap));
    fill_rect(canvas, nearest(x0), top, nearest(x0 + band), bottom, swatches[i].rgb());
    draw_label(canvas, label_of(swatches[i]), nearest(x0 + band / 2.0), bottom - nearest(unit * 0.05), true, tracking,
               swatches[i].rgb());
  }
}

// Places cards in rows and columns on the ground, with code and name under the card in the sheet's
// ink. Title and notes line up with the left edge of the first card, so the column geometry is
// worked out before any text is drawn.
void studio(PaletteCanvas& canvas, const Palette& palette, const LayoutSpec& layout,
            const PaletteFontOptions& options) {
  const Sheet sheet = sheet_of(layout);
  const double unit = static_cast<double>(sheet.unit);
  const std::int64_t margin = nearest(unit * 0.07);
  const TextFont title_font = role_font("sans_bold", sheet, 0.0378, options);
  const TextFont hex_font = role_font("sans_bold", sheet, 0.0228, options);
  const TextFont name_font = role_font("sans_regular", sheet, 0.0192, options);
  const TextFont caption_font = role_font("sans_regular", sheet, 0.0174, options);
  const auto& swatches = palette.swatches;
  const auto count = static_cast<std::int64_t>(swatches.size());

  const std::int64_t columns = count > 0 ? studio_columns(count, layout.columns, layout.orientation) : 1;
  const std::int64_t gap = nearest(unit * 0.032);
  const double slot =
      (static_cast<double>(sheet.width - 2 * margin) - static_cast<double>(gap * (columns - 1))) / columns;
  // The card is a share of its slot and is centred in it. At 2048 x 1280 with 3 columns, margin 90
  // and gap 41, a slot is (1868 - 82) / 3 = 595.3 and a 90 percent card 535.8 wide.
  const double card_width = slot * static_cast<double>(layout.swatch_width_percent) / 100.0;
  const double text_left = count > 0 ? static_cast<double>(margin) + (slot - card_width) / 2.0 : margin;

  std::int64_t top = margin;
  if (!layout.title.empty()) {
    draw_text(canvas, title_font, layout.title, static_cast<double>(nearest(text_left)), static_cast<double>(top),
              sheet.ink);
    top += nearest(title_font.pixel_size() * 1.5) + nearest(unit * 0.03);
  }
  std::int64_t bottom = sheet.height - margin;
  if (!layout.notes.empty()) {
    const auto lines = wrap(caption_font, layout.notes, static_cast<double>(sheet.width) - text_left - margin);
    const std::int64_t line_height = nearest(caption_font.pixel_size() * 1.55);
    bottom -= line_height * static_cast<std::int64_t>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      draw_text(canvas, caption_font, lines[i], static_cast<double>(nearest(text_left)),
                static_cast<double>(bottom + static_cast<std::int64_t>(i) * line_height), sheet.ink);
    }
    bottom -= nearest(unit * 0.025);
  }
  if (count == 0) return;

  const std::int64_t rows = (count + columns - 1) / columns;
  const std::int64_t label_block = nearest(unit * 0.0696);
  double card_height = card_width * 0.82 * static_cast<double>(layout.swatch_height_percent) / 100.0;
  double cell_height = card_height + static_cast<double>(label_block);
  double block_height = static_cast<double>(rows) * cell_height + static_cast<double>(gap * (rows - 1));
  const double available = static_cast<double>(bottom - top);
  if (block_height > available) {
    const double scale = available / block_height;
    card_height *= scale;
    cell_height *= scale;
    block_height = available;
  }
  const double free = std::max(0.0, available - block_height);
  // Spare height is split unevenly, which sets the cards low on the sheet: of 100 spare pixels,
  // 64.5 go above the grid and the rest below.
  const double grid_top = std::min(static_cast<double>(top) + free * 0.645, static_cast<double>(bottom) - block_height);
  const std::int64_t radius = nearest(std::min(card_width, card_height) * 0.06);

  for (std::int64_t i = 0; i < count; ++i) {
    const Swatch& swatch = swatches[static_cast<std::size_t>(i)];
    const double column = static_cast<double>(i % columns);
    const double row = static_cast<double>(i / columns);
    const double x0 =
        static_cast<double>(margin) + column * (slot + static_cast<double>(gap)) + (slot - card_width) / 2.0;
    const double y0 = grid_top + row * (cell_height + static_cast<double>(gap));
    rounded_rect(canvas, nearest(x0), nearest(y0), nearest(x0 + card_width), nearest(y0 + card_height), radius,
                 swatch.rgb());
    double text_y = y0 + card_height + static_cast<double>(nearest(unit * 0.014));
    if (*layout.show_hex) {
      draw_text(canvas, hex_font, swatch.hex(), static_cast<double>(nearest(x0)), static_cast<double>(nearest(text_y)),
                sheet.ink);
      // Moved on only when the code is drawn, so a name without a code takes the first line.
      text_y += static_cast<double>(nearest(hex_font.pixel_size() * 1.35));
    }
    if (*layout.show_names && !swatch.name().empty()) {
      draw_text(canvas, name_font, swatch.name(), static_cast<double>(nearest(x0)),
                static_cast<double>(nearest(text_y)), sheet.ink);
    }
  }
}

// Label lines for the chip and grid sheets. They hold pointers to the fonts passed in, so those
// fonts must outlive the result.
std::vector<LabelLine> code_then_name(const LayoutSpec& layout, const Swatch& swatch, const TextFont& code_font,
                                      const TextFont& name_font) {
  std::vector<LabelLine> lines;
  if (*layout.show_hex) lines.push_back({swatch.hex(), &code_font});
  if (*layout.show_names && !swatch.name().empty()) lines.push_back({upper(swatch.name()), &name_font});
  return lines;
}

// Fills the sheet from side to side with touching bands between a header and a footer. Both take
// no height when their text is empty, so the colours then reach the sheet's edge. The labels are
// placed inside the bands.
void chip(PaletteCanvas& canvas, const Palette& palette, const LayoutSpec& layout, const PaletteFontOptions& options) {
  const Sheet sheet = sheet_of(layout);
  const double unit = static_cast<double>(sheet.unit);
  const std::int64_t header = layout.title.empty() ? 0 : nearest(unit * 0.085);
  const std::int64_t footer = layout.notes.empty() ? 0 : nearest(unit * 0.07);
  const TextFont title_font = role_font("mono_bold", sheet, 0.0312, options);
  const TextFont code_font = role_font("mono", sheet, 0.0228, options);
  const TextFont name_font = role_font("mono", sheet, 0.018, options);
  const TextFont caption_font = role_font("mono", sheet, 0.0168, options);
  const double tracking = unit * 0.004;

  if (!layout.title.empty()) {
    draw_tracked(canvas, title_font, upper(layout.title), static_cast<double>(nearest(unit * 0.05)),
                 static_cast<double>(nearest(static_cast<double>(header) / 2.0 - title_font.pixel_size() * 0.7)),
                 tracking, sheet.ink);
  }
  if (!layout.notes.empty()) {
    const auto lines = wrap(caption_font, layout.notes, static_cast<double>(sheet.width) - unit * 0.1);
    const std::int64_t line_height = nearest(caption_font.pixel_size() * 1.5);
    const std::int64_t first =
        sheet.height - footer +
        nearest(static_cast<double>(footer - line_height * static_cast<std::int64_t>(lines.size())) / 2.0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      draw_text(canvas, caption_font, lines[i], static_cast<double>(nearest(unit * 0.05)),
                static_cast<double>(first + static_cast<std::int64_t>(i) * line_height), sheet.ink);
    }
  }
  const auto& swatches = palette.swatches;
  if (swatches.empty()) return;
  const double n = static_cast<double>(swatches.size());
  const std::int64_t field_bottom = sheet.height - footer;
  if (layout.orientation == "tall") {
    const double field = static_cast<double>(field_bottom - header);
    // Neighbouring bands ask for the same edge, so no gap can open between them. fill_rect paints
    // that shared row too, and the next band then covers it.
    const auto edge = [&](std::size_t i) { return nearest(static_cast<double>(header) + field * i / n); };
    for (std::size_t i = 0; i < swatches.size(); ++i) {
      fill_rect(canvas, 0, edge(i), sheet.width, edge(i + 1), swatches[i].rgb());
      draw_label(canvas, code_then_name(layout, swatches[i], code_font, name_font), nearest(unit * 0.05),
                 half_down(edge(i) + edge(i + 1)), false, tracking, swatches[i].rgb());
    }
    return;
  }
  // The same scheme across the width: five colours on 2048 have edges at 0, 410, 819, 1229, 1638
  // and 2048. The last lies one past the final column and is clipped.
  const auto edge = [&](std::size_t i) { return nearest(static_cast<double>(sheet.width) * i / n); };
  for (std::size_t i = 0; i < swatches.size(); ++i) {
    fill_rect(canvas, edge(i), header, edge(i + 1), field_bottom, swatches[i].rgb());
    draw_label(canvas, code_then_name(layout, swatches[i], code_font, name_font), half_down(edge(i) + edge(i + 1)),
               field_bottom - nearest(unit * 0.06), true, tracking, swatches[i].rgb());
  }
}

// Covers the whole sheet with cells and draws no title or notes; only codes and names appear,
// centred in their cells. Type sizes follow the cell instead of the sheet.
void grid(PaletteCanvas& canvas, const Palette& palette, const LayoutSpec& layout, const PaletteFontOptions& options) {
  const auto& swatches = palette.swatches;
  if (swatches.empty()) return;
  const auto n = static_cast<std::int64_t>(swatches.size());
  const auto [columns, rows] = square_grid_shape(n, layout.orientation);
  const double width = static_cast<double>(layout.width);
  const double height = static_cast<double>(layout.height);
  const auto row_edge = [&](std::int64_t r) { return nearest(height * static_cast<double>(r) / rows); };
  const double cell = std::min(width / static_cast<double>(columns), height / static_cast<double>(rows));
  // Floors of 8 and 7 pixels keep labels from shrinking away in tiny cells; a cell of 512 gives 68
  // for the code and 46 for the name.
  const TextFont code_font =
      load_font("mono", static_cast<double>(std::max<std::int64_t>(8, nearest(cell * 0.132))), options);
  const TextFont name_font =
      load_font("mono", static_cast<double>(std::max<std::int64_t>(7, nearest(cell * 0.09))), options);
  const double tracking = cell * 0.012;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t row = i / columns;
    if (row >= rows) break;
    const std::int64_t column = i % columns;
    // A short last row is stretched to the full width: with n = 7 and columns = 4, row 1 has k = 3
    // cells of a third each.
    const std::int64_t k = std::min(columns, n - row * columns);
    const std::int64_t left = nearest(width * static_cast<double>(column) / static_cast<double>(k));
    const std::int64_t right = nearest(width * static_cast<double>(column + 1) / static_cast<double>(k));
    const Swatch& swatch = swatches[static_cast<std::size_t>(i)];
    // fill_rect includes its far corner, so 1 is taken off and the cell ends just before the next
    // one begins.
    fill_rect(canvas, left, row_edge(row), right - 1, row_edge(row + 1) - 1, swatch.rgb());
    draw_label(canvas, code_then_name(layout, swatch, code_font, name_font), half_down(left + right),
               half_down(row_edge(row) + row_edge(row + 1)), true, tracking, swatch.rgb());
  }
}

}  // namespace

// Font files per role, relative to the font root. load_font takes the first usable one, so the
// order within a role is the order of preference.
const std::map<std::string, std::vector<FontCandidate>, std::less<>>& FONT_CANDIDATES() {
  // The files scripts/setup installs: the URW base fonts first, then
  // Liberation, then DejaVu.
  static const std::map<std::string, std::vector<FontCandidate>, std::less<>> roles{
      {"display_serif",
       {{"opentype/urw-base35/P052-Roman.otf"},
        {"opentype/urw-base35/NimbusRoman-Regular.otf"},
        {"truetype/liberation2/LiberationSerif-Regular.ttf"},
        {"truetype/dejavu/DejaVuSerif.ttf"}}},
      {"display_serif_bold",
       {{"opentype/urw-base35/P052-Bold.otf"},
        {"opentype/urw-base35/NimbusRoman-Bold.otf"},
        {"truetype/liberation2/LiberationSerif-Bold.ttf"}}},
      {"serif_lining",
       {{"opentype/urw-base35/NimbusRoman-Regular.otf"}, {"truetype/liberation2/LiberationSerif-Regular.ttf"}}},
      {"sans_bold",
       {{"opentype/urw-base35/NimbusSans-Bold.otf"},
        {"truetype/liberation2/LiberationSans-Bold.ttf"},
        {"truetype/dejavu/DejaVuSans-Bold.ttf"}}},
      {"sans_regular",
       {{"opentype/urw-base35/NimbusSans-Regular.otf"},
        {"truetype/liberation2/LiberationSans-Regular.ttf"},
        {"truetype/dejavu/DejaVuSans.ttf"}}},
      {"ui_regular", {{"truetype/dejavu/DejaVuSans.ttf"}, {"truetype/liberation2/LiberationSans-Regular.ttf"}}},
      {"mono", {{"truetype/dejavu/DejaVuSansMono.ttf"}, {"truetype/liberation2/LiberationMono-Regular.ttf"}}},
      {"mono_bold", {{"truetype/dejavu/DejaVuSansMono-Bold.ttf"}, {"truetype/liberation2/LiberationMono-Bold.ttf"}}},
  };
  return roles;
}

TextFont load_font(std::string_view role, double size, const PaletteFontOptions& options) {
  const auto found = FONT_CANDIDATES().find(role);
  if (found == FONT_CANDIDATES().end()) throw ValueError("Unknown font role " + std::string(role));
  // Limited before the cast, which drops any fraction; infinity and NaN become 1.
  const int pixel_size = std::isfinite(size) ? static_cast<int>(std::clamp(size, 1.0, 1e6)) : 1;
  std::string tried;
  for (const FontCandidate& candidate : found->second) {
    const std::filesystem::path path = options.font_root / std::string(candidate.file);
    std::error_code error;
    // The error_code form reports a missing path as false instead of throwing. A file that exists
    // but yields no face names is passed over like a missing one, and the next candidate is tried.
    if (std::filesystem::is_regular_file(path, error) && internal::read_face_names(path.string())) {
      return TextFont(path.string(), pixel_size);
    }
    tried += (tried.empty() ? "" : ", ") + path.string();
  }
  throw ValueError("No font available for role " + std::string(role) + ". Tried: " + tried);
}

// Keys are preset names, matched by render_palette against the resolved layout. A preset without
// an entry here ends in that function's error, so a new preset needs its drawing function added.
const std::map<std::string, PaletteRenderer, std::less<>>& RENDERERS() {
  static const std::map<std::string, PaletteRenderer, std::less<>> renderers{
      {"editorial", editorial}, {"studio", studio}, {"chip", chip}, {"grid", grid}};
  return renderers;
}

image_io::PixelArray render_palette(const Palette& palette, const PaletteFontOptions& options) {
  // Comes first because the steps after it use the resolved copy: the size for the buffer, the
  // ground colour and the flags. The swatch count is passed since a preset's canvas can depend on
  // it.
  const LayoutSpec layout = resolved_layout(palette.layout, static_cast<std::int64_t>(palette.swatches.size()));
  const auto renderer = RENDERERS().find(layout.preset);
  if (renderer == RENDERERS().end()) throw ValueError("No renderer for preset " + layout.preset);
  PaletteCanvas canvas;
  canvas.width = static_cast<int>(layout.width);
  canvas.height = static_cast<int>(layout.height);
  canvas.pixels = image_io::PixelArray(canvas.height, canvas.width, 8);
  // Paints every pixel, alpha included, before the preset draws; text blending mixes with what is
  // already there.
  canvas.mat().setTo(bgra(hex_to_rgb(core::Json(layout.background))));
  renderer->second(canvas, palette, layout, options);
  return std::move(canvas.pixels);
}

}  // namespace tessary::creative
