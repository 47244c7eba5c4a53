// palette_render.hpp — palette reference sheets: one renderer per layout
// preset, every measure following from the resolved layout (palette.hpp).
//
// - "editorial": a serif title, a thin rule and a caption around one field of
//   equal colour bands (side by side on wide sheets, stacked on tall ones),
//   each band labelled on its colour;
// - "studio": a sans-serif title and caption on a light ground, rounded
//   colour cards in a grid, the hex code and name written in ink under each;
// - "chip": a monospaced upper-case title band, full-height (wide) or
//   full-width (tall) colour bands sharing their edges, a caption band;
// - "grid": square colour cells edge to edge, a short last row stretched to
//   the full width, no title, caption or spacing.
//
// Fonts are found by role when a sheet is drawn, from a fixed list of
// candidate files under the system font folder (`FONT_CANDIDATES`); a role
// with no usable file fails the render, never substituting a built-in face.
// Text is shaped and rasterised by the compositor's text engine (FreeType and
// HarfBuzz); shapes are drawn with OpenCV, without antialiasing.
//
// Positions: unit = the smaller canvas side; "nearest" rounds half to even;
// text is placed by the top-left corner of its line box (the left end of the
// ascender line); rectangles include both corner pixels.
//
// Pure apart from reading font files; any thread may render (faces are opened
// per thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "creative/palette.hpp"
#include "creative/text_layout.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::creative {

// The folder the candidate font files are found under.
inline constexpr std::string_view DEFAULT_FONT_ROOT = "/usr/share/fonts";

// One candidate file of a font role: a path under the font root and the face
// to open inside it.
struct FontCandidate {
  std::string_view file;
  int face_index = 0;
};

// The roles, each with its candidates in the order they are tried:
// "display_serif", "display_serif_bold", "serif_lining", "sans_bold",
// "sans_regular", "ui_regular", "mono", "mono_bold". The renderers use all
// but "ui_regular" and "display_serif_bold", which other callers may ask for.
const std::map<std::string, std::vector<FontCandidate>, std::less<>>& FONT_CANDIDATES();

struct PaletteFontOptions {
  // The candidates' folder (tests point it at a folder of their own).
  std::filesystem::path font_root = std::filesystem::path(DEFAULT_FONT_ROOT);
};

// The first candidate of `role` that exists and opens as a font, at `size`
// pixels (truncated to a whole number, at least 1). ValueError "Unknown font
// role <role>"; ValueError "No font available for role <role>. Tried: <every
// candidate path, joined by ', '>".
TextFont load_font(std::string_view role, double size, const PaletteFontOptions& options = {});

// The palette's sheet: its layout resolved for its swatch count, drawn by the
// preset's renderer, as a BGRA 8-bit array with alpha 255 everywhere. The
// errors of `resolved_layout`, of `load_font` and ValueError "No renderer for
// preset <name>"; nothing is returned in part.
image_io::PixelArray render_palette(const Palette& palette, const PaletteFontOptions& options = {});

// A renderer draws a resolved layout onto a canvas already filled with its
// background.
struct PaletteCanvas;
using PaletteRenderer = void (*)(PaletteCanvas& canvas, const Palette& palette, const LayoutSpec& layout,
                                 const PaletteFontOptions& options);
// "editorial", "studio", "chip" and "grid".
const std::map<std::string, PaletteRenderer, std::less<>>& RENDERERS();

}  // namespace tessary::creative
