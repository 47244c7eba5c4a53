/*
 * Drives a launched window through its page and records the outcome as a JSON receipt on disk. The
 * first loaded event starts one inspection thread, which polls the window's address and evaluates
 * scripts until the root page is ready, gathers results, writes the receipt and then destroys the
 * window. The visible inspection also has a watchdog thread that writes a substitute receipt when
 * the inspection overruns. The threads, the window's event handler and the owner meet in one
 * shared state under a mutex. The window must outlive the probe, because that state holds it by
 * reference.
 */
#include "qualification/launch_probes.hpp"

#include <utility>

#include "account/kiv_account_client.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/receipts.hpp"
#include "server/app_state.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

namespace {

// The longest single evaluation or address read of an inspection.
constexpr std::chrono::milliseconds EVALUATION_LIMIT{5000};
constexpr std::string_view INJECTED_FAILURE_TEXT = "Injected native-window qualification failure";

}  // namespace

// Evaluating this also moves the page on: each poll clicks the enabled primary onboarding button,
// one step at a time, until the account entry buttons or the acknowledge step appear. The panel is
// queried again afterwards because the click may have replaced or removed it. A boot screen that
// is merely the presentation cover does not count as loading.
const std::string_view SNAPSHOT_SCRIPT = R"JS((() => {
  const panel = document.querySelector('.onboarding-modal');
  if (panel) {
    const entry = panel.querySelector('.kiv-account-entry-actions button');
    const primary = panel.querySelector('.onboarding-footer .onboarding-primary');
    if (!entry && !panel.classList.contains('is-acknowledge-step') && primary && !primary.disabled) primary.click();
  }
  const shown = document.querySelector('.onboarding-modal');
  const heading = shown ? shown.querySelector('h2') : null;
  return {
    shell: document.querySelector('.tessary-shell') !== null,
    loading: Array.from(document.querySelectorAll('.boot-screen'))
                  .some((element) => !element.classList.contains('startup-presentation-cover')),
    onboardingClass: shown ? String(shown.className) : '',
    title: heading ? heading.textContent.trim() : '',
    resources: performance.getEntriesByType('resource').map((entry) => {
      let path = entry.name;
      try { path = new URL(entry.name).pathname; } catch (error) {}
      return {path, duration: Math.round(entry.duration)};
    }),
  };
})())JS";

// The same readiness test as in the snapshot, but without the click, so the bundle inspection
// leaves onboarding as it finds it.
const std::string_view SHELL_READY_SCRIPT = R"JS((() =>
  document.querySelector('.tessary-shell') !== null &&
  !Array.from(document.querySelectorAll('.boot-screen'))
        .some((element) => !element.classList.contains('startup-presentation-cover')))())JS";

// The holder is private to the probe and this script.
const std::string_view BUNDLE_RESULT_SCRIPT = "(window.__kivBundleQualification ?? null)";

// Returns true at once while the import and the workflows go on in the page, since a single
// evaluation is limited to EVALUATION_LIMIT. The outcome replaces the pending marker later, and a
// rejection is turned into an object with ok false and one error, so the poll sees an end either
// way.
std::string bundle_start_script() {
  return R"JS((() => {
  window.__kivBundleQualification = {pending: true};
  const request = async (path, options = {}) => {
    const init = {method: options.method || 'GET', credentials: 'same-origin'};
    if (options.body !== undefined) {
      init.body = JSON.stringify(options.body);
      init.headers = {'Content-Type': 'application/json'};
    }
    const response = await fetch(path, init);
    if (!response.ok) throw new Error(`Qualification request failed: ${path} HTTP ${response.status}`);
    return response.json();
  };
  const decodePreview = (url) => new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => (image.decode ? image.decode() : Promise.resolve()).then(resolve, reject);
    image.onerror = () => reject(new Error(`Preview did not decode: ${url}`));
    image.src = url;
  });
  import(')JS" +
         std::string(BUNDLE_MODULE_PATH) + R"JS(')
    .then((module) => module.qualifyBundledWorkflows({request, decodePreview}))
    .then((result) => { window.__kivBundleQualification = result; },
          (error) => { window.__kivBundleQualification = {ok: false, errors: [String(error && error.message || error)]}; });
  return true;
})())JS";
}

