/*
 * Runs a real job queue, with its own worker threads, through its public calls and checks what
 * each job leaves behind: status, event log, observer records and notifications. In many tests the
 * work comes from a shared harness that takes orders from the job payload and blocks on a
 * condition variable, so a test can hold a job at a known point, act on the queue, then release
 * it. Other tests pass their own lambda to reach the job context directly. Callbacks refer to
 * objects on the test's stack, so those are declared before the queue and outlive its workers.
 */
#include "jobs/job_queue.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "support/report_contract_fixture.hpp"

namespace tessary::jobs {
namespace {

// A cancelling error that is not the queue's own: any `Cancellation` ends a job
// as cancelled, whoever raised it.
class ForeignCancellation : public RuntimeError, public Cancellation {
 public:
  ForeignCancellation() : RuntimeError("Execution was cancelled") {}
};

using core::Json;
using namespace std::chrono_literals;

constexpr auto DEADLINE = 30s;  // generous: only a broken queue ever reaches it

// Drives the work of test jobs. A payload's "action" selects what the worker
// does: "return" (the payload's "result"), "fail", "cancelled", "block" (until
// released or cancelled), "hold" (until released, then checks for a cancel),
// "spend_block" (adds "spend", then blocks), "name"
// (returns the worker thread's name).
class Harness {
 public:
  Harness() = default;

  // The returned callable keeps a pointer to this harness, so the harness must outlive every queue
  // built with it. An empty payload is valid work: the action falls back to "return" and the
  // result to null.
  JobWorker worker() {
    return [this](const Json& payload, JobContext& context) -> Json {
      const std::string action = payload.value("action", "return");
      // A paid job counts as started once its spend is recorded.
      if (action == "spend_block") context.add_spend(payload.value("spend", 0.0));
      {
        // This inner scope drops the lock before the notify below. Spend is added above it, so
        // once wait_started() returns for a paid job, a cancel from the test already finds the
        // spend on record.
        std::lock_guard lock(mutex_);
        started_.insert(context.job_id());
      }
      // Tests waiting for a start and jobs waiting for a release share this one condition
      // variable. notify_one could wake a thread whose predicate is still false and leave the
      // right one asleep.
      changed_.notify_all();
      if (action == "fail") throw ValueError("secret prompt failed");
      if (action == "cancelled") throw ForeignCancellation();
      if (action == "name") {
        char name[32] = {};
        // Linux limits a thread name to 16 bytes with its terminator, so 32 bytes are enough, and
        // the zeroed array stays a valid string if the call fails.
        pthread_getname_np(pthread_self(), name, sizeof name);
        return Json{{"thread", name}};
      }
      if (action == "block" || action == "spend_block" || action == "hold") {
        // "hold" leaves the cancel flag out of its wake-up condition. The job then stays running
        // after an accepted cancel until the test releases it, which makes the state in between
        // observable.
        const bool sees_cancel = action != "hold";
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so a job released before it got here
        // passes straight through. A cancel does not signal this condition variable, so tests that
        // cancel blocked work also call poke().
        const bool woke = changed_.wait_for(lock, DEADLINE, [&] {
          return released_.contains(context.job_id()) || release_all_ || (sees_cancel && context.cancelled());
        });
        // A forgotten release turns into a failed job after the deadline instead of a test run
        // that hangs.
        if (!woke) throw RuntimeError("test job was never released");
        lock.unlock();
        // Throws if a cancel woke the job, which ends it as cancelled. After a plain release with
        // no cancel it does nothing, and the job goes on to return its result.
        context.check_cancelled();
      }
      return payload.value("result", Json());
    };
  }

  // Records are kept in the order they arrive. The lock is needed because the queue may report
  // from several worker threads while the test thread reads.
  JobObserver observer() {
    return [this](const Json& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    };
  }

  JobNotifier notifier() {
    return [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(mutex_);
      // The call is stored before the possible throw, so notifications() also lists deliveries
      // that were made to fail.
      notifications_.emplace_back(title, message);
      if (fail_notifications_) throw RuntimeError("no notification service");
      return true;
    };
  }

  // An ASSERT macro needs a function that returns void, and on failure it leaves this helper, not
  // the calling test. The predicate looks at a set that is never cleared, so a job that started
  // earlier, or has already ended, returns at once.
  void wait_started(const std::string& job_id) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, DEADLINE, [&] { return started_.contains(job_id); }));
  }
  // The id stays in the set, so releasing a job before a worker has picked it up works too; the
  // spend test depends on that.
  void release(const std::string& job_id) {
    {
      std::lock_guard lock(mutex_);
      released_.insert(job_id);
    }
    changed_.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      release_all_ = true;
    }
    changed_.notify_all();
  }
  // Wakes blocked work so it sees a cancel request.
  void poke() { changed_.notify_all(); }
  bool was_started(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    return started_.contains(job_id);
  }
  // Returns a copy made under the lock, so a test can walk it while workers keep adding records.
  std::vector<Json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Json> records_of(const std::string& job_id) {
    std::vector<Json> mine;
    // records() takes the mutex itself. Locking here as well would deadlock, because std::mutex is
    // not recursive.
    for (const auto& record : records()) {
      if (record["job_id"] == job_id) mine.push_back(record);
    }
    return mine;
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  void fail_notifications() {
    std::lock_guard lock(mutex_);
    fail_notifications_ = true;
  }

 private:
  // Guards all the fields below except the condition variable, which is used together with it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> started_;
  std::set<std::string> released_;
  bool release_all_ = false;
  bool fail_notifications_ = false;
  std::vector<Json> records_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// The notifier and observer point back into the harness, so it has to outlive the queue that takes
// these options. With counts left empty, many tests rely on the lane having one worker: a blocked
// job then keeps the next one queued.
JobQueueOptions options_for(Harness& harness, std::vector<std::string> lanes = {"general"},
                            std::map<std::string, int> counts = {}) {
  JobQueueOptions options;
  options.notifier = harness.notifier();
  options.observer = harness.observer();
  options.lanes = std::move(lanes);
  options.worker_counts = std::move(counts);
  options.contract = std::make_shared<const diagnostics::DiagnosticContract>(diagnostics::testing::test_contract());
  return options;
}

std::vector<JobEvent> read_all(JobQueue& queue, const std::string& job_id, std::int64_t after = 0) {
  std::vector<JobEvent> events;
  // The 60 second heartbeat interval is longer than the 30 second limits used elsewhere, so
  // heartbeats, which would be collected like other events, stay out of the lists compared below.
  auto stream = queue.events(job_id, after, 60.0);
  while (auto event = stream.next()) events.push_back(*event);
  return events;
}

// Reads a job that is still running until an event of `kind` arrives.
std::vector<JobEvent> read_all_until(JobQueue& queue, const std::string& job_id, const std::string& kind) {
  std::vector<JobEvent> events;
  auto stream = queue.events(job_id, 0, 60.0);
  while (auto event = stream.next()) {
    events.push_back(*event);
    // The matching event is included, so callers can take it with back(). If the job ended without
    // one, the whole log is returned and back() is the terminal event instead.
    if (event->kind() == kind) break;
  }
  return events;
}

// A job the harness holds running, its events read past "running".
std::string start_blocked_job(Harness& harness, JobQueue& queue) {
  const std::string id = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(id);
  // "queued" has sequence 1 and "running" has 2. Callers open their own stream at cursor 2 and can
  // then count on finding nothing new in it.
  read_all_until(queue, id, "running");
  return id;
}

std::vector<std::string> kinds_of(const std::vector<JobEvent>& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.kind());
  return kinds;
}

