/*
 * Turns palette JSON or typed text into checked swatches and a layout, and works out the final
 * layout for a given number of swatches. Swatch colours pass through normalize_hex, so a swatch
 * holds one #RRGGBB spelling and a bad colour ends in a ValueError. Palette::from_json hands its
 * parts to Swatch::from_json and LayoutSpec::from_json, which leave unset layout values open.
 * resolved_layout later fills those gaps from the preset, the orientation and the count, so it
 * must be given the final count. The preset table is a function-local static, built once on first
 * use and read-only afterwards.
 */
#include "creative/palette.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "creative/internal/value_text.hpp"

namespace tessary::creative {

namespace {

// Gives -1 for a character that is no hex digit; normalize_hex uses that as its validity test, and
// hex_to_rgb relies on the test having passed.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value as the dynamic language writes it as a literal in a message.
std::string literal(const core::Json& value) {
  if (value.is_string()) return core::quoted_repr(value.get_ref<const std::string&>());
  if (value.is_null()) return "None";
  return internal::value_text(value);
}

// The white-space-separated first word of a trimmed line and the rest of it.
std::pair<std::string, std::string> first_word(const std::string& line) {
  // Walks by code point, not by byte, so a white-space character of several bytes also ends the
  // word and is not cut in half. An untrimmed line would give an empty first word. "#abc Sea Foam"
  // gives "#abc" and "Sea Foam".
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(line, i, code_point);
    if (core::is_space(code_point)) return {line.substr(0, i), core::strip_text(std::string_view(line).substr(i))};
    i += length;
  }
  return {line, std::string()};
}

// The result refers either into the object or to a shared static null, so the object must outlive
// it; do not pass a temporary.
const core::Json& member_or_null(const core::Json& object, std::string_view key) {
  static const core::Json null_value;
  const core::Json* found = core::find_member(object, key);
  return found != nullptr ? *found : null_value;
}

// Keeps three states: null or missing stays unset, so that resolved_layout can take the preset's
// choice, while an explicit false still overrides the preset.
std::optional<bool> flag_of(const core::Json& value) {
  if (value.is_null()) return std::nullopt;
  return core::json_truthy(value);
}

// The keys LayoutSpec::from_json accepts. A field added to to_json must be added here too, or a
// saved layout is refused when it is read back.
constexpr std::array<std::string_view, 13> LAYOUT_FIELDS = {"preset",
                                                            "orientation",
                                                            "width",
                                                            "height",
                                                            "background",
                                                            "ink",
                                                            "title",
                                                            "notes",
                                                            "show_hex",
                                                            "show_names",
                                                            "columns",
                                                            "swatch_width_percent",
                                                            "swatch_height_percent"};

// Sets only what tells the presets apart; the other fields keep the LayoutSpec defaults, which
// resolved_layout then inherits through its copy of the preset.
LayoutSpec preset(std::string_view name, std::string_view background, std::string_view ink, bool show_hex,
                  bool show_names) {
  LayoutSpec spec;
  spec.preset = std::string(name);
  spec.background = std::string(background);
  spec.ink = std::string(ink);
  spec.show_hex = show_hex;
  spec.show_names = show_names;
  return spec;
}

bool is_square_grid(std::string_view preset_name) {
  return std::find(SQUARE_GRID_PRESETS.begin(), SQUARE_GRID_PRESETS.end(), preset_name) != SQUARE_GRID_PRESETS.end();
}

std::string joined_preset_names() {
  std::string out;
  for (std::string_view name : PRESET_NAMES) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Both limits are inclusive.
void check_edge(std::string_view which, std::int64_t size) {
  if (size < MIN_EDGE || size > MAX_EDGE) {
    throw ValueError("Layout " + std::string(which) + " must be between " + std::to_string(MIN_EDGE) + " and " +
                     std::to_string(MAX_EDGE));
  }
}

// Rounds the quotient up for a non-negative a and a positive b: 7 and 3 give (7 + 3 - 1) / 3 = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

}  // namespace

// Any orientation other than "tall" counts as wide.
CanvasSize base_size(std::string_view orientation) noexcept {
  if (orientation == "tall") return CanvasSize{1280, 2048};
  return CanvasSize{2048, 1280};
}

const std::vector<StarterPalette>& STARTER_PALETTES() {
  static const std::vector<StarterPalette> starters;
  return starters;
}

// Trims the text, drops at most one leading '#', and accepts exactly three or six hex digits.
// Three digits are doubled one by one, so "e0a" becomes "#EE00AA". Its own output passes through
// unchanged, so normalizing twice is harmless. The error quotes the value as it was given, not the
// trimmed text.
std::string normalize_hex(const core::Json& value) {
  const std::string text = core::strip_text(internal::value_text(value));
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  const bool valid = (digits.size() == 3 || digits.size() == 6) &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
  if (!valid) throw ValueError(literal(value) + " is not a hex colour");
  std::string out = "#";
  for (char c : digits) {
    const char upper = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    out += upper;
    if (digits.size() == 3) out += upper;
  }
  return out;
}

std::array<int, 3> hex_to_rgb(const core::Json& value) {
  const std::string hex = normalize_hex(value);
  std::array<int, 3> rgb{};
  // After normalizing, the pairs sit at indexes 1-2, 3-4 and 5-6. "#0E0E10" gives 14, 14 and 16.
  for (std::size_t c = 0; c < 3; ++c) rgb[c] = hex_value(hex[1 + 2 * c]) * 16 + hex_value(hex[2 + 2 * c]);
  return rgb;
}

// Takes channels on the 0 to 255 scale, clamps them, undoes the sRGB curve and weights the linear
// values. The weights add up to 1, so black gives 0 and white gives 1.
double relative_luminance(double red, double green, double blue) noexcept {
  const auto linear = [](double channel) {
    const double c = std::clamp(channel / 255.0, 0.0, 1.0);
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double relative_luminance(const std::array<int, 3>& rgb) noexcept { return relative_luminance(rgb[0], rgb[1], rgb[2]); }

// Picks near-black ink for light colours and near-white ink for the rest. Grey 128 has a luminance
// of about 0.22 and gets light ink; grey 200 has about 0.58 and gets dark ink.
std::array<int, 3> contrasting_ink(const std::array<int, 3>& rgb) noexcept {
  if (relative_luminance(rgb) > 0.42) return {18, 18, 20};
  return {245, 245, 242};
}

// rgb_ is computed from hex_, and members are initialised in declaration order, so hex_ must stay
// declared before rgb_.
Swatch::Swatch(const core::Json& hex, std::string_view name)
    : hex_(normalize_hex(hex)), name_(core::strip_text(name)), rgb_(hex_to_rgb(core::Json(hex_))) {}

core::Json Swatch::to_json() const {
  core::Json out = core::Json::object();
  out["hex"] = hex_;
  out["name"] = name_;
  return out;
}

// Accepts a bare hex string as well as an object. The index serves only the error message and
// counts from zero when Palette::from_json calls this.
Swatch Swatch::from_json(const core::Json& entry, std::size_t index) {
  if (entry.is_string()) return Swatch(entry);
  if (!entry.is_object()) throw ValueError("Swatch " + std::to_string(index) + " must be an object or a hex string");
  const core::Json* hex = core::find_member(entry, "hex");
  const core::Json* name = core::find_member(entry, "name");
  static const core::Json no_colour = "";
  // References, never copies: a member may be nested arbitrarily deep.
  const core::Json& colour = hex != nullptr ? *hex : no_colour;
  return Swatch(colour, name != nullptr ? internal::value_text(*name) : std::string());
}

core::Json LayoutSpec::to_json() const {
  core::Json out = core::Json::object();
  out["preset"] = preset;
  out["orientation"] = orientation;
  out["width"] = width;
  out["height"] = height;
  out["background"] = background;
  out["ink"] = ink;
  out["title"] = title;
  out["notes"] = notes;
  // An unset flag is written as null, which flag_of reads back as unset, so a round trip does not
  // turn "use the preset" into false.
  out["show_hex"] = show_hex ? core::Json(*show_hex) : core::Json();
  out["show_names"] = show_names ? core::Json(*show_names) : core::Json();
  out["columns"] = columns;
  out["swatch_width_percent"] = swatch_width_percent;
  out["swatch_height_percent"] = swatch_height_percent;
  return out;
}

// Null gives the default layout. The preset name, colours and sizes are stored here without
// checking their values; resolved_layout does that.
LayoutSpec LayoutSpec::from_json(const core::Json& value) {
  LayoutSpec spec;
  if (value.is_null()) return spec;
  if (!value.is_object()) throw ValueError("Layout must be a JSON object");
  // Unknown keys are collected first so that one error names them all, in sorted order because of
  // the set.
  std::set<std::string> unknown;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(LAYOUT_FIELDS.begin(), LAYOUT_FIELDS.end(), it.key()) == LAYOUT_FIELDS.end()) {
      unknown.insert(it.key());
    }
  }
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
    throw ValueError("Layout has unknown fields: " + names);
  }
  // Both helpers write only when the key is present, so an absent key leaves the default in place.
  const auto text = [&](std::string_view key, std::string& field) {
    if (const core::Json* found = core::find_member(value, key)) field = internal::value_text(*found);
  };
  const auto whole = [&](std::string_view key, std::int64_t& field) {
    if (const core::Json* found = core::find_member(value, key)) field = core::int_of(*found);
  };
  text("preset", spec.preset);
  text("orientation", spec.orientation);
  whole("width", spec.width);
  whole("height", spec.height);
  text("background", spec.background);
  text("ink", spec.ink);
  text("title", spec.title);
  text("notes", spec.notes);
  spec.show_hex = flag_of(member_or_null(value, "show_hex"));
  spec.show_names = flag_of(member_or_null(value, "show_names"));
  whole("columns", spec.columns);
  whole("swatch_width_percent", spec.swatch_width_percent);
  whole("swatch_height_percent", spec.swatch_height_percent);
  return spec;
}

