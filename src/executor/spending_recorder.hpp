// spending_recorder.hpp — where the executor hands each recorded paid spend.
//
// Every paid item whose provider request went out (or whose handler
// returned) is recorded once: in the executor's session total, in the job,
// and as one spend record in the user's spending history. The history is a
// ledger of the account subsystem (monthly JSON-lines files); the executor
// only knows it through `SpendingRecorder`, so the executor never depends on
// the layer above it. A record is a JSON object with "event_id" (64 hex,
// unique per job, node, item index and item key), "provider", "model",
// "node_type", "amount_usd" (a real number), "workflow_id",
// "workflow_name", "project_id" and "project_name". A recorder answers false
// and keeps nothing when it already knows the event id, so a spend is never
// counted twice however often it is handed over.
//
// `InMemorySpendingLedger` is a complete recorder kept in memory: the same
// checks and label clean-up as the durable ledger, without files. Tests and
// runs that keep no history use it.
//
// Threads: the executor's item threads call `record` concurrently; every
// implementation must be safe for that.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::executor {

// A spend record that cannot be kept ("Spending event requires an id",
// "Spending event requires exactly one amount unit", "Spending amount must
// be numeric", "Spending amount must be finite and nonnegative", "Credit
// amount must be an integer", "Credit amount must be a nonnegative
// integer").
TESSARY_ERROR_KIND(SpendingLedgerError, ValueError);

class SpendingRecorder {
 public:
  virtual ~SpendingRecorder() = default;
  // Keeps one spend record and answers true; answers false and keeps nothing
  // when a record with the same "event_id" is already known. Raises
  // SpendingLedgerError for a record that cannot be kept.
  virtual bool record(const core::Json& event) = 0;
};

// Labels are kept at most this many characters long, white space collapsed.
inline constexpr std::size_t SPENDING_LABEL_LIMIT = 160;

// The label rule every text of a spend record follows: the value's text form
// (absent, null and other false values count as empty), each run of white
// space collapsed to one space, trimmed, cut to 160 characters; an empty
// result is `fallback`. `value` may be null (absent).
std::string spend_label(const core::Json* value, std::string_view fallback);

// The amount rules, exact: the value's text form read as a decimal number.
// Dollars must be finite and not negative and are rounded to 6 places, ties
// to even; a result too large for a double is refused as not finite.
// Credits must be finite, not negative and whole, and fit 64 bits.
// SpendingLedgerError with the messages above.
core::Decimal spend_dollars(const core::Json& value);
std::int64_t spend_credits(const core::Json& value);
// Credits as a dollar amount stood for them at one hundredth of a dollar
// each (earlier managed records): `amount_usd` x 100, by the credit rule.
std::int64_t credits_from_cents(const core::Json& amount_usd);

// The record as a ledger keeps it: "event_id", "provider", "model",
// "node_type", "amount_unit" ("usd" or "credits"), "amount_usd" (the rounded
// dollars as a number) or "amount_credits" (an integer), "workflow_id",
// "workflow_name", "project_id", "project_name", every text by the label
// rule ("Other", "Unspecified", "unknown", "Unsaved Workflow", "No Project"
// for empty ones). The event holds exactly one of the two amount keys.
// SpendingLedgerError as `record`.
core::Json normalized_spend_record(const core::Json& event);

class InMemorySpendingLedger final : public SpendingRecorder {
 public:
  bool record(const core::Json& event) override;
  // The kept records in the order they arrived (copies).
  std::vector<core::Json> records() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> event_ids_;
  std::vector<core::Json> records_;
};

}  // namespace tessary::executor
