/*
 * Reads a Value by shape through probes of its variant, answering with pointers into the stored
 * data or with flags, so nothing is copied. A value of the wrong kind gives nullptr or false, not
 * an exception. Only the type name helper works on plain text and builds a new string.
 */
#include "core/value_shapes.hpp"

namespace tessary::core {

const Pairs* object_pairs(const Value& value) noexcept {
  if (const auto* mapping = value.get_if<Mapping>()) return &mapping->items;
  if (const auto* frozen = value.get_if<FrozenDict>()) return &frozen->items_tuple();
  return nullptr;
}

const std::vector<Value>* list_items(const Value& value) noexcept {
  if (const auto* list = value.get_if<List>()) return list;
  if (const auto* tuple = value.get_if<Tuple>()) return &tuple->items;
  return nullptr;
}

// Scans from the front, so the first of any duplicate keys wins. A key stored with a null Value
// still gives a non-null pointer, which keeps it apart from a missing key.
const Value* find_member(const Pairs& pairs, std::string_view key) noexcept {
  for (const auto& member : pairs) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

const Value* member_of(const Value& value, std::string_view name) noexcept {
  const auto* record = value.get_if<Record>();
  if (record == nullptr) return nullptr;
  for (const auto& field : record->fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

// The record test comes first so that an empty list of names holds for a record but not for other
// kinds.
bool has_members(const Value& value, std::initializer_list<std::string_view> names) noexcept {
  if (value.get_if<Record>() == nullptr) return false;
  for (const auto name : names) {
    if (member_of(value, name) == nullptr) return false;
  }
  return true;
}

bool is_record_of(const Value& value, std::string_view type_name) noexcept {
  const auto* record = value.get_if<Record>();
  return record != nullptr && record->type_name == type_name;
}

bool is_mapping_value(const Value& value) noexcept {
  return value.get_if<Mapping>() != nullptr || value.get_if<FrozenDict>() != nullptr;
}

const Value* mapping_entry(const Value& value, std::string_view key) noexcept {
  if (const auto* mapping = value.get_if<Mapping>()) return mapping->find(key);
  if (const auto* frozen = value.get_if<FrozenDict>()) return frozen->find(key);
  return nullptr;
}

// "a.b.Clip" gives "Clip"; a name without a dot comes back whole.
std::string short_type_name(std::string_view type_name) {
  const auto dot = type_name.rfind('.');
  return std::string(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
}

}  // namespace tessary::core
