/*
 * Runs submitted jobs on worker threads grouped in named lanes and keeps a log of events for each
 * retained job, which streams can follow live or from an earlier point. A submitted job waits in
 * its lane until a worker takes it, runs the work with a context object and records the outcome; a
 * cancel may end it before that. One state object, shared by the queue, threads, contexts and
 * streams, keeps the jobs under one mutex. Observation records are built under that mutex but
 * delivered after its release, and a terminal status becomes visible only after its record was
 * delivered.
 */
#include "jobs/job_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/decimal.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/error_context.hpp"
#include "diagnostics/report_contract.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "jobs/job_observation.hpp"

namespace tessary::jobs {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// Applied to amounts as they are reported; the running totals stay unrounded, so small amounts are
// not lost one by one.
double round6(double value) { return core::round_half_even(value, 6); }

// Seconds since the system clock's epoch, the default source of event times. Timeouts and
// heartbeats use the steady `Clock` instead, so setting the system time does not stretch or cut
// them.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing member counts as false, so callers need no separate check for presence.
bool truthy(const Json& object, std::string_view name) {
  const auto* found = core::find_member(object, name);
  return found != nullptr && core::truth_value(*found);
}

// Failure kinds always carry an occurrence id, so that a report about them can
// be matched with the event the user saw.
bool needs_occurrence_id(std::string_view kind, const Json& data) {
  if (kind == "failed" || kind == "partial" || kind == "item_failed" || kind == "provider_alert" ||
      kind == "node_preview_error") {
    return true;
  }
  // A completed node is a failure only when its "status" is the text "failed"; a missing status or
  // one of another type needs no id.
  if (kind != "node_completed") return false;
  const auto status = data.find("status");
  return status != data.end() && status->is_string() && status->get_ref<const std::string&>() == "failed";
}

// The kinds emitted by the work that the observer hears about; a paid result
// the executor could not cache ("cache_write_failed") is reported too.
bool is_observed_event(std::string_view kind) {
  return kind == "artifact" || kind == "submitted" || kind == "item_failed" || kind == "node_completed" ||
         kind == "provider_alert" || kind == "node_preview_error" || kind == "cache_write_failed";
}

// `failures` matters for a partial job only: 1 gives "Render finished with 1 failed item", 3 gives
// "Render finished with 3 failed items".
std::string notification_message(JobStatus status, std::int64_t failures) {
  switch (status) {
    case JobStatus::done: return "Render complete";
    case JobStatus::partial:
      return "Render finished with " + std::to_string(failures) + " failed item" + (failures == 1 ? "" : "s");
    case JobStatus::cancelled: return "Job cancelled";
    default: return "Job failed";
  }
}

// "tessary_jobs_<lane>_<n>" when it fits the 15 bytes of a Linux thread name,
// else "jobs_<lane>_<n>" with the lane cut to fit; only ASCII letters, digits,
// "_" and "-" of the lane are used.
std::string worker_thread_name(const std::string& lane, int number) {
  std::string clean;
  for (char c : lane) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      clean += c;
    }
  }
  const std::string suffix = "_" + std::to_string(number);
  // The long prefix alone takes 13 bytes, so lane "render" with number 1 needs 13 + 6 + 2 = 21 and
  // gets the short form "jobs_render_1".
  std::string name = "tessary_jobs_" + clean + suffix;
  if (name.size() <= 15) return name;
  // Room left for the lane after "jobs_" and the suffix: with "_1" it is 15 - 7 = 8, so
  // "background" becomes "jobs_backgrou_1", exactly 15 bytes. The inner minimum keeps the unsigned
  // subtraction from wrapping when a long number makes the fixed parts exceed 15.
  const std::size_t room = 15 - std::min<std::size_t>(15, 5 + suffix.size());
  return "jobs_" + clean.substr(0, room) + suffix;
}

[[noreturn]] void missing_job() { throw KeyError("Job does not exist"); }

// True when no number anywhere in `value` is NaN or an infinity.
bool holds_only_finite_numbers(const Json& value) {
  // An explicit stack replaces recursion, so deeply nested data cannot exhaust the thread's call
  // stack. The pointers stay valid because the value is not changed during the walk.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_number_float() && !std::isfinite(current->get<double>())) return false;
    if (current->is_structured()) {
      for (const auto& element : *current) stack.push_back(&element);
    }
  }
  return true;
}

}  // namespace

// ---- events ------------------------------------------------------------------

struct JobEvent::Stored {
  // Compact JSON of the data, the normal form of storage. It is empty only when the writer refused
  // the data with a ValueError, and then `value` holds a copy from the start.
  std::optional<std::string> text;
  // Guards the late parse in data(), since several threads may ask for the data of the same stored
  // event at once.
  mutable std::once_flag read_once;
  mutable std::optional<Json> value;  // set at once when there is no text
};

// Serializes once at append time, so the log holds compact text instead of a tree of JSON nodes.
// The result is complete before it is shared; afterwards only the guarded parse in data() changes
// it.
std::shared_ptr<const JobEvent::Stored> JobEvent::store(const Json& data) {
  auto stored = std::make_shared<Stored>();
  try {
    stored->text = core::to_compact_json(data);
    // The writer leaves room to grow; the log keeps only the text.
    stored->text->shrink_to_fit();
  } catch (const ValueError&) {
    stored->value = data;
  }
  return stored;
}

JobEvent::JobEvent(std::int64_t sequence, std::string kind, const Json& data, double created_at)
    : sequence_(sequence), kind_(std::move(kind)), data_(store(data)), created_at_(created_at) {}

// Parses the text on the first call and keeps the value, so later calls cost nothing more. The
// reference points into the shared storage and must not outlive the last event that holds it.
const Json& JobEvent::data() const {
  if (!data_->text) return *data_->value;
  // The text is the writer's own, not outside input: read with the JSON
  // library's parser, which takes every number the value could hold and
  // keeps no limit on depth (it does not recurse).
  std::call_once(data_->read_once, [this] { data_->value = Json::parse(*data_->text); });
  return *data_->value;
}

// Null means the data was kept as a value because it could not be written as text; a caller must
// then use data(). The pointer belongs to the event's storage.
const std::string* JobEvent::data_text() const noexcept { return data_->text ? &*data_->text : nullptr; }

Json JobEvent::to_public() const {
  return Json{{"sequence", sequence_}, {"kind", kind_}, {"data", data()}, {"created_at", created_at_}};
}

