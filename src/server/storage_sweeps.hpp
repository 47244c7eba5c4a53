// storage_sweeps.hpp — what every storage sweep of the service rests on: the
// retired node-cache sweep, folder sizes, the cache-category table and the
// usage report.
//
// Live nodes (the compositor, tile stitching, restoration) write a new
// node-cache entry on every nudge and keep only their latest; the ownership
// ledger retires the older keys (executor/node_cache_ownership.hpp).
// `cleanup_retired_node_cache` removes the retired entries, acknowledges
// each key that has no file left, and collects the images those entries
// referenced as candidates; at most every 15 s, when candidates wait, it
// removes those no owner protects. A moment when the owners cannot be read
// keeps the candidates for the next sweep, and nothing is removed while any
// work is active.
//
// The usage report measures the folders (`directory_size`: an lstat walk
// that follows no link and skips ".lock" and ".part" files) and classifies
// the image store over every owner, reusing the last node-cache
// classification while no cache file changed.
//
// Threads: callers hold the application's storage sweep lock around each
// call; `RetiredNodeCacheImages` is touched only under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cleanup/image_store_gc.hpp"
#include "cleanup/storage_ownership.hpp"
#include "core/json_text.hpp"

namespace tessary::executor {
class LatestNodeCacheOwners;
}
namespace tessary::workflows {
class VersionedGraphLibrary;
}

namespace tessary::server {

// The image part of the retired node-cache sweep runs at most this often.
inline constexpr double RETIRED_IMAGE_SWEEP_SECONDS = 15.0;

// Images that retired cache entries referenced, waiting for the next image
// sweep, and when it may run (monotonic seconds). Guarded by the storage
// sweep lock.
struct RetiredNodeCacheImages {
  cleanup::DigestSet pending;
  double next_at = 0;
};

struct RetiredNodeCacheSweep {
  std::uint64_t removed_bytes = 0;
  std::size_t acknowledged = 0;  // retired keys dropped from the ledger
};

struct StorageSweepServices {
  const cleanup::StorageOwners& owners;
  executor::LatestNodeCacheOwners& ledger;
  RetiredNodeCacheImages& retired_images;
  // Monotonic seconds.
  std::function<double()> clock;
};

// The sweep (see the header comment). A store that turns busy midway ends it
// with the counts so far; other file-system failures propagate.
RetiredNodeCacheSweep cleanup_retired_node_cache(const StorageSweepServices& services);

// Bytes of the regular files below `folder` (see the header comment); 0 for
// anything but a folder, a link to one included. Entries that vanish during
// the walk count as absent.
std::uint64_t directory_size(const std::filesystem::path& folder);

// The seven cleanup categories, in their order, with their sizes; without a
// report the report-based sizes are 0 and `images` is the images folder's.
core::Json cache_category_usage(const cleanup::StorageRoots& roots, const cleanup::ImageStoreUsage* report);

// The category ids in their order.
inline constexpr const char* CACHE_CATEGORY_IDS[] = {"previews",    "node_cache",    "work",  "replaced_live_cache",
                                                     "stale_cache", "unused_images", "images"};

struct StorageUsageInputs {
  const cleanup::StorageOwners& owners;
  cleanup::NodeCacheProvenanceCache& provenance;
  // The graph on screen, or null.
  const core::Json* current_graph = nullptr;
  std::size_t active_sessions = 0;
};

// {cache_size_bytes, image_cache_size_bytes, work_size_bytes,
//  cache_categories, image_store_usage, active_storage_sessions}.
// cleanup::StorageOwnershipUnavailable when a durable owner cannot be read;
// the asset catalogue's errors propagate.
core::Json storage_usage_payload(const StorageUsageInputs& inputs);

}  // namespace tessary::server