// The transparent comparator std::less<> allows lookups by string view without building a string.
const std::map<std::string, LayoutSpec, std::less<>>& PRESETS() {
  static const std::map<std::string, LayoutSpec, std::less<>> presets{
      {"editorial", preset("editorial", "#0E0E10", "#F2F0EA", true, true)},
      {"studio", preset("studio", "#F4F2ED", "#16161A", true, true)},
      {"chip", preset("chip", "#000000", "#FFFFFF", true, false)},
      {"grid", preset("grid", "#000000", "#FFFFFF", false, false)},
  };
  return presets;
}

core::Json Palette::to_json() const {
  core::Json out = core::Json::object();
  out["version"] = PALETTE_SCHEMA_VERSION;
  core::Json list = core::Json::array();
  for (const Swatch& swatch : swatches) list.push_back(swatch.to_json());
  out["swatches"] = std::move(list);
  out["layout"] = layout.to_json();
  return out;
}

Palette Palette::from_json(const core::Json& value) {
  if (!value.is_object()) throw ValueError("Palette must be a JSON object");
  const core::Json* version = core::find_member(value, "version");
  if (version != nullptr) {
    // A missing version is accepted, and so are 1.0 and true. Null, text and other kinds are
    // refused. The float and boolean branches are tied to the number 1, so they must be revisited
    // whenever PALETTE_SCHEMA_VERSION changes.
    const bool one = version->is_number_integer() ? version->get<std::int64_t>() == PALETTE_SCHEMA_VERSION
                     : version->is_number_float() ? version->get<double>() == 1.0
                     : version->is_boolean()      ? version->get<bool>()
                                                  : false;
    if (!one) {
      throw ValueError("Unsupported palette schema version " + internal::value_text(*version) + ", expected " +
                       std::to_string(PALETTE_SCHEMA_VERSION));
    }
  }
  Palette palette;
  // Null swatches count as missing and give an empty palette; one bad entry throws and no palette
  // is returned.
  const core::Json& swatches = member_or_null(value, "swatches");
  if (!swatches.is_null()) {
    if (!swatches.is_array()) throw ValueError("Palette swatches must be a list");
    palette.swatches.reserve(swatches.size());
    for (std::size_t i = 0; i < swatches.size(); ++i) palette.swatches.push_back(Swatch::from_json(swatches[i], i));
  }
  palette.layout = LayoutSpec::from_json(member_or_null(value, "layout"));
  return palette;
}