std::string_view job_status_text(JobStatus status) noexcept {
  switch (status) {
    case JobStatus::queued: return "queued";
    case JobStatus::running: return "running";
    case JobStatus::done: return "done";
    case JobStatus::partial: return "partial";
    case JobStatus::failed: return "failed";
    case JobStatus::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumeration; the switch itself names each status.
  return "failed";
}

bool is_terminal_status(JobStatus status) noexcept {
  return status != JobStatus::queued && status != JobStatus::running;
}

// ---- shared state --------------------------------------------------------------

namespace detail {

// One job's full state, guarded by the queue's mutex apart from `publication_mutex`. Two fields
// describe its end: `status` changes as soon as the outcome is decided, while
// `terminal_pending_from` hides that change from outside until the observer has been told.
struct Job : ObservedJob {
  JobStatus status = JobStatus::queued;
  double updated_at = 0.0;
  // Asks running work to stop; the work notices at its next check. finish_work lowers it again
  // when something was already published.
  bool cancel_flag = false;
  std::vector<JobEvent> events;
  std::optional<std::string> error;
  std::int64_t failures = 0;
  // True once the job's terminal event is in the log. Streams end and pruning starts only after
  // this, so neither can miss that event.
  bool notifications_finished = false;
  // Open event streams on this job; while it is above zero the job is not evicted, though its
  // payload and result may already be dropped.
  std::int64_t reader_count = 0;
  // Set when a worker takes the job out of its lane, even if it was cancelled while queued. Until
  // then the job is neither stripped nor evicted.
  bool started = false;
  // Opened by enqueue after the "queued" observation was delivered; run_job waits for it, which
  // keeps the observer's records in order.
  bool observation_ready = false;
  // Set while the terminal status is recorded but its observation is not yet
  // delivered: the status the job still shows until then.
  std::optional<JobStatus> terminal_pending_from;
  // Held by a publication and by a cancel of this job, so neither lands in
  // the middle of the other; taken before the queue's mutex, never inside it.
  std::mutex publication_mutex;
  // Counts the steps that publish() completed. Above zero, a cancel that arrived during the work
  // no longer turns the job into a cancelled one at finish_work.
  std::int64_t publications = 0;
  // The work has nothing left to do but report: a cancel comes too late.
  bool work_finished = false;
  // Travels beside the payload to the worker, dropped with it.
  std::any attachment;

  // The status shown to callers. When work ends well, `status` is done at once, but this still
  // answers running until the terminal observation has been delivered.
  JobStatus effective_status() const noexcept { return terminal_pending_from.value_or(status); }
  // True once the terminal status is visible. The terminal event may still be missing from the log
  // at that point; `notifications_finished` tells when it is there.
  bool finished() const noexcept { return is_terminal_status(status) && !terminal_pending_from; }
};

// Everything the queue and its helpers share. Worker threads, contexts and streams each hold a
// shared pointer to it, so it can outlive the JobQueue object itself. The worker, notifier, clock,
// observer and contract are set before the first thread starts and not changed afterwards, which
// is why they can be read without the mutex.
struct QueueState : std::enable_shared_from_this<QueueState> {
  JobWorker worker;
  JobNotifier notifier;
  JobClock clock;
  std::vector<std::string> lanes;
  std::map<std::string, int> worker_counts;
  std::int64_t max_entries = 200;
  JobObserver observer;
  std::shared_ptr<const diagnostics::DiagnosticContract> contract;

  mutable std::mutex mutex;
  // Everything but new work: events, status changes, readers leaving. Event
  // readers and waiters wait here; every event wakes them.
  std::condition_variable changed;
  // New work in a lane queue (a job or a stop marker). Idle lane workers wait
  // here only, so the events of running jobs never wake them.
  std::condition_variable work_ready;
  // A job's log became whole (its terminal event is in it). Readers that let
  // events gather wait here only, so the events of a running job never wake
  // them before their time.
  std::condition_variable ended;
  // Holds the same jobs as `by_id`; the two are changed together. Its order decides which finished
  // job is evicted first.
  std::list<std::shared_ptr<Job>> jobs;  // submission order
  std::unordered_map<std::string, std::shared_ptr<Job>> by_id;
  std::map<std::string, std::deque<std::string>> lane_queues;  // "" is a stop marker
  // Refuses new jobs. It turns true once, and the caller that turns it pushes the stop markers, so
  // no worker's marker is pushed twice.
  bool closed = false;
  // A desktop close has been asked about but perhaps not decided. Set without `closed`, it holds
  // workers before they start another job; set with `closed`, it makes them cancel queued jobs.
  bool close_pending = false;
  // Unrounded total over all jobs since the queue was made; evicting a job does not lower it.
  double session_spend = 0.0;
  int alive_workers = 0;
  // One entry per thread, in the order of `threads_`, so the queue can tell which threads are
  // about to return and can be joined.
  std::vector<bool> worker_ended;

  // ---- helpers; the caller holds `mutex` ----

  Job& job_locked(const std::string& job_id) const {
    // The reference is good while the caller holds the mutex, or longer if it also holds a share
    // of the job, because pruning may remove the job in between.
    const auto found = by_id.find(job_id);
    if (found == by_id.end()) missing_job();
    return *found->second;
  }

  std::shared_ptr<Job> shared_job(const std::string& job_id) const {
    // Unlike its neighbours this one takes the mutex itself, so it must not be called with the
    // lock held. The returned share keeps the job object alive even if the queue evicts it.
    std::lock_guard lock(mutex);
    const auto found = by_id.find(job_id);
    if (found == by_id.end()) missing_job();
    return found->second;
  }

  std::shared_ptr<const diagnostics::DiagnosticContract> contract_for_use() const {
    return contract ? contract : diagnostics::packaged_diagnostic_contract();
  }

  // `data` is left as the event holds it (with its occurrence id), for the
  // caller's own use.
  const JobEvent& append_locked(Job& job, std::string kind, Json& data, double time) {
    // An id already present in the data is kept, so an event can carry the same id as a record
    // built earlier from that data.
    if (needs_occurrence_id(kind, data) && !truthy(data, "diagnostic_occurrence_id")) {
      data["diagnostic_occurrence_id"] = diagnostics::new_occurrence_id();
    }
    // Sequences run from 1 without gaps: event n sits at index n - 1. Event streams rely on this
    // to turn their cursor into an index.
    job.events.emplace_back(static_cast<std::int64_t>(job.events.size()) + 1, std::move(kind), data, time);
    job.updated_at = time;
    // The reference is into a vector and ends with the next append to the same job, so callers use
    // it before they append again or release the lock.
    return job.events.back();
  }

  const JobEvent& append_locked(Job& job, std::string kind, Json&& data, double time) {
    // The named copy gives the other overload something it can write the occurrence id into; the
    // event stores its own form, so the copy may end here.
    Json held = std::move(data);
    return append_locked(job, std::move(kind), held, time);
  }

  Json observe_locked(Job& job, std::string_view name, double time, std::string_view status, const Json& details,
                      bool terminal) {
    // Building needs the lock because it also updates the job's observed state. The caller
    // delivers the returned record after releasing the lock, so an observer may call back into the
    // queue.
    const auto used = contract_for_use();
    return build_job_observation(job, ObservationMoment{name, time, status, &details, terminal}, *used);
  }

  Json status_record_locked(const Job& job) const {
    Json record = Json::object();
    record["job_id"] = job.job_id;
    record["status"] = job_status_text(job.effective_status());
    record["created_at"] = job.created_at;
    record["updated_at"] = job.updated_at;
    // The error is held back together with the status, so nobody sees a job that is "running" and
    // already has an error.
    record["error"] = job.terminal_pending_from || !job.error ? Json(nullptr) : Json(*job.error);
    record["spend_usd"] = round6(job.spend_usd);
    record["event_count"] = job.events.size();
    return record;
  }

  std::int64_t count_active_locked(std::string_view workflow_id, bool by_workflow) const {
    std::int64_t count = 0;
    for (const auto& job : jobs) {
      const JobStatus status = job->effective_status();
      // Uses the visible status, so a job whose terminal observation is still being delivered
      // counts as active.
      if (status != JobStatus::queued && status != JobStatus::running) continue;
      if (by_workflow) {
        const auto graph = job->payload.is_object() ? job->payload.find("graph") : job->payload.end();
        if (graph == job->payload.end() || !graph->is_object()) continue;
        const auto id = graph->find("id");
        // A graph without an id counts as having an empty one, so it matches only an empty
        // `workflow_id`. Ids that are not text are compared by their text form.
        const std::string text = id == graph->end() ? std::string() : core::text_form(*id);
        if (text != workflow_id) continue;
      }
      ++count;
    }
    return count;
  }

  // Pushes one marker per worker, since a worker consumes exactly one and then ends. Markers go
  // behind the jobs already waiting, so those are taken first. Callers must do this only while
  // turning `closed` to true.
  void push_stop_markers_locked() {
    for (const auto& lane : lanes) {
      for (int i = 0; i < worker_counts[lane]; ++i) lane_queues[lane].push_back(std::string());
    }
    work_ready.notify_all();
  }

  void prune_locked() {
    for (const auto& job : jobs) {
      // Memory is freed before any eviction: a finished job loses its payload, attachment and
      // result even when the queue is far below its capacity. Its events stay, and with them the
      // copy of the result in the terminal event.
      if (job->finished() && job->started && job->notifications_finished) {
        job->payload = nullptr;
        job->attachment.reset();
        job->result = nullptr;
      }
    }
    while (static_cast<std::int64_t>(jobs.size()) > max_entries) {
      // Searches from the oldest job, skipping those that are active or still read. With a
      // capacity of 200 and 201 jobs, a running oldest job stays and the next finished one goes.
      const auto evictable = std::find_if(jobs.begin(), jobs.end(), [](const std::shared_ptr<Job>& job) {
        return job->finished() && job->started && job->notifications_finished && job->reader_count == 0;
      });
      // With nothing to evict, the list may stay above its capacity until a job finishes or a
      // reader leaves; both lead here again.
      if (evictable == jobs.end()) break;
      // The id is read through the iterator, so the index entry has to go before the list entry.
      by_id.erase((*evictable)->job_id);
      jobs.erase(evictable);
    }
  }

  // The callers hold the mutex, so a supplied clock must not call back into the queue.
  double now() { return clock(); }

  // ---- operations ----

  std::string enqueue(Json payload, std::any attachment) {
    std::string job_id;
    Json record;
    {
      // All registration happens in one hold of the lock: either the job is refused and leaves no
      // trace, or it is listed, logged and in its lane.
      std::lock_guard lock(mutex);
      if (closed) throw RuntimeError("Job queue is closed");
      const double created = now();
      job_id = core::random_uuid4_hex();
      // The first configured lane is the default, also for a payload whose "queue_lane" is null or
      // blank after trimming.
      std::string lane = lanes.front();
      if (payload.is_object()) {
        const auto given = payload.find("queue_lane");
        if (given != payload.end() && !given->is_null()) {
          std::string text = core::strip_text(core::text_form(*given));
          if (!text.empty()) lane = std::move(text);
        }
      }
      if (std::find(lanes.begin(), lanes.end(), lane) == lanes.end()) {
        throw ValueError("Unknown job queue lane: " + lane);
      }
      auto job = std::make_shared<Job>();
      job->job_id = job_id;
      job->lane = lane;
      job->payload = std::move(payload);
      job->attachment = std::move(attachment);
      job->created_at = created;
      job->updated_at = created;
      jobs.push_back(job);
      by_id.emplace(job_id, job);
      // The new job may push the queue over its capacity. It cannot be evicted itself, since it is
      // still queued.
      prune_locked();
      append_locked(*job, "queued", Json::object(), created);
      record = observe_locked(*job, "queued", created, "queued", Json::object(), false);
      lane_queues[lane].push_back(job_id);
      changed.notify_all();
    }
    deliver_observation(observer, record);
    {
      std::lock_guard lock(mutex);
      const auto found = by_id.find(job_id);
      // Opened whether or not the observer raised, because delivery ignores its errors; otherwise
      // a failing observer would hold the job forever.
      if (found != by_id.end()) found->second->observation_ready = true;
      changed.notify_all();
    }
    // The lane's workers are woken once the job can start: a worker woken
    // before its "queued" observation was delivered would only wait for it.
    // The job is in its lane from the first step, so lane order stays the
    // order of submission.
    work_ready.notify_all();
    return job_id;
  }

  JobEvent emit(const std::string& job_id, std::string_view kind, Json data) {
    if (kind.empty()) throw ValueError("Job event kind cannot be empty");
    if (!data.is_null() && !data.is_object()) throw TypeError("Job event data must be a mapping");
    // A stored NaN or infinity could never be written as JSON: every reader
    // of the log would fail at that event, on every reconnect.
    if (!data.is_null() && !holds_only_finite_numbers(data)) {
      throw ValueError("Job event data must hold finite numbers");
    }
    std::optional<Json> record;
    // A copy, not a reference: once the lock is released another thread may append and move the
    // job's events.
    std::optional<JobEvent> event;
    if (data.is_null()) data = Json::object();
    {
      std::lock_guard lock(mutex);
      Job& job = job_locked(job_id);
      event = append_locked(job, std::string(kind), data, now());
      // Only the first submission sets the time; a paid add_spend may have set it before.
      if (kind == "submitted" && !job.submitted_at) job.submitted_at = event->created_at();
      // Runs before the observation is built, so the record for this artifact already sees the
      // raised count and the new digests.
      if (kind == "artifact") record_artifact_event(job, data);
      if (is_observed_event(kind)) {
        record = observe_locked(job, kind, event->created_at(), job_status_text(job.status), data, false);
      }
    }
    // Woken after the lock is released, a reader does not block on it at once.
    changed.notify_all();
    if (record) deliver_observation(observer, *record);
    return *event;
  }

  void observe_provider(const std::string& job_id, std::string_view name, const Json& data) {
    // Such reports go to the observer alone and add no event to the job's log, so readers of the
    // log do not see them. No other names are accepted.
    if (name != "provider_submitted" && name != "provider_completed") {
      throw ValueError("Provider observation kind is invalid");
    }
    Json record;
    {
      std::lock_guard lock(mutex);
      Job& job = job_locked(job_id);
      record = observe_locked(job, name, now(), job_status_text(job.status), data, false);
    }
    deliver_observation(observer, record);
  }

  void add_spend(const std::string& job_id, double amount) {
    if (std::isnan(amount) || std::isinf(amount)) {
      // A non-finite amount would poison every later total (and a NaN total
      // would no longer block a cancel), so it is refused outright.
      throw ValueError("Spend must be a finite number");
    }
    if (amount < 0) throw ValueError("Spend cannot be negative");
    Json record;
    {
      std::lock_guard lock(mutex);
      Job& job = job_locked(job_id);
      // Totals grow unrounded and are rounded only for the event. Three amounts of 0.0000004 add
      // up to 0.0000012 and show as 0.000001; rounded one by one they would add up to nothing.
      job.spend_usd += amount;
      session_spend += amount;
      const JobEvent& event = append_locked(
          job, "spend", Json{{"job_spend_usd", round6(job.spend_usd)}, {"session_spend_usd", round6(session_spend)}},
          now());
      // A first positive amount counts as a paid submission when no "submitted" event came before.
      // An amount of zero is logged but sets no time.
      if (amount > 0 && !job.submitted_at) job.submitted_at = event.created_at();
      record = observe_locked(job, "spend", event.created_at(), job_status_text(job.status), event.data(), false);
      changed.notify_all();
    }
    deliver_observation(observer, record);
  }

  bool cancel(const std::string& job_id) {
    // A publication in progress finishes first: its file was published
    // before this cancel is answered.
    const std::shared_ptr<Job> held = shared_job(job_id);
    // Taken before the queue's mutex, the same order as in JobContext::publish; the reverse would
    // risk a deadlock. For the same reason a publishing step must not cancel its own job.
    std::lock_guard publishing(held->publication_mutex);
    Json record;
    bool refused = false;
    bool was_queued = false;
    double cancelled_at = 0.0;
    {
      std::lock_guard lock(mutex);
      // Looked up again because the job may have been evicted while this call waited for a
      // publication. It then raises a KeyError, which close() expects.
      Job& job = job_locked(job_id);
      // No event is written for a cancel that comes too late. The raw status is tested, so a job
      // whose end is decided but not yet visible is refused as well.
      if (is_terminal_status(job.status) || job.work_finished) return false;
      if (job.status == JobStatus::running && job.spend_usd > 0) {
        // The paid request has started: the job must run to its end.
        refused = true;
        const JobEvent& event = append_locked(
            job, "cancel_refused",
            Json{{"reason", "paid_submission"}, {"message", "The paid provider request has already started."}}, now());
        record =
            observe_locked(job, "cancel_refused", event.created_at(), job_status_text(job.status), event.data(), false);
        changed.notify_all();
      } else {
        job.cancel_flag = true;
        if (job.status == JobStatus::queued) {
          was_queued = true;
          // A queued job ends right here, without a worker. Its id stays in the lane, and the
          // worker that takes it later sees the cancelled status and leaves it alone.
          job.status = JobStatus::cancelled;
          job.terminal_pending_from = JobStatus::queued;
          cancelled_at = now();
          record = observe_locked(job, "cancelled", cancelled_at, "cancelled", Json::object(), true);
        } else {
          const JobEvent& event = append_locked(job, "cancelling", Json::object(), now());
          record = observe_locked(job, "cancelling", event.created_at(), "cancelling", Json::object(), false);
        }
        changed.notify_all();
      }
    }
    deliver_observation(observer, record);
    if (refused) return false;
    if (was_queued) {
      std::lock_guard lock(mutex);
      const auto found = by_id.find(job_id);
      if (found != by_id.end()) {
        Job& job = *found->second;
        // The event carries the time taken when the cancel was decided, so it agrees with the
        // record the observer received, however long delivery took.
        append_locked(job, "cancelled", Json::object(), cancelled_at);
        job.notifications_finished = true;
        job.terminal_pending_from.reset();
        prune_locked();
      }
      changed.notify_all();
      ended.notify_all();
    }
    // For a running job this means the request was accepted, not that the job has ended. It can
    // still finish normally if its work had already published something when it called
    // finish_work.
    return true;
  }

  // ---- the worker loop ----

  void run_worker(const std::string& lane, std::size_t index) {
    for (;;) {
      std::string job_id;
      {
        std::unique_lock lock(mutex);
        // The entry was made in the constructor and the map is not reduced, so the reference stays
        // valid through the wait.
        auto& queue = lane_queues[lane];
        work_ready.wait(lock, [&] { return !queue.empty(); });
        job_id = std::move(queue.front());
        queue.pop_front();
      }
      if (job_id.empty()) break;  // stop marker
      try {
        run_job(job_id);
      } catch (const std::exception& error) {
        // Only the queue's own bookkeeping can fail here (the work's errors
        // are classified inside); the worker must survive for the next job.
        core::log_error(std::string("job worker error: ") + error.what());
      } catch (...) {
        core::log_error("job worker error");
      }
    }
    std::lock_guard lock(mutex);
    // The count and the thread's own mark change in one hold of the lock, so a close that sees
    // zero live workers can join all of them.
    --alive_workers;
    worker_ended[index] = true;
    changed.notify_all();
  }

  // Takes one job from its lane to its end in three stages: start it under the lock, run the work
  // without the lock, then record the outcome. The outcome is set first, delivered to the observer
  // next, made visible after that, and logged as the terminal event last.
  void run_job(const std::string& job_id) {
    std::shared_ptr<Job> job;
    Json running_record;
    // The job's own payload, read in place: it stays as it is until the job
    // has finished, and only readers share it meanwhile.
    const Json* payload = nullptr;
    std::any attachment;
    bool discard = false;
    {
      std::unique_lock lock(mutex);
      const auto found = by_id.find(job_id);
      if (found == by_id.end()) return;
      job = found->second;
      // The "queued" observation must reach the observer before "running".
      changed.wait(lock, [&] { return job->observation_ready; });
      // While a desktop close is undecided the worker holds its job here. A refused close clears
      // `close_pending`, a confirmed one sets `closed`; either lets the worker go on.
      changed.wait(lock, [&] { return !(close_pending && !closed); });
      // Set before the check for a cancelled job, because pruning skips jobs that were not
      // started.
      job->started = true;
      if (job->status == JobStatus::cancelled) {
        prune_locked();
        changed.notify_all();
        return;
      }
      // The wait above let no undecided close through, so a set flag here means that the close
      // went ahead.
      if (close_pending && job->status == JobStatus::queued) {
        discard = true;  // a confirmed desktop close drops queued work
      } else {
        job->status = JobStatus::running;
        const double started_at = now();
        append_locked(*job, "running", Json::object(), started_at);
        running_record = observe_locked(*job, "running", started_at, "running", Json::object(), false);
        payload = &job->payload;
        // The worker gets its own copy of the attachment, which moves into the context and so ends
        // with it rather than with the job.
        attachment = job->attachment;
      }
      changed.notify_all();
    }
    if (discard) {
      // Called after the lock is released, since cancel takes both mutexes itself. It also writes
      // the job's terminal record and event.
      cancel(job_id);
      return;
    }
    deliver_observation(observer, running_record);

    JobContext context(shared_from_this(), job_id, std::move(attachment));
    JobStatus status = JobStatus::done;
    Json data = Json::object();
    Json result;
    std::optional<std::string> error_text;
    std::int64_t failures = 0;
    try {
      // Catches a cancel that arrived after the job was marked running but before the work began.
      context.check_cancelled();
      result = worker(*payload, context);
      // Catches a cancel the work did not notice; its result is then thrown away. After
      // finish_work this check passes, because the flag was cleared and later cancels are refused.
      context.check_cancelled();
      if (result.is_object()) {
        const auto reported = result.find("status");
        // Only the exact text "partial" changes the outcome. Any other status in the result, or a
        // result that is not a map, leaves the job done.
        if (reported != result.end() && reported->is_string() && reported->get_ref<const std::string&>() == "partial") {
          status = JobStatus::partial;
          const auto listed = result.find("failures");
          // A "failures" member that is missing or not a list counts as 0; the job is still
          // partial.
          failures = listed != result.end() && listed->is_array() ? static_cast<std::int64_t>(listed->size()) : 0;
        }
        data["result"] = result;
        if (status == JobStatus::partial) {
          data["status"] = "partial";
          data["failures"] = failures;
        }
      }
    } catch (const Cancellation&) {
      status = JobStatus::cancelled;
      // The check after the work can raise when `result` is already set, so both values are
      // emptied here.
      data = Json::object();
      result = nullptr;
    } catch (const std::exception& error) {
      status = JobStatus::failed;
      error_text = error.what();
      data = Json{{"error", error.what()}, {"error_type", error_kind_of(error)}};
      // Must run inside the handler, where the current exception is still available. Anything but
      // a map is left out of the event.
      Json context_value = diagnostics::automatic_exception_context(std::current_exception(), *contract_for_use());
      if (context_value.is_object()) data["diagnostic_context"] = std::move(context_value);
      result = nullptr;
    } catch (...) {
      status = JobStatus::failed;
      error_text = "Job work failed";
      data = Json{{"error", *error_text}, {"error_type", "RuntimeError"}};
      Json context_value = diagnostics::automatic_exception_context(std::current_exception(), *contract_for_use());
      if (context_value.is_object()) data["diagnostic_context"] = std::move(context_value);
      result = nullptr;
    }

    Json terminal_record;
    double finished_at = 0.0;
    bool notify = false;
    {
      std::lock_guard lock(mutex);
      // From here a cancel is refused, while status records still show "running" until the
      // observer has heard the outcome.
      job->status = status;
      job->terminal_pending_from = JobStatus::running;
      job->error = error_text;
      job->result = std::move(result);  // the terminal event holds its own copy
      job->failures = failures;
      finished_at = now();
      if (status == JobStatus::partial && job->failure_diagnostic.is_object()) {
        // A partial job raised no exception, so its event takes the diagnostic gathered from
        // failures reported along the way. These members overwrite any of the same name.
        for (const auto& [name, value] : job->failure_diagnostic.items()) data[name] = value;
      }
      if (status == JobStatus::partial || status == JobStatus::failed) {
        // Set after the diagnostic was copied, so it replaces an id that came with it. It is set
        // before the record is built, so the observer's details and the event appended later hold
        // the same id.
        data["diagnostic_occurrence_id"] = diagnostics::new_occurrence_id();
      }
      terminal_record = observe_locked(*job, job_status_text(status), finished_at, job_status_text(status), data, true);
      const auto flag = job->payload.is_object() ? job->payload.find("notify") : job->payload.end();
      // Only a boolean false under "notify" turns the notification off; a missing, null or text
      // value leaves it on.
      notify = static_cast<bool>(notifier) && !(flag != job->payload.end() && flag->is_boolean() && !flag->get<bool>());
    }
    deliver_observation(observer, terminal_record);
    {
      std::lock_guard lock(mutex);
      // Lets JobQueue::wait return now, before the notification is sent; a slow notifier does not
      // delay waiters. Event streams go on until the terminal event is logged.
      job->terminal_pending_from.reset();
      changed.notify_all();
    }

    std::optional<std::string> notification_error;
    if (notify) {
      try {
        // Called without the lock, so a slow notifier does not block the queue. Its failure
        // becomes an event and does not change the job's outcome.
        notifier("Kiv", notification_message(status, failures));
      } catch (const std::exception& error) {
        notification_error = error.what();
      } catch (...) {
        notification_error = "Notification failed";
      }
    }

    std::lock_guard lock(mutex);
    // Logged ahead of the terminal event, so that readers who stop at the terminal event have
    // already seen it.
    if (notification_error) append_locked(*job, "notification_error", Json{{"message", *notification_error}}, now());
    const std::string kind(job_status_text(status));
    // Skipped when the log already ends with an event of this kind, for instance one the work
    // emitted itself.
    if (job->events.empty() || job->events.back().kind() != kind) {
      append_locked(*job, kind, std::move(data), finished_at);
    }
    // Set in the same hold of the lock as the append above, so a stream that sees it true also
    // finds the terminal event.
    job->notifications_finished = true;
    prune_locked();
    changed.notify_all();
    ended.notify_all();
  }
};

}  // namespace detail

// ---- job context -------------------------------------------------------------

bool JobContext::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->job_locked(job_id_).cancel_flag;
}

