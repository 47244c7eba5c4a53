#include "server/route_services.hpp"

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "managed/operation_bindings.hpp"
#include "providers/provider_models.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/job_worker.hpp"

namespace tessary::server {

namespace {

template <typename Pointer>
auto& required(const Pointer& store, std::string_view name) {
  if (!store) throw RuntimeError("The routes need the " + std::string(name) + ", which start-up did not build");
  return *store;
}

// The services with the state that owns what they refer to.
struct PublishedServices {
  std::shared_ptr<AppState> state;
  RouteServices services;
};

}  // namespace

RouteServices route_services_of(AppState& state) {
  const WorkerServices& worker = required(state.worker_services, "worker services");
  return RouteServices{
      .paths = required(state.paths, "profile paths"),
      .registry = required(state.registry, "node registry"),
      .plugin_issues = state.plugin_issues,
      .executor = required(state.executor, "graph executor"),
      .config_store = required(state.config_store, "settings store"),
      .source_trust = required(state.source_trust, "source trust store"),
      .export_provenance = required(state.export_provenance, "export provenance store"),
      .library = required(state.library, "workflow library"),
      .projects = required(state.projects, "project catalogue"),
      .live_media_folders = required(state.live_media_folders, "live media folders"),
      .bundled_workflows = required(state.bundled_workflows, "bundled workflows"),
      .storage_sweep_lock = state.storage_sweep_lock,
      .workspace_recovery = required(state.workspace_recovery, "workspace recovery drafts"),
      .managed_delivery_inbox = required(state.managed_delivery_inbox, "managed delivery inbox"),
      .kiv_account_client = required(state.kiv_account_client, "account client"),
      .proxies = required(state.proxies, "preview proxies"),
      .compositor_source_pixels = required(state.compositor_source_pixels, "compositor preview sources"),
      .media = required(worker.media, "media services"),
      .storyboard_timeline_jobs = required(state.storyboard_timeline_jobs, "storyboard timeline exports"),
      .upscale_installer = required(state.upscale_model_installer, "upscale model installer"),
      .jobs = state.jobs,
      .automatic_diagnostics = state.automatic_diagnostics,
      .batch_preparations = state.batch_preparations,
      .operation_bindings = required(state.operation_bindings, "operation bindings"),
      .provider_models = required(state.provider_models, "provider documents"),
  };
}

void raise_service_not_running() { throw APIError(503, "service_unavailable", "The service is not running"); }

void raise_service_not_accepting_work() {
  throw APIError(503, "service_stopping", "The service is not accepting work");
}

void RouteServicesSlot::publish(std::shared_ptr<AppState> state) {
  RouteServices services = route_services_of(*state);
  std::vector<std::function<void(const std::shared_ptr<AppState>&)>> families;
  {
    std::lock_guard lock(families_mutex_);
    state_ = state;
    families = families_;
  }
  // Every family builds first, so a store one lacks fails start-up before
  // any route answers.
  for (const auto& publish_family : families) publish_family(state);
  auto published = std::make_shared<const PublishedServices>(PublishedServices{std::move(state), std::move(services)});
  services_.store(std::shared_ptr<const RouteServices>(published, &published->services));
}

std::shared_ptr<const RouteServices> RouteServicesSlot::running() const {
  auto services = find();
  if (!services) raise_service_not_running();
  return services;
}

std::shared_ptr<const RouteServices> RouteServicesSlot::accepting_work() const {
  auto services = find();
  if (!services) raise_service_not_accepting_work();
  return services;
}

}  // namespace tessary::server
