// node_cache_ownership.hpp — which node-cache entries the latest runs of live
// nodes still own, and which ones nobody owns any more.
//
// Live processors (restoration, tile stitching, the compositor, Scribble, ...)
// write a new large node-cache entry whenever a parameter is nudged, and only
// the latest result of each node is worth keeping. For them a small ledger in
// the node cache folder records, per (workflow, node) pair, the cache keys that
// pair owns now, and a list of "retired" keys that no owner holds any more.
// The storage cleanup purges exactly the retired entries and then acknowledges
// them; everything owned, by any node, workflow or process, stays.
//
// Files in the ledger's root (the node cache folder):
// - ".latest-node-cache.json": the ledger, compact ASCII JSON with members
//   sorted at every level, mode 0600, replaced atomically on every change;
// - ".latest-node-cache.lock": the flock lock file (shared for reads,
//   exclusive for changes), mode 0600;
// - ".latest-node-cache.<unique part>.tmp": the temporary file of a rewrite
//   (see core::create_temporary_file). A rewrite creates and renames it under
//   the exclusive lock, so every change, holding that lock, first removes
//   those that writers killed mid-rewrite left behind.
// Workflow and node ids are stored only as SHA-256 digests. The ledger works
// in key space only and never touches cache files; every key is normalised to
// 64 lowercase hex digits (anything else is dropped silently), so nothing read
// from the ledger can name a file outside the node cache. The ledger and lock
// files are never followed through symbolic links.
//
// Invariants after every change: a key is never both owned and retired, and a
// key enters the retired list only while no owner entry holds it. A missing,
// damaged or foreign-version ledger reads as empty and is overwritten by the
// next change; errors taking the lock or writing propagate, and the previous
// ledger stays intact because a new one appears only by the final rename.
//
// Threads and processes: every operation takes the object's re-entrant mutex
// and then the file lock, so the job workers and request threads of one
// process share one object, and other processes opening the same folder are
// serialised by the file lock. A change is one read-modify-write under the
// exclusive lock; nothing is cached between calls. Locks wait without limit.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::executor {

// Sorted, without repeats.
using CacheKeySet = std::set<std::string>;

// The ids of the nodes that are the latest node of their type on their branch:
// for each node whose type is in `terminal_types`, nothing reachable downstream
// of it (through nodes of any type, over the edges whose ends are both known
// nodes) has the same type. A node reachable from itself is not its own
// successor. `edges` are (source node id, target node id) pairs.
std::set<std::string> latest_terminal_type_node_ids(const std::map<std::string, std::string>& node_types_by_id,
                                                    const std::vector<std::pair<std::string, std::string>>& edges,
                                                    const std::set<std::string>& terminal_types);

// The digests the ledger stores instead of ids: the owner id of a (workflow,
// node) pair is the SHA-256 of workflow id + NUL + node id; a graph or node
// ref is the SHA-256 of the id's UTF-8 text. All lowercase hex.
std::string latest_node_cache_owner_id(std::string_view workflow_id, std::string_view node_id);
std::string latest_node_cache_ref(std::string_view id);

class LatestNodeCacheOwners {
 public:
  static constexpr std::string_view LEDGER_NAME = ".latest-node-cache.json";
  static constexpr std::string_view LOCK_NAME = ".latest-node-cache.lock";

  // Resolves `root` (links resolved, as the node cache store does), creates it
  // with any missing parents and gives it mode 0700. Reads nothing yet.
  explicit LatestNodeCacheOwners(const std::filesystem::path& root);

  LatestNodeCacheOwners(const LatestNodeCacheOwners&) = delete;
  LatestNodeCacheOwners& operator=(const LatestNodeCacheOwners&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& ledger_path() const noexcept { return ledger_path_; }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

  // Every mutating call returns the keys it retired: the retired list after
  // the change minus the list before it.

  // The node now owns exactly `keys`; its previous keys that no owner holds
  // any more are retired, and the claimed keys leave the retired list. With no
  // valid key nothing happens (no lock, no file access).
  CacheKeySet claim(std::string_view workflow_id, std::string_view node_id, std::string_view node_type,
                    const std::vector<std::string>& keys);

  // Removes every owner entry of the workflow whose node is not among
  // `node_ids` (empty ids are ignored; an empty list releases the whole
  // workflow) and retires their keys that no remaining entry holds.
  CacheKeySet reconcile(std::string_view workflow_id, const std::vector<std::string>& node_ids);

  // Removes the node's owner entry and retires its keys that no remaining
  // entry holds. A missing entry changes nothing.
  CacheKeySet release(std::string_view workflow_id, std::string_view node_id);

  // Retires each given key that no owner holds.
  CacheKeySet retire(const std::vector<std::string>& keys);

  // Removes the given keys from the retired list (their entries are gone).
  void acknowledge(const std::vector<std::string>& keys);

  // The union of the keys of all owner entries.
  CacheKeySet owned_keys() const;
  // The retired list.
  CacheKeySet retired_keys() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path ledger_path_;
  std::filesystem::path lock_path_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace tessary::executor