void JobContext::check_cancelled() const {
  if (cancelled()) throw JobCancelledError();
}

// Runs `step` so that a cancel of this job falls either wholly before or wholly after it. If the
// step raises, it is not counted as published. The step runs without the queue's mutex and may
// emit events, but it must not publish again for the same job, which would wait for itself.
void JobContext::publish(const std::function<void()>& step) const {
  const std::shared_ptr<detail::Job> job = state_->shared_job(job_id_);
  std::lock_guard publishing(job->publication_mutex);
  // Checked after the publication lock is held; checked earlier, a cancel could still slip in
  // before the step.
  check_cancelled();
  step();
  std::lock_guard lock(state_->mutex);
  ++job->publications;
}

bool JobContext::has_published() const {
  std::lock_guard lock(state_->mutex);
  return state_->job_locked(job_id_).publications > 0;
}

void JobContext::finish_work() const {
  std::lock_guard lock(state_->mutex);
  detail::Job& job = state_->job_locked(job_id_);
  // A cancel that arrived earlier is settled here by what was published: with nothing published
  // the job ends as cancelled, with at least one step done the cancel is dropped and the job ends
  // by its result.
  if (job.cancel_flag) {
    if (job.publications == 0) throw JobCancelledError();
    job.cancel_flag = false;
  }
  // From now on cancel answers false, so the result cannot be thrown away between this call and
  // the recording of the outcome.
  job.work_finished = true;
}

