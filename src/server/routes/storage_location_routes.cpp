/*
 * Answers the routes for downloaded models, unloading, project image usage and the storage
 * folders. A handler takes the running services from its source, reads the body if the route has
 * one, and hands both to a helper that returns the JSON for a 200 answer. Refusals leave the
 * helpers as APIError, and the failures a step expects are turned into that route's 422 code.
 * Removal, relocation and the rescan check the request and the job count before they take the
 * storage sweep lock, so a refused request does not wait for a running sweep.
 */
#include "server/routes/storage_location_routes.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/storage_cleanup.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "models/local_model_storage.hpp"
#include "models/transcription.hpp"
#include "plugin_host/plugin_loader.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/legacy_migration.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;

namespace storage_location_routes {

using Services = std::shared_ptr<const StorageLocationRouteServices>;
using Source = FamilyServicesSource<StorageLocationRouteServices>;

// Compared exactly, so "remove model" or a trailing space is refused.
constexpr const char* REMOVE_MODEL_PHRASE = "REMOVE MODEL";

// ---- failures ------------------------------------------------------------------

constexpr FailureAnswer MODEL_REMOVE_FAILED{
    .status = 422, .code = "model_remove_failed", .expected = ExpectedFailures::file_runtime_type_and_value};
// Expects file and runtime errors only, unlike its neighbours: the unload reports failing plug-in
// hooks as one runtime error. A type or value error does not become this 422.
constexpr FailureAnswer MODEL_UNLOAD_FAILED{
    .status = 422, .code = "local_model_unload_failed", .expected = ExpectedFailures::file | ExpectedFailures::runtime};
// Covers the folder check and the opener together, so the client gets one code whichever of them
// failed.
constexpr FailureAnswer REVEAL_FAILED{
    .status = 422, .code = "storage_reveal_failed", .expected = ExpectedFailures::file_runtime_type_and_value};
// The same code is thrown directly for a profile without its own pointer, so a client handles both
// refusals alike.
constexpr FailureAnswer LOCATION_FAILED{
    .status = 422, .code = "storage_location_failed", .expected = ExpectedFailures::file_runtime_type_and_value};
// Reading the settings is part of the guarded step too, so a settings file that cannot be read
// also ends in this answer.
constexpr FailureAnswer RESCAN_FAILED{
    .status = 422, .code = "legacy_rescan_failed", .expected = ExpectedFailures::file_runtime_type_and_value};

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

// The caller passes its own code, which lets the interface tell a busy model from busy storage. A
// count of 0 passes and 1 already refuses.
void refuse_while_busy(const StorageLocationRouteServices& services, const char* code, const char* message) {
  if (services.active_jobs() > 0) throw APIError(409, code, message);
}

// ---- models --------------------------------------------------------------------

Json stored_local_models(const StorageLocationRouteServices& services) {
  // No sweep lock is taken, so the list answers even while a sweep runs. With no models the answer
  // is an empty list and a total of 0.
  Json models = Json::array();
  // Summed from the same rows that are returned, so the total matches the list: models of 300 and
  // 500 bytes give 800.
  std::uint64_t total = 0;
  for (const models::DownloadedModel& model : models::downloaded_models(services.paths.models)) {
    total += model.size_bytes;
    models.push_back(Json{{"repo_id", model.repo_id},
                          {"size_bytes", model.size_bytes},
                          {"file_count", model.file_count},
                          {"used_by", model.used_by}});
  }
  return Json{{"models", std::move(models)}, {"total_bytes", total}};
}

// The phrase is checked before the job count, so a request without it gets 422 even while jobs
// run.
Json delete_stored_local_model(const StorageLocationRouteServices& services, const Json& body) {
  const std::string* confirmation = text_member(body, "confirmation");
  if (confirmation == nullptr || *confirmation != REMOVE_MODEL_PHRASE) {
    throw APIError(422, "model_confirmation_required", "Confirm this individual model removal");
  }
  refuse_while_busy(services, "model_busy", "Wait for active jobs before removing a downloaded model");
  const std::string repo_id = core::text_or_empty(body, "repo_id");
  return internal::answer_failures_as(MODEL_REMOVE_FAILED, [&] {
    // Models leave memory before their files leave the disk, so no loaded pipeline is left relying
    // on removed files. A failing plug-in hook raises here, which answers model_remove_failed with
    // nothing deleted. The unload comes before the lock, so slow hooks do not hold up other
    // sweeps.
    unload_local_model_pipelines();
    std::lock_guard sweep(services.storage_sweep_lock);
    const std::uint64_t removed = models::remove_downloaded_model(services.paths.models, repo_id);
    return Json{{"removed_bytes", removed}, {"repo_id", repo_id}};
  });
}

// ---- storage folders -------------------------------------------------------------

Json stored_project_images(const StorageLocationRouteServices& services) {
  // Held over both lists and the folder measurement, so no sweep removes images between reading
  // who uses them and counting their bytes.
  std::lock_guard sweep(services.storage_sweep_lock.reading());
  const std::vector<Json> saved = services.library.artifacts();
  const std::vector<Json> projects = services.projects.list();
  Json groups = Json::array();
  for (const cleanup::ProjectImageUsage& group :
       cleanup::project_saved_image_usage(services.paths.images, saved, projects)) {
    groups.push_back(group.to_json());
  }
  return Json{{"groups", std::move(groups)}};
}

// The client names a location and never sends a path, so only the folders listed here can be
// opened.
Json reveal_storage_location(const StorageLocationRouteServices& services, const FolderOpener& opener,
                             const Json& body) {
  const std::string location = core::text_or_empty(body, "location");
  fs::path folder;
  if (location == "tessary_data") {
    folder = services.paths.root;
  } else if (location == "transient") {
    folder = services.paths.transient_root;
  } else if (location == "diagnostics") {
    folder = services.diagnostics_folder();
  }
  // The folder is still empty for an unknown name and also for "diagnostics" when there is no
  // journal, so both get this answer.
  if (folder.empty()) throw APIError(422, "invalid_storage_location", "Unknown storage location");
  internal::answer_failures_as(REVEAL_FAILED, [&] {
    // Runs before the opener and throws to refuse, so a refused folder is never handed to the file
    // manager.
    check_revealable_folder(folder);
    opener(folder);
  });
  return Json{{"revealed", true}, {"location", location}, {"path", folder.string()}};
}

// Refusals come in a fixed order: active jobs, a missing path, then a profile that may not
// relocate. All of them happen before the lock and before any file is copied.
Json change_storage_location(const StorageLocationRouteServices& services, bool without_own_pointer, const Json& body) {
  refuse_while_busy(services, "storage_busy", "Wait for active jobs to finish before changing storage locations");
  const std::string* path = text_member(body, "path");
  // Stripping serves this test only, so "   " counts as no path. The relocation gets the text as
  // it was sent.
  if (path == nullptr || core::strip_text(*path).empty()) {
    throw APIError(422, "storage_path_required", "Choose a storage folder");
  }
  if (without_own_pointer) {
    throw APIError(422, "storage_location_failed", "This profile's storage locations cannot be changed");
  }
  const std::string location = core::text_or_empty(body, "location");
  // The copy holds the lock so no write lands in the old root half-copied;
  // once the data root moved, writes wait for the restart (see the header).
  std::lock_guard sweep(services.storage_sweep_lock.reading());
  const storage::RelocationResult result = internal::answer_failures_as(LOCATION_FAILED, [&] {
    return storage::relocate_storage_location(services.paths, location, core::expand_user(fs::path(*path)),
                                              services.location_pointer);
  });
  // Set while the lock is still held, so no write gets in between the finished copy and the flag.
  // Moving the temporary root does not set it, because the data root that writes go to is
  // unchanged. A failed relocation throws earlier and leaves writes allowed.
  if (result.restart_required && result.location == "tessary_data") services.storage_sweep_lock.require_restart();
  return result.to_json();
}

Json rescan_legacy_storage(const StorageLocationRouteServices& services, const Json& body) {
  const Json* confirm = find_member(body, "confirm");
  // Only the JSON value true passes; "true", 1 and a missing member are refused. The type test
  // must come first, since get<bool> throws on any other type.
  if (confirm == nullptr || !confirm->is_boolean() || !confirm->get<bool>()) {
    throw APIError(422, "legacy_rescan_confirmation_required", "Confirm the legacy Library rescan before starting it");
  }
  refuse_while_busy(services, "storage_busy", "Wait for active jobs to finish before rescanning legacy storage");
  std::lock_guard sweep(services.storage_sweep_lock);
  const Json report = internal::answer_failures_as(RESCAN_FAILED, [&] {
    return sources::migrate_legacy_assets(services.paths, services.config_store.load(), std::nullopt, {.force = true})
        .to_public();
  });
  // Taken after the migration, so readers of the record wait only for the assignment. The order is
  // sweep lock first, then this mutex; code that needs both must keep it to avoid a deadlock. A
  // failed rescan throws before this point and leaves the earlier record in place.
  std::lock_guard record(services.storage_migration_mutex);
  services.storage_migration["assets"] = report;
  return report;
}

// Handlers capture copies of the source, the opener and the flag, because `options` is a reference
// that need not outlive registration. The services are fetched again for each request, and the
// shared pointer keeps them alive until the answer is built.
void register_routes(Router& router, const Source& source, const StorageLocationRouteOptions& options) {
  const FolderOpener opener = options.opener ? options.opener : FolderOpener(&open_folder);
  const bool without_own_pointer = options.without_own_pointer;
  router.get("/api/storage/models", [source](HttpRequest&) {
    const Services services = source->running();
    return answer(stored_local_models(*services));
  });
  router.add("DELETE", "/api/storage/models", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(delete_stored_local_model(*services, json_object_body(request)));
  });
  // Takes no sweep lock, since it drops models from memory and leaves the stored files alone.
  router.post("/api/models/unload", [source](HttpRequest&) {
    const Services services = source->running();
    refuse_while_busy(*services, "local_model_busy", "Wait for active jobs to finish before unloading local models");
    return answer(internal::answer_failures_as(MODEL_UNLOAD_FAILED, [] { return unload_local_model_pipelines(); }));
  });
  router.get("/api/storage/projects", [source](HttpRequest&) {
    const Services services = source->running();
    return answer(stored_project_images(*services));
  });
  router.post("/api/storage/reveal", [source, opener](HttpRequest& request) {
    const Services services = source->running();
    return answer(reveal_storage_location(*services, opener, json_object_body(request)));
  });
  router.post("/api/storage/location", [source, without_own_pointer](HttpRequest& request) {
    const Services services = source->running();
    return answer(change_storage_location(*services, without_own_pointer, json_object_body(request)));
  });
  // The body may be absent, but the confirmation is still required, so an empty request is refused
  // by that check.
  router.post("/api/storage/migration/rescan", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(rescan_legacy_storage(*services, json_object_body(request, {.optional = true})));
  });
}

}  // namespace storage_location_routes