// Compares by text only, not by exception type. A call that does not throw yields "(no error)", so
// a missing refusal shows up as a readable mismatch.
template <typename Call>
std::string error_message(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Each row breaks one rule of the constructor and expects its exact message.
TEST(JobQueueConstruction, RefusesBadLanesCountsAndCapacity) {
  struct Case {
    std::vector<std::string> lanes;
    std::map<std::string, int> counts;
    std::int64_t capacity;
    const char* message;
  };
  // Names are trimmed before they are judged: a blank lane counts as no lane, and " general "
  // collides with "general". Unknown lanes are listed in sorted order, so "zeta" given before
  // "alpha" is still reported as "alpha, zeta".
  const Case cases[] = {
      {{}, {}, 200, "Job queue must define at least one named lane"},
      {{"general", "  "}, {}, 200, "Job queue must define at least one named lane"},
      {{"general", " general "}, {}, 200, "Job queue lane names must be unique"},
      {{"general"}, {{"general", 0}}, 200, "Every job queue lane needs at least one worker"},
      {{"general"}, {{"zeta", 1}, {"alpha", 2}}, 200, "Worker counts reference unknown lanes: alpha, zeta"},
      {{"general"}, {}, 0, "Job retention capacity must be positive"},
  };
  Harness harness;
  for (const auto& c : cases) {
    // Built anew for each row because the queue takes the options by move.
    auto options = options_for(harness, c.lanes, c.counts);
    options.max_entries = c.capacity;
    EXPECT_EQ(error_message([&] { JobQueue queue(harness.worker(), std::move(options)); }), c.message);
  }
}

// Follows one job through every channel: the record from wait(), the event log, the notification
// and the observer. All of them must tell the same story in the same order.
TEST(JobQueueLifecycle, DoneJobLogsQueuedRunningWorkAndDone) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "return"}, {"result", {{"status", "done"}, {"n", 1}}}});
  // An id is 32 lowercase hexadecimal digits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const Json record = queue.wait(id, 30.0);
  EXPECT_EQ(record["status"], "done");
  EXPECT_TRUE(record["error"].is_null());
  EXPECT_EQ(record["spend_usd"], 0.0);

  const auto events = read_all(queue, id);
  ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"queued", "running", "done"}));
  // Sequences start at 1 and have no gaps, so index 0 holds sequence 1 and the terminal event here
  // has 3, equal to the job's event_count.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence(), static_cast<std::int64_t>(i) + 1);
  // The terminal event wraps the worker's return value under "result" rather than merging its keys
  // into the event.
  EXPECT_EQ(events[2].data(), (Json{{"result", {{"status", "done"}, {"n", 1}}}}));
  EXPECT_EQ(events[2].to_public()["sequence"], 3);
  EXPECT_EQ(queue.get(id)["event_count"], 3);
  EXPECT_EQ(harness.notifications(), (std::vector<std::pair<std::string, std::string>>{{"Kiv", "Render complete"}}));

  std::vector<std::string> observed;
  for (const auto& r : harness.records_of(id)) observed.push_back(r["event"]);
  EXPECT_EQ(observed, (std::vector<std::string>{"queued", "running", "done"}));
}

TEST(JobQueueLifecycle, LanesAreCheckedAndDefaultToTheFirst) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness, {"general", "accelerator"}));
  // The refusal comes before the job is stored, which the empty list on the next line confirms.
  EXPECT_EQ(error_message([&] { queue.enqueue(Json{{"queue_lane", "gpu"}}); }), "Unknown job queue lane: gpu");
  EXPECT_EQ(queue.list().size(), 0u);

  const std::string first = queue.enqueue(Json::object());
  // The lane name in a payload is trimmed as well, so this job lands in "accelerator".
  const std::string second = queue.enqueue(Json{{"queue_lane", " accelerator "}});
  queue.wait(first, 30.0);
  queue.wait(second, 30.0);
  // Index 0 is the "queued" observation, so the lane is already settled and reported before any
  // worker takes the job.
  EXPECT_EQ(harness.records_of(first)[0]["lane"], "general");
  EXPECT_EQ(harness.records_of(second)[0]["lane"], "accelerator");
  EXPECT_EQ(queue.list().size(), 2u);
}

TEST(JobQueueLifecycle, WorkerThreadsHaveShortNames) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness, {"general", "accelerator"}));
  const std::string general = queue.enqueue(Json{{"action", "name"}, {"notify", false}});
  const std::string accelerator = queue.enqueue(Json{{"action", "name"}, {"queue_lane", "accelerator"}});
  queue.wait(general, 30.0);
  queue.wait(accelerator, 30.0);
  EXPECT_EQ(read_all(queue, general).back().data()["result"]["thread"], "jobs_general_1");
  // Linux keeps at most 15 characters of a thread name. "jobs_accelerator_1" would need 18, so the
  // lane is cut to 8 letters: 5 for "jobs_", 8 for "accelera" and 2 for "_1" make exactly 15. The
  // number at the end survives, which keeps workers apart.
  EXPECT_EQ(read_all(queue, accelerator).back().data()["result"]["thread"], "jobs_accelera_1");
}

