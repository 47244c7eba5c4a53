// The optional error-report runtime with a scripted account client and
// settable clocks: the gate, decisions, capabilities, consents, captures,
// job failures and the delivery thread.

#include "diagnostics/automatic_diagnostic_runtime.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_contract.hpp"
#include "settings/config_store.hpp"
#include "support/diagnostics_test_support.hpp"
#include "support/optional_reports_support.hpp"
#include "support/report_contract_fixture.hpp"

namespace tessary::diagnostics {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ACCOUNT;
using testing::FakeAccount;
using testing::granted;
using testing::occurrence;
using testing::OTHER_ACCOUNT;
using testing::query;
using testing::scalar;

// Given to the runtime as its own contract identity. A service answer that announces the same 64
// characters unlocks estimate triggers; one that announces others does not.
const std::string kIdentity(64, 'c');

// Each test gets its own folder, settings, account client and pair of clocks. The clocks move
// separately: the wall clock dates decisions and reports, the monotonic clock ages the service's
// capability answer, so a test can make an answer stale without making a report older.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    Json document = testing::contract_document();
    document["operations"].push_back("fal_seedance_2_text_to_video_v4");
    // The contract is installed for the whole program, so it is set again before each test instead
    // of relying on what an earlier test left.
    install_packaged_diagnostic_contract(
        std::make_shared<const DiagnosticContract>(parse_diagnostic_contract(document)));
  }

  // Declared first because the paths below are built from it and members are initialised in order
  // of declaration; it is also destroyed last.
  testing::TempFolder dir;
  fs::path database = dir.path() / ".optional-diagnostics" / "outbox.sqlite";
  std::shared_ptr<settings::ConfigStore> config = std::make_shared<settings::ConfigStore>(dir.path() / "config.json");
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  testing::SettableClock clock;
  testing::SettableClock monotonic;

  // The runtime shares the settings store, account and clocks with the fixture, so a test can
  // script them after construction. A second runtime made from these options opens the same
  // database, which plays a restart.
  AutomaticDiagnosticRuntimeOptions options() {
    AutomaticDiagnosticRuntimeOptions o;
    o.config_store = config;
    o.account_client = account;
    o.path = database;
    o.build_id = std::string(64, 'b');
    o.diagnostic_identity = kIdentity;
    o.clock = clock.source();
    o.monotonic = monotonic.source();
    return o;
  }
  std::unique_ptr<AutomaticDiagnosticRuntime> make() { return std::make_unique<AutomaticDiagnosticRuntime>(options()); }

  // Records an enabling decision that came ten seconds before now, so the
  // failures of the test happen under it.
  void decide(AutomaticDiagnosticRuntime& runtime, std::string_view revision = PRIVACY_REVISION) {
    // With the decision at time T the clock goes on to T+10, and report(n) is then dated T+9, nine
    // seconds after the decision.
    runtime.record_decision(revision, true);
    clock.advance(10);
  }

  // A runtime with an enabling decision and a fresh capability.
  std::unique_ptr<AutomaticDiagnosticRuntime> activated() {
    // The order matters: tick() asks the service nothing until a decision exists, and the answer
    // has to be set before the tick that fetches it.
    auto runtime = make();
    decide(*runtime);
    account->answer(granted(ACCOUNT));
    runtime->tick();
    return runtime;
  }

  Json report(int n) const { return testing::raw_report(occurrence(n), testing::timestamp_at(clock.now() - 1)); }
  std::string status(const Json& answer) const { return answer.value("status", ""); }
};

TEST_F(Runtime, AFreshProfileIsInertAndAsksTheServiceNothing) {
  auto runtime = make();
  const Json state = runtime->state();
  EXPECT_EQ(state, testing::fresh_public_state());
  runtime->tick();
  runtime->tick();
  EXPECT_EQ(account->capability_requests(), 0);
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM policy"), "0");
  EXPECT_EQ(status(runtime->capture(report(1))), "off");
}

