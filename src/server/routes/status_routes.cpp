/*
 * Answers the interface's start page, the health and capability reports, and the requests to
 * announce a finished run. Handlers share the route options and look services up on each request,
 * so they can be registered before the services exist. Health uses `find()` and reports "starting"
 * when nothing is there, whereas the upscale report goes through `running()`. The notification
 * dispatcher is the one object built late and kept between requests.
 */
#include "server/routes/status_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/release_identity.hpp"
#include "graph/node_registry.hpp"
#include "jobs/job_queue.hpp"
#include "media/video_tool_report.hpp"
#include "models/upscale_capability.hpp"
#include "server/api_error.hpp"
#include "server/completion_notifications.hpp"
#include "server/internal/file_response.hpp"
#include "server/internal/route_failures.hpp"
#include "server/later_services.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "storage/frontend_fingerprint.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {
namespace fs = std::filesystem;

namespace {

HttpResponse json_answer(const core::Json& body) { return json_response(200, core::to_compact_json(body)); }

HttpResponse index_page(const fs::path& web_root, const HttpRequest& request) {
  // Used for both ways the page can fail, an error while opening and a path that is no regular
  // file, so both give the same 503.
  const internal::FailureAnswer unavailable{.status = 503,
                                            .code = "interface_unavailable",
                                            .expected = internal::ExpectedFailures::any_error,
                                            .message = "The browser interface is unavailable"};
  const fs::path index = web_root / "index.html";
  core::OutsideFile opened = internal::answer_failures_as(unavailable, [&] {
    // Links are followed here: the path is fixed by the server's options and no part of it comes
    // from the request.
    core::OutsideFile found = core::open_outside_file(index, {.links = core::Links::follow});
    // Turns a failed open into an exception inside the guard, which is how it reaches the 503
    // answer.
    core::raise_open_failure(found, index);
    return found;
  });
  // Still needed after the guard, for an open that raised nothing yet holds no file to serve.
  if (!opened) internal::raise_failure_answer(unavailable, OSError("not a regular file"));
  auto file = std::make_shared<core::UniqueFd>(std::move(opened.fd));
  HttpResponse answer = file_response(file, static_cast<std::uint64_t>(opened.version.size), "text/html; charset=utf-8",
                                      request.header("range"));
  // Keeps browsers from storing the page, so a reload fetches the current one instead of a copy
  // that may name outdated scripts.
  answer.set_header("Cache-Control", "no-store");
  return answer;
}

core::Json health_report(const StatusRouteOptions& options, bool refresh) {
  const auto services = options.services->find();
  // Ready needs both the services and a job queue. The null test comes first, so `jobs` is not
  // touched while services are absent.
  const bool ready = services && services->jobs.load();
  // Both hashes are requested on each call, so the comparison below reflects the web root at the
  // time of the request.
  const std::string source_hash = storage::frontend_source_hash(options.web_root);
  const std::string bundle_hash = storage::frontend_bundle_stamp(options.web_root);
  core::Json report;
  report["application_id"] = options.packaged ? "kiv-desktop" : "kiv-development";
  report["application_version"] = core::APP_VERSION;
  report["build_id"] = core::BUILD_ID;
  report["process_id"] = static_cast<std::int64_t>(::getpid());
  report["status"] = ready ? "ready" : "starting";
  report["queue"] = "managed_lanes";
  report["schema_version"] = 1;
  report["project_root"] = options.project_root.string();
  report["source_hash"] = source_hash;
  report["bundle_hash"] = bundle_hash;
  // Two empty hashes are equal, yet prove nothing about the bundle, so an empty source hash counts
  // as no match.
  report["bundle_matches_source"] = !source_hash.empty() && source_hash == bundle_hash;
  report["video"] = refresh ? media::refresh_capability_report() : media::capability_report();
  return report;
}

// Compares the models in the capability report with the choices the node registry holds. If the
// report lists a and b and the registry offers only a, `registered_models` is [a] and
// `restart_required_models` is [b].
core::Json upscale_capability(const StatusRouteServices& services) {
  core::Json report = models::capability_report(models::UpscaleSettings::from_config(services.config_store.load()),
                                                std::nullopt, {.models_root = services.paths.models});
  core::Json registered = core::Json::array();
  graph::NodeDefinitionPtr upscale;
  for (const auto& definition : services.registry.definitions()) {
    // The first definition with this flag is used; the search stops there. Without one,
    // `registered` stays empty and each reported model is listed as needing a restart.
    if (definition->fields().selects_local_upscale_model) {
      upscale = definition;
      break;
    }
  }
  if (upscale) {
    for (const graph::ParamSchema& param : upscale->params()) {
      if (param.name() != "model") continue;
      for (const core::Value& choice : param.choices()) {
        // Choices that are not text are left out, as only text can equal a model name in the
        // report.
        if (choice.is_text()) registered.push_back(choice.as_text());
      }
    }
  }
  core::Json restart_required = core::Json::array();
  // A report without a "models" array is tolerated and leaves the restart list empty.
  if (const auto models_list = report.find("models"); models_list != report.end() && models_list->is_array()) {
    for (const auto& model : *models_list) {
      if (std::find(registered.begin(), registered.end(), model) == registered.end()) restart_required.push_back(model);
    }
  }
  report["registered_models"] = std::move(registered);
  report["restart_required_models"] = std::move(restart_required);
  return report;
}

// The body of a completion request: its run id, or nothing when the body is
// not JSON or holds no valid run id (both answer the same 422).
std::optional<std::string> notification_run_id(HttpRequest& request) {
  core::Json body;
  try {
    // Limits the body to 65,536 bytes and 32 levels of nesting. A `ValueError` from parsing
    // becomes an empty result rather than an error of its own.
    body = core::parse_json(request.body(), {.max_bytes = 64 * 1024, .max_depth = 32});
  } catch (const ValueError&) {
    return std::nullopt;
  }
  const std::string* run_id = text_member(body, "run_id");
  if (run_id == nullptr || !valid_notification_run_id(*run_id)) return std::nullopt;
  // `run_id` points into the local `body`, so the text is copied out before that is destroyed.
  return *run_id;
}

// Holds the notification service together with the flag that guards its creation. `notifications`
// is null until the first valid request, so it may be used only after `call_once` has returned.
struct Dispatcher {
  std::once_flag built;
  std::unique_ptr<CompletionNotifications> notifications;
};

}  // namespace