// A result whose own "status" is "partial" decides how the job ends. The event then carries the
// number of failures in place of the list, and a value that is not a list counts as 0.
TEST(JobQueueLifecycle, PartialResultsCountFailuresInTheNotification) {
  struct Case {
    Json failures;
    std::int64_t count;
    const char* message;
  };
  const Case cases[] = {
      {Json::array({"a", "b"}), 2, "Render finished with 2 failed items"},
      {Json::array({"a"}), 1, "Render finished with 1 failed item"},
      {Json("not a list"), 0, "Render finished with 0 failed items"},
  };
  for (const auto& c : cases) {
    // A new harness per row means that notifications().at(0) belongs to this row's job.
    Harness harness;
    JobQueue queue(harness.worker(), options_for(harness));
    const Json result = {{"status", "partial"}, {"failures", c.failures}};
    const std::string id = queue.enqueue(Json{{"result", result}});
    EXPECT_EQ(queue.wait(id, 30.0)["status"], "partial");
    const JobEvent last = read_all(queue, id).back();
    EXPECT_EQ(last.kind(), "partial");
    EXPECT_EQ(last.data()["failures"], c.count);
    EXPECT_EQ(last.data()["status"], "partial");
    EXPECT_TRUE(diagnostics::is_occurrence_id(last.data()["diagnostic_occurrence_id"].get<std::string>()));
    EXPECT_EQ(harness.notifications().at(0).second, c.message);
  }
}

// The error text may be shown to the user through the record and the event, but it must not reach
// the observer. Observations carry the error type and an occurrence id instead.
TEST(JobQueueLifecycle, FailedWorkRecordsKindAndContextButNoTextInObservations) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "fail"}});
  const Json record = queue.wait(id, 30.0);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], "secret prompt failed");

  const JobEvent failed = read_all(queue, id).back();
  EXPECT_EQ(failed.kind(), "failed");
  EXPECT_EQ(failed.data()["error"], "secret prompt failed");
  EXPECT_EQ(failed.data()["error_type"], "ValueError");
  // The braces build an array with one object in it: a single cause, given by type and code
  // without the message text.
  EXPECT_EQ(failed.data()["diagnostic_context"]["causes"],
            (Json{{{"type", "ValueError"}, {"code", "unexpected_error"}}}));
  const std::string occurrence = failed.data()["diagnostic_occurrence_id"];
  EXPECT_TRUE(diagnostics::is_occurrence_id(occurrence));

  const Json terminal = harness.records_of(id).back();
  EXPECT_EQ(terminal["event"], "failed");
  EXPECT_EQ(terminal["error_type"], "ValueError");
  // The same id appears in the event and in the observation, so the two can be matched although
  // the observation leaves the text out.
  EXPECT_EQ(terminal["diagnostic_occurrence_id"], occurrence);
  // Searches the whole serialized record, so the text would be caught under any key, including
  // nested ones.
  EXPECT_EQ(core::to_compact_json(terminal).find("secret"), std::string::npos);
  EXPECT_EQ(harness.notifications().at(0).second, "Job failed");
}

TEST(JobQueueLifecycle, EitherCancellationErrorEndsTheJobCancelled) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "cancelled"}});
  EXPECT_EQ(queue.wait(id, 30.0)["status"], "cancelled");
  // Nobody called cancel(), so no "cancelling" event comes before the terminal one.
  EXPECT_EQ(kinds_of(read_all(queue, id)), (std::vector<std::string>{"queued", "running", "cancelled"}));
  EXPECT_EQ(harness.notifications().at(0).second, "Job cancelled");
}

TEST(JobQueueNotifications, SuppressedOrFailingNotifier) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string quiet = queue.enqueue(Json{{"notify", false}});
  queue.wait(quiet, 30.0);
  // Three events are the plain queued, running, done sequence, so skipping the notification leaves
  // no trace in the log.
  EXPECT_TRUE(read_all(queue, quiet).size() == 3u);
  EXPECT_TRUE(harness.notifications().empty());

  // From here on the notifier throws. The job must still end as "done", and the error is logged
  // before the terminal event so that event stays last.
  harness.fail_notifications();
  const std::string loud = queue.enqueue(Json::object());
  EXPECT_EQ(queue.wait(loud, 30.0)["status"], "done");
  const auto events = read_all(queue, loud);
  ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"queued", "running", "notification_error", "done"}));
  EXPECT_EQ(events[2].data(), (Json{{"message", "no notification service"}}));
}

TEST(JobQueueCancel, QueuedJobIsCancelledAtOnceAndSkipped) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string blocker = queue.enqueue(Json{{"action", "block"}});
  // The lane's one worker is now occupied, so the next job is certain to be still queued when it
  // is cancelled.
  harness.wait_started(blocker);
  const std::string waiting = queue.enqueue(Json{{"action", "return"}});

  EXPECT_TRUE(queue.cancel(waiting));
  EXPECT_TRUE(queue.is_cancelled(waiting));
  EXPECT_EQ(queue.get(waiting)["status"], "cancelled");
  EXPECT_FALSE(queue.cancel(waiting));  // terminal now

  harness.release(blocker);
  // wait() returning for the blocker does not yet prove that the worker has passed the cancelled
  // job. The extra job enqueued next does, because it sits behind that one in the same lane.
  queue.wait(blocker, 30.0);
  const std::string after = queue.enqueue(Json::object());  // the worker passes the cancelled job first
  queue.wait(after, 30.0);
  EXPECT_FALSE(harness.was_started(waiting));
  EXPECT_EQ(kinds_of(read_all(queue, waiting)), (std::vector<std::string>{"queued", "cancelled"}));
  // A job cancelled before it started sends no notification, unlike one whose work ends in a
  // cancellation.
  for (const auto& [title, message] : harness.notifications()) EXPECT_NE(message, "Job cancelled");
  const auto records = harness.records_of(waiting);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["event"], "cancelled");
  EXPECT_EQ(records[1]["status"], "cancelled");
}

