// structured_values.hpp — the rules for settings that hold JSON objects.
//
// Four settings are objects rather than single values: the interface's theme
// collection, the custom keyboard shortcuts and two colour scales that tint
// prices (one in US dollars, one in credits). These rules decide whether such
// a value is acceptable and return its stored form: a deep copy made of plain
// JSON values, with repeated shortcut bindings removed and price maps written
// by older versions converted to the current layout.
//
// A value "made of JSON values" holds only texts (valid UTF-8, as are object
// keys), finite numbers, booleans, null, lists and objects; anything else
// (NaN, an infinity, malformed text, binary data) is refused with
// "<label> must contain JSON values". Sizes are measured on the JSON text
// written with ", " between items and ": " after keys, no other white space
// and non-ASCII characters unescaped, in UTF-8 bytes.
//
// Every rule is pure: it reads its argument and returns a new value, and any
// thread may call it. A refusal is a `SettingsError` (invalid value) carrying
// the message of the first failing check.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::settings {

using core::Json;

// Size limit of each spending price map, in bytes of its JSON text.
inline constexpr std::size_t SPENDING_PRICE_MAP_MAX_BYTES = 16384;

// The interface's named price scales, the allowed `presetId` values.
inline constexpr std::array<std::string_view, 7> SPENDING_PRICE_MAP_PRESET_IDS = {
    "kiv-heat", "weight-paint", "aurora", "custom", "default", "thermal", "traffic"};

// Bytes of the measured JSON text of a value made of JSON values.
std::size_t spaced_json_size(const Json& value);

// True when the value holds only JSON values (see above).
// Values nested deeper than core::MAX_VALUE_DEPTH do not.
bool holds_only_json_values(const Json& value);

// The value must be an object made of JSON values whose measured text is at
// most `max_bytes` bytes (exactly the limit passes). Returns a deep copy.
Json json_object_rule(const Json& value, std::string_view label, std::size_t max_bytes);

// Keys must be non-empty texts; each value a text (an empty text included) or
// a list of non-empty texts, which comes back without repeated bindings (first
// occurrences kept in place).
Json shortcut_map_rule(const Json& value, std::string_view label);

// The USD price map: empty, or exactly `version` 2, `presetId`, four strictly
// increasing finite nonnegative thresholds `lowUsd` < `middleUsd` < `highUsd`
// < `alertUsd` and four "#rrggbb" colours. A version 1 map is converted first.
Json usd_price_map_rule(const Json& value);

// The credit price map: the USD layout with "Credits" in place of "Usd" in
// the threshold names; version 2 only.
Json credit_price_map_rule(const Json& value);

// "#" and six hexadecimal digits of either case.
bool is_hex_color(std::string_view text) noexcept;

}  // namespace tessary::settings
