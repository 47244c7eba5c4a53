// diagnostics_journal_state.hpp — the inside of OperationalDiagnostics.
//
// Shared by the two halves of the implementation: the event log
// (diagnostics_journal.cpp) and the job journal with recovery and snapshots
// (job_journal.cpp). Not part of the public interface.
//
// Every member below the settings is guarded by `mutex`, a re-entrant lock
// that recording operations hold while they append and fold. The file locks
// are taken after it, one at a time (never the events lock and the jobs lock
// together).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "diagnostics/job_journal.hpp"

namespace tessary::diagnostics {

struct OperationalDiagnostics::State {
  std::filesystem::path root;
  std::string build_id;
  std::string session_id;
  DiagnosticsClock clock;
  DiagnosticsClock monotonic;
  std::int64_t max_log_bytes = 1'048'576;
  int log_backups = 4;
  int max_jobs = 200;
  double max_age_days = 30;

  mutable std::recursive_mutex mutex;
  std::deque<core::Json> recent_events;  // oldest first, at most kMaxRecentEvents
  std::vector<core::Json> jobs;          // journal order, one record per job id

  // ---- time ----
  // Wall-clock epoch seconds, 0 when the clock fails or is out of range.
  double now() const noexcept;
  // Monotonic milliseconds rounded to 3 decimals, 0 on failure.
  double monotonic_ms() const noexcept;
  // Records with a time before this lie outside retention; 0 disables the
  // age tests.
  double retention_cutoff() const noexcept;
  bool within_retention(const core::Json& time) const noexcept;

  // ---- files ----
  std::filesystem::path events_path() const { return root / "events.jsonl"; }
  std::filesystem::path backup_path(int number) const;
  std::filesystem::path jobs_path() const { return root / JOB_JOURNAL_FILE; }
  // Creates the folder (0700) when missing and makes it owner-only; quiet.
  void prepare_folder() const noexcept;
  // Opens the lock file (created when missing), makes it owner-only and holds
  // an exclusive, blocking flock on it until the returned object goes.
  struct HeldLock {
    core::UniqueFd fd;
    core::FileLock lock;
  };
  HeldLock take_lock(const std::string& name) const;

  // ---- event log ----
  // The common fields of a new record.
  core::Json common_record(std::string_view event) const;
  // Appends to the recent events and to the event log (in-process lock held).
  void append_event(core::Json record) noexcept;
  // Construction of the event history: prune, cut a torn tail, reload,
  // compact (events lock held inside).
  void load_events() noexcept;
  // Rewrites event files whose records no longer pass the rules.
  void maintenance_pass() noexcept;
  // Judges one stored line: the sanitized record when it is kept (within
  // retention); `marked` is set when the line is dropped or changed.
  std::optional<core::Json> judge_stored_line(std::string_view line, bool& marked) const;

  // ---- job journal ----
  void load_job_journal() noexcept;
  // Folds a sanitized event record into the job journal (in-process lock held).
  void fold_job_event(const core::Json& record);
  // Read-merge-write of jobs.json (in-process lock held); quiet.
  void write_job_journal() noexcept;
};

// The log-line encoding of a record: compact JSON, keys sorted, ASCII only,
// ending in one line feed.
std::string encode_event_line(const core::Json& record);

// Normalises a stored event record; nothing when it must be dropped.
std::optional<core::Json> sanitize_stored_event(const core::Json& record);

}  // namespace tessary::diagnostics