// Each function holds its own shared pointer to the client, so the services stay usable without
// referring back to `state`. A missing client is refused here rather than at the first call.
ProbeServices probe_services_of(server::AppState& state) {
  std::shared_ptr<account::KivAccountClient> client = state.kiv_account_client;
  if (!client) throw RuntimeError("Kiv's account client is not ready for its qualification probe.");
  return ProbeServices{.account_enabled = [client] { return client->enabled(); },
                       .account_connected = [client] { return client->connected(); },
                       .download_managed_fixture =
                           [client](const fs::path& folder) {
                             return client->download_managed_output("packaged-fixture", "text/plain", folder);
                           }};
}

// Replaces any receipt already there, including one from the watchdog, so a late inspection has
// the last word. The written mark is set after the replacement: if that throws, write_if_absent
// may still try.
void ProbeReceipt::write_final(const Json& receipt) {
  std::lock_guard lock(mutex_);
  replace_receipt(path_, receipt, ReceiptLayout::indented_in_order);
  written_ = true;
}

// Returns false without touching the disk when something is already at the path. The link itself
// is examined rather than its target, so even a dangling link counts as present.
bool ProbeReceipt::write_if_absent(const Json& receipt) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  if (written_ || fs::exists(fs::symlink_status(path_, error))) return false;
  replace_receipt(path_, receipt, ReceiptLayout::single_line_sorted);
  written_ = true;
  return true;
}

// The mutex guards the flags, the progress and the inspection's thread handle; the receipt has a
// lock of its own, so writing it does not hold up stop or a loaded event.
struct LaunchProbe::Shared {
  Shared(ProbeWindow& window, ProbeServices services, std::shared_ptr<QualificationRecord> record, fs::path receipt)
      : window(window), services(std::move(services)), record(std::move(record)), receipt(std::move(receipt)) {}

  ProbeWindow& window;
  ProbeServices services;
  std::shared_ptr<QualificationRecord> record;
  ProbeReceipt receipt;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  // A loaded event since the inspection last looked: it looks again at once.
  bool poked = false;
  // Set once and not cleared again, which limits a probe to one inspection however often the page
  // loads.
  bool inspection_started = false;
  bool inspection_finished = false;
  std::thread inspection;
  // Stays empty for a bundle probe, hence the joinable test before it is joined.
  std::thread watchdog;
  // The receipt as the inspection has it so far, for the watchdog.
  Json progress;

  // Sleeps `pause`, or less when stopped; false once stopped.
  bool pause(std::chrono::milliseconds pause) {
    // A poke that arrived before the wait ends it immediately. Clearing the flag afterwards makes
    // one load shorten one pause, not all later ones.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, pause, [&] { return stopped || poked; });
    poked = false;
    return !stopped;
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  void publish(const Json& receipt) {
    std::lock_guard lock(mutex);
    progress = receipt;
  }
  // Wakes both the watchdog, which then leaves without writing, and a caller in wait_finished.
  void finished() {
    std::lock_guard lock(mutex);
    inspection_finished = true;
    wake.notify_all();
  }
  // Starts the inspection on the first loaded event only.
  void start_once(std::function<void()> inspect) {
    std::lock_guard lock(mutex);
    if (inspection_started) {
      // A later load (the root page after the bootstrap one) wakes the poll.
      poked = true;
      wake.notify_all();
      return;
    }
    // Checked under the lock that stop takes, so no inspection can start after a stop and the
    // destructor needs to look at the thread handle just once.
    if (stopped) return;
    inspection_started = true;
    inspection = std::thread(std::move(inspect));
  }
};

namespace {

// Cuts host, query and fragment away: a host followed by /a/b?x=1 gives /a/b, and a host with
// nothing after it gives "/". Text without a scheme separator gives an empty string, which never
// equals "/", so the inspections go on waiting.
std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return "/";
  const auto end = url.find_first_of("?#", slash);
  return url.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

// Both fragments must occur in the message. A script refused on the bootstrap page means the root
// page has not arrived yet, so it is retried; any other evaluation error ends the inspection.
bool bootstrap_refusal(const std::string& error) {
  return error.find("session/bootstrap") != std::string::npos && error.find("unsafe-eval") != std::string::npos;
}

// Past the deadline this is zero, never negative.
std::chrono::milliseconds left_until(ProbeDeadline deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now()), 0ms);
}

