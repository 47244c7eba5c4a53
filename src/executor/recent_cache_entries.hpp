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
// when every file its values stand for, and every file its item exported,
// still exists, exactly as a load from disk would check: one stat of the
// entry and one per file. The entry is looked at relative to the store's
// folder, held open, so its stat walks only the two shard folders and the
// name (the store creates and empties shard folders but never moves them or
// its folder); a name not found that way is looked up by its whole path.
// Anything else falls through to the node cache and is remembered anew.
// Compatibility probes of older key schemas always read from disk.
//
// The stat of the entry is spared while nothing can have changed it: the
// shard folders of remembered entries are watched (inotify) for anything
// done to the files in them (written, truncated, attributes changed,
// created, removed, renamed in or out) and for the folders themselves being
// moved or removed, and the outer shard folder for its shard folders being
// replaced. Every lookup first reads what the watch queued, without
// blocking, so a change made before the lookup began — by this process or
// another, between runs or during one — is seen. An entry confirmed by a
// stat while its folders were watched stays confirmed until an event
// touches one of its folders (or the queue overflows); then the next lookup
// stats it again. Without a watch (none available, the share of the user's
// inotify watches this object may take used up) every lookup stats, as
// before. What a folder watch cannot see is a write into an entry through
// a hard link made to it from outside the store; only the store's own
// writer and purges touch its files.
//
// A remembered entry is handed out as `CachedOutputs`: its named outputs,
// shared and never changed, and the state hashes of its output items, each
// digested once for the life of the entry (`state_hash` of node_cache.hpp is
// a pure function of the entry's key, so an unchanged re-run need not digest
// it again).
//
// The memory is bounded by an estimate of the bytes the entries hold (their
// files' sizes, twice for the decoded values, plus a fixed overhead each) and
// by a count; least recently used entries go first. The bound is in bytes,
// not a small count, because a run walks its nodes twice (estimate, then
// run) in the same order: a count below the graph's size evicts every entry
// just before it is asked for again, and a cached re-run of a large graph
// would read every entry from disk. All methods may be called from any thread; the object is shared by every run
// of the executor that owns it, and so are the `CachedOutputs` it hands out.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/value.hpp"
#include "executor/node_cache.hpp"
#include "graph/node_definition.hpp"

namespace tessary::executor {

// One remembered node-cache entry: immutable apart from the memo of its
// items' state hashes, which any thread may read and extend.
class CachedOutputs {
 public:
  CachedOutputs(std::string key, std::string path, const graph::NodeDefinition& definition, core::Mapping outputs,
                std::vector<std::string> exported_files = {});
  CachedOutputs(const CachedOutputs&) = delete;
  CachedOutputs& operator=(const CachedOutputs&) = delete;

  const std::string& key() const noexcept { return key_; }
  // The entry's file.
  const std::string& path() const noexcept { return path_; }
  const std::string& type_id() const noexcept { return type_id_; }
  const std::string& version() const noexcept { return version_; }
  // The named outputs.
  const core::Mapping& outputs() const noexcept { return outputs_; }
  // The files the entry's item exported for the user.
  const std::vector<std::string>& exported_files() const noexcept { return exported_files_; }
  // True when every file the outputs stand for, and every exported file, is
  // still a regular file (one stat each).
  bool files_exist() const;

  // `state_hash(key(), port, index, source_digest, definition)`, digested
  // once. The definition is the one the entry was found for.
  ItemHash state_hash(const graph::NodeDefinition& definition, std::string_view port, std::int64_t index,
                      const std::optional<std::string>& source_digest) const;

 private:
  using HashKey = std::tuple<std::string, std::int64_t, std::string>;

  std::string key_;
  std::string path_;
  std::string type_id_;
  std::string version_;
  core::Mapping outputs_;
  std::vector<std::string> files_;
  std::vector<std::string> exported_files_;
  mutable std::mutex mutex_;
  // (port, index, source digest or empty) -> state hash.
  mutable std::map<HashKey, ItemHash, std::less<>> hashes_;
};
using SharedOutputs = std::shared_ptr<const CachedOutputs>;

class RecentCacheEntries {
 public:
  // At most this many entries ...
  static constexpr std::size_t DEFAULT_CAPACITY = 1u << 20;
  // ... holding at most about this many bytes.
  static constexpr std::size_t DEFAULT_MEMORY_BUDGET = std::size_t{256} << 20;

