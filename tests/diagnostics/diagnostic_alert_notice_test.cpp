// The alert-notice record: its cohort decided once, its first presentation
// kept for good, and its reads beside a writer that has not committed.

#include "diagnostics/diagnostic_alert_notice.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "diagnostics/report_consent.hpp"
#include "settings/config_store.hpp"
#include "support/diagnostics_test_support.hpp"
#include "support/optional_reports_support.hpp"

namespace tessary::diagnostics {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::query;
using testing::scalar;

// Gives each test its own folder, settings and clock. `database` stays assignable, so a test can
// move to an empty profile halfway through by pointing it at another folder and calling SetUp
// again.
class AlertNotice : public ::testing::Test {
 public:
  testing::TempFolder dir;
  fs::path database = dir.path() / "outbox.sqlite";
  settings::ConfigStore config{dir.path() / "config.json"};
  testing::SettableClock clock;

  // Creates the table of reporting decisions, one of the things that mark a profile as existing.
  // It is empty at first, so a profile counts as new until a test adds something.
  void SetUp() override {
    testing::HeldConnection db(database);
    ASSERT_TRUE(
        db.exec("CREATE TABLE local_notice_decision (singleton INTEGER PRIMARY KEY, privacy_revision TEXT, "
                "enabled INTEGER, recorded_at TEXT)"));
  }

  // Builds a notice over whatever `database` points to at the time. Calling it twice on one
  // database acts like a restart: the second instance has to work from the stored row.
  DiagnosticAlertNotice make(std::string revision = std::string(ALERT_NOTICE_REVISION)) {
    return DiagnosticAlertNotice(database, config,
                                 AlertNoticeOptions{revision, std::string(ALERT_NOTICE_DIGEST), clock.source()});
  }
};

TEST_F(AlertNotice, TheCohortIsDecidedOnceFromTheProfilesPast) {
  struct Case {
    std::string name;
    std::function<void(AlertNotice&)> prepare;
    std::string cohort;
  };
  const std::vector<Case> cases = {
      {"new profile", [](AlertNotice&) {}, "new"},
      {"onboarding completed",
       [](AlertNotice& t) {
         t.config.patch(Json{{"onboarding_version_completed", 1}});
       },
       "existing"},
      {"beta terms accepted",
       [](AlertNotice& t) {
         t.config.patch(Json{{"beta_terms_version_accepted", 2}});
       },
       "existing"},
      {"a reporting decision recorded",
       [](AlertNotice& t) {
         testing::HeldConnection db(t.database);
         ASSERT_TRUE(db.exec("INSERT INTO local_notice_decision VALUES (1, 'r', 0, 't')"));
       },
       "existing"},
  };
  for (const auto& c : cases) {
    testing::TempFolder fresh;
    // The order matters: the database is repointed and the settings reset before SetUp makes the
    // table, and the past is prepared before make(), because the cohort is fixed from then on.
    database = fresh.path() / "outbox.sqlite";
    config.save(settings::TessaryConfig());
    SetUp();
    c.prepare(*this);
    auto notice = make();
    const Json state = notice.state();
    EXPECT_EQ(state["cohort"], c.cohort) << c.name;
    EXPECT_EQ(state["required"], c.cohort == "existing") << c.name;
    EXPECT_EQ(state["schema_version"], 1);
    EXPECT_EQ(state["notice_revision"], ALERT_NOTICE_REVISION);
    EXPECT_EQ(state["notice_sha256"], ALERT_NOTICE_DIGEST);
  }
  // Completing onboarding after the row exists changes nothing.
  testing::TempFolder fresh;
  database = fresh.path() / "outbox.sqlite";
  config.save(settings::TessaryConfig());
  SetUp();
  // The first instance stores "new" for this profile, so the second one must return that row and
  // not look at the changed settings again.
  EXPECT_EQ(make().state()["cohort"], "new");
  config.patch(Json{{"onboarding_version_completed", 1}});
  EXPECT_EQ(make().state()["cohort"], "new");
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM local_alert_notice"), "1");
}

TEST_F(AlertNotice, TheFirstPresentationIsKeptForGood) {
  // Puts the profile in the existing cohort; for a new one, presented() would store nothing.
  config.patch(Json{{"onboarding_version_completed", 1}});
  auto notice = make();
  EXPECT_TRUE(notice.presentation().is_null());
  const Json after = notice.presented(ALERT_NOTICE_REVISION, ALERT_NOTICE_DIGEST);
  EXPECT_EQ(after["required"], false);
  // The clock moves only when told to, so it still shows the moment of the presentation.
  const std::string first = testing::timestamp_at(clock.now());
  EXPECT_EQ(notice.presentation(), (Json{{"notice_revision", std::string(ALERT_NOTICE_REVISION)},
                                         {"notice_sha256", std::string(ALERT_NOTICE_DIGEST)},
                                         {"presented_at", first}}));
  // A second presentation a minute later is accepted but leaves the first time in place.
  clock.advance(60);
  notice.presented(ALERT_NOTICE_REVISION, ALERT_NOTICE_DIGEST);
  EXPECT_EQ(notice.presentation()["presented_at"], first);

  // A digest one character off records nothing.
  std::string wrong(ALERT_NOTICE_DIGEST);
  // Swaps the last character for one that is sure to differ, whatever the digest ends in.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  testing::TempFolder fresh;
  database = fresh.path() / "outbox.sqlite";
  // The settings still say that onboarding was completed, so this profile is existing too and the
  // wrong digest is the one reason for nothing being stored.
  SetUp();
  auto other = make();
  try {
    other.presented(ALERT_NOTICE_REVISION, wrong);
    ADD_FAILURE() << "a wrong digest was accepted";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), "Unknown diagnostic alert notice");
  }
  EXPECT_EQ(scalar(database, "SELECT presented_at IS NULL FROM local_alert_notice"), "1");
}

