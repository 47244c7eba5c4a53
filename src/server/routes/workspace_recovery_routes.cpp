/*
 * Serves the recovery draft of the open workspace by passing each request to the workspace
 * recovery store and turning the store's exceptions into HTTP failures. Each handler takes the
 * running services from its source, runs one of three functions that return JSON, and answers that
 * JSON with status 200. Saves and discards hold the storage sweep lock across the store call,
 * while a read takes no lock here. A read may also go to the bundled catalogue for a first draft,
 * and it refreshes the session's generation sources before answering.
 */
#include "server/routes/workspace_recovery_routes.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/loaded_generation_sources.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server {

using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;
using internal::FailureRow;

namespace workspace_recovery_routes {

using Services = std::shared_ptr<const WorkspaceRecoveryRouteServices>;
using Source = FamilyServicesSource<WorkspaceRecoveryRouteServices>;

// ---- failures ------------------------------------------------------------------

constexpr const char* WRITE_UNAVAILABLE = "Workspace recovery could not be written safely";
constexpr const char* DISCARD_UNAVAILABLE = "Workspace recovery could not be discarded safely";
constexpr const char* READ_UNAVAILABLE = "Workspace recovery could not be read safely";

// The store's failures, narrower kinds first; `unavailable` is the sentence
// of a file-system failure, which never names a path.
std::array<FailureRow, 5> failure_table(const char* unavailable) {
  // The rows pair an exception type with its answer. The OSError row alone carries a fixed
  // message, so the caller's sentence replaces the system's wording, and the same 503 code reads
  // differently for a read, a write and a discard.
  return {{
      {internal::is_failure<workflows::WorkspaceRecoveryInvalid>,
       {.status = 422, .code = "workspace_recovery_invalid", .expected = ExpectedFailures::any_error}},
      {internal::is_failure<workflows::WorkspaceRecoveryTooLarge>,
       {.status = 413, .code = "workspace_recovery_too_large", .expected = ExpectedFailures::any_error}},
      {internal::is_failure<workflows::WorkspaceRecoveryFull>,
       {.status = 507, .code = "workspace_recovery_full", .expected = ExpectedFailures::any_error}},
      {internal::is_failure<workflows::WorkspaceRecoveryCorrupt>,
       {.status = 409, .code = "workspace_recovery_corrupt", .expected = ExpectedFailures::any_error}},
      {internal::is_failure<OSError>,
       {.status = 503,
        .code = "workspace_recovery_unavailable",
        .expected = ExpectedFailures::file,
        .message = unavailable}},
  }};
}

// Runs one store call and returns its result unchanged, or answers its failure from the table. The
// store call belongs inside the step: an exception thrown outside it gets none of the recovery
// codes.
template <typename Step>
auto recovery_step(const char* unavailable, Step&& step) -> decltype(step()) {
  const auto table = failure_table(unavailable);
  return internal::answer_failures_from(table, std::forward<Step>(step));
}

constexpr FailureAnswer CATALOGUE_UNAVAILABLE{
    .status = 503, .code = "bundled_workflow_unavailable", .expected = ExpectedFailures::any_error};

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

// ---- routes --------------------------------------------------------------------

Json active_draft(const WorkspaceRecoveryRouteServices& services, const HttpRequest& request, bool packaged) {
  const std::optional<std::string> workflow_id = query_value(request.query, "workflow_id");
  // An absent `workflow_id` is handed on as nullopt, so it is the store that picks the active
  // draft. When a named workflow has no draft, the null result skips the block below and is
  // answered as {"draft": null}.
  Json draft = recovery_step(READ_UNAVAILABLE, [&] { return services.workspace_recovery.active(workflow_id); });
  if (draft.is_null() && !workflow_id && packaged) {
    // A catalogue failure is answered under its own code, apart from the recovery table, so a
    // client can tell a broken included workflow from an unreadable draft. The saved workflows are
    // passed as a count only.
    draft = internal::answer_failures_of<workflows::BundledWorkflowError>(CATALOGUE_UNAVAILABLE, [&] {
      return services.bundled_workflows.initial_recovery_draft(packaged, services.config_store.load(),
                                                               services.library.list().size(), nullptr);
    });
  }
  // A null draft, or one without a session, skips the refresh and is answered as it is.
  if (draft.is_object() && object_member(draft, "session") != nullptr) {
    Json& session = draft["session"];
    // The session is moved out and its refreshed form assigned back through the same reference,
    // which avoids copying a whole workspace. Nothing may read `session` between the move and the
    // assignment.
    session = loaded_generation_sources(
        GenerationSourceStores{
            .paths = services.paths, .config_store = services.config_store, .source_trust = services.source_trust},
        std::move(session));
  }
  return Json{{"draft", std::move(draft)}};
}

Json update_draft(const WorkspaceRecoveryRouteServices& services, const Json& body) {
  // Checked before the lock is taken, so a body without a session is refused without waiting for a
  // sweep.
  const Json* session = object_member(body, "session");
  if (session == nullptr) {
    throw APIError(422, "workspace_recovery_invalid", "Recovery draft must include a workspace session");
  }
  std::lock_guard sweep(services.storage_sweep_lock);
  return recovery_step(WRITE_UNAVAILABLE, [&] {
    // Absent revision members reach the store as null, which leaves the decision about a missing
    // guard to the store.
    return services.workspace_recovery.save(*session, core::member_or_null(body, "revision"),
                                            core::member_or_null(body, "expected_revision"));
  });
}

Json discard_draft(const WorkspaceRecoveryRouteServices& services, const Json& body) {
  std::lock_guard sweep(services.storage_sweep_lock);
  return recovery_step(DISCARD_UNAVAILABLE, [&] {
    return services.workspace_recovery.discard_active(core::member_or_null(body, "expected_workflow_id"),
                                                      core::member_or_null(body, "expected_revision"),
                                                      core::member_or_null(body, "workflow_id"));
  });
}

// The handlers capture the source by value because they outlive this call. The services are
// fetched for each request, and the local shared pointer keeps them alive until the answer is
// built.
void register_routes(Router& router, const Source& source, bool packaged) {
  router.get("/api/workspace-recovery/active", [source, packaged](HttpRequest& request) {
    const Services services = source->running();
    return answer(active_draft(*services, request, packaged));
  });
  router.add("PUT", "/api/workspace-recovery/active", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(update_draft(*services, json_object_body(request)));
  });
  router.add("DELETE", "/api/workspace-recovery/active", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(discard_draft(*services, json_object_body(request, {.optional = true})));
  });
}

}  // namespace workspace_recovery_routes

// Collects references into the application state without copying any store, so the state must
// outlive the result. The sweep lock is a direct member of the state and needs no
// `required_service` check.
WorkspaceRecoveryRouteServices workspace_recovery_route_services_of(AppState& state) {
  return WorkspaceRecoveryRouteServices{
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .workspace_recovery = required_service(state.workspace_recovery, "workspace recovery drafts"),
      .bundled_workflows = required_service(state.bundled_workflows, "bundled workflows"),
      .library = required_service(state.library, "workflow library"),
      .storage_sweep_lock = state.storage_sweep_lock,
  };
}

void register_workspace_recovery_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                        WorkspaceRecoveryRouteOptions options) {
  workspace_recovery_routes::register_routes(router, route_services_slot.family(&workspace_recovery_route_services_of),
                                             options.packaged);
}

}  // namespace tessary::server
