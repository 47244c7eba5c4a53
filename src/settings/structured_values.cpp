/*
 * Decides whether a JSON object is acceptable as a structured setting and builds the value to
 * store. The price maps pass through a common gate that checks object shape, JSON content and
 * measured size, in that order, before their own schema checks. A credit map is renamed into the
 * dollar layout, judged by the dollar rule and renamed back, so the limits on thresholds, presets
 * and colours exist once. Shortcut maps have a simpler shape and are rebuilt member by member
 * instead. Nothing is shared between calls but constant tables, and the first failed check ends a
 * rule by throwing.
 */
#include "settings/structured_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/value.hpp"
#include "settings/settings_error.hpp"

namespace tessary::settings {

namespace {

constexpr std::array<std::string_view, 10> USD_MAP_KEYS = {"version",   "presetId",  "lowUsd",   "middleUsd",
                                                           "highUsd",   "alertUsd",  "lowColor", "middleColor",
                                                           "highColor", "alertColor"};
// Replacing "Credits" with "Usd" in these names must give exactly USD_MAP_KEYS, because
// credit_price_map_rule hands the renamed map to the dollar rule.
constexpr std::array<std::string_view, 10> CREDIT_MAP_KEYS = {
    "version",      "presetId", "lowCredits",  "middleCredits", "highCredits",
    "alertCredits", "lowColor", "middleColor", "highColor",     "alertColor"};
constexpr std::array<std::string_view, 8> LEGACY_USD_MAP_KEYS = {"version", "presetId", "lowUsd",      "middleUsd",
                                                                 "highUsd", "lowColor", "middleColor", "highColor"};
// Listed from lowest to highest: the ordering check in usd_price_map_rule compares each entry with
// the one after it.
constexpr std::array<std::string_view, 4> USD_THRESHOLDS = {"lowUsd", "middleUsd", "highUsd", "alertUsd"};
constexpr std::array<std::string_view, 4> COLORS = {"lowColor", "middleColor", "highColor", "alertColor"};

std::string with_label(std::string_view label, std::string_view rest) {
  std::string message(label);
  message += rest;
  return message;
}

// Whether the object's member names are exactly `keys` (in any order).
template <std::size_t N>
bool has_exactly(const Json& object, const std::array<std::string_view, N>& keys) {
  // The listed keys are distinct, so once the count is N and each of them is found, there is no
  // room for an extra member.
  if (object.size() != N) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// A JSON number that is not a boolean.
bool is_number(const Json& value) { return value.is_number(); }

// A number (never a boolean) numerically equal to `expected`.
bool number_equals(const Json& value, std::int64_t expected) {
  // Whole and fractional spellings both count, so a version written as 2.0 equals 2, while the
  // text "2" does not.
  if (value.is_number_integer()) return value.get<std::int64_t>() == expected;
  if (value.is_number_float()) return value.get<double>() == static_cast<double>(expected);
  return false;
}

double number_as_double(const Json& value) { return value.get<double>(); }

// a < b for two JSON numbers, exact for two integers.
bool number_less(const Json& a, const Json& b) {
  // Through doubles, 9007199254740992 and 9007199254740993 would compare equal, and a strictly
  // rising pair would be refused.
  if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() < b.get<std::int64_t>();
  return number_as_double(a) < number_as_double(b);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: it would match at every position and the loop would
  // not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Only member names change, as in "lowCredits" to "lowUsd"; values are copied as they are. Two
// names that became equal would collapse into one member, so callers check the exact key set
// first.
Json rename_keys(const Json& object, std::string_view from, std::string_view to) {
  Json renamed = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) renamed[replace_all(it.key(), from, to)] = it.value();
  return renamed;
}

}  // namespace

bool is_hex_color(std::string_view text) noexcept {
  // The length is tested first, so an empty text never reaches text[0]. Short forms such as "#fff"
  // fail here.
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

namespace {

bool holds_json_values_at(const Json& value, std::size_t depth) {
  // The outermost value has depth 0, so one at exactly MAX_VALUE_DEPTH still passes. Stopping here
  // also bounds the recursion.
  if (depth > core::MAX_VALUE_DEPTH) return false;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return true;
    // JSON has no notation for NaN or an infinity, so such a number could not be written out and
    // read back.
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::string: return core::is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return std::all_of(value.begin(), value.end(),
                         [&](const Json& item) { return holds_json_values_at(item, depth + 1); });
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!core::is_valid_utf8(it.key()) || !holds_json_values_at(it.value(), depth + 1)) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace

bool holds_only_json_values(const Json& value) { return holds_json_values_at(value, 0); }

namespace {

// Separators the compact text leaves out: one blank after every ":" and
// after every "," between items.
std::size_t separator_blanks(const Json& value, std::size_t depth = 0) {
  if (depth > core::MAX_VALUE_DEPTH) throw ValueError("Value is nested too deeply");
  std::size_t blanks = 0;
  if (value.is_object()) {
    // An object of n members has n colons and n - 1 commas. The guard matters because the
    // arithmetic is unsigned: with no members, 2 * 0 - 1 would wrap to a huge count.
    if (!value.empty()) blanks += 2 * value.size() - 1;
    for (const auto& item : value) blanks += separator_blanks(item, depth + 1);
  } else if (value.is_array()) {
    if (!value.empty()) blanks += value.size() - 1;
    for (const auto& item : value) blanks += separator_blanks(item, depth + 1);
  }
  return blanks;
}

}  // namespace

std::size_t spaced_json_size(const Json& value) {
  // For {"a":1,"b":[2,3]} the compact text has 17 bytes; the object adds 3 blanks and the list 1,
  // giving 21.
  return core::to_compact_json(value).size() + separator_blanks(value);
}

Json json_object_rule(const Json& value, std::string_view label, std::size_t max_bytes) {
  if (!value.is_object()) raise_invalid_setting(with_label(label, " must be an object"));
  // Must come before the size is measured: separator_blanks answers excessive nesting with a plain
  // ValueError, not the SettingsError that callers of a rule expect.
  if (!holds_only_json_values(value)) raise_invalid_setting(with_label(label, " must contain JSON values"));
  if (spaced_json_size(value) > max_bytes) raise_invalid_setting(with_label(label, " is too large"));
  return value;
}

// Needs no depth limit, since anything nested below a list of texts is refused. Each member is
// checked completely before the next, so the message reported depends on member order.
Json shortcut_map_rule(const Json& value, std::string_view label) {
  if (!value.is_object()) raise_invalid_setting(with_label(label, " must be an object"));
  const std::string bad_values = with_label(label, " values must be strings or lists of strings");
  const std::string not_json = with_label(label, " must contain JSON values");
  Json result = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key.empty()) raise_invalid_setting(with_label(label, " keys must be nonempty strings"));
    if (!core::is_valid_utf8(key)) raise_invalid_setting(not_json);
    const Json& binding = it.value();
    if (binding.is_string()) {
      if (!core::is_valid_utf8(binding.get_ref<const std::string&>())) raise_invalid_setting(not_json);
      result[key] = binding;
      continue;
    }
    if (!binding.is_array()) raise_invalid_setting(bad_values);
    Json unique = Json::array();
    std::set<std::string, std::less<>> seen;
    for (const auto& item : binding) {
      // The type is tested before the text is read, because get_ref throws its own error for a
      // value of another type.
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) raise_invalid_setting(bad_values);
      const std::string& text = item.get_ref<const std::string&>();
      if (!core::is_valid_utf8(text)) raise_invalid_setting(not_json);
      // insert reports true only for a text not met before, so ["a", "b", "a"] becomes ["a", "b"].
      // An empty list stays an empty list.
      if (seen.insert(text).second) unique.push_back(text);
    }
    result[key] = std::move(unique);
  }
  return result;
}

Json usd_price_map_rule(const Json& value) {
  Json map = json_object_rule(value, "Spending price map", SPENDING_PRICE_MAP_MAX_BYTES);
  // An empty object is accepted as it stands, without a version or any other member.
  if (map.empty()) return map;

  // Version 1 kept three thresholds; its scale is replaced by the current
  // default thresholds, and its top colour becomes the alert colour.
  if (map.contains("version") && number_equals(map["version"], 1)) {
    // A version 1 map needs all eight old names and may add only "middlePosition", which the
    // conversion drops. With any other member it stays unconverted and is refused below for its
    // version.
    bool legacy = std::all_of(LEGACY_USD_MAP_KEYS.begin(), LEGACY_USD_MAP_KEYS.end(),
                              [&](std::string_view key) { return map.contains(key); });
    for (auto it = map.begin(); legacy && it != map.end(); ++it) {
      legacy = it.key() == "middlePosition" ||
               std::find(LEGACY_USD_MAP_KEYS.begin(), LEGACY_USD_MAP_KEYS.end(), it.key()) != LEGACY_USD_MAP_KEYS.end();
    }
    if (legacy) {
      Json converted = Json::object();
      converted["version"] = 2;
      // The preset and colours are carried over unchecked here; the checks below judge them as
      // they would in a version 2 map. The old thresholds are not read at all.
      converted["presetId"] = map["presetId"];
      converted["lowUsd"] = 0.05;
      converted["middleUsd"] = 0.5;
      converted["highUsd"] = 1.0;
      converted["alertUsd"] = 5.0;
      converted["lowColor"] = map["lowColor"];
      converted["middleColor"] = map["middleColor"];
      converted["highColor"] = "#f28c28";
      converted["alertColor"] = map["highColor"];
      map = std::move(converted);
    }
  }

  // The key check runs first because operator[] on a missing name would add a null member. Once it
  // has passed, the lookups below leave the map unchanged.
  if (!has_exactly(map, USD_MAP_KEYS) || !number_equals(map["version"], 2)) {
    raise_invalid_setting("Spending price map has an unsupported schema");
  }
  const Json& preset = map["presetId"];
  if (!preset.is_string() || std::find(SPENDING_PRICE_MAP_PRESET_IDS.begin(), SPENDING_PRICE_MAP_PRESET_IDS.end(),
                                       preset.get_ref<const std::string&>()) == SPENDING_PRICE_MAP_PRESET_IDS.end()) {
    raise_invalid_setting("Spending price map has an unknown preset");
  }
  for (std::string_view key : USD_THRESHOLDS) {
    const Json& threshold = map[std::string(key)];
    // Zero is allowed, but given the strict ordering below, only for "lowUsd".
    if (!is_number(threshold) || !std::isfinite(number_as_double(threshold)) || number_less(threshold, Json(0))) {
      raise_invalid_setting("Spending price map thresholds must be finite nonnegative numbers");
    }
  }
  for (std::size_t i = 0; i + 1 < USD_THRESHOLDS.size(); ++i) {
    // Comparing the three neighbouring pairs orders all four thresholds. Equal neighbours such as
    // 0.5 and 0.5 are refused. The loop above has already established that each one is a number.
    if (!number_less(map[std::string(USD_THRESHOLDS[i])], map[std::string(USD_THRESHOLDS[i + 1])])) {
      raise_invalid_setting("Spending price map thresholds must be strictly ordered");
    }
  }
  for (std::string_view key : COLORS) {
    const Json& color = map[std::string(key)];
    if (!color.is_string() || !is_hex_color(color.get_ref<const std::string&>())) {
      raise_invalid_setting("Spending price map colors must be six-digit hexadecimal colors");
    }
  }
  return map;
}

Json credit_price_map_rule(const Json& value) {
  Json map = json_object_rule(value, "Spending credit price map", SPENDING_PRICE_MAP_MAX_BYTES);
  if (map.empty()) return map;
  // Checked under the credit names, so a map using dollar names is refused. Requiring version 2
  // here also keeps the version 1 conversion in the dollar rule from applying.
  if (!has_exactly(map, CREDIT_MAP_KEYS) || !number_equals(map["version"], 2)) {
    raise_invalid_setting("Spending credit price map has an unsupported schema");
  }
  // The second size check cannot fail: each of the four threshold names gets 4 bytes shorter, so
  // the renamed text is 16 bytes smaller than the one already measured.
  Json checked = usd_price_map_rule(rename_keys(map, "Credits", "Usd"));
  return rename_keys(checked, "Usd", "Credits");
}

}  // namespace tessary::settings
