// desktop_close_review.hpp — the review that runs before the main window may
// close, and the stop after it.
//
// Closing the window must not lose unsaved workflow edits, nor cut off
// running generation work, exports or media tools without the user's
// consent. The window's closing event is therefore always refused first
// (`DesktopCloseGuard`'s call is the closing handler) and the review runs on
// the thread "kiv-close-review": it pauses the job queue, asks the page
// whether it runs generation work and to save, asks the user where
// something is at stake, stops timeline exports and the owned media
// processes, and only then lets the window close (its destroy raises one
// more closing event, which passes). Every other ending rolls all of it
// back.
//
// The page is asked through its optional close functions (page_contract.hpp)
// with the attempt id as an argument, one call of each kind in flight at a
// time per window: activity (1 s), save (10 s), abort (waited for 0.25 s).
// The window's answer wakes the waiting review thread itself. Attempt ids run from 1 to 2^53 - 1 per window; the page
// reads back whether its attempt was cancelled with `desktop_close_status`, which never waits.
//
// A stop signal (SIGTERM, SIGINT, SIGHUP: a logout, a kill) runs the same
// review without any dialog: the page is asked to save (10 s), the
// interruption counts as approved, and the ordered stop follows. A signal
// that comes while a close question is open closes that question and the
// review goes on the same way.
//
// After the window loop, `finish_desktop_shutdown` waits for the service;
// work still unfinished 10 s later asks the user to wait or close anyway.
// While waiting, the question returns every 60 s, so a hung job never keeps
// a windowless Kiv holding its lock and port unasked; a stop signal then
// approves the interruption at once.
//
// Locks: the guard's lock and the window's attempt lock; `desktop_close_status`
// takes both without waiting, everything else at most one; no dialog and no
// page call happens under either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "desktop/window_evaluation.hpp"

namespace tessary::jobs {
class JobQueue;
}  // namespace tessary::jobs
namespace tessary::creative {
class TimelineExportJobs;
}  // namespace tessary::creative

namespace tessary::desktop {

inline constexpr std::int64_t MAX_CLOSE_REQUEST_ID = 9007199254740991;  // 2^53 - 1
inline constexpr std::chrono::milliseconds CLOSE_ACTIVITY_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds CLOSE_SAVE_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds CLOSE_ABORT_WAIT{250};
inline constexpr std::chrono::seconds SHUTDOWN_SERVICE_WAIT{10};
inline constexpr std::chrono::seconds SHUTDOWN_QUESTION_INTERVAL{60};

// An integer from 1 to 2^53 - 1; booleans and fractions are not.
bool valid_close_request_id(const core::Json& value) noexcept;

// The page is called through a `PageFunctionCaller` (window_evaluation.hpp):
// the window's own calls answer the waiting review thread directly; a call
// that waits for its answer gets a worker thread per question.

// The close attempts of one window.
struct DesktopCloseAttemptState {
  std::mutex lock;
  std::int64_t attempt_id = 0;         // the last id issued
  std::int64_t cancelled_through = 0;  // every attempt up to this one is cancelled
  // Set while a call of that kind waits for the page's answer.
  std::shared_ptr<std::atomic<bool>> save_running;
  std::shared_ptr<std::atomic<bool>> abort_running;
  std::int64_t abort_attempt = 0;
  std::shared_ptr<std::atomic<bool>> activity_running;
};

// True while the page runs generation work or cannot say.
bool desktop_close_activity(const PageFunctionCaller& page, DesktopCloseAttemptState& attempts,
                            std::chrono::milliseconds timeout = CLOSE_ACTIVITY_TIMEOUT);
// Asks the page to save under a new attempt id: {ok: true}, {ok: false,
// reason} with one of "restoring", "switching", "save_failed",
// "asset_editing"; anything else, a failure or no answer in time is {ok:
// false, reason: "save_failed"} (an attempt that ran out is cancelled).
// Without reasons: the answer's `ok` as a boolean.
core::Json prepare_desktop_close_state(const PageFunctionCaller& page, DesktopCloseAttemptState& attempts,
                                       std::chrono::milliseconds timeout = CLOSE_SAVE_TIMEOUT,
                                       bool with_reasons = true);
// Cancels an attempt (default: the current one) and tells the page.
void abort_desktop_close_state(const PageFunctionCaller& page, DesktopCloseAttemptState& attempts,
                               const std::optional<core::Json>& attempt_id = std::nullopt);

// The texts of a close question.
struct CloseQuestion {
  std::string message;
  std::string close_label;
  std::string keep_label;
};
// The question for `reason` (none: the active-work one); an unknown reason
// asks as "save_failed".
CloseQuestion close_question(const std::optional<std::string>& reason);
// Shows a question and answers true when the user chose to close; false
// for the keep choice, or when no dialog could be shown.
using CloseDialog = std::function<bool(const CloseQuestion& question)>;
bool confirm_desktop_close(const CloseDialog& dialog, const std::optional<std::string>& reason = std::nullopt);

struct DesktopCloseOperations {
  jobs::JobQueue* jobs = nullptr;  // required
  // Every member below may be left empty: its default applies.
  std::function<bool()> confirm;             // default: keep open
  std::function<core::Json()> prepare_save;  // default: {ok: false}
  std::function<void()> destroy;             // required
  std::function<void(const std::string& what)> failed;
  std::function<void()> abort_save;
  std::function<bool()> prepare_media;  // default: stopped
  std::function<void()> abort_media;
  std::function<void()> media_failed;
  std::function<bool(const std::string& reason)> confirm_unsaved;  // default: keep open
  std::function<bool()> active_work;                               // default: none
  // Closes a close question open now, answered as the keep choice: a stop
  // signal came, and the review goes on without asking.
  std::function<void()> withdraw_questions;
  creative::TimelineExportJobs* export_jobs = nullptr;
};

class DesktopCloseGuard {
 public:
  // With export jobs, marks them desktop-managed: the service's shutdown
  // then waits for them instead of stopping them itself.
  explicit DesktopCloseGuard(DesktopCloseOperations operations);
  DesktopCloseGuard(const DesktopCloseGuard&) = delete;
  DesktopCloseGuard& operator=(const DesktopCloseGuard&) = delete;

