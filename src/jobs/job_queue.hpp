// job_queue.hpp — the in-process queue in which all long work runs as jobs.
//
// Jobs are queued on named lanes; each lane has a fixed number of worker
// threads ("general" 4 and "accelerator" 1 in the application) that take its
// jobs first in, first out. The queue knows nothing about graphs: the work of
// a job is the worker function given at construction, called on a worker
// thread with a copy of the job's payload and the job's `JobContext`.
//
// Each job has a status ("queued", "running", then "done", "partial",
// "failed" or "cancelled"), a sequenced event log that clients read as a
// stream from a cursor, a cancellation flag that the work tests cooperatively
// (`JobContext::check_cancelled` raises `JobCancelledError`), and a spend
// total. A running job that has spend — its paid provider request has
// started — can no longer be cancelled: it always runs to its end.
//
// What a job makes visible to the user outside its event log (an exported
// file) it publishes through `JobContext::publish`, which a cancel never
// interleaves with: a file is either published before the cancel was
// answered, or not at all. Once its work has nothing left to do but report
// (`JobContext::finish_work`), a cancel that came after its last publication
// is too late: the job ends with its result, and a later cancel answers
// false. A closing service stops its jobs within its budget by closing the
// queue with `CloseMode::cancel_jobs`. The queue
// keeps a session spend total, shows a completion notification through its
// notifier, and hands a content-free observation record of every significant
// moment to its observer (job_observation.hpp). For the desktop close it can
// pause dispatch (`prepare_desktop_close`) and then either resume or drop the
// queued jobs while running ones finish (`finish_desktop_close`).
//
// Ownership and threads. The queue owns its jobs and their logs; it retires
// finished jobs (payload and result dropped) and evicts the oldest beyond its
// capacity once no reader follows them. One mutex with one condition
// variable guards everything; every change wakes all waiters (event readers,
// `wait`, paused and idle workers), so a reader's heartbeat comes only after
// a whole interval without any activity of the queue. A reader that lets
// events gather (`wait_while_running`) waits on a condition of its own that
// only a job's end signals. The notifier and the
// observer are always called outside the lock, on the thread that caused the
// moment. Every method may be called from any thread; `JobContext` and
// `JobEventStream` share the queue's state, so they stay valid (and
// harmless) after the queue object is gone. Worker threads are named
// "tessary_jobs_<lane>_<n>", shortened to the 15 characters Linux allows;
// `close` joins them within its time-out, and a thread still busy when the
// queue object is destroyed is left to finish on the shared state.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "jobs/cancellation.hpp"

namespace tessary::diagnostics {
struct DiagnosticContract;
}

namespace tessary::jobs {

namespace detail {
struct QueueState;
}

enum class JobStatus { queued, running, done, partial, failed, cancelled };

std::string_view job_status_text(JobStatus status) noexcept;
// done, partial, failed and cancelled.
bool is_terminal_status(JobStatus status) noexcept;

// One immutable entry of a job's event log; copies share the data.
//
// The log keeps each event's data as the compact JSON text its readers are
// sent, several times smaller than the value: a run's hundreds of events
// stay in memory with their job, and memory the process has not touched
// before is slow to take. The value is read back from the text the first
// time it is asked for. Data the writer refuses (text that is not UTF-8) is
// kept as the value, and fails when a stream writes it, as before.
class JobEvent {
 public:
  JobEvent(std::int64_t sequence, std::string kind, const core::Json& data, double created_at);

  // 1 for a job's first event, one more for each next; a heartbeat repeats
  // the reader's cursor.
  std::int64_t sequence() const noexcept { return sequence_; }
  const std::string& kind() const noexcept { return kind_; }
  const core::Json& data() const;
  // The data as compact JSON; null for data the writer refuses.
  const std::string* data_text() const noexcept;
  double created_at() const noexcept { return created_at_; }
  // {"sequence", "kind", "data", "created_at"}: the body every client receives.
  core::Json to_public() const;

 private:
  struct Stored;
  static std::shared_ptr<const Stored> store(const core::Json& data);
  std::int64_t sequence_;
  std::string kind_;
  std::shared_ptr<const Stored> data_;
  double created_at_;
};

// The running job as its work sees it. Made by the worker loop; copies refer
// to the same job. Any thread may use it (the executor's item threads do).
class JobContext {
 public:
  const std::string& job_id() const noexcept { return job_id_; }

