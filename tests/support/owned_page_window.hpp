// owned_page_window.hpp — a real window on a page of a stand-in service, for
// tests that drive the page from a worker thread as the launch checks do.
//
// `with_owned_page` serves `server` on a loopback port, opens a window on its
// "/" (the display must be reachable: run under with_display.sh), waits (at
// most a minute) until that page has loaded, runs `steps` on a worker
// thread with the window's adapter and the page's origin while this thread
// turns the window's loop, and closes everything once the steps return. The
// loop stops only once; call it once per program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "desktop/owned_window_pointer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"

namespace tessary::test {

// Whether the service's page itself (not the blank page a view starts on)
// has loaded within a minute.
inline bool owned_page_loaded(desktop::OwnedWindowPointer& page, const std::string& origin) {
  using Clock = std::chrono::steady_clock;
  const std::string loaded = "document.readyState === 'complete' && location.origin === '" + origin + "'";
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    try {
      if (page.evaluate(loaded, Clock::now() + std::chrono::seconds(5)) == true) return true;
    } catch (const Error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline void with_owned_page(
    httplib::Server& server,
    const std::function<void(desktop::OwnedWindowPointer& page, const std::string& origin)>& steps) {
  ASSERT_TRUE(desktop::open_display());
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<desktop::DesktopWindow> window = desktop::open_desktop_window(
      {.url = origin + "/", .trusted_origin = origin, .width = 1200, .height = 800, .maximized = false, .storage_folder = {}}, {},
      desktop::PageBridge{});
  desktop::OwnedWindowPointer page(*window);
  std::thread worker([&] {
    if (owned_page_loaded(page, origin)) {
      steps(page, origin);
    } else {
      ADD_FAILURE() << "the page did not load";
    }
    desktop::MainContextDispatcher::post([] { desktop::stop_window_loop(); });
  });
  desktop::run_window_loop();
  worker.join();
  window.reset();
  server.stop();
  serving.join();
}

}  // namespace tessary::test
