// The probes of a visible launch against a window of the test's own: the
// receipt each way a launch can end, the watchdog, the bundle probe's merge
// of the page's result, and the page helpers' bounds.
#include "qualification/launch_probes.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/kiv_account_client.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/page_helpers.hpp"
#include "qualification/request_trace.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Long enough for a busy machine; the probes end far sooner when they work.
constexpr auto PROBE_WAIT = 120s;
// The fragment is there to be lost: a receipt may show the path "/session/bootstrap" but not
// "#secret".
constexpr std::string_view BOOTSTRAP_ADDRESS = "http://127.0.0.1:9/session/bootstrap#secret";
constexpr std::string_view ROOT_ADDRESS = "http://127.0.0.1:9/";

// The state that the inspection accepts as ready. Setting loading to true in a copy of it is
// enough to keep a launch waiting until its timeout.
Json ready_snapshot() {
  return Json{
      {"shell", true}, {"loading", false}, {"onboardingClass", ""}, {"title", ""}, {"resources", Json::array()}};
}

// A window whose page answers what the test says.
class ScriptedWindow final : public ProbeWindow {
 public:
  // The order matters: a reader held in url() is let go first, then the completion threads are
  // joined. Those threads use this object, so they must end before its members are destroyed.
  ~ScriptedWindow() override {
    release_address();
    for (auto& thread : completions_) thread.join();
  }

  // Serves both kinds of evaluation. For evaluate_with_completion it runs on a separate thread, so
  // whatever a replacement captures must allow that.
  std::function<ProbeOutcome(const std::string& script)> answer = [](const std::string&) {
    return ProbeOutcome{.value = ready_snapshot(), .error = std::nullopt};
  };
  // The counters are atomic because probe threads raise them while the test thread polls or
  // compares them.
  std::atomic<int> destroys{0};
  std::atomic<int> scripts{0};
  // How often the callback is called for each script. With 0 the page never answers, which lets a
  // test reach a deadline without sleeping in the page.
  std::atomic<int> completions_per_call{1};

  void set_address(std::string_view address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }
  // The address read waits until `release_address` (a window that hangs).
  void hold_address() {
    // Must be set before the load event if the inspection is to get stuck on its first address
    // read.
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_address() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  void fire_loaded() {
    // The listeners are copied under the lock and called outside it. A listener that called back
    // into url() or on_loaded() with the lock held would deadlock on this mutex.
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
  }

  // Answers at once on the caller's thread and ignores the time limit, so a slow page has to be
  // acted out by the answer function itself.
  ProbeOutcome evaluate(const std::string& script, std::chrono::milliseconds) override {
    ++scripts;
    return answer(script);
  }
  void evaluate_with_completion(const std::string& script, std::function<void(ProbeOutcome)> done) override {
    ++scripts;
    // The count is read before the thread starts, so a test that changes it afterwards affects
    // later calls only.
    const int count = completions_per_call;
    std::lock_guard lock(mutex_);
    // The callback arrives from another thread, after this call may have returned. The thread is
    // kept so the destructor can join it. With a count of 0 the answer function is not called,
    // though the script is still counted.
    completions_.emplace_back([this, script, done = std::move(done), count] {
      for (int i = 0; i < count; ++i) done(answer(script));
    });
  }
  std::string url(std::chrono::milliseconds) override {
    // Waiting gives up the mutex, without which release_address() could not get in to clear the
    // flag. An address that is not held is returned without waiting.
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_; });
    return address_;
  }
  void on_loaded(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }
  // Only counts the call. The window keeps working afterwards, so a test can see a second close
  // and can let a blocked inspection run on.
  void destroy() override { ++destroys; }
  std::optional<std::string> capture(const fs::path& path, std::chrono::milliseconds) override {
    // A few bytes are enough, since the test only checks that the file exists. An empty result
    // reports that no error occurred.
    test::spit(path, "\x89PNG");
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // The flag, the address, the listeners and the thread list are all used from several threads and
  // changed under mutex_.
  bool held_ = false;
  std::string address_ = std::string(ROOT_ADDRESS);
  std::vector<std::function<void()>> listeners_;
  std::vector<std::thread> completions_;
};