  bool cancelled() const;
  // Raises JobCancelledError "Job was cancelled" once cancellation was asked.
  void check_cancelled() const;
  // Runs `step`, the moment a result becomes visible to the user (an
  // export's final rename and its announcement), unless the job was
  // cancelled: JobCancelledError before `step` once cancellation was asked.
  // A cancel that arrives while `step` runs waits for it, so every file a
  // job published was in place before any cancel of it was answered. `step`
  // must not cancel its own job; what it raises passes through, and a
  // publication that raised does not count.
  void publish(const std::function<void()>& step) const;
  // Whether a publication of this job has completed.
  bool has_published() const;
  // Declares that the work has nothing left to do but report what it did.
  // Without any publication, a cancel that arrived raises JobCancelledError
  // as `check_cancelled` does. After one, a cancel that arrived came after
  // the last publication (none follows a cancel), too late to stop anything:
  // it is withdrawn and the job ends with its result. Either way every later
  // cancel answers false.
  void finish_work() const;
  JobEvent emit(std::string_view kind, core::Json data) const;
  // Emits "log" {"message"}.
  void log(std::string_view message) const;
  void observe_provider(std::string_view name, const core::Json& data) const;
  // Emits "progress" {"completed", "total", "fraction", "item"?}; total must
  // be positive and 0 <= completed <= total, else ValueError "Progress counts
  // are invalid".
  void progress(std::int64_t completed, std::int64_t total) const;
  void progress(std::int64_t completed, std::int64_t total, const core::Json& item) const;
  void add_spend(double amount_usd) const;
  // What the enqueuer attached to the payload (empty when nothing was).
  const std::any& attachment() const noexcept { return attachment_; }

 private:
  friend struct detail::QueueState;
  JobContext(std::shared_ptr<detail::QueueState> state, std::string job_id, std::any attachment = {})
      : state_(std::move(state)), job_id_(std::move(job_id)), attachment_(std::move(attachment)) {}

  std::shared_ptr<detail::QueueState> state_;
  std::string job_id_;
  std::any attachment_;
};

// A reader of one job's events from a cursor. `next` blocks until an event
// with a sequence above the cursor exists, answers a heartbeat (sequence =
// cursor, kind "heartbeat", never stored) after a whole heartbeat interval
// without any activity of the queue, and answers nothing once the job is
// finished and its terminal event was handed out. Destroying the stream (or
// its end) releases its reader count. One thread at a time per stream.
class JobEventStream {
 public:
  JobEventStream(JobEventStream&& other) noexcept;
  JobEventStream& operator=(JobEventStream&& other) noexcept;
  JobEventStream(const JobEventStream&) = delete;
  JobEventStream& operator=(const JobEventStream&) = delete;
  ~JobEventStream();

  std::optional<JobEvent> next();
  // As `next`, and also wakes at least every `wake_seconds` (and at every
  // activity of the queue) to ask `keep_reading`, without the queue's lock;
  // when it answers false the stream ends. For readers whose consumer may go
  // away (a client that left, a service that stops).
  std::optional<JobEvent> next(const std::function<bool()>& keep_reading, double wake_seconds);
  std::int64_t cursor() const noexcept { return cursor_; }
  // Waits up to `seconds` while the job runs, returning as soon as it has
  // finished (its terminal event is in the log) or is gone. For a reader
  // that lets the events of a moment gather: the run's end is never held.
  void wait_while_running(double seconds) const;
  // Whether events already read from the log wait to be handed out: the next
  // `next` then answers at once, without waiting or taking the queue's lock.
  bool has_pending() const noexcept { return !pending_.empty(); }

 private:
  friend class JobQueue;
  JobEventStream(std::shared_ptr<detail::QueueState> state, std::string job_id, std::int64_t after,
                 double heartbeat_seconds);
  void release() noexcept;
  std::optional<JobEvent> next_impl(const std::function<bool()>* keep_reading, double wake_seconds);

