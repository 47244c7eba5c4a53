/*
 * Answers one POST route by writing an already saved image through the export node's code. The
 * body's result descriptor becomes an image, its path is checked against the image stores or the
 * trust store, and the workflow is required before a runtime is built. The answer holds the
 * written file's path and name.
 */
#include "server/export_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "executor/image_runtime.hpp"
#include "library/source_trust_store.hpp"
#include "nodes/export_node.hpp"
#include "server/api_error.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "server/request_body.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;

namespace {

// The members checked here are the ones export_result dereferences without a check of its own. The
// provenance member is not among them and is handed on as it is.
std::shared_ptr<AppState> running_state(const std::function<std::shared_ptr<AppState>()>& state) {
  auto current = state ? state() : nullptr;
  if (!current || !current->paths || !current->config_store || !current->source_trust) {
    throw APIError(503, "service_unavailable", "The service is not running");
  }
  return current;
}

// A true answer spares the caller the configuration load and the trust lookup.
bool inside_image_stores(const fs::path& file, const storage::TessaryPaths& paths) {
  for (const fs::path& root : paths.image_result_roots()) {
    if (core::is_path_within(file, core::resolve_path(root))) return true;
  }
  return false;
}

Json export_result(AppState& state, const Json& body) {
  // A missing result is passed on as JSON null. This call stands outside the try block below, so
  // its errors leave as thrown.
  const auto result = body.find("result");
  const image_io::ImageResult image = image_from_descriptor(result == body.end() ? Json() : *result, *state.paths);
  // Files outside the image stores are the user's own: only approved ones
  // may be read.
  if (!inside_image_stores(image.path, *state.paths) &&
      !state.source_trust->is_authorized(image.path, *state.paths, state.config_store->load())) {
    throw APIError(422, "source_not_authorized",
                   "This saved result path has not been approved on this computer. Relink it before loading.");
  }
  const auto params = body.find("params");
  // Parameters that are missing or no object count as empty; only the workflow is mandatory.
  Json export_params = params != body.end() && params->is_object() ? *params : Json::object();
  const auto workflow = body.find("workflow");
  if (workflow == body.end() || !workflow->is_object()) {
    throw APIError(422, "workflow_required", "Export requires the producing workflow metadata");
  }
  // Overwrites any workflow inside the parameters, so the one just checked is used.
  export_params["workflow"] = *workflow;

  fs::path destination;
  try {
    executor::ImageRuntimeOptions options;
    options.config_store = state.config_store;
    options.export_provenance = state.export_provenance;
    options.workflow_graph = std::make_shared<const Json>(*workflow);
    executor::ImageRuntime runtime(*state.paths, std::move(options));
    destination = nodes::export_image(runtime, image, nodes::export_params_from(export_params));
  } catch (const OSError& error) {
    // These three error types become 422, including those from reading the parameters; others pass
    // to the caller.
    throw APIError(422, "export_failed", error.what());
  } catch (const TypeError& error) {
    throw APIError(422, "export_failed", error.what());
  } catch (const ValueError& error) {
    throw APIError(422, "export_failed", error.what());
  }
  return Json{{"path", destination.string()}, {"name", destination.filename().string()}};
}

}  // namespace

void register_export_routes(Router& router, std::function<std::shared_ptr<AppState>()> state) {
  router.post("/api/export-result", [state](HttpRequest& request) {
    const Json body = json_object_body(request);
    // The state is looked up for each request, after the body was parsed. The temporary pointer
    // keeps it alive until the export returns.
    return json_response(200, core::to_compact_json(export_result(*running_state(state), body)));
  });
}

}  // namespace tessary::server
