/*
 * Measures nesting depth with an explicit stack before the recursive JSON writer runs, so a
 * container nested too deeply never reaches it.
 */
#include "creative/internal/value_text.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_numbers.hpp"

namespace tessary::creative::internal {

namespace {

// Whether `value` nests containers more than `limit` levels deep, found
// without recursion.
bool deeper_than(const core::Json& value, int limit) {
  std::vector<std::pair<const core::Json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // The outermost container has depth 1, so with a limit of 64 the 65th nested container returns
    // true; scalars add no depth.
    if (depth > limit) return true;
    for (const core::Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

std::string value_text(const core::Json& value) {
  if (value.is_structured() && deeper_than(value, MAX_TEXT_DEPTH)) return value.is_array() ? "[...]" : "{...}";
  return core::text_of(value);
}

}  // namespace tessary::creative::internal
