#include "desktop/window/main_context.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

namespace tessary::desktop {
namespace {

std::atomic<std::thread::id> main_thread_id{};

struct Posted {
  std::function<void()> work;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  try {
    posted->work();
  } catch (...) {
    // Posted work reports its own failures; nothing may unwind into GLib.
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void MainContextDispatcher::adopt_current_thread() noexcept { main_thread_id = std::this_thread::get_id(); }

bool MainContextDispatcher::on_main_thread() noexcept { return main_thread_id.load() == std::this_thread::get_id(); }

void MainContextDispatcher::post(std::function<void()> work) noexcept {
  try {
    auto* posted = new Posted{std::move(work)};
    // An idle source on the default context: run by the loop's next turn.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, nullptr);
  } catch (...) {
  }
}

void MainContextDispatcher::run(std::function<void()> work, std::chrono::milliseconds limit) {
  if (on_main_thread()) throw MainContextError("The window's main loop cannot wait for itself.");
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  };
  // Shared with the posted work, which may run after this wait gave up.
  auto outcome = std::make_shared<Outcome>();
  post([outcome, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(outcome->mutex);
    outcome->finished = true;
    outcome->error = error;
    outcome->done.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, limit, [&] { return outcome->finished; })) {
    throw MainContextError("The window's main loop did not answer in time.");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace tessary::desktop
