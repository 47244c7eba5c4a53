// owned_window_pointer.hpp — the window side of the qualification drag
// (qualification/native_drag.hpp): page evaluations and left-button steps
// carried to the window's main thread, each wait bounded.
//
// A step is made on the main thread as the toolkit's own button or motion
// event for the web view (`DesktopWindow::send_pointer`); the calling thread
// waits for it at most until the time it is given. A step that could not be
// delivered fails with "Owned GTK pointer event did not complete"; an
// evaluation the page did not answer in time with "Owned window page
// evaluation did not complete". The window object must outlive this one; a
// window closed meanwhile refuses every later call.
//
// `evaluate_async` runs an asynchronous function body in the page with named
// arguments (embedded as JSON, every character beyond ASCII escaped, never
// spliced as code) and answers the values its completion gave by
// `wait_until`: one, or none when it did not finish in time or failed.
#pragma once

#include <vector>

#include "desktop/window/desktop_window.hpp"
#include "qualification/native_drag.hpp"

namespace tessary::desktop {

class OwnedWindowPointer final : public qualification::NativePointerWindow {
 public:
  explicit OwnedWindowPointer(DesktopWindow& window) : window_(window) {}
  core::Json evaluate(const std::string& script, std::chrono::steady_clock::time_point deadline) override;
  void send_pointer(qualification::PointerPhase phase, qualification::ViewportPoint point,
                    std::chrono::steady_clock::time_point wait_until) override;
  std::vector<core::Json> evaluate_async(const std::string& function_body, const core::Json& arguments,
                                         std::chrono::steady_clock::time_point wait_until);

 private:
  DesktopWindow& window_;
};

}  // namespace tessary::desktop
