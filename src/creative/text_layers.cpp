/*
 * Makes the BGRA tiles of text and colour-box layers and predicts how large a text tile will be.
 * render_text_layer supplies the canvas guard as the memory check and hands over to
 * render_text_tile, which computes sizes, resolves the font, wraps the lines, draws their coverage
 * into the tile's alpha bytes and then turns that coverage into coloured pixels. The
 * predicted_text_tile_size functions repeat the same size arithmetic without drawing, so a change
 * to rounding or framing has to be made in both places. render_color_layer stands apart and shares
 * only the rgba parser.
 */
#include "creative/text_layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_catalog.hpp"
#include "creative/internal/text_engine.hpp"
#include "creative/internal/text_tile.hpp"
#include "creative/internal/tile_memory.hpp"
#include "creative/text_layout.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::creative {
namespace {

double rounded(double value) { return imaging::round_half_even(value); }

// A pixel count from a computed double, kept inside what the guard can
// name; anything this large is refused by the guard anyway.
std::int64_t pixels(double value) {
  constexpr double MAGNITUDE_LIMIT = 1e12;
  // The negated test sends NaN to the limit as well; converting NaN or an out-of-range double to
  // an integer is undefined.
  if (!(value < MAGNITUDE_LIMIT)) return static_cast<std::int64_t>(MAGNITUDE_LIMIT);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(value));
}

// Refuses a tile the memory cannot hold, and one whose sides do not fit an
// image's int sizes.
void guard_tile(const internal::TileMemoryCheck& memory_check, std::int64_t width, std::int64_t height) {
  // A refusal arrives as an exception from the check, so it has to run before the tile is
  // allocated.
  memory_check(width, height);
  // Dividing by eight leaves room for int arithmetic on row bytes: 268,435,455 pixels at four
  // bytes each is 1,073,741,820, still within int.
  constexpr std::int64_t MAX_SIDE = std::numeric_limits<int>::max() / 8;
  if (width > MAX_SIDE || height > MAX_SIDE) throw ValueError("The text tile is too large to draw");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::array<std::uint8_t, 4> rgba(std::string_view color) {
  if (color.size() != 9 || color[0] != '#') throw ValueError("Invalid colour");
  std::array<std::uint8_t, 4> out{};
  // Each pair of digits starts at 1 + 2i, just past the '#': "#ff800040" gives 255, 128, 0, 64.
  for (std::size_t i = 0; i < 4; ++i) {
    const int high = hex_digit(color[1 + 2 * i]);
    const int low = hex_digit(color[2 + 2 * i]);
    if (high < 0 || low < 0) throw ValueError("Invalid colour");
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::int64_t text_pixel_size(const TextSettings& text, std::int64_t height) {
  // A font_size of 0.05 on a canvas 1080 high gives 54 pixels; a size that rounds to zero becomes
  // 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded(text.font_size * static_cast<double>(height))));
}

std::int64_t text_line_advance(const TextSettings& text, std::int64_t pixel_size) {
  // Size 54 with a line_height of 1.2 is 64.8, so lines are 65 pixels apart.
  return std::max<std::int64_t>(1,
                                static_cast<std::int64_t>(rounded(static_cast<double>(pixel_size) * text.line_height)));
}

TextTileSize predicted_text_tile_size(const TextSettings& text, const TextFont& font, std::int64_t width,
                                      std::int64_t height) {
  const std::int64_t box_width =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded(text.wrap_width * static_cast<double>(width))));
  TextTileSize size{.width = box_width, .height = 0};
  if (text.frame_width && text.frame_height && text.box_height) {
    size.width =
        std::max(size.width, static_cast<std::int64_t>(rounded(*text.frame_width * static_cast<double>(width))));
    // Taking the larger fraction before rounding gives the same height as the renderer, which
    // rounds both and then takes the larger, because rounding keeps order.
    size.height =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded(std::max(*text.frame_height, *text.box_height) *
                                                                    static_cast<double>(height))));
  } else {
    // Spacing is scaled by the face's own pixel size, so the font passed in must have been
    // resolved for this text at this height or the line count will differ from the drawn one.
    const double spacing = text.letter_spacing * font.pixel_size();
    const auto lines = static_cast<std::int64_t>(
        wrapped_lines(font, text.content, static_cast<double>(box_width), spacing, text.wrap_mode).size());
    // wrapped_lines returns at least one line, so empty content still has the height of one
    // advance.
    size.height = text_line_advance(text, text_pixel_size(text, height)) * lines;
  }
  return size;
}

