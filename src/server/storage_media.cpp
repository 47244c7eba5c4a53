/*
 * Gathers the application's stores into the one `StorageOwners` value that plans and sweeps work
 * from. Both public overloads go through `owners_over` and differ only in how they count active
 * jobs: one through a weak pointer, the other through a plain reference. The history operations
 * build new owners on each call, so they see the state as it is then.
 */
#include "server/storage_media.hpp"

#include <nlohmann/json.hpp>

#include "cleanup/image_store_gc.hpp"
#include "cleanup/storage_cleanup.hpp"
#include "core/error.hpp"
#include "creative/timeline_jobs.hpp"
#include "executor/node_cache_ownership.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "server/app_state.hpp"

namespace tessary::server {

namespace {

// History, recovery, projects and assets go in as plain pointers, which do not keep the stores
// alive; the callbacks capture copies of the state's handles and read their sets only when called.
cleanup::StorageOwners owners_over(AppState& state, std::function<std::int64_t()> active_jobs,
                                   TimelineExportProbe timeline_export_active) {
  return cleanup::StorageOwners{
      .roots = cleanup::StorageRoots::of(*state.paths),
      .history = state.library.get(),
      .recovery = state.workspace_recovery.get(),
      .projects = state.projects.get(),
      .assets = state.reusable_assets.get(),
      .other_durable_digests = [inbox = state.managed_delivery_inbox] { return inbox->protected_image_hashes(); },
      .session_digests = [sessions = state.storage_sessions] { return sessions->protected_hashes(); },
      .node_type_facts = [registry = state.registry] { return cleanup::node_type_facts(*registry); },
      .owned_cache_keys = [owners = state.node_cache_owners] { return owners->owned_keys(); },
      .active_work = [jobs = std::move(active_jobs), exporting = std::move(timeline_export_active)]() -> std::int64_t {
        // A running export counts as one more job, so any check for active work sees it; an empty
        // probe adds nothing.
        return jobs() + (exporting && exporting() ? 1 : 0);
      },
  };
}

}  // namespace

cleanup::StorageOwners storage_owners_of(const std::shared_ptr<AppState>& state,
                                         TimelineExportProbe timeline_export_active) {
  std::weak_ptr<AppState> weak = state;
  return owners_over(
      *state,
      [weak]() -> std::int64_t {
        const auto held = weak.lock();
        // A state that is gone has no jobs left to wait for.
        return held ? held->active_jobs() : 0;
      },
      std::move(timeline_export_active));
}

cleanup::StorageOwners storage_owners_of(AppState& state, TimelineExportProbe timeline_export_active) {
  return owners_over(
      state, [&state] { return state.active_jobs(); }, std::move(timeline_export_active));
}

TimelineExportProbe timeline_export_probe(AppState& state) {
  // Captures the export jobs rather than the state; when there are none, the probe answers false.
  return [exports = state.storyboard_timeline_jobs] { return exports && exports->has_active_work(); };
}

HistoryMediaOperations history_media_operations(std::weak_ptr<AppState> state,
                                                TimelineExportProbe timeline_export_active) {
  const auto owners = [state, timeline_export_active] {
    const auto held = state.lock();
    if (!held) throw RuntimeError("The service is not running");
    return storage_owners_of(held, timeline_export_active);
  };
  return HistoryMediaOperations{
      .media_plan =
          [owners](const std::set<std::string>& version_ids, const core::Json* current_graph,
                   std::optional<double> cutoff) {
            // The plan leaves as JSON and `media_apply` rebuilds it from that form, so nothing is
            // remembered between the two calls.
            return cleanup::history_media_plan(owners(), version_ids, current_graph, cutoff).to_json();
          },
      .media_apply =
          [owners](const core::Json& plan) {
            return cleanup::media_apply(owners(), cleanup::HistoryMediaPlan::from_json(plan));
          },
  };
}

}  // namespace tessary::server