TEST_F(AlertNotice, NewProfilesAndOtherRevisionsOfferNothing) {
  auto fresh = make();
  // For a new profile the right revision and digest raise no error, yet the row keeps its empty
  // presentation time.
  fresh.presented(ALERT_NOTICE_REVISION, ALERT_NOTICE_DIGEST);
  EXPECT_TRUE(fresh.presentation().is_null());
  EXPECT_EQ(scalar(database, "SELECT presented_at IS NULL FROM local_alert_notice"), "1");

  // An "existing" row made under an earlier revision.
  testing::HeldConnection db(database);
  ASSERT_TRUE(db.exec("UPDATE local_alert_notice SET cohort = 'existing', notice_revision = 'older'"));
  auto current = make();
  const Json state = current.state();
  // A row of another revision gives no cohort at all, so "existing" in it does not make the
  // current notice required.
  EXPECT_TRUE(state["cohort"].is_null());
  EXPECT_EQ(state["required"], false);
  current.presented(ALERT_NOTICE_REVISION, ALERT_NOTICE_DIGEST);
  EXPECT_TRUE(current.presentation().is_null());
  // The older row is neither moved to the current revision nor stamped with a time.
  EXPECT_EQ(query(database, "SELECT notice_revision, presented_at FROM local_alert_notice"),
            (std::vector<testing::SqlRow>{{"older", std::nullopt}}));
}

TEST_F(AlertNotice, ReadsWorkBesideAWriterThatHasNotCommitted) {
  config.patch(Json{{"onboarding_version_completed", 1}});
  auto notice = make();
  notice.presented(ALERT_NOTICE_REVISION, ALERT_NOTICE_DIGEST);
  testing::HeldConnection writer(database);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a read below that tried to write as well
  // could not get through while this transaction is open.
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.exec("INSERT INTO local_notice_decision VALUES (1, 'r', 1, 't')"));
  // The consent builder reads the proof while an enqueue is open.
  EXPECT_TRUE(notice.presentation().is_object());
  EXPECT_EQ(notice.state()["required"], false);
  ASSERT_TRUE(writer.exec("COMMIT"));
}

}  // namespace
}  // namespace tessary::diagnostics