TEST(JobQueueCancel, RunningJobWithSpendRefusesAndWithoutSpendStops) {
  Harness harness;
  // Two workers let both jobs run at once, so the two answers to cancel() can be compared side by
  // side.
  JobQueue queue(harness.worker(), options_for(harness, {"general"}, {{"general", 2}}));
  const std::string paid = queue.enqueue(Json{{"action", "spend_block"}, {"spend", 0.02}});
  const std::string free = queue.enqueue(Json{{"action", "hold"}});
  harness.wait_started(paid);
  harness.wait_started(free);

  // Recorded spend, here 0.02, is what makes the queue refuse. The refusal leaves the cancel flag
  // unset but is logged as "cancel_refused" with its reason.
  EXPECT_FALSE(queue.cancel(paid));
  EXPECT_FALSE(queue.is_cancelled(paid));
  const auto paid_events = read_all_until(queue, paid, "cancel_refused");
  EXPECT_EQ(paid_events.back().data(),
            (Json{{"reason", "paid_submission"}, {"message", "The paid provider request has already started."}}));

  EXPECT_TRUE(queue.cancel(free));
  // An accepted cancel of a running job is only a request: the flag is set at once, while the
  // status changes when the work ends.
  EXPECT_TRUE(queue.is_cancelled(free));
  EXPECT_EQ(queue.get(free)["status"], "running");  // until the work notices
  harness.release(free);
  EXPECT_EQ(queue.wait(free, 30.0)["status"], "cancelled");
  EXPECT_EQ(kinds_of(read_all(queue, free)),
            (std::vector<std::string>{"queued", "running", "cancelling", "cancelled"}));
  bool saw_cancelling = false;
  for (const auto& record : harness.records_of(free)) saw_cancelling |= record["status"] == "cancelling";
  EXPECT_TRUE(saw_cancelling);

  harness.release(paid);
  EXPECT_EQ(queue.wait(paid, 30.0)["status"], "done");
  // The log length is taken before and after a cancel of the finished job. An equal count shows
  // that such a cancel returns false and adds no event.
  const std::size_t count = read_all(queue, paid).size();
  EXPECT_FALSE(queue.cancel(paid));
  EXPECT_EQ(read_all(queue, paid).size(), count);
}

// Mixes cancels of running and queued jobs from several threads. Whatever the interleaving, each
// job must end cancelled, with a gapless log and nothing after its terminal event.
TEST(JobQueueCancel, ConcurrentCancelsEndEveryJobCancelledWithTheTerminalEventLast) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness, {"general"}, {{"general", 2}}));
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(queue.enqueue(Json{{"action", "block"}}));
  harness.wait_started(ids[0]);

  std::atomic<int> accepted{0};
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 4; ++t) {
    cancellers.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on up to 47. Thread 1 asks for ids 1, 5, ... 21 and
      // then, from index 25, for the same ids again, so each of the 24 jobs gets two requests and
      // the second may find it running or finished.
      for (std::size_t i = static_cast<std::size_t>(t); i < ids.size() * 2; i += 4) {
        if (queue.cancel(ids[i % ids.size()])) accepted.fetch_add(1);
        harness.poke();
      }
    });
  }
  for (auto& canceller : cancellers) canceller.join();
  // One more wake-up after all requests are in, for work that went to sleep between the earlier
  // ones.
  harness.poke();
  for (const auto& id : ids) {
    EXPECT_EQ(queue.wait(id, 30.0)["status"], "cancelled") << id;
    const auto events = read_all(queue, id);
    EXPECT_EQ(events.back().kind(), "cancelled");
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence(), static_cast<std::int64_t>(i) + 1);
  }
  // A lower bound, not an exact count: a second request for a job that is still running may be
  // accepted too.
  EXPECT_GE(accepted.load(), static_cast<int>(ids.size()));
  EXPECT_EQ(queue.active_jobs(), 0);
}

// A latch the work and the test meet at.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Once open, the latch stays open, so it does not matter whether the release or the wait comes
  // first.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // Returns false at the deadline, so a stuck test fails at its check rather than hanging.
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, [&] { return open; });
  }
};

// Polls the job's flag: cancellation wakes nobody.
bool wait_until_cancelled(const JobContext& context) {
  // The time limit makes the caller's check fail if the cancel never arrives, and it lets the
  // worker thread return.
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (!context.cancelled()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(JobQueuePublication, NothingIsPublishedOnceACancelWasAnswered) {
  Harness harness;
  // The worker needs the queue, which does not exist yet while its lambda is written. The pointer
  // is set before the first enqueue, so it is valid by the time any job runs.
  JobQueue* queue_ref = nullptr;
  std::atomic<bool> published{false};
  JobQueue queue(
      [&](const Json&, JobContext& context) -> Json {
        EXPECT_TRUE(queue_ref->cancel(context.job_id()));
        // The job cancels itself first, so the order is certain. The publication callback must
        // then not run at all, which the flag checks below.
        context.publish([&] { published = true; });
        return nullptr;
      },
      options_for(harness));
  queue_ref = &queue;
  const std::string id = queue.enqueue(Json::object());
  EXPECT_EQ(queue.wait(id, 30.0)["status"], "cancelled");
  EXPECT_FALSE(published.load());
  EXPECT_EQ(kinds_of(read_all(queue, id)), (std::vector<std::string>{"queued", "running", "cancelling", "cancelled"}));
}

TEST(JobQueuePublication, ACancelDuringAPublicationWaitsAndComesTooLateForAFinishedJob) {
  Harness harness;
  // One latch tells the test that the publication has begun, the other keeps it open until the
  // test has seen the cancel wait.
  Latch in_step;
  Latch release;
  JobQueue queue(
      [&](const Json&, JobContext& context) -> Json {
        context.publish([&] {
          context.emit("artifact", Json{{"path", "/exports/a.png"}});
          in_step.release();
          release.wait();
        });
        EXPECT_TRUE(context.has_published());
        // Holds the work until the cancel has been recorded. Without this, finish_work() could
        // come first and the cancel would be refused instead of arriving between publishing and
        // finishing.
        EXPECT_TRUE(wait_until_cancelled(context));
        context.finish_work();  // nothing more to do: the cancel came after the file
        return Json{{"status", "done"}};
      },
      options_for(harness));
  const std::string id = queue.enqueue(Json::object());
  ASSERT_TRUE(in_step.wait());
  // Needs a thread of its own because cancel() is expected to block until the publication step
  // returns.
  auto cancelled = std::async(std::launch::async, [&] { return queue.cancel(id); });
  // The cancel is held while the file is being published.
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
  release.release();
  EXPECT_TRUE(cancelled.get());
  EXPECT_EQ(queue.wait(id, 30.0)["status"], "done");
  // "cancelling" follows "artifact", so the cancel was accepted only after the publication, and
  // the job still ends as "done" because its output was already out.
  EXPECT_EQ(kinds_of(read_all(queue, id)),
            (std::vector<std::string>{"queued", "running", "artifact", "cancelling", "done"}));
  EXPECT_FALSE(queue.cancel(id));
}

TEST(JobQueuePublication, FinishingWorkStopsAnUnpublishedJobAndThenRefusesCancels) {
  Harness harness;
  Latch started;
  Latch release;
  JobQueue queue(
      [&](const Json& payload, JobContext& context) -> Json {
        // Runs before the latch opens, so for this payload the test's cancel is certain to come
        // after the work was declared finished.
        if (payload.value("finish_first", false)) context.finish_work();
        started.release();
        if (payload.value("finish_first", false)) {
          release.wait();
        } else {
          EXPECT_TRUE(wait_until_cancelled(context));
          context.finish_work();  // a cancel that came before: the job ends cancelled
        }
        return nullptr;
      },
      options_for(harness));
  const std::string stopped = queue.enqueue(Json::object());
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(queue.cancel(stopped));
  EXPECT_EQ(queue.wait(stopped, 30.0)["status"], "cancelled");

  // The latch is reused for the second job. The first job is over at this point, so no worker
  // touches it during the reset.
  started.open = false;
  const std::string finishing = queue.enqueue(Json{{"finish_first", true}});
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(queue.cancel(finishing));
  release.release();
  EXPECT_EQ(queue.wait(finishing, 30.0)["status"], "done");
  // This refusal adds no event, unlike the one for a paid job, which logs "cancel_refused".
  EXPECT_EQ(kinds_of(read_all(queue, finishing)), (std::vector<std::string>{"queued", "running", "done"}));
}

TEST(JobQueueEvents, ReaderOfFinishedJobGetsEverythingThenTheEnd) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json::object());
  queue.wait(id, 30.0);
  EXPECT_EQ(read_all(queue, id).size(), 3u);
  // The cursor is exclusive: reading after 2 skips sequences 1 and 2 and returns the terminal
  // event with sequence 3.
  const auto tail = read_all(queue, id, 2);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].kind(), "done");

  // Bad arguments and unknown jobs are refused by events() itself, before anything is read from
  // the stream.
  EXPECT_EQ(error_message([&] { queue.events(id, -1); }), "Event cursor is invalid");
  EXPECT_EQ(error_message([&] { queue.events(id, 0, 0.0); }), "Heartbeat interval must be positive");
  EXPECT_EQ(error_message([&] { queue.events("0123456789abcdef0123456789abcdef"); }), "Job does not exist");
  EXPECT_THROW(queue.get("nope"), KeyError);
}

