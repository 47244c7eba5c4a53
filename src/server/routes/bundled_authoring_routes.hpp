// bundled_authoring_routes.hpp — packaging Library workflows into the
// program's own catalogue from a development checkout.
//
//   GET  /api/development/bundled-workflows   {"workflows": [{id, name,
//                                             graph_sha256}, ...]}
//   POST /api/development/bundled-workflows   {workflow_id, saved_at,
//                                             target_id, expected_digest}:
//                                             {"workflow": {id, name,
//                                             version, graph_sha256}}
//
// The routes exist on every application but answer only in development: not
// a packaged launch session, not an installed program, and a resource folder
// that is a source checkout (it holds `.git`). Otherwise both answer 404
// "not_found". The POST holds the application's storage lock while it
// packages, so it never races a save or a sweep.
#pragma once

#include <filesystem>

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct BundledAuthoringOptions {
  // The launch session is a packaged one.
  bool packaged_session = false;
  // The program runs from an installation.
  bool packaged_app = false;
  // The program's resource folder.
  std::filesystem::path resource_root;
};

// Whether authoring answers for these options (see above).
bool bundled_authoring_enabled(const BundledAuthoringOptions& options);

struct BundledAuthoringRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  ::tessary::workflows::VersionedGraphLibrary& library;
  // The shipped workflows.
  workflows::BundledWorkflowCatalog& bundled_workflows;
  // Serialises saves, packaging and every storage sweep.
  StorageSweepLock& storage_sweep_lock;
};

BundledAuthoringRouteServices bundled_authoring_route_services_of(AppState& state);

void install_bundled_authoring_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                      const BundledAuthoringOptions& options);

}  // namespace tessary::server
