// application_factory.hpp — the service's application: its routes, layers,
// state, start-up and shutdown.
//
// `create_app` builds one application: the launch session, the routes of
// every family that exists, the request layers in their fixed nesting and
// the static files. It creates no store and no file. Its lifespan then does
// the work: `startup` builds every store of the process in a fixed order and
// records a diagnostics checkpoint after each block ("begin", "paths_ready",
// "config_ready", "storage_ready", "registry_ready", "ready"), and `shutdown`
// stops the background parts in a fixed order with bounded waits ("stopped",
// or "shutdown_failed"). A start-up failure is journaled "failed" and
// propagates; whatever threads it had already started are stopped and joined
// first, so a failed start leaves nothing running.
//
// Every shutdown step runs even when an earlier one raises (a failing model
// installer must not leave the job queue running); the first error is raised
// once all have run. The job queue is closed with its jobs cancelled, so a
// stop keeps its budget whatever they were doing (a job whose paid request
// has started still runs to its end). A job queue that misses its budget
// stays on the state (its workers still own jobs) and the work-folder lock
// stays held.
//
// Stores of features that have not landed are named stand-ins
// (later_services.hpp) built at their place in the order.
//
// The state (app_state.hpp) is the record of the stores. Once every store
// exists, start-up checks what each route family uses and publishes it as the
// family's services (route_services.hpp); a store missing then fails start-up.
//
// Threads: `create_app`, `startup` and `shutdown` run on one thread, before
// the server accepts requests and after it stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/account_diagnostics.hpp"
#include "diagnostics/automatic_diagnostic_runtime.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "executor/graph_executor.hpp"
#include "executor/node_cache_ownership.hpp"
#include "exports/export_provenance.hpp"
#include "graph/node_registry.hpp"
#include "jobs/job_queue.hpp"
#include "models/local_image_models.hpp"
#include "models/upscale_model_installer.hpp"
#include "net/endpoints.hpp"
#include "plugin_host/plugin_loader.hpp"
#include "server/app_state.hpp"
#include "server/application.hpp"
#include "server/job_worker.hpp"
#include "server/later_services.hpp"
#include "server/leftover_files.hpp"
#include "server/local_api_security.hpp"
#include "server/media_services.hpp"
#include "server/native_desktop.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_diagnostics.hpp"
#include "server/route_services.hpp"
#include "server/routes/upscale_setup_routes.hpp"
#include "server/routes/workflow_history_routes.hpp"
#include "server/update_notice.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_store.hpp"
#include "storage/packaged_contracts.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

inline constexpr std::string_view APP_TITLE = "Kiv";
inline constexpr std::string_view APP_API_VERSION = "1.0";

// The run admission headers are named in run_admission.hpp.

// The diagnostics scopes of the two callers.
inline constexpr std::string_view PACKAGED_DIAGNOSTICS_SCOPE = "packaged";
inline constexpr std::string_view DEVELOPMENT_DIAGNOSTICS_SCOPE = "development";

// How long shutdown waits for each background part.
struct ShutdownBudgets {
  std::chrono::duration<double> job_queue{5.0};  // one budget shared by all workers
};

