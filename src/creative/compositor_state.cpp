/*
 * Turns compositor JSON into a validated state and writes it back. Reading starts in
 * CompositorState::from_dict, which settles version and canvas and hands each entry of the layer
 * list to Layer::from_dict; that in turn calls the readers for text, fill, effects and
 * perspective, built on the small field helpers at the top. A value that breaks a rule ends the
 * whole read with a ValueError, so no half-read state is returned. The to_dict methods write the
 * normalised values (folded angles, lower-case colours, sorted stops), not the original input.
 * check_state_limits stands apart: it looks at raw JSON and is not called by from_dict.
 */
#include "creative/compositor_state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "creative/paint_document.hpp"
#include "graph/storyboard_ports.hpp"

namespace tessary::creative {
namespace {

using core::Json;

[[noreturn]] void refuse(const std::string& message) { throw ValueError(message); }

// The field readers below take the member (null pointer when absent) and
// return the validated value; `label` names the field in messages.

double finite_number(const Json& value, const std::string& label) {
  // The conversion decides what counts as a number; a NaN or infinity it lets through is stopped
  // on the next line, so the range checks built on this helper can use plain comparisons.
  const double number = core::float_of(value);
  if (!std::isfinite(number)) refuse("Layer " + label + " must be a finite number");
  return number;
}

double finite_or(const Json* value, double fallback, const std::string& label) {
  // Only an absent member takes the fallback. An explicit JSON null is a given value and goes to
  // the conversion; optional_number is the reader that treats null as "not set".
  return value == nullptr ? fallback : finite_number(*value, label);
}

double positive_or(const Json* value, double fallback, const std::string& label) {
  const double number = finite_or(value, fallback, label);
  // Zero is refused along with negatives. The fallback passes through the same test, so it has to
  // be positive too.
  if (!(number > 0.0)) refuse("Layer " + label + " must be greater than zero");
  return number;
}

double unit_number(const Json& value, const std::string& label) {
  const double number = finite_number(value, label);
  // Both ends are allowed. NaN would slip through these two comparisons, as each is false for it,
  // which is why finite_number has to run first.
  if (number < 0.0 || number > 1.0) refuse("Layer " + label + " must be between 0 and 1");
  return number;
}

double unit_or(const Json* value, double fallback, const std::string& label) {
  return value == nullptr ? fallback : unit_number(*value, label);
}

std::optional<double> optional_number(const Json* value, const std::string& label) {
  // Null counts as absent here because to_dict writes an unset optional as null, and that output
  // must read back as unset.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return finite_number(*value, label);
}

// An integer within [low, high], or nothing when the value lies outside it,
// however far (an infinity or a number past the 64-bit range included).
// Text that is no integer raises the conversion's own error.
std::optional<std::int64_t> bounded_integer(const Json& value, std::int64_t low, std::int64_t high) {
  // Infinity is answered before the conversion, so the caller can report its own range message
  // instead of a conversion error.
  if (value.is_number_float() && std::isinf(value.get<double>())) return std::nullopt;
  std::int64_t number = 0;
  try {
    number = core::int_of(value);
  } catch (const ValueError& error) {
    // The match is on the exact message text of core::int_of. If that wording changes, a huge
    // number raises the raw conversion error instead of counting as out of bounds.
    if (std::string_view(error.what()) == "integer out of range") return std::nullopt;
    throw;
  }
  if (number < low || number > high) return std::nullopt;
  return number;
}

// Returns nine characters in lower case: "#A1B2C3" becomes "#a1b2c3ff", opaque because no alpha
// was given, and "#A1B2C380" becomes "#a1b2c380". The fallback is returned as it stands, so
// callers must pass it in that final form.
std::string color_or(const Json* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  std::string text = core::ascii_lower(core::text_of(*value));
  if (text.size() == 7 && text[0] == '#') text += "ff";
  const bool valid = text.size() == 9 && text[0] == '#' &&
                     std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!valid) refuse("Layer text color must be #RRGGBBAA");
  return text;
}

std::string text_or(const Json* value, std::string_view fallback) {
  return value == nullptr ? std::string(fallback) : core::text_of(*value);
}

bool flag_or(const Json* value, bool fallback) { return value == nullptr ? fallback : core::json_truthy(*value); }

// Degrees folded into [0, 360). A tiny negative angle folds to a sum that
// rounds to 360 itself, which is 0.
double folded_degrees(double degrees) {
  // fmod keeps the sign of its input: 725 gives 5, while -90 stays -90 and needs the added turn to
  // become 270. An input of -360 gives -0.0, which the last line turns into plain 0.
  double folded = std::fmod(degrees, 360.0);
  if (folded < 0.0) folded += 360.0;
  if (folded >= 360.0) folded = 0.0;
  return folded + 0.0;  // no negative zero
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted; the test order keeps
    // count unchanged for them. The cut falls on the first byte of the character after the limit,
    // so "aéb" with limit 2 returns "aé" whole and never splits a sequence.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  }
  return text;
}

template <std::size_t N>
bool is_one_of(const std::string& text, const std::array<std::string_view, N>& choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// The index in BLEND_MODES is the enum value, so the table and BlendMode must stay in the same
// order. blend_mode_text relies on the same pairing in the other direction.
std::optional<BlendMode> blend_mode_of(const std::string& text) {
  for (std::size_t i = 0; i < BLEND_MODES.size(); ++i) {
    if (BLEND_MODES[i] == text) return static_cast<BlendMode>(i);
  }
  return std::nullopt;
}

// Refuses keys outside `fields` with "<prefix> unknown fields: a, b".
template <std::size_t N>
void refuse_unknown_keys(const Json& payload, const std::array<std::string_view, N>& fields,
                         const std::string& prefix) {
  // The sorted set gives the names in alphabetical order, so the message does not depend on the
  // order of keys in the payload. All unknown keys are gathered first and reported together.
  std::set<std::string> unknown;
  for (const auto& item : payload.items()) {
    if (std::find(fields.begin(), fields.end(), item.key()) == fields.end()) unknown.insert(item.key());
  }
  if (unknown.empty()) return;
  std::string names;
  for (const auto& name : unknown) names += (names.empty() ? "" : ", ") + name;
  refuse(prefix + " unknown fields: " + names);
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// These field lists are the keys a reader accepts. A new field has to go in here as well as in
// from_dict and to_dict, or a saved document is refused as having an unknown field when it is
// loaded again. Raise the array size with it: too large a size leaves an empty name at the end,
// which would accept the key "".
constexpr std::array<std::string_view, 17> TEXT_FIELDS = {
    "content",      "font_family", "font_size",      "weight",     "italic",      "color",
    "align",        "line_height", "letter_spacing", "wrap_width", "box_height",  "box_offset_x",
    "box_offset_y", "frame_width", "frame_height",   "wrap_mode",  "input_driven"};
constexpr std::array<std::string_view, 11> EFFECT_FIELDS = {
    "shadow_enabled", "shadow_color", "shadow_offset_x", "shadow_offset_y", "shadow_blur",   "shadow_blend_mode",
    "shadow_opacity", "glow_enabled", "glow_color",      "glow_radius",     "glow_intensity"};
constexpr std::array<std::string_view, 4> FILL_FIELDS = {"mode", "color", "angle", "stops"};
constexpr std::array<std::string_view, 3> STOP_FIELDS = {"id", "position", "color"};
constexpr std::array<std::string_view, 26> LAYER_FIELDS = {
    "layer_id", "kind",    "source",   "text",     "fill",        "effects", "adjustment", "clipped", "paint",
    "mask",     "name",    "locked",   "group_id", "perspective", "pivot",   "storyboard", "x",       "y",
    "scale",    "stretch", "rotation", "flip_h",   "flip_v",      "opacity", "blend_mode", "visible"};
constexpr std::array<std::string_view, 6> LAYER_KINDS = {"image", "text", "color", "adjustment", "storyboard", "paint"};
constexpr std::array<std::string_view, 3> WRAP_MODES = {"words", "anywhere", "manual"};
constexpr std::array<std::string_view, 2> FILL_MODES = {"solid", "gradient"};

// The settings payload as an object to read, or null for the defaults.
const Json* settings_object(const Json& payload, const char* not_object, const std::string& unknown_prefix,
                            const auto& fields) {
  // The returned pointer refers to the caller's payload and owns nothing, so it is valid only as
  // long as that payload is.
  if (payload.is_null()) return nullptr;
  if (!payload.is_object()) refuse(not_object);
  refuse_unknown_keys(payload, fields, unknown_prefix);
  return &payload;
}

GradientStop stop_of(const Json& value, std::size_t index) {
  const std::string where = "Gradient stop " + std::to_string(index);
  if (!value.is_object()) refuse(where + " must be an object");
  refuse_unknown_keys(value, STOP_FIELDS, where + " has");
  GradientStop stop;
  stop.id = text_or(core::find_member(value, "id"), "");
  // A missing or empty id is made from the stop's place in the payload, before sorting. The second
  // stop given becomes "stop-1" even if its position later moves it to the front.
  if (stop.id.empty()) stop.id = "stop-" + std::to_string(index);
  stop.position = unit_or(core::find_member(value, "position"), 0.0, "gradient stop position");
  stop.color = color_or(core::find_member(value, "color"), "#000000ff");
  return stop;
}

}  // namespace

// Indexes the table without a bounds check, so the mode must be a real enumerator. The readers
// here guarantee that by taking modes only from blend_mode_of.
std::string_view blend_mode_text(BlendMode mode) noexcept { return BLEND_MODES[static_cast<std::size_t>(mode)]; }

// Parsed once on first use and shared by reference afterwards, so a caller that wants to edit it
// needs its own copy. Version 4 is also what written_version gives for a state without layers; the
// "sources" member is neither read by from_dict nor written by to_dict.
const Json& DEFAULT_STATE() {
  static const Json state = core::parse_json(
      R"({"version": 4, "canvas": {"width": 1024, "height": 1024, "background": [0, 0, 0, 0]}, "layers": [], )"
      R"("sources": {}})");
  return state;
}

TextSettings TextSettings::from_dict(const Json& payload) {
  TextSettings out;
  const Json* p = settings_object(payload, "Layer text settings must be an object", "Layer text has", TEXT_FIELDS);
  // A null payload returns the struct's own member defaults, while an object with missing keys
  // gets the fallbacks written below. A changed default therefore has to be considered in both
  // places.
  if (p == nullptr) return out;
  const auto get = [p](std::string_view key) { return core::find_member(*p, key); };
  out.content = text_or(get("content"), "Text");
  out.font_family = text_or(get("font_family"), DEFAULT_FONT_FAMILY);
  // An empty family name is treated like a missing one, so font_family is never empty after
  // reading.
  if (out.font_family.empty()) out.font_family = std::string(DEFAULT_FONT_FAMILY);
  out.font_size = positive_or(get("font_size"), 0.1, "text font_size");
  if (const Json* weight = get("weight")) {
    const auto number = bounded_integer(*weight, 100, 900);
    if (!number) refuse("Layer text weight must be between 100 and 900");
    out.weight = *number;
  }
  out.italic = flag_or(get("italic"), false);
  out.color = color_or(get("color"), "#ffffffff");
  out.align = text_or(get("align"), "left");
  if (!is_one_of(out.align, TEXT_ALIGNMENTS)) refuse("Unknown text alignment " + out.align);
  out.line_height = positive_or(get("line_height"), 1.2, "text line_height");
  out.letter_spacing = finite_or(get("letter_spacing"), 0.0, "text letter_spacing");
  if (out.letter_spacing < -0.25 || out.letter_spacing > 1.0) {
    refuse("Layer text letter_spacing must be between -0.25 and 1");
  }
  out.wrap_width = unit_or(get("wrap_width"), 0.65, "text wrap_width");
  // unit_or accepts 0, but a zero width leaves no room for text, so the usable range is above 0 up
  // to 1.
  if (!(out.wrap_width > 0.0)) refuse("Layer text wrap_width must be greater than zero");
  out.box_height = optional_number(get("box_height"), "text box_height");
  // Checks box and frame sizes for the same range as wrap_width, above 0 up to 1, but lets an
  // unset value pass. optional_number has already ruled out NaN and infinity.
  const auto check_extent = [](const std::optional<double>& value, const std::string& field) {
    if (!value) return;
    if (*value < 0.0 || *value > 1.0) refuse("Layer text " + field + " must be between 0 and 1");
    if (!(*value > 0.0)) refuse("Layer text " + field + " must be greater than zero");
  };
  check_extent(out.box_height, "box_height");
  out.box_offset_x = finite_or(get("box_offset_x"), 0.0, "text box_offset_x");
  out.box_offset_y = finite_or(get("box_offset_y"), 0.0, "text box_offset_y");
  out.frame_width = optional_number(get("frame_width"), "text frame_width");
  out.frame_height = optional_number(get("frame_height"), "text frame_height");
  check_extent(out.frame_width, "frame_width");
  check_extent(out.frame_height, "frame_height");
  out.wrap_mode = text_or(get("wrap_mode"), "words");
  if (!is_one_of(out.wrap_mode, WRAP_MODES)) refuse("Unknown text wrap mode " + out.wrap_mode);
  out.input_driven = flag_or(get("input_driven"), false);
  return out;
}

Json TextSettings::to_dict() const {
  Json out = Json::object();
  out["content"] = content;
  out["font_family"] = font_family;
  out["font_size"] = font_size;
  out["weight"] = weight;
  out["italic"] = italic;
  out["color"] = color;
  out["align"] = align;
  out["line_height"] = line_height;
  out["letter_spacing"] = letter_spacing;
  out["wrap_width"] = wrap_width;
  out["box_height"] = optional_json(box_height);
  out["box_offset_x"] = box_offset_x;
  out["box_offset_y"] = box_offset_y;
  out["frame_width"] = optional_json(frame_width);
  out["frame_height"] = optional_json(frame_height);
  out["wrap_mode"] = wrap_mode;
  out["input_driven"] = input_driven;
  return out;
}

// Reads shadow and glow values even when their flags are off, so a switched-off effect keeps its
// settings, and an invalid value is refused whether or not the effect is shown.
EffectSettings EffectSettings::from_dict(const Json& payload) {
  EffectSettings out;
  const Json* p = settings_object(payload, "Layer effects must be an object", "Layer effects have", EFFECT_FIELDS);
  if (p == nullptr) return out;
  const auto get = [p](std::string_view key) { return core::find_member(*p, key); };
  out.shadow_enabled = flag_or(get("shadow_enabled"), false);
  out.shadow_color = color_or(get("shadow_color"), "#000000cc");
  out.shadow_offset_x = finite_or(get("shadow_offset_x"), 0.02, "shadow_offset_x");
  out.shadow_offset_y = finite_or(get("shadow_offset_y"), 0.02, "shadow_offset_y");
  if (std::abs(out.shadow_offset_x) > 0.5 || std::abs(out.shadow_offset_y) > 0.5) {
    refuse("Layer shadow offsets must be between -0.5 and 0.5");
  }
  out.shadow_blur = finite_or(get("shadow_blur"), 0.02, "shadow_blur");
  if (out.shadow_blur < 0.0) refuse("Layer shadow_blur must be zero or greater");
  // A blur that is too large is lowered, not refused: 0.2 is stored as 0.05 and written back that
  // way. Negative blurs and an out-of-range glow_radius, by contrast, raise an error.
  out.shadow_blur = std::min(out.shadow_blur, 0.05);
  const std::string shadow_mode = text_or(get("shadow_blend_mode"), "normal");
  const auto mode = blend_mode_of(shadow_mode);
  if (!mode) refuse("Unknown shadow blend mode " + shadow_mode);
  out.shadow_blend_mode = *mode;
  out.shadow_opacity = unit_or(get("shadow_opacity"), 1.0, "shadow_opacity");
  out.glow_enabled = flag_or(get("glow_enabled"), false);
  out.glow_color = color_or(get("glow_color"), "#a66cffff");
  out.glow_radius = finite_or(get("glow_radius"), 0.03, "glow_radius");
  if (out.glow_radius < 0.0 || out.glow_radius > 0.25) refuse("Layer glow_radius must be between 0 and 0.25");
  out.glow_intensity = finite_or(get("glow_intensity"), 1.0, "glow_intensity");
  if (out.glow_intensity < 0.0 || out.glow_intensity > 4.0) refuse("Layer glow intensity must be between 0 and 4");
  return out;
}

Json EffectSettings::to_dict() const {
  Json out = Json::object();
  out["shadow_enabled"] = shadow_enabled;
  out["shadow_color"] = shadow_color;
  out["shadow_offset_x"] = shadow_offset_x;
  out["shadow_offset_y"] = shadow_offset_y;
  out["shadow_blur"] = shadow_blur;
  out["shadow_blend_mode"] = blend_mode_text(shadow_blend_mode);
  out["shadow_opacity"] = shadow_opacity;
  out["glow_enabled"] = glow_enabled;
  out["glow_color"] = glow_color;
  out["glow_radius"] = glow_radius;
  out["glow_intensity"] = glow_intensity;
  return out;
}

FillSettings FillSettings::from_dict(const Json& payload) {
  FillSettings out;
  const Json* p = settings_object(payload, "Layer fill must be an object", "Layer fill has", FILL_FIELDS);
  if (p == nullptr) return out;
  const auto get = [p](std::string_view key) { return core::find_member(*p, key); };
  out.mode = text_or(get("mode"), "solid");
  if (!is_one_of(out.mode, FILL_MODES)) refuse("Unknown colour-box fill mode " + out.mode);
  out.color = color_or(get("color"), "#ffffffff");
  out.angle = folded_degrees(finite_or(get("angle"), 0.0, "fill angle"));
  // An absent, null or empty list keeps the stops the struct starts with. Only a list with entries
  // replaces them, which is why the starting stops are cleared first instead of being appended to.
  if (const Json* stops = get("stops"); stops != nullptr && !stops->is_null()) {
    if (!stops->is_array()) refuse("Layer fill stops must be a list");
    if (!stops->empty()) {
      out.stops.clear();
      for (std::size_t i = 0; i < stops->size(); ++i) out.stops.push_back(stop_of((*stops)[i], i));
      // Sorting by position puts the gradient in order for its readers. The sort is stable, so two
      // stops at the same position keep their given order and with it which colour comes first at
      // that point.
      std::stable_sort(out.stops.begin(), out.stops.end(),
                       [](const GradientStop& a, const GradientStop& b) { return a.position < b.position; });
    }
  }
  return out;
}

Json FillSettings::to_dict() const {
  Json out = Json::object();
  out["mode"] = mode;
  out["color"] = color;
  out["angle"] = angle;
  Json list = Json::array();
  for (const auto& stop : stops)
    list.push_back(Json{{"id", stop.id}, {"position", stop.position}, {"color", stop.color}});
  out["stops"] = std::move(list);
  return out;
}

// Returns nothing for null, otherwise four corners inside the unit square that form a convex frame
// in one fixed direction. Any malformed corner gives the same message, including one whose number
// conversion fails.
std::optional<Perspective> normalize_perspective(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() != 4) refuse("Perspective needs four corners");
  Perspective corners;
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& corner = value[i];
    if (!corner.is_array() || corner.size() != 2) refuse("Invalid perspective corner");
    double xy[2];
    for (std::size_t axis = 0; axis < 2; ++axis) {
      try {
        xy[axis] = core::float_of(corner[axis]);
      } catch (const Error&) {
        refuse("Invalid perspective corner");
      }
      if (!std::isfinite(xy[axis])) refuse("Invalid perspective corner");
    }
    // Corners are moved into the frame before the shape is tested, so a frame that collapses
    // through clamping is refused below.
    corners[i] = {std::clamp(xy[0], 0.0, 1.0), std::clamp(xy[1], 0.0, 1.0)};
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = corners[i];
    const auto& b = corners[(i + 1) % 4];
    const auto& c = corners[(i + 2) % 4];
    // Cross product of two neighbouring edges, positive when the outline turns the expected way.
    // For (0,0), (1,0), (1,1), (0,1) each turn is 1; the same corners listed backwards give -1 and
    // are refused.
    const double turn = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    // The threshold also rejects nearly flat corners and tiny frames: a square of side 0.1 gives
    // 0.01 and passes, one of side 0.05 gives 0.0025 and fails. Requiring all four turns to be
    // positive rules out crossed and dented outlines.
    if (!(turn >= 0.005)) refuse("Keep perspective corners in a convex frame");
  }
  return corners;
}

