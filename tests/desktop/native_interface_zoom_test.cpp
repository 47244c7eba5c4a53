// The interface zoom: percents normalised, the zoom applied only where the
// window lives, and a hand-over that ran out never applied afterwards.
#include "desktop/native_interface_zoom.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::desktop::native_interface_zoom_test {

using core::Json;

TEST(InterfaceZoom, PercentsAreClampedAndRoundedToSteps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json value;
    double fallback;
    int percent;
  };
  const Case cases[] = {
      {37, 100, 50},       {203, 100, 200},   {102.5, 100, 105},       {102.4, 100, 100}, {100, 100, 100},
      {" 150 ", 100, 150}, {"150", 100, 150}, {"NaN", 125, 125},       {"inf", 125, 125}, {"abc", 125, 125},
      {true, 125, 125},    {nullptr, 90, 90}, {Json::array(), 80, 80}, {"NaN", nan, 100}, {-1e300, 100, 50},
      {1e300, 100, 200},   {52.5, 100, 55},   {47.4, 100, 50},         {197.6, 100, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized_interface_zoom_percent(c.value, c.fallback), c.percent) << c.value.dump();
  }
  // The constructor falls back to 100.
  EXPECT_EQ(NativeInterfaceZoomController("NaN", "linux").get_interface_zoom(), 100);
}

// A main thread of the test's own: `on_it` says whether the caller is it.
struct ScriptedThread {
  bool on_it = true;
  std::mutex lock;
  std::deque<std::function<void()>> posted;
  InterfaceZoomThread thread(std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
    return {.is_current = [this] { return on_it; },
            .post =
                [this](std::function<void()> step) {
                  std::lock_guard hold(lock);
                  posted.push_back(std::move(step));
                },
            .wait = wait};
  }
  void run_posted() {
    std::deque<std::function<void()>> steps;
    {
      std::lock_guard hold(lock);
      steps.swap(posted);
    }
    for (auto& step : steps) step();
  }
};

TEST(InterfaceZoom, AppliesOnTheWindowsThreadAndReportsOnlyWhatTookEffect) {
  ScriptedThread main;
  NativeInterfaceZoomController zoom(125, "linux", main.thread());
  // Not attached: nothing applied, the percent kept.
  EXPECT_EQ(zoom.set_interface_zoom(150), Json::parse(R"({"available": false, "platform": "linux", "percent": 125,
                                                          "min": 50, "max": 200, "step": 5})"));
  std::vector<double> factors;
  bool view_present = true;
  zoom.attach([&](double factor) {
    factors.push_back(factor);
    return view_present;
  });
  EXPECT_TRUE(zoom.apply_initial());
  EXPECT_EQ(zoom.set_interface_zoom("102.5")["percent"], 105);
  EXPECT_EQ(zoom.get_interface_zoom_state()["available"], true);
  // A value that is no number keeps the current percent.
  EXPECT_EQ(zoom.set_interface_zoom("NaN")["percent"], 105);
  EXPECT_EQ(factors, (std::vector<double>{1.25, 1.05, 1.05}));
  // The view is gone: the state says so and keeps the last percent shown.
  view_present = false;
  const Json state = zoom.set_interface_zoom(200);
  EXPECT_EQ(state["percent"], 105);
  EXPECT_EQ(state["available"], false);
}

TEST(InterfaceZoom, AHandOverThatRanOutIsNeverAppliedLater) {
  ScriptedThread main;
  main.on_it = false;
  NativeInterfaceZoomController zoom(100, "linux", main.thread());
  std::vector<double> factors;
  zoom.attach([&](double factor) {
    factors.push_back(factor);
    return true;
  });
  // Nobody runs the main thread within the wait.
  const Json state = zoom.set_interface_zoom(180);
  EXPECT_EQ(state["percent"], 100);
  EXPECT_EQ(state["available"], false);
  // The step runs late: it finds itself cancelled and leaves the view alone.
  main.run_posted();
  EXPECT_TRUE(factors.empty());
  EXPECT_EQ(zoom.get_interface_zoom(), 100);

  // A main thread that answers in time applies it.
  std::atomic<bool> stop = false;
  std::thread runner([&] {
    while (!stop) {
      main.run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  NativeInterfaceZoomController answered(100, "linux", main.thread(std::chrono::seconds(60)));
  answered.attach([&](double factor) {
    factors.push_back(factor);
    return true;
  });
  EXPECT_EQ(answered.set_interface_zoom(180)["percent"], 180);
  stop = true;
  runner.join();
  EXPECT_EQ(factors, std::vector<double>{1.8});
}

TEST(InterfaceZoom, OtherSystemsReportTheZoomUnsupported) {
  ScriptedThread main;
  NativeInterfaceZoomController zoom(150, "darwin", main.thread());
  zoom.attach([](double) { return true; });
  EXPECT_FALSE(zoom.apply_initial());
  EXPECT_EQ(zoom.get_interface_zoom_state(), Json::parse(R"({"available": false, "platform": "unsupported",
                                                              "percent": 150, "min": 50, "max": 200, "step": 5})"));
}

}  // namespace tessary::desktop::native_interface_zoom_test
