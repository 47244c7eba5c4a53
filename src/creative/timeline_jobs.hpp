// timeline_jobs.hpp — storyboard timeline exports as background jobs.
//
// A `TimelineJob` is one export: its id, its status fields (written by the
// worker, read by the routes, each published atomically), a cancel flag and
// the media children it spawned. The job lock guards the child list and
// every spawn: `spawn` checks the flag and starts the child under the lock,
// and `stop` sets the flag before taking the lock, so once `stop` answered
// true no new child can start for the job.
//
// `TimelineExportJobs` is the application's registry of them: at most 16
// remembered, at most one active. A job is active while its worker thread
// runs, the whole worker, not only its current child. The worker is a named,
// joinable thread that shares the job's state and the render's inputs;
// nothing it touches belongs to the application. The registry takes part in
// the desktop close review (`prepare_desktop_close`, `finish_desktop_close`)
// and in shutdown, so no export is cut off unseen; its destructor stops and
// joins what still runs.
//
// Threads: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "media/media_process_owner.hpp"

namespace tessary::creative {

inline constexpr std::string_view EXPORT_CANCELLED_MESSAGE = "Export cancelled";
inline constexpr std::string_view ENCODER_FAILED_MESSAGE = "The video encoder could not finish this export";
inline constexpr std::string_view TIMELINE_CLOSING_MESSAGE =
    "Kiv is preparing to close. Keep Kiv open before starting a timeline export.";
inline constexpr std::string_view TIMELINE_BUSY_MESSAGE = "A timeline export is already running";
inline constexpr std::size_t REMEMBERED_TIMELINE_JOBS = 16;

// The job's own cancel flag was set.
TESSARY_ERROR_KIND(ExportCancelled, RuntimeError);

enum class TimelineStatus {
  RENDERING,  // "rendering": from creation until the worker ends
  COMPLETE,   // "complete": rendered (and published for a route's export)
  FAILED,     // "failed": `error` says why
  CANCELLED,  // "cancelled": stopped; `error` is null
};
std::string_view timeline_status_text(TimelineStatus status) noexcept;

class TimelineJob {
 public:
  // A new job with a random id; `check_external`, when given, is asked by
  // `check` too (a node run's cancellation).
  explicit TimelineJob(std::function<void()> check_external = {});
  ~TimelineJob();
  TimelineJob(const TimelineJob&) = delete;
  TimelineJob& operator=(const TimelineJob&) = delete;

  const std::string& id() const noexcept { return id_; }

  // ExportCancelled EXPORT_CANCELLED_MESSAGE once stopped; then the outside
  // check's own error.
  void check() const;
  bool cancel_requested() const noexcept { return cancelled_.load(); }
  // Starts a media child under the job lock, after `check`, and remembers it.
  media::MediaChildRef spawn(const std::vector<std::string>& argv, const media::MediaSpawnOptions& options);
  // Sets the cancel flag, takes the job lock (within `timeout` when given;
  // false when it was not taken in time) and kills every child still
  // running; then true.
  bool stop(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Waits for the child (asking `check` meanwhile), always releases it,
  // calls `check`, and raises RuntimeError ENCODER_FAILED_MESSAGE for a
  // non-zero exit.
  void wait(const media::MediaChildRef& child);
  // Kills, awaits and releases every remembered child, and forgets them.
  void reap_children() noexcept;

  // The status fields; written by the worker only.
  TimelineStatus status() const noexcept { return status_.load(); }
  double progress() const noexcept { return progress_.load(); }
  std::optional<std::string> url() const;
  std::optional<std::string> path() const;
  std::optional<std::string> error() const;
  void set_status(TimelineStatus status) noexcept { status_.store(status); }
  void set_progress(double progress) noexcept { progress_.store(progress); }
  void set_url(std::optional<std::string> url);
  void set_path(std::optional<std::string> path);
  void set_error(std::optional<std::string> error);

  // {"id", "status", "progress", "url", "path", "error"}.
  core::Json public_form() const;

  // The worker: runs `work` on a named thread of its own; the job counts as
  // active until `work` returned. Once per job.
  void start_worker(std::function<void()> work);
  bool active() const noexcept { return active_.load(); }
  // Waits until the worker ended (true), or until `deadline` passed (false).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  void join();

 private:
  using Text = std::shared_ptr<const std::string>;
  static std::optional<std::string> read(const std::atomic<Text>& field);

  std::string id_;
  std::function<void()> check_external_;
  std::atomic<bool> cancelled_{false};
  std::timed_mutex lock_;
  std::vector<media::MediaChildRef> processes_;
  std::atomic<TimelineStatus> status_{TimelineStatus::RENDERING};
  std::atomic<double> progress_{0.0};
  std::atomic<Text> url_;
  std::atomic<Text> path_;
  std::atomic<Text> error_;

  std::mutex thread_lock_;
  std::condition_variable ended_;
  std::atomic<bool> active_{false};
  std::thread thread_;
};

using TimelineJobRef = std::shared_ptr<TimelineJob>;

// Why a new export was refused (HTTP 409 at the route).
TESSARY_ERROR_KIND(TimelineExportRefused, RuntimeError);

class TimelineExportJobs {
 public:
  TimelineExportJobs() = default;
  ~TimelineExportJobs();
  TimelineExportJobs(const TimelineExportJobs&) = delete;
  TimelineExportJobs& operator=(const TimelineExportJobs&) = delete;

  // Registers a new job and starts `work` on its worker, in one critical
  // section: TimelineExportRefused TIMELINE_CLOSING_MESSAGE while a close is
  // pending, TIMELINE_BUSY_MESSAGE while a job is active. The oldest jobs
  // are forgotten beyond 16.
  TimelineJobRef start(std::function<void(TimelineJob&)> work);
  // The remembered job, or null.
  TimelineJobRef find(std::string_view id) const;

  void attach_desktop();
  bool desktop_managed() const;
  bool close_pending() const;
  bool has_active_work() const;
  // Sets close pending; answers whether a job is active.
  bool prepare_desktop_close();
  // With `confirmed`: close pending stays set, the active jobs are stopped
  // and joined within one deadline of `timeout`; true when none is still
  // alive, false at once when a job's lock was not taken in time. Without:
  // close pending is cleared; true.
  bool finish_desktop_close(bool confirmed, std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Close pending; a registry without the desktop stops and joins its jobs
  // within 10 s (`finish_desktop_close`), one with the desktop waits for its
  // jobs' workers without a limit (the close guard already stopped them).
  bool shutdown();

 private:
  std::vector<TimelineJobRef> active_jobs() const;

  mutable std::mutex lock_;
  std::vector<TimelineJobRef> jobs_;  // creation order
  bool close_pending_ = false;
  bool desktop_managed_ = false;
};

}  // namespace tessary::creative