// The log keeps an event's data as its text: what a reader gets back is
// the value that was given, whatever its numbers, text and depth, and data
// the writer refuses is kept as given.
TEST(JobQueueEvents, AnEventGivesBackTheDataItWasGiven) {
  Json deep = Json::object();
  Json* level = &deep;
  // Each step adds one child and moves the pointer into it, giving 900 objects nested below the
  // root.
  for (int i = 0; i < 900; ++i) level = &((*level)["x"] = Json::object());
  // The numbers sit at the edges of their types: the smallest and largest positive doubles, an
  // integer one past 2^53 in size that a double cannot hold, and the largest 64-bit unsigned
  // value. The last entry is not valid UTF-8, which the JSON writer rejects by default.
  const std::vector<Json> cases = {
      Json::object(),
      Json{{"fraction", 0.1}, {"whole", 1.0}, {"tiny", 5e-324}, {"big", 1.7976931348623157e308}},
      Json{{"count", std::int64_t{-9007199254740993}}, {"unsigned", std::uint64_t{18446744073709551615u}}},
      Json{{"text", "é \" \n \u0001 😀"}, {"list", Json::array({nullptr, true, Json::array()})}},
      deep,
      Json{{"text", "\xff"}},
  };
  for (const Json& data : cases) {
    const JobEvent event(1, "log", data, 2.0);
    EXPECT_EQ(event.data(), data);
    EXPECT_EQ(event.to_public().at("data"), data);
    const JobEvent copy = event;
    // Compares addresses, not values: copying an event must not duplicate its data.
    EXPECT_EQ(&copy.data(), &event.data());  // copies share it
  }
}

TEST(JobQueueEvents, QuietQueueWakesReaderWithHeartbeatAtItsCursor) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(id);
  const auto seen = read_all_until(queue, id, "running");

  // Starts behind the last event seen, with a 50 ms interval. The job is blocked, so the first
  // thing to arrive is a heartbeat.
  auto stream = queue.events(id, seen.back().sequence(), 0.05);
  const auto heartbeat = stream.next();
  ASSERT_TRUE(heartbeat.has_value());
  EXPECT_EQ(heartbeat->kind(), "heartbeat");
  EXPECT_EQ(heartbeat->sequence(), 2);
  EXPECT_EQ(heartbeat->data(), Json::object());
  EXPECT_EQ(stream.cursor(), 2);               // a heartbeat never moves the cursor
  EXPECT_EQ(queue.get(id)["event_count"], 2);  // and is never stored

  queue.emit(id, "log", Json{{"message", "hello"}});
  auto next = stream.next();
  while (next && next->kind() == "heartbeat") next = stream.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind(), "log");
  // The new event gets 3, right after "running", so the heartbeats used up no sequence number.
  EXPECT_EQ(next->sequence(), 3);
  harness.release(id);
  queue.wait(id, 30.0);
}

// JSON has no form for NaN or infinity. Such values are refused on entry, however deeply nested,
// so that the stored log can be written out later.
TEST(JobQueueEvents, NonFiniteNumbersAreRefusedAndTheLogStaysReadable) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(id);
  const std::vector<Json> poisoned{
      Json{{"value", std::nan("")}},
      Json{{"nested", Json{{"list", Json::array({1.0, std::numeric_limits<double>::infinity()})}}}},
      Json{{"value", -std::numeric_limits<double>::infinity()}},
  };
  for (const auto& data : poisoned) {
    EXPECT_EQ(error_message([&] { queue.emit(id, "progress", data); }), "Job event data must hold finite numbers");
  }
  queue.emit(id, "log", Json{{"value", 0.5}});
  harness.release(id);
  queue.wait(id, 30.0);
  const auto events = read_all(queue, id);
  for (const auto& event : events) EXPECT_NO_THROW(core::to_compact_json(event.to_public()));
  // No "progress" entry is present, so the refused events left nothing behind and used no place in
  // the order.
  EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"queued", "running", "log", "done"}));
}

