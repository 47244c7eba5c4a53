// storage_location_routes.hpp — the rest of the storage screen: downloaded
// local models, unloading the models held in memory, saved-image usage by
// project, opening a storage folder in the file manager, moving the data or
// the temporary root, and rescanning the legacy library.
//
//   GET    /api/storage/models              {"models", "total_bytes"}
//   DELETE /api/storage/models              {confirmation "REMOVE MODEL", repo_id}:
//                                           {"removed_bytes", "repo_id"}
//   POST   /api/models/unload               {"unloaded", "message"}
//   GET    /api/storage/projects            {"groups"}
//   POST   /api/storage/reveal              {location}: {"revealed", "location", "path"}
//   POST   /api/storage/location            {location, path}: {"location", "path",
//                                           "copied_files", "restart_required"}
//   POST   /api/storage/migration/rescan    {confirm: true}: the migration report
//
// Every route that changes something refuses while a job is queued or
// running. Model removal, project usage and the rescan hold the storage
// sweep lock; the relocation copies while holding it too, so no save lands
// half-copied. After the data root moved the running service keeps its old
// root until it restarts, so from then on every write that takes the lock
// answers 409 "storage_restart_required" (storage_sweep_lock.hpp).
//
// Threads: request threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/json_text.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"
#include "server/routes/upscale_setup_routes.hpp"

namespace tessary::server {

struct StorageLocationRouteServices {
  const storage::TessaryPaths& paths;
  // The file naming the two roots, which relocation rewrites.
  const std::filesystem::path& location_pointer;
  settings::ConfigStore& config_store;
  ::tessary::workflows::VersionedGraphLibrary& library;
  workflows::ProjectCatalog& projects;
  StorageSweepLock& storage_sweep_lock;
  // The settings' `storage_migration` record and its lock.
  core::Json& storage_migration;
  std::mutex& storage_migration_mutex;
  // Queued and running jobs (and Batch Media materialisations).
  std::function<std::int64_t()> active_jobs;
  // The diagnostics journal's folder; empty when there is none.
  std::function<std::filesystem::path()> diagnostics_folder;
};

StorageLocationRouteServices storage_location_route_services_of(AppState& state);

// {"unloaded", "message"} after dropping the dictation model and running the
// plug-ins' unload hooks; RuntimeError joining the hooks' failures by "; "
// (the dictation model stays unloaded).
core::Json unload_local_model_pipelines();

struct StorageLocationRouteOptions {
  // Shows a folder in the file manager; absent: `open_folder`.
  FolderOpener opener;
  // The profile was started from its own data root without a pointer of
  // its own: the default pointer belongs to the user's real profile, so
  // relocation is refused rather than redirect that profile.
  bool without_own_pointer = false;
};

void register_storage_location_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                      StorageLocationRouteOptions options);

}  // namespace tessary::server