StatusRouteServices status_route_services_of(AppState& state) {
  // `jobs` is passed on without `required_service`, unlike the others, because the queue may not
  // be there yet; `health_report` loads it and checks.
  return {
      .paths = required_service(state.paths, "profile paths"),
      .registry = required_service(state.registry, "node registry"),
      .config_store = required_service(state.config_store, "settings store"),
      .jobs = state.jobs,
  };
}

void register_status_routes(Router& router, std::shared_ptr<const StatusRouteOptions> options) {
  // A reference, but the lambdas capture `shared` by value, so each handler gets its own copy of
  // the shared pointer and keeps the options alive after this function returns.
  const auto& shared = options;

  router.get("/", [shared](HttpRequest& request) { return index_page(shared->web_root, request); });
  router.get("/api/update-notice", [shared](HttpRequest&) {
    // A checker given in the options takes precedence; the published one is the fallback. The
    // choice is made on each request.
    const auto checker = shared->update_notice ? shared->update_notice : published_update_checker();
    return json_answer(checker->check());
  });
  // The services returned by `running()` are used within this one expression, which includes
  // building the whole answer.
  router.get("/api/local-upscale/capability",
             [shared](HttpRequest&) { return json_answer(upscale_capability(*shared->services->running())); });
  router.get("/api/health", [shared](HttpRequest& request) {
    const bool refresh = boolean_query(request, "refresh");
    return json_answer(health_report(*shared, refresh));
  });
}

void install_completion_notifications(Router& router, std::shared_ptr<const StatusRouteOptions> options) {
  const auto& shared = options;
  // Created once at registration and captured by the handler, so all requests share the same flag
  // and the same notification object.
  auto dispatcher = std::make_shared<Dispatcher>();
  router.post("/api/completion-notification", [shared, dispatcher](HttpRequest& request) {
    // Validated before the dispatcher is touched, so a bad request neither builds it nor sends
    // anything.
    const auto run_id = notification_run_id(request);
    if (!run_id) return json_response(422, R"({"code":"invalid_notification_run"})");
    // Requests arriving together wait here until one has finished building, so the pointer is set
    // for all of them afterwards. If building throws, the flag stays unset and the next request
    // tries again.
    std::call_once(dispatcher->built, [&] {
      dispatcher->notifications = std::make_unique<CompletionNotifications>(
          [services = shared->services]() {
            // The setting is read whenever this callback runs, so a change takes effect without
            // rebuilding the dispatcher. While no services are found, notifications count as
            // enabled.
            const auto found = services->find();
            return found ? found->config_store.load()->notify_on_finish : true;
          },
          shared->notifier);
    });
    return json_answer(dispatcher->notifications->dispatch(*run_id));
  });
}

}  // namespace tessary::server
