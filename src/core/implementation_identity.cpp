/*
 * Derives the identity of a group of components from a table compiled into the program. Each name
 * is looked up, the entries found are sorted and stripped of repeats, and their names and digests
 * are hashed as lines of text. The table is constant, so pointers to its entries stay valid
 * throughout.
 */
#include "core/implementation_identity.hpp"

#include <algorithm>

#include "core/digest.hpp"
#include "core/error.hpp"

namespace tessary::core {

namespace {

struct ComponentDigest {
  std::string_view name;
  std::string_view sha256;
};

// Sorted by name; the empty entry only ends the table.
constexpr ComponentDigest COMPONENT_DIGESTS[] = {
#include "core/implementation_identities.inc"
    {"", ""}};

// Skips the end entry, so an empty name is reported as unknown instead of matching it.
const ComponentDigest* find_component(std::string_view name) noexcept {
  for (const ComponentDigest& entry : COMPONENT_DIGESTS) {
    if (!entry.name.empty() && entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string module_implementation_digest(std::span<const std::string_view> components, std::int64_t length) {
  if (components.empty()) throw ValueError("At least one module is required");
  std::vector<const ComponentDigest*> entries;
  entries.reserve(components.size());
  for (std::string_view name : components) {
    const ComponentDigest* entry = find_component(name);
    if (entry == nullptr) throw ValueError("Unknown implementation component: " + std::string(name));
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const ComponentDigest* a, const ComponentDigest* b) { return a->name < b->name; });
  // Comparing pointers is enough: equal names resolve to the same entry, and sorting has put them
  // side by side.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  Sha256 digest;
  for (const ComponentDigest* entry : entries) {
    // The tab and newline mark where each field ends, so different splits of the same characters
    // hash differently.
    digest.update(entry->name);
    digest.update("\t");
    digest.update(entry->sha256);
    digest.update("\n");
  }
  // A length of 3 becomes 8 and 100 becomes 64, the full length of a SHA-256 in hex.
  const std::int64_t clamped = std::clamp<std::int64_t>(length, 8, 64);
  return digest.hex_digest().substr(0, static_cast<std::size_t>(clamped));
}

std::string module_implementation_digest(std::initializer_list<std::string_view> components, std::int64_t length) {
  // Passing a span selects the overload above; the list outlives the call.
  return module_implementation_digest(std::span<const std::string_view>(components.begin(), components.size()), length);
}

std::vector<std::string> implementation_components() {
  std::vector<std::string> names;
  for (const ComponentDigest& entry : COMPONENT_DIGESTS) {
    if (!entry.name.empty()) names.emplace_back(entry.name);
  }
  return names;
}

}  // namespace tessary::core
