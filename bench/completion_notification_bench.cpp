// Job end to its terminal status with completion notifications on, against
// the same queue with them off, measured side by side in one run. The
// notifier is attached to a window's loop (a GLib loop on a thread of its
// own here), so the job's thread only hands the notification over; the loop
// delivers it through the session bus (run under dbus-run-session; with no
// notification service there the bus answers with a refusal). Goal: on/off
// at most 1.05.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "desktop/desktop_notifier.hpp"
#include "jobs/job_queue.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A main loop on a thread of its own, standing in for the window's.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  void post(std::function<void()> step) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(step)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Median seconds from a finished worker to the job's terminal status.
double median_end_to_terminal(tessary::jobs::JobQueue& queue, std::atomic<std::int64_t>& finished_at, int jobs) {
  std::vector<double> seconds;
  for (int i = 0; i < jobs; ++i) {
    const std::string id = queue.enqueue(nlohmann::ordered_json::object());
    queue.wait(id, 60.0);
    const auto now = Clock::now().time_since_epoch().count();
    seconds.push_back(static_cast<double>(now - finished_at.load()) * 1e-9);
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace

int main() {
  using tessary::desktop::NativeCompletionNotifier;
  using tessary::desktop::NotificationSettings;
  LoopThread loop;
  struct Side {
    bool on;
    std::atomic<std::int64_t> finished_at{0};
    std::unique_ptr<tessary::jobs::JobQueue> queue;
  };
  Side sides[2];
  sides[0].on = true;
  sides[1].on = false;
  for (Side& side : sides) {
    NativeCompletionNotifier notifier([on = side.on] { return NotificationSettings{on, false}; });
    notifier.attach([&loop](std::function<void()> step) { loop.post(std::move(step)); }, [] {});
    tessary::jobs::JobQueueOptions options;
    options.notifier = notifier;
    side.queue = std::make_unique<tessary::jobs::JobQueue>(
        [&side](const nlohmann::ordered_json&, tessary::jobs::JobContext&) {
          side.finished_at = Clock::now().time_since_epoch().count();
          return nlohmann::ordered_json::object();
        },
        std::move(options));
  }
  // Interleaved rounds, so both sides meet the same machine.
  std::vector<double> on_rounds, off_rounds;
  for (int round = 0; round < 9; ++round) {
    on_rounds.push_back(median_end_to_terminal(*sides[0].queue, sides[0].finished_at, 200));
    off_rounds.push_back(median_end_to_terminal(*sides[1].queue, sides[1].finished_at, 200));
  }
  std::sort(on_rounds.begin(), on_rounds.end());
  std::sort(off_rounds.begin(), off_rounds.end());
  const double on = on_rounds[on_rounds.size() / 2], off = off_rounds[off_rounds.size() / 2];
  std::printf("job end to terminal status, notifications on:  %.1f us\n", on * 1e6);
  std::printf("job end to terminal status, notifications off: %.1f us (anchor)\n", off * 1e6);
  std::printf("ratio on/off: %.3f (goal at most 1.05)\n", on / off);
  for (Side& side : sides) side.queue->close(10.0);
  return 0;
}
