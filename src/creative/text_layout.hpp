// text_layout.hpp — faces, measuring and wrapping of compositor text.
//
// `resolved_font` turns a layer's text settings into a face at a pixel size:
// the requested family when the catalogue offers it exactly, else the
// catalogue's first family; its file by `FontCatalog::font_path` for the
// weight and slant; the built-in face (DejaVu Sans, compiled in, no file)
// when no file serves it. A `TextFont` is a plain description (path and
// size): each thread opens its own FreeType face for it, so one `TextFont`
// may be used by several threads at once.
//
// Widths are in pixels at the face's size: a text is shaped as one line
// (kerning and shaping from HarfBuzz, split into direction runs), and letter
// spacing adds `spacing` for each code point after the first.
//
// Wrapping (`wrapped_lines`) first normalises "\r\n" to "\n" and splits the
// content into paragraphs at "\n"; every paragraph gives at least one line.
// Modes:
// - "manual": one line per paragraph, however wide;
// - "words": words split at single spaces (repeated spaces give empty
//   words), lines filled greedily; a line ends when adding " " + word would
//   exceed the box width; a word wider than the box stays whole;
// - "anywhere": characters added one at a time; on overflow the line breaks
//   at its last space after its first character, otherwise before the
//   character.
// Each paragraph is shaped once and a candidate line's width is read from
// that shaping (its last character measured as at a line end), so wrapping
// stays linear in the paragraph's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::creative {

class FontCatalog;
struct TextSettings;

class TextFont {
 public:
  // `path` empty: the built-in face.
  TextFont(std::string path, int pixel_size);

  const std::string& path() const noexcept { return path_; }
  int pixel_size() const noexcept { return pixel_size_; }
  bool built_in() const noexcept { return path_.empty(); }
  // Distance from the top of a line to its baseline, in pixels.
  double ascender() const;

 private:
  std::string path_;
  int pixel_size_ = 12;
};

TextFont resolved_font(const TextSettings& settings, int pixel_size, const FontCatalog& catalog);
// With the process catalogue.
TextFont resolved_font(const TextSettings& settings, int pixel_size);

// 0 for empty text; else the shaped width plus spacing x (code points - 1).
double text_width(const TextFont& font, std::string_view text, double spacing);

// ValueError "Unknown text wrap mode" for a mode other than the three.
std::vector<std::string> wrapped_lines(const TextFont& font, std::string_view content, double box_width,
                                       double spacing, std::string_view mode = "words");

}  // namespace tessary::creative
