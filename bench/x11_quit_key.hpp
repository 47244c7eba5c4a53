// x11_quit_key.hpp — Ctrl+Q sent to a window through XTest, as a keyboard
// sends it, timed until the window is unmapped. Kept apart from the
// benchmarks' other headers: Xlib's macros (Success, None, Bool) clash with
// cpp-httplib's names.
#pragma once

#include <optional>

namespace tessary::bench {

class X11QuitKey {
 public:
  X11QuitKey();  // connects to $DISPLAY
  ~X11QuitKey();
  X11QuitKey(const X11QuitKey&) = delete;
  X11QuitKey& operator=(const X11QuitKey&) = delete;

  bool connected() const noexcept { return display_ != nullptr; }
  // Ctrl+Q to the focused `window`, and the milliseconds until it is
  // unmapped (nothing after 60 s).
  std::optional<double> close(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace tessary::bench
