// native_drag.hpp — a left-button drag delivered to a node's paint canvas as
// input of the application's own window.
//
// The drawing checks must prove that strokes reach the page through the
// browser's trusted pointer path, exactly as a user's mouse does: no
// script-made event stands in, the system pointer does not move and no other
// application is touched. The window library delivers each step to its own
// web view (on Linux, GDK button and motion events handed to GTK's dispatch
// on the main thread: "owned-gtk-events"); this library only declares what
// it needs of that window (`NativePointerWindow`), since the window's
// toolkit stays out of the program until a window is shown.
//
// `native_drag`:
//   1. reads the bounds of the node's paint canvas ("canvas.cp-paint-surface"
//      inside the canvas node whose data id is the node id) and the
//      viewport's size; the canvas must exist, be at least 40 by 40 and lie
//      wholly inside the viewport, else "Combined drawing canvas is not
//      wholly inside its owned native viewport" before any event is sent;
//   2. sends the first point as the button press, the last as the release
//      and every other as a motion with the button held, 40 ms apart; each
//      step waits for the main thread at most min(2 s, the time left).
// Any step past the deadline fails with "Native input exceeded its original
// deadline"; a step the window could not deliver with the window's own
// message.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::qualification {

inline constexpr std::string_view NATIVE_INPUT = "owned-gtk-events";
inline constexpr double MIN_DRAG_CANVAS = 40.0;
inline constexpr std::chrono::milliseconds DRAG_STEP_PAUSE{40};
inline constexpr std::chrono::milliseconds MAX_POINTER_STEP_WAIT{2000};

enum class PointerPhase { press, motion, release };

// A point as fractions of the canvas's width and height.
struct CanvasFraction {
  double u = 0;
  double v = 0;
};

// A point in the page's viewport units.
struct ViewportPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ViewportPoint&) const = default;
};

// What the drag needs of the application's window. Called from the check's
// own thread, never the window's main thread.
class NativePointerWindow {
 public:
  virtual ~NativePointerWindow() = default;
  // Runs `script` (an expression) in the page and answers its value; raises
  // when the page cannot answer before `deadline`.
  virtual core::Json evaluate(const std::string& script, std::chrono::steady_clock::time_point deadline) = 0;
  // Delivers one left-button step at `point` to the window's own web view,
  // waiting for the main thread at most until `wait_until`; raises with its
  // own message when the step was not delivered.
  virtual void send_pointer(PointerPhase phase, ViewportPoint point,
                            std::chrono::steady_clock::time_point wait_until) = 0;
};

// The page expression giving {x, y, width, height, viewport_width,
// viewport_height} of the node's paint canvas, or null.
std::string paint_canvas_bounds_script(std::string_view node_id);

// The viewport points of `points` on the canvas `bounds` (the script's
// answer); raises when the canvas is missing, too small or not wholly shown.
std::vector<ViewportPoint> drag_points(const core::Json& bounds, std::span<const CanvasFraction> points);

// Performs the drag (at least two points).
void native_drag(NativePointerWindow& window, std::string_view node_id, std::span<const CanvasFraction> points,
                 std::chrono::steady_clock::time_point deadline);

}  // namespace tessary::qualification