  explicit RecentCacheEntries(const NodeCache& cache, std::size_t capacity = DEFAULT_CAPACITY,
                              std::size_t memory_budget = DEFAULT_MEMORY_BUDGET);
  RecentCacheEntries(const RecentCacheEntries&) = delete;
  RecentCacheEntries& operator=(const RecentCacheEntries&) = delete;

  const NodeCache& cache() const noexcept { return cache_; }

  // `cache_load` under the current key (no migration), answered from memory
  // when the entry is unchanged; null for a miss.
  // `folder_checked`: the caller has just found `folder_in_place`, so the
  // lookup stats relative to the folder held open, also for a miss.
  SharedOutputs find(const graph::NodeDefinition& definition, std::string_view key,
                     bool folder_checked = false) const;
  // Whether the store's folder path still leads to the folder held open (a
  // walk checks it once for all its lookups).
  bool folder_in_place() const;
  // The same as a copy of the outputs.
  std::optional<core::Mapping> load(const graph::NodeDefinition& definition, std::string_view key) const;

  // `cache_lookup`: the current key through `find`, then — for paid
  // definitions — the compatibility keys from disk. `entry`, when given,
  // receives the remembered entry of a hit under the current key or of a
  // promoted one.
  CacheLookup lookup(const graph::NodeDefinition& definition, std::string_view key,
                     const std::array<std::string, 2>& compatibility_keys, const CacheLookupOptions& options = {},
                     SharedOutputs* entry = nullptr) const;

  // `cache_write`, then remembers the written outputs (same errors); returns
  // the remembered entry, or null when there is none (a definition that is
  // not cacheable, a file that changed at once).
  SharedOutputs write(const graph::NodeDefinition& definition, std::string_view key, const core::Mapping& outputs,
                      const std::vector<std::string>& exported_files = {}) const;

  // Number of remembered entries.
  std::size_t size() const;
  // The estimated bytes they hold.
  std::size_t memory() const;

 private:
  // A watched folder of the store: an outer shard folder ("ab") or a shard
  // folder ("ab/cd"). Never forgotten, so entries may point at it.
  struct Folder {
    int watch = -1;             // its inotify watch; -1 while it has none
    std::uint64_t changes = 0;  // events seen for it since it was first watched
  };
  // The watched folders of an entry and their change counts (and the
  // overflows of the queue) when a stat confirmed it.
  struct Confirmation {
    const Folder* shard = nullptr;
    const Folder* outer = nullptr;
    std::uint64_t shard_changes = 0;
    std::uint64_t outer_changes = 0;
    std::uint64_t overflows = 0;
  };
  // Remembered by key and suffix.
  struct Slot {
    core::FileVersion identity;
    SharedOutputs entry;
    std::list<std::string>::iterator position;
    std::size_t footprint = 0;
    // Set when a stat matched `identity` while its folders were watched.
    std::optional<Confirmation> confirmed;
  };

  // The entry file `name` (key and suffix) at `path`, not following a link.
  std::optional<core::FileVersion> identity_of(std::string_view name, const std::string& path) const;
  SharedOutputs remember(const std::string& name, std::string path, const graph::NodeDefinition& definition,
                         const core::FileVersion& identity, std::string_view key, StoredEntry entry,
                         const std::optional<Confirmation>& pending) const;
  void forget(const std::string& name) const;

  // Under `mutex_`: reads every queued event of the watch, without blocking.
  void read_watch() const;
  // Under `mutex_`: watches the folders of entry `name` (when they are not
  // yet) and returns their change counts as they are now, to be compared
  // after a stat; nothing when they cannot be watched.
  std::optional<Confirmation> watch_folders(std::string_view name) const;
  const Folder* watched_folder(std::string folder, bool outer) const;
  // Under `mutex_`: no event touched the folders since `confirmation`.
  bool still_confirmed(const Confirmation& confirmation) const noexcept;

  const NodeCache& cache_;
  core::UniqueFd root_;  // the store's folder, for lookups relative to it
  std::size_t capacity_;
  std::size_t memory_budget_;
  mutable std::mutex mutex_;
  mutable std::size_t memory_ = 0;
  mutable std::list<std::string> order_;  // most recent first
  mutable std::unordered_map<std::string, Slot> slots_;
  // The watch of the shard folders (non-blocking inotify), or none.
  core::UniqueFd watch_;
  std::string root_path_;
  std::size_t watch_limit_ = 0;
  mutable std::unordered_map<std::string, Folder> folders_;
  // Watch descriptor -> its folder's name and whether it is an outer one.
  mutable std::unordered_map<int, std::pair<std::string, bool>> watched_;
  mutable std::uint64_t overflows_ = 0;
};

}  // namespace tessary::executor