// Returns columns, then rows. Up to six swatches stay in one row whatever the orientation. Beyond
// that, fewest empty cells wins, then the ratio of columns to rows nearest the aim. Seven wide
// swatches compare 4x2 (one empty, 0.4 off) with 2x4 (one empty, 1.1 off) and get 4x2; twelve get
// 4x3 when wide and 3x4 when tall.
std::pair<std::int64_t, std::int64_t> square_grid_shape(std::int64_t count, std::string_view orientation) {
  count = std::max<std::int64_t>(count, 0);
  if (count == 0) return {0, 0};
  if (count <= 6) return {count, 1};
  const bool tall = orientation == "tall";
  const std::int64_t widest = tall ? 3 : 4;
  const double aim = tall ? 0.625 : 1.6;
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  std::int64_t best_empty = 0;
  double best_distance = 0.0;
  for (std::int64_t rows = 2; rows <= count; ++rows) {
    const std::int64_t columns = ceil_div(count, rows);
    if (columns < 2 || columns > widest) continue;
    const std::int64_t empty = rows * columns - count;
    const double distance = std::abs(static_cast<double>(columns) / static_cast<double>(rows) - aim);
    // Rows only grow, so a strictly better score is needed to replace.
    if (!best || empty < best_empty || (empty == best_empty && distance < best_distance)) {
      best = std::pair{columns, rows};
      best_empty = empty;
      best_distance = distance;
    }
  }
  return best.value_or(std::pair{count, std::int64_t{1}});
}