Json unload_local_model_pipelines() {
  const bool dictation = models::unload_transcription_model();
  // Raises the hooks' failures joined into one error.
  const std::vector<std::string> hooks = plugin_host::unload_external_models();
  // One unloaded cache is enough to report success: no dictation model but one plug-in entry still
  // answers true. Finding nothing loaded is a normal answer and not an error.
  if (!dictation && hooks.empty()) {
    return Json{{"unloaded", false},
                {"message", "Local models are already unloaded. Each model loads only when a local run starts."}};
  }
  return Json{{"unloaded", true}, {"message", "Local dictation and plugin model caches unloaded."}};
}

// The result refers into the application state, and its callbacks capture that state by reference,
// so the state must outlive it.
StorageLocationRouteServices storage_location_route_services_of(AppState& state) {
  return StorageLocationRouteServices{
      .paths = required_service(state.paths, "profile paths"),
      .location_pointer = state.location_pointer,
      .config_store = required_service(state.config_store, "settings store"),
      .library = required_service(state.library, "workflow library"),
      .projects = required_service(state.projects, "project catalogue"),
      .storage_sweep_lock = state.storage_sweep_lock,
      .storage_migration = state.storage_migration,
      .storage_migration_mutex = state.storage_migration_mutex,
      .active_jobs = [&state] { return state.active_jobs(); },
      .diagnostics_folder =
          [&state] {
            // Loaded once into a local, so the journal that is tested is also the one whose root
            // is read, even if another thread replaces it.
            const auto diagnostics = state.diagnostics.load();
            return diagnostics ? diagnostics->root() : fs::path();
          },
  };
}

void register_storage_location_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                      StorageLocationRouteOptions options) {
  storage_location_routes::register_routes(router, route_services_slot.family(&storage_location_route_services_of),
                                           options);
}

}  // namespace tessary::server