// Sets only the root and the mode. There is no account transport and no request trace unless a
// test adds one.
std::shared_ptr<QualificationRecord> record_at(const fs::path& root, std::string mode) {
  auto record = std::make_shared<QualificationRecord>();
  record->root = root;
  record->mode = std::move(mode);
  return record;
}

// The account is enabled but not connected. The download throws, so a launch in this mode that
// tried to fetch the managed fixture would not pass unnoticed.
ProbeServices offline_services() {
  return {.account_enabled = [] { return true; },
          .account_connected = [] { return false; },
          .download_managed_fixture = [](const fs::path&) -> Json {
            throw RuntimeError("no managed download in this mode");
          }};
}

// Checks the condition before looking at the clock, then again every 10 ms. The watchdog tests use
// it because the event they wait for is the closing of the window, which can come while an
// inspection is still running.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + PROBE_WAIT;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Json receipt_at(const fs::path& path) { return core::parse_json(test::slurp(path)); }

// Runs the successful path from end to end: the real account client against the local service, a
// download, a screenshot, two extra checks, and one receipt that gathers their results.
TEST(VisibleLaunchProbe, AConnectedLaunchFetchesItsManagedFixtureAndCapturesItsWindow) {
  test::TempDir dir;
  auto record = record_at(dir / "ui-connected", "ui-connected");
  // The transport has to exist before the client below, which takes its endpoints and HTTP client
  // from it.
  record->transport = std::make_shared<FixtureAccountTransport>(false);
  auto client = std::make_shared<account::KivAccountClient>(
      account::KivAccountClientOptions{.enabled = true,
                                       .secret_store = std::make_shared<FixtureSecrets>(true),
                                       .endpoints = record->transport->client()->endpoints(),
                                       .client = record->transport->client(),
                                       .fingerprint = std::string(64, 'a')});
  // The callbacks hold the shared pointer by value, so the client lives as long as any copy of the
  // services does.
  ProbeServices services{.account_enabled = [client] { return client->enabled(); },
                         .account_connected = [client] { return client->connected(); },
                         .download_managed_fixture =
                             [client](const fs::path& folder) {
                               return client->download_managed_output("packaged-fixture", "text/plain", folder);
                             }};
  // Something recorded before the launch must come out as a field of its own in the receipt, as
  // checked further down.
  record->set_extra("creative_timing", Json{{"ms", 1}});
  ScriptedWindow window;
  std::vector<std::string> ran;
  VisibleProbeOptions options;
  // The checks run in the order listed and may add fields to the receipt. They capture the local
  // list by reference, so it has to outlive the probe.
  options.checks = {{.name = "first",
                     .run =
                         [&](ProbeWindow&, QualificationRecord&, ProbeDeadline, Json& receipt) {
                           ran.push_back("first");
                           receipt["first_check"] = true;
                         }},
                    {.name = "second", .run = [&](ProbeWindow&, QualificationRecord&, ProbeDeadline, Json&) {
                       ran.push_back("second");
                     }}};
  const fs::path receipt = dir / "ui-connected.json";
  auto probe = attach_visible_launch_probe(window, services, record, receipt, std::move(options));
  window.fire_loaded();
  window.fire_loaded();  // later loaded events start nothing more
  // The probe is waited for and then destroyed before any result is read, so nothing is still
  // writing to the receipt or to the list of checks.
  ASSERT_TRUE(probe->wait_finished(PROBE_WAIT));
  probe.reset();

  const Json result = receipt_at(receipt);
  EXPECT_EQ(result["mode"], "ui-connected");
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_EQ(result["last_path"], "/");
  EXPECT_EQ(result["snapshot"], ready_snapshot());
  EXPECT_EQ(result["account_enabled"], true);
  EXPECT_EQ(result["connected"], true);
  EXPECT_EQ(result["credential_store"], "isolated-fixture");
  // The receipt holds the bare file name, and the image lies next to the receipt itself, so the
  // two can be moved together.
  EXPECT_EQ(result["screenshot"], "ui-connected.png");
  EXPECT_TRUE(fs::exists(dir / "ui-connected.png"));
  // The byte count is that of the fixture body, 35.
  EXPECT_EQ(result["managed_fixture"], Json({{"validated", true}, {"byte_count", 35}}));
  // The download goes into the Delivery folder of the launch's own profile, under a name that
  // contains the run id.
  EXPECT_EQ(test::slurp(dir / "ui-connected" / "Delivery" / "managed-packaged-fixture.txt"), MANAGED_FIXTURE_BODY);
  EXPECT_EQ(result["first_check"], true);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(result["creative_timing"], Json({{"ms", 1}}));
  // These paths are the ones the account service recorded. The download is the last of them, so no
  // account request follows it.
  EXPECT_EQ(result["requests"].back(), "/v1/managed/runs/output");
  // The record has no request trace in this test. The field is still written, as an empty array.
  EXPECT_EQ(result["local_requests"], Json::array());
  EXPECT_EQ(result["profile"], (dir / "ui-connected").string());
  EXPECT_EQ(window.destroys, 1);
  // Indented by 2, ending in a newline.
  const std::string text = test::slurp(receipt);
  // Parsing would hide the layout, so the raw text is checked: two spaces of indentation and mode
  // as the first field.
  EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"ui-connected\",")) << text.substr(0, 40);
  EXPECT_EQ(text.back(), '\n');
}

