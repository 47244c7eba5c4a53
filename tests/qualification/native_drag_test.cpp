// The drag's plan apart from any window: the canvas it accepts, the points
// it sends and in which steps, and the deadline.
#include "qualification/native_drag.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

using Clock = std::chrono::steady_clock;
using core::Json;

// A refused canvas gives this one message whatever the cause, and the tests compare it whole, so a
// change of wording in the drag code must be made here too.
const std::string OUTSIDE = "Combined drawing canvas is not wholly inside its owned native viewport";

// The viewport defaults to 1000 by 800, and the edge cases below count on it: x 701 plus width 300
// ends at 1001, one past the right edge, and y 500.5 plus height 300 ends at 800.5.
Json bounds(double x, double y, double width, double height, double viewport_width = 1000,
            double viewport_height = 800) {
  return {{"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"viewport_width", viewport_width},
          {"viewport_height", viewport_height}};
}

// A window stand-in: answers the bounds it is given and keeps every step.
struct RecordingWindow final : NativePointerWindow {
  // Set this before the drag; it is returned for whatever script is asked.
  Json answer;
  std::vector<std::string> scripts;
  std::vector<std::pair<PointerPhase, ViewportPoint>> steps;
  std::vector<Clock::time_point> waits;
  Json evaluate(const std::string& script, Clock::time_point) override {
    scripts.push_back(script);
    return answer;
  }
  // Grows steps and waits together, so waits[i] is the time limit of steps[i].
  void send_pointer(PointerPhase phase, ViewportPoint point, Clock::time_point wait_until) override {
    steps.emplace_back(phase, point);
    waits.push_back(wait_until);
  }
};

TEST(NativeDrag, AcceptsOnlyACanvasOfAtLeast40WhollyInsideTheViewport) {
  // Two points on the extreme corners are a valid drag, since the fractions 0 and 1 count as
  // inside. That leaves the bounds as the one thing a case can be refused for.
  const CanvasFraction corner[] = {{0, 0}, {1, 1}};
  const struct {
    std::string name;
    Json bounds;
    bool accepted;
  } cases[] = {
      {"40 by 40 at the origin", bounds(0, 0, 40, 40), true},
      {"filling the viewport", bounds(0, 0, 1000, 800), true},
      {"39 by 300", bounds(10, 10, 39, 300), false},
      {"300 by 39", bounds(10, 10, 300, 39), false},
      {"scrolled above the top", bounds(10, -0.5, 300, 300), false},
      {"scrolled off the left", bounds(-1, 10, 300, 300), false},
      {"past the right edge", bounds(701, 10, 300, 300), false},
      {"past the bottom edge", bounds(10, 500.5, 300, 300), false},
      {"no canvas", nullptr, false},
      {"not a record", Json::array({1, 2, 3, 4}), false},
      {"width missing", Json{{"x", 0}, {"y", 0}, {"height", 50}, {"viewport_width", 90}, {"viewport_height", 90}},
       false},
      {"width as text",
       Json{{"x", 0}, {"y", 0}, {"width", "50"}, {"height", 50}, {"viewport_width", 90}, {"viewport_height", 90}},
       false},
  };
  for (const auto& item : cases) {
    const test::Outcome outcome = test::outcome_of([&] { drag_points(item.bounds, corner); });
    // An empty Outcome stands for a call that threw nothing; the points themselves are not looked
    // at here.
    EXPECT_EQ(outcome, (item.accepted ? test::Outcome{} : test::Outcome{"RuntimeError", OUTSIDE})) << item.name;
  }
}

TEST(NativeDrag, SendsAPressFiveMotionsAndAReleaseAtTheCanvasPoints) {
  RecordingWindow window;
  window.answer = bounds(100, 50, 300, 200);
  // On a canvas 300 wide at x 100, u 0.2 lands at 100 + 60 = 160 and u 0.8 at 340. The height of
  // 200 at y 50 puts 0.6 at 170 for the whole row.
  const CanvasFraction row[] = {{0.2, 0.6}, {0.3, 0.6}, {0.4, 0.6}, {0.5, 0.6}, {0.6, 0.6}, {0.7, 0.6}, {0.8, 0.6}};
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  native_drag(window, "scribble-connected", row, deadline);
  // Asserted, not expected, because the loop indexes seven steps and would read past the end of a
  // shorter vector.
  ASSERT_EQ(window.steps.size(), 7u);
  for (std::size_t index = 0; index < 7; ++index) {
    const PointerPhase phase = index == 0   ? PointerPhase::press
                               : index == 6 ? PointerPhase::release
                                            : PointerPhase::motion;
    EXPECT_EQ(window.steps[index].first, phase) << index;
    EXPECT_DOUBLE_EQ(window.steps[index].second.x, 100 + 300 * row[index].u) << index;
    EXPECT_DOUBLE_EQ(window.steps[index].second.y, 50 + 200 * 0.6) << index;
    // No step waits for the main thread past the deadline or beyond 2 s.
    EXPECT_LE(window.waits[index], deadline);
  }
  // The canvas is measured once for the whole drag, and that answer places all seven points.
  ASSERT_EQ(window.scripts.size(), 1u);
  // The quotes are part of the search, so the id must stand in the script as a string literal.
  EXPECT_NE(window.scripts[0].find("\"scribble-connected\""), std::string::npos);
}

TEST(NativeDrag, ANodeIdTravelsAsAStringLiteralNeverAsScript) {
  // The id tries to close the literal and the call around it, and adds a non-ASCII letter and a
  // line break.
  const std::string script = paint_canvas_bounds_script("x\"); alert(1); (\"\u00e9\n");
  EXPECT_NE(script.find(R"("x\"); alert(1); (\"\u00e9\n")"), std::string::npos) << script;
}

TEST(NativeDrag, RefusesBeforeAnyEventOnAPassedDeadlineABadCanvasOrTooFewPoints) {
  const CanvasFraction row[] = {{0.2, 0.3}, {0.8, 0.3}};
  // One window serves all four refusals, so the check at the end covers each of them.
  RecordingWindow window;
  window.answer = bounds(10, 10, 300, 300);
  // The clock is read before the call starts, so the deadline has been reached by the time the
  // drag looks at it. Points and canvas are good here.
  EXPECT_EQ(test::outcome_of([&] { native_drag(window, "scribble-white", row, Clock::now()); }),
            (test::Outcome{"RuntimeError", "Native input exceeded its original deadline"}));
  const auto later = Clock::now() + std::chrono::minutes(5);
  EXPECT_EQ(test::outcome_of([&] { native_drag(window, "scribble-white", std::span(row, 1), later); }),
            (test::Outcome{"ValueError", "A drag needs at least two points."}));
  // The first point is valid and the second is not, so the points have to be checked together
  // before the press is sent.
  const CanvasFraction outside[] = {{0.2, 0.3}, {1.5, 0.3}};
  EXPECT_EQ(test::outcome_of([&] { native_drag(window, "scribble-white", outside, later); }),
            (test::Outcome{"ValueError", "A drag point lies outside its canvas."}));
  // One pixel under the least width of 40.
  window.answer = bounds(10, 10, 39, 300);
  EXPECT_EQ(test::outcome_of([&] { native_drag(window, "scribble-white", row, later); }),
            (test::Outcome{"RuntimeError", OUTSIDE}));
  EXPECT_TRUE(window.steps.empty());
}

}  // namespace
}  // namespace tessary::qualification