Layer Layer::with_id(std::string layer_id) {
  Layer layer;
  layer.layer_id = std::move(layer_id);
  // Starts with an empty object, not a null pointer, so a layer built here has an adjustment to
  // read even when none was given.
  layer.adjustment = std::make_shared<const Json>(Json::object());
  return layer;
}

Layer Layer::from_dict(const Json& payload, std::size_t index) {
  const std::string where = "Layer " + std::to_string(index);
  if (!payload.is_object()) refuse(where + " is not an object");
  const Json* id = core::find_member(payload, "layer_id");
  // The id is checked before the unknown keys, so a layer lacking one is reported for that first.
  if (id == nullptr || core::text_of(*id).empty()) refuse(where + " has no layer_id");
  refuse_unknown_keys(payload, LAYER_FIELDS, where + " has");
  const auto get = [&payload](std::string_view key) { return core::find_member(payload, key); };
  // Stands in for absent members, so the nested readers take a reference and treat "missing" and
  // "null" alike. It is static because the returned reference must outlive the lambda call.
  static const Json kNull;
  const auto get_or_null = [&](std::string_view key) -> const Json& {
    const Json* value = get(key);
    return value == nullptr ? kNull : *value;
  };

  Layer out = with_id(core::text_of(*id));
  out.kind = text_or(get("kind"), "image");
  if (!is_one_of(out.kind, LAYER_KINDS)) refuse("Unknown layer kind " + out.kind);
  out.source = text_or(get("source"), "");
  out.text = TextSettings::from_dict(get_or_null("text"));
  out.fill = FillSettings::from_dict(get_or_null("fill"));
  out.effects = EffectSettings::from_dict(get_or_null("effects"));
  if (const Json* adjustment = get("adjustment"); adjustment != nullptr && !adjustment->is_null()) {
    out.adjustment = std::make_shared<const Json>(*adjustment);
  }
  out.clipped = flag_or(get("clipped"), false);
  // The normaliser returns null when there is nothing to keep, and the pointer then stays empty;
  // to_dict and written_version take an empty pointer as "no paint". The mask below follows the
  // same rule, with the flag set to true.
  if (Json paint = normalize_paint(get_or_null("paint"), false); !paint.is_null()) {
    out.paint = std::make_shared<const Json>(std::move(paint));
  }
  if (Json mask = normalize_paint(get_or_null("mask"), true); !mask.is_null()) {
    out.mask = std::make_shared<const Json>(std::move(mask));
  }
  out.name = first_characters(text_or(get("name"), ""), 200);
  out.locked = flag_or(get("locked"), false);
  out.group_id = first_characters(text_or(get("group_id"), ""), 200);
  out.perspective = normalize_perspective(get_or_null("perspective"));
  // A null or otherwise falsy pivot means none is set. A pivot that gives only one axis gets 0.5
  // for the other.
  if (const Json* pivot = get("pivot"); pivot != nullptr && core::json_truthy(*pivot)) {
    if (!pivot->is_object()) refuse("Layer pivot must be an object");
    out.pivot = Pivot{unit_or(core::find_member(*pivot, "x"), 0.5, "pivot x"),
                      unit_or(core::find_member(*pivot, "y"), 0.5, "pivot y")};
  }
  // The member is a known key for every layer, but only this kind reads it; on other kinds it is
  // dropped and not written back.
  if (out.kind == "storyboard") {
    out.storyboard = std::make_shared<const Json>(graph::normalize_storyboard(get_or_null("storyboard")));
  }
  out.x = finite_or(get("x"), 0.5, "x");
  out.y = finite_or(get("y"), 0.5, "y");
  out.scale = positive_or(get("scale"), 1.0, "scale");
  out.stretch = positive_or(get("stretch"), 1.0, "stretch");
  out.rotation = folded_degrees(finite_or(get("rotation"), 0.0, "rotation"));
  out.flip_h = flag_or(get("flip_h"), false);
  out.flip_v = flag_or(get("flip_v"), false);
  out.opacity = unit_or(get("opacity"), 1.0, "opacity");
  const std::string mode = text_or(get("blend_mode"), "normal");
  if (const auto blend = blend_mode_of(mode)) {
    out.blend_mode = *blend;
  } else if (is_one_of(mode, NOT_IMPLEMENTED_MODES)) {
    refuse("Blend mode " + mode +
           " is not implemented. Non-separable modes need a colour-model pass that this node does not do.");
  } else {
    refuse("Unknown blend mode " + mode);
  }
  out.visible = flag_or(get("visible"), true);
  return out;
}