// Evaluates within the deadline. Nothing for a refusal of the bootstrap
// page (counted); RuntimeError for any other error.
std::optional<Json> evaluate_counting(ProbeWindow& window, std::string_view script, ProbeDeadline deadline,
                                      Json& receipt) {
  // The limit lies between 1 and 5000 ms: with 12000 ms left it is 5000, with 800 left it is 800,
  // and with nothing left it is 1.
  const ProbeOutcome outcome =
      window.evaluate(std::string(script), std::min(EVALUATION_LIMIT, std::max(left_until(deadline), 1ms)));
  if (outcome.error) {
    if (!bootstrap_refusal(*outcome.error)) throw RuntimeError(*outcome.error);
    receipt["bootstrap_retries"] = receipt.value("bootstrap_retries", 0) + 1;
    return std::nullopt;
  }
  // A script that yields no value becomes JSON null, which callers can tell apart from the empty
  // optional that means "try again".
  return outcome.value.value_or(Json(nullptr));
}

// `errors` must be an array here; pushing onto a string or an object throws.
void append_error(Json& receipt, std::string_view text) { receipt["errors"].push_back(std::string(text)); }

// The picture takes the receipt's name with another extension, so run.json gets run.png next to
// it. A failed capture throws and thereby fails the inspection.
void capture_beside(ProbeWindow& window, const fs::path& receipt_path, Json& receipt) {
  fs::path image = receipt_path;
  image.replace_extension(".png");
  if (const auto failure = window.capture(image, EVALUATION_LIMIT)) {
    throw RuntimeError("The Kiv window could not be captured: " + *failure);
  }
  receipt["screenshot"] = image.filename().string();
}

// Runs on the inspection thread. An exception inside the loop becomes an entry in `errors`, so a
// failed run still goes on to write its receipt and close the window.
void run_visible_inspection(LaunchProbe::Shared& shared, const VisibleProbeOptions& options) {
  QualificationRecord& record = *shared.record;
  const ProbeDeadline deadline = ProbeClock::now() + options.timeout;
  Json receipt = Json{{"mode", record.mode}, {"ok", false}, {"errors", Json::array()}};
  try {
    while (!shared.is_stopped() && ProbeClock::now() < deadline) {
      receipt["last_path"] = path_of(shared.window.url(std::min(EVALUATION_LIMIT, left_until(deadline))));
      // Published before the evaluation, which may block, so that the watchdog can report the last
      // path reached.
      shared.publish(receipt);
      if (receipt["last_path"] != "/") {
        shared.pause(options.poll);
        continue;
      }
      const std::optional<Json> snapshot = evaluate_counting(shared.window, SNAPSHOT_SCRIPT, deadline, receipt);
      if (!snapshot) {
        shared.pause(options.poll);
        continue;
      }
      receipt["last_snapshot"] = *snapshot;
      shared.publish(receipt);
      // Missing keys read as null, so both must be present with exactly these values; a snapshot
      // without `loading` is not ready.
      const bool ready = snapshot->is_object() && snapshot->value("shell", Json()) == true &&
                         snapshot->value("loading", Json()) == false;
      // Fails only once the page is ready, so the whole path up to that point has really run. `ok`
      // stays false, and the check after the loop therefore adds NOT_READY_TEXT as a second error.
      if (ready && options.force_failure) {
        append_error(receipt, INJECTED_FAILURE_TEXT);
        break;
      }
      if (ready) {
        receipt["snapshot"] = *snapshot;
        receipt["account_enabled"] = shared.services.account_enabled();
        receipt["connected"] = shared.services.account_connected();
        receipt["credential_store"] = record.credential_store;
        // The first picture is taken before the checks can change the page. A combined phase takes
        // another after them, under the same file name.
        if (options.capture_window) capture_beside(shared.window, shared.receipt.path(), receipt);
        for (const PhaseCheck& check : options.checks) check.run(shared.window, record, deadline, receipt);
        if (options.capture_window && record.combined_phase) {
          capture_beside(shared.window, shared.receipt.path(), receipt);
        }
        if (record.mode == "ui-connected") {
          const Json download = shared.services.download_managed_fixture(record.root / "Delivery");
          receipt["managed_fixture"] =
              Json{{"validated", download.contains("sha256") && download["sha256"].is_string()},
                   {"byte_count", download.value("byte_count", Json(nullptr))}};
        }
        // Set last, so a check, capture or download that throws cannot leave a passing receipt.
        receipt["ok"] = true;
        break;
      }
      shared.pause(options.poll);
    }
    if (receipt["ok"] != true) append_error(receipt, NOT_READY_TEXT);
  } catch (const std::exception& error) {
    receipt["ok"] = false;
    append_error(receipt, error.what());
  }
  // Read outside the try block, so values the checks stored before a failure still reach the
  // receipt. Extras under other names are not copied.
  const Json extras = record.extras();
  for (const char* name : {"combined_reopen_wait", "creative_timing"}) {
    if (extras.contains(name)) receipt[name] = extras[name];
  }
  receipt["requests"] = record.requests();
  receipt["local_requests"] = record.local_requests();
  receipt["profile"] = record.root.string();
  try {
    shared.receipt.write_final(receipt);
  } catch (const std::exception& error) {
    // Logged rather than rethrown: an exception leaving a thread's function would end the process,
    // and the window must still be closed.
    core::log_error(std::string("The qualification receipt could not be written: ") + error.what());
  }
  // Comes after the write, so whoever reacts to the window closing finds the receipt already in
  // place unless writing failed.
  shared.window.destroy();
}

