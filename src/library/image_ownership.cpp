#include "library/image_ownership.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::library {
namespace {

bool is_digest(const core::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> referenced_image_hashes(const core::Json& value) {
  std::set<std::string> found;
  std::vector<const core::Json*> work{&value};
  while (!work.empty()) {
    const core::Json* current = work.back();
    work.pop_back();
    if (current->is_object()) {
      if (auto digest = current->find("content_sha256"); digest != current->end() && is_digest(*digest))
        found.insert(digest->get<std::string>());
      for (const auto& member : current->items()) work.push_back(&member.value());
    } else if (current->is_array()) {
      for (const auto& item : *current) work.push_back(&item);
    }
  }
  return found;
}

}  // namespace tessary::library