TEST(JobQueueEvents, WatchedReaderEndsAtTheWakeUpAfterItsConsumerLeft) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = start_blocked_job(harness, queue);
  // With a 60 second heartbeat and no new events, only the consumer check can end the read within
  // the 5 seconds allowed below.
  auto stream = queue.events(id, 2, 60.0);
  std::atomic<bool> consumer_present{true};
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    consumer_present = false;
  });
  const auto started = std::chrono::steady_clock::now();
  // The predicate is asked again at each wake-up, here every 50 ms, so the change made after about
  // 100 ms is noticed shortly afterwards.
  const auto next = stream.next([&] { return consumer_present.load(); }, 0.05);
  leave.join();
  EXPECT_FALSE(next.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // This call passes no predicate and the job is still running, yet it returns nothing: the stream
  // has closed itself.
  EXPECT_FALSE(stream.next().has_value());  // ended for good
  harness.release(id);
  queue.wait(id, 30.0);
}

TEST(JobQueueEvents, WatchedReaderStillBeatsAfterAQuietInterval) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = start_blocked_job(harness, queue);
  auto stream = queue.events(id, 2, 0.2);
  int asked = 0;
  // The predicate is always true and counts its calls. At one check every 20 ms there is room for
  // about ten before the 200 ms heartbeat; the test asks for two, to allow for slow machines.
  const auto heartbeat = stream.next([&] { return ++asked > 0; }, 0.02);
  ASSERT_TRUE(heartbeat.has_value());
  EXPECT_EQ(heartbeat->kind(), "heartbeat");
  EXPECT_EQ(heartbeat->sequence(), 2);
  EXPECT_GE(asked, 2);
  harness.release(id);
  queue.wait(id, 30.0);
}

// A reader letting events gather waits its whole moment while the job runs,
// and no longer than the job: its end (or its being over already) answers at
// once, so the terminal event is never held back.
TEST(JobQueueEvents, AGatheringWaitEndsWithTheJob) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = start_blocked_job(harness, queue);
  auto stream = queue.events(id, 2, 60.0);
  auto started = std::chrono::steady_clock::now();
  // The job is blocked and stays so, so nothing may shorten this wait and the full 50 ms must
  // pass.
  stream.wait_while_running(0.05);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));

  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    harness.release(id);
  });
  started = std::chrono::steady_clock::now();
  // The job ends after about 100 ms. The 30 second limit below is half of the time asked for, so a
  // wait that ignored the job's end would fail clearly.
  stream.wait_while_running(60.0);
  finish.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  queue.wait(id, 30.0);
  started = std::chrono::steady_clock::now();
  stream.wait_while_running(60.0);  // over already
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(kinds_of(read_all(queue, id)).back(), "done");
}

TEST(JobQueueEvents, ConcurrentProducersAndReadersSeeOneGaplessOrder) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(id);

  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 200;
  constexpr int READERS = 3;
  // Each reader fills its own slot, and the slots are read after the joins, so they need no lock.
  std::vector<std::vector<JobEvent>> seen(READERS);
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      auto stream = queue.events(id, 0, 60.0);
      while (auto event = stream.next()) seen[r].push_back(*event);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) queue.emit(id, "progress_note", Json{{"producer", p}, {"i", i}});
    });
  }
  // All producers finish before the job is released, so every note is in the log ahead of the
  // terminal event.
  for (auto& producer : producers) producer.join();
  harness.release(id);
  queue.wait(id, 30.0);
  // The readers stop by themselves when their stream ends after "done".
  for (auto& reader : readers) reader.join();

  // "queued" and "running", then 4 times 200 notes, then "done": 803 events for every reader.
  const std::size_t expected = 2 + PRODUCERS * PER_PRODUCER + 1;
  for (const auto& events : seen) {
    ASSERT_EQ(events.size(), expected);
    // Holds the next index expected from each producer. Notes from different producers may mix
    // freely, but each producer's own must come in the order 0, 1, 2 and so on.
    std::vector<int> next_of(PRODUCERS, 0);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].sequence(), static_cast<std::int64_t>(i) + 1);
      if (events[i].kind() == "progress_note") {
        const int producer = events[i].data()["producer"];
        EXPECT_EQ(events[i].data()["i"], next_of[producer]++);  // each producer's order is kept
      }
    }
    EXPECT_EQ(events.back().kind(), "done");
  }
}

TEST(JobQueueEvents, EmittedFailuresGetOccurrenceIds) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string id = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(id);
  // emit() returns the event as stored, which lets the test see the id that was added to the data
  // it passed in.
  const JobEvent failed = queue.emit(id, "item_failed", Json{{"error_type", "ValueError"}, {"node_id", "n1"}});
  EXPECT_TRUE(diagnostics::is_occurrence_id(failed.data()["diagnostic_occurrence_id"].get<std::string>()));
  const JobEvent kept = queue.emit(id, "node_completed", Json{{"status", "failed"}, {"diagnostic_occurrence_id", "x"}});
  // An id given by the caller is kept, so a failure already reported elsewhere keeps its identity.
  EXPECT_EQ(kept.data()["diagnostic_occurrence_id"], "x");
  const JobEvent plain = queue.emit(id, "node_completed", Json{{"status", "done"}});
  EXPECT_FALSE(plain.data().contains("diagnostic_occurrence_id"));
  EXPECT_EQ(error_message([&] { queue.emit(id, "", Json::object()); }), "Job event kind cannot be empty");
  EXPECT_EQ(error_message([&] { queue.emit(id, "x", Json::array()); }), "Job event data must be a mapping");
  EXPECT_EQ(error_message([&] { queue.observe_provider(id, "provider_started", Json::object()); }),
            "Provider observation kind is invalid");
  harness.release(id);
  queue.wait(id, 30.0);
}

TEST(JobQueueSpend, TotalsRoundAndRefuseBadAmounts) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string a = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(a);
  queue.add_spend(a, 0.1234565);
  queue.add_spend(a, 0.0);
  const JobEvent spend = read_all_until(queue, a, "spend").back();
  // Events show amounts to six decimals: 0.1234565 appears as 0.123456. The running total keeps
  // the full value, as the session sum at the end of the test shows.
  EXPECT_EQ(spend.data(), (Json{{"job_spend_usd", 0.123456}, {"session_spend_usd", 0.123456}}));
  EXPECT_EQ(error_message([&] { queue.add_spend(a, -0.01); }), "Spend cannot be negative");
  EXPECT_EQ(error_message([&] { queue.add_spend(a, std::nan("")); }), "Spend must be a finite number");
  EXPECT_EQ(error_message([&] { queue.add_spend(a, INFINITY); }), "Spend must be a finite number");
  harness.release(a);
  queue.wait(a, 30.0);

  const std::string b = queue.enqueue(Json{{"action", "spend_block"}, {"spend", 1.0}});
  // May run before the job has started; the harness remembers the release. The spend is added
  // before the job would block, so it is counted either way.
  harness.release(b);
  queue.wait(b, 30.0);
  // 0.1234565 from the first job plus 1.0 from the second. Adding the rounded figures would give
  // 1.123456 instead.
  EXPECT_DOUBLE_EQ(queue.session_spend_usd(), 1.1234565);
  EXPECT_EQ(queue.get(b)["spend_usd"], 1.0);
  const Json terminal = harness.records_of(b).back();
  EXPECT_EQ(terminal["paid_submitted"], true);
}

