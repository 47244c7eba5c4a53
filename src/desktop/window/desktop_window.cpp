/*
 * Forwards window calls to a function table taken from a separately loaded program module.
 * `open_display` has to succeed first: until then calls that need a window throw, while those that
 * stop, cancel or withdraw something return quietly.
 */
#include "desktop/window/desktop_window.hpp"

#include <atomic>

#include "core/error.hpp"
#include "core/program_module.hpp"
#include "desktop/window/internal/window_module.hpp"
#include "desktop/window/main_context.hpp"

namespace tessary::desktop {
namespace {

std::atomic<bool> display_is_open{false};

const internal::WindowModule& window_module() {
  // Built on the first call and kept for the whole process, so a launch that never opens a display
  // never touches the module.
  static core::ProgramModule module(internal::WINDOW_MODULE_FILE, internal::WINDOW_MODULE_ENTRY);
  return module.table<internal::WindowModule>("Kiv's window is unavailable");
}

// Only once the display is open is the module known to be loaded.
const internal::WindowModule& opened_module() {
  if (!display_is_open) throw RuntimeError("Kiv could not connect to a display.");
  return window_module();
}

}  // namespace

bool open_display() {
  if (display_is_open) return true;
  // A failure leaves the flag unset, so a later call tries again. The flag is set last, after the
  // calling thread was adopted for the main loop, so whoever reads true finds the dispatcher
  // ready.
  if (!window_module().open_display()) return false;
  MainContextDispatcher::adopt_current_thread();
  display_is_open = true;
  return true;
}

bool display_open() noexcept { return display_is_open; }

std::unique_ptr<DesktopWindow> open_desktop_window(DesktopWindowOptions options, DesktopWindowEvents events,
                                                   PageBridge bridge) {
  const internal::WindowModule& module = opened_module();
  return module.open_window(std::move(options), std::move(events),
                            {.handler_name = std::string(BRIDGE_HANDLER_NAME),
                             .script = std::string(page_bridge_script()),
                             .operations = std::move(bridge)});
}

std::shared_ptr<server::NativeDesktop> window_native_desktop() { return opened_module().native_desktop(); }

void shut_down_window_evaluations() noexcept {
  // Tests the flag instead of using `opened_module`, whose exception would end the program when
  // thrown out of a noexcept function.
  if (display_is_open) window_module().shut_down_evaluations();
}

void run_window_loop() { opened_module().run_loop(); }

void stop_window_loop() noexcept {
  if (display_is_open) window_module().stop_loop();
}

void show_message_dialog(std::string_view message, bool informational) {
  opened_module().show_message(message, informational);
}

bool ask_close_question(const std::string& message, const std::string& close_label, const std::string& keep_label,
                        std::function<bool()> withdrawn) {
  return opened_module().ask_close(message, close_label, keep_label, std::move(withdrawn));
}

void withdraw_close_questions() {
  if (display_is_open) window_module().withdraw_close_questions();
}

void cancel_file_dialogs() noexcept {
  if (display_is_open) window_module().cancel_file_dialogs();
}

StopSignalSource::StopSignalSource(std::function<void(int)> on_signal)
    : watch_(opened_module().watch_stop_signals(std::move(on_signal))) {}

StopSignalSource::~StopSignalSource() = default;

}  // namespace tessary::desktop
