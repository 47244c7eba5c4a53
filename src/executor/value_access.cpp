/*
 * Read-only helpers that look inside a dynamic Value, answering null or false when it is of
 * another kind, plus two that shorten a path or a dotted type name to its last part. Pointers from
 * member_of and sequence_items lead into the value passed in, so they must not outlive it.
 */
#include "executor/value_access.hpp"

#include "media/clip.hpp"
#include "image_io/image_result.hpp"

namespace tessary::executor {

using core::Value;

// Fields are scanned in order and the first match wins. Null means either no such field or not a
// record.
const Value* member_of(const Value& value, std::string_view name) noexcept {
  const auto* record = value.get_if<core::Record>();
  if (record == nullptr) return nullptr;
  for (const auto& field : record->fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

// The record check up front matters for an empty name list, which would otherwise be answered true
// for a value that is not a record.
bool has_members(const Value& value, std::initializer_list<std::string_view> names) noexcept {
  if (value.get_if<core::Record>() == nullptr) return false;
  for (const auto name : names) {
    if (member_of(value, name) == nullptr) return false;
  }
  return true;
}

bool is_record_of(const Value& value, std::string_view type_name) noexcept {
  const auto* record = value.get_if<core::Record>();
  return record != nullptr && record->type_name == type_name;
}

bool is_clip_value(const Value& value) noexcept { return is_record_of(value, media::Clip::kTypeName); }

bool is_reference_collection_value(const Value& value) noexcept {
  return is_record_of(value, image_io::ReferenceCollection::kTypeName);
}

bool is_mapping_value(const Value& value) noexcept {
  return value.get_if<core::Mapping>() != nullptr || value.get_if<core::FrozenDict>() != nullptr;
}

const Value* mapping_entry(const Value& value, std::string_view key) noexcept {
  if (const auto* mapping = value.get_if<core::Mapping>()) return mapping->find(key);
  if (const auto* frozen = value.get_if<core::FrozenDict>()) return frozen->find(key);
  return nullptr;
}

const std::vector<Value>* sequence_items(const Value& value) noexcept {
  if (const auto* list = value.get_if<core::List>()) return list;
  if (const auto* tuple = value.get_if<core::Tuple>()) return &tuple->items;
  return nullptr;
}

// Trailing slashes go first, so "a/b//" gives "b"; slashes alone give an empty string.
std::string last_path_component(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// "a.b.Clip" gives "Clip"; a name without a dot comes back whole.
std::string short_type_name(std::string_view type_name) {
  const auto dot = type_name.rfind('.');
  return std::string(dot == std::string_view::npos ? type_name : type_name.substr(dot + 1));
}

}  // namespace tessary::executor
