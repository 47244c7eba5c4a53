#include "desktop/window/main_window.hpp"

#include <memory>

#include "core/logging.hpp"
#include "desktop/window/desktop_window.hpp"

namespace tessary::desktop {

namespace {
// A web process that keeps failing is not started again for ever.
constexpr int MAX_PAGE_RELOADS = 3;
}  // namespace

void run_main_window(const MainWindowLaunch& launch, PageBridge bridge) {
  std::unique_ptr<DesktopWindow> window;
  int reloads = 0;
  DesktopWindowEvents events;
  events.destroyed = [] { stop_window_loop(); };
  events.web_process_terminated = [&](std::string_view reason) {
    core::log_error("The window's page stopped (" + std::string(reason) + ")");
    // The session cookie outlives the page's process: its start page again.
    if (window && !window->destroyed() && reloads++ < MAX_PAGE_RELOADS) window->load_url(launch.base_url + "/");
  };
  window = open_desktop_window(
      {.url = launch.first_address, .trusted_origin = launch.base_url, .storage_folder = launch.storage_folder},
      std::move(events), std::move(bridge));
  StopSignalSource signals([&](int) {
    if (window && !window->destroyed()) window->destroy();
  });
  run_window_loop();
  window.reset();
}

}  // namespace tessary::desktop