// Optional parts (paint, mask, name, lock, group, perspective, pivot) are left out when unset, and
// from_dict reads their absence as the same unset state. The remaining fields are written even at
// their defaults.
Json Layer::to_dict() const {
  Json out = Json::object();
  out["layer_id"] = layer_id;
  out["kind"] = kind;
  out["source"] = source;
  out["text"] = text.to_dict();
  out["fill"] = fill.to_dict();
  out["effects"] = effects.to_dict();
  out["adjustment"] = adjustment ? *adjustment : Json::object();
  out["clipped"] = clipped;
  if (paint) out["paint"] = *paint;
  if (mask) out["mask"] = *mask;
  if (!name.empty()) out["name"] = name;
  if (locked) out["locked"] = true;
  if (!group_id.empty()) out["group_id"] = group_id;
  if (perspective) {
    Json corners = Json::array();
    for (const auto& corner : *perspective) corners.push_back(Json::array({corner.x, corner.y}));
    out["perspective"] = std::move(corners);
  }
  if (pivot) out["pivot"] = Json{{"x", pivot->x}, {"y", pivot->y}};
  if (kind == "storyboard" && storyboard) out["storyboard"] = *storyboard;
  out["x"] = x;
  out["y"] = y;
  out["scale"] = scale;
  out["stretch"] = stretch;
  out["rotation"] = rotation;
  out["flip_h"] = flip_h;
  out["flip_v"] = flip_v;
  out["opacity"] = opacity;
  out["blend_mode"] = blend_mode_text(blend_mode);
  out["visible"] = visible;
  return out;
}

