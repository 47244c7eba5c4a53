/*
 * Checks storyboard documents against tables of defaults, allowed texts and numeric ranges,
 * rebuilds them as complete records, and derives the input ports of a checked board. Each default
 * record doubles as a schema: its keys are the known fields, and the kind of a default fixes the
 * kind of value accepted. normalize_storyboard handles the frames first, then the top-level
 * fields, and sends layout, style, image and overrides through storyboard_fields, which tests each
 * value with field_value_valid. The tables are built on first use and stay constant afterwards.
 * storyboard_ports repeats just part of these checks, so a board should be normalized before it
 * gets there.
 */
#include "graph/storyboard_ports.hpp"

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

namespace tessary::graph {

namespace {

// ---------------------------------------------------------------------------
// Value checks (objects and lists arrive either thawed or frozen: they are
// read through object_pairs and list_items).

bool is_finite_storyboard_number(const core::Value& value) {
  // Integers cannot be infinite or NaN, so they pass at once and only floats need the isfinite
  // test.
  if (value.is_int()) return true;
  return value.is_float() && std::isfinite(value.as_float());
}

// Looks for unknown keys only. A missing key is no failure here and an empty object passes, so
// callers must check required fields themselves.
bool keys_within(const core::Pairs& pairs, std::initializer_list<std::string_view> allowed) {
  return std::all_of(pairs.begin(), pairs.end(), [&](const core::Member& member) {
    return std::find(allowed.begin(), allowed.end(), member.first) != allowed.end();
  });
}

// ---------------------------------------------------------------------------
// Field tables

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool whole_number_field(std::string_view field) {
  return field == "columns" || field == "number_start" || field == "number_padding" || field == "description_lines";
}

// Goes by the name alone, so a new text field whose name contains "color" or ends in "background"
// gets the colour check without being listed. "background_opacity" matches neither test.
bool is_colour_field(std::string_view field) {
  return field.find("color") != std::string_view::npos || ends_with(field, "background");
}

bool is_colour(std::string_view text) {
  // The size test comes first so that text[0] is not read from an empty text. Eight hex digits are
  // required after the "#": "#202027ff" passes, while the shorter "#202027" has 7 characters and
  // fails.
  if (text.size() != 9 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

struct TypographyDefaults {
  const char* font;
  std::int64_t size;
  std::int64_t weight;
  // Line height and spacing are held as Values because their defaults differ in form: the title's
  // line height is the float 1.2, the number's is the integer 1, and that form reaches the
  // normalized document.
  core::Value line_height;
  core::Value spacing;
  const char* align;
  const char* color;
};

// Adds seven fields named role plus suffix, or eight with a background. The suffixes carry meaning
// elsewhere: storyboard_field_bounds finds the ranges of "_size", "_weight", "_line_height" and
// "_spacing" by them. The "_align" names are listed one by one in storyboard_enumerations, so a
// new role needs an entry there or its alignment accepts any text.
void add_typography(core::Mapping& record, std::string_view role, const TypographyDefaults& d, bool with_background) {
  const std::string prefix(role);
  record.set(prefix + "_font", core::Value(d.font));
  record.set(prefix + "_size", core::Value(d.size));
  record.set(prefix + "_weight", core::Value(d.weight));
  record.set(prefix + "_line_height", d.line_height);
  record.set(prefix + "_spacing", d.spacing);
  record.set(prefix + "_align", core::Value(d.align));
  record.set(prefix + "_color", core::Value(d.color));
  if (with_background) record.set(prefix + "_background", core::Value("#00000000"));
}

// The order of these calls is the key order of a normalized style, so moving a line changes the
// documents produced. The kind of each default matters as well: field_value_valid takes a field's
// type from it, and a field the document leaves out gets the default in exactly this form, integer
// or float.
core::Mapping make_style_defaults() {
  const std::int64_t zero = 0;
  const std::int64_t one = 1;
  core::Mapping s;
  // board group
  s.set("group_background", core::Value("#00000000"));
  s.set("group_opacity", core::Value(one));
  s.set("group_border_color", core::Value("#000000ff"));
  s.set("group_border_width", core::Value(zero));
  s.set("group_border_style", core::Value("solid"));
  s.set("group_radius", core::Value(zero));
  // frame tile
  s.set("background", core::Value("#202027ff"));
  s.set("background_opacity", core::Value(one));
  s.set("border_color", core::Value("#000000ff"));
  s.set("border_width", core::Value(std::int64_t{2}));
  s.set("border_style", core::Value("solid"));
  s.set("radius", core::Value(std::int64_t{12}));
  s.set("radius_mode", core::Value("pixels"));
  // image area
  s.set("image_width", core::Value(one));
  s.set("image_height", core::Value(one));
  s.set("image_aspect", core::Value(16.0 / 9.0));
  s.set("aspect_lock", core::Value(false));
  s.set("fit", core::Value("cover"));
  // text placement
  s.set("title_position", core::Value("below"));
  s.set("description_position", core::Value("hidden"));
  // shot number
  s.set("number_visible", core::Value(true));
  s.set("number_prefix", core::Value(""));
  s.set("number_start", core::Value(one));
  s.set("number_padding", core::Value(std::int64_t{2}));
  // typography of the frame texts; their backgrounds follow the image fields
  add_typography(s, "title", {"Helvetica", 24, 600, core::Value(1.2), core::Value(zero), "left", "#ffffffff"}, false);
  add_typography(s, "description", {"Helvetica", 12, 400, core::Value(1.2), core::Value(zero), "left", "#ddddddff"},
                 false);
  add_typography(s, "number", {"Helvetica", 30, 400, core::Value(one), core::Value(0.2), "left", "#ffffffff"}, false);
  s.set("frame_padding", core::Value(std::int64_t{8}));
  s.set("image_border_color", core::Value("#000000ff"));
  s.set("image_border_width", core::Value(zero));
  s.set("image_border_style", core::Value("solid"));
  s.set("image_radius", core::Value(zero));
  s.set("image_radius_mode", core::Value("pixels"));
  s.set("image_padding", core::Value(zero));
  s.set("image_margin", core::Value(std::int64_t{8}));
  s.set("image_background", core::Value("#00000000"));
  s.set("title_background", core::Value("#00000000"));
  s.set("description_background", core::Value("#00000000"));
  s.set("number_background", core::Value("#00000000"));
  s.set("text_padding", core::Value(std::int64_t{4}));
  // heading and caption
  s.set("heading_visible", core::Value(false));
  add_typography(s, "heading", {"Helvetica", 48, 600, core::Value(1.2), core::Value(zero), "left", "#202027ff"}, true);
  s.set("caption_visible", core::Value(false));
  add_typography(s, "caption", {"Helvetica", 24, 400, core::Value(1.2), core::Value(zero), "left", "#55555fff"}, true);
  // editor switches
  s.set("combine_text_changes", core::Value(true));
  s.set("combine_frame_changes", core::Value(true));
  s.set("show_text_inputs", core::Value(false));
  s.set("number_text_padding", core::Value(zero));
  s.set("title_max_width", core::Value(one));
  s.set("description_max_width", core::Value(one));
  s.set("heading_max_width", core::Value(one));
  s.set("caption_max_width", core::Value(one));
  s.set("heading_side_padding", core::Value(zero));
  s.set("heading_top_padding", core::Value(zero));
  s.set("heading_follow_frames", core::Value(false));
  s.set("caption_side_padding", core::Value(zero));
  s.set("caption_top_padding", core::Value(zero));
  s.set("caption_follow_frames", core::Value(false));
  s.set("description_lines", core::Value(one));
  // shot duration label
  s.set("timing_visible", core::Value(true));
  add_typography(s, "timing", {"Courier", 22, 400, core::Value(1.2), core::Value(zero), "right", "#55555fff"}, true);
  return s;
}

const core::Mapping& style_defaults() {
  // A function-local static is initialized once, even when several threads make the first call
  // together, and the returned reference stays valid for the rest of the program.
  static const core::Mapping record = make_style_defaults();
  return record;
}

const core::Mapping& layout_defaults() {
  // The lambda runs once to fill the record, which is const from then on. Here too the order of
  // the calls becomes the key order of the result.
  static const core::Mapping record = [] {
    core::Mapping l;
    l.set("preset", core::Value("auto_grid"));
    l.set("columns", core::Value(std::int64_t{0}));
    l.set("direction", core::Value("rows"));
    l.set("padding", core::Value(0.02));
    l.set("gap_x", core::Value(std::int64_t{0}));
    l.set("gap_y", core::Value(std::int64_t{0}));
    l.set("pack_rows", core::Value(true));
    l.set("row_distance", core::Value(std::int64_t{0}));
    l.set("alignment", core::Value("center"));
    return l;
  }();
  return record;
}

const core::Mapping& image_defaults() {
  static const core::Mapping record = [] {
    core::Mapping i;
    i.set("ignore_transparent_padding", core::Value(false));
    i.set("fit", core::Value(""));
    i.set("x", core::Value(std::int64_t{0}));
    i.set("y", core::Value(std::int64_t{0}));
    i.set("scale", core::Value(std::int64_t{1}));
    i.set("rotation", core::Value(std::int64_t{0}));
    i.set("flip_h", core::Value(false));
    i.set("flip_v", core::Value(false));
    return i;
  }();
  return record;
}

// ---------------------------------------------------------------------------
// Record validation

bool field_value_valid(std::string_view key, const core::Value& default_value, const core::Value& value) {
  if (default_value.is_bool()) return value.is_bool();
  // An integer default does not restrict the field to integers: scale has the default 1 and
  // accepts 0.5, since only the range and the whole-number list narrow it further.
  if (default_value.is_number()) {
    // This has to come before the range test. NaN compares false with both the minimum and the
    // maximum, so it would otherwise slip through as in range.
    if (!is_finite_storyboard_number(value)) return false;
    const double number = value.as_number();
    if (auto bounds = storyboard_field_bounds(key); bounds && (number < bounds->minimum || number > bounds->maximum)) {
      return false;
    }
    return !whole_number_field(key) || number == std::floor(number);
  }
  // Text defaults.
  if (!value.is_text()) return false;
  const std::string& text = value.as_text();
  const auto& enumerations = storyboard_enumerations();
  // A text field without an entry in the table, such as title_font, skips this test and accepts
  // any text unless its name marks it as a colour.
  if (auto it = enumerations.find(key);
      it != enumerations.end() && std::find(it->second.begin(), it->second.end(), text) == it->second.end()) {
    return false;
  }
  return !is_colour_field(key) || is_colour(text);
}

// Returns a reference, either into the document or to the fallback itself, so the fallback must
// outlive the result; the callers pass static Values for that reason. A key that is present with a
// wrong type is returned as it is, so the caller refuses it instead of quietly using the default.
const core::Value& member_or(const core::Pairs& pairs, std::string_view key, const core::Value& fallback) {
  const core::Value* found = core::find_member(pairs, key);
  return found ? *found : fallback;
}

// Builds one complete frame or throws at the first broken rule. `seen` is shared by the whole
// board and collects the identities accepted so far, which is how a duplicate in a later frame is
// noticed.
core::Value normalize_frame(const core::Value& raw, std::unordered_set<std::string>& seen) {
  const core::Pairs* frame = core::object_pairs(raw);
  if (frame == nullptr || !keys_within(*frame, {"frame_id", "name", "title", "description", "camera", "dialogue",
                                                "duration", "image", "overrides"})) {
    throw ValueError("Unknown frame fields");
  }
  static const core::Value empty_text("");
  static const core::Value empty_object{core::Mapping{}};
  static const core::Value default_duration(std::int64_t{3});

  core::Mapping out;
  const core::Value& frame_id = member_or(*frame, "frame_id", empty_text);
  // The order of the three tests matters. A missing identity has become the empty text, which
  // is_storyboard_identity refuses, and insert runs last so that only well-formed identities enter
  // the set. With frames "a", "b", "a", the third insert reports that "a" is already there and the
  // board is refused.
  if (!frame_id.is_text() || !is_storyboard_identity(frame_id.as_text()) || !seen.insert(frame_id.as_text()).second) {
    throw ValueError("Missing or duplicate frame identity");
  }
  out.set("frame_id", frame_id);
  for (const char* field : {"name", "title", "description", "camera", "dialogue"}) {
    const core::Value& text = member_or(*frame, field, empty_text);
    if (!text.is_text()) throw ValueError(std::string("Invalid frame ") + field);
    out.set(field, text);
  }
  const core::Value& duration = member_or(*frame, "duration", default_duration);
  // Both ends are allowed, so 0.1 and 600 pass. The finite test comes first because NaN would pass
  // both comparisons.
  if (!is_finite_storyboard_number(duration) || duration.as_number() < 0.1 || duration.as_number() > 600) {
    throw ValueError("Invalid shot duration");
  }
  out.set("duration", duration);
  out.set("image",
          core::Value(storyboard_fields(member_or(*frame, "image", empty_object), image_defaults(), "image", false)));
  // Overrides are checked against the style fields but kept sparse, so the frame records only what
  // it was given. Filling in the defaults here would make an unset field look like an explicit
  // override of the board's style.
  out.set("overrides", core::Value(storyboard_fields(member_or(*frame, "overrides", empty_object), style_defaults(),
                                                     "overrides", true)));
  return core::Value(std::move(out));
}

}  // namespace

const core::Mapping& storyboard_layout_defaults() { return layout_defaults(); }
const core::Mapping& storyboard_style_defaults() { return style_defaults(); }
const core::Mapping& storyboard_image_defaults() { return image_defaults(); }

const std::unordered_map<std::string_view, std::vector<std::string_view>>& storyboard_enumerations() {
  // The string views in this table point at string literals, which live as long as the program; a
  // view of a temporary string would dangle once the lambda returned.
  static const auto table = [] {
    const std::vector<std::string_view> border_styles = {"solid", "dashed", "dotted"};
    const std::vector<std::string_view> radius_modes = {"pixels", "percent"};
    const std::vector<std::string_view> positions = {"above", "below", "hidden"};
    const std::vector<std::string_view> text_aligns = {"left", "center", "right"};
    std::unordered_map<std::string_view, std::vector<std::string_view>> t = {
        {"preset", {"auto_grid", "horizontal_strip", "vertical_strip", "contact_sheet"}},
        {"direction", {"rows", "columns"}},
        {"alignment", {"start", "center", "end", "stretch"}},
        {"fit", {"", "cover", "fit", "stretch"}},
        {"border_style", border_styles},
        {"group_border_style", border_styles},
        {"image_border_style", border_styles},
        {"radius_mode", radius_modes},
        {"image_radius_mode", radius_modes},
        {"title_position", positions},
        {"description_position", positions},
    };
    // Adds the alignment fields of all six typography roles, which share the same three texts.
    for (std::string_view align :
         {"title_align", "description_align", "number_align", "heading_align", "caption_align", "timing_align"}) {
      t.emplace(align, text_aligns);
    }
    return t;
  }();
  return table;
}

const std::unordered_map<std::string_view, StoryboardRange>& storyboard_explicit_bounds() {
  static const std::unordered_map<std::string_view, StoryboardRange> table = {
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

// The explicit table is searched before the suffixes, so an entry there takes precedence.
// title_size has no entry and gets 1 to 2048 from "_size"; image_height has its own entry, 0.05 to
// 1. An empty result means no range applies, though field_value_valid still requires a finite
// number.
std::optional<StoryboardRange> storyboard_field_bounds(std::string_view field) {
  const auto& table = storyboard_explicit_bounds();
  if (auto it = table.find(field); it != table.end()) return it->second;
  if (ends_with(field, "_size")) return StoryboardRange{1, 2048};
  if (ends_with(field, "_weight")) return StoryboardRange{100, 900};
  if (ends_with(field, "_line_height")) return StoryboardRange{0.5, 4};
  if (ends_with(field, "_spacing")) return StoryboardRange{-0.25, 1};
  return std::nullopt;
}

core::Mapping storyboard_fields(const core::Value& raw, const core::Mapping& defaults, std::string_view label,
                                bool sparse) {
  const core::Pairs* given = core::object_pairs(raw);
  const auto invalid_fields = [&] { return ValueError("Unknown or invalid " + std::string(label) + " fields"); };
  if (given == nullptr) throw invalid_fields();
  // All keys are checked before any value, so an unknown field is reported ahead of a bad value
  // wherever it stands. The second loop relies on this pass: it dereferences defaults.find(key)
  // without testing for null.
  for (const auto& member : *given) {
    if (defaults.find(member.first) == nullptr) throw invalid_fields();
  }
  // Starting from a copy of the defaults fills every field not given. With the layout defaults and
  // only columns 3 given, the full result has all nine layout fields with columns set to 3, while
  // a sparse one holds just columns.
  core::Mapping result = sparse ? core::Mapping{} : defaults;
  for (const auto& [key, value] : *given) {
    if (!field_value_valid(key, *defaults.find(key), value)) {
      throw ValueError("Invalid " + std::string(label) + "." + key);
    }
    result.set(key, value);
  }
  return result;
}

// The dot is excluded, which matters because storyboard_ports joins identities with dots: with
// both ids well formed, a port name splits into exactly four parts. Letter case counts, so "Shot"
// and "shot" are different identities.
bool is_storyboard_identity(std::string_view text) noexcept {
  if (text.empty() || text.size() > MAX_STORYBOARD_IDENTITY) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Every rule throws on failure, so no partly checked document is returned. When several rules are
// broken, the order of the checks decides the message: frames come before the port filter, and
// layout and style come last.
core::Value normalize_storyboard(const core::Value& raw) {
  const core::Pairs* document = core::object_pairs(raw);
  if (document == nullptr || !keys_within(*document, {"fps", "heading", "caption", "placeholders", "locked", "layout",
                                                      "style", "frames", "port_filter"})) {
    throw ValueError("Unknown storyboard fields");
  }
  const core::Value* frames_value = core::find_member(*document, "frames");
  const std::vector<core::Value>* frames = frames_value ? core::list_items(*frames_value) : nullptr;
  // Frames are the one top-level field without a default. A missing key, a value that is not a
  // list, an empty list and 25 frames all end in the same error.
  if (frames == nullptr || frames->empty() || frames->size() > MAX_STORYBOARD_FRAMES) {
    throw ValueError("Storyboard requires 1 through 24 frames");
  }
  core::List normalized_frames;
  normalized_frames.reserve(frames->size());
  // One set serves all frames; a new set for each frame would never find a duplicate.
  std::unordered_set<std::string> seen;
  for (const auto& frame : *frames) normalized_frames.push_back(normalize_frame(frame, seen));

  // These fallbacks are static because member_or hands out references to them, which are used
  // until the result is assembled below.
  static const core::Value empty_text("");
  static const core::Value empty_object{core::Mapping{}};
  static const core::Value no(false);
  static const core::Value all("all");
  static const core::Value default_fps(std::int64_t{30});

  const core::Value& port_filter = member_or(*document, "port_filter", all);
  if (!port_filter.is_text() ||
      (port_filter.as_text() != "all" && port_filter.as_text() != "images" && port_filter.as_text() != "text")) {
    throw ValueError("Unknown port filter");
  }
  const core::Value& locked = member_or(*document, "locked", no);
  if (!locked.is_bool()) throw ValueError("Invalid storyboard lock");
  const core::Value& heading = member_or(*document, "heading", empty_text);
  const core::Value& caption = member_or(*document, "caption", empty_text);
  if (!heading.is_text() || !caption.is_text()) throw ValueError("Invalid storyboard text");
  const core::Value& placeholders = member_or(*document, "placeholders", no);
  if (!placeholders.is_bool()) throw ValueError("Invalid placeholders");
  const core::Value& fps = member_or(*document, "fps", default_fps);
  static constexpr std::array<std::int64_t, 6> rates = {24, 25, 30, 48, 50, 60};
  // The rate must be an integer found in the list, which is stricter than the whole-number fields
  // of the records: 30 passes, while the float 30.0 and the integer 29 are refused.
  if (!fps.is_int() || std::find(rates.begin(), rates.end(), fps.as_int()) == rates.end()) {
    throw ValueError("Invalid storyboard frame rate");
  }
  // Both records are expanded to their full set of fields, so a reader of the normalized document
  // need not consult the default tables for them.
  core::Mapping layout =
      storyboard_fields(member_or(*document, "layout", empty_object), layout_defaults(), "layout", false);
  core::Mapping style =
      storyboard_fields(member_or(*document, "style", empty_object), style_defaults(), "style", false);

  // The order of these calls is the fixed key order of the document, whatever order the input had.
  core::Mapping out;
  out.set("fps", fps);
  out.set("heading", heading);
  out.set("caption", caption);
  out.set("placeholders", placeholders);
  out.set("locked", locked);
  out.set("layout", core::Value(std::move(layout)));
  out.set("style", core::Value(std::move(style)));
  out.set("frames", core::Value(std::move(normalized_frames)));
  out.set("port_filter", port_filter);
  return core::Value(std::move(out));
}

core::Json normalize_storyboard(const core::Json& raw) {
  // The converted argument is a core::Value, so this calls the overload above and not itself. Both
  // forms of document therefore follow the same rules and throw the same errors.
  return core::json_ready(normalize_storyboard(core::value_from_json(raw)));
}

// Expects a board that normalize_storyboard has produced. Here a frame identity is only required
// to be text; its characters, its length and its uniqueness are taken from that earlier check, and
// distinct port names depend on them.
std::vector<StoryboardPort> storyboard_ports(std::string_view group_id, const core::Value& board) {
  if (!is_storyboard_identity(group_id)) throw ValueError("Invalid storyboard group identity");
  const core::Pairs* document = core::object_pairs(board);
  const core::Value* frames_value = document ? core::find_member(*document, "frames") : nullptr;
  const std::vector<core::Value>* frames = frames_value ? core::list_items(*frames_value) : nullptr;
  if (frames == nullptr) throw ValueError("Storyboard requires 1 through 24 frames");

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> roles = {
      {{"image", "Image"}, {"title", "Title"}, {"description", "Description"}}};
  std::vector<StoryboardPort> ports;
  ports.reserve(frames->size() * roles.size());
  std::size_t position = 0;
  for (const auto& frame : *frames) {
    // Counted from 1 by place in the list; the style's number_start and number_padding have no
    // influence on port labels.
    ++position;
    const core::Pairs* fields = core::object_pairs(frame);
    const core::Value* frame_id = fields ? core::find_member(*fields, "frame_id") : nullptr;
    if (frame_id == nullptr || !frame_id->is_text()) throw ValueError("Missing or duplicate frame identity");
    std::string number = std::to_string(position);
    // Pads to two digits without shortening longer numbers: 3 becomes "03" and 12 stays "12".
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    for (const auto& [role, title] : roles) {
      StoryboardPort port;
      port.name = "storyboard.";
      // The name is built from identities and the label from the position. For group "g1" with
      // "f7" as its second frame, the title port is "storyboard.g1.f7.title" with the label "02
      // Title". Moving that frame to first place changes the label to "01 Title" and leaves the
      // name alone, so the name is the stable key for a port.
      port.name.append(group_id).append(".").append(frame_id->as_text()).append(".").append(role);
      port.role = std::string(role);
      port.label = number + " " + std::string(title);
      ports.push_back(std::move(port));
    }
  }
  return ports;
}

}  // namespace tessary::graph
