// launch_probes.hpp — the probes that watch a visible qualification launch.
//
// `attach_visible_launch_probe` ("ui-fresh", "ui-connected") waits until the
// window has left the bootstrap address and shows the application shell,
// advancing onboarding one step per poll without acknowledging terms, runs
// the launch's phase checks, fetches the fixture managed output through the
// real account client (connected), captures the Kiv window beside the
// receipt, writes the receipt and destroys the window, which ends the launch.
// A watchdog writes its own receipt and destroys the window when the page
// never gets that far. `attach_bundle_probe` ("ui-existing-starter") starts
// the page's own qualification module for the shipped workflows instead and
// records its result.
//
// Threads: the inspection (started by the first loaded event only) and the
// watchdog are threads of the probe; the receipt is written under one mutex
// through a temporary and a rename, and the window is destroyed through the
// window's own idempotent, non-waiting destroy. Every page evaluation is
// bounded, so a probe thread never waits on a window whose loop has ended.
// The launcher calls `stop` once its window loop returned; the probe object
// joins its threads when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.hpp"
#include "qualification/page_helpers.hpp"
#include "qualification/probe_window.hpp"

namespace tessary::server {
struct AppState;
}  // namespace tessary::server

namespace tessary::qualification {

struct QualificationRecord;
class NativePointerWindow;
class SwappableJobBody;

inline constexpr std::chrono::seconds VISIBLE_PROBE_TIMEOUT{90};
inline constexpr std::chrono::seconds CREATIVE_PROBE_TIMEOUT{150};
inline constexpr std::chrono::seconds BUNDLE_PROBE_TIMEOUT{120};
inline constexpr std::chrono::seconds WATCHDOG_GRACE{5};
inline constexpr std::chrono::milliseconds PROBE_POLL{250};

inline constexpr std::string_view FORCE_FAILURE_VARIABLE = "KIV_UI_PROBE_FORCE_FAILURE";
inline constexpr std::string_view POSE_CHECK_VARIABLE = "KIV_UI_POSE_PERSISTENCE_CHECK";
// The SHA-256 the saved Pose check expects of its fixture file.
inline constexpr std::string_view POSE_FIXTURE_DIGEST_VARIABLE = "KIV_UI_POSE_PERSISTENCE_FIXTURE_SHA256";
inline constexpr std::string_view BUNDLE_MODULE_PATH = "/static/bundled_workflow_qualification.mjs";
inline constexpr std::string_view NOT_READY_TEXT = "Native WebView did not become ready before the deadline";
inline constexpr std::string_view WATCHDOG_TEXT = "Native WebView load event timed out";
inline constexpr std::string_view BUNDLE_FAILED_TEXT = "Packaged bundled-workflow qualification did not pass";

// What the probe reads of the running application.
struct ProbeServices {
  std::function<bool()> account_enabled;
  std::function<bool()> account_connected;
  // Downloads run "packaged-fixture"'s managed output ("text/plain") into
  // the folder; the client's download record.
  std::function<core::Json(const std::filesystem::path& folder)> download_managed_fixture;
};
ProbeServices probe_services_of(server::AppState& state);

// One check run once the shell is ready: it may add fields to the receipt
// and raises to fail the launch. Checks written elsewhere are added to the
// list the launcher hands over, in their order.
struct PhaseCheck {
  std::string name;
  std::function<void(ProbeWindow& window, QualificationRecord& record, ProbeDeadline deadline, core::Json& receipt)>
      run;
};

// What the checks of a launch reach besides the page.
struct LaunchCheckServices {
  server::AppState& state;
  // The window's own pointer input (native_drag.hpp); null without one.
  NativePointerWindow* pointer = nullptr;
  // The job queue's body as the launcher handed it to the application
  // (combined phases only; null otherwise).
  std::shared_ptr<SwappableJobBody> job_body;
};

// The checks a ready launch runs, in order, for its mode, phase and
// switches (phase_checks.cpp keeps the list), over the running
// application's stores. RuntimeError when a check needs a service the
// launch did not give.
std::vector<PhaseCheck> launch_phase_checks(const LaunchCheckServices& services, const QualificationRecord& record,
                                            const std::map<std::string, std::string>& environment);

struct VisibleProbeOptions {
  std::chrono::milliseconds timeout = VISIBLE_PROBE_TIMEOUT;
  std::chrono::milliseconds poll = PROBE_POLL;
  std::chrono::milliseconds watchdog_grace = WATCHDOG_GRACE;
  // `KIV_UI_PROBE_FORCE_FAILURE` was "1".
  bool force_failure = false;
  std::vector<PhaseCheck> checks = {};
  // Capture the window beside the receipt (`screenshot`); off where the
  // display cannot give one window's pixels (Wayland).
  bool capture_window = true;
};

// Receipt writes shared by a probe's threads: one mutex, written whole
// through a temporary and a rename.
class ProbeReceipt {
 public:
  explicit ProbeReceipt(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }
  // The final receipt, indented by 2, replacing whatever is there.
  void write_final(const core::Json& receipt);
  // The watchdog's one-line receipt, only while nothing was written yet;
  // true when it wrote.
  bool write_if_absent(const core::Json& receipt);

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  bool written_ = false;
};

class LaunchProbe {
 public:
  ~LaunchProbe();  // stops and joins
  // Sets the stop signal; never waits.
  void stop();
  // Waits until the inspection (if one started) has ended, at most `limit`.
  bool wait_finished(std::chrono::milliseconds limit);

  struct Shared;

 private:
  friend std::unique_ptr<LaunchProbe> attach_visible_launch_probe(ProbeWindow&, ProbeServices,
                                                                  std::shared_ptr<QualificationRecord>,
                                                                  const std::optional<std::filesystem::path>&,
                                                                  VisibleProbeOptions);
  friend std::unique_ptr<LaunchProbe> attach_bundle_probe(ProbeWindow&, ProbeServices,
                                                          std::shared_ptr<QualificationRecord>,
                                                          const std::optional<std::filesystem::path>&,
                                                          std::chrono::milliseconds, std::chrono::milliseconds);
  std::shared_ptr<Shared> shared_;
};

// ValueError "Visible qualification requires a report destination" without
// a receipt path. Call before the window loop starts.
std::unique_ptr<LaunchProbe> attach_visible_launch_probe(ProbeWindow& window, ProbeServices services,
                                                         std::shared_ptr<QualificationRecord> record,
                                                         const std::optional<std::filesystem::path>& receipt,
                                                         VisibleProbeOptions options = {});

// ValueError "Bundle qualification needs a report destination" without one.
std::unique_ptr<LaunchProbe> attach_bundle_probe(ProbeWindow& window, ProbeServices services,
                                                 std::shared_ptr<QualificationRecord> record,
                                                 const std::optional<std::filesystem::path>& receipt,
                                                 std::chrono::milliseconds timeout = BUNDLE_PROBE_TIMEOUT,
                                                 std::chrono::milliseconds poll = PROBE_POLL);

// The page scripts, for tests that run them in a real page.
extern const std::string_view SNAPSHOT_SCRIPT;
extern const std::string_view SHELL_READY_SCRIPT;
std::string bundle_start_script();
extern const std::string_view BUNDLE_RESULT_SCRIPT;

}  // namespace tessary::qualification