TEST_F(Runtime, DecisionsAreRecordedUnderTheirRevisionAndActivateAfterACapability) {
  auto runtime = make();
  const Json enabled = runtime->record_decision(NOTICE_REVISION_V2, true);
  EXPECT_EQ(enabled["enabled"], true);     // allowed locally ...
  EXPECT_EQ(enabled["activated"], false);  // ... but no capability yet
  EXPECT_FALSE(runtime->enabled());
  EXPECT_EQ(enabled["decision"], "enabled");
  EXPECT_EQ(enabled["privacy_revision"], NOTICE_REVISION_V2);
  EXPECT_EQ(query(database, "SELECT privacy_revision, enabled, recorded_at FROM local_notice_decision"),
            (std::vector<testing::SqlRow>{{std::string(NOTICE_REVISION_V2), "1", testing::timestamp_at(clock.now())}}));
  EXPECT_TRUE(config->load()->automatic_error_reports);
  EXPECT_TRUE(runtime->preference());

  account->answer(granted(ACCOUNT));
  runtime->tick();
  EXPECT_EQ(runtime->state()["activated"], true);
  EXPECT_EQ(runtime->state()["enabled"], true);
  // The capability counts for 60 seconds.
  monotonic.advance(59.9);
  // The bound is exclusive: after 59.9 seconds the answer still counts, after 60 it does not. The
  // wall clock stands still, so the age comes from the monotonic one.
  EXPECT_TRUE(runtime->enabled());
  monotonic.advance(0.1);
  EXPECT_FALSE(runtime->enabled());

  // A later disabling decision, and the decision survives a restart.
  runtime->record_decision(PRIVACY_REVISION, false);
  EXPECT_FALSE(config->load()->automatic_error_reports);
  // The first runtime goes before another opens the same files, so the state read next comes from
  // what was stored.
  runtime.reset();
  const Json reopened = make()->state();
  EXPECT_EQ(reopened["decision"], "disabled");
  EXPECT_EQ(reopened["privacy_revision"], PRIVACY_REVISION);

  EXPECT_THROW(make()->record_decision("2026-01-01-other", true), ValueError);
}

TEST_F(Runtime, AFailedDecisionLeavesNoDecisionAndReportingOff) {
  auto runtime = make();
  decide(*runtime);
  // The settings can no longer be written (or read).
  fs::remove(dir.path() / "config.json");
  // A directory in the file's place makes reading and writing fail whatever rights the tests run
  // with; changing the file's mode would not stop root.
  fs::create_directory(dir.path() / "config.json");
  EXPECT_THROW(runtime->record_decision(NOTICE_REVISION_V2, true), Error);
  const Json state = runtime->state();
  EXPECT_EQ(state["notice_required"], true);
  EXPECT_EQ(state["decision"], nullptr);
  EXPECT_EQ(state["enabled"], false);
  EXPECT_FALSE(runtime->preference());
  // What was written before the failure records no enabling choice.
  EXPECT_EQ(scalar(database, "SELECT enabled FROM local_notice_decision"), "0");
}

TEST_F(Runtime, OnlyAnExactCapabilityAnswerAuthorises) {
  struct Case {
    std::string name;
    Json answer;
    bool available;
  };
  Json other_revision = granted(ACCOUNT);
  other_revision["privacy_revision"] = "2026-10-17-alert-context-v2";
  Json text_enabled = granted(ACCOUNT);
  text_enabled["enabled"] = "true";
  const std::vector<Case> cases = {
      {"granted", granted(ACCOUNT), true},
      {"another account", granted(OTHER_ACCOUNT), false},
      {"another privacy revision", other_revision, false},
      {"enabled as text", text_enabled, false},
      {"refused", Json{{"enabled", false}}, false},
      {"not an object", Json::array(), false},
  };
  auto runtime = make();
  decide(*runtime);
  for (const auto& c : cases) {
    // Twice the 60 seconds an answer counts, so the tick has to ask again and cannot live on the
    // grant of the first case.
    monotonic.advance(120);  // the last answer is stale
    account->answer(c.answer);
    runtime->tick();
    EXPECT_EQ(runtime->state()["service_available"], c.available) << c.name;
  }
  account->fail_capabilities();
  monotonic.advance(120);
  runtime->tick();
  EXPECT_EQ(runtime->state()["service_available"], false);
}

