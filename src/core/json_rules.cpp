/*
 * Copies a JSON tree by recursion, sorting pointers to each object's members before copying any of
 * them, so the source stays untouched.
 */
#include "core/json_rules.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::core {

namespace {

Json sorted_copy(const Json& value, std::size_t depth) {
  // The root has depth 0, so a value at exactly the limit still passes; the check also bounds this
  // recursion's use of the stack.
  if (depth > MAX_JSON_WRITE_DEPTH) throw ValueError("JSON value is nested too deeply");
  if (value.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    // Bytes compare as unsigned, so "Z" (0x5A) precedes "a" (0x61), and non-ASCII names follow
    // both.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // The names are unique already: they are appended without the object's
    // own lookup, which would scan every earlier member.
    Json out = Json::object();
    auto& out_members = out.get_ref<Json::object_t&>();
    out_members.reserve(members.size());
    for (const auto& [name, member] : members) out_members.emplace_back(*name, sorted_copy(*member, depth + 1));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const Json& item : value) items.push_back(sorted_copy(item, depth + 1));
    return out;
  }
  // Binary values are copied here too, though the writers refuse them with TypeError.
  return value;
}

}  // namespace

Json sorted_members(const Json& value) { return sorted_copy(value, 0); }

}  // namespace tessary::core