std::int64_t studio_columns(std::int64_t count, std::int64_t requested_columns, std::string_view orientation) {
  // A request is capped at the count but never falls below 1, so callers can divide by the result
  // even when there are no swatches.
  if (requested_columns > 0) return std::max<std::int64_t>(1, std::min(requested_columns, count));
  if (count <= 3) return std::max<std::int64_t>(count, 1);
  const std::int64_t widest = orientation == "wide" ? 4 : 3;
  std::int64_t best = 2;
  std::int64_t best_empty = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t columns = 2; columns <= widest; ++columns) {
    const std::int64_t empty = (columns - count % columns) % columns;
    // The "<=" lets the wider grid win a tie. Five wide swatches leave 1, 1 and 3 cells empty in
    // 2, 3 and 4 columns, so the result is 3.
    if (empty <= best_empty) {
      best = columns;
      best_empty = empty;
    }
  }
  return best;
}

// The single-row limit applies only to "studio" when the swatches fit one row. With automatic
// columns, four swatches make one row of 4 when wide, but two rows of 2 when tall.
std::int64_t studio_swatch_height_maximum(std::string_view preset_name, std::int64_t count,
                                          std::int64_t requested_columns, std::string_view orientation) {
  if (preset_name == "studio" && count > 0 &&
      ceil_div(count, studio_columns(count, requested_columns, orientation)) == 1) {
    return MAX_SINGLE_ROW_SWATCH_HEIGHT_PERCENT;
  }
  return MAX_SWATCH_PERCENT;
}