TextTileSize predicted_text_tile_size(const TextSettings& text, std::int64_t width, std::int64_t height) {
  const std::int64_t pixel_size = text_pixel_size(text, height);
  // The size is capped before narrowing to int, so a huge font size cannot wrap to a negative one.
  const TextFont font = resolved_font(text, static_cast<int>(std::min<std::int64_t>(pixel_size, INT32_MAX)));
  return predicted_text_tile_size(text, font, width, height);
}

image_io::PixelArray render_text_layer(const Layer& layer, int canvas_width, int canvas_height,
                                       const std::optional<std::string>& content, const FontCatalog* catalog) {
  // Built once, on the first call, and shared by later calls; it captures nothing, and the 4 is
  // the tile's bytes per pixel.
  static const internal::TileMemoryCheck system_memory = [](std::int64_t width, std::int64_t height) {
    imaging::guard_canvas({width, height, 4});
  };
  return internal::render_text_tile(layer, canvas_width, canvas_height, content, catalog, system_memory);
}

image_io::PixelArray internal::render_text_tile(const Layer& layer, int canvas_width, int canvas_height,
                                                const std::optional<std::string>& content, const FontCatalog* catalog,
                                                const TileMemoryCheck& memory_check) {
  if (layer.kind != "text") throw ValueError("Only text layers can be rasterized as text");
  const TextSettings& settings = layer.text;
  // A zero or negative canvas side counts as 1, so the fractions below still give usable sizes.
  const double width = std::max(1, canvas_width);
  const double height = std::max(1, canvas_height);
  const std::int64_t font_pixels = pixels(rounded(settings.font_size * height));
  const std::int64_t box_width = pixels(rounded(settings.wrap_width * width));
  const double spacing = settings.letter_spacing * static_cast<double>(font_pixels);
  const std::int64_t advance = pixels(rounded(static_cast<double>(font_pixels) * settings.line_height));
  // One line must fit before a face is even sized for it.
  guard_tile(memory_check, box_width, advance);
  // The memory check sees only the box width and line advance, and a small line_height can hide a
  // huge font; this test protects the cast to int below.
  if (font_pixels > std::numeric_limits<int>::max()) throw ValueError("Text size is too large to draw");

  const TextFont font =
      resolved_font(settings, static_cast<int>(font_pixels), catalog != nullptr ? *catalog : process_font_catalog());
  const std::vector<std::string> lines = wrapped_lines(font, content ? *content : settings.content,
                                                       static_cast<double>(box_width), spacing, settings.wrap_mode);
  // All three values must be present for a frame; with one missing, the tile is simply the box and
  // the offsets are ignored.
  const bool framed = settings.frame_width && settings.frame_height && settings.box_height;
  const std::int64_t box_height = framed ? pixels(rounded(*settings.box_height * height))
                                         : pixels(static_cast<double>(advance) * static_cast<double>(lines.size()));
  // The height of an unframed box is known only after wrapping, so the guard runs again with the
  // full box: three lines of 65 pixels make 195.
  guard_tile(memory_check, box_width, box_height);

  std::int64_t tile_width = box_width;
  std::int64_t tile_height = box_height;
  std::int64_t left = 0;
  std::int64_t top = 0;
  if (framed) {
    tile_width = std::max<std::int64_t>(box_width, pixels(rounded(*settings.frame_width * width)));
    tile_height = std::max<std::int64_t>(box_height, pixels(rounded(*settings.frame_height * height)));
    guard_tile(memory_check, tile_width, tile_height);
    // The tile is never narrower than the box, so the centring term is at least 0, but the offset
    // can push the box past either edge. With a tile of 1000, a box of 600, an offset of 0.1 and a
    // canvas 1000 wide, left is 200 + 100 = 300.
    left = static_cast<std::int64_t>(
        rounded((static_cast<double>(tile_width - box_width)) / 2.0 + settings.box_offset_x * width));
    top = static_cast<std::int64_t>(
        rounded((static_cast<double>(tile_height - box_height)) / 2.0 + settings.box_offset_y * height));
  }

  // Only the part of the box that shows in the tile is drawn: coverage goes
  // straight into the alpha bytes of the visible rows and columns, the lines
  // shifted into them, and each pixel then takes its colour.
  const std::int64_t visible_left = std::clamp<std::int64_t>(left, 0, tile_width);
  const std::int64_t visible_top = std::clamp<std::int64_t>(top, 0, tile_height);
  // For a tile of 1000 and a box of 600, left = 700 shows columns 700 to 1000, and left = -100
  // shows columns 0 to 500.
  const std::int64_t visible_right = std::clamp<std::int64_t>(left + box_width, 0, tile_width);
  const std::int64_t visible_bottom = std::clamp<std::int64_t>(top + box_height, 0, tile_height);
  const int plane_width = static_cast<int>(visible_right - visible_left);
  const int plane_height = static_cast<int>(visible_bottom - visible_top);
  image_io::PixelArray tile = internal::tile_pixels(static_cast<int>(tile_height), static_cast<int>(tile_width), true);
  // The box lies wholly outside the frame, so the tile is returned as allocated, still at its full
  // size.
  if (plane_width <= 0 || plane_height <= 0) return tile;

  // Only the columns a row's glyphs touched are coloured afterwards.
  std::vector<int> span_left(static_cast<std::size_t>(plane_height), plane_width);
  // A left end of plane_width and a right end of 0 form an empty span, so a row that no glyph
  // reaches is passed over when colouring.
  std::vector<int> span_right(static_cast<std::size_t>(plane_height), 0);
  // The plane starts at the alpha byte (offset 3) of the first visible pixel and steps 4 bytes per
  // pixel, which lets the tile itself hold the coverage without a second buffer.
  const internal::CoveragePlane plane{tile.row(static_cast<int>(visible_top)) + visible_left * 4 + 3,
                                      plane_width,
                                      plane_height,
                                      4,
                                      static_cast<std::ptrdiff_t>(tile.row_bytes()),
                                      span_left.data(),
                                      span_right.data()};
  const internal::FaceRequest face{font.path(), font.pixel_size()};
  // The shift is 0 unless the box starts before the tile's edge; then it is negative and moves the
  // text by the hidden part.
  const double shift_x = static_cast<double>(left - visible_left);
  const double shift_y = static_cast<double>(top - visible_top);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double y = static_cast<double>(i) * static_cast<double>(advance);
    if (y >= static_cast<double>(box_height)) break;  // cut off below the box
    if (y + shift_y >= plane_height) break;
    // The margin of two advances keeps lines whose glyphs may reach below their own advance: at 65
    // pixels, a line starting at -130 is still drawn and one at -131 is skipped.
    if (y + shift_y + static_cast<double>(advance) * 2.0 < 0.0) continue;
    double x = 0.0;
    if (settings.align != "left") {
      const double line_width = text_width(font, lines[i], spacing);
      // This is negative when a line is wider than the box, as manual wrapping allows; centred
      // text then overhangs both sides and right-aligned text the left side.
      const double free = static_cast<double>(box_width) - line_width;
      x = settings.align == "center" ? free / 2.0 : free;
    }
    internal::draw_line(face, internal::decode_utf8(lines[i]).text, x + shift_x, y + shift_y, spacing, plane);
  }

  // Each coverage value's pixel, precomputed: the colour with alpha = colour
  // alpha x coverage, rounded half to even; no coverage stays all zero.
  const auto color = rgba(settings.color);
  std::array<std::uint32_t, 256> pixel_of{};
  for (unsigned value = 1; value < 256; ++value) {
    // Colour alpha 128 at coverage 128 is 64.25, stored as 64.
    const auto alpha = static_cast<std::uint8_t>(std::nearbyint(color[3] * static_cast<double>(value) / 255.0));
    // rgba returns red first while the tile stores blue first, hence the swapped order.
    const std::array<std::uint8_t, 4> bytes = {color[2], color[1], color[0], alpha};
    std::memcpy(&pixel_of[value], bytes.data(), 4);
  }
  for (int y = 0; y < plane_height; ++y) {
    const auto row = static_cast<std::size_t>(y);
    std::uint8_t* pixel = tile.row(static_cast<int>(visible_top) + y) + (visible_left + span_left[row]) * 4;
    for (int x = span_left[row]; x < span_right[row]; ++x, pixel += 4) {
      // The alpha byte is read as coverage and then overwritten with the final alpha, so each
      // pixel may be visited only once; a second pass would apply the colour's alpha again.
      if (pixel[3] != 0) std::memcpy(pixel, &pixel_of[pixel[3]], 4);
    }
  }
  return tile;
}

