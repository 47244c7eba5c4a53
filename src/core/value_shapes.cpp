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

const Value* find_member(const Pairs& pairs, std::string_view key) noexcept {
  for (const auto& member : pairs) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

}  // namespace tessary::core
