/*
 * Decides whether the main window may close, and carries the shutdown through once it is gone. A
 * closing event starts one detached review thread, which checks for running work, has the page
 * save, asks the user where needed, and either sets `allowed` and destroys the window or undoes
 * its steps. The page helpers turn asynchronous page calls into bounded waits, with an in-flight
 * flag for each kind of call. The guard and the review thread share `Shared`, while attempt ids
 * and cancellations live in `DesktopCloseAttemptState`. The approval recorded by the review later
 * tells the shutdown loop whether it must still ask before ending unfinished work.
 */
#include "desktop/desktop_close_review.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "creative/timeline_jobs.hpp"
#include "desktop/bounded_answer.hpp"
#include "jobs/job_queue.hpp"
#include "media/media_process_owner.hpp"

namespace tessary::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// The only reasons accepted from the page. "shutdown_interrupted" is absent on purpose of the
// rule: it belongs to the shutdown loop, and a page that sends it is treated as "save_failed".
constexpr std::array<std::string_view, 4> SAVE_REASONS = {"restoring", "switching", "save_failed", "asset_editing"};
constexpr std::string_view PAID_SENTENCE = " A paid provider request may continue and still be charged.";

// The type test must come first, because `get_ref` throws on a value that is not a string.
bool known_reason(const core::Json& reason) {
  return reason.is_string() && std::find(SAVE_REASONS.begin(), SAVE_REASONS.end(),
                                         reason.get_ref<const std::string&>()) != SAVE_REASONS.end();
}

core::Json save_refusal() { return {{"ok", false}, {"reason", "save_failed"}}; }

// The id as a whole number when it is a valid attempt id.
std::optional<std::int64_t> id_of(const core::Json& value) {
  // The range check makes both conversions exact: a whole number up to 2^53 - 1 fits a double
  // without rounding, so 3 and 3.0 both give 3.
  if (!valid_close_request_id(value)) return std::nullopt;
  return value.is_number_integer() || value.is_number_unsigned() ? value.get<std::int64_t>()
                                                                 : static_cast<std::int64_t>(value.get<double>());
}

// A page call in flight: set when it starts, cleared when it answers.
std::shared_ptr<std::atomic<bool>> in_flight() { return std::make_shared<std::atomic<bool>>(true); }

// A null flag means that no call of this kind was ever started.
bool alive(const std::shared_ptr<std::atomic<bool>>& running) { return running && running->load(); }

// The answer within `limit`, or nothing; stops early once the window is
// gone, since no answer comes then. The answer itself wakes the wait.
template <class Answer>
std::optional<Answer> await_page(BoundedAnswer<Answer>& answer, const PageFunctionCaller& page,
                                 std::chrono::milliseconds limit) {
  // The wait runs in slices so that a vanished window is noticed within about 100 ms. With a limit
  // of 250 ms the slices are about 100, 100 and 50 ms; the last one has used up the time, so `left
  // <= SLICE` ends the loop. A limit of zero still looks once for an answer.
  const auto deadline = Clock::now() + limit;
  constexpr auto SLICE = std::chrono::milliseconds(100);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (auto got = answer.wait(std::clamp(left, std::chrono::milliseconds(0), SLICE))) return got;
    if (left <= SLICE || page.gone()) return std::nullopt;
  }
}

// A page without this function yields null, which the caller counts as active because it is not a
// boolean.
constexpr std::string_view ACTIVITY_FUNCTION = R"JS(
const activity = window.kivDesktopCloseActivity;
return await Promise.resolve(typeof activity === 'function' ? activity() : null);
)JS";

// A page without this function yields `ok` false and no reason, which becomes "save_failed".
constexpr std::string_view PREPARE_FUNCTION = R"JS(
const prepare = window.kivPrepareDesktopClose;
return await Promise.resolve(typeof prepare === 'function' ? prepare(args.id) : {ok: false});
)JS";

constexpr std::string_view ABORT_FUNCTION = R"JS(
const abort = window.kivAbortDesktopClose;
if (typeof abort === 'function') abort(args.id);
return true;
)JS";

}  // namespace

