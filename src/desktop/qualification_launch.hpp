// qualification_launch.hpp — the smoke and qualification modes, at the
// points of the desktop program's launch where they change it.
//
// `KIV_SMOKE_TEST` and its companions (qualification/qualification_mode.hpp)
// are read once, with the environment, before anything starts; a launch with
// none of them never enters a mode. "webview2" writes its receipt before the
// lock and ends; with `KIV_SMOKE_ROOT` the profile is the smoke profile under
// it and the support folder `<root>/Desktop Support`; "1", "persistence" and
// "nodes" run the smoke checks once the service is ready instead of opening
// the window or printing the address, exit 2 when the node report failed,
// and stop as after a stop signal. The visible modes ("ui-fresh",
// "ui-connected", "ui-existing-starter") enter their private profile first
// (qualification/launch_probe_context.hpp), set its environment values before
// the display opens, trace every request, and attach their probe to the
// window, which closes it once the receipt is written; a start that fails
// before that writes the failure receipt and exits 1, without a dialog.
// Every other value starts normally.
//
// The launcher calls these on its main thread, in its order; what they raise
// is an ordinary start-up failure. Teardown has an order of its own:
// `release` (the probe before the window goes, the warm-up before the
// service's state) comes before the application goes, and the object itself
// (the record the request trace writes to) after it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qualification/qualification_mode.hpp"

namespace tessary::server {
struct AppOptions;
struct AppState;
class TessaryApp;
}  // namespace tessary::server
namespace tessary::qualification {
class PackagedLaunchContext;
class SmokeWarmUp;
class SwappableJobBody;
class LaunchProbe;
}  // namespace tessary::qualification

namespace tessary::desktop {

class MainWindowSession;
class ProbeWindowAdapter;
class OwnedWindowPointer;

class QualificationLaunch {
 public:
  explicit QualificationLaunch(const storage::EnvironmentMap& environment);
  ~QualificationLaunch();
  QualificationLaunch(const QualificationLaunch&) = delete;
  QualificationLaunch& operator=(const QualificationLaunch&) = delete;

  const qualification::QualificationSwitches& switches() const noexcept { return switches_; }
  // Any mode at all: failures go to stderr and the receipts, never a dialog.
  bool reports_without_dialogs() const noexcept;
  // "webview2": the launch is its receipt alone.
  bool receipt_only() const noexcept;
  void write_receipt();
  // A visible mode enters its private profile: its environment values are
  // set in the process and in `environment` (before the display opens and
  // before any thread of ours; never restored, the process ends with the
  // launch). Nothing in other modes.
  void enter_private_profile(storage::EnvironmentMap& environment);
  // The profile folder: the smoke profile under `KIV_SMOKE_ROOT`, prepared
  // now, else `chosen`.
  std::optional<std::filesystem::path> data_root(std::optional<std::filesystem::path> chosen) const;
  // The support folder of a mode's profile, else `standard`.
  std::filesystem::path support_folder(const std::filesystem::path& standard) const;
  bool has_smoke_root() const noexcept { return switches_.smoke_root.has_value(); }
  // The modes whose checks stand in for the window.
  bool windowless() const noexcept;
  bool runs_smoke_checks() const noexcept;

  // The application's options of a visible mode (its profile pointer, its
  // fixture stores and account service, the swappable job body of a
  // combined phase). `app` is the application once built.
  void configure(server::AppOptions& options, const std::shared_ptr<server::TessaryApp*>& app);
  // Before the application's chain is taken: every request is traced.
  void trace(server::TessaryApp& app);
  // The smoke checks' slow parts, begun as soon as threads may start.
  void begin_warm_up();
  // The smoke checks in place of the window; their exit code.
  int run_smoke_checks(server::AppState& state, int port, const std::string& secret,
                       const std::filesystem::path& support);
  // A visible mode's probe, attached to the shown window before its loop.
  void attach_probe(MainWindowSession& window, server::AppState& state, const storage::EnvironmentMap& environment);
  // Every finished load of the window, on the main thread.
  void page_loaded();
  // Once the window loop returned normally.
  void stop_probe();
  // The probe and the warm-up go (see the top of this file).
  void release() noexcept;

  // A visible mode's failed start: its failure receipt.
  void write_failure(const std::string& text) const;

 private:
  qualification::QualificationSwitches switches_;
  std::unique_ptr<qualification::PackagedLaunchContext> context_;
  std::unique_ptr<qualification::SmokeWarmUp> warm_up_;
  // A combined phase swaps the queue's job body for a moment; the queue is
  // handed this holder's delegating body.
  std::shared_ptr<qualification::SwappableJobBody> job_body_;
  std::unique_ptr<ProbeWindowAdapter> probe_window_;
  std::unique_ptr<OwnedWindowPointer> probe_pointer_;
  std::unique_ptr<qualification::LaunchProbe> probe_;
};

}  // namespace tessary::desktop