TEST_F(Runtime, ADecisionOvertakingACapabilityRequestWins) {
  auto runtime = make();
  decide(*runtime);
  AutomaticDiagnosticRuntime* held = runtime.get();
  // The decision is made on the thread that is inside tick(), so the test would hang if tick()
  // held a non-recursive lock that record_decision() needs. The raw pointer is enough because the
  // runtime outlives the tick.
  account->on_capabilities([held] {
    held->record_decision(PRIVACY_REVISION, true);  // while the request is in flight
    return granted(ACCOUNT);
  });
  runtime->tick();
  // The grant itself is complete; it does not count because it was requested before the latest
  // decision.
  EXPECT_EQ(runtime->state()["service_available"], false);
}

TEST_F(Runtime, ReportsWaitUntilTheServiceCanTakeThem) {
  auto runtime = activated();
  ASSERT_TRUE(runtime->enabled());

  // shape makes a report need one extra ability of the service, and unlocking_answer grants that
  // ability without the ones other cases need.
  struct Case {
    std::string name;
    std::function<void(Json&)> shape;
    Json unlocking_answer;
  };
  const std::vector<Case> cases = {
      {"first-frame origin operation", [](Json& r) { r["operation"] = "fal_seedance_2_text_to_video_v4"; },
       granted(ACCOUNT, false, true)},
      {"estimate trigger",
       [](Json& r) {
         r["phase"] = "local_api";
         r["endpoint"] = "/api/graph/estimate";
         r["estimate_trigger"] = "open";
       },
       granted(ACCOUNT, false, false, false, kIdentity)},
      {"validation reason", [](Json& r) { r["validation_reason"] = "missing_input"; }, granted(ACCOUNT, true)},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    Json raw = report(n);
    c.shape(raw);
    const Json queued = runtime->capture(raw);
    EXPECT_EQ(
        queued,
        (Json{{"status", "queued"}, {"occurrence_id", occurrence(n)}, {"pending_reason", "service_update_required"}}))
        << c.name;
    // This tick asks again and gets the previous case's answer. For n = 2 that is the grant for
    // the first-frame operation, which does not help an estimate trigger: one report has been sent
    // before the unlocking tick and two after it.
    monotonic.advance(120);
    runtime->tick();
    EXPECT_TRUE(account->sent().size() == static_cast<std::size_t>(n - 1)) << c.name;
    account->answer(c.unlocking_answer);
    monotonic.advance(120);
    runtime->tick();
    EXPECT_EQ(account->sent().size(), static_cast<std::size_t>(n)) << c.name;
    // Waiting cost no failed attempt and no delay, so the report goes out in the tick that brings
    // the new answer.
    EXPECT_EQ(status(runtime->box().status(occurrence(n)).to_json()), "reported") << c.name;
  }
  // A service announcing another contract identity still lacks the dictionary.
  Json raw = report(10);
  raw["phase"] = "local_api";
  raw["endpoint"] = "/api/graph/estimate";
  raw["estimate_trigger"] = "open";
  account->answer(granted(ACCOUNT, false, false, false, std::string(64, 'd')));
  monotonic.advance(120);
  runtime->tick();
  EXPECT_EQ(runtime->capture(raw).value("pending_reason", ""), "service_update_required");
}

TEST_F(Runtime, RevisionTwoConsentsCarryThePresentationAndWaitForAlertContext) {
  config->patch(Json{{"onboarding_version_completed", 1}});
  auto runtime = make();
  // Presentation, decision and first report are ten seconds apart from one to the next. After that
  // only the monotonic clock moves, so the presentation is exactly 20 seconds old in the last
  // check.
  runtime->alert_notice().presented(ALERT_NOTICE_REVISION, ALERT_NOTICE_DIGEST);
  clock.advance(10);
  runtime->record_decision(NOTICE_REVISION_V2, true);
  clock.advance(10);
  account->answer(granted(ACCOUNT));
  runtime->tick();
  // A plain grant activates reporting, but a consent to revision 2 also needs the alert context,
  // so the report is kept and not sent.
  EXPECT_EQ(runtime->capture(report(1)).value("pending_reason", ""), "service_update_required");
  account->answer(granted(ACCOUNT, false, false, true));
  monotonic.advance(120);
  runtime->tick();
  ASSERT_EQ(account->sent().size(), 1u);
  const Json consent = account->sent()[0]["consent"];
  EXPECT_EQ(consent["notice_revision"], NOTICE_REVISION_V2);
  EXPECT_EQ(consent["mode"], "automatic");
  // With alert context the next consent carries the proof.
  EXPECT_EQ(status(runtime->capture(report(2))), "queued");
  const Json stored =
      core::parse_json(scalar(database, "SELECT consent FROM reports WHERE id = '" + occurrence(2) + "'"));
  EXPECT_EQ(stored["alert_notice"]["presented_at"], testing::timestamp_at(clock.now() - 20));
}

