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
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tessary::desktop
