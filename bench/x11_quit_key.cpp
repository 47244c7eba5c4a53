/*
 * Measures how long a window takes to disappear after a synthetic Ctrl+Q, over one X connection
 * held for the object's lifetime.
 */
#include "x11_quit_key.hpp"

#include <poll.h>

#include <chrono>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tessary::bench {

X11QuitKey::X11QuitKey() : display_(XOpenDisplay(nullptr)) {}

X11QuitKey::~X11QuitKey() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

// Needs connected() to be true, as the display goes to Xlib unchecked.
std::optional<double> X11QuitKey::close(unsigned long window) {
  using Clock = std::chrono::steady_clock;
  auto* display = static_cast<Display*>(display_);
  XSelectInput(display, window, StructureNotifyMask);
  // Dropped: what came before, such as the end of the last window, whose id
  // the X server may have handed to this one.
  XSync(display, True);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode q = XKeysymToKeycode(display, XK_q);
  // Taken before the keys are queued, so the result includes sending them.
  const Clock::time_point pressed = Clock::now();
  XTestFakeKeyEvent(display, control, True, 0);
  XTestFakeKeyEvent(display, q, True, 0);
  XTestFakeKeyEvent(display, q, False, 0);
  XTestFakeKeyEvent(display, control, False, 0);
  XFlush(display);
  const Clock::time_point deadline = pressed + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    // Drained before polling: events Xlib has already read into its queue no longer make the
    // socket readable.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if ((event.type == UnmapNotify || event.type == DestroyNotify) && event.xany.window == window) {
        return std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
      }
    }
    // Waking at least every 100 ms lets the loop recheck the deadline when no event arrives.
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    ::poll(&ready, 1, 100);
  }
  return std::nullopt;
}

}  // namespace tessary::bench
