#include "server/routes/bundled_authoring_routes.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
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

std::optional<std::string> authoring_text(const Json& body, std::string_view name) {
  const Json* found = find_member(body, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json load_library_workflow(const RouteServices& services, const std::optional<std::string>& id) {
  try {
    if (id) return services.library.load(*id);
  } catch (const workflows::GraphNotFoundError&) {
  } catch (const ValueError&) {
    // not a Library id: no such workflow
  }
  throw APIError(404, "workflow_not_found", "This workflow is no longer in the Library.");
}

Json author_from_request(const RouteServices& services, HttpRequest& request) {
  const Json body = json_object_body(request);
  const Json workflow = load_library_workflow(services, authoring_text(body, "workflow_id"));
  const auto saved_at = authoring_text(body, "saved_at");
  const auto stored = workflow.find("saved_at");
  if (!saved_at || stored == workflow.end() || !stored->is_string() || *stored != *saved_at)
    throw APIError(409, "workflow_changed", "The saved workflow changed. Reopen the Library before packaging it.");

  const auto config = services.config_store.load();
  for (const auto& status :
       services.source_trust.statuses(sources::graph_source_paths(workflow), services.paths, config)) {
    if (status.exists && !status.authorized)
      throw APIError(422, "source_not_authorized", "Relink unapproved sources before packaging this workflow.");
  }
  workflows::BundledAuthoringRequest authoring{.target_id = authoring_text(body, "target_id"),
                                               .expected_digest = authoring_text(body, "expected_digest").value_or("")};
  const workflows::BundledAuthoringServices reach{
      .resolve_missing = [&](const Json& descriptor) { return image_from_descriptor(descriptor, services.paths).path; },
      .is_authorized =
          [&](const fs::path& path) { return services.source_trust.is_authorized(path, services.paths, config); },
  };
  try {
    return workflows::author_saved_workflow(services.bundled_workflows.root(), workflow, authoring, reach);
  } catch (const ValueError& error) {
    throw APIError(422, "bundled_workflow_not_updated", error.what());
  } catch (const OSError& error) {
    throw APIError(422, "bundled_workflow_not_updated", error.what());
  }
}

}  // namespace

bool bundled_authoring_enabled(const BundledAuthoringOptions& options) {
  if (options.packaged_session || options.packaged_app) return false;
  struct stat info {};
  // A checkout's `.git` is a folder, or a file in a linked worktree.
  return ::lstat((options.resource_root / ".git").c_str(), &info) == 0 &&
         (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode));
}

void install_bundled_authoring_routes(Router& router, RouteServicesSource services,
                                      const BundledAuthoringOptions& options) {
  const bool enabled = bundled_authoring_enabled(options);
  const auto refuse_unless_enabled = [enabled] {
    if (!enabled) throw APIError(404, "not_found", "This action is available only in the development app.");
  };
  router.get("/api/development/bundled-workflows", [services, refuse_unless_enabled](HttpRequest&) {
    refuse_unless_enabled();
    const auto running = services->running();
    try {
      return json_response(200, core::to_compact_json(
                                    {{"workflows", workflows::authored_workflows(running->bundled_workflows.root())}}));
    } catch (const workflows::BundledWorkflowError& error) {
      throw APIError(503, "bundled_workflow_unavailable", error.what());
    }
  });
  router.post("/api/development/bundled-workflows", [services, refuse_unless_enabled](HttpRequest& request) {
    refuse_unless_enabled();
    const auto running = services->running();
    const std::lock_guard<std::recursive_mutex> hold(running->storage_sweep_lock);
    return json_response(200, core::to_compact_json({{"workflow", author_from_request(*running, request)}}));
  });
}

}  // namespace tessary::server
