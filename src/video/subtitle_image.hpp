// subtitle_image.hpp — subtitle text measured, wrapped and drawn into a
// transparent PNG.
//
// Text is laid out by Pango and drawn by cairo: lines centred, white, with a
// black outline (alpha 220) of the outline width and an optional black
// rounded box (alpha 153) behind. The font is the one `overlay_font` found
// for the style's font name (caption_fonts.hpp), as for Text Overlay. Sizes
// are in pixels.
//
// Every call holds the caption lock, which Text Overlay shares; subtitle
// images are small.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "video/caption_fonts.hpp"

namespace tessary::video {

struct SubtitleStyle {
  std::string font = "Arial";  // the font parameter, looked up by `overlay_font`
  std::int64_t font_size = 54;
  std::int64_t outline = 3;
  bool background = false;
};

// The lines of `text` in `font` wrapped to `max_width` pixels (with the
// outline as stroke): each line of the text is a paragraph; a word wider
// than the width stays alone on its line.
std::vector<std::string> wrapped_subtitle_lines(std::string_view text, const OverlayFont& font,
                                                const SubtitleStyle& style, std::int64_t max_width);

// The image of the wrapped `text`, at most `max_image_width` wide, written
// as a PNG to `destination` (which the caller renames into place).
struct SubtitleImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
SubtitleImageSize write_subtitle_png(const std::filesystem::path& destination, std::string_view text,
                                     const OverlayFont& font, const SubtitleStyle& style, std::int64_t max_image_width);

}  // namespace tessary::video