image_io::PixelArray render_color_layer(const Layer& layer, int canvas_width, int canvas_height) {
  if (layer.kind != "color") throw ValueError("Only colour-box layers can be rasterized as colour");
  // A 1920 x 1080 canvas gives a side of 1024, and a 300 x 200 canvas a side of 300.
  const int side = std::max(2, std::min(1024, std::max(canvas_width, canvas_height)));
  image_io::PixelArray tile(side, side, 8);
  const FillSettings& fill = layer.fill;
  auto put = [](std::uint8_t* pixel, const std::array<std::uint8_t, 4>& c) {
    pixel[0] = c[2];
    pixel[1] = c[1];
    pixel[2] = c[0];
    pixel[3] = c[3];
  };
  if (fill.mode != "gradient") {
    const auto color = rgba(fill.color);
    for (int y = 0; y < side; ++y) {
      std::uint8_t* row = tile.row(y);
      for (int x = 0; x < side; ++x) put(row + 4 * x, color);
    }
    return tile;
  }
  std::vector<std::pair<double, std::array<std::uint8_t, 4>>> stops;
  for (const auto& stop : fill.stops) stops.emplace_back(stop.position, rgba(stop.color));
  // Stability keeps stops at the same position in their listed order, so two stops at 0.5 make a
  // hard edge from the first colour to the second.
  std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (stops.empty()) {
    std::memset(tile.data(), 0, tile.size_bytes());
    return tile;
  }
  const double radians = fill.angle * M_PI / 180.0;
  const double dx = std::cos(radians);
  const double dy = std::sin(radians);
  // These are the projections of the unit square's four corners onto the direction. At 180 degrees
  // they run from about -1 to 0, so t falls from 1 to 0 and the gradient is reversed.
  const double lowest = std::min({0.0, dx, dy, dx + dy});
  const double highest = std::max({0.0, dx, dy, dx + dy});
  const double span = std::max(1e-9, highest - lowest);
  // Dividing by side - 1 puts the last row and column exactly on the far edge, at 1.
  const double step = 1.0 / std::max(1, side - 1);
  auto channel = [](double a, double b, double f) { return a + (b - a) * f; };
  for (int j = 0; j < side; ++j) {
    std::uint8_t* row = tile.row(j);
    const double v = j * step;
    for (int i = 0; i < side; ++i) {
      const double t = (i * step * dx + v * dy - lowest) / span;
      std::array<std::uint8_t, 4> color{};
      // Pixels outside the stops take the nearest end colour. A lone stop is also settled here, so
      // the blend below has at least two stops to work with.
      if (t <= stops.front().first) {
        color = stops.front().second;
      } else if (t >= stops.back().first) {
        color = stops.back().second;
      } else {
        // The search ends with t after stop k and no later than stop k + 1: for stops at 0, 0.5
        // and 1, t = 0.75 gives k = 1 and f = 0.5.
        std::size_t k = 0;
        while (k + 1 < stops.size() && stops[k + 1].first < t) ++k;
        const auto& [p0, c0] = stops[k];
        const auto& [p1, c1] = stops[k + 1];
        const double f = p1 > p0 ? (t - p0) / (p1 - p0) : 1.0;
        for (int c = 0; c < 4; ++c) {
          // Alpha is blended like the colours, without premultiplying; halfway between 0 and 255
          // is 127.5, which rounds to 128.
          color[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
              std::clamp(std::nearbyint(channel(c0[static_cast<std::size_t>(c)], c1[static_cast<std::size_t>(c)], f)),
                         0.0, 255.0));
        }
      }
      put(row + 4 * i, color);
    }
  }
  return tile;
}

}  // namespace tessary::creative
