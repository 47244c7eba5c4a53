/*
 * Builds the service in two steps. Constructing a TessaryApp registers the routes and layers over
 * an AppState that has no stores yet; startup() then fills that state in a fixed order and
 * publishes it to the slot through which the route families find their services. Callbacks that
 * outlive the call which made them hold the state weakly, so it can still be freed. A start-up
 * that fails stops what was already running before the error goes on. shutdown() ends outside
 * requests first, then the background sweep and the job workers, and the timeline exports last;
 * the destructor calls it when nobody did.
 */
#include "server/application_factory.hpp"

#include <pthread.h>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "cleanup/storage_cleanup.hpp"
#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/release_identity.hpp"
#include "creative/brainstorm_panel.hpp"
#include "creative/pixel_cache.hpp"
#include "creative/timeline_jobs.hpp"
#include "diagnostics/error_context.hpp"
#include "diagnostics/report_compatibility.hpp"
#include "diagnostics/report_contract.hpp"
#include "executor/spending_ledger.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/operation_bindings.hpp"
#include "managed/reviewed_plan_checks.hpp"
#include "media/clip_render.hpp"
#include "media/video_tool_lookup.hpp"
#include "models/upscale_capability.hpp"
#include "net/http_client.hpp"
#include "nodes/catalogue.hpp"
#include "providers/provider_models.hpp"
#include "server/compositor_previews.hpp"
#include "server/generation_export_moves.hpp"
#include "server/node_previews.hpp"
#include "server/pending_operations.hpp"
#include "server/restore_alignment_cache.hpp"
#include "server/review_environment.hpp"
#include "server/reviewed_plan_startup.hpp"
#include "server/routes/account_routes.hpp"
#include "server/routes/adjustment_preview.hpp"
#include "server/routes/asset_routes.hpp"
#include "server/routes/bundled_authoring_routes.hpp"
#include "server/routes/compositor_routes.hpp"
#include "server/routes/config_routes.hpp"
#include "server/routes/delivery_routes.hpp"
#include "server/routes/diagnostic_routes.hpp"
#include "server/routes/export_routes.hpp"
#include "server/routes/graph_routes.hpp"
#include "server/routes/job_routes.hpp"
#include "server/routes/library_output_routes.hpp"
#include "server/routes/live_media_folder_routes.hpp"
#include "server/routes/managed_batch_routes.hpp"
#include "server/routes/managed_delivery_routes.hpp"
#include "server/routes/managed_input_routes.hpp"
#include "server/routes/managed_review_routes.hpp"
#include "server/routes/managed_run_routes.hpp"
#include "server/routes/media_intake_routes.hpp"
#include "server/routes/media_routes.hpp"
#include "server/routes/portable_routes.hpp"
#include "server/routes/source_routes.hpp"
#include "server/routes/static_files.hpp"
#include "server/routes/status_routes.hpp"
#include "server/routes/storage_location_routes.hpp"
#include "server/routes/storage_routes.hpp"
#include "server/routes/storyboard_exports.hpp"
#include "server/routes/storyboard_timeline_routes.hpp"
#include "server/routes/tool_preview_routes.hpp"
#include "server/routes/workflow_history_routes.hpp"
#include "server/routes/workflow_library_routes.hpp"
#include "server/routes/workspace_recovery_routes.hpp"
#include "server/service_layers.hpp"
#include "server/storage_media.hpp"
#include "server/storage_sweeps.hpp"
#include "settings/secret_store.hpp"
#include "sources/legacy_migration.hpp"
#include "sources/live_media_folders.hpp"
#include "sources/media_imports.hpp"
#include "storage/frontend_fingerprint.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The asset catalogue's document in the data folder.
fs::path reusable_assets_file(const storage::TessaryPaths& paths) { return paths.root / "reusable-assets.json"; }

// The proxy route's one service.
struct ProxyRouteServices {
  ProxyIndex& proxies;
};

// Gives the struct a reference, not a share in the index: the state has to keep the index alive
// for as long as a route uses this struct.
ProxyRouteServices proxy_route_services_of(AppState& state) {
  return {.proxies = required_service(state.proxies, "preview proxies")};
}

