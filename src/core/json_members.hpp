// json_members.hpp — reading one member of a JSON document.
//
// The one set of member readers every library uses on documents it was handed
// (request bodies, stored files, provider answers): each looks up one member
// and answers what it found, never throws, and reads a value that is not an
// object as one without members. A caller that needs a member then refuses
// its absence or its kind with its own message. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::core {

// An empty object with room for `members` members. Members are stored in
// insertion order in a vector whose elements cannot move without a deep copy
// of their values, so an object that grows past its room copies every member
// it holds; builders of objects with large members reserve first.
nlohmann::ordered_json reserved_object(std::size_t members);

// The member `key`, of any kind (null included); null when absent or when
// `object` is no object.
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
// The member `key` itself, or a null value when absent or when `object` is
// no object (for readers that go on asking the value's kind).
const nlohmann::ordered_json& member_or_null(const nlohmann::ordered_json& object, std::string_view key) noexcept;
// The member when it is an object, an array or text; else null.
const nlohmann::ordered_json* object_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
const nlohmann::ordered_json* array_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
const std::string* text_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
// The member when it is text that is not empty; else null.
const std::string* nonempty_text_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
// The member's text as sent, or empty when it is not text.
std::string text_or_empty(const nlohmann::ordered_json& object, std::string_view key);
// The member's text without the white space around it (`strip_text`), or
// empty when it is not text.
std::string trimmed_text_member(const nlohmann::ordered_json& object, std::string_view key);
// The member when it is a JSON integer within the 64-bit signed range (never a
// boolean, a float or text); else nothing.
std::optional<std::int64_t> integer_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
// The member when it is a boolean; else nothing.
std::optional<bool> boolean_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;
// True only when the member is the boolean true.
bool is_true_member(const nlohmann::ordered_json& object, std::string_view key) noexcept;

// Appends the member `key` to an object being built, after the others,
// without looking for one of that name first (as `object[key] = value`
// would): for builders that write each name once, in the order they are
// sent. `object` must be an object.
void append_member(nlohmann::ordered_json& object, std::string_view key, nlohmann::ordered_json value);

}  // namespace tessary::core
