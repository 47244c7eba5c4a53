/*
 * Lists, opens, saves and deletes workflows, joining the bundled catalogue with the user's own
 * library, and records save diagnostics. Opening and deleting first ask the catalogue whether the
 * id is bundled and go to the library only if it is not. A save parses the graph before it takes
 * the storage sweep lock, then stores it, updates the node cache ownership and retires deliveries
 * under that one hold. Cache upkeep follows a save or deletion that already succeeded, so its
 * failures are only logged. Each route wraps its store calls in a failure answer that fits the
 * operation.
 */
#include "server/routes/workflow_library_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/storage_cleanup.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "executor/node_cache_ownership.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/loaded_generation_sources.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"
#include "server/saved_workflow_deliveries.hpp"
#include "server/storage_media.hpp"
#include "server/storage_sweeps.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;

namespace workflow_library_routes {

using Services = std::shared_ptr<const WorkflowLibraryRouteServices>;
using Source = FamilyServicesSource<WorkflowLibraryRouteServices>;

// ---- failures ------------------------------------------------------------------

constexpr const char* NOT_FOUND = "Workflow does not exist";
constexpr FailureAnswer BUNDLED_UNAVAILABLE{
    .status = 503, .code = "bundled_workflow_unavailable", .expected = ExpectedFailures::file_and_value};
// Opening also expects runtime failures, which the save and delete answers below leave out.
constexpr FailureAnswer NOT_LOADED{
    .status = 422, .code = "graph_not_loaded", .expected = ExpectedFailures::file_runtime_type_and_value};
constexpr FailureAnswer NOT_SAVED{
    .status = 422, .code = "graph_not_saved", .expected = ExpectedFailures::file_type_and_value};
constexpr FailureAnswer NOT_DELETED{
    .status = 422, .code = "graph_not_deleted", .expected = ExpectedFailures::file_type_and_value};

// Being [[noreturn]] lets the lambdas below end a catch branch with this call and still return a
// value on their other paths.
[[noreturn]] void raise_not_found() { throw APIError(404, "graph_not_found", NOT_FOUND); }

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

// ---- save ----------------------------------------------------------------------

// The library's conflicts (kinds before their bases), then every other
// refusal of the save.
Json save_step(const std::function<Json()>& step) {
  // The conflicts are caught inside the mapping, so they leave as 409 before the general 422 of a
  // refused save can apply.
  return internal::answer_failures_as(NOT_SAVED, [&] {
    try {
      return step();
    } catch (const workflows::HistoryConflict& error) {
      throw APIError(409, "workflow_save_conflict", error.what());
    } catch (const workflows::GraphNameConflictError& error) {
      throw APIError(409, "graph_name_conflict", error.what());
    }
  });
}

// The text form of a control value: a text as it is, anything else as JSON.
std::string control_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : core::to_compact_json(value);
}

// Reads the control members that travel inside the saved graph's body, so it must run before
// `save_graph` erases them. A null counts as absent; an "overwrite_id" of 12 becomes the text
// "12".
workflows::HistorySaveOptions save_options(const Json& body) {
  workflows::HistorySaveOptions options;
  if (const Json* overwrite = find_member(body, "overwrite_id"); overwrite != nullptr && !overwrite->is_null()) {
    options.graph_id = control_text(*overwrite);
  }
  const Json* history = find_member(body, "_history");
  // Without "_history" the milestone, the expected save time and the revision demand keep their
  // defaults.
  if (history == nullptr) return options;
  if (!history->is_object()) throw APIError(422, "invalid_save_options", "Save options must be an object");
  if (const Json* milestone = find_member(*history, "milestone"); milestone != nullptr && !milestone->is_null()) {
    // A milestone name is refused when it is not text, where the two ids around it are converted
    // instead.
    if (!milestone->is_string()) throw APIError(422, "graph_not_saved", "A milestone name must be text");
    options.milestone = milestone->get<std::string>();
  }
  // Any value but a text never equals a stored `saved_at`, so it conflicts.
  if (const Json* expected = find_member(*history, "expected_saved_at"); expected != nullptr && !expected->is_null()) {
    options.expected = control_text(*expected);
  }
  const Json* required = find_member(*history, "require_revision");
  // Only a literal true demands a revision; 1 or "true" leaves it off without an error.
  options.require_revision = required != nullptr && required->is_boolean() && required->get<bool>();
  return options;
}