// The scope becomes one folder name below the diagnostics root, so it may hold neither a slash nor
// a dot. It has 1 to 32 characters and starts with a lower-case letter: "dev-2" passes, while
// "2dev", "Dev" and "../x" are refused.
bool valid_scope(std::string_view scope) {
  if (scope.empty() || scope.size() > 32) return false;
  if (scope[0] < 'a' || scope[0] > 'z') return false;
  for (const char c : scope.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Replaces a leading "~" only when it stands alone or before a slash; "~name/x" comes back
// unchanged. Without HOME the path starts at "/".
fs::path expand_home(const fs::path& path) {
  const std::string text = path.string();
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // Both characters of "~/" are cut, because appending a path that still began with a slash
    // would replace the home folder instead of extending it. With HOME=/home/u, "~/Kiv" leaves
    // "Kiv" and gives /home/u/Kiv; a lone "~" leaves an empty rest and gives the home folder.
    return fs::path(home ? home : "/") / text.substr(text.size() > 1 ? 2 : 1);
  }
  return path;
}

// The checker the options give; with endpoints of their own, one over the
// service's client; else null (the process's checker).
std::shared_ptr<UpdateNoticeChecker> update_notice_of(const AppOptions& options,
                                                      std::shared_ptr<const net::HttpClient> client) {
  // A given checker wins even when endpoints are given too. The checker built below shares the
  // service's HTTP client, so it asks the same endpoints as the rest of the service.
  if (options.update_notice || !options.endpoints) return options.update_notice;
  UpdateNoticeOptions notice;
  notice.client = std::move(client);
  return std::make_shared<UpdateNoticeChecker>(std::move(notice));
}

fs::path location_pointer_of(const AppOptions& options) {
  return options.locations_file ? *options.locations_file : storage::DEFAULT_LOCATION_POINTER();
}

// Offers the service's unexpected errors to the optional error reports, with
// the content-free context of the error laid over the report's fields.
class RuntimeReportHook final : public ErrorReportHook {
 public:
  // The hook owns a share of the runtime, so the runtime outlives a capture that is under way even
  // if the state lets go of it.
  explicit RuntimeReportHook(std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  // Runs while another error is being handled and is noexcept, so an exception that escaped here
  // would end the process. Whatever fails, from copying the report to handing it over, becomes
  // false.
  bool capture(const Json& report, std::exception_ptr error) noexcept override {
    try {
      Json raw = report;
      const Json context = diagnostics::automatic_exception_context(error);
      // The context is written second and so wins where both have a field of the same name; fields
      // only the report has stay as they were.
      for (const auto& [name, value] : context.items()) raw[name] = value;
      runtime_->capture(raw, diagnostics::DeliveryKind::automatic);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> runtime_;
};

// The settings as the executor's item parallelism reads them, afresh.
std::int64_t provider_item_concurrency(const std::weak_ptr<settings::ConfigStore>& weak) {
  // The settings are loaded at each call, so a saved change counts without building the executor
  // again. Once the store is gone the limit is 1, which means one item at a time.
  if (auto store = weak.lock()) return store->load()->provider_item_concurrency;
  return 1;
}

}  // namespace

// A given environment replaces the process's own altogether: a name missing from the map yields
// nullopt even if the process has the variable set. A variable that is set but empty comes back as
// an empty string, not as nullopt.
std::optional<std::string> model_hub_endpoint(const std::optional<storage::EnvironmentMap>& environment) {
  const std::string name(net::MODEL_HUB_ENDPOINT_VARIABLE);
  if (environment) {
    const auto found = environment->find(name);
    return found != environment->end() ? std::optional<std::string>(found->second) : std::nullopt;
  }
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// An explicit diagnostics root goes before the data root, and that before the folder beside the
// location pointer. With HOME=/home/u, a pointer of "~/Kiv/locations.json" and the scope "dev",
// the result is /home/u/Kiv/Diagnostics/dev. The folder is only named here, not created.
fs::path diagnostics_folder(const AppOptions& options) {
  fs::path root;
  if (options.diagnostics_root) {
    root = *options.diagnostics_root;
  } else if (options.data_root) {
    root = *options.data_root / ".kiv-diagnostics";
  } else {
    root = expand_home(location_pointer_of(options)).parent_path() / "Diagnostics";
  }
  if (options.diagnostics_scope) {
    // Thrown rather than dropping the scope, since the journal would otherwise land in the
    // unscoped folder among another scope's records.
    if (!valid_scope(*options.diagnostics_scope)) throw ValueError("Diagnostics scope is invalid");
    root /= *options.diagnostics_scope;
  }
  return root;
}

// Registers routes and layers but opens no store. The handlers receive lookups into
// route_services_ instead of services, because what they need exists only after startup(). The
// state is made first, since several callbacks below take weak references to it.
TessaryApp::TessaryApp(AppOptions options)
    : options_(std::move(options)),
      state_(std::make_shared<AppState>()),
      route_services_(std::make_shared<RouteServicesSlot>()) {
  // Without a security configuration the service takes the development one, so a packaged launcher
  // has to pass its own.
  const LocalApiSecurityConfig security =
      options_.local_api_security ? *options_.local_api_security : LocalApiSecurityConfig::development();
  auto session = std::make_shared<LocalApiLaunchSession>(security);
  state_->local_api_launch_session = session;
  state_->storyboard_timeline_jobs = std::make_shared<creative::TimelineExportJobs>();
  // The service's one HTTP client: a value over the endpoints, holding no
  // connection and no file until a request is made.
  state_->http_client = std::make_shared<const net::HttpClient>(
      options_.endpoints ? *options_.endpoints : net::Endpoints::compiled_in(model_hub_endpoint(options_.environment)));

  // Routes in registration order; families that have not landed join at
  // their place as they do.
  Router& router = application_.router();
  register_session_routes(router, session);
  const fs::path resources = options_.resource_root ? *options_.resource_root : storage::resource_root();
  register_static_files(router, resources / "web");

  // The slot is shared by the route families and startup(), which fills it once the stores exist.
  // A family's lookup is made now but resolved later, at the time it is asked.
  const RouteServicesSource services = route_services_;
  const auto status_options = std::make_shared<const StatusRouteOptions>(StatusRouteOptions{
      .services = services->family(&status_route_services_of),
      .web_root = resources / "web",
      .project_root = fs::absolute(resources),
      .packaged = session->packaged(),
      .update_notice = update_notice_of(options_, state_->http_client),
      .notifier = options_.notifier,
  });
  register_status_routes(router, status_options);
  register_upscale_setup_routes(router, *services, options_.open_folder);
  register_live_media_folder_routes(router, *services, options_.open_folder);
  register_media_intake_routes(router, *services);
  register_portable_routes(router, *services, {.open_files = options_.desktop_open_files});
  register_source_routes(router, *services);
  register_tool_preview_routes(router, *services);
  register_asset_routes(router, *services);
  register_storage_routes(router, *services);
  // A data root given without a locations file leaves location_pointer_of() on the default
  // pointer, which belongs to no particular data root. The flag tells the routes about that
  // combination.
  register_storage_location_routes(
      router, *services,
      {.opener = options_.open_folder, .without_own_pointer = options_.data_root && !options_.locations_file});
  register_library_output_routes(router, *services);
  register_workspace_recovery_routes(router, *services, {.packaged = session->packaged()});
  register_config_routes(router, *services);
  install_bundled_authoring_routes(router, *services,
                                   {.packaged_session = session->packaged(),
                                    .packaged_app = storage::is_packaged_app(),
                                    .resource_root = resources});
  install_managed_delivery_queue_routes(router, *services);
  install_managed_batch_preparation(router, *services);
  // Before any route with a {run_id} beside them.
  register_managed_review_routes(router, *services);
  register_managed_incident_routes(router, *services);
  // The account, the managed run steps (their {run_id} read after the
  // literal "history" and "creation"), the delivery inbox and spending.
  register_account_routes(router, *services);
  register_managed_run_routes(router, *services);
  register_managed_input_routes(router, *services);
  register_delivery_routes(router, *services);
  // The lookup is asked anew each time, so this route can be registered before the index exists;
  // it yields null as long as the family's services are not found.
  register_proxy_routes(router,
                        [proxies = services->family(&proxy_route_services_of)]() -> std::shared_ptr<ProxyIndex> {
                          auto found = proxies->find();
                          // The pointer addresses the index but shares ownership of the services
                          // struct it was reached through, so that struct lives as long as the
                          // caller holds the result.
                          return found ? std::shared_ptr<ProxyIndex>(found, &found->proxies) : nullptr;
                        });
  // Before the workflow routes, whose {graph_id} paths they share.
  WorkflowHistoryRouteOptions history_options;
  history_options.media = options_.history_media;
  {
    // The image-store media only some versions own, planned and removed
    // over every owner of images; removal refuses while a storyboard film is
    // being written.
    std::weak_ptr<AppState> exporting_state = state_;
    // The callback answers whether a film is being written at the moment it is asked. A state that
    // is already gone, or one without timeline jobs, counts as no active work.
    const HistoryMediaOperations operations = history_media_operations(state_, [exporting_state] {
      const auto state = exporting_state.lock();
      return state && state->storyboard_timeline_jobs && state->storyboard_timeline_jobs->has_active_work();
    });
    // Plan and apply are filled in separately, so a caller may replace one of them and keep the
    // state's own operation for the other.
    if (!history_options.media.plan) {
      history_options.media.plan = [plan = operations.media_plan](
                                       const WorkflowHistoryRouteServices&, const std::vector<std::string>& version_ids,
                                       const core::Json& current_graph, const core::Json& cutoff) {
        // The set drops version ids that were sent twice, so a version named twice is planned
        // once.
        const std::set<std::string> versions(version_ids.begin(), version_ids.end());
        // Translates the route's JSON into the operation's optional arguments: a null graph
        // becomes a null pointer, and a cutoff that is not a number, a text such as "5" included,
        // becomes no cutoff. The graph pointer refers to the caller's value and holds only for the
        // duration of this call.
        return plan(versions, current_graph.is_null() ? nullptr : &current_graph,
                    cutoff.is_number() ? std::optional<double>(cutoff.get<double>()) : std::nullopt);
      };
    }
    if (!history_options.media.apply) {
      history_options.media.apply = [apply = operations.media_apply](const WorkflowHistoryRouteServices&,
                                                                     const core::Json& plan) {
        return static_cast<std::int64_t>(apply(plan));
      };
    }
  }
  install_workflow_history_routes(router, *services, std::move(history_options));
  register_workflow_library_routes(router, *services);
  register_graph_routes(router, *services);
  // Takes the same options object as the status routes, so both use one notifier and one services
  // lookup.
  install_completion_notifications(router, status_options);
  register_media_inspection_routes(router, *services);
  register_export_routes(router, *services);
  register_storyboard_timeline_routes(router, *services);
  install_storyboard_exports(router, *services);
  install_storyboard_media(router, *services);
  install_adjustment_preview_route(router, *services);
  install_compositor_routes(router, *services);
  register_job_routes(router, JobRouteOptions{
                                  .queue = job_queue_lookup(*services),
                                  .heartbeat_seconds = options_.event_stream_heartbeat_seconds,
                              });
  // One lookup serves both the diagnostic routes and the error hook below, so the two agree on
  // whether optional reports are available.
  const DiagnosticRuntimeLookup optional_runtime = diagnostic_runtime_lookup(*services);
  register_automatic_diagnostic_routes(router, optional_runtime);
  std::weak_ptr<AppState> weak_state = state_;
  // The journal and the hook are looked up when a layer asks, not now: the request journal is
  // still null until startup() stores it. The layers hold the state weakly and cope with a null
  // answer, both before start-up and after the state is gone. Without the optional runtime there
  // is no hook; with it, a new hook is made for each lookup.
  install_service_layers(application_, ServiceLayerOptions{
                                           .session = session,
                                           .journal = [weak_state]() -> std::shared_ptr<RequestJournal> {
                                             auto state = weak_state.lock();
                                             return state ? state->request_journal.load() : nullptr;
                                           },
                                           .report_hook = [optional_runtime]() -> std::shared_ptr<ErrorReportHook> {
                                             auto runtime = optional_runtime();
                                             return runtime ? std::make_shared<RuntimeReportHook>(std::move(runtime))
                                                            : nullptr;
                                           },
                                       });
}

// Stops a service whose owner did not. A start-up that failed never set started_ and has already
// cleaned up after itself, and a shutdown that threw is not tried again, because shut_down_ is set
// before its first step. The error is logged here, since one leaving a destructor would end the
// process.
TessaryApp::~TessaryApp() {
  if (started_ && !shut_down_) {
    try {
      shutdown();
    } catch (const std::exception& error) {
      core::log_error(std::string("Kiv did not shut down cleanly: ") + error.what());
    }
  }
}

// Counts from the beginning of startup() on the steady clock, so changes of the wall clock do not
// disturb it. The records shutdown() writes use it too and therefore carry the whole running time,
// not how long stopping took.
double TessaryApp::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at_).count();
}

// Does nothing as long as no journal is stored, so it may be called at any stage.
void TessaryApp::checkpoint(std::string_view stage) const {
  if (auto journal = state_->diagnostics.load()) journal->startup(stage, elapsed_ms(), "ok");
}

// The result has its routes and layers but no stores; the owner calls startup() before it serves
// requests.
std::unique_ptr<TessaryApp> create_app(AppOptions options) {
  return std::unique_ptr<TessaryApp>(new TessaryApp(std::move(options)));
}

// Runs once per object, and a failed attempt counts: startup_ran_ is set before any work, so
// trying again needs a new application. started_ is set only at the very end, and both shutdown()
// and the destructor use it to tell a complete service from one that never came up.
void TessaryApp::startup() {
  TESSARY_ASSERT(!startup_ran_, "the lifespan starts once");
  startup_ran_ = true;
  started_at_ = std::chrono::steady_clock::now();
  AppState& state = *state_;
  state.location_pointer = location_pointer_of(options_);

  // The scope check comes before the journal exists, so it journals nothing.
  const fs::path journal_root = diagnostics_folder(options_);
  diagnostics::DiagnosticsOptions journal_options;
  journal_options.build_id = std::string(core::BUILD_ID);
  auto journal = std::make_shared<diagnostics::OperationalDiagnostics>(journal_root, std::move(journal_options));
  // Stored before the first step that may fail, so checkpoints and migration failures find a
  // journal. The request journal writes into the same one.
  state.diagnostics.store(journal);
  state.request_journal.store(std::make_shared<OperationalRequestJournal>(journal));
  // Earlier runs are dealt with before this run writes its own "begin", so that record is not yet
  // there when the recovery looks.
  journal->recover_interrupted();
  journal->startup("begin", 0.0, "ok");

  try {
    // Publishing stands inside the same try block, so a failure there is cleaned up like one of
    // the steps before it. Until it is done, handlers find no services, even though the stores may
    // already exist.
    core_startup();
    route_services_->publish(state_);
  } catch (const std::exception& error) {
    // Stops first and journals afterwards, so the recorded time includes the stopping. The
    // clean-up does not throw, and the bare rethrow hands the caller the original error.
    stop_after_failed_startup();
    journal->startup("failed", elapsed_ms(), "error", error_kind_of(error));
    throw;
  }
  started_ = true;
}

// Fills the state in dependency order: several objects take references or raw pointers to earlier
// ones, as the live folders do to the source trust and the executor to the registry and the node
// cache, so steps cannot be swapped freely. Four parts may fail without ending start-up: the
// legacy migrations, the clearing of leftovers, an untrusted models folder and the optional
// reports. Other exceptions reach startup().
void TessaryApp::core_startup() {
  AppState& state = *state_;
  const fs::path resources = options_.resource_root ? *options_.resource_root : storage::resource_root();
  const storage::EnvironmentMap environment = options_.environment ? *options_.environment : process_environment();
  // An explicit data root means an isolated profile. It skips the legacy migrations, the rewriting
  // of the settings and the authorising of saved graphs, and it uses neither the system's default
  // credential entry nor an account, unless review mode is on or the caller gave an account secret
  // store.
  const bool has_data_root = options_.data_root.has_value();

  // The queue records its observations against the packaged contract, so the
  // service does not start without it.
  auto contract = diagnostics::load_packaged_diagnostic_contract(resources / "web");
  // The optional reports tell the service's dictionary terms by the packaged
  // operation bindings, so the service does not start without them either.
  diagnostics::ReportVocabulary report_vocabulary = diagnostics::load_operation_binding_vocabulary(resources / "web");

  // 1-2. Provider transport (the HTTP client, built with the application);
  // the profile.
  state.paths = storage::TessaryPaths::create(options_.data_root, std::nullopt, options_.locations_file,
                                              options_.use_canonical_library);
  state.isolated_data_root = has_data_root;
  const storage::TessaryPaths& paths = *state.paths;
  checkpoint("paths_ready");

  // 3. The model folder; the variables themselves were set in `main`
  // before any thread started, so only a copy is changed here.
  storage::EnvironmentMap model_environment = environment;
  storage::configure_model_cache_environment(paths.models, model_environment);

  // 4. Legacy migrations of the real profile.
  // A legacy folder that cannot be migrated (one damaged file is enough)
  // must not keep the service from starting at every launch: the failure is
  // journaled, its report is null, and no marker is written, so the next
  // start-up (or a rescan) tries again.
  const auto legacy_step = [&](std::string_view stage, const std::function<sources::MigrationReport()>& step) {
    // A skipped step and a failed one both give null in the migration report; only the failed one
    // also leaves a journal record and a warning.
    if (has_data_root) return Json(nullptr);
    try {
      return step().to_public();
    } catch (const std::exception& error) {
      if (auto journal = state.diagnostics.load()) journal->startup(stage, elapsed_ms(), "error", error_kind_of(error));
      core::log_warning(std::string("Legacy storage was not migrated: ") + error.what());
      return Json(nullptr);
    }
  };
  const Json scaffold = legacy_step("legacy_scaffold_migration", [&] {
    return sources::migrate_legacy_scaffold(paths, options_.legacy_scaffold_source);
  });

  // 5-6. Review mode and the credential store.
  state.review_mode = review_mode_on(environment, has_data_root);
  std::shared_ptr<settings::SecretStore> secrets;
  // Review over an explicit data root gets a credential service name of its own, apart from the
  // real profile's entries. The real profile takes the caller's store or the system default. An
  // isolated profile outside review leaves the pointer null, and the settings store is built with
  // that null.
  if (state.review_mode && has_data_root) {
    secrets = settings::default_secret_store(REVIEW_SECRET_SERVICE);
  } else if (!has_data_root) {
    secrets = options_.account_secret_store ? options_.account_secret_store : settings::default_secret_store();
  }
  // Review mode does not fall back to running without credentials: a null store and one that
  // reports itself unavailable both end start-up.
  if (state.review_mode && (!secrets || !secrets->available())) {
    throw RuntimeError("Kiv API review requires secure operating-system credential storage");
  }

  // 7-10. Settings and the account client.
  settings::ConfigStore::Options store_options;
  store_options.secret_store = secrets;
  store_options.packaged_app = storage::is_packaged_app();
  state.config_store = std::make_shared<settings::ConfigStore>(paths.config, std::move(store_options));
  account::KivAccountClientOptions account;
  // This is only the first answer: a given account secret store can still switch the account on,
  // and the check for a configured address further down can switch it off again.
  account.enabled = state.review_mode || !has_data_root;
  account.review_mode = state.review_mode;
  account.endpoints = state.http_client->endpoints();
  if (state.review_mode) {
    const bool connected = review_connected(environment);
    // The review session keeps its tokens in this separate object instead of the credential store
    // chosen above, so a review run does not touch a stored sign-in.
    account.secret_store = std::make_shared<EphemeralReviewSecrets>(connected);
    if (connected) account.initial_access_token = std::string(REVIEW_PLACEHOLDER_ACCESS_TOKEN);
    // The review service on this computer is both the account service and
    // the website; it speaks plain HTTP on loopback only.
    const auto origin_entry = environment.find("KIV_MANAGED_REVIEW_ORIGIN");
    // A missing variable leaves the origin empty rather than failing here; the configured() test
    // below then decides whether the account stays enabled.
    const std::string origin = origin_entry != environment.end() ? origin_entry->second : std::string();
    account.endpoints.account.origin = origin;
    account.endpoints.account.website_origin = origin;
    account.endpoints.allow_loopback_http = true;
  } else {
    account.secret_store = secrets;
    if (options_.account_secret_store) {
      account.enabled = true;
      account.secret_store = options_.account_secret_store;
    }
    // The service's own client: stopping it at shutdown ends account requests too.
    account.client = state.http_client;
    // The endpoints are taken from the given client as well, so the addresses and the client that
    // calls them always belong together.
    if (options_.account_http_client) {
      account.client = options_.account_http_client;
      account.endpoints = options_.account_http_client->endpoints();
    }
  }
  // A build without the account service's address has no account services.
  account.enabled = account.enabled && account.endpoints.account.configured();
  // The lock file lies in the data root, so services running on the same profile meet at the same
  // path.
  account.refresh_lock_path = paths.root / ".kiv-account-refresh.lock";
  state.kiv_account_client = std::make_shared<account::KivAccountClient>(std::move(account));
  std::error_code exists_error;
  // Loading and saving again rewrites an existing settings file in the store's present form. A new
  // profile has no file and gets none here, and an error while looking for it counts as not there,
  // because this overload reports instead of throwing.
  if (!has_data_root && fs::exists(paths.config, exists_error)) {
    state.config_store->save(state.config_store->load());
  }
  // Read after the rewrite above. The upscale settings, the cache's trust fingerprint and the
  // default budget further down come from this one value.
  const settings::TessaryConfig config = state.config_store->load();
  checkpoint("config_ready");

  // 11-13. Migrated assets, source trust, export records, the library.
  const Json assets =
      legacy_step("legacy_assets_migration", [&] { return sources::migrate_legacy_assets(paths, config); });
  state.source_trust = std::make_shared<sources::SourceTrustStore>(paths.linked_sources);
  state.export_provenance = std::make_shared<exports::ExportProvenanceStore>(paths.export_provenance);
  // Comes before the library is opened and applies to the real profile only; graphs lying in an
  // explicit data root gain no trust from being there.
  if (!has_data_root) state.source_trust->authorize_saved_graphs_once(paths.graphs);
  state.library = std::make_shared<workflows::VersionedGraphLibrary>(paths.graphs);

  // What a process killed mid-operation (a Library import, a project export
  // into the user's folder) had done is taken back before anyone sees it.
  undo_interrupted_operations(pending_operations_folder(paths.root), [&state](const std::string& graph_id) {
    // Takes the lock that also serialises store writes and sweeps, once for each graph taken back.
    // The callback needs the library, so this step cannot move above its construction.
    std::lock_guard sweep(state.storage_sweep_lock);
    return state.library->remove(graph_id);
  });

  // 14. Leftovers of earlier processes, never those of a service still
  // serving from this profile.
  std::int64_t removed_work = 0;
  std::int64_t removed_previews = 0;
  try {
    // The lock decides who may clear. Exclusive means no other service holds this work folder, and
    // only then are leftovers removed; otherwise the files may belong to jobs that are still
    // running, and both counts stay 0.
    state.work_folder_lock.emplace(paths);
    if (state.work_folder_lock->exclusive()) {
      // What saved versions refer to stays; a history that cannot be read
      // stops the clearing (nothing is removed).
      ProtectedPaths owned;
      for (const std::string& path : state.library->ownership().first) owned.insert(fs::path(path));
      // The pointer file is read only for the real profile, so an explicit data root always counts
      // as not relocated. If the file names a "transient" location, both clearing calls below
      // receive false as their last argument.
      const bool relocated =
          !has_data_root && storage::read_storage_locations(state.location_pointer).contains("transient");
      removed_work = clear_previous_work(paths, owned, !relocated);
      removed_previews = clear_orphaned_compositor_previews(paths, owned, !relocated);
    }
  } catch (const std::exception& error) {
    // A failure in either clearing reports both counts as 0, and start-up goes on.
    removed_work = 0;
    removed_previews = 0;
    core::log_warning(std::string("Leftover job files were not cleared: ") + error.what());
  }
  // Shares the lock whether or not the clearing succeeded. From here another service may serve
  // from the same folder, but it cannot hold the lock exclusively, so it leaves this service's
  // files alone.
  if (state.work_folder_lock) state.work_folder_lock->share();
  // Temporary files that writers killed mid-write left in the stores (those
  // of a writer still running, another service of this profile, stay). A
  // large store has tens of thousands of shard folders, so the sweep runs
  // beside the service instead of delaying it.
  // The render caches and the previews hold what ffmpeg or a preview writer
  // (the storyboard's films and PDFs among them) was writing when a service
  // was killed, the workflow folder what a save was writing, and the data
  // folder what an asset catalogue write was.
  state.store_sweep =
      std::jthread([stores = std::vector<fs::path>{paths.images, paths.uploads, paths.node_cache, paths.cache,
                                                   paths.cache / "mask-inference"},
                    renders = std::vector<fs::path>{paths.cache / "video", paths.previews, paths.previews / "video"},
                    uploads = paths.uploads, library = state.library,
                    assets = reusable_assets_file(paths)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "store-sweep");
        // The thread works on its own copies of the paths and its own share of the library, so it
        // never reads the state while start-up is still filling it. The stop token goes into this
        // call and is tested between the later steps, which keeps the join at shutdown from
        // waiting for the whole sweep.
        for (const auto& store : stores) storage::CacheStore::remove_stale_partials(store, stop);
        if (!stop.stop_requested()) sources::remove_stale_upload_staging(uploads);
        for (const auto& folder : renders) {
          if (stop.stop_requested()) return;
          media::remove_stale_render_temporaries(folder);
        }
        if (!stop.stop_requested()) library->remove_stale_temporaries();
        if (!stop.stop_requested()) workflows::ReusableAssetCatalog::remove_stale_temporaries(assets);
      });
  // Written without storage_migration_mutex, because no request is served yet; later access needs
  // it.
  state.storage_migration = Json::object();
  state.storage_migration["scaffold"] = scaffold;
  state.storage_migration["assets"] = assets;
  state.storage_migration["removed_stale_work_bytes"] = removed_work;
  state.storage_migration["removed_orphaned_compositor_preview_bytes"] = removed_previews;
  checkpoint("storage_ready");

  // 15-17. The registry: the catalogue, then the plug-ins.
  if (options_.upscale_installer) {
    // A given installer is used as it is, so neither the manifest nor the models folder is looked
    // at for it.
    state.upscale_model_installer = options_.upscale_installer;
  } else {
    models::InstallerCatalogue catalogue = models::installer_catalogue(models::MODEL_MANIFEST());
    try {
      state.upscale_model_installer = std::make_shared<UpscaleModelInstaller>(
          paths.models, catalogue.catalogue,
          models::InstallerOptions{.client = state.http_client, .unpinned_models = std::move(catalogue.unpinned)});
    } catch (const models::InstallerValidationError& refusal) {
      // A models folder the installer cannot trust (a link) leaves the service
      // running without model setup, saying why when asked.
      core::log_warning(std::string("Local Upscale model setup is unavailable: ") + refusal.message());
      state.upscale_model_installer = UpscaleModelInstaller::refusing(refusal);
    }
  }
  // The Upscale node offers the usable models only when Local Upscale can
  // run; the default model is preselected either way.
  const Json upscale_report = models::capability_report(models::UpscaleSettings::from_config(config), std::nullopt,
                                                        {.models_root = paths.models});
  // Stays empty when Local Upscale cannot run, while the default model's name is still passed on
  // below.
  std::vector<std::string> upscale_models;
  if (upscale_report["available"] == true) upscale_models = upscale_report["models"].get<std::vector<std::string>>();
  state.contracts = std::make_shared<storage::PackagedContracts>(resources / "web");
  // The registry gets a raw pointer to the contracts, so they are built first and the state keeps
  // them. The local models are passed as the caller gave them, possibly null; the unavailable ones
  // are put into the state only further down.
  state.registry = nodes::build_registry(nodes::CatalogueOptions{
      .upscale_models = std::move(upscale_models),
      .upscale_default = upscale_report["default_model"].get<std::string>(),
      .contracts = state.contracts.get(),
      .local_models = options_.local_models,
      .http_client = state.http_client,
  });
  // Plug-ins join after the built-in catalogue, with the packaged folder named before the user's,
  // and the caller's own definitions follow last. All of this precedes the executor, which works
  // on this same registry.
  state.plugin_issues =
      plugin_host::load_application_plugins(*state.registry, resources / "external_plugins", paths.plugins);
  if (options_.extra_node_definitions) options_.extra_node_definitions(*state.registry);
  checkpoint("registry_ready");

  // 18. The remaining stores, in the state's order.
  state.live_media_folders =
      std::make_shared<sources::LiveMediaFolders>(paths.root / sources::LIVE_MEDIA_FOLDERS_FILE, *state.source_trust);
  // The workflows come from the packaged resources, while the dismissals and the assets they own
  // are kept in the data root, so the resources can stay read-only.
  state.bundled_workflows = std::make_shared<workflows::BundledWorkflowCatalog>(
      resources / "bundled_workflows", paths.root / workflows::BUNDLED_DISMISSAL_FILE,
      paths.root / workflows::BUNDLED_OWNED_ASSET_FOLDER);
  state.projects = std::make_shared<workflows::ProjectCatalog>(paths.root / "projects.json");
  // Uses the same helper as the background sweep, so the sweep looks for temporaries beside the
  // file this catalogue really writes.
  state.reusable_assets = std::make_shared<workflows::ReusableAssetCatalog>(reusable_assets_file(paths),
                                                                            creative::validate_brainstorm_asset_panel);
  state.workspace_recovery = std::make_shared<workflows::WorkspaceRecoveryStore>(paths.workspace_recovery);
  // Drafts of saves killed before their index named them.
  state.workspace_recovery->remove_unindexed_drafts();
  state.managed_delivery_inbox = std::make_shared<managed::ManagedDeliveryInbox>(paths.root / "managed-delivery-inbox");
  // Set before the sessions and the plans, which both receive it. A clock given by the caller
  // therefore moves the expiry of both together, for instance past a lifetime without waiting.
  state.storage_clock = options_.storage_clock ? options_.storage_clock : cleanup::steady_seconds_clock();
  state.storage_sessions = std::make_shared<cleanup::ActiveImageSessions>(
      cleanup::ActiveImageSessions::DEFAULT_TTL_SECONDS, state.storage_clock);
  state.storage_cleanup_plans = std::make_shared<cleanup::StorageCleanupPlans>(
      cleanup::StorageCleanupPlans::DEFAULT_TTL_SECONDS, state.storage_clock);
  state.storage_usage_provenance = std::make_shared<cleanup::NodeCacheProvenanceCache>();
  state.node_cache_pending_images = std::make_shared<RetiredNodeCacheImages>();
  state.spending_ledger = std::make_shared<executor::SpendingLedger>(paths.spending);
  state.operation_bindings = std::make_shared<managed::OperationBindings>(resources);
  state.managed_inputs = std::make_shared<managed::ManagedInputs>(state.operation_bindings);
  state.provider_models = providers::load_provider_models(*state.contracts);
  state.native_desktop = options_.native_desktop ? options_.native_desktop : windowless_native_desktop();
  state.generation_export_moves = std::make_shared<GenerationExportMoves>();
  state.local_models =
      options_.local_models ? options_.local_models : std::make_shared<models::UnavailableLocalImageModels>();
  state.restore_preview_alignment_cache = std::make_shared<RestoreAlignmentCache>();
  // One media object serves the plan checks, the preview publication and the job workers, so
  // replacing it in the options changes all three.
  const std::shared_ptr<MediaServices> media =
      options_.media_services ? options_.media_services : std::make_shared<LocalMediaServices>();
  // Receives the whole state, so whatever it reads there has to be set above this line.
  state.reviewed_plan_checks = reviewed_plan_checks(state, resources, media);
  std::weak_ptr<AppState> weak_state = state_;
  // Both caches keep this callback and the state owns both caches, so a strong reference would
  // form a ring that is never freed. The answer is 0 once the state is gone; before the queue
  // exists it counts only the batch preparations.
  const auto active_jobs = [weak_state]() -> std::int64_t {
    auto held = weak_state.lock();
    return held ? held->active_jobs() : 0;
  };
  // The trust fingerprint is handed over once, as it was at start-up; the node cache below is
  // built without one.
  state.cache = std::make_shared<storage::CacheStore>(paths.cache, active_jobs, config->trust_fingerprint);
  state.node_cache_owners = std::make_shared<executor::LatestNodeCacheOwners>(paths.node_cache);

  // 19. The executor.
  state.node_cache = std::make_shared<storage::CacheStore>(paths.node_cache, active_jobs);
  std::weak_ptr<settings::ConfigStore> weak_config = state.config_store;
  // Refers to the registry and the node cache without owning them, so the state must not replace
  // either while the executor lives. The default budget is fixed here, whereas the item limit is a
  // callback and follows later changes of the settings.
  state.executor = std::make_shared<executor::GraphExecutor>(
      *state.registry, *state.node_cache,
      executor::GraphExecutorOptions{
          // Through its shortest decimal text, so 0.1 stays exactly 0.1.
          .default_budget_ceiling = core::Value(config->budget_ceiling.to_string()),
          .item_parallelism_limit = [weak_config] { return provider_item_concurrency(weak_config); },
          .cache_owners = state.node_cache_owners,
          .spending_recorder = state.spending_ledger,
          .plan_checker = state.reviewed_plan_checks,
          .tool_resolver = [](std::string_view name,
                              std::string_view configured) { return media::resolve_tool(name, configured); },
          .prompt_resolver = managed::ReviewedPlanChecks::prompt_resolver(state.reviewed_plan_checks),
      });

  // 20. Previews, then the job queue.
  state.proxies =
      std::make_shared<ProxyIndex>(std::vector<fs::path>{paths.work, paths.images, paths.uploads, paths.previews});
  state.compositor_source_pixels = std::make_shared<creative::CompositorPixelCache>(COMPOSITOR_PREVIEW_SOURCE_BYTES);
  // The report vocabulary was loaded at the very beginning, where a missing one ends start-up.
  // From here on a failure costs only the optional reports.
  try {
    diagnostics::AutomaticDiagnosticRuntimeOptions runtime_options;
    runtime_options.config_store = state.config_store;
    runtime_options.account_client =
        options_.diagnostics_account ? options_.diagnostics_account
                                     : std::shared_ptr<diagnostics::DiagnosticsAccountClient>(state.kiv_account_client);
    runtime_options.path = paths.root / diagnostics::OPTIONAL_DIAGNOSTICS_DATABASE;
    // The optional reports are stamped with the frontend bundle's identity, unlike the operational
    // journal, which carries core::BUILD_ID.
    runtime_options.build_id = storage::frontend_bundle_stamp(resources / "web");
    runtime_options.vocabulary = std::move(report_vocabulary);
    state.automatic_diagnostics =
        options_.optional_diagnostics
            ? options_.optional_diagnostics(std::move(runtime_options))
            : std::make_shared<diagnostics::AutomaticDiagnosticRuntime>(std::move(runtime_options));
  } catch (const std::exception& error) {
    // The service runs without optional reports; their routes answer 503.
    state.automatic_diagnostics = nullptr;
    core::log_warning(std::string("Optional error reports are unavailable: ") + error_kind_of(error));
  }
  std::weak_ptr<diagnostics::OperationalDiagnostics> weak_journal = state.diagnostics.load();
  std::weak_ptr<diagnostics::AutomaticDiagnosticRuntime> weak_optional = state.automatic_diagnostics;
  jobs::JobQueueOptions queue_options;
  queue_options.notifier = options_.notifier;
  queue_options.lanes = {std::string(GENERAL_LANE), std::string(ACCELERATOR_LANE)};
  // Five workers in all. The accelerator lane has a single one, so its jobs run one after another,
  // while up to four general jobs run beside them.
  queue_options.worker_counts = {{std::string(GENERAL_LANE), GENERAL_LANE_WORKERS},
                                 {std::string(ACCELERATOR_LANE), ACCELERATOR_LANE_WORKERS}};
  // Each record goes to the journal first and then to the optional reports. A receiver that is
  // gone is skipped, and so is the optional one when it could not be built, because its weak
  // pointer is then empty.
  queue_options.observer = [weak_journal, weak_optional](const Json& record) {
    if (auto journal = weak_journal.lock()) journal->observe(record);
    if (auto optional = weak_optional.lock()) optional->observe_job(record);
  };
  queue_options.contract = contract;
  // Holds shares of the stores, so a job that has fetched this struct keeps them alive until it
  // lets go. It must be set before the queue exists, since the default worker looks it up in the
  // state.
  state.worker_services = std::make_shared<const WorkerServices>(WorkerServices{
      .registry = state.registry,
      .executor = state.executor,
      .paths = paths,
      .config_store = state.config_store,
      .export_provenance = state.export_provenance,
      .proxies = state.proxies,
      .publication = options_.worker_publication ? options_.worker_publication
                                                 : std::make_shared<NodePreviewPublication>(state.registry, media),
      .media = media,
      .source_trust = state.source_trust,
  });
  jobs::JobWorker job_worker = options_.worker;
  if (!job_worker) {
    // The worker looks the services up through a weak reference, because the state owns the queue
    // and the queue owns the worker. A state that is gone gives null.
    job_worker = make_job_worker([weak_state]() -> std::shared_ptr<const WorkerServices> {
      auto held = weak_state.lock();
      return held ? held->worker_services : nullptr;
    });
  }
  // From this store on, active_jobs() counts the queue's jobs too, and with it the callback both
  // caches were given.
  state.jobs.store(std::make_shared<jobs::JobQueue>(std::move(job_worker), std::move(queue_options)));

  // Every store the routes use exists now; one missing fails start-up here
  // instead of a request later. They are published once start-up completed.
  route_services_->check(state);

  // 21.
  if (state.automatic_diagnostics) state.automatic_diagnostics->start();
  checkpoint("ready");
}

// Works on a state filled only part of the way, so members are tested before they are used.
// Failures to stop are logged, not thrown, because the caller still has to pass on the error that
// ended start-up.
void TessaryApp::stop_after_failed_startup() noexcept {
  AppState& state = *state_;
  if (state.http_client) state.http_client->stop();
  if (state.kiv_account_client) state.kiv_account_client->stop();
  state.store_sweep = std::jthread();  // asks it to stop, then joins it
  if (state.automatic_diagnostics) {
    try {
      state.automatic_diagnostics->close();
    } catch (const std::exception& error) {
      core::log_error(std::string("Optional error reports of a failed start did not stop: ") + error.what());
    }
  }
  if (auto queue = state.jobs.load()) {
    try {
      queue->close(options_.shutdown_budgets.job_queue.count());
      // Reached only when close() returned. If it threw, the queue stays in the state, and the
      // test at the end sees that workers may still be running.
      state.jobs.store(nullptr);
    } catch (const std::exception& error) {
      core::log_error(std::string("Job workers of a failed start did not stop: ") + error.what());
    }
  }
  // The folder lock is given up only when no queue is left. Workers that did not stop may still
  // write there, and a service that got the lock exclusively would clear their files.
  if (!state.jobs.load()) state.work_folder_lock.reset();
}

// Runs at most once, and without a completed start-up it only marks itself done. Later steps run
// even if an earlier one failed; the first error is thrown at the end, so an exception does not
// mean that stopping broke off halfway.
void TessaryApp::shutdown() {
  TESSARY_ASSERT(!shut_down_, "the lifespan stops once");
  shut_down_ = true;
  if (!started_) return;
  AppState& state = *state_;
  // Outside requests end first, so no job worker waits on a provider (a fal
  // queue wait lasts up to an hour) while the queue below closes.
  if (state.http_client) state.http_client->stop();
  if (state.kiv_account_client) state.kiv_account_client->stop();
  state.store_sweep = std::jthread();  // asks it to stop, then joins it
  std::exception_ptr first;
  std::string first_kind;
  // Keeps the first error and lets the following steps go on. If closing both the installer and
  // the queue fails, the caller gets the installer's error.
  const auto run_step = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& error) {
      if (!first) {
        first = std::current_exception();
        first_kind = error_kind_of(error);
      }
    }
  };
  run_step([&] {
    if (state.upscale_model_installer) state.upscale_model_installer->close();
  });
  run_step([&] {
    if (state.automatic_diagnostics) state.automatic_diagnostics->close();
  });
  run_step([&] {
    if (auto queue = state.jobs.load()) {
      // Running jobs are cancelled instead of awaited, within the configured budget. If this
      // throws, the line below is skipped and the queue stays in the state.
      queue->close(options_.shutdown_budgets.job_queue.count(), jobs::CloseMode::cancel_jobs);
      state.jobs.store(nullptr);
    }
  });
  // Depends on the step above having emptied the queue pointer: with workers possibly still
  // writing, the lock is kept so that no other service clears the work folder.
  if (!state.jobs.load()) state.work_folder_lock.reset();
  // Last, after the service's own steps: the timeline exports, which the
  // desktop close may already have stopped.
  run_step([&] {
    // A false result is turned into an exception, so run_step treats an export that did not stop
    // in time like any other failed step.
    if (state.storyboard_timeline_jobs && !state.storyboard_timeline_jobs->shutdown()) {
      throw RuntimeError("A storyboard timeline export did not stop in time");
    }
  });
  auto journal = state.diagnostics.load();
  if (!first) {
    if (journal) journal->startup("stopped", elapsed_ms(), "ok");
    return;
  }
  // Journaled before the rethrow, with the kind saved when the first error was caught, so the
  // record exists whatever the caller does with the exception.
  if (journal) journal->startup("shutdown_failed", elapsed_ms(), "error", first_kind);
  std::rethrow_exception(first);
}

// Checks the review settings before anything is built and takes the data root and the library
// choice from the result.
std::unique_ptr<TessaryApp> create_development_app(const storage::EnvironmentMap& environment,
                                                   jobs::JobNotifier notifier) {
  const ReviewEnvironment review = check_review_environment(environment);
  AppOptions options;
  options.data_root = review.data_root;
  options.notifier = std::move(notifier);
  options.use_canonical_library = review.shared_library;
  // The scope adds a folder of its own below the diagnostics root, so development journals stay
  // apart from unscoped ones. With a data root of /tmp/kiv that is a subfolder of
  // /tmp/kiv/.kiv-diagnostics.
  options.diagnostics_scope = std::string(DEVELOPMENT_DIAGNOSTICS_SCOPE);
  options.local_api_security = LocalApiSecurityConfig::development();
  // Handing the map on makes start-up read review mode, the review origin and the model hub
  // address from the same variables that were checked above, not from the process.
  options.environment = environment;
  return create_app(std::move(options));
}

}  // namespace tessary::server