JobEvent JobContext::emit(std::string_view kind, Json data) const {
  return state_->emit(job_id_, kind, std::move(data));
}

void JobContext::log(std::string_view message) const { emit("log", Json{{"message", message}}); }

void JobContext::observe_provider(std::string_view name, const Json& data) const {
  state_->observe_provider(job_id_, name, data);
}

void JobContext::progress(std::int64_t completed, std::int64_t total) const {
  // Refusing a total of zero also keeps the fraction below from dividing by zero. With 3 of 4 the
  // event carries 0.75.
  if (total <= 0 || completed < 0 || completed > total) throw ValueError("Progress counts are invalid");
  emit("progress", Json{{"completed", completed},
                        {"total", total},
                        {"fraction", static_cast<double>(completed) / static_cast<double>(total)}});
}

void JobContext::progress(std::int64_t completed, std::int64_t total, const Json& item) const {
  if (total <= 0 || completed < 0 || completed > total) throw ValueError("Progress counts are invalid");
  emit("progress", Json{{"completed", completed},
                        {"total", total},
                        {"fraction", static_cast<double>(completed) / static_cast<double>(total)},
                        {"item", item}});
}

void JobContext::add_spend(double amount_usd) const { state_->add_spend(job_id_, amount_usd); }

// ---- event stream -------------------------------------------------------------

