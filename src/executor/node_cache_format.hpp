// node_cache_format.hpp — the typed JSON form in which node outputs are
// stored, and the checks of the record values inside them.
//
// Node-cache entries hold handler outputs: texts, numbers, mappings, lists
// and the system's record values (image handles, reference collections, 3D
// model results, clips with their plans and sources). They are written as
// JSON in which every value keeps its exact kind, so reading an entry gives
// back equal values — never anything executable:
//   null, booleans, integers, floats and texts  as JSON itself (a float
//                                               always carries "." or an
//                                               exponent);
//   {"type": "fraction",   "value": "n/d"}      exact, any size;
//   {"type": "path",       "value": text};
//   {"type": "tuple" | "list", "value": [...]};
//   {"type": "mapping" | "frozendict", "value": [[key, value], ...]}
//                                               in the value's own order;
//   {"type": "record", "name": type name, "fields": [[field, value], ...]}
//                                               in the record's field order.
// The image-store garbage collector reads entries with the same decoder.
//
// Records of the known types are checked against their declarations: a
// stored record written with fewer fields than its type now has can be
// detected (`first_missing_field`), completed from the declared defaults
// (`complete_records`, refused when a field without default is missing), and
// validated by the type's own reader. Records of types this table does not
// know pass unchecked.
//
// `file_backed_paths` lists the files that stored values stand for, so that
// a cache hit whose files were purged or deleted is not handed downstream.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace tessary::executor {

// An entry file far larger than any handle-holding output is treated as
// damaged and never read whole.
inline constexpr std::size_t MAX_NODE_CACHE_ENTRY_BYTES = 256u * 1024u * 1024u;

// The typed JSON text of a value (compact, UTF-8). ValueError for a
// non-finite float, text that is not UTF-8 or a value nested too deeply.
std::string encode_cache_value(const core::Value& value);

// The value of such a text. ValueError "Cached value is malformed" for
// anything that is not exactly this form (the text is never echoed).
core::Value decode_cache_value(std::string_view text);

// The first record of a known type (depth first) that lacks a declared
// field: its short type name and the field.
std::optional<std::pair<std::string, std::string>> first_missing_field(const core::Value& value);

// A copy in which every record of a known type has its declared fields in
// declaration order, missing ones taken from their defaults. ValueError when a
// field without default is missing, a field is unknown to the type, or the
// type's reader refuses the record.
core::Value complete_records(const core::Value& value);

// ValueError unless every record of a known type has exactly its declared
// fields and its type's reader accepts it.
void check_records(const core::Value& value);

// The files the value's records stand for: the `path` of every record that
// carries one as a path value (image handles, 3D models, clip sources).
std::vector<std::filesystem::path> file_backed_paths(const core::Value& value);

}  // namespace tessary::executor
