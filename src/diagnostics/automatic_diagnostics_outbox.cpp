/*
 * Keeps sanitized error reports in one SQLite table until a receipt confirms them. `enqueue`
 * sanitizes a report and inserts its row, `drain` copies the due rows out, hands each to a sender
 * outside the transaction lock and then records a receipt or a later retry time, and `status`
 * shares its answer path with `enqueue`. Callbacks decide gates, account, consent and
 * compatibility; several are asked again after a wait, because their answers can change meanwhile.
 * The updates after a send match id, digest and a null receipt, so a row deleted or delivered in
 * between stays as it is.
 */
#include "diagnostics/automatic_diagnostics_outbox.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/time_text.hpp"
#include "diagnostics/internal/diagnostic_database.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_sanitizer.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;
using core::Json;

namespace {

// `IF NOT EXISTS` leaves an existing table as it is, so a new column needs both a place here and
// an ALTER in the constructor.
constexpr std::string_view CREATE_REPORTS =
    "CREATE TABLE IF NOT EXISTS reports ("
    "id TEXT PRIMARY KEY, "
    "account_id TEXT, "
    "payload TEXT NOT NULL, "
    "digest TEXT NOT NULL, "
    "created REAL NOT NULL, "
    "next_attempt REAL NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "receipt TEXT, "
    "delivery_kind TEXT NOT NULL DEFAULT 'automatic' CHECK (delivery_kind IN ('automatic', 'manual')), "
    "consent TEXT)";

// The `<=` has to agree with `report_expired` and be the exact opposite of the `created > ?` in
// `has_manual_pending`. Delivered rows go too.
constexpr std::string_view DELETE_EXPIRED = "DELETE FROM reports WHERE created <= ?";

// The bound below which a report has expired: `report_expired` in SQL.
double expiry_bound(double now) { return now - RETENTION_SECONDS; }

// Runs inside the caller's transaction, with the caller's `now`, so one instant decides expiry for
// the whole operation.
void delete_expired(DiagnosticConnection& db, double now) {
  db.prepare(DELETE_EXPIRED).bind(1, expiry_bound(now)).run();
}

// Delivered rows stay, so `status` can still answer "reported" for them after an opt-out.
void delete_unsent_automatic(DiagnosticConnection& db) {
  db.execute("DELETE FROM reports WHERE receipt IS NULL AND delivery_kind = 'automatic'");
}

// Text other than "manual" reads as automatic; the table's CHECK admits just these two.
DeliveryKind kind_of(std::string_view text) {
  return text == "manual" ? DeliveryKind::manual : DeliveryKind::automatic;
}

// The receipt the service must answer for exactly this report and consent.
bool valid_receipt(const Json& receipt, const std::string& request_id, const std::string& occurrence_id,
                   const std::string& payload_digest, const std::string& consent_digest) {
  // Seven distinct names plus an equal size make the member set exact: one extra or missing member
  // refuses the receipt, and the `at` calls below cannot miss.
  static constexpr std::string_view MEMBERS[] = {"report_id",      "request_id",     "received_at",   "occurrence_id",
                                                 "consent_sha256", "payload_sha256", "schema_version"};
  if (!receipt.is_object() || receipt.size() != std::size(MEMBERS)) return false;
  for (const auto name : MEMBERS) {
    if (!receipt.contains(name)) return false;
  }
  // The type is tested first because `get_ref` raises on a value that is not a string.
  const auto text_equals = [&](std::string_view name, const std::string& expected) {
    const Json& value = receipt.at(std::string(name));
    return value.is_string() && value.get_ref<const std::string&>() == expected;
  };
  const Json& version = receipt.at("schema_version");
  // The number must be an integer in the JSON as well: 2.0 is refused.
  if (!(version.is_number_integer() && version.get<std::int64_t>() == 2)) return false;
  const Json& report_id = receipt.at("report_id");
  const Json& received_at = receipt.at("received_at");
  // Four texts must echo what was sent, so a receipt for another report or consent cannot mark
  // this one delivered. `report_id` and `received_at` are new to the outbox, so just their form is
  // checked.
  return text_equals("consent_sha256", consent_digest) && text_equals("request_id", request_id) &&
         text_equals("occurrence_id", occurrence_id) && text_equals("payload_sha256", payload_digest) &&
         report_id.is_string() && is_occurrence_id(report_id.get_ref<const std::string&>()) &&
         received_at.is_string() && is_report_timestamp(received_at.get_ref<const std::string&>());
}

}  // namespace