JobEventStream::JobEventStream(std::shared_ptr<detail::QueueState> state, std::string job_id, std::int64_t after,
                               double heartbeat_seconds)
    : state_(std::move(state)), job_id_(std::move(job_id)), cursor_(after), heartbeat_seconds_(heartbeat_seconds) {}

JobEventStream::JobEventStream(JobEventStream&& other) noexcept
    : state_(std::move(other.state_)),
      job_id_(std::move(other.job_id_)),
      cursor_(other.cursor_),
      heartbeat_seconds_(other.heartbeat_seconds_),
      pending_(std::move(other.pending_)),
      ended_(other.ended_) {
  // An empty state marks a stream that holds no reader count, so the moved-from object's
  // destructor gives nothing back.
  other.state_.reset();
}

JobEventStream& JobEventStream::operator=(JobEventStream&& other) noexcept {
  if (this != &other) {
    // Gives back this stream's own reader count before it takes over the other one's. The self
    // check above matters: without it the stream would release the state it is about to keep.
    release();
    state_ = std::move(other.state_);
    other.state_.reset();
    job_id_ = std::move(other.job_id_);
    cursor_ = other.cursor_;
    heartbeat_seconds_ = other.heartbeat_seconds_;
    pending_ = std::move(other.pending_);
    ended_ = other.ended_;
  }
  return *this;
}