bool valid_close_request_id(const core::Json& value) noexcept {
  // The JSON library also reports unsigned values as integers, so they are tested first and
  // compared in their own type.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= MAX_CLOSE_REQUEST_ID;
  if (value.is_number_integer())
    return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= MAX_CLOSE_REQUEST_ID;
  // For example 7.0 passes, while 7.5, 0.0, infinity and NaN do not.
  if (value.is_number_float()) {
    // A page number that is a whole number arrives as one, whatever its form.
    const double number = value.get<double>();
    return std::isfinite(number) && number == std::floor(number) && number >= 1 &&
           number <= static_cast<double>(MAX_CLOSE_REQUEST_ID);
  }
  return false;
}

// Answers true whenever the page's state is unknown: on a time-out, a lost window, an answer that
// is not a boolean, or an earlier question still unanswered.
bool desktop_close_activity(const PageFunctionCaller& page, DesktopCloseAttemptState& attempts,
                            std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<BoundedAnswer<bool>>();
  std::shared_ptr<std::atomic<bool>> running;
  {
    // Testing and setting the flag under one lock keeps two callers from both starting a call. The
    // page call itself starts after the lock is released.
    std::lock_guard hold(attempts.lock);
    if (alive(attempts.activity_running)) return true;
    attempts.activity_running = running = in_flight();
  }
  page.start("kiv-close-activi", ACTIVITY_FUNCTION, core::Json::object(),
             [answer, running](std::optional<core::Json> value) {
               // The flag is cleared before the answer wakes the waiter, so a call made right
               // afterwards is not taken for a second one in flight. The callback shares ownership
               // of the flag and the answer, since it may run after the waiter has timed out.
               running->store(false);
               answer->give(value && value->is_boolean() ? value->get<bool>() : true);
             });
  return await_page(*answer, page, timeout).value_or(true);
}

// Issues the next attempt id, sends it to the page and reduces the answer to a fixed shape. A
// time-out leaves `save_running` set until the page does answer, so further attempts are refused
// until then.
core::Json prepare_desktop_close_state(const PageFunctionCaller& page, DesktopCloseAttemptState& attempts,
                                       std::chrono::milliseconds timeout, bool with_reasons) {
  const auto refusal = [&] { return with_reasons ? save_refusal() : core::Json(false); };
  auto answer = std::make_shared<BoundedAnswer<core::Json>>();
  std::int64_t id = 0;
  std::shared_ptr<std::atomic<bool>> running;
  {
    std::lock_guard hold(attempts.lock);
    // This refusal uses up no id, so the attempt still in flight remains the current one.
    if (alive(attempts.save_running)) return refusal();
    const std::int64_t previous = attempts.attempt_id;
    // The last usable previous id is 2^53 - 2, which gives 2^53 - 1. After that every attempt is
    // refused, because an id is never reused.
    if (previous < 0 || previous > MAX_CLOSE_REQUEST_ID - 1) return refusal();
    id = previous + 1;
    attempts.attempt_id = id;
    attempts.save_running = running = in_flight();
  }
  page.start("kiv-close-save", PREPARE_FUNCTION, {{"id", id}}, [answer, running](std::optional<core::Json> value) {
    running->store(false);
    // Only a boolean true counts as saved; `ok` as 1 or "true" falls through to the other
    // branches. The answer is rebuilt, so other fields from the page go no further.
    if (value && value->is_object() && value->contains("ok") && (*value)["ok"].is_boolean() &&
        (*value)["ok"].get<bool>()) {
      answer->give({{"ok", true}});
    } else if (value && value->is_object() && value->contains("reason") && known_reason((*value)["reason"])) {
      answer->give({{"ok", false}, {"reason", (*value)["reason"]}});
    } else {
      answer->give(save_refusal());
    }
  });
  const std::optional<core::Json> got = await_page(*answer, page, timeout);
  if (!got) {
    // Out of time: the page drops this attempt. A window that went is a
    // failed call: there is no page left to tell.
    if (!page.gone()) abort_desktop_close_state(page, attempts, core::Json(id));
    return refusal();
  }
  // Each answer given by the callback holds a boolean `ok`, which this unchecked lookup relies on.
  return with_reasons ? *got : core::Json((*got)["ok"].get<bool>());
}

