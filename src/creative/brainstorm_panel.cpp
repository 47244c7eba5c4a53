/*
 * Checks a panel given as JSON and builds a fresh record from it field by field, so members that
 * are not read here do not reach the result. The field helpers check one value at a time and hand
 * it back in its stored form, or throw BrainstormAssetSchemaError through `fail`, which ends the
 * validation at the first problem. Items are validated one by one; their ids and order numbers are
 * compared with each other afterwards, once the defaults are filled in. The encoded size is
 * checked last, on the finished record.
 */
#include "creative/brainstorm_panel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "core/unicode_forms.hpp"

namespace tessary::creative {

namespace {

using core::Json;

constexpr double COORDINATE_LIMIT = 1'000'000;
constexpr double DIMENSION_LIMIT = 100'000;
// The text and path lengths count code points, not bytes; COLOR_LENGTH fits "#" and six digits.
constexpr std::size_t IDENTIFIER_LENGTH = 160;
constexpr std::size_t TITLE_LENGTH = 160;
constexpr std::size_t COLOR_LENGTH = 7;
constexpr std::size_t NOTE_LENGTH = 200'000;
constexpr std::size_t PATH_LENGTH = 4096;
constexpr std::size_t SOURCE_NAME_LENGTH = 512;
constexpr std::int64_t ORDER_LIMIT = 1'000'000'000;
constexpr std::int64_t Z_LIMIT = 1'000'000;
// Up to this value a double holds each integer exactly, so a reader that keeps numbers as doubles
// gets the same value back.
constexpr std::int64_t LARGEST_EXACT_INTEGER = 9'007'199'254'740'991;  // 2^53 - 1
// Close below the largest double, about 1.8e308, so adding 180 while folding stays finite. It also
// serves as the upper limit of a duration, where it amounts to "any finite number" for practical
// purposes.
constexpr double ROTATION_LIMIT = 1e308;
// A crop may reach one unit in the last place past the source's edge, which
// is where x + width lands for fractions that add up to 1 in decimal.
constexpr double CROP_EDGE = 1.0000000000000002;

// Being noreturn lets a function that returns a value end in a call to this, as media_source does.
[[noreturn]] void fail(std::string message) { throw BrainstormAssetSchemaError(std::move(message)); }

// The label names the field and comes first: "Crop x" and "is outside the supported range" become
// one sentence.
[[noreturn]] void fail(std::string_view label, std::string_view what) {
  std::string message(label);
  message.append(" ").append(what);
  fail(std::move(message));
}

// A member, or null when absent or the value is no object.
// Absent and null both mean "not given".
const Json* given(const Json& object, std::string_view key) {
  // Required fields call core::find_member directly instead, so an explicit null reaches their
  // type check and is refused there.
  const Json* value = core::find_member(object, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// ---------------------------------------------------------------------------
// Text

// Bytes that make a text need more than a copy: anything beyond ASCII, every
// control character but tab and line feed (CR included), and DEL.
bool needs_cleaning(std::string_view text) noexcept {
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and slip past
    // the comparison.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x7f || (byte < 0x20 && byte != '\t' && byte != '\n')) return true;
  }
  return false;
}

// clean_text passes single bytes of UTF-8. The bytes of a multi-byte character are 0x80 or above,
// so none of them is mistaken for a control character.
bool is_removed_control(char32_t code_point) noexcept {
  return (code_point < 0x20 && code_point != '\t' && code_point != '\n') || code_point == 0x7f;
}

// NFC, CR LF and lone CR as LF, control characters removed (tab and line feed
// stay), then trimmed when asked.
std::string clean_text(std::string_view raw, bool trim, std::string_view label) {
  std::string text;
  if (needs_cleaning(raw)) {
    // Validity is tested only on this path, because text that skips it is plain ASCII, which is
    // valid UTF-8 and already in NFC.
    if (!core::is_valid_utf8(raw)) fail(label, "must be text");
    const std::string composed = core::nfc(raw);
    text.reserve(composed.size());
    for (std::size_t i = 0; i < composed.size(); ++i) {
      const char c = composed[i];
      if (c == '\r') {
        text.push_back('\n');
        // Skips the line feed of a CR LF pair, so "a\r\nb" becomes "a\nb" with one break. The CR
        // has to be handled before the control test, which would drop it and lose a lone CR's line
        // break.
        if (i + 1 < composed.size() && composed[i + 1] == '\n') ++i;
      } else if (!is_removed_control(static_cast<unsigned char>(c))) {
        text.push_back(c);
      }
    }
  } else {
    text.assign(raw);
  }
  if (!trim || text.empty()) return text;
  // Avoids the full strip in the common case. After cleaning, blank, tab and line feed are the
  // only ASCII white space left, so edges that are ASCII and none of these need no trimming. A
  // multi-byte edge may be a Unicode space and is left to core::strip_text.
  const bool ascii_edges = static_cast<unsigned char>(text.front()) < 0x80 &&
                           static_cast<unsigned char>(text.back()) < 0x80 && text.front() != ' ' &&
                           text.back() != ' ' && text.front() != '\t' && text.back() != '\t' && text.front() != '\n' &&
                           text.back() != '\n';
  return ascii_edges ? text : core::strip_text(text);
}

// A required text field, cleaned and held to `limit` characters.
std::string text_field(const Json* value, std::string_view label, std::size_t limit, bool trim) {
  if (value == nullptr || !value->is_string()) fail(label, "must be text");
  std::string text = clean_text(value->get_ref<const std::string&>(), trim, label);
  // A text has at least as many bytes as code points, so the count is needed only when the bytes
  // exceed the limit: 100 two-byte letters are 200 bytes and still fit a limit of 160. The length
  // is taken after cleaning, so trimmed blanks do not count.
  if (text.size() > limit && core::code_point_length(text) > limit) fail(label, "exceeds its supported length");
  return text;
}

bool is_identifier_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

// Blanks around an identifier are trimmed and blanks inside it are refused. The duplicate check
// sees the trimmed form, so " a" and "a" count as the same id.
std::string identifier_field(const Json* value, std::string_view label) {
  std::string text = text_field(value, label, IDENTIFIER_LENGTH, true);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_identifier_char)) fail(label, "is invalid");
  return text;
}

// ---------------------------------------------------------------------------
// Numbers: JSON integers or fractions, never booleans, finite; written back
// in the form they came in.

std::optional<std::int64_t> integer_of(const Json& value) {
  // The unsigned case must be tested first, because nlohmann's is_number_integer is true for
  // unsigned values too and reading a large one as int64 would change it. Floating-point values
  // give no integer, not even 3.0.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

Json number_field(const Json* value, std::string_view label, double minimum, double maximum) {
  // Finiteness is tested before the range because NaN compares false with both limits and would
  // pass the test below.
  if (value == nullptr || !value->is_number() || (value->is_number_float() && !std::isfinite(value->get<double>()))) {
    fail(label, "must be a finite number");
  }
  const double number = value->get<double>();
  if (number < minimum || number > maximum) fail(label, "is outside the supported range");
  // The JSON value itself is returned instead of the double, so 5 stays 5 and 5.0 stays 5.0.
  return *value;
}

// Optional fields: absent or null take the default.
Json number_field_or(const Json& object, std::string_view key, std::string_view label, double minimum, double maximum,
                     const Json& fallback) {
  const Json* value = given(object, key);
  // The fallback is returned without a range check, so callers must pass one that lies inside the
  // range.
  return value == nullptr ? fallback : number_field(value, label, minimum, maximum);
}

// A missing value, a wrong type, a fraction and a number out of range share one message. Since
// integer_of refuses floating-point values, 3.0 fails here although number_field would take it.
std::int64_t whole_field(const Json* value, std::string_view label, std::int64_t minimum, std::int64_t maximum) {
  const std::optional<std::int64_t> number = value != nullptr ? integer_of(*value) : std::nullopt;
  if (!number || *number < minimum || *number > maximum) fail(label, "must be an integer in the supported range");
  return *number;
}

bool bool_field(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_boolean()) fail(label, "must be boolean");
  return value->get<bool>();
}

bool bool_field_or(const Json& object, std::string_view key, std::string_view label) {
  const Json* value = given(object, key);
  // An absent or null flag reads as false; a value of another type still throws.
  return value != nullptr && bool_field(value, label);
}

// Equal to 1 as a number (1 or 1.0; never true).
bool equals_one(const Json* value) { return value != nullptr && value->is_number() && value->get<double>() == 1.0; }

// The rotation as the same angle in [-180, 180), an integer staying an
// integer; zero is written as the integer 0.
Json folded_rotation(const Json& rotation) {
  if (const std::optional<std::int64_t> whole = integer_of(rotation)) {
    // The first remainder lies in -359..359, adding 540 makes it positive, and the last step
    // shifts 0..359 down to -180..179. For example 270 gives 810, then 90, then -90; 180 gives
    // 720, then 0, then -180.
    const std::int64_t folded = ((*whole % 360) + 540) % 360 - 180;  // never overflows
    return Json(folded);
  }
  // Fractions come here, and so do unsigned integers too large for int64.
  double turned = std::fmod(rotation.get<double>() + 180.0, 360.0);
  // std::fmod keeps the sign of its first argument. For -190.5 the sum is -10.5, which becomes
  // 349.5 here and 169.5 after the shift back.
  if (turned < 0) turned += 360.0;
  // A tiny negative remainder plus 360 rounds to 360 itself: that angle is -180.
  if (turned >= 360.0) turned = 0.0;
  const double folded = turned - 180.0;
  return folded == 0.0 ? Json(0) : Json(folded);
}

// ---------------------------------------------------------------------------
// Records

std::string field_label(std::string_view label, std::string_view key) {
  std::string out(label);
  return out.append(".").append(key);
}

// `label` prefixes the messages, as in "Panel bounds.x". Only the least height varies between
// callers; the least width is 240 for both boxes.
Json bounds_record(const Json& panel, std::string_view key, std::string_view label, double minimum_height) {
  const Json* value = core::find_member(panel, key);
  if (value == nullptr || !value->is_object()) fail(label, "must be an object");
  Json out = Json::object();
  out["x"] = number_field(core::find_member(*value, "x"), field_label(label, "x"), -COORDINATE_LIMIT, COORDINATE_LIMIT);
  out["y"] = number_field(core::find_member(*value, "y"), field_label(label, "y"), -COORDINATE_LIMIT, COORDINATE_LIMIT);
  out["width"] = number_field(core::find_member(*value, "width"), field_label(label, "width"), 240, DIMENSION_LIMIT);
  out["height"] =
      number_field(core::find_member(*value, "height"), field_label(label, "height"), minimum_height, DIMENSION_LIMIT);
  return out;
}

// ---------------------------------------------------------------------------
// Paths

bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  // The loop below reads one character of `text` for each character of `prefix`, so a shorter text
  // must leave first.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only `text` is lowered, so `prefix` has to be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// "\\server\share...": two backslashes, a server name, a separator, a share.
bool is_network_path(std::string_view path) {
  if (path.size() < 2 || path[0] != '\\' || path[1] != '\\') return false;
  std::size_t i = 2;
  const std::size_t server_start = i;
  while (i < path.size() && !is_separator(path[i])) ++i;
  // Refuses an empty server name, and a server name with nothing after it.
  if (i == server_start || i == path.size()) return false;
  ++i;
  // One character of the share name is enough; "\\server\" stops short of it and fails.
  return i < path.size() && !is_separator(path[i]);
}

// "~/..." whose segments never step out of the home folder.
bool is_home_path(std::string_view path) {
  if (path.size() < 2 || path[0] != '~' || !is_separator(path[1])) return false;
  std::size_t start = 2;
  // The test is <= so that the empty segment after a trailing separator is visited too; substr
  // accepts a start equal to the size. Empty segments are allowed, so "~/" passes.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view segment = path.substr(start, end - start);
    // Whole segments are compared, so "~/a/../b" is refused while "~/a..b" is accepted.
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_absolute_form(std::string_view path) {
  // Needs a non-empty path, since front() on an empty view is undefined; durable_path refuses
  // blank paths before calling this.
  if (path.front() == '/') return true;
  // The separator after the colon is required: "C:notes" depends on the current folder of that
  // drive and is not absolute.
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && is_separator(path[2]);
  return drive || is_network_path(path) || is_home_path(path);
}

// A path kept as given (file names are bytes to the file system, so no
// normalization), checked to name a file on some computer for good.
std::string durable_path(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_string()) fail(label, "must be text");
  const std::string& path = value->get_ref<const std::string&>();
  // Comes before the length test, so code points are counted only in valid UTF-8.
  if (!core::is_valid_utf8(path)) fail(label, "must be text");
  if (path.size() > PATH_LENGTH && core::code_point_length(path) > PATH_LENGTH) {
    fail(label, "exceeds its supported length");
  }
  if (std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    fail(label, "cannot contain control characters");
  }
  // "/api/proxy/" has to be listed because its leading slash would pass as absolute. The other
  // prefixes would fail the absolute test anyway, but here they get the message that fits them.
  // They are in lower case, as starts_with_any_case expects.
  static constexpr std::array<std::string_view, 7> transient = {
      "blob:", "data:", "http:", "https:", "file:", "javascript:", "/api/proxy/"};
  // The stripped copy serves only to find blank paths. The path that is tested further and
  // returned keeps its blanks, so one with a leading blank fails the absolute test.
  if (core::strip_text(path).empty() || std::any_of(transient.begin(), transient.end(), [&](std::string_view prefix) {
        return starts_with_any_case(path, prefix);
      })) {
    fail(label, "must be a durable filesystem path");
  }
  if (!is_absolute_form(path)) fail(label, "must be absolute");
  return path;
}

std::string last_segment(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  // A path that ends in a separator gives an empty segment, which leaves the choice of name to the
  // caller's fallback.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The given name, else the path's last segment, trimmed and cut to its
// length; `fallback` when nothing is left.
std::string source_name(const Json& source, std::string_view path, std::string_view fallback) {
  std::string name;
  if (const Json* given_name = given(source, "name")) {
    if (!given_name->is_string()) fail("Source name must be text");
    name = clean_text(given_name->get_ref<const std::string&>(), true, "Source name");
  }
  // A name made up of blanks is empty after cleaning and falls back to the path as well. The
  // segment is cleaned like other text, so the name can differ from the bytes kept in the path.
  if (name.empty()) name = clean_text(last_segment(path), true, "Source name");
  // A long name is shortened here, while text_field would refuse it. It is trimmed a second time
  // because the cut can fall just after a blank.
  if (name.size() > SOURCE_NAME_LENGTH) name = core::strip_text(core::cut_code_points(name, SOURCE_NAME_LENGTH));
  return name.empty() ? std::string(fallback) : name;
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits. Either case is accepted here, and
// result_record stores lower case.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Decimal digits without leading zeros ("0" when nothing is left).
std::string modification_time(const Json& value) {
  // The result is text for numbers and strings alike, so digits beyond 2^53 survive readers that
  // hold numbers as doubles. The number 42 and the string "0042" both give "42".
  if (const std::optional<std::int64_t> whole = integer_of(value)) {
    if (*whole < 0) fail("Result source_mtime_ns is invalid");
    return std::to_string(*whole);
  }
  if (!value.is_string()) fail("Result source_mtime_ns is invalid");
  const std::string text = core::strip_text(value.get_ref<const std::string&>());
  // Digits are checked as characters and never converted, so a string may hold a number too large
  // for int64. A sign or a decimal point is refused.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail("Result source_mtime_ns is invalid");
  }
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Json result_record(const Json& source) {
  const Json* value = core::find_member(source, "result");
  if (value == nullptr || !value->is_object()) fail("Result source must be an object");
  const Json& result = *value;
  Json out = Json::object();
  out["path"] = durable_path(core::find_member(result, "path"), "Result path");
  const Json* digest = core::find_member(result, "content_sha256");
  if (digest == nullptr || !digest->is_string()) fail("Result content hash must be text");
  const std::string trimmed = core::strip_text(digest->get_ref<const std::string&>());
  if (!is_hex_digest(trimmed)) fail("Result content hash is invalid");
  // Lower case gives equal digests one spelling, so they can be compared as strings.
  out["content_sha256"] = core::ascii_lower(trimmed);
  // The optional members from here on stay out of the record when they are absent or null; no
  // default is written for them.
  if (const Json* width = given(result, "width")) {
    out["width"] = whole_field(width, "Result width", 1, LARGEST_EXACT_INTEGER);
  }
  if (const Json* height = given(result, "height")) {
    out["height"] = whole_field(height, "Result height", 1, LARGEST_EXACT_INTEGER);
  }
  if (const Json* size = given(result, "source_size")) {
    // Zero is allowed here, unlike for width and height, so an empty file can be described.
    out["source_size"] = whole_field(size, "Result source_size", 0, LARGEST_EXACT_INTEGER);
  }
  if (const Json* mtime = given(result, "source_mtime_ns")) out["source_mtime_ns"] = modification_time(*mtime);
  if (const Json* duration = given(result, "duration_seconds")) {
    out["duration_seconds"] = number_field(duration, "Result duration", 0, ROTATION_LIMIT);
  }
  if (const Json* audio = given(result, "has_audio")) out["has_audio"] = bool_field(audio, "Result has_audio");
  return out;
}

Json media_source(const Json* value, std::string_view item_kind) {
  if (value == nullptr || !value->is_object()) fail("Media source must be an object");
  const Json& source = *value;
  // An absent version is accepted, and so is 1.0; the record carries the integer 1 in each case.
  const Json* version = given(source, "version");
  if (version != nullptr && !equals_one(version)) fail("Media source version is unsupported");
  const Json* kind = core::find_member(source, "kind");
  // A missing kind or one that is not a string becomes empty text, matches neither branch and ends
  // at the last `fail`. The view points into `source`, which is not changed here.
  const std::string_view kind_text =
      kind != nullptr && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>()) : "";
  Json out = Json::object();
  out["version"] = 1;
  if (kind_text == "path") {
    // Each kind refuses the members that identify the other, so a source cannot name two files at
    // once. Null members count as absent and do no harm.
    if (given(source, "result") != nullptr || given(source, "content_sha256") != nullptr) {
      fail("Media path source is ambiguous");
    }
    const Json* mode = core::find_member(source, "mode");
    if (mode == nullptr || !mode->is_string() || (*mode != "linked" && *mode != "imported")) {
      fail("Media path mode is invalid");
    }
    std::string path = durable_path(core::find_member(source, "path"), "Source path");
    // Must run before `path` is moved into the record, because the name may be taken from it.
    std::string name = source_name(source, path, "Media");
    out["kind"] = "path";
    out["mode"] = *mode;
    out["path"] = std::move(path);
    out["name"] = std::move(name);
    return out;
  }
  if (kind_text == "result") {
    if (given(source, "path") != nullptr || given(source, "content_sha256") != nullptr ||
        given(source, "mode") != nullptr) {
      fail("Media result source is ambiguous");
    }
    Json result = result_record(source);
    // The item kind only picks the name of last resort; it is not checked against the file.
    const std::string fallback = item_kind == "video" ? "Video" : "Image";
    out["kind"] = "result";
    // Reads the path out of `result`, so it has to stay ahead of the move on the next line.
    out["name"] = source_name(source, result["path"].get_ref<const std::string&>(), fallback);
    out["result"] = std::move(result);
    return out;
  }
  fail("Media source kind is invalid");
}

bool is_media_kind(std::string_view kind) { return kind == "image" || kind == "video"; }

// Names are matched exactly, including case; "normal" is also what validate_item writes when no
// mode is given.
constexpr std::array<std::string_view, 16> PANEL_BLEND_MODES = {
    "normal",     "multiply",   "screen",     "overlay",   "darken", "lighten",    "color-dodge", "color-burn",
    "hard-light", "soft-light", "difference", "exclusion", "hue",    "saturation", "color",       "luminosity"};

Json item_frame(const Json& item) {
  const Json* value = core::find_member(item, "frame");
  if (value == nullptr || !value->is_object()) fail("Item frame must be an object");
  const Json& frame = *value;
  Json out = Json::object();
  out["x"] = number_field(core::find_member(frame, "x"), "Item frame.x", -COORDINATE_LIMIT, COORDINATE_LIMIT);
  out["y"] = number_field(core::find_member(frame, "y"), "Item frame.y", -COORDINATE_LIMIT, COORDINATE_LIMIT);
  out["width"] = number_field(core::find_member(frame, "width"), "Item frame.width", 1, DIMENSION_LIMIT);
  out["height"] = number_field(core::find_member(frame, "height"), "Item frame.height", 1, DIMENSION_LIMIT);
  // The rotation is required, and number_field has refused NaN and infinity before the angle is
  // folded.
  out["rotation"] = folded_rotation(
      number_field(core::find_member(frame, "rotation"), "Item frame.rotation", -ROTATION_LIMIT, ROTATION_LIMIT));
  return out;
}

Json crop_record(const Json& crop) {
  Json out = Json::object();
  out["x"] = number_field(core::find_member(crop, "x"), "Crop x", 0, 1);
  out["y"] = number_field(core::find_member(crop, "y"), "Crop y", 0, 1);
  // number_field includes both ends of its range, so a zero extent passes it and has to be refused
  // separately; a crop without area is not accepted.
  const auto extent = [&](const char* key, const char* label) {
    const Json value = number_field(core::find_member(crop, key), label, 0, 1);
    if (value.get<double>() <= 0) fail(label, "is outside the supported range");
    return value;
  };
  out["width"] = extent("width", "Crop width");
  out["height"] = extent("height", "Crop height");
  // Each value may be in range while the sum is not: x 0.6 with width 0.5 reaches 1.1 and is
  // refused.
  if (out["x"].get<double>() + out["width"].get<double>() > CROP_EDGE ||
      out["y"].get<double>() + out["height"].get<double>() > CROP_EDGE) {
    fail("Item crop leaves the source bounds");
  }
  return out;
}

// A plain copy of an item's two order numbers, defaults included, so the panel can test them for
// duplicates without reading the JSON again.
struct ItemOrder {
  std::int64_t added_index;
  std::int64_t logical_order;
};

// `position` is the item's index in the array and stands in for order numbers that are not given.
// `order` is filled before the remaining fields are checked, and a throw discards it along with
// the whole panel.
Json validate_item(const Json& item, std::int64_t position, ItemOrder& order) {
  if (!item.is_object()) fail("Brainstorm item must be an object");
  const Json* kind_value = core::find_member(item, "kind");
  static constexpr std::array<std::string_view, 4> kinds = {"note", "prompt", "image", "video"};
  if (kind_value == nullptr || !kind_value->is_string() ||
      std::find(kinds.begin(), kinds.end(), kind_value->get_ref<const std::string&>()) == kinds.end()) {
    fail("Brainstorm item kind is invalid");
  }
  const std::string& kind = kind_value->get_ref<const std::string&>();
  const bool media = is_media_kind(kind);
  if (media) {
    const Json* text = given(item, "text");
    // An empty text is tolerated on a media item but not copied to the record.
    if (text != nullptr && !(text->is_string() && text->get_ref<const std::string&>().empty())) {
      fail("Media items cannot contain note text");
    }
  } else {
    // A source or a size on a text item is an error, whereas a crop or a blend mode there is
    // simply not copied.
    if (given(item, "source") != nullptr) fail("Text items cannot contain a media source");
    if (given(item, "intrinsic_size") != nullptr) fail("Text items cannot contain intrinsic media dimensions");
  }

  Json out = Json::object();
  out["id"] = identifier_field(core::find_member(item, "id"), "Item id");
  out["kind"] = kind;
  out["frame"] = item_frame(item);
  out["z"] = whole_field(core::find_member(item, "z"), "Item z", -Z_LIMIT, Z_LIMIT);
  const Json* added = given(item, "added_index");
  // A default can collide with a given number: if the first item gives 1 and the second gives
  // none, the second takes its position 1 and the panel fails as a duplicate.
  order.added_index = added != nullptr ? whole_field(added, "Item added_index", 0, ORDER_LIMIT) : position;
  out["added_index"] = order.added_index;
  const Json* logical = given(item, "logical_order");
  order.logical_order = logical != nullptr ? whole_field(logical, "Item logical_order", 0, ORDER_LIMIT) : position;
  out["logical_order"] = order.logical_order;
  out["locked"] = bool_field_or(item, "locked", "Item locked");
  // An integer, so a defaulted opacity is written as 1 and not 1.0.
  static const Json opaque = 1;
  out["opacity"] = number_field_or(item, "opacity", "Item opacity", 0, 1, opaque);
  out["flip_x"] = bool_field_or(item, "flip_x", "Item flip_x");
  out["flip_y"] = bool_field_or(item, "flip_y", "Item flip_y");
  if (media) {
    const Json* blend = given(item, "blend_mode");
    if (blend == nullptr) {
      out["blend_mode"] = "normal";
    } else if (!blend->is_string() || std::find(PANEL_BLEND_MODES.begin(), PANEL_BLEND_MODES.end(),
                                                blend->get_ref<const std::string&>()) == PANEL_BLEND_MODES.end()) {
      fail("Brainstorm blend mode is invalid");
    } else {
      out["blend_mode"] = *blend;
    }
    out["source"] = media_source(core::find_member(item, "source"), kind);
    if (const Json* intrinsic = given(item, "intrinsic_size")) {
      if (!intrinsic->is_object()) fail("Intrinsic size must be an object");
      Json size = Json::object();
      size["width"] = number_field(core::find_member(*intrinsic, "width"), "Intrinsic width", 1, DIMENSION_LIMIT);
      size["height"] = number_field(core::find_member(*intrinsic, "height"), "Intrinsic height", 1, DIMENSION_LIMIT);
      out["intrinsic_size"] = std::move(size);
    }
    if (const Json* crop = given(item, "crop")) {
      if (!crop->is_object()) fail("Item crop must be an object");
      out["crop"] = crop_record(*crop);
    }
  } else {
    // Notes and prompts keep their outer blanks and may be empty, but the member must be present
    // and be a string.
    out["text"] = text_field(core::find_member(item, "text"), "Brainstorm text", NOTE_LENGTH, false);
  }
  return out;
}

// Takes the six-digit form alone; "#fff" is refused. The panel stores the colour in lower case.
bool is_colour(std::string_view text) {
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Json validate_brainstorm_asset_panel(const Json& panel) {
  if (!panel.is_object()) fail("Brainstorm Panel Asset must be an object");
  if (!equals_one(core::find_member(panel, "schema_version"))) fail("Brainstorm panel schema version is unsupported");
  // Read early because it decides the least height of the bounds further down.
  const bool shrunk = bool_field(core::find_member(panel, "shrunk"), "Panel shrunk");
  std::string title = text_field(core::find_member(panel, "title"), "Panel title", TITLE_LENGTH, true);
  if (title.empty()) fail("Panel title cannot be empty");
  const std::string color = text_field(core::find_member(panel, "color"), "Panel color", COLOR_LENGTH, true);
  if (!is_colour(color)) fail("Panel color is invalid");

  const Json* items_value = core::find_member(panel, "items");
  // The count is limited before any item is validated, so an oversized array costs no work.
  if (items_value == nullptr || !items_value->is_array() || items_value->size() > MAX_BRAINSTORM_ITEMS) {
    fail("Brainstorm panel items are invalid");
  }
  Json items = Json::array();
  // Sized up front so that orders[i] belongs to item i while the loop fills it.
  std::vector<ItemOrder> orders(items_value->size());
  for (std::size_t i = 0; i < items_value->size(); ++i) {
    items.push_back(validate_item((*items_value)[i], static_cast<std::int64_t>(i), orders[i]));
  }
  {
    // The set holds views into the strings of `items`. The block ends the set's life before
    // `items` is moved into the record, and nothing in between may change those strings.
    std::unordered_set<std::string_view> ids;
    for (const Json& item : items) {
      if (!ids.insert(item["id"].get_ref<const std::string&>()).second) {
        fail("Brainstorm panel contains duplicate item id");
      }
    }
    // Takes a pointer to a member, so one loop serves both order numbers. They must be unique
    // across the panel, each within its own field.
    const auto unique = [&](auto field, const char* message) {
      std::unordered_set<std::int64_t> seen;
      for (const ItemOrder& order : orders) {
        if (!seen.insert(order.*field).second) fail(message);
      }
    };
    unique(&ItemOrder::added_index, "Brainstorm panel contains duplicate item added_index");
    unique(&ItemOrder::logical_order, "Brainstorm panel contains duplicate item logical_order");
  }

  const Json* viewport = core::find_member(panel, "viewport");
  if (viewport == nullptr || !viewport->is_object()) fail("Panel viewport must be an object");
  // Null counts as absent here, and the record then says "from_first".
  const Json* normalize_source = given(panel, "normalize_source");
  if (normalize_source != nullptr &&
      (!normalize_source->is_string() || (*normalize_source != "average" && *normalize_source != "from_first"))) {
    fail("Panel normalize source is invalid");
  }

  Json out = Json::object();
  out["schema_version"] = 1;
  out["id"] = identifier_field(core::find_member(panel, "id"), "Panel id");
  out["title"] = std::move(title);
  out["color"] = core::ascii_lower(color);
  static const Json default_opacity = 0.25;
  out["opacity"] = number_field_or(panel, "opacity", "Panel opacity", 0.05, 0.8, default_opacity);
  out["interface_locked"] = bool_field_or(panel, "interface_locked", "Panel interface_locked");
  // A shrunk panel may be as low as 48, while the expanded bounds keep the full minimum of 160
  // whatever the state. A height of 100 thus passes in `bounds` only when `shrunk` is true.
  out["bounds"] = bounds_record(panel, "bounds", "Panel bounds", shrunk ? 48 : 160);
  out["expanded_bounds"] = bounds_record(panel, "expanded_bounds", "Panel expanded_bounds", 160);
  out["shrunk"] = shrunk;
  Json view = Json::object();
  view["x"] = number_field(core::find_member(*viewport, "x"), "Panel viewport.x", -COORDINATE_LIMIT, COORDINATE_LIMIT);
  view["y"] = number_field(core::find_member(*viewport, "y"), "Panel viewport.y", -COORDINATE_LIMIT, COORDINATE_LIMIT);
  view["zoom"] = number_field(core::find_member(*viewport, "zoom"), "Panel viewport.zoom", 0.05, 20);
  out["viewport"] = std::move(view);
  out["normalize_source"] = normalize_source != nullptr ? *normalize_source : Json("from_first");
  out["items"] = std::move(items);

  // Measured on the rebuilt record in compact form, so white space and unread members in the input
  // do not count, while defaults that were filled in do. The limit is in bytes, so it can be
  // reached even when each text is within its own length.
  if (core::to_compact_json(out).size() > MAX_BRAINSTORM_PANEL_BYTES) {
    fail("Brainstorm panel exceeds the supported encoded size");
  }
  return out;
}

}  // namespace tessary::creative