JobEventStream::~JobEventStream() { release(); }

// Gives back the reader count taken by JobQueue::events, at most once, because the state is
// dropped at the end. It takes the queue's mutex, so it must not be called with that lock held.
void JobEventStream::release() noexcept {
  if (!state_) return;
  try {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->by_id.find(job_id_);
    if (found != state_->by_id.end()) {
      found->second->reader_count = std::max<std::int64_t>(0, found->second->reader_count - 1);
    }
    // This may have been the last reader keeping a finished job from eviction.
    state_->prune_locked();
    state_->changed.notify_all();
  } catch (...) {
    // Pruning only drops memory; a failure here leaves the job retained.
  }
  state_.reset();
}

// Lets events gather so that a reader can take many at once. It consumes none, and returns when
// the time is up, the terminal event is logged or the job is gone.
void JobEventStream::wait_while_running(double seconds) const {
  if (!state_ || ended_ || seconds <= 0) return;
  std::unique_lock lock(state_->mutex);
  state_->ended.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    const auto found = state_->by_id.find(job_id_);
    return found == state_->by_id.end() || (found->second->finished() && found->second->notifications_finished);
  });
}

std::optional<JobEvent> JobEventStream::next() { return next_impl(nullptr, heartbeat_seconds_); }

std::optional<JobEvent> JobEventStream::next(const std::function<bool()>& keep_reading, double wake_seconds) {
  TESSARY_ASSERT(keep_reading && wake_seconds > 0, "a watched reader wakes at a positive interval");
  // The shorter interval wins, so asking `keep_reading` seldom does not delay a heartbeat.
  return next_impl(&keep_reading, std::min(wake_seconds, heartbeat_seconds_));
}