// Marks the attempt cancelled first and tells the page second, so the mark stands even if the page
// never answers.
void abort_desktop_close_state(const PageFunctionCaller& page, DesktopCloseAttemptState& attempts,
                               const std::optional<core::Json>& attempt_id) {
  auto finished = std::make_shared<BoundedAnswer<bool>>();
  std::int64_t id = 0;
  std::shared_ptr<std::atomic<bool>> running;
  {
    std::lock_guard hold(attempts.lock);
    // Before the first attempt the id is 0, which is not valid, so there is nothing to cancel.
    const std::optional<std::int64_t> current = id_of(core::Json(attempts.attempt_id));
    if (!current) return;
    const std::optional<std::int64_t> asked = attempt_id ? id_of(*attempt_id) : current;
    // An invalid id, or one not issued yet, is ignored. Accepting a future id would cancel an
    // attempt before it began.
    if (!asked || *asked > *current) return;
    id = *asked;
    // The mark only grows: with 5 already cancelled, a late abort of attempt 3 leaves it at 5.
    attempts.cancelled_through = std::max(attempts.cancelled_through, id);
    // The same attempt is not announced twice at once. An abort for another id replaces the flag,
    // and the earlier callback then clears its own flag and not the new one.
    if (alive(attempts.abort_running) && attempts.abort_attempt == id) return;
    attempts.abort_attempt = id;
    attempts.abort_running = running = in_flight();
  }
  page.start("kiv-close-abort", ABORT_FUNCTION, {{"id", id}}, [finished, running](std::optional<core::Json>) {
    running->store(false);
    finished->give(true);
  });
  // The result is not used; the wait only gives the page a moment to react.
  await_page(*finished, page, CLOSE_ABORT_WAIT);
}

CloseQuestion close_question(const std::optional<std::string>& reason) {
  if (!reason) {
    return {"Closing Kiv may interrupt generation work or timeline exports." + std::string(PAID_SENTENCE), "Close",
            "Keep Open"};
  }
  std::string message;
  std::string keep = "Keep Open";
  if (*reason == "asset_editing") {
    message =
        "This Asset edit has not been saved. If you close anyway, changes to this Asset revision will be lost. Your "
        "original workflow is kept separately.";
  } else if (*reason == "restoring") {
    message =
        "Kiv is restoring your workspace and cannot confirm its saved state. If you close anyway, recent workspace "
        "changes may be lost.";
  } else if (*reason == "switching") {
    message =
        "Kiv is switching workflows and cannot confirm its saved state. If you close anyway, recent workspace changes "
        "may be lost.";
  } else if (*reason == "shutdown_interrupted") {
    message =
        "Kiv's window has closed, but background work is still finishing. Choose Wait to let it finish. If you close "
        "anyway, unfinished changes or results may be lost.";
    keep = "Wait";
  } else {
    // Covers "save_failed" and any reason without a text of its own.
    message =
        "Kiv could not confirm that your latest changes were saved. If you close anyway, unsaved workspace or editor "
        "changes may be lost.";
  }
  return {message + std::string(PAID_SENTENCE), "Close Anyway", keep};
}

bool confirm_desktop_close(const CloseDialog& dialog, const std::optional<std::string>& reason) {
  // Without a dialog nobody can agree, so the window is kept.
  if (!dialog) return false;
  try {
    return dialog(close_question(reason));
  } catch (const std::exception& error) {
    core::log_error(std::string("The close question could not be shown: ") + error.what());
    return false;
  }
}

// The flags are read and written under `lock`. `operations` is filled in before any review thread
// starts and is read without it.
struct DesktopCloseGuard::Shared {
  DesktopCloseOperations operations;
  std::mutex lock;
  std::condition_variable changed;
  // Set together with `allowed`; `finish_desktop_shutdown` reads it to know whether unfinished
  // work may be cut off without another question.
  bool interruption_approved = false;
  // Once true, the next closing event passes and no new review starts.
  bool allowed = false;
  bool busy = false;
  // Starts true so that `wait_completed` returns at once when no review has run.
  bool completed = true;

  // A stop signal came while this review runs: it asks nothing more, and a
  // question open now has been withdrawn.
  bool signal_pending = false;

  // Whether the review may still ask the user.
  bool asks(bool questions) {
    std::lock_guard hold(lock);
    return questions && !signal_pending;
  }
  void review(bool questions);
  void review_once(bool questions);
  void roll_back();
};

DesktopCloseGuard::DesktopCloseGuard(DesktopCloseOperations operations) : operations_(std::move(operations)) {
  if (operations_.jobs == nullptr || !operations_.destroy) {
    throw ValueError("The close guard needs the job queue and the window's destroy.");
  }
  // The thread gets its own copy of the operations through `Shared`. The job queue and the export
  // jobs are plain pointers there, so they must outlive a running review.
  shared_ = std::make_shared<Shared>();
  shared_->operations = operations_;
  if (operations_.export_jobs != nullptr) operations_.export_jobs->attach_desktop();
}

