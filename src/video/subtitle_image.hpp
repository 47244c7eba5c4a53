// subtitle_image.hpp — subtitle text measured, wrapped and drawn into a
// transparent PNG.
//
// Text is laid out by Pango and drawn by cairo: lines centred, white, with a
// black outline (alpha 220) of the outline width and an optional black
// rounded box (alpha 153) behind. The font is the named family when the
// system's font configuration has it, else DejaVu Sans Bold. Sizes are in
// pixels.
//
// Pango's font map is not shared between threads safely, so every call
// holds one process-wide lock; subtitle images are small.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::video {

struct SubtitleStyle {
  std::string font = "Arial";  // family name
  std::int64_t font_size = 54;
  std::int64_t outline = 3;
  bool background = false;
};

// The family actually used for `font`: the font itself when the system has
// a family of that name (letter case aside), else "DejaVu Sans Bold".
std::string subtitle_font_family(std::string_view font);

// The lines of `text` wrapped to `max_width` pixels (with the outline as
// stroke): each line of the text is a paragraph; a word wider than the
// width stays alone on its line.
std::vector<std::string> wrapped_subtitle_lines(std::string_view text, const SubtitleStyle& style,
                                                std::int64_t max_width);

// The image of the wrapped `text`, at most `max_image_width` wide, written
// as a PNG to `destination` (which the caller renames into place).
struct SubtitleImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
SubtitleImageSize write_subtitle_png(const std::filesystem::path& destination, std::string_view text,
                                     const SubtitleStyle& style, std::int64_t max_image_width);

}  // namespace tessary::video
