// The qualification drag on a real window: GDK button and motion events for
// the web view's own window reach the page as trusted pointer events at the
// points sent, and the system pointer stays where it was. The window runs on
// this program's main thread on a virtual display; the drag runs on a worker
// thread, as the probe's does.
#include "qualification/native_drag.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "desktop/owned_window_pointer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "support/owned_page_window.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using core::Json;
using qualification::CanvasFraction;

// Three canvas nodes: one well inside the viewport, one a pixel too narrow
// and one scrolled partly above the top. Every pointer event a canvas sees
// is kept with its place and whether the browser made it.
constexpr const char* PAGE = R"(<!doctype html>
<html><head><style>
  body { margin: 0; overflow: hidden; }
  canvas { position: absolute; display: block; }
</style></head><body>
<div data-id="scribble-white"><canvas class="cp-paint-surface" width="300" height="200"
  style="left: 100px; top: 100px; width: 300px; height: 200px"></canvas></div>
<div data-id="scribble-narrow"><canvas class="cp-paint-surface" width="39" height="300"
  style="left: 500px; top: 100px; width: 39px; height: 300px"></canvas></div>
<div data-id="scribble-scrolled"><canvas class="cp-paint-surface" width="100" height="100"
  style="left: 600px; top: -20px; width: 100px; height: 100px"></canvas></div>
<script>
  window.seen = [];
  for (const canvas of document.querySelectorAll('canvas')) {
    for (const type of ['pointerdown', 'pointermove', 'pointerup']) {
      canvas.addEventListener(type, (e) => {
        window.seen.push({type: e.type, trusted: e.isTrusted, x: e.clientX, y: e.clientY,
                          node: canvas.parentElement.dataset.id});
      });
    }
  }
  window.ready = true;
</script></body></html>)";

std::string pointer_location() {
  std::string text;
  FILE* pipe = ::popen("timeout 60 xdotool getmouselocation 2>/dev/null", "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  return text;
}

// Waits (at most a minute) for the page to have run its script.
bool page_ready(OwnedWindowPointer& pointer) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    try {
      if (pointer.evaluate("window.ready === true", Clock::now() + std::chrono::seconds(5)) == true) return true;
    } catch (const Error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(NativeDrag, ThePageSeesTrustedPointerEventsAtTheSentPointsAndThePointerStays) {
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& response) { response.set_content(PAGE, "text/html"); });
  Json seen;
  std::string before;
  std::string after;
  bool ready = false;
  test::Outcome narrow;
  test::Outcome scrolled;
  test::Outcome missing;
  test::Outcome late;
  test::with_owned_page(server, [&](OwnedWindowPointer& pointer, const std::string&) {
    ready = page_ready(pointer);
    if (!ready) return;
    // Give the display a moment to settle the window's map.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = pointer_location();
    const CanvasFraction row[] = {{0.2, 0.3}, {0.3, 0.3}, {0.4, 0.3}, {0.5, 0.3}, {0.6, 0.3}, {0.7, 0.3}, {0.8, 0.3}};
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    EXPECT_EQ(test::outcome_of([&] { qualification::native_drag(pointer, "scribble-white", row, deadline); }),
              test::Outcome{});
    narrow = test::outcome_of([&] { qualification::native_drag(pointer, "scribble-narrow", row, deadline); });
    scrolled = test::outcome_of([&] { qualification::native_drag(pointer, "scribble-scrolled", row, deadline); });
    missing = test::outcome_of([&] { qualification::native_drag(pointer, "scribble-none", row, deadline); });
    late = test::outcome_of([&] { qualification::native_drag(pointer, "scribble-white", row, Clock::now()); });
    // Lets the page's event handlers run before reading what they kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen = pointer.evaluate("window.seen", Clock::now() + std::chrono::seconds(60));
    after = pointer_location();
  });

  ASSERT_TRUE(ready) << "the page did not load";
  const std::string outside = "Combined drawing canvas is not wholly inside its owned native viewport";
  EXPECT_EQ(narrow, (test::Outcome{"RuntimeError", outside}));
  EXPECT_EQ(scrolled, (test::Outcome{"RuntimeError", outside}));
  EXPECT_EQ(missing, (test::Outcome{"RuntimeError", outside}));
  EXPECT_EQ(late, (test::Outcome{"RuntimeError", "Native input exceeded its original deadline"}));
  // Only the one drag reached a canvas: a press, five moves and a release,
  // each trusted, at the canvas's (100, 100) plus the fractions of 300 by 200.
  Json expected = Json::array();
  for (int index = 0; index < 7; ++index) {
    const std::string type = index == 0 ? "pointerdown" : index == 6 ? "pointerup" : "pointermove";
    expected.push_back(
        {{"type", type}, {"trusted", true}, {"x", 160 + 30 * index}, {"y", 160}, {"node", "scribble-white"}});
  }
  // The page's records keep their members in no fixed order.
  EXPECT_EQ(nlohmann::json::parse(seen.dump()), nlohmann::json::parse(expected.dump())) << seen.dump();
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tessary::desktop
