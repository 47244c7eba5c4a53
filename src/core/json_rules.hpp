// json_rules.hpp — shared rules for writing JSON documents.
//
// `sorted_members` makes the deep copy that stores write when a document's text
// must not depend on the order its members were set in (registers and ledgers
// rewritten in place): every object lists its members in code-point order of
// their names, which is the byte order of their UTF-8 text; arrays keep their
// order and scalars are copied as they are. Like the writers, it refuses values
// nested deeper than MAX_JSON_WRITE_DEPTH (ValueError) before going further
// down. Pure functions, callable from any thread.
#pragma once

#include "core/json_text.hpp"

namespace tessary::core {

// A copy of `value` whose objects list their members in code-point order of
// their names, at every level. Documents nested deeper than the writers
// accept (MAX_JSON_WRITE_DEPTH) fail with their ValueError.
Json sorted_members(const Json& value);

// The spaced text (", " and ": ") with the chosen treatment of non-ASCII:
// `to_spaced_json` escapes it, stored snapshots keep it as UTF-8.
std::string to_spaced_json(const Json& value, JsonEscaping escaping);

}  // namespace tessary::core
