// value_shapes.hpp — objects, lists and records of the value model read by
// what they offer, whichever form they arrive in.
//
// Graph parameters arrive frozen (`FrozenDict`, `Tuple`) while documents built
// in code are thawed (`Mapping`, list); readers that take both look at them
// through these views instead of branching on the kind each time. The views
// point into the value they were taken from and live as long as it does.
//
// Values are also read by shape, not by C++ type: "a value with `path` and
// `content_sha256`" is any record (image handle, 3D model result, ...) whose
// fields carry those names. Only records have members: a mapping's entries
// are not members.
// Pure functions, callable from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::core {

// The members of a Mapping or FrozenDict, in their order; nullptr for any
// other value.
const Pairs* object_pairs(const Value& value) noexcept;

// The items of a list or Tuple; nullptr for any other value.
const std::vector<Value>* list_items(const Value& value) noexcept;

// The value of the member named `key`, or nullptr.
const Value* find_member(const Pairs& pairs, std::string_view key) noexcept;

// The field `name` of a record value, or null when the value is not a record
// or has no such field.
const Value* member_of(const Value& value, std::string_view name) noexcept;

// True when the value is a record holding every one of the named fields.
bool has_members(const Value& value, std::initializer_list<std::string_view> names) noexcept;

// True when the value is a record of exactly this type name.
bool is_record_of(const Value& value, std::string_view type_name) noexcept;

// A `Mapping` or a `FrozenDict`.
bool is_mapping_value(const Value& value) noexcept;
// The entry `key` of a mapping value, or null.
const Value* mapping_entry(const Value& value, std::string_view key) noexcept;

// A record's short type name: the part after the last dot.
std::string short_type_name(std::string_view type_name);

}  // namespace tessary::core