bool DesktopCloseGuard::operator()() {
  {
    std::lock_guard hold(shared_->lock);
    if (shared_->allowed) {
      // The close was confirmed: queued jobs end without starting, running
      // ones go on, the workers stop.
      operations_.jobs->finish_desktop_close(true);
      return true;
    }
  }
  // The result does not matter here: this closing event is refused whether a review started or one
  // was already running.
  begin_review(true);
  return false;
}

bool DesktopCloseGuard::close_without_questions() { return begin_review(false); }

bool DesktopCloseGuard::questions_withdrawn() const {
  std::lock_guard hold(shared_->lock);
  return shared_->busy && shared_->signal_pending;
}

// Returns true only when it started a new review. During a review a second window close does
// nothing, the first signal withdraws the open question, and later signals find `signal_pending`
// set and change nothing.
bool DesktopCloseGuard::begin_review(bool questions) {
  bool withdraw = false;
  {
    std::lock_guard hold(shared_->lock);
    // A signal during a review: the review asks nothing more, and the
    // question open now goes, so a logout never waits on an unseen dialog.
    if (shared_->busy && !questions && !shared_->allowed) {
      withdraw = !shared_->signal_pending;
      // Set before the dialog is withdrawn, so that when the dialog returns its keep answer, the
      // review already sees the signal and counts it as "close".
      shared_->signal_pending = true;
    }
    if (!shared_->busy && !shared_->allowed) {
      shared_->busy = true;
      shared_->completed = false;
    } else if (!withdraw) {
      return false;
    }
  }
  if (withdraw) {
    // Outside the lock: no dialog is touched under it.
    try {
      if (operations_.withdraw_questions) operations_.withdraw_questions();
    } catch (const std::exception& error) {
      core::log_error(std::string("The close question could not be withdrawn: ") + error.what());
    }
    return false;
  }
  try {
    // The thread holds its own reference to the state, since it is detached and nothing joins it.
    std::thread([shared = shared_, questions] {
      pthread_setname_np(pthread_self(), "kiv-close-review");
      shared->review(questions);
    }).detach();
  } catch (const std::exception&) {
    // No thread could be started: the state goes back to idle so that a later close can try again,
    // and waiters wake.
    std::lock_guard hold(shared_->lock);
    shared_->busy = false;
    shared_->completed = true;
    shared_->changed.notify_all();
    return false;
  }
  return true;
}

void DesktopCloseGuard::Shared::roll_back() {
  // Each step runs on its own, so a failing abort does not keep the job queue and the exports from
  // being released.
  const auto quietly = [](const std::function<void()>& step) {
    try {
      if (step) step();
    } catch (...) {
    }
  };
  quietly(operations.abort_save);
  quietly(operations.abort_media);
  {
    std::lock_guard hold(lock);
    interruption_approved = false;
    // Matters when `destroy` throws after the approval: left true, the next closing event would
    // pass without a review.
    allowed = false;
  }
  quietly([&] { operations.jobs->finish_desktop_close(false); });
  quietly([&] {
    if (operations.export_jobs != nullptr) operations.export_jobs->finish_desktop_close(false);
  });
}

void DesktopCloseGuard::Shared::review(bool questions) {
  while (true) {
    review_once(questions);
    // `busy` stays true between rounds, so no second review can start in the gap.
    std::lock_guard hold(lock);
    // A stop signal that came once this review had already decided to keep
    // the window open: the review runs again without questions.
    if (!allowed && signal_pending) {
      // Cleared before the next round; otherwise a round that fails without questions, such as one
      // whose exports do not stop, would repeat for ever.
      signal_pending = false;
      questions = false;
      continue;
    }
    // Must not carry over, or the next ordinary close would ask nothing.
    signal_pending = false;
    busy = false;
    completed = true;
    changed.notify_all();
    return;
  }
}

