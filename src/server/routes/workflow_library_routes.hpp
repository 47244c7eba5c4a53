// workflow_library_routes.hpp — the saved and included workflows over HTTP,
// and the save diagnostic of the page.
//
//   GET    /api/graphs                  {"graphs": included summaries, then saved ones}
//   GET    /api/graphs/{graph_id}       {"graph"[, "included": true]}
//   POST   /api/graphs                  the stored workflow
//   DELETE /api/graphs/{graph_id}       {"deleted", "id"[, "included": true]}
//   POST   /api/diagnostics/workflow-save  {"status": "recorded"}
//
// A save strips its control members (`overwrite_id`, `_save_revision`,
// `_history`), checks the rest as a graph and stores that copy as sent (the
// library sets `id`, `name` and `saved_at`). Under the storage sweep lock it
// saves, hands the saved nodes to the node-cache ownership ledger, sweeps the
// entries that retired and lets the delivery inbox retire what the workflow
// now holds. A stale `expected_saved_at` or a missing revision answers 409
// "workflow_save_conflict" and writes nothing.
//
// Once the library has saved, the save is answered as saved: a ledger or
// sweep failure after it is logged, and the retired keys wait for the next
// save or reconcile to sweep them, so the page never keeps a `saved_at` that
// is no longer the stored one.
//
// Included workflows are read-only; deleting one dismisses it.
//
// Threads: any request thread. Saves and deletes hold the storage sweep
// lock; lists, loads, dismissals and the diagnostic take none.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "cleanup/storage_ownership.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::diagnostics {
class OperationalDiagnostics;
}
namespace tessary::executor {
class LatestNodeCacheOwners;
}
namespace tessary::managed {
class ManagedDeliveryInbox;
}
namespace tessary::settings {
class ConfigStore;
}
namespace tessary::sources {
class SourceTrustStore;
}
namespace tessary::storage {
struct TessaryPaths;
}
namespace tessary::workflows {
class BundledWorkflowCatalog;
class VersionedGraphLibrary;
}  // namespace tessary::workflows

namespace tessary::server {

struct RetiredNodeCacheImages;

struct WorkflowLibraryRouteServices {
  const storage::TessaryPaths& paths;
  ::tessary::workflows::VersionedGraphLibrary& library;
  workflows::BundledWorkflowCatalog& bundled_workflows;
  // A loaded workflow's generation sources are re-described from the files
  // the settings and the source trust store authorise.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  // Held by saves and deletes.
  StorageSweepLock& storage_sweep_lock;
  executor::LatestNodeCacheOwners& node_cache_owners;
  // Every owner the retired node-cache sweep asks, with the probe of active work.
  cleanup::StorageOwners owners;
  RetiredNodeCacheImages& retired_images;
  std::function<double()> clock;
  managed::ManagedDeliveryInbox& managed_delivery_inbox;
  const std::atomic<std::shared_ptr<diagnostics::OperationalDiagnostics>>& diagnostics;
};

WorkflowLibraryRouteServices workflow_library_route_services_of(AppState& state);

void register_workflow_library_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
