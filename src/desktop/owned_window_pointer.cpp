/*
 * Carries page scripts and pointer steps from a calling thread to the window's main thread and
 * waits for each with a time limit. Both kinds of evaluation share one helper that posts the
 * script, waits for the first answer and parses it as JSON. Pointer steps go through the
 * dispatcher's own bounded run. State that the main thread may touch after a wait has ended is
 * held by shared pointers, not on the caller's stack.
 */
#include "desktop/owned_window_pointer.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "desktop/window/main_context.hpp"

namespace tessary::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* EVALUATION_INCOMPLETE = "Owned window page evaluation did not complete";
constexpr const char* POINTER_INCOMPLETE = "Owned GTK pointer event did not complete";

// Never negative, and cut down to whole milliseconds: with 0.9 ms left it gives 0, which
// `send_pointer` treats as expired.
std::chrono::milliseconds time_left(Clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

// The answer of one evaluation, shared with the main thread, which may
// answer after the waiter has given up.
struct PendingAnswer {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<ScriptOutcome> outcome;
};

using ScriptStart = void (DesktopWindow::*)(const std::string&, std::function<void(ScriptOutcome)>);

// Starts `script` on the window's main thread through `start` and waits for
// its value until `until`: the parsed JSON, or nothing when the script
// failed, gave no JSON or did not answer in time.
std::optional<core::Json> script_value(DesktopWindow& window, ScriptStart start, const std::string& script,
                                       Clock::time_point until) {
  auto pending = std::make_shared<PendingAnswer>();
  auto answer = [pending](ScriptOutcome outcome) {
    std::lock_guard guard(pending->lock);
    // The first answer wins, so a repeated callback cannot change a value the waiter may already
    // be reading.
    if (!pending->outcome) pending->outcome = std::move(outcome);
    pending->changed.notify_all();
  };
  MainContextDispatcher::post([window = &window, start, script, answer] {
    // Whether the window is closed is tested inside the posted task, because it may close between
    // posting and running. The task holds a plain pointer, so the window object must still exist
    // when it runs, even if the waiter has timed out.
    if (window->destroyed()) return answer({.json = std::nullopt, .error = "The window is closed."});
    (window->*start)(script, answer);
  });
  std::unique_lock guard(pending->lock);
  // The predicate covers an answer that arrives before the wait begins as well as spurious
  // wakeups. The outcome is read only once it is known to be there, and still under the lock.
  if (!pending->changed.wait_until(guard, until, [&] { return pending->outcome.has_value(); }) ||
      !pending->outcome->json) {
    return std::nullopt;
  }
  try {
    return core::parse_json(*pending->outcome->json);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

PointerStep step_of(qualification::PointerPhase phase) {
  switch (phase) {
    case qualification::PointerPhase::press: return PointerStep::press;
    case qualification::PointerPhase::motion: return PointerStep::motion;
    case qualification::PointerPhase::release: return PointerStep::release;
  }
  // Reached only for a value outside the three phases.
  return PointerStep::motion;
}

}  // namespace

core::Json OwnedWindowPointer::evaluate(const std::string& script, Clock::time_point deadline) {
  // On the main thread the answer could never arrive while this waits.
  if (MainContextDispatcher::on_main_thread()) throw RuntimeError(EVALUATION_INCOMPLETE);
  std::optional<core::Json> value = script_value(window_, &DesktopWindow::evaluate_script, script, deadline);
  // Only a missing value throws. A script that answers JSON null has a value, and null is
  // returned.
  if (!value) throw RuntimeError(EVALUATION_INCOMPLETE);
  return std::move(*value);
}

void OwnedWindowPointer::send_pointer(qualification::PointerPhase phase, qualification::ViewportPoint point,
                                      Clock::time_point wait_until) {
  const std::chrono::milliseconds limit = time_left(wait_until);
  if (limit.count() <= 0) throw RuntimeError("Native input exceeded its original deadline");
  // The flag is shared because the wait can end before the task has run, and a late task then
  // still writes to live memory.
  auto delivered = std::make_shared<bool>(false);
  try {
    MainContextDispatcher::run(
        [window = &window_, delivered, step = step_of(phase), point] {
          *delivered = !window->destroyed() && window->send_pointer(step, point.x, point.y);
        },
        limit);
  } catch (const MainContextError&) {
    throw RuntimeError(POINTER_INCOMPLETE);
  }
  // Reaching the main thread is not enough: the window must be open and must accept the step.
  if (!*delivered) throw RuntimeError(POINTER_INCOMPLETE);
}

std::vector<core::Json> OwnedWindowPointer::evaluate_async(const std::string& function_body,
                                                           const core::Json& arguments, Clock::time_point wait_until) {
  if (MainContextDispatcher::on_main_thread()) throw RuntimeError(EVALUATION_INCOMPLETE);
  if (!arguments.is_object()) throw ValueError("The page function's arguments must be named.");
  std::string names;
  // The names are written into the script's source, unlike the values, so they are limited to
  // letters, digits and underscores with no leading digit: "x1" passes, "1x" and "a-b" throw.
  // Arguments {"a":1,"b":2} produce `const {a, b} = {"a":1,"b":2};` ahead of the body.
  for (const auto& [name, value] : arguments.items()) {
    const bool identifier =
        !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") == std::string::npos;
    if (!identifier) throw ValueError("The page function's argument names must be identifiers.");
    names += (names.empty() ? "" : ", ") + name;
  }
  // The arguments are a JSON literal (ASCII only), never code.
  const std::string body =
      "const {" + names + "} = " + core::to_compact_json(arguments, core::JsonEscaping::ascii) + ";\n" + function_body;
  // `call_script` is used because the text is a function body. Unlike `evaluate`, a failure or
  // timeout gives an empty vector and not an exception.
  std::optional<core::Json> value = script_value(window_, &DesktopWindow::call_script, body, wait_until);
  if (!value) return {};
  return {std::move(*value)};
}

}  // namespace tessary::desktop
