/*
 * Turns a JSON paint or mask document into its normalized form in two passes. The first,
 * check_paint_limits, walks the document and its chain of bases and counts without copying. The
 * second, normalized_document, builds a fresh tree from the values and leaves the input untouched.
 * It follows the pointers to strokes and points without testing them, because the first pass has
 * shown that they exist, so it must not run on a document that has not been checked. Optional
 * words and colours fall back to defaults, while malformed points, unknown shape kinds and
 * non-finite numbers throw ValueError.
 */
#include "creative/paint_document.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/value.hpp"

namespace tessary::creative {
namespace {

constexpr const char* DEFAULT_STROKE_COLOR = "#202027";
constexpr const char* DEFAULT_SHAPE_COLOR = "#000000ff";

// Being noreturn, it lets callers go on to dereference a pointer right after the test that refuses
// a null one.
[[noreturn]] void refuse(const char* message) { throw ValueError(message); }

// The finite test must come before the clamp: std::clamp would turn infinity into a bound and let
// NaN through into the document.
double finite_clamped(double number, double low, double high) {
  if (!std::isfinite(number)) refuse("Brush values must be finite");
  return std::clamp(number, low, high);
}

// The member `key` as a clamped double, `fallback` when the member is absent.
double number_member(const core::Json& object, std::string_view key, double fallback, double low, double high) {
  // The fallback is returned without clamping, so a caller has to pass one that lies inside its
  // own range.
  const auto* found = core::find_member(object, key);
  if (found == nullptr) return fallback;
  return finite_clamped(core::float_of(*found), low, high);
}

// The digit count leaves out the "#", so 6 means a text of seven characters. A null pointer stands
// for an absent member and gives false. Both letter cases pass, and callers keep the text as
// written.
bool is_hex_color(const core::Json* value, std::size_t digits) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() != digits + 1 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The member as text when it is one of `choices`, else the first choice.
template <std::size_t N>
std::string word_member(const core::Json& object, std::string_view key, const std::string_view (&choices)[N]) {
  // The match is exact and case-sensitive: with the stroke modes, "Erase" becomes "paint", the
  // first choice.
  if (const core::Json* value = core::find_member(object, key); value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    for (const auto choice : choices) {
      if (text == choice) return text;
    }
  }
  return std::string(choices[0]);
}

// An unknown kind is refused here, unlike the words read by word_member, which fall back to a
// default.
core::Json normalized_shape(const core::Json& shape) {
  static constexpr std::string_view KINDS[] = {"rectangle", "ellipse", "line"};
  if (!shape.is_object()) refuse("Unknown paint shape");
  const core::Json* kind = core::find_member(shape, "kind");
  // The null and type tests have to come first, since get_ref throws the JSON library's own error
  // on a value that is not a string.
  if (kind == nullptr || !kind->is_string() ||
      std::find(std::begin(KINDS), std::end(KINDS), kind->get_ref<const std::string&>()) == std::end(KINDS)) {
    refuse("Unknown paint shape");
  }
  core::Json out = core::Json::object();
  out["kind"] = *kind;
  for (const char* key : {"fill", "stroke"}) {
    const core::Json* color = core::find_member(shape, key);
    // Eight digits are required, so a colour without its alpha pair is replaced as well: "#ff0000"
    // becomes opaque black, not opaque red.
    out[key] = is_hex_color(color, 8) ? *color : core::Json(DEFAULT_SHAPE_COLOR);
  }
  out["stroke_width"] = number_member(shape, "stroke_width", 0.0, 0.0, 0.5);
  return out;
}

// `regions` passed `check_paint_limits`.
core::Json normalized_regions(const core::Json& regions) {
  static constexpr std::string_view OPERATIONS[] = {"add", "subtract"};
  core::Json out = core::Json::array();
  for (const auto& region : regions) {
    const core::Json* points = core::find_member(region, "points");  // a list of 3 to 4,096 (the limits)
    core::Json pairs = core::Json::array();
    for (const auto& point : *points) {
      // Booleans pass as numbers, and members after the second are dropped. The range -2 to 3 lets
      // a polygon reach two surface sizes beyond either edge, so an x of 3.5 is stored as 3.0.
      if (!point.is_array() || point.size() < 2 || !(point[0].is_number() || point[0].is_boolean()) ||
          !(point[1].is_number() || point[1].is_boolean())) {
        refuse("Invalid selection points");
      }
      pairs.push_back(core::Json::array(
          {finite_clamped(core::float_of(point[0]), -2.0, 3.0), finite_clamped(core::float_of(point[1]), -2.0, 3.0)}));
    }
    core::Json normalized = core::Json::object();
    normalized["operation"] = word_member(region, "operation", OPERATIONS);
    normalized["points"] = std::move(pairs);
    out.push_back(std::move(normalized));
  }
  return out;
}

bool is_point_number(const core::Json& value) { return value.is_number() || value.is_boolean(); }

// `stroke` passed `check_paint_limits`: an object with a list of points.
core::Json normalized_stroke(const core::Json& stroke) {
  static constexpr std::string_view MODES[] = {"paint", "erase", "restore"};
  const core::Json* points = core::find_member(stroke, "points");

  core::Json out = core::Json::object();
  out["mode"] = word_member(stroke, "mode", MODES);
  const core::Json* color = core::find_member(stroke, "color");
  out["color"] = is_hex_color(color, 6) ? *color : core::Json(DEFAULT_STROKE_COLOR);
  // The lower bound keeps the size above zero; the value is a fraction of the surface's shorter
  // edge.
  out["size"] = number_member(stroke, "size", 0.01, 0.0001, 2.0);
  out["opacity"] = number_member(stroke, "opacity", 1.0, 0.0, 1.0);
  out["hardness"] = number_member(stroke, "hardness", 1.0, 0.0, 1.0);

  core::Json normalized_points = core::Json::array();
  // Space is reserved through the underlying array type because the JSON class itself has no
  // reserve, and a stroke may hold 20,000 points.
  normalized_points.get_ref<core::Json::array_t&>().reserve(points->size());
  for (const auto& point : *points) {
    // A third member is optional, but when present it must be a number. [0.5, 0.5] comes out as
    // [0.5, 0.5, 1.0], full pressure, and members after the third are dropped.
    if (!point.is_array() || point.size() < 2 || !is_point_number(point[0]) || !is_point_number(point[1]) ||
        (point.size() > 2 && !is_point_number(point[2]))) {
      refuse("Invalid brush point");
    }
    const double pressure = point.size() > 2 ? finite_clamped(core::float_of(point[2]), 0.0, 1.0) : 1.0;
    normalized_points.push_back(core::Json::array({finite_clamped(core::float_of(point[0]), -2.0, 3.0),
                                                   finite_clamped(core::float_of(point[1]), -2.0, 3.0), pressure}));
  }
  out["points"] = std::move(normalized_points);

  // Only the renderers that exist are kept; anything else draws with the
  // legacy renderer, which takes no taper.
  if (const core::Json* version = core::find_member(stroke, "render_version");
      version != nullptr && version->is_number()) {
    // Comparing as doubles accepts both 3 and 3.0, stored as the integer 3. Values such as 1, 2.5
    // or 5 leave the member out.
    const double number = version->get<double>();
    if (number == 2.0 || number == 3.0 || number == 4.0) out["render_version"] = static_cast<std::int64_t>(number);
  }
  // The test reads the output, not the input, so a rejected version also loses its taper. The
  // opacity mode is written as "stroke" whatever the input says.
  if (out.contains("render_version")) {
    out["taper"] = number_member(stroke, "taper", 0.0, 0.0, 1.0);
    out["opacity_mode"] = "stroke";
  }
  return out;
}

// The normalized form of a document that passed `check_paint_limits`.
core::Json normalized_document(const core::Json& raw, bool mask, int depth) {
  if (raw.is_null()) return nullptr;
  const core::Json* strokes = core::find_member(raw, "strokes");

  core::Json out = core::Json::object();
  // Clamped first, then truncated, so no width can overflow the integer.
  out["width"] = static_cast<std::int64_t>(number_member(raw, "width", 1024.0, 8.0, 16384.0));
  out["height"] = static_cast<std::int64_t>(number_member(raw, "height", 1024.0, 8.0, 16384.0));
  out["strokes"] = core::Json::array();  // filled last, after the cheaper checks

  if (const core::Json* shape = core::find_member(raw, "shape"); shape != nullptr && core::json_truthy(*shape)) {
    out["shape"] = normalized_shape(*shape);
  }
  // Null regions count as absent, but an empty list is kept. The difference shows when a mask is
  // drawn: absent regions start it fully revealed, an empty list fully hidden.
  if (const core::Json* regions = core::find_member(raw, "regions"); regions != nullptr && !regions->is_null()) {
    out["regions"] = normalized_regions(*regions);
  }
  if (const core::Json* base = core::find_member(raw, "base"); base != nullptr && !base->is_null()) {
    static constexpr std::string_view COMBINES[] = {"intersect", "add", "subtract"};
    // A base is normalized as a mask even below a paint document. The recursion ends because
    // check_paint_limits has already bounded the chain.
    out["base"] = normalized_document(*base, true, depth + 1);
    out["combine"] = word_member(raw, "combine", COMBINES);
  }
  // A feather that clamps to nothing is dropped, so that normalizing again
  // gives the same document.
  if (const core::Json* feather = core::find_member(raw, "region_feather"); feather != nullptr) {
    // Zero is skipped at once, and NaN differs from zero, so it still reaches the finite test and
    // is refused. A feather of 0.5 is stored as 0.1, while -1 clamps to 0 and is left out.
    const double value = core::float_of(*feather);
    if (value != 0.0) {
      const double clamped = finite_clamped(value, 0.0, 0.1);
      if (clamped != 0.0) out["region_feather"] = clamped;
    }
  }

  auto& normalized_strokes = out["strokes"].get_ref<core::Json::array_t&>();
  normalized_strokes.reserve(strokes->size());
  for (const auto& stroke : *strokes) normalized_strokes.push_back(normalized_stroke(stroke));

  if (mask) {
    const core::Json* enabled = core::find_member(raw, "enabled");
    const core::Json* invert = core::find_member(raw, "invert");
    // Just an explicit false disables a mask; an absent member, null or 0 leaves it enabled.
    // Inversion is the reverse and needs an explicit true.
    out["enabled"] = !(enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>());
    out["invert"] = invert != nullptr && invert->is_boolean() && invert->get<bool>();
    out["feather"] = number_member(raw, "feather", 0.0, 0.0, 0.1);
  }
  return out;
}

}  // namespace

// The order of the checks is the order in which normalizing meets them:
// strokes, regions, the base below, then the points of each stroke.
void check_paint_limits(const core::Json& raw, int depth) {
  // Tested before anything else at each level, which also bounds the recursion: depths 0 to 8 pass
  // and 9 is refused.
  if (depth > MAX_MASK_DEPTH) refuse("A mask supports at most eight combined selections");
  if (raw.is_null()) return;
  const core::Json* strokes = raw.is_object() ? core::find_member(raw, "strokes") : nullptr;
  if (strokes == nullptr || !strokes->is_array() || strokes->size() > MAX_PAINT_STROKES) {
    refuse("Paint must contain at most 2,000 strokes");
  }
  if (const core::Json* regions = core::find_member(raw, "regions"); regions != nullptr && !regions->is_null()) {
    if (!regions->is_array() || regions->size() > MAX_SELECTION_REGIONS) refuse("Selection supports up to 128 regions");
    for (const auto& region : *regions) {
      const core::Json* points = region.is_object() ? core::find_member(region, "points") : nullptr;
      if (points == nullptr || !points->is_array() || points->size() < MIN_SELECTION_POINTS ||
          points->size() > MAX_SELECTION_POINTS) {
        refuse("Invalid selection points");
      }
    }
  }
  if (const core::Json* base = core::find_member(raw, "base"); base != nullptr && !base->is_null()) {
    check_paint_limits(*base, depth + 1);
  }
  // The total starts afresh at each level, so the strokes of a base do not count against the
  // document above it.
  std::size_t total_points = 0;
  for (const auto& stroke : *strokes) {
    const core::Json* points = stroke.is_object() ? core::find_member(stroke, "points") : nullptr;
    // An empty list of points passes; such a stroke produces no dabs when drawn.
    if (points == nullptr || !points->is_array() || points->size() > MAX_STROKE_POINTS) refuse("Invalid brush stroke");
    total_points += points->size();
    if (total_points > MAX_PAINT_POINTS) refuse("Paint point limit exceeded");
  }
}

core::Json normalize_paint(const core::Json& raw, bool mask, int depth) {
  // The whole chain is counted before anything is copied, so an oversized base is refused before
  // work is spent on the levels above it.
  check_paint_limits(raw, depth);
  return normalized_document(raw, mask, depth);
}

}  // namespace tessary::creative
