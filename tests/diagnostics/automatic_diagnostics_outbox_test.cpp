// The outbox of the optional error reports, driven through scripted gates,
// senders and a settable clock, and inspected through SQLite itself.

#include "diagnostics/automatic_diagnostics_outbox.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_contract.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "support/diagnostics_test_support.hpp"
#include "support/optional_reports_support.hpp"
#include "support/report_contract_fixture.hpp"

namespace tessary::diagnostics {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ACCOUNT;
using testing::occurrence;
using testing::OTHER_ACCOUNT;
using testing::query;
using testing::scalar;

// The test contract installed for the whole program, with `extra_operations`.
void install_contract(const std::vector<std::string>& extra_operations = {}) {
  Json document = testing::contract_document();
  // Added to the listed operations, so that a report naming one of them passes the sanitizer.
  for (const auto& name : extra_operations) document["operations"].push_back(name);
  install_packaged_diagnostic_contract(std::make_shared<const DiagnosticContract>(parse_diagnostic_contract(document)));
}

// Drives one outbox at a time through callbacks whose answers the tests change while it is open.
// Results are checked twice: by what the outbox answers, and by reading its table over a separate
// SQLite connection.
class Outbox : public ::testing::Test {
 protected:
  // Puts the plain contract back before each test, because PayloadsUpToTheCapAreStored installs a
  // larger one for the whole program.
  void SetUp() override { install_contract(); }

  testing::TempFolder dir;
  fs::path database = dir.path() / "data" / ".optional-diagnostics" / "outbox.sqlite";
  testing::SettableClock clock;
  // The scripted values are held through shared pointers. The callbacks copy the pointers, so a
  // test that assigns through one of them changes what an already open outbox sees. An account
  // without a value means signed out.
  std::shared_ptr<bool> automatic = std::make_shared<bool>(true);
  std::shared_ptr<bool> manual = std::make_shared<bool>(true);
  std::shared_ptr<std::optional<std::string>> account = std::make_shared<std::optional<std::string>>(ACCOUNT);
  std::shared_ptr<std::function<Json(const std::string&, const Json&)>> sender =
      std::make_shared<std::function<Json(const std::string&, const Json&)>>(
          [](const std::string&, const Json& body) { return testing::receipt_for(body); });
  // The bodies handed to the sender, oldest first, whether or not the send then succeeds.
  std::shared_ptr<std::vector<Json>> sent = std::make_shared<std::vector<Json>>();
  std::shared_ptr<std::function<bool(const Json&)>> compatible =
      std::make_shared<std::function<bool(const Json&)>>([](const Json&) { return true; });

  // A consent that holds for `report`: affirmed an hour before now
  // (automatic, before the occurrence) or at now (manual, after it).
  Json consent(const Json& report, DeliveryKind kind) const {
    // Automatic and manual consents carry different digests and opposite time rules. report(n) is
    // dated ten seconds ago: an automatic consent from 3600 seconds ago precedes it by 3590
    // seconds, a manual one given now follows it by ten.
    const bool by_hand = kind == DeliveryKind::manual;
    return Json{{"notice_revision", std::string(PRIVACY_REVISION)},
                {"notice_sha256", std::string(notice_digest(PRIVACY_REVISION, by_hand))},
                {"mode", std::string(delivery_kind_text(kind))},
                {"affirmed_at", testing::timestamp_at(clock.now() - (by_hand ? 0 : 3600))},
                {"occurrence_id", report.at("occurrence_id")}};
  }

  OutboxCallbacks callbacks() {
    OutboxCallbacks c;
    c.enabled = [flag = automatic] { return *flag; };
    c.manual_enabled = [flag = manual] { return *flag; };
    c.account_id = [who = account] { return *who; };
    const auto send = [sender = sender, sent = sent](const std::string& to, const Json& body) {
      // Recorded before the sender runs, so a send that throws is seen too.
      sent->push_back(body);
      return (*sender)(to, body);
    };
    c.send = send;
    c.send_manual = send;
    c.clock = clock.source();
    // Holds a plain pointer to the fixture, unlike the callbacks above, so an outbox must not be
    // used after its test has ended.
    c.consent_for = [this](const Json& report, DeliveryKind kind) { return consent(report, kind); };
    c.compatible = [test = compatible](const Json& report) { return (*test)(report); };
    return c;
  }

