// canonical.hpp — canonical typed JSON text of a value and its digest.
//
// Every identity computed from a value rather than from file bytes (node cache
// keys, state keys, clip ids, render keys) is `semantic_digest`: the SHA-256 of
// `canonical_json_bytes`. The text is fixed byte by byte so that equal values
// give equal bytes on every machine, and values of different kinds never do:
// mappings, sequences, fractions, paths and records are written as
// {"type": <tag>, "value": <payload>} objects; mappings as sorted [key, value]
// pairs; records with their fields in alphabetical order.
// All functions are pure and thread-safe.
#pragma once

#include <string>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::core {

// The typed JSON tree of the value. Fractions whose terms exceed 64 bits cannot
// be held in a JSON tree and fail with a ValueError (the byte form below has no
// such limit).
Json canonical_value(const Value& value);

// The canonical tree written compactly with sorted object members, as UTF-8.
std::string canonical_json_bytes(const Value& value);

// 64 lowercase hex digits of SHA-256 over `canonical_json_bytes(value)`.
std::string semantic_digest(const Value& value);

}  // namespace tessary::core
