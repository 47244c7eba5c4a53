/*
 * Runs a page function on the main thread and brings its answer to another thread, either by
 * blocking or through a callback. Both forms queue a step on the target, check again for closing
 * when the step runs, and keep only the first of several competing completions.
 * `PageFunctionCaller` offers a blocking call or a self-answering one behind the same `start`. The
 * shutdown flag is shared by all evaluations.
 */
#include "desktop/window_evaluation.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::desktop {

namespace {

std::atomic<bool> shutting_down{false};

constexpr std::string_view CLOSED = "The native window closed during JavaScript evaluation";

// One evaluation's outcome; the first completion wins.
struct Outcome {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  core::Json value;
  std::optional<std::string> error;

  void finish(core::Json result, std::optional<std::string> failure) {
    {
      // Value and error are written under the same lock as `done`, so a waiter that sees `done`
      // reads a complete outcome.
      std::lock_guard hold(lock);
      if (done) return;
      done = true;
      value = std::move(result);
      error = std::move(failure);
    }
    done_changed.notify_all();
  }
  bool finished() {
    std::lock_guard hold(lock);
    return done;
  }
};

core::Json parsed_result(const std::optional<std::string>& text) {
  // Missing or empty text gives null, 42 gives a number, and text that does not parse, such as
  // oops, comes back as a JSON string.
  if (!text || text->empty()) return nullptr;
  try {
    return core::parse_json(*text);
  } catch (const std::exception&) {
    return *text;
  }
}

}  // namespace

void shut_down_evaluations() noexcept { shutting_down.store(true); }

bool evaluations_shut_down() noexcept { return shutting_down.load(); }

core::Json evaluate_close_aware(EvaluationTarget& target, std::string_view function_body, const core::Json& arguments) {
  // Waiting here on the main thread would block the very thread that must run the queued step.
  if (target.on_main_thread()) throw RuntimeError("Native JavaScript evaluation requires a worker thread");
  if (evaluations_shut_down() || target.window_closed()) throw RuntimeError(std::string(CLOSED));
  // Shared with the queued step and the answer callback, because either may still run after this
  // function has given up and returned.
  auto outcome = std::make_shared<Outcome>();
  try {
    target.schedule_on_main([&target, outcome, body = std::string(function_body), arguments] {
      // A waiter that gave up has set `done`, so the step returns before using `target`, which it
      // holds only by reference.
      if (outcome->finished()) return;
      if (evaluations_shut_down() || target.window_closed()) {
        outcome->finish(nullptr, std::string(CLOSED));
        return;
      }
      try {
        const bool started = target.start_call(body, arguments, [outcome](std::optional<std::string> text) {
          outcome->finish(parsed_result(text), std::nullopt);
        });
        if (!started) outcome->finish(nullptr, std::string(CLOSED));
      } catch (const std::exception& error) {
        outcome->finish(nullptr, std::string(error.what()));
      }
    });
  } catch (const std::exception& error) {
    // Recording the failure lets the loop below end at once and rethrow its message.
    outcome->finish(nullptr, std::string(error.what()));
  }
  std::unique_lock hold(outcome->lock);
  while (!outcome->done) {
    const auto slice = std::chrono::duration<double>(EVALUATION_WAIT_SLICE_SECONDS);
    // The predicate is tested before the closed check, so an answer that arrives within the slice
    // wins over a closing window. If the window closes 0.03 s into a slice with no answer, the
    // caller fails at about 0.1 s.
    if (outcome->done_changed.wait_for(hold, slice, [&] { return outcome->done; })) break;
    if (evaluations_shut_down() || target.window_closed()) {
      // `wait_for` returns with the lock held, so the fields are set directly; `finish` would lock
      // the same mutex again and deadlock.
      outcome->done = true;
      outcome->error = std::string(CLOSED);
    }
  }
  if (outcome->error) throw RuntimeError(*outcome->error);
  return outcome->value;
}

void start_close_aware(const std::shared_ptr<EvaluationTarget>& target, std::string_view function_body,
                       const core::Json& arguments, PageAnswerDone done) {
  // The first completion wins; later ones find the answer given.
  auto once = std::make_shared<PageAnswerDone>(std::move(done));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const auto give = [once, answered](std::optional<core::Json> answer) {
    if (!answered->exchange(true)) (*once)(std::move(answer));
  };
  if (!target || evaluations_shut_down() || target->window_closed()) {
    give(std::nullopt);
    return;
  }
  try {
    // Nobody waits for this step, so it owns what it needs: a share of the target and copies of
    // the body and arguments.
    target->schedule_on_main([target, give, body = std::string(function_body), arguments] {
      if (evaluations_shut_down() || target->window_closed()) {
        give(std::nullopt);
        return;
      }
      try {
        const bool started =
            target->start_call(body, arguments, [give](std::optional<std::string> text) { give(parsed_result(text)); });
        if (!started) give(std::nullopt);
      } catch (const std::exception&) {
        give(std::nullopt);
      }
    });
  } catch (const std::exception&) {
    give(std::nullopt);
  }
}

PageFunctionCaller PageFunctionCaller::answering(Start start, std::function<bool()> gone) {
  PageFunctionCaller caller;
  // `call_` stays empty; a set `start_` is what sends `start` down its first branch.
  caller.start_ = std::move(start);
  caller.gone_ = std::move(gone);
  return caller;
}

void PageFunctionCaller::start(const char* thread_name, std::string_view function_body, const core::Json& arguments,
                               PageAnswerDone done) const {
  if (start_) {
    try {
      start_(function_body, arguments, done);
    } catch (const std::exception&) {
      done(std::nullopt);
    }
    return;
  }
  if (!call_) {
    done(std::nullopt);
    return;
  }
  // A call that waits for its answer waits on a worker of its own.
  try {
    // The detached worker may outlive this object, so it copies the call, body and arguments.
    // `thread_name` is copied only as a pointer and must stay valid, as a literal does; Linux
    // rejects names over 15 characters and leaves the thread's name unchanged.
    std::thread([thread_name, call = call_, body = std::string(function_body), arguments, done] {
      pthread_setname_np(pthread_self(), thread_name);
      std::optional<core::Json> answer;
      // An exception leaving a thread function would terminate the process, so any failure becomes
      // an empty answer.
      try {
        answer = call(body, arguments);
      } catch (...) {
      }
      done(std::move(answer));
    }).detach();
  } catch (const std::exception&) {
    done(std::nullopt);
  }
}

bool PageFunctionCaller::gone() const {
  try {
    // Without a `gone_` function, as in the waiting form, the answer is false, and a check that
    // throws also counts as not gone.
    return gone_ && gone_();
  } catch (...) {
    return false;
  }
}

}  // namespace tessary::desktop
