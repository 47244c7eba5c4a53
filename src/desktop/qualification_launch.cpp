/*
 * Turns the switches read from the environment into changes at each step of the desktop launch.
 * Most steps after `enter_private_profile` test `context_`, which that call alone fills, so it has
 * to come before `data_root`, `support_folder`, `configure`, `trace` and `attach_probe`. Without a
 * context, `configure`, `trace` and `attach_probe` do nothing. `configure` also leaves the job
 * body holder that `attach_probe` later hands to the phase checks.
 */
#include "desktop/qualification_launch.hpp"

#include <cstdlib>
#include <utility>

#include "desktop/owned_window_pointer.hpp"
#include "desktop/probe_window_adapter.hpp"
#include "desktop/window/main_window.hpp"
#include "qualification/launch_modes.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/launch_probes.hpp"
#include "qualification/persistence_check.hpp"
#include "qualification/request_trace.hpp"
#include "qualification/smoke_profile.hpp"
#include "server/application_factory.hpp"
#include "server/job_worker.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;
using qualification::QualificationMode;

QualificationLaunch::QualificationLaunch(const storage::EnvironmentMap& environment)
    : switches_(qualification::read_qualification_switches(environment)) {}

// Runs the ordered teardown even when the launcher left early. A second `release` changes nothing,
// because resetting an empty pointer has no effect.
QualificationLaunch::~QualificationLaunch() { release(); }

bool QualificationLaunch::reports_without_dialogs() const noexcept {
  return qualification::is_smoke_launch(switches_.mode);
}

bool QualificationLaunch::receipt_only() const noexcept { return switches_.mode == QualificationMode::webview2; }

void QualificationLaunch::write_receipt() { qualification::write_webview2_receipt(switches_); }

void QualificationLaunch::enter_private_profile(storage::EnvironmentMap& environment) {
  if (!qualification::is_visible_probe(switches_.mode)) return;
  // A visible mode can still come back without a context; the launch then goes on with `context_`
  // empty and the environment untouched.
  auto context = qualification::packaged_launch_context(switches_.mode_text, switches_.smoke_root, environment);
  if (!context) return;
  context_ = std::make_unique<qualification::PackagedLaunchContext>(std::move(*context));
  // Each value goes to two places: the process environment for code that calls getenv, and the map
  // for later steps that read `environment`. The last argument, 1, replaces a value already set.
  for (const auto& [name, value] : context_->replacements.environment) {
    ::setenv(name.c_str(), value.c_str(), 1);
    environment[name] = value;
  }
}

std::optional<fs::path> QualificationLaunch::data_root(std::optional<fs::path> chosen) const {
  // With a context the profile is named by the locations file that `configure` sets, so `chosen`
  // passes through and the smoke root is not prepared here.
  if (switches_.smoke_root && !context_) {
    return qualification::prepare_smoke_profile(*switches_.smoke_root, storage::resource_root() / "external_plugins");
  }
  return chosen;
}

fs::path QualificationLaunch::support_folder(const fs::path& standard) const {
  // The context's own root wins over the switch when both are there.
  if (context_) return qualification::smoke_support_root(context_->record->root);
  if (switches_.smoke_root) return qualification::smoke_support_root(*switches_.smoke_root);
  return standard;
}

bool QualificationLaunch::windowless() const noexcept { return qualification::is_windowless_check(switches_.mode); }

bool QualificationLaunch::runs_smoke_checks() const noexcept {
  return qualification::runs_smoke_report(switches_.mode);
}

