#include "desktop/window/main_window.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <glib.h>

#include "core/logging.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"

namespace tessary::desktop {

namespace {
// A web process that keeps failing is not started again for ever.
constexpr int MAX_PAGE_RELOADS = 3;
}  // namespace

MainWindowSession::MainWindowSession(MainWindowLaunch launch, PageBridge bridge) : launch_(std::move(launch)) {
  DesktopWindowEvents events;
  events.destroyed = [] { stop_window_loop(); };
  if (launch_.loaded) events.loaded = launch_.loaded;
  events.web_process_terminated = [this](std::string_view reason) {
    core::log_error("The window's page stopped (" + std::string(reason) + ")");
    // The session cookie outlives the page's process: its start page again.
    if (window_ && !window_->destroyed() && reloads_++ < MAX_PAGE_RELOADS) window_->load_url(launch_.base_url + "/");
  };
  window_ = open_desktop_window({.url = launch_.first_address,
                                 .trusted_origin = launch_.base_url,
                                 .shown = false,
                                 .storage_folder = launch_.storage_folder},
                                std::move(events), std::move(bridge));
}

MainWindowSession::~MainWindowSession() = default;

void MainWindowSession::await(const std::function<void()>& wait) {
  std::atomic<bool> done = false;
  std::exception_ptr failure;
  std::thread waiter([&] {
    try {
      wait();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    // Wakes the loop below from its wait for the next event.
    MainContextDispatcher::post([] {});
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  waiter.join();
  if (failure) std::rethrow_exception(failure);
}

void MainWindowSession::run() {
  if (window_->destroyed()) return;
  StopSignalSource signals([this](int) {
    if (window_ && !window_->destroyed()) window_->destroy();
  });
  window_->show();
  run_window_loop();
  window_.reset();
}

}  // namespace tessary::desktop
