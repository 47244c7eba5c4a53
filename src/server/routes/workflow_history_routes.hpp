// workflow_history_routes.hpp — the HTTP boundary of the workflow version
// history.
//
//   GET  /api/workflow-history                         {"workflows": [...]}
//   GET  /api/workflow-history/settings                {autosave_minutes, milestone_hours}
//   POST /api/workflow-history/settings                the stored settings
//   POST /api/graphs/{graph_id}/versions/auto          {captured[, version_id]}
//   POST /api/graphs/{graph_id}/versions/cleanup/review  the report, token, media
//   POST /api/graphs/{graph_id}/versions/cleanup/apply   {removed_versions, removed_media_bytes[, media_notice]}
//   GET  /api/graphs/{graph_id}/versions               the history of one workflow
//   GET  /api/graphs/{graph_id}/versions/{version_id}  {graph, completeness}
//   POST /api/graphs/{graph_id}/versions/{version_id}/milestone        {saved: true}
//   POST /api/graphs/{graph_id}/versions/{version_id}/restore/prepare  {token, preserved: true}
//   POST /api/graphs/{graph_id}/versions/{version_id}/restore          {graph, completeness}
//
// Removing old versions and restoring one are both reviewed first. A cleanup
// review lives in this installation's memory (at most 100, each for 300 s,
// the oldest dropped first) and is applied only with the typed confirmation
// "REMOVE SAVES" while the history and, when media go too, the image-store
// plan still carry the reviewed signatures; an applied review answers its
// result again. A restore first preserves the work on screen, and both of
// its steps wait while a job of the workflow is queued or running; the
// commit also refuses when the workflow's recovery draft moved on since the
// preparation.
//
// Errors: a missing version 404 "workflow_version_missing"; history
// conflicts, an unavailable history and a restore whose name another
// workflow took meanwhile 409 "workflow_history_unavailable"; other value and
// file-system failures 422 with the same code. The settings read maps
// nothing.
//
// Threads: the autosave, cleanup and restore routes hold the application's
// storage sweep lock for their whole work, which also guards the review
// table; the other routes rely on the history's own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

inline constexpr std::size_t MAX_CLEANUP_REVIEWS = 100;
inline constexpr double CLEANUP_REVIEW_SECONDS = 300.0;
inline constexpr const char* REMOVE_SAVES_CONFIRMATION = "REMOVE SAVES";

struct WorkflowHistoryRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  ::tessary::workflows::VersionedGraphLibrary& library;
  // The unsaved workspaces' recovery drafts.
  workflows::WorkspaceRecoveryStore& workspace_recovery;
  // Null before the queue is built and again after a clean shutdown.
  const std::atomic<std::shared_ptr<jobs::JobQueue>>& jobs;
  // Serialises saves, packaging and every storage sweep.
  StorageSweepLock& storage_sweep_lock;
};

WorkflowHistoryRouteServices workflow_history_route_services_of(AppState& state);

// The image-store media only some versions own, as an unused-images plan
// would remove them with those versions excluded:
// (services, version ids, the graph on screen or null, the cutoff of an
// earlier plan or null) -> {"keys": [...], "bytes", "signature", "cutoff"}.
using HistoryMediaPlan =
    std::function<core::Json(const WorkflowHistoryRouteServices&, const std::vector<std::string>& version_ids,
                             const core::Json& current_graph, const core::Json& cutoff)>;
// Removes a plan's keys from the image store; the bytes freed. May fail with
// a file-system, value or runtime error.
using HistoryMediaApply = std::function<std::int64_t(const WorkflowHistoryRouteServices&, const core::Json& plan)>;

struct HistoryMediaServices {
  // Absent: nothing is reclaimable ({keys: [], bytes: 0, signature:
  // "shared-history-only", cutoff: null}).
  HistoryMediaPlan plan;
  // Absent: removes nothing.
  HistoryMediaApply apply;
};

struct WorkflowHistoryRouteOptions {
  HistoryMediaServices media;
  // Refreshes a graph's generation results before the interface gets it;
  // absent: `loaded_generation_sources`.
  std::function<core::Json(const WorkflowHistoryRouteServices&, const core::Json&)> hydrate;
  // Reads a graph as a saved graph, raising the API's 422 "invalid_graph";
  // absent: the run pipeline's graph parse.
  std::function<graph::GraphPayload(const core::Json&)> parse;
};

// {complete, missing, external} of a graph's media paths: not absolute, not
// authorised or not an existing file is missing; authorised outside the data
// and transient roots is external.
core::Json media_completeness(const WorkflowHistoryRouteServices& services, const core::Json& graph);

// Registers the routes; call before the workflow routes.
void install_workflow_history_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                     WorkflowHistoryRouteOptions options = {});

}  // namespace tessary::server
