// main_window.hpp — the program's main window session.
//
// The window is shown only once the service answers, but it is built, hidden,
// as soon as the port is claimed: its web processes start while the service
// does, and its first request (the bootstrap address
// `<base>/session/bootstrap#<secret>`, which trades the secret once for the
// session cookie) waits on the claimed port until the server takes it. The
// readiness wait runs on a thread of its own meanwhile, with the main loop
// turning. Once shown, the loop runs until the window is gone: closed by the
// user, or by SIGINT / SIGTERM / SIGHUP, which the loop reads and which close the
// window as a close would. A session that ends before it was shown destroys
// its window unseen.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/desktop_close_review.hpp"
#include "desktop/native_interface_zoom.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/page_bridge.hpp"

namespace tessary::desktop {

inline constexpr std::string_view WEBVIEW_STORAGE_NAME = "WebView";

struct MainWindowLaunch {
  std::string base_url;       // "http://127.0.0.1:<port>"
  std::string first_address;  // where the window starts
  std::filesystem::path storage_folder;
  // Every finished load of the window, on the main thread; may be empty.
  std::function<void(const std::string& uri)> loaded;
};

class MainWindowSession {
 public:
  // Builds the hidden window and starts its first load. Raises when the
  // window cannot be made. Main thread only, with the display open.
  MainWindowSession(MainWindowLaunch launch, PageBridge bridge);
  ~MainWindowSession();
  MainWindowSession(const MainWindowSession&) = delete;
  MainWindowSession& operator=(const MainWindowSession&) = delete;

  // Runs `wait` on a thread of its own while the main loop turns, and raises
  // what it raised.
  void await(const std::function<void()>& wait);
  // Starts the window's choosers and media hand-off (DesktopWindow's
  // `attach_native_services`) once the service has built its stores.
  // Applies the stored interface scale from here on (before the window is
  // shown and after every load).
  void attach_native_services(NativeWindowStores stores, int ui_scale_percent = 100);
  // Reviews every close from here on (desktop_close_review.hpp): the close
  // button, Ctrl+Q and the stop signals. `record` journals a category.
  void install_close_review(jobs::JobQueue& jobs, creative::TimelineExportJobs* export_jobs,
                            std::function<void(std::string_view category)> record);
  // The guard, once installed; it outlives the window.
  const DesktopCloseGuard* close_guard() const;
  // Brings the window forward. Main thread only.
  void present();
  // Shows the window and returns when it has been destroyed.
  void run();
  // The window itself, for what drives it on the main thread; null once
  // `run` returned.
  DesktopWindow* window() noexcept { return window_.get(); }

 private:
  struct ZoomSlot;
  struct CloseSlot;

  MainWindowLaunch launch_;
  int reloads_ = 0;
  std::shared_ptr<ZoomSlot> zoom_;
  std::shared_ptr<CloseSlot> close_;
  std::unique_ptr<DesktopWindow> window_;
};

}  // namespace tessary::desktop