// Serves events already copied first and takes the lock only when none are left. An empty answer
// means that the stream is over; quiet periods produce heartbeat events instead.
std::optional<JobEvent> JobEventStream::next_impl(const std::function<bool()>* keep_reading, double wake_seconds) {
  if (pending_.empty() && !ended_ && state_) {
    std::unique_lock lock(state_->mutex);
    const auto interval = std::chrono::duration<double>(heartbeat_seconds_);
    const auto wake = std::chrono::duration<double>(wake_seconds);
    auto quiet_since = Clock::now();
    for (;;) {
      const auto found = state_->by_id.find(job_id_);
      if (found == state_->by_id.end()) {
        ended_ = true;
        break;
      }
      const detail::Job& job = *found->second;
      const auto size = static_cast<std::int64_t>(job.events.size());
      // The cursor is the sequence of the last event handed out, which is also the index of the
      // next one. With cursor 2 and 5 events, indexes 2 to 4 are copied, that is sequences 3 to 5.
      if (cursor_ < size) {
        pending_.insert(pending_.end(), job.events.begin() + cursor_, job.events.end());
        break;
      }
      // Tested after the log, so events that came with the job's end are handed out before the
      // stream ends.
      if (job.finished() && job.notifications_finished) {
        ended_ = true;
        break;
      }
      const auto quiet_for = std::chrono::duration<double>(Clock::now() - quiet_since);
      // Sleeps until the next check or the end of the quiet interval, whichever is nearer. With a
      // heartbeat of 15 seconds, a wake of 2 and 14 seconds of quiet, it waits 1 second.
      const auto wait = std::min(wake, interval - quiet_for);
      if (wait.count() > 0 && state_->changed.wait_for(lock, wait) == std::cv_status::no_timeout) {
        quiet_since = Clock::now();  // any activity of the queue restarts the quiet interval
      } else if (Clock::now() - quiet_since >= interval) {
        // A heartbeat is not part of the log: it repeats the cursor as its sequence and leaves the
        // cursor where it is, so a reader resuming from it loses nothing.
        return JobEvent(cursor_, "heartbeat", Json::object(), state_->now());
      }
      if (keep_reading) {
        // Asked without the queue's lock: the answer may take a system call.
        lock.unlock();
        const bool keep = (*keep_reading)();
        lock.lock();
        if (!keep) {
          ended_ = true;
          break;
        }
      }
    }
  }
  if (pending_.empty()) {
    // Releases at the end of the stream rather than in the destructor, so a finished job can be
    // evicted while the stream object still exists. The lock taken above has already ended with
    // its block.
    if (ended_) release();
    return std::nullopt;
  }
  JobEvent event = std::move(pending_.front());
  pending_.pop_front();
  // Moves with each event handed out, not when events are copied. The log is read again only once
  // the copies are used up, so none is repeated.
  cursor_ = event.sequence();
  return event;
}

// ---- queue --------------------------------------------------------------------

