// x_connection_guard.hpp — the window module's X connection, kept from
// ending the process the way GDK's own handlers would.
//
// GDK ends the process (exit 1, without the ordered stop) on any X error it
// has not trapped, and on a lost connection. A window that another client
// destroyed (XDestroyWindow) makes the requests still on their way for it,
// and for the web view's windows inside it, fail with BadWindow or
// BadDrawable, though nothing else is wrong: GDK then sees the window's
// DestroyNotify, the widget is destroyed and the window's session ends as
// after a close, in order. A standing outermost GDK error trap catches every
// X error no inner trap claims; once a second the trap is read and opened
// again: a gone window's errors are noted once, any other is logged, and
// none ends the process.
//
// A lost connection (the X server ended, the connection broke) cannot be
// used again: `on_lost` is called (it stops the loop), the failing call
// returns instead of ending the process, and `x_connection_lost` answers
// true from then on, so that no dialog is shown on it and the program stops
// in order without the display. Xlib calls the handlers on the thread whose
// call failed: the main thread, which alone uses the display.
//
// Its own file: Xlib's macros (None, Status, Bool) stay out of the module's
// other sources.
#pragma once

namespace tessary::desktop::internal {

// Installs the handlers over GDK's once the default display is open; does
// nothing on a display that is not X11.
void guard_x_connection(void (*on_lost)());
bool x_connection_lost() noexcept;

}  // namespace tessary::desktop::internal
