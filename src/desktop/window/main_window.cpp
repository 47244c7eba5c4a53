#include "desktop/window/main_window.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <glib.h>

#include "core/logging.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "desktop/window/page_bridge.hpp"
#include "media/media_process_owner.hpp"

namespace tessary::desktop {

namespace {
// A web process that keeps failing is not started again for ever.
constexpr int MAX_PAGE_RELOADS = 3;
}  // namespace

// The zoom the page's calls reach: a controller of its own until the window
// is ready for the stored percent, then the window's.
struct MainWindowSession::ZoomSlot {
  std::mutex lock;
  std::shared_ptr<NativeInterfaceZoomController> controller = std::make_shared<NativeInterfaceZoomController>();
  std::shared_ptr<NativeInterfaceZoomController> current() {
    std::lock_guard hold(lock);
    return controller;
  }
};

// The close review's state, shared with the page's status calls and the
// review's threads, which may outlive the session.
struct MainWindowSession::CloseSlot {
  std::mutex lock;
  std::shared_ptr<DesktopCloseGuard> guard;
  DesktopCloseAttemptState attempts;
  // Cleared on the main thread when the session goes: a step posted by a
  // review finds no window any more.
  bool window_alive = true;

  std::shared_ptr<DesktopCloseGuard> current() {
    std::lock_guard hold(lock);
    return guard;
  }
};

namespace {

// The review's questions: one a stop signal withdrew before it came up is
// not shown.
CloseDialog close_dialog(std::function<bool()> withdrawn) {
  return [withdrawn = std::move(withdrawn)](const CloseQuestion& question) {
    return ask_close_question(question.message, question.close_label, question.keep_label, withdrawn);
  };
}

// Shown over the window, on the main thread, without waiting for the user.
void show_close_failure(std::string message) {
  MainContextDispatcher::post([message = std::move(message)] {
    try {
      show_message_dialog(message, false);
    } catch (const std::exception&) {
    }
  });
}

}  // namespace

MainWindowSession::MainWindowSession(MainWindowLaunch launch, PageBridge bridge)
    : launch_(std::move(launch)), zoom_(std::make_shared<ZoomSlot>()), close_(std::make_shared<CloseSlot>()) {
  bridge.add("desktop_close_status", [close = close_](const BridgeJson& arguments) {
    const auto guard = close->current();
    return desktop_close_status(guard.get(), close->attempts, arguments.empty() ? BridgeJson() : arguments[0]);
  });
  bridge.add("get_interface_zoom_state", [zoom = zoom_](const BridgeJson&) {
    return NativeInterfaceZoomApi(*zoom->current()).get_interface_zoom_state();
  });
  bridge.add("set_interface_zoom", [zoom = zoom_](const BridgeJson& arguments) {
    return NativeInterfaceZoomApi(*zoom->current()).set_interface_zoom(arguments.empty() ? BridgeJson() : arguments[0]);
  });
  DesktopWindowEvents events;
  // True keeps the window open: every close is the guard's to allow.
  events.close_requested = [close = close_] {
    const auto guard = close->current();
    return guard && !(*guard)();
  };
  events.before_show = [this] { zoom_->current()->apply_initial(); };
  events.loaded = [this](const std::string&) { zoom_->current()->apply_initial(); };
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

void MainWindowSession::install_close_review(jobs::JobQueue& jobs, creative::TimelineExportJobs* export_jobs,
                                             std::function<void(std::string_view category)> record) {
  if (!window_ || close_->current()) return;
  const PageFunctionCaller page = window_->page_function_caller();
  const std::shared_ptr<CloseSlot> close = close_;
  DesktopCloseOperations operations;
  operations.jobs = &jobs;
  operations.export_jobs = export_jobs;
  const CloseDialog dialog = close_dialog([close] {
    const auto guard = close->current();
    return guard && guard->questions_withdrawn();
  });
  operations.confirm = [dialog] { return confirm_desktop_close(dialog); };
  operations.confirm_unsaved = [dialog](const std::string& reason) { return confirm_desktop_close(dialog, reason); };
  operations.withdraw_questions = [] { withdraw_close_questions(); };
  operations.prepare_save = [page, close] { return prepare_desktop_close_state(page, close->attempts); };
  operations.abort_save = [page, close] { abort_desktop_close_state(page, close->attempts); };
  operations.active_work = [page, close] { return desktop_close_activity(page, close->attempts); };
  operations.prepare_media = [] { return media::prepare_owned_media_close(); };
  operations.abort_media = [] { media::abort_owned_media_close(); };
  // The window closes as its close button would; that closing event passes.
  // A chooser opened during the review is closed first: while it is open
  // (modal), the window's closing event would not come.
  operations.destroy = [this, close] {
    MainContextDispatcher::post([this, close] {
      if (!close->window_alive || !window_ || window_->destroyed()) return;
      cancel_file_dialogs();
      window_->request_close();
    });
  };
  operations.failed = [record](const std::string& what) {
    core::log_error("The close review failed: " + what);
    record("close_save_failed");
    show_close_failure(
        "Kiv could not confirm that your latest workflow changes were saved. Kiv will stay open. Please save your "
        "work and try closing again.");
  };
  operations.media_failed = [record] {
    record("close_media_failed");
    show_close_failure(
        "Kiv could not confirm that its local media tools stopped. Kiv will stay open. Please wait and try closing "
        "again.");
  };
  auto guard = std::make_shared<DesktopCloseGuard>(std::move(operations));
  std::lock_guard hold(close_->lock);
  close_->guard = std::move(guard);
}

void MainWindowSession::present() {
  if (window_ && !window_->destroyed()) window_->present();
}

const DesktopCloseGuard* MainWindowSession::close_guard() const { return close_->current().get(); }

MainWindowSession::~MainWindowSession() {
  close_->window_alive = false;
  // The guard's operations hold the slot that holds the guard: taken out
  // here, the two are freed once no review in flight holds the guard.
  std::shared_ptr<DesktopCloseGuard> guard;
  {
    std::lock_guard hold(close_->lock);
    guard = std::move(close_->guard);
  }
  // A page call still holding the controller finds no window to zoom.
  zoom_->current()->attach({});
}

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

void MainWindowSession::attach_native_services(NativeWindowStores stores, int ui_scale_percent) {
  if (!window_ || window_->destroyed()) return;
  window_->attach_native_services(stores);
  auto controller = std::make_shared<NativeInterfaceZoomController>(ui_scale_percent);
  // Main thread only, where the window lives and goes.
  controller->attach(
      [this](double factor) { return window_ && !window_->destroyed() && window_->set_zoom_factor(factor); });
  std::lock_guard hold(zoom_->lock);
  zoom_->controller = std::move(controller);
}

void MainWindowSession::run() {
  if (window_->destroyed()) return;
  // A stop signal (a logout, a kill) closes through the review without
  // questions: the page saves, then the ordered stop. One that comes while a
  // close question is open closes the question (this loop turns inside it);
  // a chooser open then is closed as cancelled, and its caller told so.
  StopSignalSource signals([this](int) {
    cancel_file_dialogs();
    if (const auto guard = close_->current()) {
      guard->close_without_questions();
    } else if (window_ && !window_->destroyed()) {
      window_->destroy();
    }
  });
  window_->show();
  run_window_loop();
  // The window may have gone another way (destroyed by another program, the
  // display lost) with a chooser still open: its caller is told it was
  // cancelled rather than waiting for ever.
  cancel_file_dialogs();
  // A page call still waiting on a worker fails now instead of waiting for
  // a window that is gone.
  shut_down_window_evaluations();
  window_.reset();
}

}  // namespace tessary::desktop