JobQueue::JobQueue(JobWorker worker, JobQueueOptions options) : state_(std::make_shared<detail::QueueState>()) {
  auto& state = *state_;
  // Trimmed before the checks, so "a" and " a" count as duplicates. The keys of `worker_counts`
  // are not trimmed and must match the trimmed names.
  for (auto& lane : options.lanes) lane = core::strip_text(lane);
  if (options.lanes.empty() ||
      std::any_of(options.lanes.begin(), options.lanes.end(), [](const std::string& lane) { return lane.empty(); })) {
    throw ValueError("Job queue must define at least one named lane");
  }
  for (std::size_t i = 0; i < options.lanes.size(); ++i) {
    if (std::find(options.lanes.begin(), options.lanes.begin() + static_cast<std::ptrdiff_t>(i), options.lanes[i]) !=
        options.lanes.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw ValueError("Job queue lane names must be unique");
    }
  }
  for (const auto& [lane, count] : options.worker_counts) {
    if (count < 1) throw ValueError("Every job queue lane needs at least one worker");
  }
  // Collects all unknown names first, so one error message lists them together.
  std::string unknown;
  for (const auto& [lane, count] : options.worker_counts) {
    if (std::find(options.lanes.begin(), options.lanes.end(), lane) != options.lanes.end()) continue;
    unknown += (unknown.empty() ? "" : ", ") + lane;
  }
  if (!unknown.empty()) throw ValueError("Worker counts reference unknown lanes: " + unknown);
  if (options.max_entries < 1) throw ValueError("Job retention capacity must be positive");
  if (!worker) throw ValueError("Job queue needs a worker");

  state.worker = std::move(worker);
  state.notifier = std::move(options.notifier);
  state.clock = options.clock ? std::move(options.clock) : JobClock(wall_clock);
  state.lanes = options.lanes;
  for (const auto& lane : state.lanes) {
    const auto given = options.worker_counts.find(lane);
    state.worker_counts[lane] = given == options.worker_counts.end() ? 1 : given->second;
    // Creates the lane's empty queue now, so workers find it there without having to add to the
    // map.
    state.lane_queues[lane];
  }
  state.max_entries = options.max_entries;
  state.observer = std::move(options.observer);
  state.contract = std::move(options.contract);

  std::size_t total = 0;
  for (const auto& lane : state.lanes) total += static_cast<std::size_t>(state.worker_counts[lane]);
  // Sized before any thread starts, because each worker writes its own entry when it ends.
  state.worker_ended.assign(total, false);
  std::size_t index = 0;
  bool counted = false;  // alive_workers already counts the thread being started
  try {
    for (const auto& lane : state.lanes) {
      for (int number = 1; number <= state.worker_counts[lane]; ++number, ++index) {
        const std::string name = worker_thread_name(lane, number);
        {
          std::lock_guard lock(state.mutex);
          // Counted before the thread exists; a worker counting itself would let a quick close see
          // zero while threads are still starting.
          ++state.alive_workers;
          counted = true;
        }
        // The thread takes its own share of the state instead of a pointer to the queue, so it may
        // safely go on after the queue object is destroyed.
        threads_.emplace_back([shared = state_, lane, name, index] {
          pthread_setname_np(pthread_self(), name.c_str());
          shared->run_worker(lane, index);
        });
        counted = false;
      }
    }
  } catch (...) {
    {
      std::lock_guard lock(state.mutex);
      // The thread that failed to start will not lower the count itself.
      if (counted) --state.alive_workers;
      state.closed = true;
      state.push_stop_markers_locked();
      state.changed.notify_all();
    }
    // The threads already started have to end before the exception leaves: destroying a
    // std::thread that is still joinable terminates the process.
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

JobQueue::~JobQueue() {
  try {
    // Raises a TimeoutError when work does not stop in time. It is caught and logged here, since
    // an exception leaving a destructor ends the process.
    close();
  } catch (const std::exception& error) {
    core::log_error(error.what());
  }
  std::lock_guard lock(join_mutex_);
  for (auto& thread : threads_) {
    // A worker still running owns a share of the state and ends on its own.
    if (thread.joinable()) thread.detach();
  }
}

std::string JobQueue::enqueue(Json payload, std::any attachment) {
  return state_->enqueue(std::move(payload), std::move(attachment));
}

JobEvent JobQueue::emit(const std::string& job_id, std::string_view kind, const Json& data) {
  return state_->emit(job_id, kind, data);
}

void JobQueue::observe_provider(const std::string& job_id, std::string_view name, const Json& data) {
  state_->observe_provider(job_id, name, data);
}

void JobQueue::add_spend(const std::string& job_id, double amount_usd) { state_->add_spend(job_id, amount_usd); }

// The exact running total; only the events carry it rounded to six decimals.
double JobQueue::session_spend_usd() const {
  std::lock_guard lock(state_->mutex);
  return state_->session_spend;
}

bool JobQueue::cancel(const std::string& job_id) { return state_->cancel(job_id); }

bool JobQueue::is_cancelled(const std::string& job_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->job_locked(job_id).cancel_flag;
}

std::int64_t JobQueue::active_jobs() const {
  std::lock_guard lock(state_->mutex);
  return state_->count_active_locked({}, false);
}

std::int64_t JobQueue::active_workflow_jobs(std::string_view workflow_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->count_active_locked(workflow_id, true);
}

// First step of a desktop close: workers start no more queued jobs, while running ones go on. The
// returned count of active jobs includes the queued ones. Held jobs stay held until
// finish_desktop_close or close decides.
std::int64_t JobQueue::prepare_desktop_close() {
  std::lock_guard lock(state_->mutex);
  state_->close_pending = true;
  state_->changed.notify_all();
  return state_->count_active_locked({}, false);
}

// Second step: either drops the queued jobs and stops the workers, or lets them carry on. It does
// not wait; workers_stopped tells when they have ended. After the queue was closed, the answer
// changes nothing.
void JobQueue::finish_desktop_close(bool confirmed) {
  std::lock_guard lock(state_->mutex);
  if (!state_->closed) {
    if (confirmed) {
      // The pending flag stays set: every queued job a worker takes from now
      // on is cancelled unstarted, and each worker then meets its marker.
      state_->closed = true;
      state_->push_stop_markers_locked();
    } else {
      state_->close_pending = false;
    }
  }
  // Wakes the workers held in run_job, which then read the decision.
  state_->changed.notify_all();
}

bool JobQueue::workers_stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive_workers == 0;
}

Json JobQueue::get(const std::string& job_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->status_record_locked(state_->job_locked(job_id));
}

Json JobQueue::list() const {
  std::lock_guard lock(state_->mutex);
  std::vector<const detail::Job*> ordered;
  for (const auto& job : state_->jobs) ordered.push_back(job.get());
  // Newest first. The sort is stable, so jobs created at the same time stay in order of
  // submission.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const detail::Job* a, const detail::Job* b) { return a->created_at > b->created_at; });
  Json records = Json::array();
  for (const auto* job : ordered) records.push_back(state_->status_record_locked(*job));
  return records;
}

JobEventStream JobQueue::events(const std::string& job_id, std::int64_t after, double heartbeat_seconds) {
  if (after < 0) throw ValueError("Event cursor is invalid");
  // Written as a negated comparison so that NaN is refused too.
  if (!(heartbeat_seconds > 0) || std::isinf(heartbeat_seconds)) {
    throw ValueError("Heartbeat interval must be positive");
  }
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the stream exists, so the job cannot be evicted in between; the stream gives
    // the count back when it ends. An `after` of 0 replays the whole log, 3 starts with sequence
    // 4.
    state_->job_locked(job_id).reader_count += 1;
  }
  return JobEventStream(state_, job_id, after, heartbeat_seconds);
}

Json JobQueue::wait(const std::string& job_id, std::optional<double> timeout_seconds) {
  std::unique_lock lock(state_->mutex);
  // Looks the job up on every wake, so a job evicted during the wait raises a KeyError instead of
  // leaving a dangling reference.
  auto finished = [&] { return state_->job_locked(job_id).finished(); };
  if (timeout_seconds) {
    // A negative timeout counts as zero: the job's state is checked once and the call raises if it
    // has not finished.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, *timeout_seconds)));
    if (!state_->changed.wait_until(lock, deadline, finished)) {
      throw TimeoutError("Job did not finish before the timeout");
    }
  } else {
    state_->changed.wait(lock, finished);
  }
  return state_->status_record_locked(state_->job_locked(job_id));
}

void JobQueue::close(double timeout_seconds, CloseMode mode) {
  // Fixed before anything else, so time spent on the cancels below counts against the timeout.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  std::vector<std::string> active;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      state_->closed = true;
      // Markers stand behind the queued jobs. Unless the jobs are cancelled or a desktop close is
      // pending, workers still run those before they stop.
      state_->push_stop_markers_locked();
    }
    if (mode == CloseMode::cancel_jobs) {
      for (const auto& job : state_->jobs) {
        if (!is_terminal_status(job->status)) active.push_back(job->job_id);
      }
    }
    state_->changed.notify_all();
  }
  // Each cancel waits for a publication in progress, so it is asked outside
  // the queue's lock; a job that ended or went meanwhile is simply skipped.
  for (const auto& job_id : active) {
    try {
      // A running job with spend refuses this, so the wait below lasts until it ends or the
      // deadline passes.
      state_->cancel(job_id);
    } catch (const KeyError&) {
    }
  }
  bool stopped = false;
  {
    std::unique_lock lock(state_->mutex);
    stopped = state_->changed.wait_until(lock, deadline, [&] { return state_->alive_workers == 0; });
  }
  // Joins the threads that did end even when others missed the deadline; a later close can wait
  // for the rest.
  join_finished_workers();
  if (!stopped) throw TimeoutError("Job workers did not stop");
}

void JobQueue::join_finished_workers() {
  // Keeps two closing threads from joining the same worker.
  std::lock_guard join_lock(join_mutex_);
  std::vector<bool> ended;
  {
    std::lock_guard lock(state_->mutex);
    // Copied so that the queue's mutex is free during the joins.
    ended = state_->worker_ended;
  }
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (ended[i] && threads_[i].joinable()) threads_[i].join();
  }
}

}  // namespace tessary::jobs
