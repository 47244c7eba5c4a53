// text_table.hpp — hash tables keyed by text that are asked by
// `std::string_view`.
//
// A lookup by a part of a longer text (a path's folder, a name read where it
// lies) would otherwise copy that part into a `std::string` first. The table
// owns `std::string` keys and is asked by any text; nothing walks it in
// order. No locking of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessary::core {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextTable = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace tessary::core
