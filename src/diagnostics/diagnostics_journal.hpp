// diagnostics_journal.hpp — the local, content-free operational diagnostics.
//
// `OperationalDiagnostics` owns one private diagnostics folder (0700, files
// 0600) and keeps two records there:
// - the event log `events.jsonl`: one compact, key-sorted, ASCII JSON line per
//   event (start-up stages, HTTP requests that matter, job observations,
//   workflow-save attempts), rotated at `max_log_bytes` into `log_backups`
//   older files and pruned by age, so the history is bounded on disk;
// - the job journal `jobs.json`: one small record per recent job, so a job cut
//   off by a crash is known afterwards as "interrupted".
// Only fields from a closed list are recorded, each value checked by the rules
// of diagnostics_rules.hpp; messages, paths, names and other free text never
// enter. Nothing is transmitted; snapshots hand the records to the local
// feedback report when the user asks for one.
//
// Recording never waits for the disk: a record enters the recent events in
// memory at once, and the instance's writer thread ("kiv-journal", started
// by the first record and ended after half a second without one) appends the
// lines queued in the meantime with one write, rotates the event log when
// the next line would not fit, and rewrites the job journal once for any
// number of job events. A line reaches the file a few milliseconds after it
// was recorded, whole: a writer killed in the middle of an append leaves at
// most a torn last line, which the next append or construction, in any
// process, cuts off first. `startup` records are in the file when it
// returns; `flush` waits for everything recorded before it; destruction
// writes what is left.
//
// Several instances, in one process or several, may share a folder: every
// change to the event files is made under an exclusive flock on
// `.events.lock`, every read-merge-write of the job journal under one on
// `.jobs.lock` (never both at once). Any thread may call any method.
// Diagnostics never disturb the application: construction and the
// recording operations swallow every failure (a record may then live in
// memory only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

// A time source returning seconds as a double; it may throw, which records 0.
using DiagnosticsClock = std::function<double()>;

struct DiagnosticsOptions {
  // Recorded in every event when it is a token, else "unknown".
  std::string build_id;
  // Wall clock in epoch seconds; empty means the system clock.
  DiagnosticsClock clock;
  // Monotonic clock in seconds; empty means the system's steady clock.
  DiagnosticsClock monotonic;
  std::int64_t max_log_bytes = 1'048'576;  // at least 1
  std::int64_t log_backups = 4;            // at least 0
  std::int64_t max_jobs = 200;             // clamped to 1..200
  double max_age_days = 30;                // clamped to 1..365; not finite means 30
};

class OperationalDiagnostics {
 public:
  // Defaults of `snapshot` and of the recent-event memory.
  static constexpr std::int64_t MAX_RECENT_EVENTS = 2000;
  static constexpr std::int64_t DEFAULT_SNAPSHOT_JOBS = 100;

  // Prepares the folder, drops leftover temporary files, prunes and reloads
  // the event files (rewriting files with dropped records) and loads the job
  // journal. Never fails because of the folder or its files.
  explicit OperationalDiagnostics(std::filesystem::path root, DiagnosticsOptions options = {});
  ~OperationalDiagnostics();
  OperationalDiagnostics(const OperationalDiagnostics&) = delete;
  OperationalDiagnostics& operator=(const OperationalDiagnostics&) = delete;

  const std::filesystem::path& root() const noexcept;
  const std::string& build_id() const noexcept;
  // 32 lowercase hex characters drawn once per instance.
  const std::string& session_id() const noexcept;

  // Waits until every record made before the call has been written (or its
  // write has failed). Never raises.
  void flush() noexcept;

  // Records one "startup" event and waits until it is written. Never raises.
  void startup(std::string_view stage, double duration_ms = 0.0, std::string_view status = "ok",
               std::string_view error_type = {}) noexcept;

  // Records one "request" event unless the request is routine (a frequent
  // route answered below 400 within 250 ms without an error). Never raises.
  void request(std::string_view request_id, std::string_view route, std::string_view method, std::int64_t status,
               double duration_ms, std::string_view error_type = {}) noexcept;

  // Records one observed event (a job queue observation record, a
  // workflow-save report) and, for job events, folds it into the job journal.
  // Never raises.
  void observe(const core::Json& event) noexcept;

  // Marks every open job of the journal as interrupted (one "interrupted"
  // event each) and returns how many; 0 on any failure. Never raises.
  int recover_interrupted() noexcept;

  // The recent events and job records, as copies the caller may keep. Limits
  // that cannot be read as whole numbers fall back to 200 events and 100 jobs.
  core::Json snapshot() const;
  core::Json snapshot(const core::Json& max_events, const core::Json& max_jobs) const;

  // The same, after a maintenance pass that rewrites event files holding
  // records that no longer pass the rules (the memory is not reloaded).
  core::Json support_snapshot();
  core::Json support_snapshot(const core::Json& max_events, const core::Json& max_jobs);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessary::diagnostics
