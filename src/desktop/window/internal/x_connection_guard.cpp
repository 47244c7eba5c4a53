#include "desktop/window/internal/x_connection_guard.hpp"

#include <atomic>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "core/logging.hpp"

namespace tessary::desktop::internal {
namespace {

XErrorHandler gdk_error_handler = nullptr;
void (*lost_callback)() = nullptr;
std::atomic<bool> lost{false};
bool gone_window_noted = false;

int tolerate_gone_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    if (!std::exchange(gone_window_noted, true)) {
      core::log_warning("A window of Kiv was destroyed by another program; the requests for it were ignored");
    }
    return 0;
  }
  return gdk_error_handler != nullptr ? gdk_error_handler(display, error) : 0;
}

int note_lost_connection(Display*) {
  if (!lost.exchange(true)) {
    core::log_error("Kiv lost its connection to the display");
    if (lost_callback != nullptr) lost_callback();
  }
  return 0;
}

// Returning lets the call that found the connection broken fail instead of
// ending the process.
void keep_running(Display*, void*) {}

}  // namespace

void guard_x_connection(void (*on_lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  lost_callback = on_lost;
  gdk_error_handler = XSetErrorHandler(tolerate_gone_windows);
  XSetIOErrorHandler(note_lost_connection);
  XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), keep_running, nullptr);
}

bool x_connection_lost() noexcept { return lost.load(); }

}  // namespace tessary::desktop::internal
