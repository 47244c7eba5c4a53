/*
 * Runs timeline exports one at a time on worker threads and lets other threads follow, cancel and
 * await them. A start passes the registry's checks, stores the job and launches its worker; the
 * worker's media children go through the job, which turns a set cancel flag into an exception. The
 * registry's lock covers the job list and the close flag, while each job has one lock for its
 * children and another for its thread's life. The close path sets its flag first, then stops the
 * active jobs, then joins them without holding the registry's lock.
 */
#include "creative/timeline_jobs.hpp"

#include <pthread.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/logging.hpp"
#include "core/random_ids.hpp"

namespace tessary::creative {

namespace {

using Clock = std::chrono::steady_clock;
// The pause between two `check` calls while `wait` sits on a running child, so a cancellation is
// noticed after about one slice.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
constexpr auto SHUTDOWN_BUDGET = std::chrono::seconds(10);

core::Json text_or_null(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(); }

}  // namespace

std::string_view timeline_status_text(TimelineStatus status) noexcept {
  switch (status) {
    case TimelineStatus::RENDERING:
      return "rendering";
    case TimelineStatus::COMPLETE:
      return "complete";
    case TimelineStatus::FAILED:
      return "failed";
    case TimelineStatus::CANCELLED:
      return "cancelled";
  }
  return "rendering";
}

TimelineJob::TimelineJob(std::function<void()> check_external)
    : id_(core::random_hex(16)), check_external_(std::move(check_external)) {}

TimelineJob::~TimelineJob() {
  if (thread_.joinable()) {
    // The worker may hold the last reference; it cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Reaping comes last: once the worker is joined, it can add no child behind this call.
  reap_children();
}

void TimelineJob::check() const {
  if (cancelled_.load()) throw ExportCancelled(std::string(EXPORT_CANCELLED_MESSAGE));
  if (check_external_) check_external_();
}

media::MediaChildRef TimelineJob::spawn(const std::vector<std::string>& argv, const media::MediaSpawnOptions& options) {
  std::lock_guard guard(lock_);
  // Asked inside the lock: a `stop` that set the flag earlier makes this throw before anything
  // starts, and one that sets it later has to wait for the lock and then finds the child in the
  // list. The outside check must not call `spawn` or `stop` on this job, because the mutex is not
  // recursive.
  check();
  media::MediaChildRef child = media::spawn_media_process(argv, options);
  processes_.push_back(child);
  return child;
}

bool TimelineJob::stop(std::optional<std::chrono::milliseconds> timeout) {
  // Set before the lock is tried, so it stays set even when the timeout gives false: the worker
  // still meets it at its next `check`, but this call has then killed no child.
  cancelled_.store(true);
  std::unique_lock guard(lock_, std::defer_lock);
  if (timeout) {
    if (!guard.try_lock_for(std::max(*timeout, std::chrono::milliseconds(0)))) return false;
  } else {
    guard.lock();
  }
  for (const auto& child : processes_) {
    // A failure on one child must not keep the remaining ones from being killed.
    try {
      if (!child->poll()) child->kill();
    } catch (const std::exception&) {
    }
  }
  return true;
}

void TimelineJob::wait(const media::MediaChildRef& child) {
  // A check that raises leaves the child to the caller's failure path,
  // which stops the job and reaps it.
  while (!child->wait_for(WAIT_SLICE)) check();
  // The code is read before the child is released, and `check` runs before the code is judged, so
  // a child killed by `stop` ends in ExportCancelled and not in the encoder error.
  const int code = child->exit_code();
  media::release_media_process(child);
  check();
  if (code != 0) throw RuntimeError(std::string(ENCODER_FAILED_MESSAGE));
}

void TimelineJob::reap_children() noexcept {
  std::lock_guard guard(lock_);
  for (const auto& child : processes_) media::end_media_process(child);
  processes_.clear();
}

std::optional<std::string> TimelineJob::read(const std::atomic<Text>& field) {
  // The loaded pointer shares ownership of the string, so a setter may replace the field during
  // the copy without freeing the text being read.
  const Text text = field.load();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> TimelineJob::url() const { return read(url_); }
std::optional<std::string> TimelineJob::path() const { return read(path_); }
std::optional<std::string> TimelineJob::error() const { return read(error_); }

// As in the two setters below, no value is stored as a null pointer, which `read` gives back as
// nullopt; an empty string stays distinct from it.
void TimelineJob::set_url(std::optional<std::string> url) {
  url_.store(url ? std::make_shared<const std::string>(std::move(*url)) : nullptr);
}
void TimelineJob::set_path(std::optional<std::string> path) {
  path_.store(path ? std::make_shared<const std::string>(std::move(*path)) : nullptr);
}
void TimelineJob::set_error(std::optional<std::string> error) {
  error_.store(error ? std::make_shared<const std::string>(std::move(*error)) : nullptr);
}

// The fields are loaded one after another, not as one snapshot, so a form taken during an update
// may mix older and newer values.
core::Json TimelineJob::public_form() const {
  core::Json out = core::Json::object();
  out["id"] = id_;
  out["status"] = timeline_status_text(status());
  out["progress"] = progress();
  out["url"] = text_or_null(url());
  out["path"] = text_or_null(path());
  out["error"] = text_or_null(error());
  return out;
}

void TimelineJob::start_worker(std::function<void()> work) {
  // Held until `thread_` is assigned: a worker that finishes at once blocks at `ended` below, so
  // no joiner sees the job inactive while `thread_` is still empty.
  std::lock_guard guard(thread_lock_);
  TESSARY_ASSERT(!thread_.joinable() && !active_.load(), "a timeline job has one worker");
  active_.store(true);
  try {
    thread_ = std::thread([this, work = std::move(work)] {
      pthread_setname_np(pthread_self(), "kiv-timeline");
      try {
        work();
      } catch (const std::exception& error) {
        core::log_error(std::string("A timeline export worker failed: ") + error.what());
      }
      // Clearing the flag under the lock keeps a waiter from testing it just before the change and
      // then missing the notification.
      std::lock_guard ended(thread_lock_);
      active_.store(false);
      ended_.notify_all();
    });
  } catch (...) {
    active_.store(false);
    throw;
  }
}

bool TimelineJob::join_until(Clock::time_point deadline) {
  std::unique_lock guard(thread_lock_);
  if (!ended_.wait_until(guard, deadline, [this] { return !active_.load(); })) return false;
  // `join` takes the same non-recursive mutex, so it must be free first. The work is over by now,
  // so only the thread's own exit can run past the deadline.
  guard.unlock();
  join();
  return true;
}

void TimelineJob::join() {
  std::unique_lock guard(thread_lock_);
  ended_.wait(guard, [this] { return !active_.load(); });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    // Moving the thread out under the lock lets one caller join it; others find `thread_` not
    // joinable and return.
    std::thread ending = std::move(thread_);
    guard.unlock();
    ending.join();
  }
}

TimelineExportJobs::~TimelineExportJobs() {
  // Every active job is told to stop before the first join, so their endings overlap; the joins
  // below use a copy of the list to leave the lock free.
  for (const auto& job : active_jobs()) job->stop();
  std::vector<TimelineJobRef> all;
  {
    std::lock_guard guard(lock_);
    all = jobs_;
  }
  for (const auto& job : all) job->join();
}

TimelineJobRef TimelineExportJobs::start(std::function<void(TimelineJob&)> work) {
  std::lock_guard guard(lock_);
  if (close_pending_) throw TimelineExportRefused(std::string(TIMELINE_CLOSING_MESSAGE));
  if (std::any_of(jobs_.begin(), jobs_.end(), [](const TimelineJobRef& job) { return job->active(); })) {
    throw TimelineExportRefused(std::string(TIMELINE_BUSY_MESSAGE));
  }
  // All remembered jobs have ended here, since an active one was refused above and the lock keeps
  // other starts out. With 16 remembered, the oldest goes, 15 remain and the new job makes 16
  // again. The refusals come first, so a refused start forgets nothing.
  while (jobs_.size() >= REMEMBERED_TIMELINE_JOBS) {
    jobs_.front()->join();  // ended: none but the new one can be active
    jobs_.erase(jobs_.begin());
  }
  auto job = std::make_shared<TimelineJob>();
  jobs_.push_back(job);
  try {
    // The worker shares the job, so a job forgotten meanwhile still ends whole.
    job->start_worker([job = job.get(), work = std::move(work)] { work(*job); });
  } catch (...) {
    // The lock is still held, so the last entry is the job just added.
    jobs_.pop_back();
    throw;
  }
  return job;
}

TimelineJobRef TimelineExportJobs::find(std::string_view id) const {
  std::lock_guard guard(lock_);
  for (const auto& job : jobs_) {
    if (job->id() == id) return job;
  }
  return nullptr;
}

void TimelineExportJobs::attach_desktop() {
  std::lock_guard guard(lock_);
  desktop_managed_ = true;
}

bool TimelineExportJobs::desktop_managed() const {
  std::lock_guard guard(lock_);
  return desktop_managed_;
}

bool TimelineExportJobs::close_pending() const {
  std::lock_guard guard(lock_);
  return close_pending_;
}

// The shared references keep the jobs alive once the lock is dropped, so callers can stop or join
// them without blocking the registry. A job may have ended by the time it is used.
std::vector<TimelineJobRef> TimelineExportJobs::active_jobs() const {
  std::lock_guard guard(lock_);
  std::vector<TimelineJobRef> out;
  for (const auto& job : jobs_) {
    if (job->active()) out.push_back(job);
  }
  return out;
}

bool TimelineExportJobs::has_active_work() const { return !active_jobs().empty(); }

bool TimelineExportJobs::prepare_desktop_close() {
  {
    std::lock_guard guard(lock_);
    // Set before the jobs are counted. `start` holds the same lock throughout, so a job is either
    // listed already or will be refused.
    close_pending_ = true;
  }
  return has_active_work();
}

bool TimelineExportJobs::finish_desktop_close(bool confirmed, std::chrono::milliseconds timeout) {
  std::vector<TimelineJobRef> active;
  {
    std::lock_guard guard(lock_);
    close_pending_ = confirmed;
    if (!confirmed) return true;
    for (const auto& job : jobs_) {
      if (job->active()) active.push_back(job);
    }
  }
  // One deadline covers all steps: with 2000 ms, a `stop` that takes 500 ms leaves 1500 ms for the
  // joins. Once it has passed, `remaining` gives 0, never a negative time.
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto remaining = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  for (const auto& job : active) {
    if (!job->stop(remaining())) return false;
  }
  bool all_ended = true;
  // `join_until` stands on the left of && so that it runs for each job even after an earlier one
  // missed the deadline.
  for (const auto& job : active) all_ended = job->join_until(deadline) && all_ended;
  return all_ended;
}

bool TimelineExportJobs::shutdown() {
  bool desktop = false;
  {
    std::lock_guard guard(lock_);
    close_pending_ = true;
    desktop = desktop_managed_;
  }
  if (!desktop) return finish_desktop_close(true, SHUTDOWN_BUDGET);
  for (const auto& job : active_jobs()) job->join();
  return true;
}

}  // namespace tessary::creative
