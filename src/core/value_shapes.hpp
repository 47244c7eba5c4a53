// value_shapes.hpp — objects and lists of the value model read whichever form
// they arrive in.
//
// Graph parameters arrive frozen (`FrozenDict`, `Tuple`) while documents built
// in code are thawed (`Mapping`, list); readers that take both look at them
// through these views instead of branching on the kind each time. The views
// point into the value they were taken from and live as long as it does.
// Pure functions, callable from any thread.
#pragma once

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

}  // namespace tessary::core