// A stored report as `status` reads it.
struct AutomaticDiagnosticsOutbox::StoredReport {
  double created = 0.0;
  // True once a receipt is stored; `payload` is then "{}" and no longer the report.
  bool delivered = false;
  std::string payload;
  std::optional<std::string> consent;
};

namespace {

// A copy of the row, so the selecting transaction can end before a sender is called.
struct DueReport {
  std::string id;
  std::string payload;
  std::string digest;
  std::optional<std::string> consent;
  DeliveryKind kind = DeliveryKind::automatic;
};

}  // namespace

// The boundary counts as expired: a report created at 1,000 is still kept at 605,799 and expired
// at 605,800.
bool report_expired(double created, double now) noexcept { return created <= expiry_bound(now); }

double retry_delay_seconds(std::int64_t attempts) noexcept {
  // The clamp holds the exponent between 0 and 10 whatever the stored count. Failure 1 gives 30 s,
  // failure 4 gives 30 x 8 = 240 s, failure 10 gives 15,360 s, and failure 11 would give 30,720 s
  // but is cut to 21,600 s.
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts - 1, 0, 10);
  return std::min(MAX_RETRY_DELAY_SECONDS, 30.0 * std::ldexp(1.0, static_cast<int>(exponent)));
}

// This text goes into the `delivery_kind` column, so it must satisfy the table's CHECK and be read
// back by `kind_of`.
std::string_view delivery_kind_text(DeliveryKind kind) noexcept {
  return kind == DeliveryKind::manual ? "manual" : "automatic";
}

std::string_view report_status_text(ReportStatus status) noexcept {
  switch (status) {
    case ReportStatus::queued: return "queued";
    case ReportStatus::reported: return "reported";
    case ReportStatus::off: return "off";
    case ReportStatus::unavailable: return "unavailable";
    case ReportStatus::invalid: return "invalid";
    case ReportStatus::conflict: return "conflict";
    case ReportStatus::full: return "full";
  }
  // Reached just for a value outside the enum. With no default case above, compilers can warn
  // about a status that was added but not handled.
  return "unavailable";
}

Json OutboxStatus::to_json() const {
  Json body = Json::object();
  body["status"] = report_status_text(status);
  if (occurrence_id) body["occurrence_id"] = *occurrence_id;
  if (service_update_required) body["pending_reason"] = "service_update_required";
  return body;
}

// Links are refused before anything is created. Table creation, added columns and the clean-up
// share one transaction, so another component opening the file does not see a half-changed table.
AutomaticDiagnosticsOutbox::AutomaticDiagnosticsOutbox(fs::path path, OutboxCallbacks callbacks)
    : path_(std::move(path)), callbacks_(std::move(callbacks)) {
  const fs::path folder = path_.parent_path();
  refuse_diagnostic_link(folder);
  core::create_private_directories(folder);
  refuse_diagnostic_link(path_);
  // Created owner-only before SQLite sees it, so it is never readable by others.
  core::open_file(path_, O_RDWR | O_CREAT | O_NOFOLLOW, 0600).close();
  std::lock_guard lock(lock_);
  with_diagnostic_transaction(path_, TransactionMode::write, [](DiagnosticConnection& db) {
    db.execute(CREATE_REPORTS);
    // A fresh table already has both columns, so these steps act on older ones. SQLite needs a
    // non-null default to add a NOT NULL column, and existing rows thereby become automatic.
    if (!db.has_column("reports", "delivery_kind")) {
      db.execute(
          "ALTER TABLE reports ADD COLUMN delivery_kind TEXT NOT NULL DEFAULT 'automatic' "
          "CHECK (delivery_kind IN ('automatic', 'manual'))");
    }
    if (!db.has_column("reports", "consent")) db.execute("ALTER TABLE reports ADD COLUMN consent TEXT");
    // Must follow the step that adds `consent`. Rows from a table without that column have a null
    // there, so their unsent reports are removed here.
    db.execute("DELETE FROM reports WHERE receipt IS NULL AND consent IS NULL");
  });
  // The 0600 given at opening applies just to a newly created file; one that already existed kept
  // its own mode until here.
  core::restrict_file_to_owner(path_);
  // `lock_` is still held from above and `prune` takes it again, which works because the mutex is
  // recursive.
  prune();
}