TEST(JobQueueContext, ProgressChecksItsCounts) {
  Harness harness;
  // Filled on the worker thread and read by the test after wait() has returned.
  std::vector<std::string> errors;
  JobQueue queue(
      [&](const Json&, JobContext& context) -> Json {
        // More done than the total, a negative count and a total of zero are each refused. The
        // work catches the error and carries on.
        for (auto [completed, total] : std::vector<std::pair<int, int>>{{3, 2}, {-1, 2}, {0, 0}}) {
          try {
            context.progress(completed, total);
          } catch (const ValueError& error) {
            errors.push_back(error.what());
          }
        }
        context.progress(1, 4);
        context.progress(2, 4, Json("tile T002"));
        context.log("half way");
        return nullptr;
      },
      options_for(harness));
  const std::string id = queue.enqueue(Json::object());
  queue.wait(id, 30.0);
  EXPECT_EQ(errors, std::vector<std::string>(3, "Progress counts are invalid"));
  const auto events = read_all(queue, id);
  // Queued, running, two progress events, one log line and done. The three refused calls added
  // nothing.
  ASSERT_EQ(events.size(), 6u);
  // 1 of 4 gives the fraction 0.25. No item was passed, so the event has no "item" key.
  EXPECT_EQ(events[2].data(), (Json{{"completed", 1}, {"total", 4}, {"fraction", 0.25}}));
  EXPECT_EQ(events[3].data()["item"], "tile T002");
  EXPECT_EQ(events[4].data(), (Json{{"message", "half way"}}));
  EXPECT_EQ(events[5].data(), Json::object());  // a result that is not a map
}

TEST(JobQueueCounts, ActiveJobsAndWorkflowJobs) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string a = queue.enqueue(Json{{"action", "block"}, {"graph", {{"id", "wf-1"}}}});
  const std::string b = queue.enqueue(Json{{"graph", {{"id", "wf-1"}}}});
  const std::string c = queue.enqueue(Json{{"graph", "wf-1"}});
  harness.wait_started(a);
  EXPECT_EQ(queue.active_jobs(), 3);
  // The first two jobs name the workflow inside a graph object and count whether running or
  // queued. The third gives "graph" as a plain string, so it is active but not counted here.
  EXPECT_EQ(queue.active_workflow_jobs("wf-1"), 2);
  EXPECT_EQ(queue.active_workflow_jobs(""), 0);
  harness.release(a);
  // The single worker takes jobs in order, so when the last one has ended the other two are over
  // as well.
  queue.wait(c, 30.0);
  EXPECT_EQ(queue.active_jobs(), 0);
}

TEST(JobQueueObservations, QueuedBeforeRunningAndTerminalBeforeVisible) {
  Harness harness;
  std::mutex mutex;
  std::vector<std::string> status_when_terminal;
  JobQueue* queue_pointer = nullptr;
  auto options = options_for(harness, {"general"}, {{"general", 3}});
  options.observer = [&](const Json& record) {
    const std::string event = record["event"];
    if (event == "done" && queue_pointer != nullptr) {
      // Calls back into the queue from inside the observer, which works only if the queue holds no
      // lock that get() needs while it reports.
      const std::string status = queue_pointer->get(record["job_id"])["status"];
      std::lock_guard lock(mutex);
      status_when_terminal.push_back(status);
    }
    // Recorded before the throw below, so the "queued" record is kept and the test can show that a
    // failing observer disturbs neither the job nor later reports.
    harness.observer()(record);
    if (event == "queued") throw RuntimeError("observers may fail");
  };
  JobQueue queue(harness.worker(), std::move(options));
  queue_pointer = &queue;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(queue.enqueue(Json{{"kind", "run"}}));
  for (const auto& id : ids) queue.wait(id, 30.0);
  for (const auto& id : ids) {
    const auto records = harness.records_of(id);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["event"], "queued");
    EXPECT_EQ(records[1]["event"], "running");
    EXPECT_EQ(records[2]["event"], "done");
    EXPECT_EQ(records[2]["kind"], "run");
  }
  std::lock_guard lock(mutex);
  // At the moment "done" was reported, readers still saw "running" for all 12 jobs. This also
  // means that a caller back from wait() can rely on the terminal observation having been made.
  EXPECT_EQ(status_when_terminal, std::vector<std::string>(12, "running"));
}

TEST(JobQueueRetention, OldestFinishedJobsAreEvictedUnlessRead) {
  Harness harness;
  auto options = options_for(harness);
  // The limit applies to finished jobs that may be evicted, so the list can hold more than two
  // entries while jobs are active or being read.
  options.max_entries = 2;
  JobQueue queue(harness.worker(), std::move(options));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(queue.enqueue(Json{{"result", {{"i", i}}}}));
    queue.wait(ids.back(), 30.0);
  }
  const std::string fourth = queue.enqueue(Json::object());
  EXPECT_THROW(queue.get(ids[0]), KeyError);  // three finished jobs: the oldest went
  queue.wait(fourth, 30.0);
  // When the fourth job finished there were again three finished jobs for two places, so the next
  // oldest went.
  EXPECT_THROW(queue.get(ids[1]), KeyError);
  EXPECT_EQ(queue.list().size(), 2u);

  // Open readers keep finished jobs, even above capacity.
  auto reader_a = queue.events(ids[2], 0, 60.0);
  auto reader_b = queue.events(fourth, 0, 60.0);
  const std::string fifth = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(fifth);
  // Two finished jobs held by readers plus the blocked one: three entries, none of which can be
  // evicted now.
  EXPECT_EQ(queue.list().size(), 3u);
  {
    auto reader_c = queue.events(fifth, 0, 60.0);
    harness.release(fifth);
    // Reading to the end gives up this reader's hold on the fifth job. The other two readers have
    // not reached their end, so their jobs stay.
    while (reader_c.next()) {
    }
  }
  // Only the fifth job could give way once its own reader ended.
  EXPECT_THROW(queue.get(fifth), KeyError);
  EXPECT_NO_THROW(queue.get(ids[2]));
  EXPECT_NO_THROW(queue.get(fourth));

  while (reader_a.next()) {
  }
  // The first reader has now read to its end, so its job can be evicted when this one needs room.
  // The fourth job is still held by its unread stream.
  const std::string sixth = queue.enqueue(Json::object());
  queue.wait(sixth, 30.0);
  EXPECT_THROW(queue.get(ids[2]), KeyError);
  EXPECT_NO_THROW(queue.get(fourth));
  const Json listed = queue.list();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["job_id"], sixth);  // newest first
}