// Every row fires one load event and must end with a receipt and exactly one close, whether the
// launch passes or not. The rows differ in how the page, the options or a check behaves.
TEST(VisibleLaunchProbe, TheInspectionEndsEveryOtherWayWithItsReasonInTheReceipt) {
  // The window address stays at the root in these cases, so this text is what has to identify a
  // refusal by the bootstrap page.
  const std::string refusal =
      "EvalError: Refused to evaluate a string as JavaScript because 'unsafe-eval' is not allowed "
      "(http://127.0.0.1:9/session/bootstrap)";
  struct Case {
    const char* name;
    std::function<void(ScriptedWindow&, VisibleProbeOptions&)> arrange;
    // The complete array is compared, so an additional reason in the receipt fails the row as
    // surely as a missing one.
    Json errors;
    bool ok;
    // Holds checks for one row only. The default does nothing, so rows without extra fields can
    // leave it out.
    std::function<void(const Json&)> more = [](const Json&) {};
  };
  const Case cases[] = {
      {"the bootstrap page refuses evaluations twice, then the shell shows",
       [&](ScriptedWindow& window, VisibleProbeOptions&) {
         // The counter is shared because the function object has to be copyable and an atomic is
         // not. It also has to live on after arrange returns.
         auto refusals = std::make_shared<std::atomic<int>>(0);
         window.answer = [refusals, refusal](const std::string&) {
           // The old value is compared: calls see 0, 1 and 2, so the first two are refused and the
           // third shows the shell. That gives the two retries expected in the receipt.
           if ((*refusals)++ < 2) return ProbeOutcome{.value = std::nullopt, .error = refusal};
           return ProbeOutcome{.value = ready_snapshot(), .error = std::nullopt};
         };
       },
       Json::array(), true,
       [](const Json& receipt) {
         EXPECT_EQ(receipt["bootstrap_retries"], 2);
         EXPECT_FALSE(receipt.contains("managed_fixture")) << "a fresh launch downloads nothing";
         // The field may be missing or false. Only a launch that claims to be connected fails
         // here.
         EXPECT_FALSE(receipt.contains("connected") && receipt["connected"] == true);
       }},
      {"an injected failure", [](ScriptedWindow&, VisibleProbeOptions& options) { options.force_failure = true; },
       Json::array({"Injected native-window qualification failure", NOT_READY_TEXT}), false,
       [](const Json& receipt) { EXPECT_FALSE(receipt.contains("snapshot")); }},
      {"another script error",
       [](ScriptedWindow& window, VisibleProbeOptions&) {
         window.answer = [](const std::string&) {
           // An ordinary script error is not retried. The timeout text does not follow it, so the
           // inspection ends on this error.
           return ProbeOutcome{.value = std::nullopt, .error = "ReferenceError: shell is not defined"};
         };
       },
       Json::array({"ReferenceError: shell is not defined"}), false},
      {"a check that fails",
       [](ScriptedWindow&, VisibleProbeOptions& options) {
         options.checks = {{.name = "failing", .run = [](ProbeWindow&, QualificationRecord&, ProbeDeadline, Json&) {
                              // The exception's message becomes the only entry in errors, and the
                              // launch still writes its receipt and closes its window.
                              throw RuntimeError("Saved pose did not reopen");
                            }}};
       },
       Json::array({"Saved pose did not reopen"}), false},
      {"a shell that never finishes loading",
       [](ScriptedWindow& window, VisibleProbeOptions& options) {
         // This row can end only by running out of time, so its timeout is cut to 300 ms.
         options.timeout = 300ms;
         window.answer = [](const std::string&) {
           Json snapshot = ready_snapshot();
           // The shell is present but still loading, which does not count as ready. The receipt
           // then keeps what was seen last under last_snapshot.
           snapshot["loading"] = true;
           return ProbeOutcome{.value = snapshot, .error = std::nullopt};
         };
       },
       Json::array({NOT_READY_TEXT}), false,
       [](const Json& receipt) { EXPECT_EQ(receipt["last_snapshot"]["loading"], true); }},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    test::TempDir dir;
    ScriptedWindow window;
    VisibleProbeOptions options;
    options.poll = 10ms;
    // Page answers and options must be in place before the probe is attached and the load event
    // starts the inspection.
    entry.arrange(window, options);
    const fs::path receipt = dir / "ui-fresh.json";
    auto probe = attach_visible_launch_probe(window, offline_services(), record_at(dir / "ui-fresh", "ui-fresh"),
                                             receipt, options);
    window.fire_loaded();
    ASSERT_TRUE(probe->wait_finished(PROBE_WAIT));
    probe.reset();
    const Json result = receipt_at(receipt);
    EXPECT_EQ(result["ok"], entry.ok) << result.dump();
    EXPECT_EQ(result["errors"], entry.errors);
    // Without an account transport the list is written as an empty array, so readers of a receipt
    // can rely on the field.
    EXPECT_EQ(result["requests"], Json::array());
    EXPECT_EQ(result["local_requests"], Json::array());
    EXPECT_EQ(window.destroys, 1);
    entry.more(result);
  }
}

