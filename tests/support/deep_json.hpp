// deep_json.hpp — JSON values nested far deeper than any document reader
// allows, to show that code walking a value never recurses once per level.
//
// `nested_json_list(leaf, depth)` wraps `leaf` in `depth` one-element lists,
// built by moves alone (copying such a value would itself recurse). Move the
// result into place: an object that grows while holding it copies it.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::test {

inline core::Json nested_json_list(core::Json leaf, int depth) {
  for (int i = 0; i < depth; ++i) {
    core::Json outer = core::Json::array();
    outer.push_back(std::move(leaf));
    leaf = std::move(outer);
  }
  return leaf;
}

}  // namespace tessary::test