  std::unique_ptr<AutomaticDiagnosticsOutbox> open() {
    return std::make_unique<AutomaticDiagnosticsOutbox>(database, callbacks());
  }

  // A report that happened ten seconds ago.
  Json report(int n) const { return testing::raw_report(occurrence(n), testing::timestamp_at(clock.now() - 10)); }

  std::string count() const { return scalar(database, "SELECT COUNT(*) FROM reports"); }
};

std::string status_of(const OutboxStatus& status) { return std::string(report_status_text(status.status)); }

TEST_F(Outbox, OpensPrivateAndRefusesLinks) {
  auto box = open();
  struct stat info {};
  ASSERT_EQ(::stat(database.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(database.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The whole list is compared in order, so adding, renaming or moving a column of the table shows
  // up here.
  EXPECT_EQ(scalar(database, "SELECT group_concat(name, ',') FROM pragma_table_info('reports')"),
            "id,account_id,payload,digest,created,next_attempt,attempts,receipt,delivery_kind,consent");

  // A planted link in either place: the file or its folder.
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& root)> plant;
  };
  // Each function builds its layout under root and returns the path to open. The link targets
  // exist, so an outbox that followed the link would open without trouble and fail the case.
  const Case cases[] = {
      {"file",
       [](const fs::path& root) {
         fs::create_directories(root / "folder");
         testing::write_text(root / "elsewhere.sqlite", "");
         fs::create_symlink(root / "elsewhere.sqlite", root / "folder" / "outbox.sqlite");
         return root / "folder" / "outbox.sqlite";
       }},
      {"folder",
       [](const fs::path& root) {
         fs::create_directories(root / "real");
         fs::create_symlink(root / "real", root / "linked");
         return root / "linked" / "outbox.sqlite";
       }},
  };
  for (const auto& c : cases) {
    testing::TempFolder other;
    const fs::path target = c.plant(other.path());
    try {
      AutomaticDiagnosticsOutbox linked(target, callbacks());
      ADD_FAILURE() << c.name;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), "Diagnostic storage cannot be a symlink") << c.name;
    }
  }
}

TEST_F(Outbox, EnqueueIsIdempotentAndRefusesAConflictingReport) {
  auto box = open();
  const auto first = box->enqueue(report(1), DeliveryKind::automatic);
  EXPECT_EQ(first.to_json(), (Json{{"status", "queued"}, {"occurrence_id", occurrence(1)}}));
  EXPECT_EQ(box->enqueue(report(1), DeliveryKind::automatic).to_json(), first.to_json());
  EXPECT_EQ(count(), "1");
  // Identities are stored lower case and looked up exactly as given.
  const auto lettered = box->enqueue(report(0xabc), DeliveryKind::automatic).to_json();
  // The number 0xabc puts letters into the id; without them the upper-case form would be the same
  // text and the checks below would prove nothing.
  ASSERT_EQ(lettered["occurrence_id"], occurrence(0xabc));
  std::string id = occurrence(0xabc);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(id, occurrence(0xabc));
  EXPECT_EQ(status_of(box->status(id)), "unavailable");
  Json upper = report(0xabc);
  upper["occurrence_id"] = id;
  // enqueue() lowers the case of the id and finds the stored row, while status() above took the id
  // as given and found none.
  EXPECT_EQ(box->enqueue(upper, DeliveryKind::automatic).to_json(), lettered);
  // Leaves report 1 as the sole row, which the next query relies on when it takes the first
  // result.
  testing::HeldConnection(database).exec("DELETE FROM reports WHERE id = '" + occurrence(0xabc) + "'");
  const auto row =
      query(database, "SELECT account_id, delivery_kind, attempts, created = next_attempt, receipt FROM reports")[0];
  // created equals next_attempt, so a new report is due at once; a null receipt marks it as not
  // sent.
  EXPECT_EQ(row, (testing::SqlRow{ACCOUNT, "automatic", "0", "1", std::nullopt}));

  struct Case {
    std::string name;
    std::function<void()> change;
    DeliveryKind kind;
    Json raw;
  };
  Json other_payload = report(1);
  other_payload["code"] = "invalid_request";
  // Each case offers id 1 again with one difference: the payload, the account or the delivery
  // kind. Any of them is a conflict that leaves the stored row alone.
  const std::vector<Case> cases = {
      {"another payload", [] {}, DeliveryKind::automatic, other_payload},
      {"another account", [this] { *account = OTHER_ACCOUNT; }, DeliveryKind::automatic, report(1)},
      {"by hand after automatic", [] {}, DeliveryKind::manual, report(1)},
  };
  for (const auto& c : cases) {
    *account = ACCOUNT;
    c.change();
    EXPECT_EQ(status_of(box->enqueue(c.raw, c.kind)), "conflict") << c.name;
  }
  EXPECT_EQ(count(), "1");
}