CompositorState CompositorState::from_dict(const Json& payload) {
  if (!payload.is_object()) refuse("Compositor state must be a JSON object");
  // The version read here only gates acceptance and the version-1 step below; it is not kept in
  // the state, and to_dict works out a new one from the content.
  std::int64_t version = LAYERS_SCHEMA_VERSION;
  if (const Json* raw = core::find_member(payload, "version")) {
    const auto number = bounded_integer(*raw, 1, 6);
    if (!number) {
      refuse("Unsupported compositor schema version " + (raw->is_string() ? raw->get<std::string>() : raw->dump()) +
             ", expected 5");
    }
    version = *number;
  }
  // Static so that the pointers redirected to them below stay valid and no per-call object is
  // needed.
  static const Json EMPTY_OBJECT = Json::object();
  static const Json EMPTY_LIST = Json::array();
  const Json* canvas = core::find_member(payload, "canvas");
  if (canvas == nullptr || (canvas->is_null() || (canvas->is_object() && canvas->empty()))) canvas = &EMPTY_OBJECT;
  if (!canvas->is_object()) refuse("Compositor canvas must be an object");
  const Json* layers = core::find_member(payload, "layers");
  if (layers == nullptr || layers->is_null()) layers = &EMPTY_LIST;
  if (!layers->is_array()) refuse("Compositor layers must be a list");

  CompositorState out;
  for (const char* edge : {"width", "height"}) {
    std::int64_t value = DEFAULT_CANVAS;
    if (const Json* raw = core::find_member(*canvas, edge)) {
      const auto number = bounded_integer(*raw, MIN_CANVAS, MAX_CANVAS);
      // The limits are spelled out in the message, so it has to follow MIN_CANVAS and MAX_CANVAS
      // when they change.
      if (!number) refuse(std::string("Canvas ") + edge + " must be between 8 and 16384");
      value = *number;
    }
    (std::string_view(edge) == "width" ? out.width : out.height) = value;
  }
  if (const Json* background = core::find_member(*canvas, "background")) {
    constexpr const char* MESSAGE = "Background must be four 0..255 BGRA channels";
    if (!background->is_array() || background->size() != 4) refuse(MESSAGE);
    for (std::size_t i = 0; i < 4; ++i) {
      const auto channel = bounded_integer((*background)[i], 0, 255);
      if (!channel) refuse(MESSAGE);
      out.background[i] = static_cast<int>(*channel);
    }
  }

  out.layers.reserve(layers->size());
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const Json& raw = (*layers)[i];
    // Version-1 documents predate layer kinds: every layer was an image.
    if (version == 1 && raw.is_object() && !raw.contains("kind")) {
      Json migrated = raw;
      migrated["kind"] = "image";
      out.layers.push_back(Layer::from_dict(migrated, i));
    } else {
      out.layers.push_back(Layer::from_dict(raw, i));
    }
  }
  // The keys are views into the ids held by out.layers, so the list must not grow or change while
  // this map is in use.
  std::unordered_map<std::string_view, int> counts;
  for (const auto& layer : out.layers) ++counts[layer.layer_id];
  // A second pass in layer order makes the message name the first duplicated id from the bottom of
  // the list, independent of the map's order.
  for (const auto& layer : out.layers) {
    if (counts[layer.layer_id] > 1) refuse("Duplicate layer_id " + layer.layer_id);
  }
  return out;
}