double AutomaticDiagnosticsOutbox::now() const {
  return callbacks_.clock ? callbacks_.clock() : core::epoch_seconds(std::chrono::system_clock::now());
}

// A missing callback counts as closed too, and nothing a callback throws gets past here.
bool AutomaticDiagnosticsOutbox::gate(const OutboxCallbacks::Gate& gate) const noexcept {
  if (!gate) return false;
  try {
    return gate();
  } catch (...) {
    return false;
  }
}

bool AutomaticDiagnosticsOutbox::kind_gate(DeliveryKind kind) const noexcept {
  return gate(kind == DeliveryKind::manual ? callbacks_.manual_enabled : callbacks_.enabled);
}

// When `discard_unsent` is given, it alone decides, and raising there means keep. Without it, a
// missing or raising `enabled` means discard.
bool AutomaticDiagnosticsOutbox::should_discard() const noexcept {
  return callbacks_.discard_unsent ? gate(callbacks_.discard_unsent) : !gate(callbacks_.enabled);
}

// A missing callback, an exception and an account id that fails the `is_occurrence_id` form all
// read as nobody signed in.
std::optional<std::string> AutomaticDiagnosticsOutbox::current_account() const noexcept {
  try {
    if (!callbacks_.account_id) return std::nullopt;
    auto account = callbacks_.account_id();
    if (account && is_occurrence_id(*account)) return account;
  } catch (...) {
  }
  return std::nullopt;
}

// Both checks must pass. One that raises counts as incompatible, which makes `drain` leave the
// report waiting.
bool AutomaticDiagnosticsOutbox::report_compatible(const Json& report, const Json& consent) const noexcept {
  try {
    if (callbacks_.compatible && !callbacks_.compatible(report)) return false;
    if (callbacks_.compatible_consent && !callbacks_.compatible_consent(consent)) return false;
    return true;
  } catch (...) {
    return false;
  }
}

// The boundary that turns exceptions from storage, callbacks or JSON handling into "unavailable".
OutboxStatus AutomaticDiagnosticsOutbox::enqueue(const Json& raw, DeliveryKind kind,
                                                 const OutboxCallbacks::ConsentFactory& consent_factory) noexcept {
  try {
    return enqueue_checked(raw, kind, consent_factory);
  } catch (...) {
    return OutboxStatus::only(ReportStatus::unavailable);
  }
}