// The load event is never fired, so no inspection begins and the watchdog alone has to write the
// receipt and close the window. The short limits keep the test quick.
TEST(VisibleLaunchProbe, AWindowThatNeverLoadsGetsTheWatchdogsReceiptAndIsClosed) {
  test::TempDir dir;
  ScriptedWindow window;
  const fs::path receipt = dir / "ui-fresh.json";
  auto probe = attach_visible_launch_probe(window, offline_services(), record_at(dir.path(), "ui-fresh"), receipt,
                                           {.timeout = 100ms, .watchdog_grace = 50ms});
  // Waiting for the end of an inspection would make no sense here, so the close is what the test
  // waits for.
  ASSERT_TRUE(eventually([&] { return window.destroys > 0; }));
  probe.reset();
  const std::string text = test::slurp(receipt);
  // The watchdog writes one compact line, unlike the indented receipt of a completed inspection.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
  EXPECT_EQ(core::parse_json(text), Json({{"errors", {WATCHDOG_TEXT}}, {"mode", "ui-fresh"}, {"ok", false}}));
  EXPECT_EQ(window.destroys, 1);
  // No script may run in a page that never reported that it had loaded.
  EXPECT_EQ(window.scripts, 0);
}

// Covers the overlap of the two writers: the watchdog writes first while the inspection is stuck,
// then the inspection finishes and its fuller receipt takes the file over.
TEST(VisibleLaunchProbe, AnInspectionStillRunningAtTheWatchdogReplacesItsReceiptWhenItEnds) {
  test::TempDir dir;
  ScriptedWindow window;
  window.set_address(BOOTSTRAP_ADDRESS);
  // The hold is placed before the load event, so the inspection blocks in url() and the watchdog
  // has to act without its help.
  window.hold_address();
  const fs::path receipt = dir / "ui-fresh.json";
  auto probe = attach_visible_launch_probe(window, offline_services(), record_at(dir.path(), "ui-fresh"), receipt,
                                           {.timeout = 100ms, .poll = 10ms, .watchdog_grace = 50ms});
  window.fire_loaded();
  ASSERT_TRUE(eventually([&] { return window.destroys > 0; }));
  // The inspection is still blocked, so this receipt can only be the watchdog's. It is read as
  // soon as the close is seen, which requires that the file is written before the window is
  // closed.
  EXPECT_EQ(core::parse_json(test::slurp(receipt))["errors"], Json::array({WATCHDOG_TEXT}));
  // Once released, the inspection finds its 100 ms used up and ends with its own reason, which
  // replaces the watchdog's text.
  window.release_address();
  ASSERT_TRUE(probe->wait_finished(PROBE_WAIT));
  probe.reset();
  const Json result = receipt_at(receipt);
  EXPECT_EQ(result["errors"], Json::array({NOT_READY_TEXT}));
  // The fragment of the bootstrap address must not reach the receipt.
  EXPECT_EQ(result["last_path"], "/session/bootstrap");
  // Both closed the window; the second close is harmless.
  EXPECT_EQ(window.destroys, 2);
  // The receipt must be the only entry in the directory, so a helper file left over from replacing
  // it would be found here.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "ui-fresh.json") << "no temporary is left";
  }
}

