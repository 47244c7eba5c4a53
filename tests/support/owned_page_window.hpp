// owned_page_window.hpp — a real window on a page of a stand-in service, for
// tests that drive the page from a worker thread as the launch checks do.
//
// `with_owned_page` serves `server` on a loopback port, opens a window on its
// "/" (the display must be reachable: run under with_display.sh), runs
// `steps` on a worker thread with the window's adapter and the page's
// origin while this thread turns the window's loop, and closes everything
// once the steps return. The loop stops only once; call it once per program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/owned_window_pointer.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"

namespace tessary::test {

inline void with_owned_page(
    httplib::Server& server,
    const std::function<void(desktop::OwnedWindowPointer& page, const std::string& origin)>& steps) {
  ASSERT_TRUE(desktop::open_display());
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<desktop::DesktopWindow> window = desktop::open_desktop_window(
      {.url = origin + "/", .trusted_origin = origin, .width = 1200, .height = 800, .maximized = false}, {},
      desktop::PageBridge{});
  desktop::OwnedWindowPointer page(*window);
  std::thread worker([&] {
    steps(page, origin);
    desktop::MainContextDispatcher::post([] { desktop::stop_window_loop(); });
  });
  desktop::run_window_loop();
  worker.join();
  window.reset();
  server.stop();
  serving.join();
}

}  // namespace tessary::test
