#include "core/json_rules.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value.hpp"

namespace tessary::core {

namespace {

Json sorted_at(const Json& value, std::size_t depth) {
  if (depth > kMaxValueDepth) throw ValueError("Value is nested too deeply");
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [name, member] : members) out[name] = sorted_at(*member, depth + 1);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sorted_at(item, depth + 1));
    return out;
  }
  return value;
}

}  // namespace

Json sorted_members(const Json& value) { return sorted_at(value, 0); }

}  // namespace tessary::core
