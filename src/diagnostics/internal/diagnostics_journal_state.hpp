// diagnostics_journal_state.hpp — the inside of OperationalDiagnostics.
//
// Shared by the two halves of the implementation: the event log
// (diagnostics_journal.cpp) and the job journal with recovery and snapshots
// (job_journal.cpp). Not part of the public interface.
//
// Recording never touches the disk. A recording thread takes `queue_mutex`
// for a moment: it adds the record to the recent events and its encoded line
// to `pending_lines`, or marks the job journal `jobs_dirty`, and wakes the
// writer thread ("kiv-journal"), starting one when none is alive. The writer
// takes everything pending at once and, under the file locks, appends the
// lines with one write (rotating first where a line would not fit) and
// rewrites `jobs.json` once for any number of job events; rounds follow each
// other no closer than a few milliseconds, and the writer ends after a while
// without work. `flush`, and a record delivered `now`, do what is
// pending on the calling thread when no writer is alive (so start-up and
// shutdown records start no thread), else wait for the writer. Should a
// thread not start, the recording thread does the writing itself.
//
// Locks, in the order they may be taken: `io_mutex` (one writer of the files
// at a time, held around each round), `mutex` (re-entrant: the job records),
// `queue_mutex` (the recent events and the queue). Nothing takes `io_mutex`
// with `mutex` held, so recording operations append and mark the journal
// with `mutex` released. The file locks are taken one at a time (never the
// events lock and the jobs lock together), under `io_mutex` by the writer or
// under `mutex` by the maintenance pass. The writer holds `mutex` only while
// it merges and copies job records in memory, never while it waits for the
// disk, so no recording thread waits for the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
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
  std::vector<core::Json> jobs;  // journal order, one record per job id

  // ---- guarded by queue_mutex ----
  mutable std::mutex queue_mutex;
  std::condition_variable queue_changed;  // work for the writer, or a flush
  std::condition_variable queue_handled;  // the writer finished a round
  // The recent events as their encoded lines (parsed again only for a
  // snapshot), oldest first, at most MAX_RECENT_EVENTS.
  std::deque<std::string> recent_events;
  std::vector<std::string> pending_lines;  // encoded, oldest first
  std::size_t pending_bytes = 0;
  bool jobs_dirty = false;
  std::uint64_t recorded = 0;  // lines queued plus job-journal marks, ever
  std::uint64_t handled = 0;   // of those, how many the writer has handled
  int flush_waiters = 0;
  bool stopping = false;
  bool writer_alive = false;  // `writer` runs and will handle what is queued

  // ---- the writer's side, guarded by io_mutex ----
  std::mutex io_mutex;
  std::thread writer;
  // `events.jsonl` held open between rounds, its identity, and its size after
  // this instance's last append; another writer's change shows as another
  // identity or size and is checked before appending.
  core::UniqueFd log_fd;
  core::FileVersion log_version;
  std::optional<std::uint64_t> log_size_after_write;
  // `jobs.json` as this instance last wrote it; while the file still has
  // this identity nobody else has written it, and it need not be read back.
  std::optional<core::FileVersion> journal_written;
  // The writer's lock files, opened and made owner-only once (the folder
  // prepared with them) and kept open between rounds, so a round costs only
  // the lock and its release. They are opened again once their name leads
  // elsewhere (the folder or the file was removed and made again).
  struct KeptLockFile {
    core::UniqueFd fd;
    core::FileVersion version;
  };
  KeptLockFile events_lock_file;
  KeptLockFile jobs_lock_file;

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
  // The same lock for the writer's rounds (io_mutex held), on a descriptor
  // kept in `kept`: a descriptor of its own, so the maintenance pass and
  // construction, which open afresh, still exclude it.
  core::FileLock take_writer_lock(KeptLockFile& kept, const std::string& name);

  // ---- the queue and the writer ----
  // How a record reaches the files: by the writer thread, or written before
  // the recording call returns.
  enum class Delivery { queued, now };
  // Ends the writer thread and writes what is left (destruction).
  void stop_writer() noexcept;
  // Waits until everything recorded before the call has been handled; must
  // not be called with `mutex` held (the writer takes it).
  void flush() noexcept;
  // After a record was queued (queue_mutex held, released on return): wakes
  // or starts the writer, or writes now on this thread.
  void dispatch(std::unique_lock<std::mutex>& queue, bool was_idle, Delivery delivery) noexcept;
  void writer_loop() noexcept;
  // Takes everything pending and writes it (io_mutex held by the caller).
  void write_pending() noexcept;
  // Appends encoded lines to the event log under the events lock, rotating
  // where a line would not fit; a line that cannot be written is dropped.
  void append_lines(const std::vector<std::string>& lines) noexcept;

  // ---- event log ----
  // The common fields of a new record.
  core::Json common_record(std::string_view event) const;
  // Adds to the recent events and queues the line for the event log.
  void append_event(const core::Json& record, Delivery delivery = Delivery::queued) noexcept;
  // The same for a record already encoded as its log line.
  void append_line(std::string line, Delivery delivery = Delivery::queued) noexcept;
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
  // Folds a sanitized event record into the job records (in-process lock
  // held); true when the journal is to be written (`mark_jobs_dirty`).
  bool fold_job_event(const core::Json& record);
  // Queues a rewrite of jobs.json; never called with `mutex` held.
  void mark_jobs_dirty() noexcept;
  // Read-merge-write of jobs.json, on the writer's side; quiet.
  void write_job_journal() noexcept;
};

// The log-line encoding of a record: compact JSON, keys sorted, ASCII only,
// ending in one line feed.
std::string encode_event_line(const core::Json& record);

// The log line of a "request" record, written straight from its values (the
// one record made for every request); the same text as `encode_event_line`
// of the record. Absent text values are left out.
struct RequestLine {
  std::string_view build_id, session_id, request_id, route, method, error_type;
  double timestamp = 0, monotonic_ms = 0, duration_ms = 0;
  std::int64_t status = 0;
};
std::string encode_request_line(const RequestLine& request);

// Normalises a stored event record; nothing when it must be dropped.
std::optional<core::Json> sanitize_stored_event(const core::Json& record);

}  // namespace tessary::diagnostics
