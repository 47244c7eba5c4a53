// close_window — asks an X window to close as a window manager does when its
// close button is pressed: the WM_DELETE_WINDOW message of the WM_PROTOCOLS
// protocol, sent to the window. With --destroy it destroys the window
// instead, as a misbehaving program (or `xkill`-like tool) can: the window's
// owner learns of it only from the server. The window tests run it (their
// own display has no window manager); it is a program of its own because
// Xlib's macros would clash with the test program's headers.
//   close_window [--destroy] <window id>   (exit 0 once the request is sent)
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

int main(int argc, char** argv) {
  const bool destroy = argc == 3 && std::strcmp(argv[1], "--destroy") == 0;
  if (argc != 2 && !destroy) return 2;
  const Window window = static_cast<Window>(std::strtoul(argv[argc - 1], nullptr, 10));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  if (destroy) {
    XDestroyWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const int sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);
  return sent ? 0 : 1;
}
