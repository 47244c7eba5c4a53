// workspace_recovery_routes.hpp — the recovery draft of the open workspace,
// which the interface stores continuously so unsaved work survives a crash.
//
//   GET    /api/workspace-recovery/active   ?workflow_id: {"draft": draft or null}
//   PUT    /api/workspace-recovery/active   {session, revision, expected_revision}:
//                                           {stored, stale, workflow_id, revision, size_bytes}
//   DELETE /api/workspace-recovery/active   optional {workflow_id, expected_workflow_id,
//                                           expected_revision}: {discarded, ...}
//
// The drafts, their revision guards and size limits are the workspace
// recovery store's. A read without `workflow_id` and without an active
// draft offers the included first-run workflow instead, in a packaged
// application only; a draft's session has its generation sources refreshed
// before it is answered. Writes and discards hold the storage sweep lock as
// writers, so a sweep never reads the index half-written and nothing is
// written into a data root that was moved away.
//
// Threads: request threads; the store locks for itself.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct WorkspaceRecoveryRouteServices {
  const storage::TessaryPaths& paths;
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  workflows::WorkspaceRecoveryStore& workspace_recovery;
  // The first-run draft and the saved workflows it is offered without.
  workflows::BundledWorkflowCatalog& bundled_workflows;
  ::tessary::workflows::VersionedGraphLibrary& library;
  StorageSweepLock& storage_sweep_lock;
};

WorkspaceRecoveryRouteServices workspace_recovery_route_services_of(AppState& state);

struct WorkspaceRecoveryRouteOptions {
  // Only a packaged launch offers the first-run draft.
  bool packaged = false;
};

void register_workspace_recovery_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                        WorkspaceRecoveryRouteOptions options);

}  // namespace tessary::server
