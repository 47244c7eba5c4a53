// main_window.hpp — the program's main window session.
//
// After the service answers, the launcher opens the main window on the
// bootstrap address (`<base>/session/bootstrap#<secret>`, which trades the
// secret once for the session cookie) and runs the window loop until the
// window is gone: closed by the user, or by SIGINT / SIGTERM, which the loop
// reads and which close the window as a close would.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/window/page_bridge.hpp"

namespace tessary::desktop {

inline constexpr std::string_view WEBVIEW_STORAGE_NAME = "WebView";

struct MainWindowLaunch {
  std::string base_url;       // "http://127.0.0.1:<port>"
  std::string first_address;  // where the window starts
  std::filesystem::path storage_folder;
};

// Opens the window and returns when it has been destroyed. Raises when the
// window cannot be made. Main thread only, with the display open.
void run_main_window(const MainWindowLaunch& launch, PageBridge bridge);

}  // namespace tessary::desktop