  std::shared_ptr<detail::QueueState> state_;
  std::string job_id_;
  std::int64_t cursor_;
  double heartbeat_seconds_;
  std::deque<JobEvent> pending_;
  bool ended_ = false;
};

// Called on a worker thread with a copy of the payload; returns the job's
// result (a map whose "status" is "partial" ends the job partial, with the
// length of its "failures" list as the failure count).
using JobWorker = std::function<core::Json(const core::Json& payload, JobContext& context)>;
// Shows a completion notification and answers whether the desktop showed it
// (false when there is no notification service or notifications are off).
// The queue ignores the answer; what the notifier raises becomes a
// "notification_error" event.
using JobNotifier = std::function<bool(const std::string& title, const std::string& message)>;
// Receives each observation record, read-only (same type as in job_observation.hpp).
using JobObserver = std::function<void(const core::Json& record)>;
// Seconds since the epoch.
using JobClock = std::function<double()>;

// What `close` does with the work still in the queue.
enum class CloseMode {
  // Queued jobs ahead of the stop markers still run and running jobs run to
  // their end (a queue that outlives its work).
  let_jobs_finish,
  // Every queued job is cancelled and every running one is asked to stop, as
  // `cancel` does (a job whose paid request has started still runs to its
  // end): a stopping service keeps its budget.
  cancel_jobs,
};

struct JobQueueOptions {
  JobNotifier notifier;  // injected by the launcher (the desktop notifier); empty: no notifications
  JobClock clock;        // empty: the wall clock
  std::vector<std::string> lanes{"default"};
  std::map<std::string, int> worker_counts;  // lanes not named here get 1
  std::int64_t max_entries = 200;
  JobObserver observer;
  // The report contract for error contexts and observation records; empty:
  // the installed packaged contract, read at each use.
  std::shared_ptr<const diagnostics::DiagnosticContract> contract;
};

class JobQueue {
 public:
  // Checks the lanes and counts (ValueError: "Job queue must define at least
  // one named lane", "Job queue lane names must be unique", "Every job queue
  // lane needs at least one worker", "Worker counts reference unknown lanes:
  // {names}", "Job retention capacity must be positive") and starts every
  // worker thread.
  explicit JobQueue(JobWorker worker, JobQueueOptions options = {});
  // Closes with the default time-out; a failure to stop is only logged.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // The new job's id (32 lowercase hex). RuntimeError "Job queue is closed";
  // ValueError "Unknown job queue lane: {lane}". `attachment` travels beside
  // the payload to the worker (`JobContext::attachment`) without being copied
  // or read by the queue: an in-process form of the payload that the worker
  // need not rebuild. It is dropped with the payload once the job retires.
  std::string enqueue(core::Json payload, std::any attachment = {});
  // ValueError "Job event kind cannot be empty", "Job event data must hold
  // finite numbers" (NaN or an infinity anywhere); TypeError "Job event data
  // must be a mapping".
  JobEvent emit(const std::string& job_id, std::string_view kind, const core::Json& data);
  // ValueError "Provider observation kind is invalid" unless the name is
  // "provider_submitted" or "provider_completed".
  void observe_provider(const std::string& job_id, std::string_view name, const core::Json& data);
  // ValueError "Spend cannot be negative"; "Spend must be a finite number".
  void add_spend(const std::string& job_id, double amount_usd);
  double session_spend_usd() const;

  // True when the job is now cancelled (queued) or cancelling (running).
  bool cancel(const std::string& job_id);
  bool is_cancelled(const std::string& job_id) const;
  std::int64_t active_jobs() const;
  std::int64_t active_workflow_jobs(std::string_view workflow_id) const;

  // Pauses dispatch; answers the number of active jobs.
  std::int64_t prepare_desktop_close();
  void finish_desktop_close(bool confirmed);
  bool workers_stopped() const;

  // {"job_id", "status", "created_at", "updated_at", "error", "spend_usd", "event_count"}.
  core::Json get(const std::string& job_id) const;
  // Status records of all retained jobs, newest first (ties in submission order).
  core::Json list() const;
  // ValueError "Event cursor is invalid" (below 0), "Heartbeat interval must
  // be positive".
  JobEventStream events(const std::string& job_id, std::int64_t after = 0, double heartbeat_seconds = 15.0);
  // The status record once the job is terminal; TimeoutError "Job did not
  // finish before the timeout".
  core::Json wait(const std::string& job_id, std::optional<double> timeout_seconds = std::nullopt);
  // Refuses new jobs, deals with the queued and running ones as `mode` says
  // and joins the workers within the one time-out; TimeoutError "Job workers
  // did not stop".
  void close(double timeout_seconds = 5.0, CloseMode mode = CloseMode::let_jobs_finish);

  // Every operation naming a job raises KeyError "Job does not exist" for an
  // id that is unknown or no longer retained.

 private:
  void join_finished_workers();

  std::shared_ptr<detail::QueueState> state_;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;
};

}  // namespace tessary::jobs
