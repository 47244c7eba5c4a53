// storage_ownership.hpp — every owner a storage sweep must ask, and the
// unused-images plans built from them for the storage and history cleanups.
//
// Besides the saved workflows, the open views and the reusable assets, some
// stores keep images that no saved workflow holds and that must survive every
// sweep: the workspace recovery drafts, project covers, the version history
// (the digests its versions name and its recorded files that lie in the image
// folder, named by their digest) and stores above this library (the managed
// delivery inbox), which the caller reaches through `other_durable_digests`.
// When any of them cannot be read, nothing may be planned or removed:
// `StorageOwnershipUnavailable`.
//
// `history_media_plan` answers which images only some history versions keep
// alive: those the history owns with the versions and not without them, and
// that an unused-images plan built with the versions excluded would remove.
// Its signature is that plan's, so applying it after anything changed is
// refused by comparing signatures; `media_apply` then removes the keys
// through a store view that refuses while jobs (or the export probe) are
// active and never touches what the history still owns.
//
// Callers hold the service's storage sweep lock around each call (the owners
// must not change between a plan and its purge). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cleanup/image_store_gc.hpp"
#include "cleanup/storage_cleanup.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/time_text.hpp"
#include "storage/cache_store.hpp"

namespace tessary::workflows {
class ProjectCatalog;
class ReusableAssetCatalog;
class VersionedGraphLibrary;
class WorkspaceRecoveryStore;
}  // namespace tessary::workflows

namespace tessary::cleanup {

// "Kiv cannot verify recoverable results. Storage cleanup is paused."
TESSARY_ERROR_KIND(StorageOwnershipUnavailable, ValueError);
inline constexpr const char* STORAGE_OWNERSHIP_UNAVAILABLE_MESSAGE =
    "Kiv cannot verify recoverable results. Storage cleanup is paused.";

// The signature of a history media plan whose versions own nothing alone.
inline constexpr const char* SHARED_HISTORY_ONLY = "shared-history-only";

// The stores a sweep asks. Every pointer must be set; the functions may be
// empty (nothing).
struct StorageOwners {
  StorageRoots roots;
  const workflows::VersionedGraphLibrary* history = nullptr;
  workflows::WorkspaceRecoveryStore* recovery = nullptr;
  workflows::ProjectCatalog* projects = nullptr;
  workflows::ReusableAssetCatalog* assets = nullptr;
  // Durable digests of stores above this library (the delivery inbox); a
  // failure it raises pauses cleanup like any other owner's.
  std::function<DigestSet()> other_durable_digests{};
  // The digests of the live image sessions.
  std::function<DigestSet()> session_digests{};
  // The node types' facts and the owned latest-result keys, for the
  // node-cache classes; null facts treat every entry as reusable.
  std::function<NodeTypeFactsMap()> node_type_facts{};
  std::function<DigestSet()> owned_cache_keys{};
  // Jobs queued or running, plus anything else that must keep its files (a
  // timeline export); removal refuses while it reports any.
  storage::CacheStore::ActiveJobsProbe active_work{};
};

struct DurableOwnership {
  DigestSet digests;                              // every durable digest (not cut to the store)
  std::set<std::filesystem::path> history_paths;  // the files the history owns
};

// Recovery drafts, the other stores, project covers, the history without the
// excluded versions, and the history's files in the image folder named by 64
// lowercase hex digits. StorageOwnershipUnavailable when one cannot be read.
DurableOwnership durable_unattached_image_hashes(const StorageOwners& owners,
                                                 const std::set<std::string>& excluded_versions = {});

struct StoragePlanRequest {
  std::vector<std::string> categories;  // already selected
  int age_months = 0;
  int age_days = 0;
  const core::Json* current_graph = nullptr;
  std::optional<std::string> token{};
  DigestSet protected_digests{};  // kept whole, with the sessions' and the current graph's
  // A reviewed cutoff: the exact time, else seconds since the epoch (a
  // cutoff that travelled as a number); absent, the age from now.
  std::optional<core::TimePoint> cutoff_time{};
  std::optional<double> cutoff_timestamp{};
  std::set<std::string> excluded_versions{};
};

// A plan over every owner: active = sessions + given protected digests + the
// current graph's; assets from the catalogue (its errors propagate); durable
// digests and protected history files without the excluded versions.
StorageCleanupPlan create_storage_plan(const StorageOwners& owners, const StoragePlanRequest& request);

struct HistoryMediaPlan {
  std::vector<std::string> keys{};  // sorted
  std::uint64_t bytes = 0;          // their ".npy", ".json" and ".icc" files
  std::string signature{};
  double cutoff = 0;
  // {keys, bytes, signature, cutoff}
  core::Json to_json() const;
  // The form `to_json` writes; ValueError for anything else.
  static HistoryMediaPlan from_json(const core::Json& value);
};

// `cutoff` absent: now.
HistoryMediaPlan history_media_plan(const StorageOwners& owners, const std::set<std::string>& version_ids,
                                    const core::Json* current_graph, std::optional<double> cutoff = std::nullopt);

// Removes the plan's keys from the image store, never a file the history
// still owns; the bytes removed. storage::CacheBusyError while work is
// active; file-system errors propagate.
std::uint64_t media_apply(const StorageOwners& owners, const HistoryMediaPlan& plan);

}  // namespace tessary::cleanup