// Cheap refusals come first, without the lock. The transaction then asks the gate again, clears
// expired rows, looks for a duplicate, checks the room left and obtains consent, in that order,
// before it inserts.
OutboxStatus AutomaticDiagnosticsOutbox::enqueue_checked(const Json& raw, DeliveryKind kind,
                                                         const OutboxCallbacks::ConsentFactory& consent_factory) {
  const bool manual = kind == DeliveryKind::manual;
  const OutboxStatus closed = OutboxStatus::only(manual ? ReportStatus::unavailable : ReportStatus::off);
  if (!kind_gate(kind)) {
    // A refused manual report says nothing about automatic reporting, so it does not trigger a
    // discard.
    if (!manual && should_discard()) {
      try {
        cancel_unsent();
      } catch (const std::exception&) {
        // The answer stays "off"; the next cycle discards them.
      }
    }
    return closed;
  }
  const Json report = sanitize_automatic_diagnostic(raw);
  if (report.is_null()) return OutboxStatus::only(ReportStatus::invalid);
  // The same text is measured, hashed and stored, so the digest in a receipt can be compared with
  // the row's. A text of 8,192 bytes passes and one of 8,193 is refused.
  const std::string payload = diagnostic_digest_form(report);
  if (payload.size() > MAX_PAYLOAD_BYTES) return OutboxStatus::only(ReportStatus::invalid);
  const std::optional<std::string> account = current_account();
  // An automatic report may go on without an account. Its row gets a null `account_id`, which the
  // `account_id = ?` in `drain` does not match, so it stays unsent until it is deleted.
  if (manual && !account) return OutboxStatus::only(ReportStatus::unavailable);
  const double now = this->now();
  const std::string digest = core::sha256_hex(payload);
  const std::string& id = report.at("occurrence_id").get_ref<const std::string&>();
  const auto& factory = consent_factory ? consent_factory : callbacks_.consent_for;

  // Each path through the transaction sets exactly one of `outcome` and `stored`; the dereference
  // of `stored` at the end relies on it.
  std::optional<OutboxStatus> outcome;
  // The row this report has once the transaction commits: the status is
  // answered from it, without reading the database again.
  std::optional<StoredReport> stored;
  {
    std::lock_guard lock(lock_);
    with_diagnostic_transaction(path_, TransactionMode::write, [&](DiagnosticConnection& db) {
      if (!kind_gate(kind)) {
        // An opt-out that came in meanwhile: this report is refused, and the
        // waiting ones go in the same transaction.
        if (!manual && should_discard()) delete_unsent_automatic(db);
        outcome = closed;
        return;
      }
      // Goes before the lookup and the count, so an expired row neither blocks its id nor takes up
      // room.
      delete_expired(db, now);
      auto existing = db.prepare(
          "SELECT digest, account_id, delivery_kind, created, receipt IS NOT NULL, payload, consent FROM reports "
          "WHERE id = ?");
      existing.bind(1, id);
      if (existing.step()) {
        // Queuing the same report again is harmless: it answers from the existing row and keeps
        // its creation time, so retention does not restart. A different text, account or kind
        // under the same id is a conflict.
        const bool same =
            existing.text(0) == digest && existing.optional_text(1) == account && kind_of(existing.text(2)) == kind;
        if (same) {
          stored =
              StoredReport{existing.real(3), existing.integer(4) != 0, existing.text(5), existing.optional_text(6)};
        } else {
          outcome = OutboxStatus::only(ReportStatus::conflict);
        }
        return;
      }
      auto count = db.prepare("SELECT COUNT(*) FROM reports");
      count.step();
      // Delivered rows count as well, since they stay in the table until they expire.
      if (count.integer(0) >= MAX_REPORTS) {
        outcome = OutboxStatus::only(ReportStatus::full);
        return;
      }
      // Consent is built just for a report that will otherwise be stored. The factory runs with
      // `lock_` held and the transaction open, so a slow one holds up other callers.
      const Json consent = factory ? factory(report, kind) : Json(nullptr);
      if (!valid_diagnostic_consent(consent, report, manual, now)) {
        outcome = OutboxStatus::only(ReportStatus::unavailable);
        return;
      }
      std::string consent_text = diagnostic_digest_form(consent);
      db.prepare(
            "INSERT INTO reports (id, account_id, payload, digest, created, next_attempt, attempts, receipt, "
            "delivery_kind, consent) VALUES (?, ?, ?, ?, ?, ?, 0, NULL, ?, ?)")
          .bind(1, id)
          .bind_optional(2, account)
          .bind(3, payload)
          .bind(4, digest)
          .bind(5, now)
          .bind(6, now)
          .bind(7, delivery_kind_text(kind))
          .bind(8, consent_text)
          .run();
      // `next_attempt` was set to `now`, so the report is due at the next pass.
      stored = StoredReport{now, false, payload, std::move(consent_text)};
    });
  }
  if (outcome) return *outcome;
  // The status of a report is that of the signed-in account's row.
  if (!account) return OutboxStatus::only(ReportStatus::unavailable);
  return answer_for(id, account, &*stored);
}

// Another account's report looks the same as a missing one, because the query filters by account.
// Nothing is deleted in this read transaction; `answer_for` judges expiry instead.
OutboxStatus AutomaticDiagnosticsOutbox::status(std::string_view occurrence_id) {
  const std::optional<std::string> account = current_account();
  if (!account) return OutboxStatus::only(ReportStatus::unavailable);
  std::optional<StoredReport> row;
  {
    std::lock_guard lock(lock_);
    with_diagnostic_transaction(path_, TransactionMode::read, [&](DiagnosticConnection& db) {
      auto select = db.prepare(
          "SELECT created, receipt IS NOT NULL, payload, consent FROM reports WHERE id = ? AND account_id = ?");
      select.bind(1, occurrence_id).bind(2, *account);
      if (select.step()) {
        row = StoredReport{select.real(0), select.integer(1) != 0, select.text(2), select.optional_text(3)};
      }
    });
  }
  return answer_for(occurrence_id, account, row ? &*row : nullptr);
}

