// window_module.hpp — the table of the window module, "libtessary_window.so"
// (desktop_window.hpp says why it is a module). The module is built by the
// same compiler from the same headers, so C++ types cross as they are. It
// links GTK and WebKitGTK, and its own copy of what its GTK code needs of
// ours (the choosers, the media hand-off, the web view's guards, with the
// libraries under them), every symbol of those kept inside it: what holds
// state across the program (the stores, the settings) is the program's,
// reached through the references it is handed, and the few flags the module
// keeps for itself (the evaluations' shutdown) are set through this table.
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
  // The program's operations; the module adds the window's own (the
  // choosers and the media hand-off) before the first call.
  PageBridge operations;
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
  virtual bool ask_close(const std::string& message, const std::string& close_label, const std::string& keep_label,
                         std::function<bool()> withdrawn) const = 0;
  virtual void withdraw_close_questions() const = 0;
  // Closes the choosers and Save dialogs open now as cancelled (main thread).
  virtual void cancel_file_dialogs() const = 0;
  // The choosers and file manager of the windows made here.
  virtual std::shared_ptr<server::NativeDesktop> native_desktop() const = 0;
  // The module's own evaluation shutdown (window_evaluation.hpp).
  virtual void shut_down_evaluations() const = 0;

 protected:
  ~WindowModule() = default;
};

inline constexpr std::string_view WINDOW_MODULE_FILE = "libtessary_window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "tessary_window_module";

}  // namespace tessary::desktop::internal