TEST(VisibleLaunchProbe, AReceiptThatCannotBeWrittenStillClosesTheWindow) {
  test::TempDir dir;
  fs::create_directory(dir / "refusing");
  // Read and enter permission for everyone but write for no one: files can be looked up in this
  // folder, yet none can be created.
  fs::permissions(dir / "refusing", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The temporary directory is opened up so that the unprivileged run can reach the folder inside
  // it.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  // A privileged process ignores permission bits and could write the receipt after all, so this
  // part runs without privileges. Failures inside are thrown, which carries their message to the
  // outcome checked below.
  const auto outcome = test::outcome_as_unprivileged([&] {
    ScriptedWindow window;
    auto probe = attach_visible_launch_probe(window, offline_services(), record_at(dir.path(), "ui-fresh"),
                                             dir / "refusing" / "ui-fresh.json", {.poll = 10ms});
    window.fire_loaded();
    if (!probe->wait_finished(PROBE_WAIT)) throw RuntimeError("the inspection did not end");
    probe.reset();
    // Exactly one close is required: the failed write must neither skip it nor lead to a second
    // one.
    if (window.destroys != 1) throw RuntimeError("the window was not closed");
  });
  EXPECT_EQ(outcome.kind, "ok") << outcome.message;
  EXPECT_FALSE(fs::exists(dir / "refusing" / "ui-fresh.json"));
}

// The load event still fires after the stop, so a listener left in the window must find that there
// is nothing to do. The probe then leaves no script, no close and no receipt behind.
TEST(VisibleLaunchProbe, AStopBeforeTheFirstLoadStartsNoInspection) {
  test::TempDir dir;
  ScriptedWindow window;
  auto probe =
      attach_visible_launch_probe(window, offline_services(), record_at(dir.path(), "ui-fresh"), dir / "ui-fresh.json");
  probe->stop();
  window.fire_loaded();
  probe.reset();
  EXPECT_EQ(window.scripts, 0);
  EXPECT_EQ(window.destroys, 0);
  EXPECT_FALSE(fs::exists(dir / "ui-fresh.json"));
}

// Both kinds of probe refuse at once when there is nowhere to report to, each with its own
// message. The record's root does not exist, and the refusal does not depend on it.
TEST(LaunchProbes, ProbesWithoutAReceiptPathAreRefused) {
  ScriptedWindow window;
  auto record = record_at("/nonexistent", "ui-fresh");
  EXPECT_EQ(test::outcome_of([&] { attach_visible_launch_probe(window, offline_services(), record, std::nullopt); }),
            (test::Outcome{"ValueError", "Visible qualification requires a report destination"}));
  EXPECT_EQ(test::outcome_of([&] { attach_bundle_probe(window, offline_services(), record, std::nullopt); }),
            (test::Outcome{"ValueError", "Bundle qualification needs a report destination"}));
}

// Shows how the page's answer and the probe's own fields end up in one receipt. The page's errors
// come first, and the general failure text is added after them unless ok is true. A missing ok
// therefore counts as a failure.
TEST(BundleProbe, ThePagesResultIsMergedOverTheProbesOwnFields) {
  struct Case {
    const char* name;
    Json page;
    Json ok;
    Json errors;
  };
  const Case cases[] = {
      {"a passing page", Json{{"ok", true}, {"errors", Json::array()}, {"workflows", Json::array({"first-steps"})}},
       true, Json::array()},
      {"a module that throws", Json{{"ok", false}, {"errors", Json::array({"module failed to load"})}}, false,
       Json::array({"module failed to load", BUNDLE_FAILED_TEXT})},
      {"a result without ok", Json{{"errors", Json::array()}}, false, Json::array({BUNDLE_FAILED_TEXT})},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    test::TempDir dir;
    ScriptedWindow window;
    // Links the start script to the result script below. It is atomic because the page's answers
    // are given while the probe runs.
    std::atomic<bool> started = false;
    window.answer = [&](const std::string& script) {
      // Scripts are told apart by their exact text. Anything beyond the three expected ones gets
      // an error, so an additional evaluation would show up in the receipt.
      if (script == SHELL_READY_SCRIPT) return ProbeOutcome{.value = Json(true), .error = std::nullopt};
      if (script == bundle_start_script()) {
        started = true;
        return ProbeOutcome{.value = Json(true), .error = std::nullopt};
      }
      if (script == BUNDLE_RESULT_SCRIPT) {
        // Until the start script has run, the page only reports that it is pending. A probe that
        // skipped the start would poll until its timeout.
        return ProbeOutcome{.value = started ? entry.page : Json{{"pending", true}}, .error = std::nullopt};
      }
      return ProbeOutcome{.value = std::nullopt, .error = "unexpected script"};
    };
    const fs::path receipt = dir / "starter.json";
    auto probe =
        attach_bundle_probe(window, offline_services(), record_at(dir / "ui-existing-starter", "ui-existing-starter"),
                            receipt, PROBE_WAIT, 10ms);
    window.fire_loaded();
    ASSERT_TRUE(probe->wait_finished(PROBE_WAIT));
    probe.reset();
    const Json result = receipt_at(receipt);
    EXPECT_EQ(result["mode"], "ui-existing-starter");
    // The page sends no such field, so this value comes from the probe and must survive the merge.
    EXPECT_EQ(result["fresh_sign_in"], "pending");
    EXPECT_EQ(result["ok"], entry.ok) << result.dump();
    EXPECT_EQ(result["errors"], entry.errors);
    EXPECT_EQ(result["profile"], (dir / "ui-existing-starter").string());
    EXPECT_EQ(result["account_enabled"], true);
    EXPECT_EQ(result["local_requests"], Json::array());
    // Only the passing row has this field. It shows that keys the probe does not produce itself
    // are carried over from the page.
    if (entry.page.contains("workflows")) {
      EXPECT_EQ(result["workflows"], entry.page["workflows"]);
    }
    EXPECT_EQ(window.destroys, 1);
  }
}

// The parts share one window and change its answers as they go, so their order matters, above all
// for the script count that must still be zero after the refused routes.
TEST(PageHelpers, EveryHelperKeepsItsBoundsAndItsRouteList) {
  ScriptedWindow window;
  // Off its four routes: refused before any script runs.
  for (const char* path : {"/api/graphs/other", "/api/settings", "/api/diagnostics/reports/x", "/"}) {
    // The deadline is a minute away, so the message can only come from the route check. The paths
    // include near misses, such as another graph name and a report id that is just "x".
    EXPECT_EQ(test::outcome_of([&] { page_api(window, path, ProbeClock::now() + 60s); }).message,
              "Combined acceptance refused an unreviewed route")
        << path;
  }
  EXPECT_EQ(window.scripts, 0);
  EXPECT_TRUE(page_api_route_allowed("/api/graphs/packaged-scribble-workflow"));
  // A report id is accepted in the grouped form of 8-4-4-4-12 characters.
  EXPECT_TRUE(page_api_route_allowed("/api/diagnostics/reports/12345678-1234-4234-9234-123456789abc"));

  // No answer before the deadline; an answer that breaks the contract.
  window.completions_per_call = 0;
  // The callback never comes, so the 50 ms deadline has to end the call.
  EXPECT_EQ(test::outcome_of([&] { page_js(window, "1", ProbeClock::now() + 50ms); }).message,
            "Combined WebView operation exceeded its original deadline");
  window.completions_per_call = 1;
  window.answer = [](const std::string&) { return ProbeOutcome{.value = Json{{"ok", true}, {"n", 1}}, .error = {}}; };
  // The whole object comes back, including ok and any other fields the page sent.
  EXPECT_EQ(page_js(window, "1", ProbeClock::now() + 60s), Json({{"ok", true}, {"n", 1}}));
  window.answer = [](const std::string&) { return ProbeOutcome{.value = Json{{"ok", false}}, .error = {}}; };
  EXPECT_EQ(test::outcome_of([&] { page_js(window, "1", ProbeClock::now() + 60s); }).message,
            "Combined WebView operation failed its acceptance contract");

  // A polled condition records the reopen fields it saw, booleans only.
  window.answer = [](const std::string&) {
    // Never ready, so the wait has to run out. One field is a proper boolean and the other is a
    // string, to show how each is recorded.
    return ProbeOutcome{.value = Json{{"ready", false}, {"white_node", true}, {"white_canvas", "yes"}}, .error = {}};
  };
  Json observation = Json::object();
  EXPECT_EQ(test::outcome_of([&] { page_wait(window, "x", ProbeClock::now() + 150ms, &observation); }).message,
            "Combined native UI condition exceeded its original deadline");
  EXPECT_EQ(observation["sampled"], true);
  // The page sent only two of these fields, yet the record has an entry for every name in the
  // list, so its size does not depend on the answer.
  EXPECT_EQ(observation["last"].size(), COMBINED_REOPEN_FIELDS.size());
  EXPECT_EQ(observation["last"]["white_node"], true);
  // The string "yes" is not a boolean, so null is recorded in its place and page text cannot slip
  // into the observation.
  EXPECT_EQ(observation["last"]["white_canvas"], nullptr);
  window.answer = [](const std::string&) { return ProbeOutcome{.value = Json{{"ready", true}}, .error = {}}; };
  EXPECT_EQ(page_wait(window, "x", ProbeClock::now() + 60s), Json({{"ready", true}}));

  // An evaluation the deadline cut short ends the wait with the wait's own
  // text, not the window's time-out; an error before the deadline keeps its own.
  window.answer = [](const std::string&) {
    // The page takes 200 ms against a deadline of 100 ms, so the error arrives when the time is
    // already up.
    std::this_thread::sleep_for(200ms);
    return ProbeOutcome{.value = std::nullopt, .error = "The native window did not answer in time"};
  };
  EXPECT_EQ(test::outcome_of([&] { page_wait(window, "x", ProbeClock::now() + 100ms); }).message,
            "Combined native UI condition exceeded its original deadline");
  window.answer = [](const std::string&) { return ProbeOutcome{.value = std::nullopt, .error = "page broke"}; };
  // With a minute left, a page error ends the wait and keeps its text instead of being polled
  // away.
  EXPECT_EQ(test::outcome_of([&] { page_wait(window, "x", ProbeClock::now() + 60s); }).message, "page broke");
}

TEST(PageHelpers, APageFunctionGetsItsArgumentsAsDataAndAnswersOnlyItsOneCompletion) {
  ScriptedWindow window;
  std::string seen;
  window.answer = [&](const std::string& script) {
    seen = script;
    return ProbeOutcome{.value = Json{{"ok", true}}, .error = {}};
  };
  const AsyncPageEvaluation run = page_function_of(window);
  // The value contains a quote, a comment and a closing script tag, which would break a script
  // that pasted it in as plain text, and a letter outside ASCII.
  const Json arguments = {{"fixture", {{"text", "'); alert(1); //</script>é"}}}, {"budget_ms", 5000}};
  // The answers come back as a list: one completion gives one element, and an empty list stands
  // for no usable answer.
  const std::vector<Json> answered = run("return fixture;", arguments, ProbeClock::now() + 60s);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], (Json{{"ok", true}}));
  // Argument names become constants in front of the function body, in the order in which they were
  // added. The values follow as a single JSON object, so they are read as data.
  EXPECT_NE(seen.find("const {fixture, budget_ms} = " + core::to_compact_json(arguments, core::JsonEscaping::ascii) +
                      ";\nreturn fixture;"),
            std::string::npos)
      << seen;
  // The accented letter must be sent as an escape, which keeps the script text in ASCII.
  EXPECT_EQ(seen.find("é"), std::string::npos);
  // Names that are not identifiers never reach the page.
  const int sent = window.scripts;
  // Names are written into the script as identifiers, so a hyphen, a leading digit, an empty name,
  // a space or a semicolon is refused.
  for (const char* name : {"a-b", "1a", "", "a b", "x;y"}) {
    EXPECT_EQ(test::outcome_of([&] { run("", Json{{name, 1}}, ProbeClock::now() + 60s); }).kind, "ValueError") << name;
  }
  // An array has no names to turn into constants, so only an object will do.
  EXPECT_EQ(test::outcome_of([&] { run("", Json::array({1}), ProbeClock::now() + 60s); }).kind, "ValueError");
  EXPECT_EQ(window.scripts, sent);
  // A page error or no completion by the time given answers nothing.
  window.answer = [](const std::string&) { return ProbeOutcome{.value = {}, .error = "ReferenceError"}; };
  // A page error gives an empty list here and does not throw, unlike in page_js and page_wait, so
  // callers have to check the size.
  EXPECT_TRUE(run("", Json::object(), ProbeClock::now() + 60s).empty());
  window.completions_per_call = 0;
  EXPECT_TRUE(run("", Json::object(), ProbeClock::now() + 50ms).empty());
}

