#include "executor/recent_cache_entries.hpp"

#include <sys/stat.h>

#include "core/assert.hpp"
#include "executor/node_cache_format.hpp"

namespace tessary::executor {

using core::Mapping;
using core::Value;

namespace {

// The same check a load from disk makes: every file the values stand for is
// still a regular file.
bool files_exist(const Mapping& outputs) {
  for (const auto& path : file_backed_paths(Value(outputs))) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  }
  return true;
}

}  // namespace

RecentCacheEntries::RecentCacheEntries(const NodeCache& cache, std::size_t capacity)
    : cache_(cache), capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<RecentCacheEntries::Identity> RecentCacheEntries::identity_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Identity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::int64_t>(info.st_size);
  identity.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  identity.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return identity;
}

std::optional<Mapping> RecentCacheEntries::load(const graph::NodeDefinition& definition, std::string_view key) const {
  if (!definition.cacheable()) return std::nullopt;
  const std::string& suffix = definition.fields().cache_suffix;
  const std::string name = std::string(key) + suffix;
  std::string path;
  std::optional<Identity> remembered_identity;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(name); found != entries_.end()) {
      path = found->second.path;
      remembered_identity = found->second.identity;
    }
  }
  if (path.empty()) path = cache_.store().path_for(key, suffix).string();
  const std::optional<Identity> before = identity_of(path);
  if (!before) {
    forget(name);
    return cache_.cache_load(definition, key);
  }
  std::optional<Mapping> remembered;
  if (remembered_identity == before) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(name);
    if (found != entries_.end() && found->second.identity == *before && found->second.type_id == definition.type_id() &&
        found->second.version == definition.version()) {
      order_.splice(order_.begin(), order_, found->second.position);
      remembered = found->second.outputs;
    }
  }
  if (remembered) {
    if (files_exist(*remembered)) return remembered;
    return std::nullopt;
  }
  std::optional<Mapping> loaded = cache_.cache_load(definition, key);
  if (loaded) {
    // Remembered only when the file did not change while it was read.
    if (identity_of(path) == before) remember(name, path, definition, *before, *loaded);
  }
  return loaded;
}

CacheLookup RecentCacheEntries::lookup(const graph::NodeDefinition& definition, std::string_view key,
                                       const std::array<std::string, 2>& compatibility_keys,
                                       const CacheLookupOptions& options) const {
  if (auto outputs = load(definition, key)) return {std::move(outputs), std::nullopt};
  if (!definition.is_paid()) return {};
  for (const auto& compatible : compatibility_keys) {
    if (compatible == key) continue;
    if (auto outputs = cache_.cache_load(definition, compatible, {.migrate = true})) {
      if (options.promote) write(definition, key, *outputs);
      return {std::move(outputs), compatible};
    }
  }
  return {};
}

void RecentCacheEntries::write(const graph::NodeDefinition& definition, std::string_view key,
                               const Mapping& outputs) const {
  cache_.cache_write(definition, key, outputs);
  if (!definition.cacheable()) return;
  const std::string& suffix = definition.fields().cache_suffix;
  const std::string name = std::string(key) + suffix;
  const std::string path = cache_.store().path_for(key, suffix).string();
  if (const auto identity = identity_of(path)) {
    remember(name, path, definition, *identity, outputs);
  } else {
    forget(name);
  }
}

std::size_t RecentCacheEntries::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void RecentCacheEntries::remember(const std::string& name, const std::string& path,
                                  const graph::NodeDefinition& definition, const Identity& identity,
                                  const Mapping& outputs) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    order_.splice(order_.begin(), order_, found->second.position);
    found->second.path = path;
    found->second.type_id = definition.type_id();
    found->second.version = definition.version();
    found->second.identity = identity;
    found->second.outputs = outputs;
    return;
  }
  order_.push_front(name);
  entries_.emplace(name, Entry{path, definition.type_id(), definition.version(), identity, outputs, order_.begin()});
  while (entries_.size() > capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  TESSARY_ASSERT(order_.size() == entries_.size(), "the recency list names every remembered entry once");
}

void RecentCacheEntries::forget(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(name);
  if (found == entries_.end()) return;
  order_.erase(found->second.position);
  entries_.erase(found);
}

}  // namespace tessary::executor
