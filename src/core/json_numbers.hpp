// json_numbers.hpp — numbers read from loosely typed document fields.
//
// Documents written by the web interface and by older versions carry numbers
// as JSON numbers, booleans or numeric text. `float_of` and `int_of` read any of
// these the way the dynamic language's float() and int() do, so a document
// means the same thing whichever form a field took:
// - numbers as they are, booleans as 1 and 0;
// - text by `float_from_text` (float_of) or as a decimal integer with an
//   optional sign and white space around it (int_of);
// - anything else, or text that is no number, raises with the conversion's own
//   message ("could not convert string to float: 'abc'").
// `int_of` truncates floats toward zero; a non-finite float or one outside the
// 64-bit integer range raises ValueError instead of overflowing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_members.hpp"

namespace tessary::core {

class Value;

// The value as a double (ValueError for text that is no number, TypeError for
// null, lists and objects). Non-finite values pass through; callers that
// refuse them say so with their own message.
double float_of(const nlohmann::ordered_json& value);

// The value as a 64-bit integer, floats truncated toward zero (ValueError for
// non-finite floats, values past the 64-bit range and text that is no decimal
// integer; TypeError for null, lists and objects).
std::int64_t int_of(const nlohmann::ordered_json& value);

// The same conversions for values of the value model (null, booleans,
// numbers and text as above; anything else is a TypeError).
double float_of(const Value& value);
std::int64_t int_of(const Value& value);

// The value's truthiness as the dynamic language sees it: null, false, zero
// and empty text, lists and objects are false; everything else is true.
bool json_truthy(const nlohmann::ordered_json& value);

// The value as text: text as itself, null as empty text (a missing value, not
// the word for it), booleans as "True"/"False", numbers and containers as
// their compact JSON.
std::string text_of(const nlohmann::ordered_json& value);

// The text quoted as the dynamic language's repr() quotes a string: single
// quotes unless it holds a single quote and no double quote.
std::string quoted_repr(std::string_view text);

}  // namespace tessary::core