// Enqueue answers from the row it wrote or found; the answer is the one a
// status read of that row gives.
TEST_F(Outbox, EnqueueAnswersWhatStatusAnswers) {
  auto box = open();
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  ASSERT_EQ(box->drain(), 1);
  struct Case {
    std::string name;
    std::function<void()> change;
    Json raw;
    Json expected;
  };
  // The order matters: report 1 was delivered above, and the third case needs the row that the
  // second one stored, so that the same answer is given for a new row and for one found.
  const std::vector<Case> cases = {
      {"already delivered", [] {}, report(1), Json{{"status", "reported"}, {"occurrence_id", occurrence(1)}}},
      {"waits for the service", [this] { *compatible = [](const Json&) { return false; }; }, report(2),
       Json{{"status", "queued"}, {"occurrence_id", occurrence(2)}, {"pending_reason", "service_update_required"}}},
      {"stored again, still waiting", [this] { *compatible = [](const Json&) { return false; }; }, report(2),
       Json{{"status", "queued"}, {"occurrence_id", occurrence(2)}, {"pending_reason", "service_update_required"}}},
      {"signed out: stored, but no account's report", [this] { *account = std::nullopt; }, report(3),
       Json{{"status", "unavailable"}}},
  };
  for (const auto& c : cases) {
    *compatible = [](const Json&) { return true; };
    *account = ACCOUNT;
    c.change();
    const OutboxStatus answer = box->enqueue(c.raw, DeliveryKind::automatic);
    EXPECT_EQ(answer.to_json(), c.expected) << c.name;
    const std::string id = c.raw.at("occurrence_id").get<std::string>();
    // Skipped for the signed-out case. Its row is written all the same, with a null account_id,
    // and is counted after the loop.
    if (*account) {
      EXPECT_EQ(box->status(id).to_json(), c.expected) << c.name;
    }
  }
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM reports WHERE account_id IS NULL"), "1");
}