OutboxStatus AutomaticDiagnosticsOutbox::answer_for(std::string_view occurrence_id,
                                                    const std::optional<std::string>& account,
                                                    const StoredReport* row) const {
  const OutboxStatus unavailable = OutboxStatus::only(ReportStatus::unavailable);
  // Compared here and again before returning, so an answer is not given to someone who signed in
  // while the callbacks ran.
  if (current_account() != account) return unavailable;
  if (row == nullptr || report_expired(row->created, now())) {
    return OutboxStatus::only(kind_gate(DeliveryKind::automatic) ? ReportStatus::unavailable : ReportStatus::off);
  }
  OutboxStatus answer = OutboxStatus::only(row->delivered ? ReportStatus::reported : ReportStatus::queued);
  answer.occurrence_id = std::string(occurrence_id);
  // Without a compatibility check every stored report is one the service
  // takes, so the stored texts need no reading.
  if (!row->delivered && (callbacks_.compatible || callbacks_.compatible_consent)) {
    Json report;
    Json consent;
    try {
      report = core::parse_json(row->payload);
      consent = row->consent ? core::parse_json(*row->consent) : Json(nullptr);
    } catch (const std::exception&) {
      // If either text cannot be parsed, both checks receive null and decide on that.
      report = Json(nullptr);
    }
    answer.service_update_required = !report_compatible(report, consent);
  }
  if (current_account() != account) return unavailable;
  return answer;
}