// Sleeps for the whole budget and leaves silently if the probe is stopped or the inspection
// finishes first. The progress is copied under the lock and written after releasing it.
void run_watchdog(LaunchProbe::Shared& shared, std::chrono::milliseconds budget) {
  Json receipt;
  {
    std::unique_lock lock(shared.mutex);
    if (shared.wake.wait_for(lock, budget, [&] { return shared.stopped || shared.inspection_finished; })) return;
    // Progress is still null when no page has loaded, so a minimal receipt stands in.
    receipt = shared.progress.is_object() ? shared.progress : Json{{"mode", shared.record->mode}, {"ok", false}};
  }
  receipt["ok"] = false;
  receipt["errors"] = Json::array({WATCHDOG_TEXT});
  try {
    shared.receipt.write_if_absent(receipt);
  } catch (const std::exception& error) {
    core::log_error(std::string("The qualification receipt could not be written: ") + error.what());
  }
  shared.window.destroy();
}

// Works in two stages: wait for the shell and start the page's script, then poll its holder until
// the result is no longer pending.
void run_bundle_inspection(LaunchProbe::Shared& shared, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds poll) {
  QualificationRecord& record = *shared.record;
  const ProbeDeadline deadline = ProbeClock::now() + timeout;
  Json receipt =
      Json{{"mode", "ui-existing-starter"}, {"ok", false}, {"fresh_sign_in", "pending"}, {"errors", Json::array()}};
  try {
    bool started = false;
    while (!shared.is_stopped() && ProbeClock::now() < deadline) {
      if (path_of(shared.window.url(std::min(EVALUATION_LIMIT, left_until(deadline)))) != "/") {
        shared.pause(poll);
        continue;
      }
      if (!started) {
        const auto ready = evaluate_counting(shared.window, SHELL_READY_SCRIPT, deadline, receipt);
        if (ready && *ready == true) {
          const auto begun = evaluate_counting(shared.window, bundle_start_script(), deadline, receipt);
          // Stays false after a bootstrap refusal, so the next poll tests readiness and starts the
          // script again.
          started = begun && *begun == true;
        }
      } else {
        const auto result = evaluate_counting(shared.window, BUNDLE_RESULT_SCRIPT, deadline, receipt);
        // A null holder is not an object and keeps the poll going; an object without `pending`
        // counts as finished.
        if (result && result->is_object() && result->value("pending", Json()) != true) {
          // The page's result overwrites the initial values, and this is the one way `ok` becomes
          // true.
          for (const auto& [key, value] : result->items()) receipt[key] = value;
          break;
        }
      }
      shared.pause(poll);
    }
    if (receipt["ok"] != true) {
      // The copied result may have put something other than an array here, for example a string,
      // and appending to that would throw.
      if (!receipt["errors"].is_array()) receipt["errors"] = Json::array();
      append_error(receipt, BUNDLE_FAILED_TEXT);
    }
  } catch (const std::exception& error) {
    if (!receipt["errors"].is_array()) receipt["errors"] = Json::array();
    append_error(receipt, error.what());
  }
  // The profile, account state and local requests are filled in after the copy, so they win over
  // keys of the same name in the page's result.
  receipt["profile"] = record.root.string();
  try {
    receipt["account_enabled"] = shared.services.account_enabled();
  } catch (const std::exception&) {
    receipt["account_enabled"] = false;
  }
  receipt["local_requests"] = record.local_requests();
  try {
    shared.receipt.write_final(receipt);
  } catch (const std::exception& error) {
    core::log_error(std::string("The qualification receipt could not be written: ") + error.what());
  }
  shared.window.destroy();
}

}  // namespace