// Ids of the payload's nodes that carry a non-empty text id.
std::vector<std::string> node_ids_of(const Json& graph) {
  std::vector<std::string> ids;
  const Json* nodes = array_member(graph, "nodes");
  // A graph without a node list gives no ids, which the ownership ledger receives just as it does
  // after a deletion.
  if (nodes == nullptr) return ids;
  for (const Json& node : *nodes) {
    const Json* id = node.is_object() ? find_member(node, "id") : nullptr;
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

// Hands the workflow's nodes to the ownership ledger and sweeps what retired
// (not while work is active: the next save or reconcile sweeps it). Runs after
// the library saved or deleted, so a failure is logged, never answered: the
// retired keys stay recorded for the next sweep. The caller holds the sweep
// lock.
void reconcile_node_cache(const WorkflowLibraryRouteServices& services, const std::string& graph_id,
                          const std::vector<std::string>& node_ids) noexcept {
  // The function is noexcept, so anything escaping would end the process; the catch-all below is
  // there for throws that are not standard exceptions.
  try {
    services.node_cache_owners.reconcile(graph_id, node_ids);
    // The ledger is already updated here, so returning early postpones only the sweep. An unset
    // `active_work` counts as idle.
    if (services.owners.active_work && services.owners.active_work() > 0) return;
    cleanup_retired_node_cache(StorageSweepServices{.owners = services.owners,
                                                    .ledger = services.node_cache_owners,
                                                    .retired_images = services.retired_images,
                                                    .clock = services.clock});
  } catch (const std::exception& error) {
    core::log_warning("Node cache upkeep after a workflow change failed (" + std::string(error_kind_of(error)) +
                      "): " + error.what());
  } catch (...) {
    core::log_warning("Node cache upkeep after a workflow change failed");
  }
}

// The order matters: options are read, controls erased, the graph parsed, and only then is the
// lock taken and the workflow stored. A refused save throws before the cache and the delivery
// inbox are touched.
Json save_graph(const WorkflowLibraryRouteServices& services, HttpRequest& request) {
  Json body = json_object_body(request);
  const workflows::HistorySaveOptions options = save_options(body);
  // Request controls are no part of the workflow and would otherwise be stored with it.
  // "_save_revision" is dropped without being read.
  for (const char* control : {"overwrite_id", "_save_revision", "_history"}) body.erase(control);
  // Parsed once (422 "invalid_graph"): the library saves on the strength of it.
  graph::GraphPayload graph = graph_from_body(body);
  // `body` is moved from here on; use `document` instead.
  const workflows::ParsedWorkflow workflow{.graph = std::move(graph), .document = std::move(body)};
  const Json& document = workflow.document;

  // Held until the function returns, since `reconcile_node_cache` needs it and no other sweep
  // should run between the save and the ownership update.
  std::lock_guard sweep(services.storage_sweep_lock);
  const Json stored = save_step([&] { return services.library.save(workflow, options); });
  // The id the library reports comes first, because an overwrite can store under another id than
  // the document's. The document's own id is only the fallback.
  std::string graph_id = core::text_or_empty(stored, "id");
  if (graph_id.empty()) graph_id = core::text_or_empty(document, "id");
  reconcile_node_cache(services, graph_id, node_ids_of(document));
  const Json* nodes = find_member(document, "nodes");
  // Runs after the save has succeeded, so a refused save leaves its deliveries in the inbox.
  retire_saved_deliveries(services.managed_delivery_inbox, graph_id, nodes != nullptr ? *nodes : Json::array());
  return stored;
}

// ---- routes --------------------------------------------------------------------

// Whether an id is an included workflow's; when the catalogue cannot be read,
// not known, with the catalogue's message, so the user's own workflows still
// open.
struct Catalogued {
  bool bundled = false;
  std::optional<std::string> failure;
};

// Turns an unreadable catalogue into a value, so each route can decide whether that matters to it.
// `bundled` is then false, which alone does not prove that the id is the user's.
Catalogued catalogued_of(const WorkflowLibraryRouteServices& services, const std::string& graph_id) {
  try {
    return {.bundled = services.bundled_workflows.is_bundled(graph_id), .failure = std::nullopt};
  } catch (const workflows::BundledWorkflowError& error) {
    return {.failure = error.what()};
  }
}

void register_routes(Router& router, const Source& source) {
  router.get("/api/graphs", [source](HttpRequest&) {
    const Services services = source->running();
    // Unlike opening a single workflow, the list does not carry on without the catalogue: a
    // failure here answers 503 for the whole request.
    Json graphs =
        internal::answer_failures_as(BUNDLED_UNAVAILABLE, [&] { return services->bundled_workflows.summaries(); });
    // Guards the appends below, which need an array.
    if (!graphs.is_array()) graphs = Json::array();
    workflows::GraphListing listing = services->library.listing();
    for (Json& summary : listing.summaries) graphs.push_back(std::move(summary));
    Json body{{"graphs", std::move(graphs)}};
    // Each saved workflow the library cannot read is named, so the user can
    // delete it or restore it from its history.
    if (!listing.damaged.empty()) {
      // "damaged" appears in the answer only when there is something to name.
      Json damaged = Json::array();
      for (const auto& graph : listing.damaged) damaged.push_back({{"id", graph.graph_id}, {"reason", graph.reason}});
      body["damaged"] = std::move(damaged);
    }
    return answer(body);
  });
  router.get("/api/graphs/{graph_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    const std::string& graph_id = request.path_params.at("graph_id");
    const Catalogued catalogued = catalogued_of(*services, graph_id);
    if (catalogued.bundled) {
      Json graph = internal::answer_failures_as(BUNDLED_UNAVAILABLE, [&] {
        // An id can be in the catalogue and still not be available. That case and a KeyError from
        // the read give the same 404.
        if (!services->bundled_workflows.has(graph_id)) raise_not_found();
        try {
          return services->bundled_workflows.artifact(graph_id);
        } catch (const KeyError&) {
          raise_not_found();
        }
      });
      // Bundled graphs are returned as they are, without the source refresh that the user's own
      // get below.
      return answer(Json{{"graph", std::move(graph)}, {"included", true}});
    }
    // Only a missing graph is told apart here; other expected failures become the 422 of
    // `NOT_LOADED`.
    Json graph = internal::answer_failures_as(NOT_LOADED, [&] {
      try {
        return services->library.artifact(graph_id);
      } catch (const workflows::GraphNotFoundError&) {
        // Not the user's: it may be an included workflow the catalogue
        // cannot tell of now.
        if (catalogued.failure) throw APIError(503, std::string(BUNDLED_UNAVAILABLE.code), *catalogued.failure);
        raise_not_found();
      }
    });
    // Stands outside the mapping above, so a failure while refreshing sources is not reported as a
    // graph that could not be loaded.
    graph =
        loaded_generation_sources({services->paths, services->config_store, services->source_trust}, std::move(graph));
    return answer(Json{{"graph", std::move(graph)}});
  });
  router.post("/api/graphs", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(save_graph(*services, request));
  });
  router.add("DELETE", "/api/graphs/{graph_id}", [source](HttpRequest& request) {
    const Services services = source->running();
    const std::string& graph_id = request.path_params.at("graph_id");
    const Catalogued catalogued = catalogued_of(*services, graph_id);
    // While the catalogue cannot be read, only a workflow the Library holds
    // is deleted: any other id may be an included one.
    if (catalogued.failure && workflows::is_graph_id(graph_id) && !services->library.has_current_artifact(graph_id))
      throw APIError(503, std::string(BUNDLED_UNAVAILABLE.code), *catalogued.failure);
    if (catalogued.bundled) {
      // A bundled workflow is dismissed in the catalogue, not removed from the library, so neither
      // the sweep lock nor the node cache is involved. "deleted" carries what `dismiss` returned.
      const bool dismissed = internal::answer_failures_as(BUNDLED_UNAVAILABLE, [&] {
        try {
          return services->bundled_workflows.dismiss(graph_id);
        } catch (const KeyError&) {
          raise_not_found();
        }
      });
      return answer(Json{{"deleted", dismissed}, {"id", graph_id}, {"included", true}});
    }
    {
      // The throw for a missing workflow leaves this scope and releases the lock, and the upkeep
      // below is never reached.
      std::lock_guard sweep(services->storage_sweep_lock);
      const bool removed =
          internal::answer_failures_as(NOT_DELETED, [&] { return services->library.remove(graph_id); });
      if (!removed) raise_not_found();
    }
    {
      std::lock_guard sweep(services->storage_sweep_lock);
      // The empty list tells the ledger that this workflow has no nodes left, so what it owned can
      // be retired.
      reconcile_node_cache(*services, graph_id, {});
    }
    return answer(Json{{"deleted", true}, {"id", graph_id}});
  });
  router.post("/api/diagnostics/workflow-save", [source](HttpRequest& request) {
    const Services services = source->running();
    // The body may be left out. The event name is set after reading it, so a name sent by the
    // client is overwritten.
    Json event = json_object_body(request, {.optional = true});
    event["event"] = "workflow_save";
    // The journal keeps only the fields allowed for this event.
    if (const auto journal = services->diagnostics.load()) journal->observe(event);
    return answer(Json{{"status", "recorded"}});
  });
}

}  // namespace workflow_library_routes

