// managed_values.hpp — how the managed settings codecs read node parameters
// and recomputed settings.
//
// Every codec turns loosely typed parameters into exact settings and refuses
// what it cannot read with its own family's message, never the conversion's
// text. These readers therefore answer "nothing" instead of raising; each
// caller words the refusal.
//
// Pure functions; any thread may call them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::managed::internal {

// The parameter, or null when it is absent or null (a null parameter takes
// its default, as a missing one does).
const core::Value* given(const core::Mapping& params, std::string_view name) noexcept;

// The text form of a parameter, or `fallback` when it is absent or null.
std::string text_or(const core::Mapping& params, std::string_view name, std::string_view fallback);

// The truth value of a parameter, or `fallback` when it is absent or null.
bool flag_or(const core::Mapping& params, std::string_view name, bool fallback);

// A value converted to a whole number: booleans as 1 and 0, integers as
// they are, finite floats truncated toward zero (within the 64-bit range),
// text as an optional sign and ASCII digits with white space around it.
// Nothing for anything else (other digit scripts, fractions written as
// text, words, containers).
std::optional<std::int64_t> whole_of(const core::Value& value) noexcept;

// A whole number that is no boolean: an integer, a float without a
// fraction, or text as `whole_of` reads it; nothing otherwise.
std::optional<std::int64_t> strict_whole_of(const core::Value& value) noexcept;

// The parameter as a whole number (`fallback` when absent or null), or
// nothing when it does not convert.
std::optional<std::int64_t> whole_or(const core::Mapping& params, std::string_view name, std::int64_t fallback);

// A JSON integer (booleans and floats excluded), or nothing.
std::optional<std::int64_t> json_integer(const core::Json* value) noexcept;

// A JSON member as text, or nothing when absent or not text.
std::optional<std::string> json_text(const core::Json& object, std::string_view key);

// core::text_member as a view, or nothing when absent or not text; for
// readers that only compare it (the object must outlive the view).
std::optional<std::string_view> text_view(const core::Json& object, std::string_view key) noexcept;

// A finite JSON number (booleans excluded), or nothing.
std::optional<double> json_number(const core::Json* value) noexcept;

// The position of `value` in a list of texts, or nothing.
template <typename List>
std::optional<std::size_t> index_of(const List& list, std::string_view value) {
  const auto found = std::find(std::begin(list), std::end(list), value);
  if (found == std::end(list)) return std::nullopt;
  return static_cast<std::size_t>(found - std::begin(list));
}

// Case mappings of parameter words (models, qualities, formats, buckets):
// ASCII text is mapped byte by byte, which is what the full Unicode mapping
// gives it; any other text goes through the full mapping.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// An empty object with room for `members` members, so building settings
// key by key does not grow it step by step.
core::Json object_with(std::size_t members);

// The decimal text of a tier.
std::string tier_text(std::int64_t tier);

}  // namespace tessary::managed::internal
