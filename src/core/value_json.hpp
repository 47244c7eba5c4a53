// value_json.hpp — conversions between JSON documents and `Value`.
//
// `value_from_json` reads a parsed document into the value model: objects
// become `Mapping`s (member order kept), arrays `List`s, integers `Int`,
// floats `Float`. `json_ready` is the opposite direction for values that are
// plain JSON: a FrozenDict or Mapping becomes an object, a tuple or list an
// array; fractions, paths and records are not JSON (TypeError "Object of type
// <name> is not JSON serializable") and non-finite floats are refused
// (ValueError "Out of range float values are not JSON compliant").
// `check_json` proves a value is plain JSON and returns it unchanged;
// `check_json_ready` raises what `json_ready` would, building nothing, for a
// reader that looks at the value where it lies.
// `frozen_from_json` is `freeze_json(value_from_json(document))` built in one
// pass, with the same values and the same failures.
#pragma once

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::core {

Value value_from_json(const Json& document);
Json json_ready(const Value& value);
const Value& check_json(const Value& value);
void check_json_ready(const Value& value);
Value frozen_from_json(const Json& document);

}  // namespace tessary::core
