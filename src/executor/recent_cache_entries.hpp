// recent_cache_entries.hpp — the node-cache entries this process read or
// wrote lately, kept in memory so that re-running an unchanged graph does
// not read and decode every entry again.
//
// Re-running a graph whose every node is cached is the common case (every
// Run of an unchanged canvas), and reading an entry costs a lock file, a few
// path checks, a read and a decode. `RecentCacheEntries` sits in front of a
// `NodeCache`: an entry loaded or written through it is remembered with the
// identity of its file (device, inode, size, modification and change times)
// and the definition it was checked for (type id and implementation
// version). A later load of the same key answers from memory only when the
// file still has that identity — an entry is replaced by renaming a new file
// over it and purged by removing it, and either changes the identity — and
// when every file its values stand for still exists, exactly as a load from
// disk would check. Anything else falls through to the node cache and is
// remembered anew. Compatibility probes of older key schemas always read
// from disk.
//
// The memory is bounded (least recently used entries go first). All
// methods may be called from any thread; the object is shared by every run
// of the executor that owns it.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graph/node_definition.hpp"
#include "core/value.hpp"
#include "executor/node_cache.hpp"

namespace tessary::executor {

class RecentCacheEntries {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit RecentCacheEntries(const NodeCache& cache, std::size_t capacity = kDefaultCapacity);
  RecentCacheEntries(const RecentCacheEntries&) = delete;
  RecentCacheEntries& operator=(const RecentCacheEntries&) = delete;

  const NodeCache& cache() const noexcept { return cache_; }

  // `cache_load` under the current key (no migration), answered from memory
  // when the entry is unchanged.
  std::optional<core::Mapping> load(const graph::NodeDefinition& definition, std::string_view key) const;

  // `cache_lookup`: the current key through `load`, then — for paid
  // definitions — the compatibility keys from disk.
  CacheLookup lookup(const graph::NodeDefinition& definition, std::string_view key,
                     const std::array<std::string, 2>& compatibility_keys,
                     const CacheLookupOptions& options = {}) const;

  // `cache_write`, then remembers the written outputs (same errors).
  void write(const graph::NodeDefinition& definition, std::string_view key, const core::Mapping& outputs) const;

  // Number of remembered entries.
  std::size_t size() const;

 private:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  // Remembered by key and suffix; the entry keeps its file's path.
  struct Entry {
    std::string path;
    std::string type_id;
    std::string version;
    Identity identity;
    core::Mapping outputs;
    std::list<std::string>::iterator position;
  };

  static std::optional<Identity> identity_of(const std::string& path);
  void remember(const std::string& name, const std::string& path, const graph::NodeDefinition& definition,
                const Identity& identity, const core::Mapping& outputs) const;
  void forget(const std::string& name) const;

  const NodeCache& cache_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  mutable std::list<std::string> order_;  // most recent first
  mutable std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tessary::executor
