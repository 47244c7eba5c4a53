// value_access.hpp — reading node output values by what they offer.
//
// The executor treats values by shape, not by C++ type: "a value with `path`
// and `content_sha256`" is any record (image handle, 3D model result, ...)
// whose fields carry those names; "a mapping" is a `Mapping` or a
// `FrozenDict`; "a sequence" is a list or a tuple. These helpers answer such
// questions once, so every executor rule asks them the same way. Only records
// have members: a mapping's entries are not members.
//
// Pure functions over values; any thread may call them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::executor {

// The field `name` of a record value, or null when the value is not a record
// or has no such field.
const core::Value* member_of(const core::Value& value, std::string_view name) noexcept;

// True when the value is a record holding every one of the named fields.
bool has_members(const core::Value& value, std::initializer_list<std::string_view> names) noexcept;

// True when the value is a record of exactly this type name.
bool is_record_of(const core::Value& value, std::string_view type_name) noexcept;
bool is_clip_value(const core::Value& value) noexcept;
bool is_reference_collection_value(const core::Value& value) noexcept;

// A `Mapping` or a `FrozenDict`.
bool is_mapping_value(const core::Value& value) noexcept;
// The entry `key` of a mapping value, or null.
const core::Value* mapping_entry(const core::Value& value, std::string_view key) noexcept;

// The items of a list or a tuple, or null for any other value.
const std::vector<core::Value>* sequence_items(const core::Value& value) noexcept;

// The last component of a slash-separated path text, trailing separators
// ignored ("a/b/" gives "b", "/" gives "").
std::string last_path_component(std::string_view text);

// A record's short type name: the part after the last dot.
std::string short_type_name(std::string_view type_name);

}  // namespace tessary::executor
