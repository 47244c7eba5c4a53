/*
 * Reads and builds JSON objects that keep their members in insertion order. The readers all go
 * through find_member and then narrow by kind, so a missing member and one of the wrong kind look
 * the same to their callers. Returned pointers refer into the document and last only until it is
 * changed or destroyed; text_or_empty and trimmed_text_member return copies instead.
 */
#include "core/json_members.hpp"

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"

namespace tessary::core {

using Json = nlohmann::ordered_json;

Json reserved_object(std::size_t members) {
  Json out = Json::object();
  // The ordered object is a vector of pairs underneath, which is why it can reserve.
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// Searches from the front, so of two members with one name the first is found.
const Json* find_member(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json& member_or_null(const Json& object, std::string_view key) noexcept {
  // One shared constant, so the returned reference stays valid after the call.
  static const Json null_value;
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : null_value;
}

const Json* object_member(const Json& object, std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* array_member(const Json& object, std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

const std::string* text_member(const Json& object, std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* nonempty_text_member(const Json& object, std::string_view key) noexcept {
  const std::string* text = text_member(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::string text_or_empty(const Json& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text != nullptr ? *text : std::string();
}

std::string trimmed_text_member(const Json& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text != nullptr ? strip_text(*text) : std::string();
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The library also counts unsigned values as integers. Without this test 9223372036854775808
  // would come out as a negative number.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

std::optional<bool> boolean_member(const Json& object, std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// An empty optional is not equal to true, so absent members and other kinds give false.
bool is_true_member(const Json& object, std::string_view key) noexcept { return boolean_member(object, key) == true; }

// A repeated name is stored as a second entry, which find_member does not reach. The value is
// moved in, so large values passed as temporaries are not copied.
void append_member(Json& object, std::string_view key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

}  // namespace tessary::core
