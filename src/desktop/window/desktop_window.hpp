// desktop_window.hpp — the program's native windows: GTK 3 with a WebKitGTK
// web view.
//
// GTK and WebKitGTK (and GStreamer behind WebKit, over a hundred shared
// libraries) live in the module "libtessary_window.so" beside the program
// (core/program_module.hpp), opened by `open_display` when a launch is to
// show a window; a `--no-window` launch never maps them, and no header here
// includes them. The rest of the program drives windows through the
// interface below.
//
// One window shows pages of one trusted origin (the local service,
// "http://127.0.0.1:<port>"): a navigation anywhere else is ignored, the page
// can open no other window (`window.open` and links to new windows give
// nothing), and only a document of that origin reaches the script bridge
// (page_bridge.hpp). The web view keeps its cookies and storage in the
// given folder (the caller creates it, 0700), with developer tools off.
//
// Threads: every call here happens on the main thread, the one that opened
// the display and runs the loop; another thread posts its work through
// `MainContextDispatcher` (main_context.hpp). Events arrive on the main
// thread too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "desktop/window/page_bridge.hpp"
#include "desktop/window_evaluation.hpp"

namespace tessary::server {
class NativeDesktop;
}  // namespace tessary::server
namespace tessary::sources {
class SourceTrustStore;
class LiveMediaFolders;
}  // namespace tessary::sources

namespace tessary::desktop {

// The program's stores a window's own services use: the choosers approve
// chosen files as linked sources (and may grant a live media folder), the
// media hand-off approves dropped and pasted files. They outlive the window.
struct NativeWindowStores {
  sources::SourceTrustStore* source_trust = nullptr;
  sources::LiveMediaFolders* live_media_folders = nullptr;
};

struct DesktopWindowOptions {
  std::string title = "Kiv";
  std::string url;             // the first address shown
  std::string trusted_origin;  // "http://127.0.0.1:<port>", no trailing "/"
  int width = 1540;
  int height = 980;
  int min_width = 1040;
  int min_height = 720;
  bool maximized = true;
  // False: the window is built and starts loading, but stays hidden until
  // `show` (its web processes start early).
  bool shown = true;
  std::filesystem::path storage_folder;  // cookies and site storage
};

// What the window tells its owner. Every member may be left empty.
struct DesktopWindowEvents {
  std::function<void()> before_show;
  std::function<void(const std::string& uri)> load_started;
  std::function<void(const std::string& uri)> loaded;
  // "crashed", "exceeded_memory_limit" or "terminated_by_api".
  std::function<void(std::string_view reason)> web_process_terminated;
  // The user asked to close the window: true keeps it open.
  std::function<bool()> close_requested;
  std::function<void()> destroyed;
};

// One step of a left-button drag handed to the web view.
enum class PointerStep { press, motion, release };

// Answer of a script: its value as JSON text, or the error's message.
struct ScriptOutcome {
  std::optional<std::string> json;
  std::optional<std::string> error;
};

class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // Shows a window opened hidden (`before_show` comes first); once only.
  virtual void show() = 0;
  virtual void load_url(const std::string& url) = 0;
  // Runs `script` in the page's main world; `done` gets its value as JSON.
  virtual void evaluate_script(const std::string& script, std::function<void(ScriptOutcome)> done) = 0;
  // Runs `function_body` as the body of an async function in the page's main
  // world; `done` gets the awaited value as JSON, or the error's message.
  virtual void call_script(const std::string& function_body, std::function<void(ScriptOutcome)> done) = 0;
  // Writes the toplevel window as it is on the display (its frame's
  // content, not the screen, so no other program is recorded) as a PNG
  // file. X11 only: elsewhere `done` gets the reason it cannot.
  virtual void capture_window_png(const std::filesystem::path& path,
                                  std::function<void(std::optional<std::string>)> done) = 0;
  // Writes what the web view shows as a PNG file; `done` gets the error's
  // message, or nothing on success.
  virtual void capture_png(const std::filesystem::path& path, std::function<void(std::optional<std::string>)> done) = 0;
  // Hands the web view one left-button step at (x, y) in the page's viewport
  // units, as the toolkit delivers the pointer's own events: the page sees
  // trusted pointer events, and the system pointer does not move. False when
  // the view is closed or not yet realised.
  virtual bool send_pointer(PointerStep step, double x, double y) = 0;
  // Closes the window without asking (`close_requested` is not called).
  virtual void destroy() = 0;
  virtual bool destroyed() const noexcept = 0;
  virtual std::string current_uri() const = 0;
  // Starts the window's choosers and media hand-off over the program's
  // stores, once they exist: until then the page's calls to them answer
  // that they are unavailable. Once only.
  virtual void attach_native_services(NativeWindowStores stores) = 0;
  // The web view's page zoom (1.0: 100 %); false when the view is gone.
  virtual bool set_zoom_factor(double factor) = 0;
  // Brings the window forward (restored when minimised). Main thread only.
  virtual void present() = 0;
  // Asks to close the window as its close button does (`close_requested`
  // is called). Main thread only.
  virtual void request_close() = 0;
  // Calls page functions of this window through its close-aware evaluation
  // (window_evaluation.hpp): the body of an async function whose one
  // parameter `args` holds the arguments. Each call starts at once and its
  // answer goes straight to the caller's `done`. The caller may outlive the
  // window; it then fails at once.
  virtual PageFunctionCaller page_function_caller() = 0;
};

