// launch_modes.hpp — what the launcher runs in its smoke and qualification
// modes (qualification_mode.hpp says which mode does what).
//
// The launcher only dispatches: it calls these at the points of its start-up
// the modes name and turns a raised error into its ordinary start-up
// failure (stderr, exit 1). Nothing here writes to stderr or ends the
// process. Called on the launcher's main thread.
#pragma once

#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "qualification/qualification_mode.hpp"

namespace tessary::server {
struct AppState;
}  // namespace tessary::server

namespace tessary::qualification {

// The exit code of a node report that failed.
inline constexpr int NODE_REPORT_FAILED_EXIT = 2;

// Mode "webview2": {"webview2_version": null} (no web-view runtime to ask on
// this system) to the report path. ValueError "WebView2 verification needs a
// report path." without one; the receipt writer's errors.
void write_webview2_receipt(const QualificationSwitches& switches);

// A visible mode's failed start: {"ok": false, "errors": [detail]} to the
// report path when there is one; a receipt that cannot be written is
// skipped (the failure itself is what the caller reports).
void write_visible_failure_receipt(const QualificationSwitches& switches, std::string_view detail);

// The running service, as the smoke checks reach it.
struct SmokeLaunch {
  std::string service_url;  // "http://127.0.0.1:<port>"
  int port = 0;
  std::string launch_secret;
  std::filesystem::path webview_storage;
};

// Modes "1", "persistence" and "nodes", once the service is ready: the smoke
// receipt, then for "nodes" the node report beside it. Returns the exit
// code: NODE_REPORT_FAILED_EXIT when the node report failed, else 0.
// ValueError "Packaged smoke verification needs a report path." without a
// report path; the checks' own errors.
// Work the smoke checks of `mode` will meet, each on a thread of its own
// ("kiv-smoke-warm"): the video tools' capability report, which the health
// document carries and whose first reader pays for a run of each tool,
// begun while the service starts; and for the node report the networks'
// module with the tensor runtime, begun by `begin_networks` when the smoke
// receipt has only the tools and its HTTP reads left, so it loads while the
// receipt waits for the tools. Mapping the tensor runtime holds the dynamic
// loader's lock for a second or so, which stalls any thread that needs that
// lock meanwhile (the service's start-up, the receipt's stores), so it
// begins only once they are done. Both are kept for the process, so the
// checks find them ready. A failure here is dropped: the check meets it again and reports
// it. Start it as early as threads may start (the process's environment and
// signal mask fixed), before the port and the application; the thread is
// joined when the object goes.
class SmokeWarmUp {
 public:
  explicit SmokeWarmUp(QualificationMode mode);
  ~SmokeWarmUp();
  SmokeWarmUp(const SmokeWarmUp&) = delete;
  SmokeWarmUp& operator=(const SmokeWarmUp&) = delete;

  // Returns once the video tools' report is known (at once when nothing was
  // begun), so the health read does not run the tools a second time.
  void wait_for_video_tools();
  // Begins loading the networks' module when the mode's checks need it;
  // once (later calls do nothing).
  void begin_networks();

 private:
  std::promise<void> video_tools_known_;
  std::shared_future<void> video_tools_;
  bool networks_wanted_ = false;
  std::thread video_thread_;
  std::thread networks_thread_;
};

// `warm_up`, when given, begins the networks' module and is waited for
// before the health read.
int run_smoke_checks(server::AppState& state, const QualificationSwitches& switches, const SmokeLaunch& launch,
                     SmokeWarmUp* warm_up = nullptr);

}  // namespace tessary::qualification
