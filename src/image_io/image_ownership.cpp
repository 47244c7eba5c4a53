/*
 * Collects the digests stored under "content_sha256" in two value models with the same loop: pop a
 * pointer, record its digest member if it has one, push its children. The JSON overload does this
 * inline, while the core::Value overload hands the members of its three keyed kinds to one helper.
 * Results go into a set, so an image named twice appears once and the visiting order does not
 * matter.
 */
#include "image_io/image_ownership.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/value.hpp"

namespace tessary::image_io {
namespace {

bool is_digest_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The string check must come first, because get_ref throws on a JSON value of another type.
bool is_digest(const core::Json& value) {
  return value.is_string() && is_digest_text(value.get_ref<const std::string&>());
}

// Members of a mapping or fields of a record: the digest member counts, and
// every value is visited.
void visit_members(const core::Pairs& members, std::set<std::string>& found, std::vector<const core::Value*>& work) {
  for (const core::Member& member : members) {
    if (member.first == "content_sha256" && member.second.is_text() && is_digest_text(member.second.as_text()))
      found.insert(member.second.as_text());
    // The digest member is pushed as well: a text ends in the walk's default case, while a mapping
    // stored under that key is still searched.
    work.push_back(&member.second);
  }
}

}  // namespace

std::set<std::string> referenced_image_hashes(const core::Json& value) {
  std::set<std::string> found;
  // The list holds pointers into the document, not copies, so the document must stay alive and
  // unmodified until the walk ends.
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

std::set<std::string> referenced_image_hashes(const core::Value& value) {
  std::set<std::string> found;
  std::vector<const core::Value*> work{&value};
  while (!work.empty()) {
    const core::Value* current = work.back();
    work.pop_back();
    switch (current->kind()) {
      case core::Value::Kind::Mapping: visit_members(current->as_mapping().items, found, work); break;
      case core::Value::Kind::FrozenDict: visit_members(current->as_frozen().items_tuple(), found, work); break;
      case core::Value::Kind::Record: visit_members(current->as_record().fields, found, work); break;
      case core::Value::Kind::List:
        for (const core::Value& item : current->as_list()) work.push_back(&item);
        break;
      case core::Value::Kind::Tuple:
        for (const core::Value& item : current->as_tuple().items) work.push_back(&item);
        break;
      default: break;
    }
  }
  return found;
}

}  // namespace tessary::image_io
