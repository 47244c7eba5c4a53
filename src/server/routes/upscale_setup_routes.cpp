/*
 * Serves the HTTP routes through which a client reads the upscale installer's state, starts or
 * cancels an install, and has the models folder opened. Each handler asks the services slot for
 * the running services when a request arrives, checks the body where it takes one, and passes the
 * work to the installer or the folder opener. Job state stays with the installer, whose snapshot
 * is the body of the setup, start and cancel answers. Refusals and failures leave as coded errors.
 */
#include "server/routes/upscale_setup_routes.hpp"

#include <sys/stat.h>

#include <utility>

#include "core/path_rules.hpp"
#include "models/upscale_capability.hpp"
#include "models/upscale_model_installer.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view FOLDER_UNAVAILABLE =
    "Kiv could not open the models folder. Check your custom installation paths.";

HttpResponse snapshot_answer(const Json& snapshot) { return json_response(200, core::to_compact_json(snapshot)); }

// Loads the settings on each call, so a path changed between two requests counts for the second.
Json readiness(const UpscaleSetupRouteServices& services) {
  return models::capability_report(models::UpscaleSettings::from_config(services.config_store.load()), std::nullopt,
                                   {.models_root = services.paths.models});
}

// Whether `path` is `root` or lies inside it (lexically, both absolute).
bool within(const fs::path& path, const fs::path& root) {
  // For root /a/models, /a/models/x gives "x" and the root itself gives ".", both inside; /a/other
  // gives "../other", outside. Symbolic links are not resolved.
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  // The relative path is empty when one path is absolute and the other is not. An unexpanded
  // "~/models" therefore counts as outside an absolute root.
  return !relative.empty() && *relative.begin() != "..";
}

// The body as an object, or nothing when it is not one.
std::optional<Json> body_object(HttpRequest& request) {
  try {
    return json_object_body(request);
  } catch (const RequestValidationError&) {
    return std::nullopt;
  }
}

// Runs `operation`; installer refusals become their answers (409 while
// another install runs, 422 for a refused request), each with its own code.
template <typename Operation>
HttpResponse installer_answer(Operation operation) {
  // `operation` must return the installer's snapshot as Json, since its result becomes the 200
  // body.
  return snapshot_answer(internal::answer_coded_failures_of<models::InstallerBusyError>(
      409, [&] { return internal::answer_coded_failures_of<models::InstallerValidationError>(422, operation); }));
}

// Whatever stops the models folder from being shown gets the one answer.
constexpr internal::FailureAnswer FOLDER_UNAVAILABLE_ANSWER{.status = 422,
                                                            .code = "upscale_folder_unavailable",
                                                            .expected = internal::ExpectedFailures::any_exception,
                                                            .message = FOLDER_UNAVAILABLE};

void open_models_folder(const UpscaleSetupRouteServices& services, const FolderOpener& opener) {
  const Json report = readiness(services);
  auto& installer = services.upscale_installer;
  fs::path folder;
  const Json& models_dir = report["models_dir"];
  // A reported folder outside the managed root is opened itself, after "~" is expanded. One inside
  // it, or a report with no string here, leads to the installer's own models folder.
  if (models_dir.is_string() && !within(fs::path(models_dir.get<std::string>()), installer.managed_root())) {
    folder = core::expand_user(models_dir.get<std::string>());
  } else {
    folder = installer.models_folder();
  }
  opener(folder);
}

}  // namespace

void check_revealable_folder(const fs::path& folder) {
  struct stat info {};
  // lstat has to come first: stat follows links, so a link to a directory would pass the check
  // below. A missing path fails lstat, falls through and is refused there.
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw ValueError("The storage folder cannot be a symbolic link or junction");
  }
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw ValueError("The selected folder is unavailable");
}

// Never returns normally: a folder that passes the check still ends in RuntimeError. With this
// default opener the open route therefore answers 422.
void open_folder(const fs::path& folder) {
  check_revealable_folder(folder);
  throw RuntimeError("Folder opening is unavailable on this platform");
}

UpscaleSetupRouteServices upscale_setup_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .upscale_installer = required_service(state.upscale_model_installer, "upscale model installer"),
  };
}

void register_upscale_setup_routes(Router& router, const RouteServicesSlot& route_services_slot, FolderOpener opener) {
  // An empty opener would throw when called, so the default takes its place before the handler
  // copies it.
  if (!opener) opener = &open_folder;
  const auto services = route_services_slot.family(&upscale_setup_route_services_of);
  router.post("/api/local-upscale/models/open", [services, opener](HttpRequest& request) {
    const auto running = services->running();
    const auto body = body_object(request);
    // Only an empty object is accepted, so `{}` passes while `[]` or `{"path":"/x"}` gets 422. The
    // folder comes from settings and the installer, not from the request.
    if (!body || !body->empty()) throw APIError(422, "upscale_folder_unavailable", std::string(FOLDER_UNAVAILABLE));
    internal::answer_failures_as(FOLDER_UNAVAILABLE_ANSWER, [&] { open_models_folder(*running, opener); });
    return json_response(200, R"({"opened":true})");
  });

  router.get("/api/local-upscale/setup",
             [services](HttpRequest&) { return snapshot_answer(services->running()->upscale_installer.snapshot()); });

  router.post("/api/local-upscale/setup", [services](HttpRequest& request) {
    const auto running = services->running();
    const auto body = body_object(request);
    const Json* model = body ? find_member(*body, "model") : nullptr;
    // The null test must stay first: it also covers a missing body, which `body->size()` would
    // otherwise dereference.
    if (model == nullptr || body->size() != 1 || !model->is_string()) {
      throw APIError(422, "invalid_upscale_model", "Choose a model offered by Kiv.");
    }
    // Checked before the installer is called, so no install starts while the engine is reported as
    // anything but available.
    if (readiness(*running)["engine_available"] != true) {
      throw APIError(422, "upscayl_binary_missing",
                     "Kiv's local Upscale helper is unavailable. Check its path in Settings.");
    }
    return installer_answer([&] { return running->upscale_installer.start(*model); });
  });

  router.post("/api/local-upscale/setup/{job_id}/cancel", [services](HttpRequest& request) {
    const auto running = services->running();
    // The key must match the `{job_id}` placeholder in the route, as `at` throws for an unknown
    // name.
    const std::string& job_id = request.path_params.at("job_id");
    return installer_answer([&] { return running->upscale_installer.cancel(job_id); });
  });
}

}  // namespace tessary::server
