// spending_ledger.hpp — the user's local, append-only history of paid spend.
//
// One file per local calendar month, "YYYY-MM.jsonl" in the ledger folder,
// each line one record: a compact JSON object with sorted keys and raw UTF-8,
// schema 3 ("amount_unit" "usd" with "amount_usd" dollars rounded to six
// places, or "credits" with a whole "amount_credits"; "event_id",
// "occurred_at" in UTC with "Z", the "local_date" it had here, labels and
// attribution). Records are never changed or removed; a record of an id the
// ledger already holds is dropped, so each spend event is kept once.
// Versions 1 and 2 are still read: version 1 carries no attribution, and
// their managed "Kiv Balance" records stored credits as cents of a dollar.
//
// `record` is the executor's spend recorder; `query` summarises a date range
// by day, week, month or year, by provider and model and by project and
// workflow; `guidance` says which switched-on spending targets a run's
// estimate would cross. Lines a reader cannot use (torn by a crash, not UTF-8,
// not JSON objects, nested beyond reason) never fail a query: they are
// counted as skipped and logged once per file.
//
// Durability: an append is one write(2) of the line (with a line feed in
// front when a crash left the file's last line torn), then fsync; a month file
// the append created has its folder synced as well. Modes are 0700 on the
// folder and 0600 on the files, set again on every write; failing to set them
// is ignored, failing to write is the caller's error, and the record's id is
// known only once its line is on disk.
//
// Threads: one re-entrant lock serialises loading the known ids, the
// duplicate check and the append, and every query's reading of the files, so
// any thread may call any method. There is one ledger per process and no lock
// between processes.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "executor/spending_recorder.hpp"

namespace tessary::settings {
struct SettingValues;
}  // namespace tessary::settings

namespace tessary::executor {

// The arguments of a summary; every one has its default.
struct SpendingQuery {
  std::optional<std::string> start = std::nullopt;  // "YYYY-MM-DD"; default 29 days before `end`
  std::optional<std::string> end = std::nullopt;    // "YYYY-MM-DD"; default today (local)
  std::string bucket = "day";                       // "day", "week", "month" or "year"
  std::string scope_kind = "all";                   // "all", "project" or "workflow"
  std::string scope_id = {};                        // trimmed; required by a project or workflow scope
  std::string amount_unit = "usd";                  // "usd" or "credits"
};

// The longest range a summary covers, in days between its two ends.
inline constexpr int SPENDING_RANGE_DAYS = 36525;

class SpendingLedger final : public executor::SpendingRecorder {
 public:
  // Does no file work; the folder is made by the first record.
  explicit SpendingLedger(std::filesystem::path folder);

  const std::filesystem::path& folder() const noexcept { return folder_; }

  // Appends the event's record and answers true, or answers false when a
  // record of its event id is already in the folder. The event holds
  // "event_id", optionally "occurred_at" (ISO-8601, UTC without a zone),
  // exactly one of "amount_usd" and "amount_credits", and the labels.
  // SpendingLedgerError for an invalid event; OSError kinds when the disk
  // refuses.
  bool record(const core::Json& event) override;

  // The summary of a range. SpendingLedgerError for invalid arguments.
  core::Json query(const SpendingQuery& query = {}) const;

  // Which switched-on targets the spend so far plus `estimate_usd` would
  // exceed: {"daily_usd", "monthly_usd", "project_usd", "workflow_usd",
  // "estimated_run_usd", the four "<scope>_target_usd", "exceeds"}.
  // Dollars only. SpendingLedgerError for an invalid estimate.
  core::Json guidance(const settings::SettingValues& config, const core::Json& estimate_usd,
                      std::string_view project_id = {}, std::string_view workflow_id = {}) const;

 private:
  void load_known_ids();

  std::filesystem::path folder_;
  mutable std::recursive_mutex mutex_;
  bool ids_loaded_ = false;
  std::unordered_set<std::string> known_ids_;
};

}  // namespace tessary::executor