// The probe must not be destroyed on its own inspection thread, which would then join itself.
// Stopping cuts pauses short but does not interrupt a window call in progress, so the join may
// wait for that call to return.
LaunchProbe::~LaunchProbe() {
  stop();
  if (shared_->watchdog.joinable()) shared_->watchdog.join();
  std::thread inspection;
  {
    std::lock_guard lock(shared_->mutex);
    inspection = std::move(shared_->inspection);
  }
  // Joined without the mutex, because the inspection takes it in pause, publish and finished;
  // holding it here would deadlock.
  if (inspection.joinable()) inspection.join();
}

void LaunchProbe::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  shared_->wake.notify_all();
}

// True at once when no inspection has started, so it does not mean that a receipt exists. False
// means the limit passed first.
bool LaunchProbe::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->wake.wait_for(lock, limit,
                                [&] { return !shared_->inspection_started || shared_->inspection_finished; });
}

std::unique_ptr<LaunchProbe> attach_visible_launch_probe(ProbeWindow& window, ProbeServices services,
                                                         std::shared_ptr<QualificationRecord> record,
                                                         const std::optional<fs::path>& receipt,
                                                         VisibleProbeOptions options) {
  if (!receipt) throw ValueError("Visible qualification requires a report destination");
  auto probe = std::unique_ptr<LaunchProbe>(new LaunchProbe());
  probe->shared_ = std::make_shared<LaunchProbe::Shared>(window, std::move(services), std::move(record), *receipt);
  // The window keeps the handler, possibly for longer than the probe lives. With a weak pointer, a
  // loaded event after the probe is gone does nothing.
  const std::weak_ptr<LaunchProbe::Shared> weak = probe->shared_;
  const auto shared_options = std::make_shared<VisibleProbeOptions>(std::move(options));
  window.on_loaded([weak, shared_options] {
    if (const auto shared = weak.lock()) {
      // A plain pointer is enough for the thread, since the destructor joins it before letting go
      // of the shared state.
      LaunchProbe::Shared* raw = shared.get();
      raw->start_once([raw, shared_options] {
        run_visible_inspection(*raw, *shared_options);
        raw->finished();
      });
    }
  });
  LaunchProbe::Shared* raw = probe->shared_.get();
  const auto budget = shared_options->timeout + shared_options->watchdog_grace;
  // Starts now rather than at the first load, so a window that never loads is still reported. The
  // inspection's own timeout counts from the load: with a timeout of 60 s, a grace of 10 s and a
  // load after 15 s, the watchdog acts at 70 s, before the inspection's deadline at 75 s.
  raw->watchdog = std::thread([raw, budget] { run_watchdog(*raw, budget); });
  return probe;
}

std::unique_ptr<LaunchProbe> attach_bundle_probe(ProbeWindow& window, ProbeServices services,
                                                 std::shared_ptr<QualificationRecord> record,
                                                 const std::optional<fs::path>& receipt,
                                                 std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  if (!receipt) throw ValueError("Bundle qualification needs a report destination");
  auto probe = std::unique_ptr<LaunchProbe>(new LaunchProbe());
  probe->shared_ = std::make_shared<LaunchProbe::Shared>(window, std::move(services), std::move(record), *receipt);
  const std::weak_ptr<LaunchProbe::Shared> weak = probe->shared_;
  // The timeout starts with the first loaded event, and no watchdog runs beside this inspection,
  // so a receipt is written only once a page has loaded.
  window.on_loaded([weak, timeout, poll] {
    if (const auto shared = weak.lock()) {
      LaunchProbe::Shared* raw = shared.get();
      raw->start_once([raw, timeout, poll] {
        run_bundle_inspection(*raw, timeout, poll);
        raw->finished();
      });
    }
  });
  return probe;
}

}  // namespace tessary::qualification