TEST_F(Runtime, ManualReportsNeedASignedInAccountAndAnAvailableService) {
  auto runtime = make();
  account->sign_in(std::nullopt);
  EXPECT_EQ(runtime->capture(report(1), DeliveryKind::manual), (Json{{"status", "unavailable"}}));
  // The unknown revision is reported although nobody is signed in, so the argument is checked
  // before the account.
  EXPECT_EQ(runtime->capture(report(1), DeliveryKind::manual, "bogus"), (Json{{"status", "invalid"}}));
  account->sign_in(ACCOUNT);
  account->answer(granted(ACCOUNT, false, false, true));  // takes revision-2 consents
  // Without any decision: sent by hand, woken at once.
  clock.advance(1);
  const Json queued = runtime->capture(report(1), DeliveryKind::manual, NOTICE_REVISION_V2);
  EXPECT_EQ(status(queued), "queued");
  EXPECT_EQ(scalar(database, "SELECT delivery_kind FROM reports"), "manual");
  // In a fresh profile a tick does nothing for want of a decision; a waiting manual report is
  // enough to make the cycle send.
  runtime->tick();
  ASSERT_EQ(account->sent().size(), 1u);
  EXPECT_EQ(account->sent()[0]["consent"]["notice_revision"], NOTICE_REVISION_V2);
  EXPECT_EQ(account->sent()[0]["consent"]["mode"], "manual");
  // The report was completed with this build's facts.
  const Json sent = account->sent()[0]["report"];
  EXPECT_EQ(sent["platform"], "linux");
  EXPECT_EQ(sent["build_id"], std::string(64, 'b'));
  EXPECT_NE(sent["architecture"], nullptr);
}

TEST_F(Runtime, ThePreferenceSwitchDropsWaitingAutomaticReportsOnly) {
  auto runtime = activated();
  ASSERT_EQ(status(runtime->capture(report(1))), "queued");
  ASSERT_EQ(status(runtime->capture(report(2), DeliveryKind::manual)), "queued");
  // This acts at once, without a tick: it records a disabling decision and deletes the waiting
  // automatic row, while the manual row stays.
  const Json off = runtime->set_preference(false);
  EXPECT_EQ(off["decision"], "disabled");
  EXPECT_EQ(query(database, "SELECT id FROM reports"), (std::vector<testing::SqlRow>{{occurrence(2)}}));
  // Switching on does not undo switching off: the settings take the preference, but the disabling
  // decision stands until record_decision() replaces it, so reporting stays off.
  const Json on = runtime->set_preference(true);
  EXPECT_EQ(on["enabled"], false);  // no enabling decision
  EXPECT_TRUE(config->load()->automatic_error_reports);
}