// Opens the window module and the default display, and makes the calling
// thread the windows' main thread. False when no display can be reached;
// RuntimeError when the module cannot be loaded.
bool open_display();
bool display_open() noexcept;

// Builds and shows a window and starts loading `options.url`; `bridge`
// answers its page's calls. Needs the display open.
std::unique_ptr<DesktopWindow> open_desktop_window(DesktopWindowOptions options, DesktopWindowEvents events,
                                                   PageBridge bridge);

// The choosers and the file manager, as the service's routes call them: GTK
// dialogs transient for the window shown. Needs the display open.
std::shared_ptr<server::NativeDesktop> window_native_desktop();

// Page evaluations fail at once from here on (window_evaluation.hpp): the
// launcher calls it once its window loop has returned.
void shut_down_window_evaluations() noexcept;

// Runs the main loop until `stop_window_loop`. Main thread only.
void run_window_loop();
void stop_window_loop() noexcept;

// Shows a modal message titled "Kiv" and waits until the user dismisses it.
void show_message_dialog(std::string_view message, bool informational);

// Asks "Close Kiv?" in a dialog titled "Kiv" with `message` beneath, over
// the window shown: the keep button first, the default and the answer to
// Escape; true when the close button was chosen. Any thread: another
// thread's question is shown on the main thread and waited for. When
// `withdrawn` answers true there, just before the dialog would come up, it
// does not come up (false).
bool ask_close_question(const std::string& message, const std::string& close_label, const std::string& keep_label,
                        std::function<bool()> withdrawn = {});
// Answers every close question open now with its keep button. Any thread.
void withdraw_close_questions();
// Closes every file chooser and Save dialog open now (the page's and the
// routes'), answered as cancelled: a modal dialog would keep the window from
// closing. Main thread only; nothing without the display.
void cancel_file_dialogs() noexcept;

// Reads SIGINT, SIGTERM and SIGHUP (already blocked in every thread) on the main
// loop through a signalfd and calls `on_signal` with the number there.
// Raises RuntimeError when the descriptor cannot be made.
class StopSignalSource {
 public:
  explicit StopSignalSource(std::function<void(int)> on_signal);
  ~StopSignalSource();
  StopSignalSource(const StopSignalSource&) = delete;
  StopSignalSource& operator=(const StopSignalSource&) = delete;

  class Watch {
   public:
    virtual ~Watch() = default;
  };

 private:
  std::unique_ptr<Watch> watch_;
};

}  // namespace tessary::desktop
