#include "desktop/window/internal/x_connection_guard.hpp"

#include <atomic>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "core/logging.hpp"

namespace tessary::desktop::internal {
namespace {

GdkDisplay* guarded_display = nullptr;
void (*lost_callback)() = nullptr;
std::atomic<bool> lost{false};
bool gone_window_noted = false;

// Ends the standing trap, says what it caught, and opens the next one. Runs
// on the main loop, between GDK's own traps, which are pushed and popped
// within one call.
gboolean collect_trapped_errors(gpointer) {
  if (lost.load()) return G_SOURCE_REMOVE;
  const int code = gdk_x11_display_error_trap_pop(guarded_display);
  if (code == BadWindow || code == BadDrawable) {
    if (!std::exchange(gone_window_noted, true)) {
      core::log_warning("A window of Kiv was destroyed by another program; the requests for it were ignored");
    }
  } else if (code != 0) {
    core::log_warning("An X request of Kiv's window failed (X error " + std::to_string(code) + "); it was ignored");
  }
  if (lost.load()) return G_SOURCE_REMOVE;
  gdk_x11_display_error_trap_push(guarded_display);
  return G_SOURCE_CONTINUE;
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
  guarded_display = display;
  lost_callback = on_lost;
  XSetIOErrorHandler(note_lost_connection);
  XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), keep_running, nullptr);
  // GDK hands an error outside every trap to its handler, which ends the
  // process; an error that lands while GDK traps one of its own requests
  // reaches that handler whatever was installed with XSetErrorHandler. A
  // standing outermost trap catches them all instead.
  gdk_x11_display_error_trap_push(display);
  g_timeout_add_seconds(1, collect_trapped_errors, nullptr);
}

bool x_connection_lost() noexcept { return lost.load(); }

}  // namespace tessary::desktop::internal
