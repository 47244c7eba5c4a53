// automatic_diagnostics_outbox.hpp — optional error reports between capture and receipt.
//
// `AutomaticDiagnosticsOutbox` keeps sanitized reports (report_sanitizer.hpp)
// in a small SQLite database until the account service confirms each with a
// receipt. Every report is bound to the account signed in when it was queued
// and delivered only while that same account is signed in; failed deliveries
// are retried on a growing schedule (30 s doubling up to 6 hours); every
// report is forgotten 7 days after it was queued; and waiting automatic
// reports are dropped as soon as automatic reporting is off, while a report
// the user chose to send by hand survives that.
//
// The outbox knows nothing of settings, accounts or the service: its owner
// (the report runtime) supplies every such decision as a callback. A gate
// callback counts as open only when it answers true; one that raises counts
// as closed.
//
// Table `reports` (id, account_id, payload, digest, created, next_attempt,
// attempts, receipt, delivery_kind, consent): a report is unsent while
// `receipt` is null; once delivered its payload becomes "{}" and only the
// receipt and consent stay until it expires. A report expires when it was
// queued at or before now − RETENTION (`report_expired`), the one rule every
// operation applies.
//
// Threads: any thread may call any method. One re-entrant lock serialises the
// outbox's own transactions (`transaction_lock`; an owner that also has a lock
// of its own takes this one first). A separate drain lock, taken without
// waiting, keeps delivery passes from overlapping. Senders are called with no
// lock held. Other components may open the same file through SQLite's own
// locking (internal/diagnostic_database.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

inline constexpr double RETENTION_SECONDS = 604'800.0;  // 7 days
inline constexpr std::int64_t MAX_REPORTS = 256;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 8'192;
inline constexpr int MAX_DELIVERY_ATTEMPTS_PER_PASS = 8;
inline constexpr double MAX_RETRY_DELAY_SECONDS = 21'600.0;  // 6 hours

// Whether a report queued at `created` has expired at `now` (epoch seconds).
bool report_expired(double created, double now) noexcept;
// The delay before the next try after the `attempts`-th failed one:
// min(21,600, 30 x 2^min(attempts − 1, 10)) seconds.
double retry_delay_seconds(std::int64_t attempts) noexcept;

// How a report was consented.
enum class DeliveryKind {
  automatic,  // under the user's standing decision
  manual,     // the user chose to send this one
};
std::string_view delivery_kind_text(DeliveryKind kind) noexcept;

// Where a report stands, as `enqueue` and `status` answer.
enum class ReportStatus {
  queued,       // stored and waiting for delivery
  reported,     // delivered; a receipt is stored
  off,          // automatic reporting is off
  unavailable,  // not possible now (no account, no consent, store failure ...)
  invalid,      // refused by the sanitizer, or too large
  conflict,     // another report is stored under the same occurrence identity
  full,         // MAX_REPORTS are stored
};
std::string_view report_status_text(ReportStatus status) noexcept;

struct OutboxStatus {
  ReportStatus status = ReportStatus::unavailable;
  std::optional<std::string> occurrence_id;  // for queued and reported
  bool service_update_required = false;      // a waiting report the service cannot take yet

  // A status without identity.
  static OutboxStatus only(ReportStatus status) noexcept {
    OutboxStatus answer;
    answer.status = status;
    return answer;
  }

  // {"status"} plus "occurrence_id" and "pending_reason" when they apply.
  core::Json to_json() const;
};

struct OutboxCallbacks {
  using Gate = std::function<bool()>;
  using Sender = std::function<core::Json(const std::string& account_id, const core::Json& body)>;
  // Builds the consent of a report being queued (the sanitized report and its
  // kind); null means none.
  using ConsentFactory = std::function<core::Json(const core::Json& report, DeliveryKind kind)>;

  Gate enabled;                                            // automatic reports may be queued and sent now
  Gate manual_enabled;                                     // reports sent by hand may be; absent: never
  std::function<std::optional<std::string>()> account_id;  // the signed-in account, or nothing
  Sender send;  // delivers one body for an account, answers the receipt; raises on failure
  Sender send_manual;
  std::function<double()> clock;  // epoch seconds; absent: the system clock
  Gate discard_unsent;            // unsent automatic reports must go now; absent: whenever `enabled` is closed
  ConsentFactory consent_for;
  std::function<bool(const core::Json& report)> compatible;           // absent: always
  std::function<bool(const core::Json& consent)> compatible_consent;  // absent: always
};

class AutomaticDiagnosticsOutbox {
 public:
  // Creates the folder (0700) and the database (0600) when absent, adds the
  // columns an older table lacks, deletes unsent reports without consent and
  // prunes. Raises ValueError "Diagnostic storage cannot be a symlink" for a
  // linked folder or file, and the storage's errors otherwise.
  AutomaticDiagnosticsOutbox(std::filesystem::path path, OutboxCallbacks callbacks);

  const std::filesystem::path& path() const noexcept { return path_; }
  double now() const;

  // Sanitizes and stores a report; answers a status for every outcome and
  // never raises. `consent_factory` replaces `consent_for` for this call.
  OutboxStatus enqueue(const core::Json& raw, DeliveryKind kind,
                       const OutboxCallbacks::ConsentFactory& consent_factory = {}) noexcept;
  // The report of the signed-in account with this identity (as given).
  // Store failures raise.
  OutboxStatus status(std::string_view occurrence_id);
  // One delivery pass; answers how many reports were delivered. Raises only
  // when its own statements fail.
  int drain();
  // Deletes the expired reports.
  void prune();
  // Deletes every unsent automatic report; manual ones stay.
  void cancel_unsent();
  // Whether `account_id` has an unsent manual report that has not expired.
  bool has_manual_pending(const std::string& account_id);

  // The lock of the outbox's own transactions, for an owner that must take
  // it before a lock of its own.
  std::recursive_mutex& transaction_lock() noexcept { return lock_; }

 private:
  bool gate(const OutboxCallbacks::Gate& gate) const noexcept;
  bool kind_gate(DeliveryKind kind) const noexcept;
  bool should_discard() const noexcept;
  std::optional<std::string> current_account() const noexcept;
  bool report_compatible(const core::Json& report, const core::Json& consent) const noexcept;
  OutboxStatus enqueue_checked(const core::Json& raw, DeliveryKind kind,
                               const OutboxCallbacks::ConsentFactory& consent_factory);
  // What `status` answers for the row it read (null: none) under `account`.
  struct StoredReport;
  OutboxStatus answer_for(std::string_view occurrence_id, const std::optional<std::string>& account,
                          const StoredReport* row) const;

  const std::filesystem::path path_;
  const OutboxCallbacks callbacks_;
  std::recursive_mutex lock_;
  std::mutex drain_lock_;
};

}  // namespace tessary::diagnostics
