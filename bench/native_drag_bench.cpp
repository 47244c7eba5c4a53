// bench_native_drag — a seven-point qualification drag on a real window
// beside its anchor, the six 40 ms pauses alone, measured alternately in
// the same run (goal: at most 1.1x). The drag reads the canvas bounds from
// the page and hands each step to the window's main thread, which makes
// and dispatches the toolkit event and waits for it; what it adds to the
// pauses is that work. Runs on a display: under CI,
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bench_native_drag
//
// Usage: bench_native_drag [rounds]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/owned_window_pointer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "qualification/native_drag.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessary;

constexpr const char* PAGE = R"(<!doctype html><html><body style="margin:0">
<div data-id="scribble-white"><canvas class="cp-paint-surface" width="320" height="480"
  style="position:absolute; left:100px; top:100px; width:320px; height:480px"></canvas></div>
<script>
  window.downs = 0;
  document.querySelector('canvas').addEventListener('pointerdown', () => { window.downs += 1; });
  window.ready = true;
</script></body></html>)";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The anchor: the drag's six pauses, spaced as the drag spaces them.
void six_pauses() {
  for (int pause = 0; pause < 6; ++pause) std::this_thread::sleep_until(Clock::now() + qualification::DRAG_STEP_PAUSE);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  if (!desktop::open_display()) {
    std::fprintf(stderr, "bench_native_drag needs a display (run it under xvfb-run)\n");
    return 2;
  }
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& response) { response.set_content(PAGE, "text/html"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto window = desktop::open_desktop_window(
      {.url = origin + "/", .trusted_origin = origin, .width = 1200, .height = 800, .maximized = false}, {},
      desktop::PageBridge{});
  desktop::OwnedWindowPointer pointer(*window);

  std::vector<double> drags;
  std::vector<double> anchors;
  int failures = 0;
  std::thread bench([&] {
    const auto loaded_by = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < loaded_by) {
      try {
        if (pointer.evaluate("window.ready === true", Clock::now() + std::chrono::seconds(5)) == true) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const qualification::CanvasFraction row[] = {{0.2, 0.3}, {0.3, 0.3}, {0.4, 0.3}, {0.5, 0.3},
                                                 {0.6, 0.3}, {0.7, 0.3}, {0.8, 0.3}};
    for (int round = 0; round < rounds + 1; ++round) {
      auto start = Clock::now();
      six_pauses();
      const double anchor = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      start = Clock::now();
      try {
        qualification::native_drag(pointer, "scribble-white", row, Clock::now() + std::chrono::seconds(60));
      } catch (const std::exception& error) {
        std::fprintf(stderr, "drag failed: %s\n", error.what());
        ++failures;
      }
      const double drag = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (round == 0) continue;  // the first round warms the page's handlers
      anchors.push_back(anchor);
      drags.push_back(drag);
    }
    desktop::MainContextDispatcher::post([] { desktop::stop_window_loop(); });
  });
  desktop::run_window_loop();
  bench.join();
  window.reset();
  server.stop();
  serving.join();
  if (failures > 0 || drags.empty()) return 1;
  const double anchor = median(anchors);
  const double drag = median(drags);
  std::printf("anchor, six 40 ms pauses: median %.2f ms\n", anchor);
  std::printf("seven-point native drag:  median %.2f ms\n", drag);
  std::printf("ratio drag / anchor: %.3f (goal: at most 1.1)\n", drag / anchor);
  return 0;
}
