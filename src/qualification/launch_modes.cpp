/*
 * Writes the receipts and runs the checks of the special launch modes. run_smoke_checks first has
 * the smoke report written and, in nodes mode, a node report in the same folder whose "ok" decides
 * the exit code. SmokeWarmUp overlaps slow loading with that work: its constructor starts the
 * video thread, and the before_health callback starts the network thread and then waits on the
 * shared future. The callback holds a raw pointer, so the warm-up has to outlive the call.
 */
#include "qualification/launch_modes.hpp"

#include <pthread.h>

#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "media/video_tool_report.hpp"
#include "models/tensor_runtime.hpp"
#include "qualification/node_report.hpp"
#include "qualification/receipts.hpp"
#include "qualification/smoke_report.hpp"
#include "qualification/smoke_services.hpp"

namespace tessary::qualification {

void write_webview2_receipt(const QualificationSwitches& switches) {
  if (!switches.report) throw ValueError("WebView2 verification needs a report path.");
  replace_receipt(*switches.report, core::Json{{"webview2_version", nullptr}}, ReceiptLayout::single_line_sorted);
}

void write_visible_failure_receipt(const QualificationSwitches& switches, std::string_view detail) {
  if (!switches.report) return;
  try {
    replace_receipt(*switches.report, core::Json{{"ok", false}, {"errors", core::Json::array({detail})}},
                    ReceiptLayout::indented_sorted);
  } catch (const Error&) {
    // The start-up failure is reported either way; a receipt that cannot be
    // written leaves none rather than a partial one.
  }
}

int run_smoke_checks(server::AppState& state, const QualificationSwitches& switches, const SmokeLaunch& launch,
                     SmokeWarmUp* warm_up) {
  if (!switches.report) throw ValueError("Packaged smoke verification needs a report path.");
  const SmokeServices services = smoke_services_of(state);
  packaged_smoke_report(services, launch.service_url, *switches.report,
                        SmokeReportOptions{.webview_storage = launch.webview_storage,
                                           .port = launch.port,
                                           .launch_secret = launch.launch_secret,
                                           .restore_notify_sound = !switches.smoke_root.has_value(),
                                           .before_health = [warm_up] {
                                             if (warm_up == nullptr) return;
                                             warm_up->begin_networks();
                                             warm_up->wait_for_video_tools();
                                           }});
  if (switches.mode != QualificationMode::nodes) return 0;
  // A report path of /tmp/a/smoke.json puts the node report in /tmp/a under NODE_REPORT_FILE.
  const std::filesystem::path report = switches.report->parent_path() / std::string(NODE_REPORT_FILE);
  const core::Json nodes = packaged_node_report(
      services, report, NodeReportOptions{.require_bundled_video = switches.require_bundled_video});
  // A report without an "ok" key counts as failed.
  if (nodes.value("ok", false)) return 0;
  // Release tooling reads the report; whoever started the run by hand is
  // told on stderr which checks failed.
  core::log_error("The node checks failed (" + report.string() + "):");
  if (const auto errors = nodes.find("errors"); errors != nodes.end() && errors->is_array()) {
    for (const core::Json& error : *errors) {
      if (error.is_string()) core::log_error("  " + error.get<std::string>());
    }
  }
  return NODE_REPORT_FAILED_EXIT;
}

// video_tools_ is taken from the promise here, so video_tools_known_ must stay declared before it.
SmokeWarmUp::SmokeWarmUp(QualificationMode mode) : video_tools_(video_tools_known_.get_future().share()) {
  if (!runs_smoke_report(mode)) {
    // With no thread to fulfil the promise, it is fulfilled here; otherwise wait_for_video_tools
    // would block for ever.
    video_tools_known_.set_value();
    return;
  }
  // Failures are dropped: the check that needs the part meets them again
  // and reports them.
  video_thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "kiv-smoke-warm");
    try {
      media::capability_report();
    } catch (const std::exception&) {
    }
    // Outside the try block, so a failed capability report releases the waiter too.
    video_tools_known_.set_value();
  });
  networks_wanted_ = mode == QualificationMode::nodes;
}

void SmokeWarmUp::begin_networks() {
  // The thread stays joinable until the destructor, which makes this the once-only test; assigning
  // over a joinable std::thread would end the process.
  if (!networks_wanted_ || networks_thread_.joinable()) return;
  networks_thread_ = std::thread([] {
    ::pthread_setname_np(::pthread_self(), "kiv-smoke-warm");
    try {
      models::load_local_network_definitions();
    } catch (const std::exception&) {
    }
  });
}

void SmokeWarmUp::wait_for_video_tools() { video_tools_.wait(); }

SmokeWarmUp::~SmokeWarmUp() {
  // Destroying a joinable std::thread terminates the process, and the video thread still uses the
  // promise, so both threads finish before the members go.
  if (video_thread_.joinable()) video_thread_.join();
  if (networks_thread_.joinable()) networks_thread_.join();
}

}  // namespace tessary::qualification
