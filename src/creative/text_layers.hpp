// text_layers.hpp — the pixels of compositor text layers and colour boxes.
//
// Text and colour-box layers have no image input: their tiles are made here
// from the layer's settings, then placed, blended and masked like any source.
// Sizes are fractions of the canvas, so a reduced preview gives the same
// tile scaled. Tiles are BGRA, 8 bits, straight alpha.
//
// A text tile (`render_text_layer`), for a W x H canvas:
// - pixel font size max(1, round(font_size x H)), box width
//   max(1, round(wrap_width x W)), letter spacing letter_spacing x font size;
// - lines from `wrapped_lines`, line advance max(1, round(size x
//   line_height)); the box is as high as its lines, or, with a configured
//   frame (frame_width, frame_height and box_height all set), max(1,
//   round(box_height x H)) with lines below it cut off;
// - line i has its ascender line at y = i x advance and is aligned left,
//   centred or right by its measured width, at sub-pixel positions; covered
//   pixels take the text colour with alpha = colour alpha x coverage;
// - with a configured frame the box is set into a transparent frame of
//   max(box, frame size) at its centre moved by the box offsets (canvas
//   fractions); whatever of the box falls outside the frame is cut off.
// Every tile passes the canvas guard before it is allocated, so a huge font,
// box or line count is refused instead of exhausting memory.
//
// A colour-box tile (`render_color_layer`) is a square of side
// max(2, min(1024, max(W, H))): the fill colour, or a linear gradient along
// the fill angle (0 runs left to right, 90 top to bottom) normalised over
// the tile's corners, stops interpolated per channel and rounded.
//
// Rounding is to the nearest integer, ties to even. Any thread may call
// these; faces are opened per thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image_io/pixel_array.hpp"

namespace tessary::creative {

class FontCatalog;
class TextFont;
struct Layer;
struct TextSettings;

// "#rrggbbaa" (either case) as red, green, blue, alpha bytes; ValueError
// "Invalid colour" for any other text.
std::array<std::uint8_t, 4> rgba(std::string_view color);

// ValueError "Only text layers can be rasterized as text" for another kind.
// `content`, when given, replaces the settings' content. `catalog` null: the
// process catalogue.
image_io::PixelArray render_text_layer(const Layer& layer, int canvas_width, int canvas_height,
                                       const std::optional<std::string>& content = std::nullopt,
                                       const FontCatalog* catalog = nullptr);

// The pixel font size of `text` on a canvas `height` pixels high, and its
// line advance at that size.
std::int64_t text_pixel_size(const TextSettings& text, std::int64_t height);
std::int64_t text_line_advance(const TextSettings& text, std::int64_t pixel_size);

// The pixel size of the tile a text layer with `text` makes on a width x
// height canvas, found by wrapping its lines without drawing them, so a
// caller can weigh a tile before it exists. The second form takes the face
// already resolved for the text's pixel size.
struct TextTileSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
TextTileSize predicted_text_tile_size(const TextSettings& text, std::int64_t width, std::int64_t height);
TextTileSize predicted_text_tile_size(const TextSettings& text, const TextFont& font, std::int64_t width,
                                      std::int64_t height);

// ValueError "Only colour-box layers can be rasterized as colour" for another
// kind.
image_io::PixelArray render_color_layer(const Layer& layer, int canvas_width, int canvas_height);

}  // namespace tessary::creative