void DesktopCloseGuard::Shared::review_once(bool questions) {
  // Each question counts as "close" once a stop signal came, also when the
  // signal withdrew it while it was open.
  const auto confirm = [&] {
    if (!asks(questions)) return true;
    // The signal is checked again after a keep answer, because a withdrawn dialog gives the same
    // answer as a user who chose to keep the window.
    return (operations.confirm && operations.confirm()) || !asks(questions);
  };
  const auto confirm_unsaved = [&](const std::string& reason) {
    if (!asks(questions)) return true;
    return (operations.confirm_unsaved && operations.confirm_unsaved(reason)) || !asks(questions);
  };
  const auto page_active = [&] {
    try {
      // An active export settles the matter without a page call. A check that throws counts as
      // active, so the user is asked rather than work being lost silently.
      if (operations.export_jobs != nullptr && operations.export_jobs->has_active_work()) return true;
      return operations.active_work ? operations.active_work() : false;
    } catch (...) {
      return true;
    }
  };
  try {
    // 1-2. What runs now: the queue's jobs, an export, the page's own work.
    bool active = operations.jobs->prepare_desktop_close() > 0;
    // The export call stands left of `||` so that it runs even when jobs are already active;
    // swapped, the exports would be left unprepared.
    if (operations.export_jobs != nullptr) active = operations.export_jobs->prepare_desktop_close() || active;
    const bool quiet_before = !active;
    // The page is asked only when neither jobs nor exports are active, since one of them is enough
    // to need the question.
    if (!active) active = page_active();
    if (active && !confirm()) {
      roll_back();
      return;
    }
    // 4. The page saves.
    core::Json saved_answer;
    try {
      saved_answer = operations.prepare_save ? operations.prepare_save() : core::Json{{"ok", false}};
    } catch (...) {
      saved_answer = save_refusal();
    }
    // 5. Work may have started while the page saved.
    if (quiet_before && !active && page_active()) {
      active = true;
      if (!confirm()) {
        roll_back();
        return;
      }
    }
    // 6. Unsaved: the user decides with the page's reason.
    const bool saved = (saved_answer.is_boolean() && saved_answer.get<bool>()) ||
                       (saved_answer.is_object() && saved_answer.contains("ok") && saved_answer["ok"].is_boolean() &&
                        saved_answer["ok"].get<bool>());
    if (!saved) {
      const std::string reason =
          saved_answer.is_object() && saved_answer.contains("reason") && known_reason(saved_answer["reason"])
              ? saved_answer["reason"].get<std::string>()
              : "save_failed";
      if (!confirm_unsaved(reason)) {
        roll_back();
        return;
      }
    }
    // 7-8. Exports, then the media tools.
    if (operations.export_jobs != nullptr && !operations.export_jobs->finish_desktop_close(true)) {
      if (operations.media_failed) operations.media_failed();
      roll_back();
      return;
    }
    if (operations.prepare_media && !operations.prepare_media()) {
      if (operations.media_failed) operations.media_failed();
      roll_back();
      return;
    }
    // 9. Approved: the window goes; its closing event passes.
    {
      std::lock_guard hold(lock);
      // An idle, saved close by the user leaves this false, so work still found at shutdown leads
      // to a new question. Active work the user accepted, unsaved changes or a stop signal make it
      // true.
      interruption_approved = active || !saved || !questions || signal_pending;
      allowed = true;
    }
    // Called after the lock is released, because the closing event it raises takes the same lock
    // in `operator()`. `allowed` must already be set, or that event would be refused.
    operations.destroy();
    return;
  } catch (const std::exception& error) {
    if (operations.failed) operations.failed(error.what());
  } catch (...) {
    if (operations.failed) operations.failed("unknown failure");
  }
  // Reached only after an exception; the other refusals roll back where they occur.
  roll_back();
}

bool DesktopCloseGuard::interruption_approved() const {
  std::lock_guard hold(shared_->lock);
  return shared_->interruption_approved;
}

bool DesktopCloseGuard::allowed() const {
  std::lock_guard hold(shared_->lock);
  return shared_->allowed;
}

bool DesktopCloseGuard::busy() const {
  std::lock_guard hold(shared_->lock);
  return shared_->busy;
}

bool DesktopCloseGuard::wait_completed(std::chrono::milliseconds limit) const {
  std::unique_lock hold(shared_->lock);
  return shared_->changed.wait_for(hold, limit, [&] { return shared_->completed; });
}

std::unique_lock<std::mutex> DesktopCloseGuard::try_settled(bool& settled) const {
  std::unique_lock hold(shared_->lock, std::try_to_lock);
  // The flags are read only if the lock was obtained. The caller keeps the returned lock, so the
  // settled state cannot change while it is held.
  settled = hold.owns_lock() && !shared_->busy && !shared_->allowed && shared_->completed;
  return hold;
}