TEST_F(Outbox, FullAtTheCapWhileAStoredReportStillAnswers) {
  auto box = open();
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  // 255 more rows, sent ones among them.
  testing::HeldConnection db(database);
  ASSERT_TRUE(db.exec("BEGIN"));
  // Fills the table to 256 rows with report 1 included. Even numbers get a receipt, which makes
  // 128 sent and 128 unsent rows; if sent ones did not count towards the cap there would still be
  // room, and the next enqueue would not answer full.
  for (int n = 2; n <= MAX_REPORTS; ++n) {
    const std::string receipt = n % 2 == 0 ? "'{}'" : "NULL";
    ASSERT_TRUE(
        db.exec("INSERT INTO reports (id, account_id, payload, digest, created, next_attempt, receipt, consent) "
                "VALUES ('" +
                occurrence(n) + "', '" + ACCOUNT + "', '{}', 'd', " + std::to_string(clock.now()) + ", " +
                std::to_string(clock.now()) + ", " + receipt + ", '{}')"));
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(count(), "256");
  EXPECT_EQ(status_of(box->enqueue(report(1000), DeliveryKind::automatic)), "full");
  // A known id is answered from its row, so the cap concerns new reports alone.
  EXPECT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  EXPECT_EQ(count(), "256");
}

TEST_F(Outbox, PayloadsUpToTheCapAreStored) {
  // A listed operation whose length decides the payload's size.
  Json raw = report(1);
  raw["operation"] = "text_to_image";
  auto box = open();
  // text_to_image has 13 characters, so base is the size of the payload without the operation's
  // name. A name of MAX_PAYLOAD_BYTES - base characters then fills the payload to the cap exactly,
  // and one more character exceeds it.
  const std::size_t base = diagnostic_digest_form(sanitize_automatic_diagnostic(raw)).size() - 13;
  const std::string at_cap(MAX_PAYLOAD_BYTES - base, 'o');
  const std::string over_cap(MAX_PAYLOAD_BYTES - base + 1, 'p');
  install_contract({at_cap, over_cap});

  // Tried first under the same occurrence id: had the oversized report been stored, the one at the
  // cap would be answered with conflict instead of queued.
  raw["operation"] = over_cap;
  ASSERT_EQ(diagnostic_digest_form(sanitize_automatic_diagnostic(raw)).size(), MAX_PAYLOAD_BYTES + 1);
  EXPECT_EQ(status_of(box->enqueue(raw, DeliveryKind::automatic)), "invalid");
  raw["operation"] = at_cap;
  ASSERT_EQ(diagnostic_digest_form(sanitize_automatic_diagnostic(raw)).size(), MAX_PAYLOAD_BYTES);
  EXPECT_EQ(status_of(box->enqueue(raw, DeliveryKind::automatic)), "queued");
  EXPECT_EQ(scalar(database, "SELECT length(payload) FROM reports"), std::to_string(MAX_PAYLOAD_BYTES));
  // Something the sanitizer refuses.
  EXPECT_EQ(status_of(box->enqueue(Json{{"occurrence_id", "nope"}}, DeliveryKind::automatic)), "invalid");
}

TEST_F(Outbox, ClosedGatesAndMissingConsentStoreNothing) {
  auto box = open();
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  ASSERT_EQ(status_of(box->enqueue(report(2), DeliveryKind::manual)), "queued");

  // Sending by hand unavailable: nothing is deleted.
  *manual = false;
  EXPECT_EQ(status_of(box->enqueue(report(3), DeliveryKind::manual)), "unavailable");
  EXPECT_EQ(count(), "2");
  *manual = true;

  // No account for a report by hand.
  *account = std::nullopt;
  // Differs from an automatic report, which EnqueueAnswersWhatStatusAnswers shows being stored
  // without an account: here no row is added.
  EXPECT_EQ(status_of(box->enqueue(report(3), DeliveryKind::manual)), "unavailable");
  *account = ACCOUNT;

  // Automatic reporting off: the waiting automatic report goes, the manual stays.
  *automatic = false;
  // The refused call also clears what was waiting: report 1 is deleted by this enqueue, without a
  // tick or a drain.
  EXPECT_EQ(status_of(box->enqueue(report(3), DeliveryKind::automatic)), "off");
  EXPECT_EQ(query(database, "SELECT id FROM reports"), (std::vector<testing::SqlRow>{{occurrence(2)}}));
  *automatic = true;

  // A consent factory that answers null, or a consent that fails its check.
  const OutboxCallbacks::ConsentFactory none = [](const Json&, DeliveryKind) { return Json(nullptr); };
  EXPECT_EQ(status_of(box->enqueue(report(4), DeliveryKind::automatic, none)), "unavailable");
  const OutboxCallbacks::ConsentFactory late = [this](const Json& r, DeliveryKind kind) {
    Json c = consent(r, kind);
    // The report is dated ten seconds ago, so an automatic consent given now comes too late for
    // it.
    c["affirmed_at"] = testing::timestamp_at(clock.now());  // after the occurrence
    return c;
  };
  EXPECT_EQ(status_of(box->enqueue(report(4), DeliveryKind::automatic, late)), "unavailable");
  EXPECT_EQ(count(), "1");
}

TEST_F(Outbox, ReportsBelongToTheirAccount) {
  auto box = open();
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  *account = OTHER_ACCOUNT;
  EXPECT_EQ(status_of(box->status(occurrence(1))), "unavailable");
  *automatic = false;
  // The closed gate is answered before ownership is looked at; reading the status deletes nothing,
  // as the later drain shows.
  EXPECT_EQ(status_of(box->status(occurrence(1))), "off");
  *automatic = true;
  // The report of the account that is signed out of is neither sent nor dropped; it waits until
  // that account is back.
  EXPECT_EQ(box->drain(), 0);
  EXPECT_TRUE(sent->empty());
  *account = ACCOUNT;
  EXPECT_EQ(box->drain(), 1);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(status_of(box->status(occurrence(1))), "reported");
  // Once delivered, the row keeps its id and receipt, but the report's content is replaced by an
  // empty object.
  EXPECT_EQ(scalar(database, "SELECT payload FROM reports"), "{}");
}

TEST_F(Outbox, OnlyAnExactReceiptDelivers) {
  struct Case {
    std::string name;
    std::function<void(Json& receipt)> spoil;
  };
  // Each case spoils one member of a receipt that would otherwise be accepted. The real number
  // needs a check of its type, because nlohmann::json compares 2.0 and 2 as equal.
  const std::vector<Case> cases = {
      {"one extra member", [](Json& r) { r["extra"] = 1; }},
      {"a missing member", [](Json& r) { r.erase("received_at"); }},
      {"schema version as text", [](Json& r) { r["schema_version"] = "2"; }},
      {"schema version as a real", [](Json& r) { r["schema_version"] = 2.0; }},
      {"schema version true", [](Json& r) { r["schema_version"] = true; }},
      {"another payload digest", [](Json& r) { r["payload_sha256"] = std::string(64, '0'); }},
      {"another consent digest", [](Json& r) { r["consent_sha256"] = std::string(64, '0'); }},
      {"another request", [](Json& r) { r["request_id"] = "kiv-diagnostic-x"; }},
      {"another occurrence", [](Json& r) { r["occurrence_id"] = occurrence(99); }},
      {"report id not a UUID", [](Json& r) { r["report_id"] = "r-1"; }},
      {"received on 30 February", [](Json& r) { r["received_at"] = "2027-02-30T00:00:00.000Z"; }},
      {"not an object", [](Json& r) { r = Json::array(); }},
  };
  for (const auto& c : cases) {
    testing::TempFolder fresh;
    // Moves both the outbox and the queries of this round to a new file. box is declared after
    // fresh, so it closes before the folder goes.
    database = fresh.path() / "outbox.sqlite";
    auto box = open();
    *sender = [&c](const std::string&, const Json& body) {
      Json receipt = testing::receipt_for(body);
      c.spoil(receipt);
      return receipt;
    };
    ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
    // drain() returns the number of deliveries, not of attempts: the sender was called and the
    // result is still 0.
    EXPECT_EQ(box->drain(), 0) << c.name;
    // A wrong receipt counts as a failed attempt. The clock has not moved since the enqueue, so
    // the difference is the first delay of 30 seconds; the column holds reals, hence the text
    // 30.0.
    EXPECT_EQ(query(database, "SELECT attempts, next_attempt - created, receipt FROM reports"),
              (std::vector<testing::SqlRow>{{"1", "30.0", std::nullopt}}))
        << c.name;
  }
  // The body the sender saw.
  const Json body = sent->back();
  EXPECT_EQ(body["schema_version"], 2);
  EXPECT_EQ(body["request_id"], "kiv-diagnostic-" + occurrence(1));
  EXPECT_EQ(body["consent"]["mode"], "automatic");
}

TEST_F(Outbox, FailedAttemptsBackOffUpToSixHours) {
  // The delay is 30 seconds doubled for each further attempt and capped at 21600, six hours. The
  // tenth gives 30 * 512 = 15360; the eleventh would give 30720 and is cut. The entry for 40
  // checks that a large count stays at the cap.
  const std::pair<std::int64_t, double> delays[] = {{1, 30},   {2, 60},     {3, 120},    {4, 240},
                                                    {5, 480},  {6, 960},    {7, 1920},   {8, 3840},
                                                    {9, 7680}, {10, 15360}, {11, 21600}, {40, 21600}};
  for (const auto& [attempts, delay] : delays) EXPECT_EQ(retry_delay_seconds(attempts), delay) << attempts;

  auto box = open();
  *sender = [](const std::string&, const Json&) -> Json { throw RuntimeError("service unavailable"); };
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  for (int failure = 1; failure <= 11; ++failure) {
    const double now = clock.now();
    EXPECT_EQ(box->drain(), 0);
    ASSERT_EQ(scalar(database, "SELECT attempts FROM reports"), std::to_string(failure));
    const double next = std::stod(scalar(database, "SELECT next_attempt FROM reports"));
    if (failure >= 10) {
      EXPECT_DOUBLE_EQ(next - now, failure == 10 ? 15360.0 : 21600.0);
    }
    // Not due a moment before its time.
    clock.set(next - 1);
    EXPECT_EQ(box->drain(), 0);
    ASSERT_EQ(scalar(database, "SELECT attempts FROM reports"), std::to_string(failure));
    // Exactly at next_attempt the report is due, as the next round's count proves. The eleven
    // delays add up to 52290 seconds, about 14.5 hours, so the report stays well inside its seven
    // days of retention.
    clock.set(next);
  }
}

TEST_F(Outbox, APassMakesAtMostEightAttemptsAndSkipsWhatTheServiceCannotTake) {
  auto box = open();
  for (int n = 1; n <= 20; ++n) {
    ASSERT_EQ(status_of(box->enqueue(report(n), DeliveryKind::automatic)), "queued");
    // Gives each report its own queueing time; with equal times the check of which one is sent
    // first would rest on chance.
    clock.advance(0.001);  // queued in this order
  }
  // The first three wait for the service; they take no attempt.
  *compatible = [](const Json& r) {
    const auto id = r.at("occurrence_id").get<std::string>();
    return id != occurrence(1) && id != occurrence(2) && id != occurrence(3);
  };
  // Of 20 reports three cannot be taken and 17 can. Eight are sent, the first being number 4, so
  // skipped reports use up none of the eight attempts. Nine untried ones and the three skipped
  // make the 12 counted below.
  EXPECT_EQ(box->drain(), 8);
  ASSERT_EQ(sent->size(), 8u);
  EXPECT_EQ((*sent)[0]["report"]["occurrence_id"], occurrence(4));
  EXPECT_EQ(
      box->status(occurrence(1)).to_json(),
      (Json{{"status", "queued"}, {"occurrence_id", occurrence(1)}, {"pending_reason", "service_update_required"}}));
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM reports WHERE receipt IS NULL AND attempts = 0"), "12");
}

TEST_F(Outbox, ReportsExpireExactlySevenDaysAfterQueueing) {
  auto box = open();
  // The clock stands still during both enqueues, so this is also the created time of both rows.
  const double queued = clock.now();
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::manual)), "queued");
  ASSERT_EQ(status_of(box->enqueue(report(2), DeliveryKind::automatic)), "queued");

  // A millisecond before: every rule still sees them.
  clock.set(queued + RETENTION_SECONDS - 0.001);
  EXPECT_FALSE(report_expired(queued, clock.now()));
  EXPECT_TRUE(box->has_manual_pending(ACCOUNT));
  EXPECT_EQ(status_of(box->status(occurrence(1))), "queued");
  box->prune();
  EXPECT_EQ(count(), "2");

  // Exactly seven days: every rule agrees they are gone.
  clock.set(queued + RETENTION_SECONDS);
  // The bound is inclusive: at exactly seven days a report counts as expired, and the calls that
  // read, send or count must agree on it.
  EXPECT_TRUE(report_expired(queued, clock.now()));
  EXPECT_FALSE(box->has_manual_pending(ACCOUNT));
  EXPECT_EQ(status_of(box->status(occurrence(1))), "unavailable");
  EXPECT_EQ(box->drain(), 0);
  // prune() was not called again after the clock moved, so the rows went through the calls above.
  EXPECT_EQ(count(), "0");
  EXPECT_TRUE(sent->empty());
}