// Applies the paint limits to raw JSON without building a state. Wrong shapes are passed over
// silently, since refusing those is the work of from_dict.
void check_state_limits(const Json& payload) {
  const Json* layers = payload.is_object() ? core::find_member(payload, "layers") : nullptr;
  if (layers == nullptr || !layers->is_array()) return;
  for (const Json& layer : *layers) {
    if (!layer.is_object()) continue;
    if (const Json* paint = core::find_member(layer, "paint")) check_paint_limits(*paint);
    if (const Json* mask = core::find_member(layer, "mask")) check_paint_limits(*mask);
  }
}

// Picks the version from what the layers contain. Paint is tested first, so a state with both a
// storyboard and a masked image is written as 6, not 5. Each result lies in the 1 to 6 range that
// from_dict accepts.
int CompositorState::written_version() const {
  const bool painted = std::any_of(layers.begin(), layers.end(), [](const Layer& layer) {
    return layer.paint || layer.mask || layer.kind == "paint";
  });
  if (painted) return 6;
  const bool storyboard =
      std::any_of(layers.begin(), layers.end(), [](const Layer& layer) { return layer.kind == "storyboard"; });
  return storyboard ? 5 : 4;
}

Json CompositorState::to_dict() const {
  Json out = Json::object();
  out["version"] = written_version();
  out["canvas"] = Json{{"width", width},
                       {"height", height},
                       {"background", Json::array({background[0], background[1], background[2], background[3]})}};
  Json list = Json::array();
  for (const auto& layer : layers) list.push_back(layer.to_dict());
  out["layers"] = std::move(list);
  return out;
}

}  // namespace tessary::creative
