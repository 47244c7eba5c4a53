// palette.hpp — colour palettes: the palette document, its four layout
// presets and the resolution of a layout into the exact sheet to draw.
//
// A palette document holds its colours (in order) and every presentation
// setting, so whatever draws a palette takes all its settings from the
// document itself:
//
//   {"version": 1, "swatches": [{"hex": "#FF0000", "name": "Brick"}, ...],
//    "layout": {"preset": "studio", "orientation": "wide", "width": 0, ...}}
//
// A layout names one of the presets of `PRESET_NAMES`. Resolving it
// (`resolved_layout`) starts from the preset's complete set of values and
// replaces each one the layout sets explicitly (a non-zero size, a non-empty
// colour, a non-null flag), so switching presets keeps the user's own choices.
// The renderers (palette_render.hpp) draw a resolved layout; extraction
// (palette_extraction.hpp) proposes swatches from an image.
//
// Colours are read by `normalize_hex` (an optional "#" and exactly 3 or 6
// hexadecimal digits, stored as "#RRGGBB" in upper case). Readable ink on a
// colour is chosen from its WCAG 2 relative luminance (`contrasting_ink`).
//
// Everything here is a value or a pure function; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::creative {

inline constexpr std::int64_t PALETTE_SCHEMA_VERSION = 1;
// Bounds of a resolved canvas width and height, in pixels.
inline constexpr std::int64_t MIN_EDGE = 64;
inline constexpr std::int64_t MAX_EDGE = 8192;
// Upper bound of both swatch percentages, and of the height percentage of a
// one-row "studio" card grid.
inline constexpr std::int64_t MAX_SWATCH_PERCENT = 100;
inline constexpr std::int64_t MAX_SINGLE_ROW_SWATCH_HEIGHT_PERCENT = 200;

// The presets, in the order their names are listed in messages.
inline constexpr std::array<std::string_view, 4> PRESET_NAMES = {"editorial", "studio", "chip", "grid"};
// Presets whose canvas follows from the grid of square cells.
inline constexpr std::array<std::string_view, 1> SQUARE_GRID_PRESETS = {"grid"};

// The canvas of a layout that sets no size: "wide" 2048 x 1280, "tall"
// 1280 x 2048 (width, height).
struct CanvasSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const CanvasSize&) const = default;
};
CanvasSize base_size(std::string_view orientation) noexcept;

// A read-only starter palette: a name and its colours.
struct StarterPalette {
  std::string name;
  std::vector<std::string> hexes;
};
// Offered to the interface as read-only starters; none are shipped.
const std::vector<StarterPalette>& STARTER_PALETTES();

// One colour of a palette, with an optional name.
class Swatch {
 public:
  // `hex` is read by `normalize_hex` (its ValueError otherwise); `name` is
  // trimmed.
  explicit Swatch(const core::Json& hex, std::string_view name = {});

  const std::string& hex() const noexcept { return hex_; }
  const std::string& name() const noexcept { return name_; }
  // Red, green, blue, 0..255.
  std::array<int, 3> rgb() const noexcept { return rgb_; }

  // {"hex", "name"}.
  core::Json to_json() const;
  // A text is the colour alone; an object gives `hex` and `name` (each
  // default empty); anything else is ValueError "Swatch <index> must be an
  // object or a hex string".
  static Swatch from_json(const core::Json& entry, std::size_t index);

  bool operator==(const Swatch&) const = default;

 private:
  std::string hex_;
  std::string name_;
  std::array<int, 3> rgb_{};
};

// The presentation of a palette. Zero sizes, empty colours and null flags
// mean "the preset's"; `resolved_layout` fills them in.
struct LayoutSpec {
  std::string preset = "studio";
  std::string orientation = "wide";  // "wide" or "tall"; anything else reads as "wide"
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string background;  // hex colour of the ground
  std::string ink;         // hex colour of titles, rules, captions and labels on the ground
  std::string title = "Color Palette";
  std::string notes = "Follow the color palette.";
  std::optional<bool> show_hex = std::nullopt;
  std::optional<bool> show_names = std::nullopt;
  std::int64_t columns = 0;                 // columns of the "studio" card grid; 0 = automatic
  std::int64_t swatch_width_percent = 90;   // card width, percent of its slot ("studio")
  std::int64_t swatch_height_percent = 90;  // card height, percent of 0.82 x card width ("studio")