TEST(JobQueueDesktopClose, PauseThenResume) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  // Returns how many jobs are queued or running, so a caller can ask the user before closing. It
  // also pauses dispatch but does not stop new jobs from being accepted.
  EXPECT_EQ(queue.prepare_desktop_close(), 0);
  const std::string id = queue.enqueue(Json::object());
  EXPECT_THROW(queue.wait(id, 0.2), TimeoutError);  // dispatch is paused
  EXPECT_EQ(queue.get(id)["status"], "queued");
  // False means the close was called off: dispatch resumes and the job that waited runs normally.
  queue.finish_desktop_close(false);
  EXPECT_EQ(queue.wait(id, 30.0)["status"], "done");
}

TEST(JobQueueDesktopClose, ConfirmedCloseDropsQueuedJobsAndLetsRunningOnesFinish) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string running = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(running);
  const std::string queued = queue.enqueue(Json::object());
  // One running and one queued job, both counted.
  EXPECT_EQ(queue.prepare_desktop_close(), 2);
  // True confirms the close. From here new jobs are refused, queued ones end cancelled without
  // starting, and the running one keeps its chance to finish.
  queue.finish_desktop_close(true);
  EXPECT_EQ(error_message([&] { queue.enqueue(Json::object()); }), "Job queue is closed");
  harness.release(running);
  EXPECT_EQ(queue.wait(running, 30.0)["status"], "done");
  EXPECT_EQ(queue.wait(queued, 30.0)["status"], "cancelled");
  EXPECT_FALSE(harness.was_started(queued));
  queue.close(30.0);
  EXPECT_TRUE(queue.workers_stopped());
}

TEST(JobQueueShutdown, CloseWithinBudgetReportsAStuckWorker) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness, {"general", "accelerator"}));
  const std::string stuck = queue.enqueue(Json{{"action", "block"}});
  harness.wait_started(stuck);
  const auto before = std::chrono::steady_clock::now();
  // The job ignores the close and stays blocked, so the 0.2 second budget runs out and close()
  // throws instead of waiting on.
  EXPECT_EQ(error_message([&] { queue.close(0.2); }), "Job workers did not stop");
  EXPECT_LT(std::chrono::steady_clock::now() - before, DEADLINE);
  EXPECT_FALSE(queue.workers_stopped());

  harness.release(stuck);
  // A failed close can be repeated. After the release the worker ends its job normally, so the
  // status below is "done" and not "cancelled".
  queue.close(30.0);
  EXPECT_TRUE(queue.workers_stopped());
  EXPECT_EQ(queue.get(stuck)["status"], "done");
}

TEST(JobQueueShutdown, QueuedJobsAheadOfTheStopMarkersStillRun) {
  Harness harness;
  JobQueue queue(harness.worker(), options_for(harness));
  const std::string first = queue.enqueue(Json{{"action", "block"}});
  const std::string second = queue.enqueue(Json::object());
  harness.wait_started(first);
  // close() blocks until the workers have stopped, so it runs on its own thread while the test
  // releases the first job. The second job was queued before the close and must still run,
  // whichever of the two calls comes first.
  std::thread closer([&] { queue.close(30.0); });
  harness.release(first);
  closer.join();
  EXPECT_EQ(queue.get(second)["status"], "done");
}

TEST(JobQueueShutdown, ClosingWithCancelledJobsStopsThemWithinTheBudget) {
  Harness harness;
  Latch started;
  JobQueue queue(
      [&](const Json&, JobContext& context) -> Json {
        started.release();
        // Work that would run for the whole deadline unless cancelled.
        EXPECT_TRUE(wait_until_cancelled(context));
        context.check_cancelled();
        return nullptr;
      },
      options_for(harness));
  const std::string running = queue.enqueue(Json::object());
  const std::string queued = queue.enqueue(Json::object());
  ASSERT_TRUE(started.wait());
  // The default mode would wait for the work to end by itself. This mode sets the cancel flags,
  // and the 5 second budget is far below the 30 seconds the work would otherwise run.
  queue.close(5.0, CloseMode::cancel_jobs);
  EXPECT_TRUE(queue.workers_stopped());
  EXPECT_EQ(queue.get(running)["status"], "cancelled");
  EXPECT_EQ(queue.get(queued)["status"], "cancelled");
  // No "running" event: the single worker was busy, so the second job was cancelled straight from
  // the queue.
  EXPECT_EQ(kinds_of(read_all(queue, queued)), (std::vector<std::string>{"queued", "cancelled"}));
}

TEST(JobQueueShutdown, DestroyingTheQueueWithABusyWorkerKeepsSharedStateAlive) {
  Harness harness;
  // Declared outside the inner scope, like the mutex and condition variable, so the copied context
  // is still there after the queue has been destroyed.
  std::optional<JobContext> kept;
  std::mutex mutex;
  std::condition_variable ready;
  bool have_context = false;
  {
    JobQueue queue(
        [&](const Json&, JobContext& context) -> Json {
          {
            std::lock_guard lock(mutex);
            // Copies the context. The reference passed to the worker belongs to the running job
            // and should not be kept beyond it.
            kept.emplace(context);
            have_context = true;
          }
          ready.notify_all();
          return nullptr;
        },
        options_for(harness));
    const std::string id = queue.enqueue(Json::object());
    queue.wait(id, 30.0);
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ready.wait_for(lock, DEADLINE, [&] { return have_context; }));
  // Reads the job's cancel flag with the queue already gone. The copy must therefore share
  // ownership of the state behind it rather than point into the queue.
  EXPECT_FALSE(kept->cancelled());  // the context outlives the queue object
}

}  // namespace
}  // namespace tessary::jobs
