/*
 * Packages a workflow saved in the Library into the bundled catalogue's folder and lists what is
 * packaged there. The development gate is worked out once, at installation, and both handlers test
 * it before they touch the services. The POST then holds the storage sweep lock while its checks
 * run in order: the workflow loads, its saved_at matches the caller's, and its existing source
 * files are authorised. Only after that does the authoring step get the catalogue root, with
 * callbacks that resolve images and test paths against the same settings.
 */
#include "server/routes/bundled_authoring_routes.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "workflows/bundled_workflow_authoring.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/graph_library.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// An absent member and one that is not a string both give nullopt, so the caller decides what a
// missing text means: workflow_id ends in a 404, saved_at in a 409, and expected_digest becomes an
// empty string.
std::optional<std::string> authoring_text(const Json& body, std::string_view name) {
  const Json* found = find_member(body, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A Library id that names no workflow, or is no Library id at all.
constexpr internal::FailureAnswer WORKFLOW_NOT_FOUND{.status = 404,
                                                     .code = "workflow_not_found",
                                                     .expected = internal::ExpectedFailures::value,
                                                     .message = "This workflow is no longer in the Library."};
constexpr internal::FailureAnswer NOT_UPDATED{.status = 422, .code = "bundled_workflow_not_updated"};
constexpr internal::FailureAnswer CATALOGUE_UNAVAILABLE{.status = 503, .code = "bundled_workflow_unavailable"};

// Three ways of failing share one 404: no id in the request, an id refused with a value failure
// (the inner wrapper) and a GraphNotFoundError (the outer one).
Json load_library_workflow(const BundledAuthoringRouteServices& services, const std::optional<std::string>& id) {
  if (!id)
    throw APIError(WORKFLOW_NOT_FOUND.status, std::string(WORKFLOW_NOT_FOUND.code),
                   std::string(WORKFLOW_NOT_FOUND.message));
  return internal::answer_failures_of<workflows::GraphNotFoundError>(WORKFLOW_NOT_FOUND, [&] {
    return internal::answer_failures_as(WORKFLOW_NOT_FOUND, [&] { return services.library.load(*id); });
  });
}

// Must run with the storage sweep lock held, as the POST handler does. Saves take that lock too,
// so the workflow checked here is still the saved one when it is packaged.
Json author_from_request(const BundledAuthoringRouteServices& services, HttpRequest& request) {
  const Json body = json_object_body(request);
  const Json workflow = load_library_workflow(services, authoring_text(body, "workflow_id"));
  const auto saved_at = authoring_text(body, "saved_at");
  const auto stored = workflow.find("saved_at");
  // The caller proves which save it saw by sending back its saved_at. The match is on exact text,
  // so the same moment written differently counts as a change, and a missing or non-string value
  // on either side is refused. The end test has to come before the iterator is dereferenced.
  if (!saved_at || stored == workflow.end() || !stored->is_string() || *stored != *saved_at)
    throw APIError(409, "workflow_changed", "The saved workflow changed. Reopen the Library before packaging it.");

  // One load serves both the source check below and the is_authorized callback, so a settings
  // change halfway through cannot have them judge by different rules.
  const auto config = services.config_store.load();
  for (const auto& status :
       services.source_trust.statuses(sources::graph_source_paths(workflow), services.paths, config)) {
    // A source that no longer exists is not refused here; only a file that is present and
    // unauthorised stops the packaging.
    if (status.exists && !status.authorized)
      throw APIError(422, "source_not_authorized", "Relink unapproved sources before packaging this workflow.");
  }
  // target_id stays optional, so authoring can tell no target from an empty one, while an absent
  // digest and an empty one arrive alike.
  workflows::BundledAuthoringRequest authoring{.target_id = authoring_text(body, "target_id"),
                                               .expected_digest = authoring_text(body, "expected_digest").value_or("")};
  // Both callbacks capture this call's locals by reference, config among them, so they must not be
  // kept beyond the authoring call.
  const workflows::BundledAuthoringServices reach{
      .resolve_missing = [&](const Json& descriptor) { return image_from_descriptor(descriptor, services.paths).path; },
      .is_authorized =
          [&](const fs::path& path) { return services.source_trust.is_authorized(path, services.paths, config); },
  };
  return internal::answer_failures_as(NOT_UPDATED, [&] {
    return workflows::author_saved_workflow(services.bundled_workflows.root(), workflow, authoring, reach);
  });
}

}  // namespace

// The packaged flags are decided before the disk is looked at. lstat does not follow links, so a
// `.git` that is a symbolic link is neither folder nor regular file and keeps authoring off, as
// does a missing one.
bool bundled_authoring_enabled(const BundledAuthoringOptions& options) {
  if (options.packaged_session || options.packaged_app) return false;
  struct stat info {};
  // A checkout's `.git` is a folder, or a file in a linked worktree.
  return ::lstat((options.resource_root / ".git").c_str(), &info) == 0 &&
         (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode));
}

BundledAuthoringRouteServices bundled_authoring_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .library = required_service(state.library, "workflow library"),
      .bundled_workflows = required_service(state.bundled_workflows, "bundled workflows"),
      .storage_sweep_lock = state.storage_sweep_lock,
  };
}

void install_bundled_authoring_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                      const BundledAuthoringOptions& options) {
  const auto services = route_services_slot.family(&bundled_authoring_route_services_of);
  const bool enabled = bundled_authoring_enabled(options);
  // The flag is captured by value, so adding or removing `.git` later changes nothing until the
  // routes are installed again.
  const auto refuse_unless_enabled = [enabled] {
    if (!enabled) throw APIError(404, "not_found", "This action is available only in the development app.");
  };
  router.get("/api/development/bundled-workflows", [services, refuse_unless_enabled](HttpRequest&) {
    refuse_unless_enabled();
    const auto running = services->running();
    const Json workflows = internal::answer_failures_of<workflows::BundledWorkflowError>(
        CATALOGUE_UNAVAILABLE, [&] { return workflows::authored_workflows(running->bundled_workflows.root()); });
    return json_response(200, core::to_compact_json({{"workflows", workflows}}));
  });
  router.post("/api/development/bundled-workflows", [services, refuse_unless_enabled](HttpRequest& request) {
    refuse_unless_enabled();
    const auto running = services->running();
    const std::lock_guard hold(running->storage_sweep_lock);
    return json_response(200, core::to_compact_json({{"workflow", author_from_request(*running, request)}}));
  });
}

}  // namespace tessary::server