// One pass: clear out, collect due rows in a transaction, then deliver them one by one, with a
// short transaction to record each result.
int AutomaticDiagnosticsOutbox::drain() {
  std::unique_lock pass(drain_lock_, std::try_to_lock);
  if (!pass.owns_lock()) return 0;
  prune();
  // Closed automatic reporting does not end the pass while manual sending is open; `kind_gate`
  // sorts the rows later.
  if (!gate(callbacks_.enabled)) {
    if (should_discard()) cancel_unsent();
    if (!gate(callbacks_.manual_enabled)) return 0;
  }
  const std::optional<std::string> account = current_account();
  if (!account) return 0;
  // Taken once: due times and retry delays are both counted from the start of the pass, not from
  // the moment a send fails.
  const double now = this->now();

  std::vector<DueReport> due;
  {
    std::lock_guard lock(lock_);
    with_diagnostic_transaction(path_, TransactionMode::write, [&](DiagnosticConnection& db) {
      delete_expired(db, now);
      // Oldest first. The limit is the table's capacity and not the per-pass maximum, because rows
      // skipped below use up no attempt and must not hide later ones.
      auto select = db.prepare(
          "SELECT id, payload, digest, consent, delivery_kind FROM reports "
          "WHERE receipt IS NULL AND account_id = ? AND next_attempt <= ? ORDER BY created ASC LIMIT ?");
      select.bind(1, *account).bind(2, now).bind(3, MAX_REPORTS);
      while (select.step()) {
        due.push_back(DueReport{select.text(0), select.text(1), select.text(2), select.optional_text(3),
                                kind_of(select.text(4))});
      }
    });
  }

  int attempts = 0;
  int delivered = 0;
  for (const DueReport& entry : due) {
    // Asked before each report, since a send can take long. All collected rows belong to
    // `account`, so a change ends the pass.
    if (attempts >= MAX_DELIVERY_ATTEMPTS_PER_PASS || current_account() != account) break;
    if (!kind_gate(entry.kind)) continue;
    ++attempts;
    const bool manual = entry.kind == DeliveryKind::manual;
    // Derived from the id alone, so each retry carries the same request id, and the receipt must
    // echo it.
    const std::string request_id = "kiv-diagnostic-" + entry.id;
    try {
      const Json report = core::parse_json(entry.payload);
      const Json consent = entry.consent ? core::parse_json(*entry.consent) : Json(nullptr);
      if (!report_compatible(report, consent)) {
        --attempts;  // it waits, unchanged, until the service can take it
        continue;
      }
      // Exceptions from here on lead to the handler below, so a bad consent, a missing sender and
      // a bad receipt are all rescheduled like a failed send.
      if (!valid_diagnostic_consent(consent, report, manual, now)) throw RuntimeError("Invalid diagnostic consent");
      const auto& sender = manual ? callbacks_.send_manual : callbacks_.send;
      if (!sender) throw RuntimeError("Diagnostic delivery is unavailable");
      Json body = Json::object();
      body["schema_version"] = 2;
      body["request_id"] = request_id;
      body["report"] = report;
      body["consent"] = consent;
      // `lock_` is free during the send, so `enqueue` and `status` can proceed; `drain_lock_`
      // stays held for the whole pass.
      const Json receipt = sender(*account, body);
      if (!valid_receipt(receipt, request_id, entry.id, entry.digest, diagnostic_digest(consent))) {
        throw RuntimeError("Invalid diagnostic receipt");
      }
      std::lock_guard lock(lock_);
      with_diagnostic_transaction(path_, TransactionMode::write, [&](DiagnosticConnection& db) {
        // The report's content goes, but `digest` stays, so queuing the same report again is still
        // recognised as a repeat.
        db.prepare("UPDATE reports SET receipt = ?, payload = '{}' WHERE id = ? AND digest = ? AND receipt IS NULL")
            .bind(1, core::to_compact_json(receipt))
            .bind(2, entry.id)
            .bind(3, entry.digest)
            .run();
      });
      ++delivered;
    } catch (const std::exception&) {
      // Failing to store a receipt also ends up here, and the report is then sent again later.
      std::lock_guard lock(lock_);
      with_diagnostic_transaction(path_, TransactionMode::write, [&](DiagnosticConnection& db) {
        auto select = db.prepare("SELECT attempts FROM reports WHERE id = ? AND digest = ? AND receipt IS NULL");
        select.bind(1, entry.id).bind(2, entry.digest);
        // The row may have been cancelled or have expired during the send; then there is nothing
        // to reschedule.
        if (!select.step()) return;
        // Counts from the stored value: with 2 failures on record this one is the third, and the
        // next try is due 30 x 4 = 120 s after `now`.
        const std::int64_t failures = select.integer(0) + 1;
        db.prepare("UPDATE reports SET attempts = ?, next_attempt = ? WHERE id = ? AND digest = ? AND receipt IS NULL")
            .bind(1, failures)
            .bind(2, now + retry_delay_seconds(failures))
            .bind(3, entry.id)
            .bind(4, entry.digest)
            .run();
      });
    }
  }
  return delivered;
}

void AutomaticDiagnosticsOutbox::prune() {
  const double now = this->now();
  std::lock_guard lock(lock_);
  with_diagnostic_transaction(path_, TransactionMode::write,
                              [&](DiagnosticConnection& db) { delete_expired(db, now); });
}

void AutomaticDiagnosticsOutbox::cancel_unsent() {
  std::lock_guard lock(lock_);
  // The same delete that `enqueue_checked` runs inside its own transaction when it finds the gate
  // closed.
  with_diagnostic_transaction(path_, TransactionMode::write, delete_unsent_automatic);
}

// Takes the account as an argument and does not ask who is signed in. Expired rows are filtered
// out in the query, because a read transaction cannot delete them.
bool AutomaticDiagnosticsOutbox::has_manual_pending(const std::string& account_id) {
  const double now = this->now();
  bool found = false;
  std::lock_guard lock(lock_);
  with_diagnostic_transaction(path_, TransactionMode::read, [&](DiagnosticConnection& db) {
    auto select = db.prepare(
        "SELECT 1 FROM reports WHERE receipt IS NULL AND delivery_kind = 'manual' AND account_id = ? "
        "AND created > ? LIMIT 1");
    select.bind(1, account_id).bind(2, expiry_bound(now));
    found = select.step();
  });
  return found;
}

}  // namespace tessary::diagnostics
