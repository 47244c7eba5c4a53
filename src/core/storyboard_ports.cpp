/*
 * Checks storyboard documents field by field, fills in what they leave out, and derives three
 * named ports per frame. The default records for layout, style and image act as the schema:
 * checked_fields refuses keys they lack, and field_value_valid takes the expected type from the
 * default and the range, choices or colour form from the key's name. normalize_storyboard passes
 * one set of identities through normalize_frame for all frames, so duplicates are caught across
 * the board. storyboard_ports relies on a board normalized beforehand. Input that breaks a rule
 * ends in ValueError.
 */
#include "core/storyboard_ports.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"

namespace tessary::core {

namespace {

// ---------------------------------------------------------------------------
// Value checks (objects and lists arrive either thawed or frozen: they are
// read through object_pairs and list_items).

bool is_finite_number(const Value& value) {
  // Integers have no NaN or infinity, so only floats need the test. It must come before a range
  // check: NaN compares false with both ends, so `number < minimum || number > maximum` would let
  // it through.
  if (value.is_int()) return true;
  return value.is_float() && std::isfinite(value.as_float());
}

// Judges keys alone: an empty object passes, and a missing key is left for member_or to fill.
bool keys_within(const Pairs& pairs, std::initializer_list<std::string_view> allowed) {
  return std::all_of(pairs.begin(), pairs.end(), [&](const Member& member) {
    return std::find(allowed.begin(), allowed.end(), member.first) != allowed.end();
  });
}

// ---------------------------------------------------------------------------
// Field tables

struct Bounds {
  double minimum;
  double maximum;
};

// Explicit ranges, shared by the layout, style and image records.
const std::unordered_map<std::string_view, Bounds>& explicit_bounds() {
  // One flat table serves three record kinds, so a key has the same range wherever it appears, and
  // a field that needs another range needs another name. The string_view keys point at literals,
  // which outlive the table.
  static const std::unordered_map<std::string_view, Bounds> table = {
      // layout
      {"columns", {0, 24}},
      {"padding", {0, 0.25}},
      {"gap_x", {0, 0.25}},
      {"gap_y", {0, 0.25}},
      {"row_distance", {0, 512}},
      // image transform
      {"x", {-8, 8}},
      {"y", {-8, 8}},
      {"scale", {0, 32}},
      {"rotation", {-36000, 36000}},
      // style
      {"group_opacity", {0, 1}},
      {"group_border_width", {0, 512}},
      {"group_radius", {0, 8192}},
      {"background_opacity", {0, 1}},
      {"border_width", {0, 512}},
      {"radius", {0, 8192}},
      {"image_width", {0.05, 1}},
      {"image_height", {0.05, 1}},
      {"image_aspect", {0.1, 10}},
      {"number_start", {0, 9999}},
      {"number_padding", {1, 6}},
      {"frame_padding", {0, 512}},
      {"image_border_width", {0, 512}},
      {"image_radius", {0, 8192}},
      {"image_padding", {0, 512}},
      {"image_margin", {0, 512}},
      {"text_padding", {0, 256}},
      {"number_text_padding", {0, 256}},
      {"title_max_width", {0.05, 1}},
      {"description_max_width", {0.05, 1}},
      {"heading_max_width", {0.05, 1}},
      {"caption_max_width", {0.05, 1}},
      {"heading_side_padding", {0, 512}},
      {"heading_top_padding", {0, 512}},
      {"caption_side_padding", {0, 512}},
      {"caption_top_padding", {0, 512}},
      {"description_lines", {1, 20}},
  };
  return table;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An exact name wins over a suffix rule. title_line_height is not in the table, misses _size and
// _weight, and gets 0.5 to 4. With no result, field_value_valid applies no range at all, so a new
// numeric field needs a table entry or a fitting suffix.
std::optional<Bounds> bounds_of(std::string_view field) {
  const auto& table = explicit_bounds();
  if (auto it = table.find(field); it != table.end()) return it->second;
  if (ends_with(field, "_size")) return Bounds{1, 2048};
  if (ends_with(field, "_weight")) return Bounds{100, 900};
  if (ends_with(field, "_line_height")) return Bounds{0.5, 4};
  if (ends_with(field, "_spacing")) return Bounds{-0.25, 1};
  return std::nullopt;
}

bool whole_number_field(std::string_view field) {
  return field == "columns" || field == "number_start" || field == "number_padding" ||
         field == "description_lines";
}

using Choices = std::vector<std::string_view>;

// Points at a static list, so the result stays valid after the call; null means that no fixed
// choices apply. The lookup goes by name alone: the empty fit is listed for the image defaults,
// and the style's fit therefore accepts it as well.
const Choices* enumeration_of(std::string_view field) {
  static const Choices presets = {"auto_grid", "horizontal_strip", "vertical_strip", "contact_sheet"};
  static const Choices directions = {"rows", "columns"};
  static const Choices alignments = {"start", "center", "end", "stretch"};
  static const Choices fits = {"", "cover", "fit", "stretch"};
  static const Choices border_styles = {"solid", "dashed", "dotted"};
  static const Choices radius_modes = {"pixels", "percent"};
  static const Choices text_aligns = {"left", "center", "right"};
  static const Choices positions = {"above", "below", "hidden"};
  if (field == "preset") return &presets;
  if (field == "direction") return &directions;
  if (field == "alignment") return &alignments;
  if (field == "fit") return &fits;
  if (field == "border_style" || field == "group_border_style" || field == "image_border_style") {
    return &border_styles;
  }
  if (field == "radius_mode" || field == "image_radius_mode") return &radius_modes;
  if (field == "title_position" || field == "description_position") return &positions;
  if (ends_with(field, "_align")) return &text_aligns;
  return nullptr;
}

// Asked about text fields only, since numbers such as background_opacity are settled earlier.
// border_color matches by containing "color", title_background by its ending.
bool is_colour_field(std::string_view field) {
  return field.find("color") != std::string_view::npos || ends_with(field, "background");
}

// Exactly '#' and eight hex digits of either case: #202027ff passes, while #fff and #202027 fail.
// The size test comes first because text[0] and the range after it depend on it.
bool is_colour(std::string_view text) {
  if (text.size() != 9 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// line_height and spacing are Values so that a role can give either an integer or a float: number
// has line height 1 and spacing 0.2, title has 1.2 and 0.
struct TypographyDefaults {
  const char* font;
  std::int64_t size;
  std::int64_t weight;
  Value line_height;
  Value spacing;
  const char* align;
  const char* color;
};

// Builds each key from the role and a suffix, so "title" gives title_font through title_color.
// bounds_of, enumeration_of and is_colour_field find their rules by these suffixes, so renaming
// one here silently drops or changes its check. Without with_background the caller sets the role's
// background itself, at another place in the record.
void add_typography(Mapping& record, std::string_view role, const TypographyDefaults& d,
                    bool with_background) {
  const std::string prefix(role);
  record.set(prefix + "_font", Value(d.font));
  record.set(prefix + "_size", Value(d.size));
  record.set(prefix + "_weight", Value(d.weight));
  record.set(prefix + "_line_height", d.line_height);
  record.set(prefix + "_spacing", d.spacing);
  record.set(prefix + "_align", Value(d.align));
  record.set(prefix + "_color", Value(d.color));
  if (with_background) record.set(prefix + "_background", Value("#00000000"));
}

// Each default does two jobs: it fills a missing field, and its type (boolean, number or text)
// fixes what input may hold there. A field added here becomes legal both in a board's style and in
// a frame's overrides. Its name may also bring a rule with it, through the suffix and word matches
// in bounds_of, enumeration_of and is_colour_field.
Mapping make_style_defaults() {
  const std::int64_t zero = 0;
  const std::int64_t one = 1;
  Mapping s;
  // board group
  s.set("group_background", Value("#00000000"));
  s.set("group_opacity", Value(one));
  s.set("group_border_color", Value("#000000ff"));
  s.set("group_border_width", Value(zero));
  s.set("group_border_style", Value("solid"));
  s.set("group_radius", Value(zero));
  // frame tile
  s.set("background", Value("#202027ff"));
  s.set("background_opacity", Value(one));
  s.set("border_color", Value("#000000ff"));
  s.set("border_width", Value(std::int64_t{2}));
  s.set("border_style", Value("solid"));
  s.set("radius", Value(std::int64_t{12}));
  s.set("radius_mode", Value("pixels"));
  // image area
  s.set("image_width", Value(one));
  s.set("image_height", Value(one));
  s.set("image_aspect", Value(16.0 / 9.0));
  s.set("aspect_lock", Value(false));
  s.set("fit", Value("cover"));
  // text placement
  s.set("title_position", Value("below"));
  s.set("description_position", Value("hidden"));
  // shot number
  s.set("number_visible", Value(true));
  s.set("number_prefix", Value(""));
  s.set("number_start", Value(one));
  s.set("number_padding", Value(std::int64_t{2}));
  // typography of the frame texts; their backgrounds follow the image fields
  add_typography(s, "title", {"Helvetica", 24, 600, Value(1.2), Value(zero), "left", "#ffffffff"}, false);
  add_typography(s, "description", {"Helvetica", 12, 400, Value(1.2), Value(zero), "left", "#ddddddff"},
                 false);
  add_typography(s, "number", {"Helvetica", 30, 400, Value(one), Value(0.2), "left", "#ffffffff"}, false);
  s.set("frame_padding", Value(std::int64_t{8}));
  s.set("image_border_color", Value("#000000ff"));
  s.set("image_border_width", Value(zero));
  s.set("image_border_style", Value("solid"));
  s.set("image_radius", Value(zero));
  s.set("image_radius_mode", Value("pixels"));
  s.set("image_padding", Value(zero));
  s.set("image_margin", Value(std::int64_t{8}));
  s.set("image_background", Value("#00000000"));
  s.set("title_background", Value("#00000000"));
  s.set("description_background", Value("#00000000"));
  s.set("number_background", Value("#00000000"));
  s.set("text_padding", Value(std::int64_t{4}));
  // heading and caption
  s.set("heading_visible", Value(false));
  add_typography(s, "heading", {"Helvetica", 48, 600, Value(1.2), Value(zero), "left", "#202027ff"}, true);
  s.set("caption_visible", Value(false));
  add_typography(s, "caption", {"Helvetica", 24, 400, Value(1.2), Value(zero), "left", "#55555fff"}, true);
  // editor switches
  s.set("combine_text_changes", Value(true));
  s.set("combine_frame_changes", Value(true));
  s.set("show_text_inputs", Value(false));
  s.set("number_text_padding", Value(zero));
  s.set("title_max_width", Value(one));
  s.set("description_max_width", Value(one));
  s.set("heading_max_width", Value(one));
  s.set("caption_max_width", Value(one));
  s.set("heading_side_padding", Value(zero));
  s.set("heading_top_padding", Value(zero));
  s.set("heading_follow_frames", Value(false));
  s.set("caption_side_padding", Value(zero));
  s.set("caption_top_padding", Value(zero));
  s.set("caption_follow_frames", Value(false));
  s.set("description_lines", Value(one));
  // shot duration label
  s.set("timing_visible", Value(true));
  add_typography(s, "timing", {"Courier", 22, 400, Value(1.2), Value(zero), "right", "#55555fff"}, true);
  return s;
}

const Mapping& style_defaults() {
  static const Mapping record = make_style_defaults();
  return record;
}

// The integer defaults of gap_x and gap_y still admit fractions such as 0.1, because only the
// fields named in whole_number_field must be whole.
const Mapping& layout_defaults() {
  static const Mapping record = [] {
    Mapping l;
    l.set("preset", Value("auto_grid"));
    l.set("columns", Value(std::int64_t{0}));
    l.set("direction", Value("rows"));
    l.set("padding", Value(0.02));
    l.set("gap_x", Value(std::int64_t{0}));
    l.set("gap_y", Value(std::int64_t{0}));
    l.set("pack_rows", Value(true));
    l.set("row_distance", Value(std::int64_t{0}));
    l.set("alignment", Value("center"));
    return l;
  }();
  return record;
}

// Defaults are not run through field_value_valid themselves. A default that broke its own rule
// would go out in a normalized board and be refused when that board is normalized again.
const Mapping& image_defaults() {
  static const Mapping record = [] {
    Mapping i;
    i.set("ignore_transparent_padding", Value(false));
    i.set("fit", Value(""));
    i.set("x", Value(std::int64_t{0}));
    i.set("y", Value(std::int64_t{0}));
    i.set("scale", Value(std::int64_t{1}));
    i.set("rotation", Value(std::int64_t{0}));
    i.set("flip_h", Value(false));
    i.set("flip_v", Value(false));
    return i;
  }();
  return record;
}

// ---------------------------------------------------------------------------
// Record validation

bool field_value_valid(std::string_view key, const Value& default_value, const Value& value) {
  if (default_value.is_bool()) return value.is_bool();
  if (default_value.is_number()) {
    if (!is_finite_number(value)) return false;
    const double number = value.as_number();
    // Both ends are allowed: padding 0.25 passes and 0.3 fails.
    if (auto bounds = bounds_of(key); bounds && (number < bounds->minimum || number > bounds->maximum)) {
      return false;
    }
    // Compares by value, not by type: columns 4.0 passes and 4.5 fails. The value is stored as
    // given, so readers of a whole-number field may meet a float.
    return !whole_number_field(key) || number == std::floor(number);
  }
  // Text defaults.
  if (!value.is_text()) return false;
  const std::string& text = value.as_text();
  // Fields without a list, such as title_font and number_prefix, go on to the colour test and, not
  // being colours, accept any text.
  if (const Choices* choices = enumeration_of(key);
      choices && std::find(choices->begin(), choices->end(), text) == choices->end()) {
    return false;
  }
  return !is_colour_field(key) || is_colour(text);
}

// Checks `raw` against the record kind whose defaults are given. `sparse`
// keeps only the given fields, in their order; otherwise the result is the
// full default record with the given values laid over it.
Mapping checked_fields(const Value& raw, const Mapping& defaults, std::string_view label, bool sparse) {
  const Pairs* given = object_pairs(raw);
  const auto invalid_fields = [&] { return ValueError("Unknown or invalid " + std::string(label) + " fields"); };
  if (given == nullptr) throw invalid_fields();
  // All keys are checked before any value, which lets the next loop dereference defaults.find
  // without a test. It also settles which error wins: a layout of {"padding": 9, "foo": 1} reports
  // unknown fields, not layout.padding.
  for (const auto& member : *given) {
    if (defaults.find(member.first) == nullptr) throw invalid_fields();
  }
  // Works on a copy, as the default record is shared by all calls.
  Mapping result = sparse ? Mapping{} : defaults;
  for (const auto& [key, value] : *given) {
    if (!field_value_valid(key, *defaults.find(key), value)) {
      throw ValueError("Invalid " + std::string(label) + "." + key);
    }
    result.set(key, value);
  }
  return result;
}

// The result refers either into `pairs` or to `fallback`, so the fallback must outlive its use.
// Callers pass function-local statics; a temporary would be gone at the end of the statement.
const Value& member_or(const Pairs& pairs, std::string_view key, const Value& fallback) {
  const Value* found = find_member(pairs, key);
  return found ? *found : fallback;
}

// `seen` carries the identities from frame to frame: pass the same set for all frames of one board
// and a fresh one for the next board.
Value normalize_frame(const Value& raw, std::unordered_set<std::string>& seen) {
  const Pairs* frame = object_pairs(raw);
  if (frame == nullptr || !keys_within(*frame, {"frame_id", "name", "title", "description", "camera",
                                                "dialogue", "duration", "image", "overrides"})) {
    throw ValueError("Unknown frame fields");
  }
  static const Value empty_text("");
  static const Value empty_object{Mapping{}};
  static const Value default_duration(std::int64_t{3});

  Mapping out;
  const Value& frame_id = member_or(*frame, "frame_id", empty_text);
  // The order matters: as_text follows the text test, and insert comes last so that only
  // well-formed identities enter the set. A missing frame_id becomes the empty text, which
  // is_storyboard_identity refuses; a repeated one makes insert report false.
  if (!frame_id.is_text() || !is_storyboard_identity(frame_id.as_text()) ||
      !seen.insert(frame_id.as_text()).second) {
    throw ValueError("Missing or duplicate frame identity");
  }
  out.set("frame_id", frame_id);
  for (const char* field : {"name", "title", "description", "camera", "dialogue"}) {
    const Value& text = member_or(*frame, field, empty_text);
    if (!text.is_text()) throw ValueError(std::string("Invalid frame ") + field);
    out.set(field, text);
  }
  const Value& duration = member_or(*frame, "duration", default_duration);
  if (!is_finite_number(duration) || duration.as_number() < 0.1 || duration.as_number() > 600) {
    throw ValueError("Invalid shot duration");
  }
  out.set("duration", duration);
  // The image record comes out complete, while overrides keeps only what the frame gave:
  // {"radius": 4} stays one field. Filling in the rest would make every style field look
  // overridden.
  out.set("image", Value(checked_fields(member_or(*frame, "image", empty_object), image_defaults(),
                                        "image", false)));
  out.set("overrides", Value(checked_fields(member_or(*frame, "overrides", empty_object),
                                            style_defaults(), "overrides", true)));
  return Value(std::move(out));
}

}  // namespace

// The ASCII ranges are spelled out, so the locale has no say and accented letters fail. The dot is
// refused too, because storyboard_ports uses it to separate the parts of a port name.
bool is_storyboard_identity(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxStoryboardIdentity) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Builds a new document with all nine fields, whether given or not, and leaves `raw` as it was.
// Frames are checked before the board's other values, so a board with both a bad frame and a bad
// fps reports the frame.
Value normalize_storyboard(const Value& raw) {
  const Pairs* document = object_pairs(raw);
  if (document == nullptr ||
      !keys_within(*document, {"fps", "heading", "caption", "placeholders", "locked", "layout", "style",
                               "frames", "port_filter"})) {
    throw ValueError("Unknown storyboard fields");
  }
  const Value* frames_value = find_member(*document, "frames");
  const std::vector<Value>* frames = frames_value ? list_items(*frames_value) : nullptr;
  if (frames == nullptr || frames->empty() || frames->size() > kMaxStoryboardFrames) {
    throw ValueError("Storyboard requires 1 through 24 frames");
  }
  List normalized_frames;
  normalized_frames.reserve(frames->size());
  std::unordered_set<std::string> seen;
  for (const auto& frame : *frames) normalized_frames.push_back(normalize_frame(frame, seen));

  static const Value empty_text("");
  static const Value empty_object{Mapping{}};
  static const Value no(false);
  static const Value all("all");
  static const Value default_fps(std::int64_t{30});

  const Value& port_filter = member_or(*document, "port_filter", all);
  if (!port_filter.is_text() ||
      (port_filter.as_text() != "all" && port_filter.as_text() != "images" && port_filter.as_text() != "text")) {
    throw ValueError("Unknown port filter");
  }
  const Value& locked = member_or(*document, "locked", no);
  if (!locked.is_bool()) throw ValueError("Invalid storyboard lock");
  const Value& heading = member_or(*document, "heading", empty_text);
  const Value& caption = member_or(*document, "caption", empty_text);
  if (!heading.is_text() || !caption.is_text()) throw ValueError("Invalid storyboard text");
  const Value& placeholders = member_or(*document, "placeholders", no);
  if (!placeholders.is_bool()) throw ValueError("Invalid placeholders");
  const Value& fps = member_or(*document, "fps", default_fps);
  static constexpr std::array<std::int64_t, 6> rates = {24, 25, 30, 48, 50, 60};
  // fps must be an integer Value: 30.0 is refused here, although field_value_valid takes whole
  // floats for fields such as columns.
  if (!fps.is_int() || std::find(rates.begin(), rates.end(), fps.as_int()) == rates.end()) {
    throw ValueError("Invalid storyboard frame rate");
  }
  Mapping layout = checked_fields(member_or(*document, "layout", empty_object), layout_defaults(), "layout", false);
  Mapping style = checked_fields(member_or(*document, "style", empty_object), style_defaults(), "style", false);

  // Assembled only after every check has passed, in an order that does not depend on the input's.
  Mapping out;
  out.set("fps", fps);
  out.set("heading", heading);
  out.set("caption", caption);
  out.set("placeholders", placeholders);
  out.set("locked", locked);
  out.set("layout", Value(std::move(layout)));
  out.set("style", Value(std::move(style)));
  out.set("frames", Value(std::move(normalized_frames)));
  out.set("port_filter", port_filter);
  return Value(std::move(out));
}

// value_from_json yields a Value, so the inner call picks the overload above instead of calling
// itself.
Json normalize_storyboard(const Json& raw) { return json_ready(normalize_storyboard(value_from_json(raw))); }

std::vector<StoryboardPort> storyboard_ports(std::string_view group_id, const Value& board) {
  // The group identity comes from outside the board, so it is checked in full here. Frame
  // identities are only tested for being text; their form and uniqueness are the work of
  // normalize_storyboard. port_filter is not consulted, so each frame gets all three roles.
  if (!is_storyboard_identity(group_id)) throw ValueError("Invalid storyboard group identity");
  const Pairs* document = object_pairs(board);
  const Value* frames_value = document ? find_member(*document, "frames") : nullptr;
  const std::vector<Value>* frames = frames_value ? list_items(*frames_value) : nullptr;
  if (frames == nullptr) throw ValueError("Storyboard requires 1 through 24 frames");

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> roles = {
      {{"image", "Image"}, {"title", "Title"}, {"description", "Description"}}};
  std::vector<StoryboardPort> ports;
  ports.reserve(frames->size() * roles.size());
  std::size_t position = 0;
  // Ports lie frame by frame in the order of `roles`, so the third frame's title sits at index 2 *
  // 3 + 1 = 7.
  for (const auto& frame : *frames) {
    ++position;
    const Pairs* fields = object_pairs(frame);
    const Value* frame_id = fields ? find_member(*fields, "frame_id") : nullptr;
    if (frame_id == nullptr || !frame_id->is_text()) throw ValueError("Missing or duplicate frame identity");
    std::string number = std::to_string(position);
    // Position 3 gives "03 Title" and 12 stays as it is. The size test also keeps the unsigned
    // subtraction from wrapping on longer numbers.
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    for (const auto& [role, title] : roles) {
      StoryboardPort port;
      // Group g1 and frame shot-2 give "storyboard.g1.shot-2.image". The name holds the identity
      // and only the label holds the position, so reordering frames changes labels but keeps
      // names.
      port.name = "storyboard.";
      port.name.append(group_id).append(".").append(frame_id->as_text()).append(".").append(role);
      port.role = std::string(role);
      port.label = number + " " + std::string(title);
      ports.push_back(std::move(port));
    }
  }
  return ports;
}

}  // namespace tessary::core