core::Json desktop_close_status(const DesktopCloseGuard* guard, DesktopCloseAttemptState& attempts,
                                const core::Json& request_id) {
  // An invalid id is reported back as 0, which no attempt ever has.
  const std::int64_t id = id_of(request_id).value_or(0);
  core::Json answer = {{"request_id", id}, {"cancelled", false}};
  if (id == 0 || guard == nullptr) return answer;
  bool settled = false;
  // Held until the return, so no new review can begin between this check and the reading of the
  // attempt.
  const auto guard_lock = guard->try_settled(settled);
  if (!settled) return answer;
  std::unique_lock attempt_lock(attempts.lock, std::try_to_lock);
  if (!attempt_lock.owns_lock()) return answer;
  const std::optional<std::int64_t> current = id_of(core::Json(attempts.attempt_id));
  // Only the current attempt can be confirmed: with attempt 4 current and cancelled, asking for 4
  // gives true and asking for 3 gives false.
  answer["cancelled"] = current && id == *current && id <= attempts.cancelled_through;
  return answer;
}

void finish_desktop_shutdown(const ShutdownOperations& operations) {
  const auto record = [&](std::string_view category) {
    if (operations.record) operations.record(category);
  };
  // Checked afresh on every round; one live part is enough to keep the shutdown going.
  const auto unfinished = [&] {
    const bool service = operations.service_alive && operations.service_alive();
    const bool workers = operations.jobs != nullptr && !operations.jobs->workers_stopped();
    const bool exports = operations.guard != nullptr && operations.guard->export_jobs() != nullptr &&
                         operations.guard->export_jobs()->has_active_work();
    return service || workers || media::owned_media_work_active() || exports;
  };
  if (operations.wait_service) operations.wait_service(operations.first_wait);
  if (!unfinished()) {
    if (operations.guard != nullptr) record("closed");
    return;
  }
  record("shutdown_interrupted");
  bool approved = operations.guard != nullptr && operations.guard->interruption_approved();
  bool waiting = false;
  // Once a forced stop has failed, this keeps the loop running even if all other work ends, until
  // the media tools are certified as stopped.
  bool cleanup_pending = false;
  auto asked_at = Clock::now();
  const auto stop_requested = [&] {
    try {
      return operations.stop_requested && operations.stop_requested();
    } catch (...) {
      // A failing check counts as no signal, so the user is still asked.
      return false;
    }
  };
  while (unfinished() || cleanup_pending) {
    // A stop signal (a logout) asks nobody: the interruption is approved.
    if (!approved && stop_requested()) approved = true;
    // While waiting the question comes back, so hung work is never kept
    // unasked for ever.
    if (waiting && Clock::now() - asked_at >= operations.question_interval) waiting = false;
    if (!approved && !waiting) {
      // The interval counts from the moment the question opens, so the time it stays on screen is
      // included.
      asked_at = Clock::now();
      // The signal is read again because a dialog withdrawn by it answers as the keep choice.
      if (confirm_desktop_close(operations.dialog, std::string("shutdown_interrupted")) || stop_requested()) {
        approved = true;
      } else {
        waiting = true;
      }
    }
    if (approved) {
      bool stopped = false;
      try {
        // Preparation alone is not enough: the stop must also be certified afterwards. An
        // exception counts as not stopped and leads to another try.
        stopped = media::owned_media_close_certified() ||
                  (media::prepare_owned_media_close() && media::owned_media_close_certified());
      } catch (...) {
        stopped = false;
      }
      if (stopped) {
        record("shutdown_interrupted");
        if (operations.exit_now) operations.exit_now();
        // Ends the loop when `exit_now` is empty or returns; this path does not record "closed".
        return;
      }
      cleanup_pending = true;
      if (operations.show_error) {
        operations.show_error(
            "Kiv could not confirm that its local media tools stopped. Kiv is still holding its local service and "
            "will retry after you dismiss this message.");
      }
    }
    // Keeps a waiting round from spinning when the service has already ended and the next wait
    // returns at once.
    if (waiting) std::this_thread::sleep_for(operations.poll);
    const bool ended =
        operations.wait_service ? operations.wait_service(waiting ? operations.poll : operations.first_wait) : true;
    // The queue is closed only once the service has ended. A failure is ignored because
    // `unfinished` checks the workers again.
    if (ended && operations.jobs != nullptr) {
      try {
        operations.jobs->close(waiting ? 0.5 : 10.0);
      } catch (...) {
      }
    }
  }
  if (operations.guard != nullptr) record("closed");
}

}  // namespace tessary::desktop
