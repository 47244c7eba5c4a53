// window_module.hpp — the table of the window module, "libtessary_window.so"
// (desktop_window.hpp says why it is a module). The module is built by the
// same compiler from the same headers, so C++ types cross as they are; it
// links GTK and WebKitGTK and nothing of ours: the page bridge's operations
// run in the program, reached through the function it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/window/desktop_window.hpp"

namespace tessary::desktop::internal {

// What a window's bridge handler needs from the program.
struct BridgeEndpoint {
  std::string handler_name;  // the message handler's name
  std::string script;        // defines the page's object at document start
  // Runs one call's message on the calling thread (a bridge worker) and
  // answers the answer's JSON text; raises with the page's refusal.
  std::function<std::string(std::string_view message)> call;
};

class WindowModule {
 public:
  virtual bool open_display() const = 0;
  virtual std::unique_ptr<DesktopWindow> open_window(DesktopWindowOptions options, DesktopWindowEvents events,
                                                     BridgeEndpoint bridge) const = 0;
  virtual void run_loop() const = 0;
  virtual void stop_loop() const = 0;
  virtual std::unique_ptr<StopSignalSource::Watch> watch_stop_signals(std::function<void(int)> on_signal) const = 0;
  virtual void show_message(std::string_view message, bool informational) const = 0;

 protected:
  ~WindowModule() = default;
};

inline constexpr std::string_view WINDOW_MODULE_FILE = "libtessary_window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "tessary_window_module";

}  // namespace tessary::desktop::internal
