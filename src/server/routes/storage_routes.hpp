// storage_routes.hpp — storage usage, the images open views protect, node
// cache ownership, and reviewed or direct cleanup, over HTTP.
//
//   GET    /api/storage/usage                 the usage report
//   POST   /api/storage/usage                 the same, counting {current_graph} as on screen
//   POST   /api/storage/sessions              {active_sessions, protected_images}
//   DELETE /api/storage/sessions/{session_id} {"removed": true}
//   POST   /api/cache/owners/reconcile        the session counts with {retired_cache_entries, removed_bytes}
//   POST   /api/storage/plan                  a reviewed plan with its token
//   POST   /api/storage/apply                 {removed_bytes, purged_categories} and the usage report
//   POST   /api/cache/purge                   {removed_bytes, purged_categories} and the usage report
//
// Nothing is removed while work is active: any job queued or running, a
// Batch Media materialisation or a storyboard timeline export writing its
// film. Review, apply and purge refuse such moments up front (409
// "cache_busy"), and every store view asks again before and after taking its
// exclusive lock; work that starts midway stops the removal with the same
// answer, keeps a reviewed plan for a later apply, and leaves what was
// removed removed. An owner that cannot be read (a damaged recovery draft,
// delivery inbox or history) pauses every measure and removal (409
// "storage_ownership_unavailable").
//
// A plan is applied only as reviewed: apply builds it again from the
// reviewed categories, age, cutoff and protected images and refuses when its
// signature changed. A destructive plan (every generation image) also needs
// the typed phrase "DELETE GENERATION HISTORY".
//
// Threads: every measure and removal holds the application's storage sweep
// lock; the session and plan registries lock for themselves.
#pragma once

#include <functional>
#include <mutex>

#include "cleanup/storage_ownership.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::cleanup {
class ActiveImageSessions;
class NodeCacheProvenanceCache;
class StorageCleanupPlans;
}  // namespace tessary::cleanup
namespace tessary::executor {
class LatestNodeCacheOwners;
}
namespace tessary::storage {
struct TessaryPaths;
}

namespace tessary::server {

struct RetiredNodeCacheImages;

struct StorageRouteServices {
  const storage::TessaryPaths& paths;
  StorageSweepLock& storage_sweep_lock;
  // Every owner a sweep asks, with the probe of active work.
  cleanup::StorageOwners owners;
  cleanup::ActiveImageSessions& sessions;
  cleanup::StorageCleanupPlans& plans;
  executor::LatestNodeCacheOwners& node_cache_owners;
  cleanup::NodeCacheProvenanceCache& provenance;
  RetiredNodeCacheImages& retired_images;
  std::function<double()> clock;
};

StorageRouteServices storage_route_services_of(AppState& state);

void register_storage_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
