// native_interface_zoom.hpp — the interface scale of the desktop window.
//
// The interface is scaled by the web view itself (its page zoom), never by
// zooming or transforming inside the document: the graph canvas needs the
// page's coordinates to match the pointer's. The launcher makes one
// controller with the stored `ui_scale_percent`, attaches it to the main
// window and applies the percent before the window is first shown and after
// every page load; the page reads and changes it through the script bridge
// (`NativeInterfaceZoomApi`, which offers only those two operations).
//
// Percents are whole multiples of 5 from 50 to 200. The zoom is changed
// only on the window's main thread: a caller there applies it at once; any
// other caller hands it over and waits at most 2 s. When that wait runs out
// the zoom counts as not applied (`available` false, the percent unchanged)
// and the handed-over step, should it run later, finds itself cancelled and
// changes nothing, so the state never claims a zoom the view does not show.
//
// Any thread may call any operation; the lock is never held while waiting
// for the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/json_text.hpp"

namespace tessary::desktop {

inline constexpr int INTERFACE_ZOOM_MIN = 50;
inline constexpr int INTERFACE_ZOOM_MAX = 200;
inline constexpr int INTERFACE_ZOOM_STEP = 5;
inline constexpr std::chrono::milliseconds INTERFACE_ZOOM_WAIT{2000};

// `value` as a percent: a JSON number, or text that reads as one (spaces
// around it allowed); anything else, or a number that is not finite, takes
// `fallback` (100 when that is not finite either). Clamped to 50..200, then
// rounded to the nearest multiple of 5, halves upwards.
int normalized_interface_zoom_percent(const core::Json& value, double fallback = 100.0);

// The main thread as the controller reaches it; empty members: the window's
// main loop (window/main_context.hpp).
struct InterfaceZoomThread {
  std::function<bool()> is_current{};
  // Queues a step on the main thread; raises when it cannot.
  std::function<void(std::function<void()>)> post{};
  std::chrono::milliseconds wait = INTERFACE_ZOOM_WAIT;
};

// Sets the view's zoom factor (1.0 = 100 %) on the main thread; false when
// there is no view to zoom.
using InterfaceZoomSetter = std::function<bool(double factor)>;

class NativeInterfaceZoomController {
 public:
  // `platform` empty: the running system's.
  explicit NativeInterfaceZoomController(const core::Json& initial_percent = 100, std::string platform = {},
                                         InterfaceZoomThread thread = {});

  NativeInterfaceZoomController& attach(InterfaceZoomSetter setter);
  int get_interface_zoom() const;
  // {available, platform, percent, min, max, step}.
  core::Json get_interface_zoom_state() const;
  // Applies the current percent (the window's before-show and loaded
  // events); whether it took effect.
  bool apply_initial();
  // Applies `value` (normalised with the current percent as fallback) and
  // answers the state afterwards.
  core::Json set_interface_zoom(const core::Json& value);

 private:
  bool apply(int percent);
  bool apply_now(int percent);

  std::string platform_;
  InterfaceZoomThread thread_;
  mutable std::mutex lock_;
  InterfaceZoomSetter setter_;
  int percent_;
  bool available_ = false;
};

// What the page may reach of the zoom: its two bridge operations.
class NativeInterfaceZoomApi {
 public:
  explicit NativeInterfaceZoomApi(NativeInterfaceZoomController& controller) : controller_(controller) {}
  core::Json get_interface_zoom_state() const { return controller_.get_interface_zoom_state(); }
  core::Json set_interface_zoom(const core::Json& value) { return controller_.set_interface_zoom(value); }

 private:
  NativeInterfaceZoomController& controller_;
};

}  // namespace tessary::desktop