TEST_F(Runtime, JobFailuresBecomeExecutionReports) {
  struct Case {
    std::string name;
    Json record;
    std::function<void(const Json& report)> check;  // empty: nothing captured
  };
  // Lays the members of extra over a failed job that would be reported; a key already present,
  // such as updated_at, is replaced.
  const auto failed = [](Json extra) {
    Json record{{"event", "failed"},
                {"job_id", std::string(32, 'a')},
                {"status", "error"},
                {"updated_at", 1'800'000'000.0},
                {"error_type", "ValueError"}};
    for (const auto& [k, v] : extra.items()) record[k] = v;
    return record;
  };
  const auto timing = [](const Json& report) { return report["timings"]; };
  // 1,800,000,000 seconds is 2027-01-15T08:00:00Z. Times are rounded to microseconds and then cut
  // to milliseconds: .1239996 becomes .124000 and gives .124, where cutting at once would give
  // .123; .9999996 becomes a full second and carries over.
  const std::vector<Case> cases = {
      {"a completed node that succeeded",
       Json{{"event", "node_completed"}, {"status", "done"}, {"updated_at", 1.8e9}},
       {}},
      {"progress", Json{{"event", "progress"}, {"status", "running"}, {"updated_at", 1.8e9}}, {}},
      {"a completed node that failed",
       Json{{"event", "node_completed"}, {"status", "failed"}, {"updated_at", 1.8e9}, {"job_id", std::string(32, 'a')}},
       [](const Json& r) {
         EXPECT_EQ(r["phase"], "execution");
         // The record names neither a provider nor a validation category, which leaves this one.
         EXPECT_EQ(r["category"], "unexpected");
         EXPECT_EQ(r["request_ids"]["local"], std::string(32, 'a'));
       }},
      {"microseconds round before milliseconds are cut", failed(Json{{"updated_at", 1'800'000'000.1239996}}),
       [](const Json& r) { EXPECT_EQ(r["occurred_at"], "2027-01-15T08:00:00.124Z"); }},
      {"a rounded microsecond carries into the next second", failed(Json{{"updated_at", 1'800'000'000.9999996}}),
       [](const Json& r) { EXPECT_EQ(r["occurred_at"], "2027-01-15T08:00:01.000Z"); }},
      {"half a millisecond below the cap", failed(Json{{"duration_ms", 3'599'999.5}}),
       [&](const Json& r) {
         // Halves round to the even neighbour: 3,599,999.5 goes up to 3,600,000, which is the cap
         // and still allowed, 0.5 goes down to 0 and 1.5 up to 2. The cap is compared before
         // rounding, so 3,600,000.4 loses its timing.
         EXPECT_EQ(timing(r), (Json::array({{{"duration_ms", 3'600'000}, {"phase", "execution"}}})));
       }},
      {"half a millisecond", failed(Json{{"duration_ms", 0.5}}),
       [&](const Json& r) {
         EXPECT_EQ(timing(r), (Json::array({{{"duration_ms", 0}, {"phase", "execution"}}})));
       }},
      {"one and a half milliseconds", failed(Json{{"duration_ms", 1.5}}),
       [&](const Json& r) { EXPECT_EQ(timing(r)[0]["duration_ms"], 2); }},
      {"above the cap", failed(Json{{"duration_ms", 3'600'000.4}}),
       [&](const Json& r) { EXPECT_EQ(timing(r), Json::array()); }},
      {"a validation failure", failed(Json{{"validation_category", "input_shape"}, {"provider", "fal"}}),
       [](const Json& r) {
         // The record also names a provider; the validation category outranks it.
         EXPECT_EQ(r["category"], "validation");
         EXPECT_EQ(r["causes"], (Json::array({{{"code", "unexpected_error"}, {"type", "ValueError"}}})));
       }},
      {"a provider failure", failed(Json{{"provider", "fal"}, {"diagnostic_occurrence_id", occurrence(7)}}),
       [](const Json& r) {
         EXPECT_EQ(r["category"], "provider");
         EXPECT_EQ(r["occurrence_id"], occurrence(7));
       }},
  };
  clock.set(1'700'000'000.0);  // the decision came before every failure
  auto runtime = make();
  decide(*runtime);
  account->answer(granted(ACCOUNT));
  runtime->tick();  // automatic reports are stored only while activated
  // Puts now 100 seconds after the failures. The monotonic clock stays where it was, so the
  // capability answer fetched above is still fresh for each case.
  clock.set(1'800'000'100.0);
  for (const auto& c : cases) {
    testing::HeldConnection(database).exec("DELETE FROM reports");
    runtime->observe_job(c.record);
    const auto rows = query(database, "SELECT payload FROM reports");
    if (!c.check) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.name;
    c.check(core::parse_json(*rows[0][0]));  // the stored digest form: members sorted
  }
  runtime->observe_job(Json("not a record"));  // never raises
}

TEST_F(Runtime, DecisionsRacingEnqueuesNeverStall) {
  // Enqueues hold the database's write lock while they ask the gate; a
  // decision must never wait for that lock while it holds the gate.
  auto runtime = make();
  decide(*runtime);
  account->answer(granted(ACCOUNT));
  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        if (i % 2 == 0) runtime->tick();  // activates again after each decision
        // Just after the decisions, so their consents hold and rows go in.
        const Json answer = runtime->capture(
            testing::raw_report(occurrence(1000 * (t + 1) + i % 200), testing::timestamp_at(clock.now() + 1)));
        if (answer.value("status", "") == "queued") ++stored;
      }
    });
  }
  int failures = 0;
  // Mostly enabling decisions, so the writers get into their transactions
  // between them; the last one disables.
  for (int i = 0; i < 20; ++i) {
    try {
      // Disables at i = 3, 7, 11, 15 and 19 and enables at the other fifteen.
      runtime->record_decision(PRIVACY_REVISION, i % 4 != 3 && i != 19);
    } catch (const std::exception&) {
      // Counted instead of passed on: an exception leaving the loop would destroy threads that are
      // still joinable, which terminates the program.
      ++failures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Has to come before the joins, because the writers loop until they see it.
  done = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(stored.load(), 0);  // the race was run
  EXPECT_EQ(runtime->state()["decision"], "disabled");
}

TEST_F(Runtime, CloseReturnsWhileASendIsBlockedAndTheLateCycleEndsSafely) {
  auto runtime = activated();
  ASSERT_EQ(status(runtime->capture(report(1))), "queued");

  struct Gate {
    std::mutex mutex;
    std::condition_variable signal;
    bool sending = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  account->on_send([gate](const Json& body) {
    std::unique_lock lock(gate->mutex);
    gate->sending = true;
    gate->signal.notify_all();
    // The time limit lets the thread end even if the test stops before releasing it.
    gate->signal.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
    return testing::receipt_for(body);
  });
  runtime->start();
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->signal.wait_for(lock, std::chrono::seconds(30), [&] { return gate->sending; }));
  }
  const auto before = std::chrono::steady_clock::now();
  runtime->close();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_LT(waited, std::chrono::seconds(9));  // the budget is 5 s; the sender would hold 10 s
  // The runtime goes; the thread still owns what its cycle uses.
  runtime.reset();
  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex so that the sender cannot miss it between checking the flag and going to
    // sleep.
    gate->released = true;
  }
  gate->signal.notify_all();
  // The thread's share of the account client is the last one to go.
  for (int i = 0; i < 3000 && account.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The remaining share is the fixture's own. Until then the thread may still be writing, so the
  // database is read afterwards; the stored receipt shows that the late cycle finished without the
  // runtime object.
  EXPECT_EQ(account.use_count(), 1);
  EXPECT_EQ(scalar(database, "SELECT receipt IS NOT NULL FROM reports"), "1");
}

// How many threads of this process carry `name`.
int threads_named(const std::string& name) {
  int count = 0;
  // Linux lists each thread of the process as a directory here, with its name and a newline in
  // comm. The kernel keeps at most 15 characters, so a longer name would never match.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = testing::read_text(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    count += comm == name ? 1 : 0;
  }
  return count;
}

TEST_F(Runtime, TheDeliveryThreadIsNamedAndStopsAtClose) {
  auto runtime = make();
  runtime->start();
  runtime->start();  // once only
  int named = 0;
  // start() may return before the thread carries its name, so the look-up is repeated for about
  // one second.
  for (int i = 0; i < 500 && named == 0; ++i) {
    named = threads_named(std::string(DELIVERY_THREAD_NAME));
    if (named == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(named, 1);
  runtime->close();
  // No send is in progress here, so the thread has ended by the time close() returns.
  EXPECT_EQ(threads_named(std::string(DELIVERY_THREAD_NAME)), 0);
  runtime->close();                              // idempotent
  EXPECT_EQ(account->capability_requests(), 0);  // nothing to do before a decision
}

TEST(RuntimeFacts, ArchitecturesMapAsTheServiceExpects) {
  // Names are matched whole and not by family: i386 is x86 while i686 is unknown. An unlisted
  // name, the empty one included, gives unknown instead of an error.
  const std::pair<std::string, std::string> cases[] = {
      {"aarch64", "arm64"}, {"arm64", "arm64"},  {"x86_64", "x64"},      {"AMD64", "x64"},
      {"i386", "x86"},      {"i686", "unknown"}, {"riscv64", "unknown"}, {"", "unknown"},
  };
  for (const auto& [machine, expected] : cases) EXPECT_EQ(report_architecture(machine), expected) << machine;
}

}  // namespace
}  // namespace tessary::diagnostics