  // All thirteen fields under their names (null flags as null).
  core::Json to_json() const;
  // Null gives the defaults; anything but an object is ValueError "Layout
  // must be a JSON object"; members other than the thirteen fields are
  // ValueError "Layout has unknown fields: <names, sorted, joined by ', '>".
  // Members are read as the resolution uses them: whole numbers as int()
  // reads them (numeric text too; `core::int_of` and its errors), texts by
  // their text form, flags by their truth value (null keeps the preset's).
  static LayoutSpec from_json(const core::Json& value);

  bool operator==(const LayoutSpec&) const = default;
};

// The complete values of each preset, by name.
const std::map<std::string, LayoutSpec, std::less<>>& PRESETS();

struct Palette {
  std::vector<Swatch> swatches;
  LayoutSpec layout;

  // {"version": 1, "swatches": [...], "layout": {...}}.
  core::Json to_json() const;
  // ValueError "Palette must be a JSON object"; `version` (default 1) other
  // than 1: "Unsupported palette schema version <v>, expected 1"; `swatches`
  // (absent, null or empty: none) not an array: "Palette swatches must be a
  // list"; each entry by `Swatch::from_json`; `layout` by
  // `LayoutSpec::from_json`.
  static Palette from_json(const core::Json& value);

  bool operator==(const Palette&) const = default;
};

// "#RRGGBB" in upper case from the value's text (null gives empty), trimmed:
// an optional "#" then exactly 3 digits (each doubled) or 6. Otherwise
// ValueError "<the value as a literal> is not a hex colour" (texts in single
// quotes: "'#GGG' is not a hex colour").
std::string normalize_hex(const core::Json& value);

// (red, green, blue) 0..255 of a colour read by `normalize_hex`.
std::array<int, 3> hex_to_rgb(const core::Json& value);

// The WCAG 2 relative luminance of a colour given as channels 0..255.
double relative_luminance(double red, double green, double blue) noexcept;
double relative_luminance(const std::array<int, 3>& rgb) noexcept;

// Readable ink on a colour: (18, 18, 20) when its relative luminance is above
// 0.42, else (245, 245, 242) (never pure black or white).
std::array<int, 3> contrasting_ink(const std::array<int, 3>& rgb) noexcept;

// (columns, rows) of the square-cell grid of `count` colours: 1..6 colours
// in one row; otherwise at most 3 columns ("tall", aiming at a
// columns-to-rows ratio of 0.625) or 4 (any other orientation, aiming at
// 1.6), fewest empty cells first, then nearest the aimed ratio, then fewest
// rows. (0, 0) for no colours.
std::pair<std::int64_t, std::int64_t> square_grid_shape(std::int64_t count, std::string_view orientation = "wide");

// Columns of the "studio" card grid: the requested number (1..count) when
// above 0; one per colour up to 3 colours; otherwise, among 2 up to 4 ("wide")
// or 3 (any other orientation), the count leaving the fewest empty cells in
// the last row, the larger among equals.
std::int64_t studio_columns(std::int64_t count, std::int64_t requested_columns, std::string_view orientation);

// The upper bound of the swatch height percentage: 200 for a "studio" card
// grid of exactly one row (at least one colour), else 100.
std::int64_t studio_swatch_height_maximum(std::string_view preset, std::int64_t count, std::int64_t requested_columns,
                                          std::string_view orientation);

// The layout to draw for `count` swatches: the preset's values with the
// layout's own choices over them (see the header comment). ValueError:
// "Unknown preset <name>. Available: editorial, studio, chip, grid"; "Layout
// width must be between 64 and 8192" (then height); a background or ink that
// is no hex colour (they stay written as given; renderers normalise them).
LayoutSpec resolved_layout(const LayoutSpec& layout, std::int64_t count = 0);

// Swatches from loose text: commas count as line breaks; each non-blank line
// gives one swatch, its first white-space-separated word the colour and the
// rest of the line its name. An invalid colour fails the whole parse with the
// `normalize_hex` error.
std::vector<Swatch> swatches_from_text(const core::Json& value);

}  // namespace tessary::creative