WorkflowLibraryRouteServices workflow_library_route_services_of(AppState& state) {
  // Every owner the upkeep asks must exist before the owners are bound.
  required_service(state.workspace_recovery, "workspace recovery drafts");
  required_service(state.projects, "project catalogue");
  required_service(state.reusable_assets, "asset catalogue");
  required_service(state.registry, "node registry");
  // When the state has no storage clock, the steady clock takes its place.
  return WorkflowLibraryRouteServices{
      .paths = required_service(state.paths, "profile paths"),
      .library = required_service(state.library, "workflow library"),
      .bundled_workflows = required_service(state.bundled_workflows, "bundled workflows"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .storage_sweep_lock = state.storage_sweep_lock,
      .node_cache_owners = required_service(state.node_cache_owners, "node cache owners"),
      .owners = storage_owners_of(state, timeline_export_probe(state)),
      .retired_images = required_service(state.node_cache_pending_images, "retired node cache images"),
      .clock = state.storage_clock ? state.storage_clock : cleanup::steady_seconds_clock(),
      .managed_delivery_inbox = required_service(state.managed_delivery_inbox, "managed delivery inbox"),
      .diagnostics = state.diagnostics,
  };
}

void register_workflow_library_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  // Registers a source, not the services themselves: each request asks it for the running
  // services.
  workflow_library_routes::register_routes(router, route_services_slot.family(&workflow_library_route_services_of));
}

}  // namespace tessary::server