LayoutSpec resolved_layout(const LayoutSpec& layout, std::int64_t count) {
  const auto found = PRESETS().find(layout.preset);
  if (found == PRESETS().end()) {
    throw ValueError("Unknown preset " + layout.preset + ". Available: " + joined_preset_names());
  }
  const LayoutSpec& base = found->second;
  const std::string orientation = layout.orientation == "tall" ? "tall" : "wide";
  CanvasSize canvas = base_size(orientation);
  if (is_square_grid(layout.preset) && count >= 1) {
    const auto [columns, rows] = square_grid_shape(count, orientation);
    const std::int64_t longest = std::max(canvas.width, canvas.height);
    // Cells are square and sized so that the longer side of the grid fills the longer canvas edge.
    // Eight wide swatches make 4x2, so a cell is 2048 / 4 = 512 and the canvas 2048x1024. The
    // MIN_EDGE floor can push a huge grid past MAX_EDGE, which check_edge then refuses unless
    // explicit sizes replace it.
    const std::int64_t cell = std::max<std::int64_t>(longest / std::max(columns, rows), MIN_EDGE);
    canvas = CanvasSize{columns * cell, rows * cell};
  }
  // Zero means unset. This must be settled before the height maximum, which depends on the number
  // of rows.
  const std::int64_t columns = layout.columns != 0 ? layout.columns : base.columns;
  const std::int64_t maximum = studio_swatch_height_maximum(layout.preset, count, columns, orientation);
  const auto percent = [](std::int64_t value, std::int64_t upper) {
    // Zero means 100 and anything below 25 is raised to 25. The upper bound must not be below 25,
    // since std::clamp is undefined for reversed bounds.
    return std::clamp<std::int64_t>(value == 0 ? 100 : value, 25, upper);
  };

  LayoutSpec out = base;
  out.orientation = orientation;
  out.width = layout.width != 0 ? layout.width : canvas.width;
  out.height = layout.height != 0 ? layout.height : canvas.height;
  out.background = layout.background.empty() ? base.background : layout.background;
  out.ink = layout.ink.empty() ? base.ink : layout.ink;
  out.title = layout.title;
  out.notes = layout.notes;
  out.show_hex = layout.show_hex.has_value() ? layout.show_hex : base.show_hex;
  out.show_names = layout.show_names.has_value() ? layout.show_names : base.show_names;
  out.columns = columns;
  out.swatch_width_percent = percent(layout.swatch_width_percent, MAX_SWATCH_PERCENT);
  out.swatch_height_percent = percent(layout.swatch_height_percent, maximum);
  // Checked after merging, so explicit sizes and computed ones meet the same limits.
  check_edge("width", out.width);
  check_edge("height", out.height);
  // Called only for the exception on a bad colour. The result is dropped, so background and ink
  // keep their given spelling, such as "#abc".
  normalize_hex(core::Json(out.background));
  normalize_hex(core::Json(out.ink));
  return out;
}

std::vector<Swatch> swatches_from_text(const core::Json& value) {
  std::string text = internal::value_text(value);
  // Commas and line breaks both separate entries, so a name cannot contain a comma: "#fff Salt,
  // #000 Coal" gives two swatches.
  std::replace(text.begin(), text.end(), ',', '\n');
  std::vector<Swatch> swatches;
  std::size_t start = 0;
  // The "<=" allows a last pass on an empty tail, which is skipped like any blank line. Empty text
  // therefore gives no swatches, and setting start to end + 1 ends the loop after the last line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = core::strip_text(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      auto [colour, name] = first_word(line);
      // The Swatch constructor validates the colour, so one line that does not start with a hex
      // colour makes the whole call throw.
      swatches.emplace_back(core::Json(colour), name);
    }
    start = end + 1;
  }
  return swatches;
}

}  // namespace tessary::creative
