// route_services.hpp — what the routes use of the running application.
//
// The stores a route reads reach it as one `RouteServices` of references:
// start-up builds it once, when every store exists (`route_services_of`
// refuses a state that lacks one, so a missing store fails start-up instead
// of a request), and publishes it in the routes' `RouteServicesSlot`. A
// route then asks the slot once per request and uses the references without
// further checks.
//
// Two services may legitimately be absent while the service runs, and say
// so: the job queue (built last, dropped by a clean shutdown) and the
// optional error reports (absent when their store could not be built).
//
// The slot answers the one refusal of a request that comes before start-up
// completed, in the form its route family has always used: the graph routes
// (the node schema, validation, estimates and every admitting route) say the
// service is not accepting work, the others that it is not running (both
// 503).
//
// Ownership: a published `RouteServices` keeps the application state it
// refers to alive for as long as a request holds it.
//
// Threads: `publish` runs on the start-up thread; request threads read the
// slot at any time. The stores named here lock for themselves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/app_state.hpp"

namespace tessary::server {

class MediaServices;

struct RouteServices {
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
  exports::ExportProvenanceStore& export_provenance;
  ::tessary::workflows::VersionedGraphLibrary& library;
  // The project catalogue.
  workflows::ProjectCatalog& projects;
  // The granted live media folders.
  sources::LiveMediaFolders& live_media_folders;
  // The shipped workflows.
  workflows::BundledWorkflowCatalog& bundled_workflows;
  // Serialises saves, packaging and every storage sweep.
  std::recursive_mutex& storage_sweep_lock;
  // The unsaved workspaces' recovery drafts.
  workflows::WorkspaceRecoveryStore& workspace_recovery;
  managed::ManagedDeliveryInbox& managed_delivery_inbox;
  // The one client of the account service.
  account::KivAccountClient& kiv_account_client;
  // The tokens behind every preview and file URL the routes answer.
  ProxyIndex& proxies;
  // Decoded sources of the compositor editor's draft previews.
  creative::CompositorPixelCache& compositor_source_pixels;
  // The video and 3D services (a stand-in that raises until they land).
  MediaServices& media;
  // The storyboard timeline exports.
  creative::TimelineExportJobs& storyboard_timeline_jobs;
  UpscaleModelInstaller& upscale_installer;
  // Null before the queue is built and again after a clean shutdown.
  const std::atomic<std::shared_ptr<jobs::JobQueue>>& jobs;
  // Null when the optional error reports could not be built.
  std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> automatic_diagnostics;
  // Batch Media materialisations in progress; counted as active jobs, so
  // purges and cleanups wait for them.
  std::atomic<std::int64_t>& batch_preparations;
  // The packaged operation bindings and provider documents run admission
  // binds a reviewed plan with.
  const managed::OperationBindings& operation_bindings;
  const providers::ProviderModels& provider_models;
};

// The routes' services over the state of a completed start-up; RuntimeError
// naming the first store the state lacks.
RouteServices route_services_of(AppState& state);

// The two refusals of a request that came before start-up completed (503
// "service_unavailable" "The service is not running", and 503
// "service_stopping" "The service is not accepting work").
[[noreturn]] void raise_service_not_running();
[[noreturn]] void raise_service_not_accepting_work();

// One route family's services. A family (server/routes/<family>_routes.*)
// declares a small struct of references holding only what its routes use,
// and a function building it from the application state:
//
//   struct StorageRouteServices { const storage::TessaryPaths& paths; ... };
//   StorageRouteServices storage_route_services_of(AppState& state);
//
// Its register function asks the application's `RouteServicesSlot` for a
// slot of that struct (`family`), and each handler asks that slot once per
// request (`running` or `accepting_work`); a family never reads `AppState`
// or the shared `RouteServices`. The builder runs once, when start-up
// publishes; a RuntimeError it raises (a missing store) fails start-up.
template <class Services>
class FamilyServicesSlot {
 public:
  using Builder = Services (*)(AppState&);
  explicit FamilyServicesSlot(Builder build) : build_(build) {}

  void publish(std::shared_ptr<AppState> state) {
    auto held = std::make_shared<const Held>(Held{state, build_(*state)});
    services_.store(std::shared_ptr<const Services>(held, &held->services));
  }
  std::shared_ptr<const Services> find() const noexcept { return services_.load(); }
  std::shared_ptr<const Services> running() const {
    auto services = find();
    if (!services) raise_service_not_running();
    return services;
  }
  std::shared_ptr<const Services> accepting_work() const {
    auto services = find();
    if (!services) raise_service_not_accepting_work();
    return services;
  }

 private:
  struct Held {
    std::shared_ptr<AppState> state;  // keeps the referenced stores alive
    Services services;
  };
  Builder build_;
  std::atomic<std::shared_ptr<const Services>> services_;
};

template <class Services>
using FamilyServicesSource = std::shared_ptr<const FamilyServicesSlot<Services>>;

class RouteServicesSlot {
 public:
  // Builds the services over `state` (see `route_services_of`) and every
  // family's own, and publishes them; they keep `state` alive.
  void publish(std::shared_ptr<AppState> state);

  // A slot for one route family's services, published with these (at once,
  // when these already are). Asked while the routes are registered.
  template <class Services>
  FamilyServicesSource<Services> family(Services (*build)(AppState&)) const {
    auto slot = std::make_shared<FamilyServicesSlot<Services>>(build);
    std::shared_ptr<AppState> published;
    {
      std::lock_guard lock(families_mutex_);
      families_.push_back([slot](const std::shared_ptr<AppState>& state) { slot->publish(state); });
      published = state_;
    }
    if (published) slot->publish(std::move(published));
    return slot;
  }

  // The published services, or null before start-up completed.
  std::shared_ptr<const RouteServices> find() const noexcept { return services_.load(); }
  // The published services; before: APIError 503 "service_unavailable"
  // "The service is not running".
  std::shared_ptr<const RouteServices> running() const;
  // The published services; before: APIError 503 "service_stopping" "The
  // service is not accepting work".
  std::shared_ptr<const RouteServices> accepting_work() const;

 private:
  std::atomic<std::shared_ptr<const RouteServices>> services_;
  mutable std::mutex families_mutex_;
  mutable std::vector<std::function<void(const std::shared_ptr<AppState>&)>> families_;
  mutable std::shared_ptr<AppState> state_;
};

using RouteServicesSource = std::shared_ptr<const RouteServicesSlot>;

}  // namespace tessary::server
