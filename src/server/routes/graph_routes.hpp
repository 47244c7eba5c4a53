// graph_routes.hpp — the routes that describe, price and start graph work.
//
// GET /api/nodes answers the node schema; POST /api/graph/validate and the
// two estimate routes answer without side effects; POST /api/run, /api/preview,
// /api/live-preview and /api/tool/{op_type} admit a graph through the run
// admission checks in each route's fixed order and end in one `enqueue` of the
// job payload. Every refusal is an `APIError`; nothing is queued, written or
// spent before every check passed. A job payload that was admitted with a
// paid confirmation (given or implied by a total at or below the threshold)
// carries the admitted total as `admitted_total_usd`, so the worker can
// refuse a run whose fresh price grew past what was admitted. An admitting
// route parses its graph once, looks its node definitions up once
// (`definitions_of`), validates it once (again only when pruning at Cache
// checkpoints changed it) and hands all of it, with the exact estimate and
// budget, attached to the payload (`AdmittedRun`), to the job; the estimate
// route looks up and validates once as well.
//
// Each admitting route, the graph estimate among them, is one table of named
// admission steps in the route's fixed order; a step is written once and
// shared by every table that lists it. One driver runs a table over the
// request's admission state and stops at the first refusal, as that step
// raised it; the route itself reads its request, runs its table and answers
// from what the steps decided.
//
// The handlers use the published `GraphRouteServices` on the server's worker
// threads (503 "service_stopping" before start-up completed); the registry
// is immutable by then and the stores lock for themselves.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct GraphRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The node types, catalogue and plug-ins; immutable once published.
  const graph::NodeRegistry& registry;
  // The plug-in files start-up did not load.
  const std::vector<plugin_host::PluginIssue>& plugin_issues;
  const executor::GraphExecutor& executor;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  // The saved workflows and the project catalogue a run is attributed to.
  ::tessary::workflows::VersionedGraphLibrary& library;
  workflows::ProjectCatalog& projects;
  // Null before the queue is built and again after a clean shutdown.
  const std::atomic<std::shared_ptr<jobs::JobQueue>>& jobs;
  // The packaged operation bindings and provider documents run admission
  // binds a reviewed plan with.
  const managed::OperationBindings& operation_bindings;
  const providers::ProviderModels& provider_models;
};

GraphRouteServices graph_route_services_of(AppState& state);

void register_graph_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