void QualificationLaunch::configure(server::AppOptions& options, const std::shared_ptr<server::TessaryApp*>& app) {
  if (!context_) return;
  // The pointer names the profile's folders; the account and the settings
  // keep their credentials in the fixture store, and the account service is
  // the fixture one (unless the mode keeps the user's own).
  options.locations_file = context_->record->pointer;
  options.account_secret_store = context_->replacements.secret_store;
  options.account_http_client = context_->replacements.account_client;
  options.legacy_scaffold_source = context_->replacements.legacy_source;
  if (context_->record->combined_phase) {
    // The options are filled before the application exists, so the worker captures the shared slot
    // and reads it when it needs the services. While the slot is still null it gets a null pointer
    // instead of services.
    job_body_ = std::make_shared<qualification::SwappableJobBody>(
        server::make_job_worker([app]() -> std::shared_ptr<const server::WorkerServices> {
          server::TessaryApp* running = *app;
          return running != nullptr ? running->state().worker_services : nullptr;
        }));
    options.worker = job_body_->body();
  }
}

void QualificationLaunch::trace(server::TessaryApp& app) {
  if (context_) qualification::trace_fixture_requests(app, *context_->record);
}

void QualificationLaunch::begin_warm_up() { warm_up_ = std::make_unique<qualification::SmokeWarmUp>(switches_.mode); }

int QualificationLaunch::run_smoke_checks(server::AppState& state, int port, const std::string& secret,
                                          const fs::path& support) {
  return qualification::run_smoke_checks(state, switches_,
                                         {.service_url = "http://127.0.0.1:" + std::to_string(port),
                                          .port = port,
                                          .launch_secret = secret,
                                          .webview_storage = support / std::string(qualification::WEBVIEW_STORAGE_FOLDER)},
                                         warm_up_.get());
}

void QualificationLaunch::attach_probe(MainWindowSession& window, server::AppState& state,
                                       const storage::EnvironmentMap& environment) {
  if (!context_) return;
  probe_window_ = std::make_unique<ProbeWindowAdapter>(window);
  // Without a shown window `probe_pointer_` stays null, and the checks receive that null.
  if (DesktopWindow* shown = window.window()) probe_pointer_ = std::make_unique<OwnedWindowPointer>(*shown);
  const qualification::LaunchCheckServices checks{
      .state = state, .pointer = probe_pointer_.get(), .job_body = job_body_};
  qualification::ProbeServices services = qualification::probe_services_of(state);
  const std::shared_ptr<qualification::QualificationRecord>& record = context_->record;
  // This mode gets the bundle probe, which takes no phase checks, and returns early since
  // `services` has been moved away.
  if (switches_.mode == QualificationMode::ui_existing_starter) {
    probe_ = qualification::attach_bundle_probe(*probe_window_, std::move(services), record, switches_.report);
    return;
  }
  // An unset variable reads as an empty string, the same as one set to nothing. Only the exact
  // text "1" forces a failure, and any non-empty WAYLAND_DISPLAY turns window capture off.
  const auto value_of = [&](std::string_view name) {
    const auto found = environment.find(std::string(name));
    return found != environment.end() ? found->second : std::string();
  };
  probe_ = qualification::attach_visible_launch_probe(
      *probe_window_, std::move(services), record, switches_.report,
      {.force_failure = value_of(qualification::FORCE_FAILURE_VARIABLE) == "1",
       .checks = qualification::launch_phase_checks(checks, *record, environment),
       // A Wayland session gives no program one window's pixels.
       .capture_window = value_of("WAYLAND_DISPLAY").empty()});
}

void QualificationLaunch::page_loaded() {
  // A load can finish while no probe is attached, as in an ordinary launch; it is then ignored.
  if (probe_window_) probe_window_->loaded();
}

void QualificationLaunch::stop_probe() {
  if (probe_) probe_->stop();
}

void QualificationLaunch::release() noexcept {
  // The probe was built on references to the adapter and the pointer, so it goes before them.
  // `job_body_` and `context_` stay, since the worker and the request trace were given parts of
  // them.
  probe_.reset();
  probe_pointer_.reset();
  probe_window_.reset();
  warm_up_.reset();
}

void QualificationLaunch::write_failure(const std::string& text) const {
  if (qualification::is_visible_probe(switches_.mode)) qualification::write_visible_failure_receipt(switches_, text);
}

}  // namespace tessary::desktop