TEST_F(Outbox, CancelKeepsManualAndSentReports) {
  auto box = open();
  ASSERT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "queued");
  // Sent before the other two are queued, so that report 1 is the one with a receipt.
  ASSERT_EQ(box->drain(), 1);
  ASSERT_EQ(status_of(box->enqueue(report(2), DeliveryKind::automatic)), "queued");
  ASSERT_EQ(status_of(box->enqueue(report(3), DeliveryKind::manual)), "queued");
  box->cancel_unsent();
  EXPECT_EQ(query(database, "SELECT id FROM reports ORDER BY id"),
            (std::vector<testing::SqlRow>{{occurrence(1)}, {occurrence(3)}}));
}

TEST_F(Outbox, ReopeningALegacyTableAddsTheColumnsAndDropsUnsentRows) {
  fs::create_directories(database.parent_path());
  {
    testing::HeldConnection db(database);
    ASSERT_TRUE(db.exec(
        "CREATE TABLE reports (id TEXT PRIMARY KEY, account_id TEXT, payload TEXT NOT NULL, digest TEXT NOT NULL, "
        "created REAL NOT NULL, next_attempt REAL NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, receipt TEXT)"));
    // Both rows are dated now, so expiry cannot be what removes the unsent one.
    const std::string now = std::to_string(clock.now());
    ASSERT_TRUE(
        db.exec("INSERT INTO reports (id, account_id, payload, digest, created, next_attempt, receipt) VALUES "
                "('" +
                occurrence(1) + "', '" + ACCOUNT + "', '{}', 'd', " + now + ", " + now +
                ", '{}'), "
                "('" +
                occurrence(2) + "', '" + ACCOUNT + "', '{}', 'd', " + now + ", " + now + ", NULL)"));
  }
  auto box = open();
  // The sent row survives as automatic with a null consent. The unsent one had no consent to be
  // sent under, and it is gone as soon as the outbox is open.
  EXPECT_EQ(query(database, "SELECT id, delivery_kind, consent FROM reports"),
            (std::vector<testing::SqlRow>{{occurrence(1), "automatic", std::nullopt}}));
  // The new columns keep their rule.
  testing::HeldConnection db(database);
  // The database itself refuses an unknown delivery kind, even from a connection that bypasses the
  // outbox.
  EXPECT_FALSE(db.exec("UPDATE reports SET delivery_kind = 'other'"));
}

TEST_F(Outbox, AStoreThatFailsAnswersUnavailable) {
  auto box = open();
  fs::remove(database);
  // A directory under the file's name cannot be opened as a database, so the outbox can neither go
  // on nor quietly start a new file there.
  fs::create_directory(database);  // where the file was
  EXPECT_EQ(status_of(box->enqueue(report(1), DeliveryKind::automatic)), "unavailable");
  // The two calls differ on a broken store: enqueue() turns the failure into an answer, status()
  // lets the error through to its caller.
  EXPECT_THROW(box->status(occurrence(1)), Error);
}

}  // namespace
}  // namespace tessary::diagnostics
