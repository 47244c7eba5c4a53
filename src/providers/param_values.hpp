// param_values.hpp — how price rules and provider documents read node
// parameters.
//
// Parameters are a node's resolved mapping. Price tables are keyed by text,
// so a value is read through its text form; counts are read as whole numbers
// and clamped. `clamp_whole` takes the whole-number part of a number
// (truncated toward zero) and bounds it without ever overflowing, whatever
// the magnitude; a value that is no number at all (a word, NaN, a list) is a
// ValueError "Parameter <name> must be a whole number".
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/value.hpp"

namespace tessary::providers {

// The parameter, or null when absent.
const core::Value* find_param(const core::Mapping& params, std::string_view name) noexcept;
// The text form of the parameter, or `fallback` when it is absent or null.
std::string text_param(const core::Mapping& params, std::string_view name, std::string_view fallback);
// The truth value of the parameter, or `fallback` when it is absent.
bool flag_param(const core::Mapping& params, std::string_view name, bool fallback);
// The whole-number part of the parameter (or `fallback` when absent or null),
// raised to `low` and lowered to `high`.
std::int64_t clamp_whole(const core::Mapping& params, std::string_view name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high);
// The same for a value already read.
std::int64_t clamp_whole_value(const core::Value& value, std::string_view name, std::int64_t low, std::int64_t high);
// A finite number parameter (a number, or a text that reads as one) brought
// into [low, high], or `fallback` when absent or null. ValueError "Parameter
// <name> must be a number" for anything else.
double clamp_number(const core::Mapping& params, std::string_view name, double fallback, double low, double high);
// The parameter as an exact decimal through its shortest text (a float 0.04
// is exactly 0.04), or `fallback` when absent or null. ValueError for a value
// that is no finite number.
core::Decimal decimal_param(const core::Mapping& params, std::string_view name, const core::Decimal& fallback);

}  // namespace tessary::providers
