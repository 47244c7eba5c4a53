#include "graph/name_rules.hpp"

#include <charconv>

#include "core/error.hpp"

namespace tessary::graph {

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool storyboard_segment(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  return all_of(text, [](char c) { return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '-'; });
}

// Splits "name::digits" into its parts; false when `text` is not a port handle.
bool split_handle(std::string_view text, std::string_view& name, std::string_view& slot) {
  const auto sep = text.find("::");
  name = text.substr(0, sep);
  slot = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 2);
  if (!is_identifier(name)) return false;
  if (sep == std::string_view::npos) return true;
  return !slot.empty() && all_of(slot, digit);
}

}  // namespace

bool is_identifier(std::string_view text) noexcept {
  return !text.empty() && lower(text[0]) &&
         all_of(text.substr(1), [](char c) { return lower(c) || digit(c) || c == '_'; });
}

bool is_node_type_id(std::string_view text) noexcept {
  return !text.empty() && lower(text[0]) &&
         all_of(text.substr(1), [](char c) { return lower(c) || digit(c) || c == '_' || c == '.' || c == '-'; });
}

bool is_cache_suffix(std::string_view text) noexcept {
  return text.size() >= 2 && text.size() <= 13 && text[0] == '.' &&
         all_of(text.substr(1), [](char c) { return lower(c) || digit(c); });
}

bool is_storyboard_port_name(std::string_view text) noexcept {
  constexpr std::string_view prefix = "storyboard.";
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  // G and F cannot contain ".", so the text splits at exactly two dots.
  const auto first = text.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view role = text.substr(second + 1);
  return storyboard_segment(text.substr(0, first)) && storyboard_segment(text.substr(first + 1, second - first - 1)) &&
         (role == "image" || role == "title" || role == "description");
}

bool is_port_handle(std::string_view text) noexcept {
  std::string_view name, slot;
  return split_handle(text, name, slot);
}

std::string logical_port_name(std::string_view handle) {
  std::string_view name, slot;
  if (!split_handle(handle, name, slot)) return std::string(handle);
  return std::string(name);
}

std::optional<std::int64_t> port_slot(std::string_view handle) {
  std::string_view name, slot;
  if (!split_handle(handle, name, slot) || slot.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto result = std::from_chars(slot.data(), slot.data() + slot.size(), value);
  if (result.ec != std::errc() || result.ptr != slot.data() + slot.size()) {
    throw ValueError("Port slot is out of range");
  }
  return value;
}

}  // namespace tessary::graph
