// window_evaluation.hpp — calling a page function from a worker thread
// without waiting for a window that has gone.
//
// The close review, the media hand-off and the bridge wait for page answers
// on worker threads while the web view runs on the GTK main thread. A plain
// wait would hang when the window closes or the process shuts down before the
// answer comes, and an evaluation waiting on the main thread would wait for
// itself. `evaluate_close_aware` therefore:
//   - refuses on the main thread ("Native JavaScript evaluation requires a
//     worker thread");
//   - fails at once, without touching the main thread, once the process-wide
//     shutdown flag is set or the window closed ("The native window closed
//     during JavaScript evaluation");
//   - hands the call to the main thread, where the target starts the web
//     view's asynchronous function call with its arguments (values are never
//     spliced into script text);
//   - waits in slices of 0.1 s, failing as above after a slice that finds the
//     process shutting down or the window closed; the first completion wins
//     and later ones are ignored.
// A result is parsed as JSON when it is not empty (raw text is kept when it
// does not parse); a native error of the page gives a null result.
//
// `start_close_aware` is the same call for a caller that waits with a limit
// of its own: nothing waits in between, the answer goes straight from the
// main thread to the caller's `done`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_text.hpp"

namespace tessary::desktop {

inline constexpr double EVALUATION_WAIT_SLICE_SECONDS = 0.1;

// One window's side of an evaluation.
class EvaluationTarget {
 public:
  virtual ~EvaluationTarget() = default;
  // Any thread.
  virtual bool window_closed() const = 0;
  virtual bool on_main_thread() const = 0;
  // Queues a step on the main thread; raises when it cannot.
  virtual void schedule_on_main(std::function<void()> step) = 0;
  // Main thread: starts the call; `done` runs later on the main thread with
  // the result's JSON text (nothing: no result or a page error). False when
  // the window has no web view any more.
  virtual bool start_call(std::string_view function_body, const core::Json& arguments,
                          std::function<void(std::optional<std::string> json_text)> done) = 0;
};

// Sets the process-wide shutdown flag; the launcher calls it when its window
// loop returns. Once set it stays set.
void shut_down_evaluations() noexcept;
bool evaluations_shut_down() noexcept;

core::Json evaluate_close_aware(EvaluationTarget& target, std::string_view function_body, const core::Json& arguments);

// The page's answer to one call, or nothing when the call failed.
using PageAnswerDone = std::function<void(std::optional<core::Json> answer)>;

// Starts the call from any thread and returns at once. `done` runs at most
// once: on the main thread with the answer, or on the calling thread with
// nothing when the process is shutting down or the window closed already. A
// call the window ends as it goes away never answers: its caller sees
// `target.window_closed()` instead.
void start_close_aware(const std::shared_ptr<EvaluationTarget>& target, std::string_view function_body,
                       const core::Json& arguments, PageAnswerDone done);

// Calls the page functions of one window for a caller that waits with a
// limit of its own. Either form hands the answer to `done`:
//   - made from a call that waits for its answer, each call runs on a named
//     worker thread of its own;
//   - made `answering`, the call starts at once and answers by itself, on
//     whatever thread its answer arrives; `gone` tells when no answer will
//     come any more (the window closed), so a waiter stops early.
class PageFunctionCaller {
 public:
  using Call = std::function<core::Json(std::string_view function_body, const core::Json& arguments)>;
  using Start = std::function<void(std::string_view function_body, const core::Json& arguments, PageAnswerDone done)>;

  PageFunctionCaller() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PageFunctionCaller> &&
           std::is_invocable_r_v<core::Json, F&, std::string_view, const core::Json&>) PageFunctionCaller(F call)
      : call_(std::move(call)) {}  // NOLINT(google-explicit-constructor)
  static PageFunctionCaller answering(Start start, std::function<bool()> gone);

  // `thread_name` names the worker of a waiting call.
  void start(const char* thread_name, std::string_view function_body, const core::Json& arguments,
             PageAnswerDone done) const;
  // True once no answer can come any more.
  bool gone() const;

 private:
  Call call_;
  Start start_;
  std::function<bool()> gone_;
};

}  // namespace tessary::desktop
