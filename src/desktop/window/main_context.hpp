// main_context.hpp — running work on the window's main loop.
//
// GTK and WebKitGTK may only be touched from the thread that runs their main
// loop (the program's main thread). Other threads (bridge calls, the service's
// workers) hand work to it here: `post` queues it without waiting, `run`
// queues it and waits a bounded time for it to finish. `run` is refused on
// the main thread itself, where the wait could never end. Work posted after
// the loop stopped is never run; its waiter times out.
#pragma once

#include <chrono>
#include <functional>

#include "core/error.hpp"

namespace tessary::desktop {

// The wait for the main loop ran out, or was asked for on the main thread.
TESSARY_ERROR_KIND(MainContextError, RuntimeError);

class MainContextDispatcher {
 public:
  // Marks the calling thread as the main loop's; the window layer calls it
  // when the display opens.
  static void adopt_current_thread() noexcept;
  static bool on_main_thread() noexcept;
  // Queues `work` on the main loop. Never waits and never raises.
  static void post(std::function<void()> work) noexcept;
  // Runs `work` on the main loop and waits at most `limit` for it; an error
  // `work` raises is raised again here. MainContextError on the main thread
  // or when the time runs out (the work may still run later).
  static void run(std::function<void()> work, std::chrono::milliseconds limit);
};

}  // namespace tessary::desktop