struct AppOptions {
  // An isolated profile; absent: the user's real profile through the pointer.
  std::optional<std::filesystem::path> data_root;
  // Handed to the job queue; empty: no job notifications.
  jobs::JobNotifier notifier;
  // With a data root: keep workflows in the user's canonical library.
  bool use_canonical_library = false;
  // The location pointer; absent: the default pointer.
  std::optional<std::filesystem::path> locations_file;
  std::optional<std::filesystem::path> diagnostics_root;
  // Appended to the diagnostics root; must match [a-z][a-z0-9_-]{0,31}.
  std::optional<std::string> diagnostics_scope;
  // Absent: development mode.
  std::optional<LocalApiSecurityConfig> local_api_security;
  std::shared_ptr<DesktopOpenFiles> desktop_open_files;
  // The program's resource folder (web/, external_plugins/); absent: the
  // running program's.
  std::optional<std::filesystem::path> resource_root;
  // The environment start-up reads (review mode); absent: the process's.
  std::optional<storage::EnvironmentMap> environment;
  // The job queue's work; absent: the job worker (job_worker.hpp) over the
  // application's services.
  jobs::JobWorker worker;
  // How the job worker publishes results; absent: the node previews
  // (node_previews.hpp).
  std::shared_ptr<WorkerPublication> worker_publication;
  // The video and 3D services publication and automatic exports ask;
  // absent: the local ones (media_services.hpp).
  std::shared_ptr<MediaServices> media_services;
  // The quiet interval after which an event stream sends a heartbeat.
  double event_stream_heartbeat_seconds = 15.0;
  // Absent: the installer of the profile's models folder for the packaged
  // catalogue, over the service's HTTP client.
  std::shared_ptr<UpscaleModelInstaller> upscale_installer;
  // Reveals a folder in the file manager; absent: `open_folder`, which
  // cannot on this computer yet.
  FolderOpener open_folder;
  // The desktop's choosers, Save dialog and file manager the routes call;
  // absent: the windowless one, whose every chooser refuses.
  std::shared_ptr<NativeDesktop> native_desktop;
  // The local models the mask and Upscale nodes call; absent: none are
  // available and those nodes fail their items saying so.
  std::shared_ptr<const models::LocalImageModels> local_models;
  // Where the outside services live and how they are reached (tests map
  // the real host names to loopback fakes); absent: the compiled-in ones.
  // Settings and the environment never change them, but for the model hub's
  // mirror (`model_hub_endpoint`).
  std::optional<net::Endpoints> endpoints;
  // The release check behind the update notice; absent: the process's one,
  // or with `endpoints` given, one over the service's client.
  std::shared_ptr<UpdateNoticeChecker> update_notice;
  // The optional error reports' account client; absent: the fail-closed
  // client (no account, no capability, nothing is ever sent).
  std::shared_ptr<diagnostics::DiagnosticsAccountClient> diagnostics_account;
  // Where the account client keeps its refresh token in a profile with a
  // data root of its own, which otherwise has no account (tests that speak
  // to a fake account service); ignored in review mode.
  // In a profile read through the pointer (no data root) it is also the
  // settings' credential store, in place of the system's: a qualification
  // launch keeps every credential of the user out of reach.
  std::shared_ptr<settings::SecretStore> account_secret_store;
  // The account client's HTTP session, whose endpoints name the account
  // service and the website; absent: the service's own client.
  std::shared_ptr<const net::HttpClient> account_http_client;
  // The folder the start-up migration of the legacy scaffold reads; absent:
  // the user's legacy folders.
  std::optional<std::filesystem::path> legacy_scaffold_source;
  // Builds the optional error-report runtime from the options start-up
  // prepared (tests set clocks or stand in their own); absent: the runtime
  // itself. A failure leaves the service without optional reports.
  std::function<std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime>(
      diagnostics::AutomaticDiagnosticRuntimeOptions)>
      optional_diagnostics;
  ShutdownBudgets shutdown_budgets;
  // Registers further node types after the catalogue and the plug-ins,
  // before any request reads the registry (tests add small types here).
  std::function<void(graph::NodeRegistry&)> extra_node_definitions;
  // Monotonic seconds for the image sessions' and cleanup plans' lifetimes
  // and the retired-image sweep's pace; absent: the steady clock.
  std::function<double()> storage_clock;
  // What the workflow history's cleanup removes of the image store; absent
  // members: nothing is reclaimable.
  HistoryMediaServices history_media;
};

class TessaryApp {
 public:
  TessaryApp(const TessaryApp&) = delete;
  TessaryApp& operator=(const TessaryApp&) = delete;
  ~TessaryApp();  // a started application that was not shut down is, quietly

  std::string_view title() const noexcept { return APP_TITLE; }
  std::string_view version() const noexcept { return APP_API_VERSION; }
  Application& application() noexcept { return application_; }
  // The composed request chain; the application must outlive it.
  Handler handler() const { return application_.handler(); }
  AppState& state() noexcept { return *state_; }
  std::shared_ptr<AppState> shared_state() const noexcept { return state_; }
  // What the routes use; empty until start-up completed.
  const RouteServicesSlot& route_services() const noexcept { return *route_services_; }
  const AppOptions& options() const noexcept { return options_; }
  bool started() const noexcept { return started_; }

  // The lifespan. `startup` raises what failed (after journaling "failed");
  // `shutdown` runs every step and raises the first error (after journaling
  // "shutdown_failed"). Each runs at most once.
  void startup();
  void shutdown();

 private:
  friend std::unique_ptr<TessaryApp> create_app(AppOptions options);
  explicit TessaryApp(AppOptions options);
  void core_startup();
  void stop_after_failed_startup() noexcept;
  double elapsed_ms() const;
  void checkpoint(std::string_view stage) const;

  AppOptions options_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RouteServicesSlot> route_services_;
  Application application_;
  std::chrono::steady_clock::time_point started_at_{};
  bool startup_ran_ = false;
  bool started_ = false;
  bool shut_down_ = false;
};

// The model hub mirror the environment names (net::MODEL_HUB_ENDPOINT_VARIABLE
// of `environment`, else of the process), to hand to net::Endpoints::compiled_in.
std::optional<std::string> model_hub_endpoint(const std::optional<storage::EnvironmentMap>& environment);

// Builds the application; LocalApiSecurityError for an invalid security
// configuration.
std::unique_ptr<TessaryApp> create_app(AppOptions options = {});

// The development application: the review checks of the environment, then
// an application with the review profile (if any), the given notifier, the
// scope "development" and development security.
std::unique_ptr<TessaryApp> create_development_app(const storage::EnvironmentMap& environment,
                                                   jobs::JobNotifier notifier = {});

// The diagnostics folder the options select (root, then scope);
// ValueError "Diagnostics scope is invalid".
std::filesystem::path diagnostics_folder(const AppOptions& options);

}  // namespace tessary::server