  // The closing handler: true lets the window close. Never waits.
  bool operator()();
  // A stop signal's close: the same review without any question (every
  // question counts as "close"); false when a review already runs, which
  // then asks nothing more: the question open now is withdrawn (and counts
  // as "close"), and a review that had already kept the window open runs
  // again without questions.
  bool close_without_questions();
  // True once a stop signal came during the review running now: a question
  // not shown yet is not shown.
  bool questions_withdrawn() const;

  bool interruption_approved() const;
  bool allowed() const;
  bool busy() const;
  // Waits at most `limit` for the review running now to end.
  bool wait_completed(std::chrono::milliseconds limit) const;
  creative::TimelineExportJobs* export_jobs() const noexcept { return operations_.export_jobs; }

  // For `desktop_close_status`: the guard's lock taken without waiting, and
  // whether a review is settled (not busy, not allowed, completed).
  std::unique_lock<std::mutex> try_settled(bool& settled) const;

  // The review's state, shared with its thread, which may outlive the guard.
  struct Shared;

 private:
  bool begin_review(bool questions);

  DesktopCloseOperations operations_;
  std::shared_ptr<Shared> shared_;
};

// The page's readback: {request_id, cancelled}; never waits.
core::Json desktop_close_status(const DesktopCloseGuard* guard, DesktopCloseAttemptState& attempts,
                                const core::Json& request_id);

struct ShutdownOperations {
  std::function<bool()> service_alive;
  std::function<bool(std::chrono::milliseconds)> wait_service;  // true once ended
  jobs::JobQueue* jobs = nullptr;
  const DesktopCloseGuard* guard = nullptr;
  std::function<void(std::string_view category)> record;
  CloseDialog dialog;  // the shutdown_interrupted question
  std::function<void(const std::string&)> show_error;
  // Ends the process at once with status 1 (approved interruption).
  std::function<void()> exit_now;
  // True once a stop signal came (a logout, a kill): the interruption counts
  // as approved and the question is not asked (a `dialog` open then is
  // withdrawn by whoever reads the signal). Asked again on every round.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds first_wait = SHUTDOWN_SERVICE_WAIT;
  std::chrono::milliseconds question_interval = SHUTDOWN_QUESTION_INTERVAL;
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
};

// Waits for the service after the window loop; see the header comment.
void finish_desktop_shutdown(const ShutdownOperations& operations);

}  // namespace tessary::desktop
