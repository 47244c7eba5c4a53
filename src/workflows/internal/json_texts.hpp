// json_texts.hpp — rewriting texts inside a JSON document at any depth.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::workflows::internal {

// Every text value (object member or array item, at any depth) equal to a
// key of `replacements` becomes its mapped text. An explicit stack keeps a
// deep document from exhausting the call stack.
inline void replace_equal_texts(core::Json& document, const std::map<std::string, std::string>& replacements) {
  std::vector<core::Json*> pending{&document};
  while (!pending.empty()) {
    core::Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      const auto found = replacements.find(value->get_ref<const std::string&>());
      if (found != replacements.end()) *value = found->second;
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
}

}  // namespace tessary::workflows::internal