TEST(PageHelpers, ANoticeDecisionCountsOnlyOnceItsSaveCompleted) {
  ScriptedWindow window;
  QualificationRecord record;
  // The wait learns about saves from this trace, so it has to be set before the first call.
  record.trace = std::make_shared<FixtureRequestTrace>();
  // Nothing has been recorded yet, so the wait can only run into its deadline.
  EXPECT_EQ(
      test::outcome_of([&] { await_notice_decision(window, record, ProbeClock::now() + 100ms, 0, true); }).message,
      "Native notice save exceeded its original deadline");
  // A refused save.
  server::HttpRequest request;
  request.method = "POST";
  request.path = "/api/diagnostics/decision";
  // The layer wraps the next handler, here one that refuses with 409. The response it returns has
  // to be kept, since its sent() call is what completes the entry.
  auto response = record.trace->layer()(request, [](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.status = 409;
    return answer;
  });
  response.sent();  // the server wrote it
  // A completed refusal ends the wait with its own message well before the deadline, so a rejected
  // save is not mistaken for a slow one.
  EXPECT_EQ(test::outcome_of([&] { await_notice_decision(window, record, ProbeClock::now() + 60s, 0, true); }).message,
            "Native notice did not persist the actual explicit decision");
  // A saved one, then the preference read through the page.
  const std::size_t start = record.trace->size();
  // The start index was taken just before this request, so the earlier 409 is left out of the
  // search and only the new save can count.
  response = record.trace->layer()(request, [](server::HttpRequest&) { return server::HttpResponse{}; });
  EXPECT_EQ(
      test::outcome_of([&] { await_notice_decision(window, record, ProbeClock::now() + 100ms, start, true); }).message,
      "Native notice save exceeded its original deadline")
      << "a save still being written does not count";
  // The same call that ran out of time above can succeed from here on, because the response now
  // counts as written.
  response.sent();
  window.answer = [](const std::string&) {
    return ProbeOutcome{
        .value =
            Json{{"ok", true}, {"value", {{"enabled", true}, {"notice_required", false}, {"decision", "enabled"}}}},
        .error = {}};
  };
  // Two things must agree: a completed save in the trace from start onwards, and the preference
  // that the page reads back.
  EXPECT_EQ(await_notice_decision(window, record, ProbeClock::now() + 60s, start, true)["decision"], "enabled");
  // The page still reports an enabled preference while the caller expects the opposite, so a
  // completed save alone is not enough.
  EXPECT_EQ(
      test::outcome_of([&] { await_notice_decision(window, record, ProbeClock::now() + 60s, start, false); }).message,
      "Native notice did not persist the actual explicit decision");
}

}  // namespace
}  // namespace tessary::qualification
