// main_thread_call.hpp — running a step on the GTK main thread and waiting
// for its result.
//
// GTK may only be used from the thread that runs its main loop. A caller on
// that thread runs the step at once; any other caller hands it to the default
// main context and waits, so the step runs between two events of the loop.
// The step's exception is raised in the caller. `main_thread_call_async`
// hands over a step that answers later (a dialog's response signal): the step
// receives a completion it calls once with the result or an exception. With
// a `wait`, a caller off the main thread gives up after it and raises
// RuntimeError `timeout_message` (a main loop that stopped never answers);
// the step may still run later.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tessary::desktop {

// True on the thread that owns the default GLib main context.
bool on_gtk_main_thread();
// Queues `step` on the default main context (any thread).
void post_to_gtk_main_thread(std::function<void()> step);

template <class Result>
Result main_thread_call_async(std::function<void(std::function<void(Result)> done)> step,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt,
                              const std::string& timeout_message = {}) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto done = [promise, once](Result value) { std::call_once(*once, [&] { promise->set_value(std::move(value)); }); };
  auto run = [step = std::move(step), done, promise, once] {
    try {
      step(done);
    } catch (...) {
      std::call_once(*once, [&] { promise->set_exception(std::current_exception()); });
    }
  };
  if (on_gtk_main_thread()) {
    run();
  } else {
    post_to_gtk_main_thread(std::move(run));
    if (wait && future.wait_for(*wait) != std::future_status::ready) throw RuntimeError(timeout_message);
  }
  return future.get();
}

}  // namespace tessary::desktop
