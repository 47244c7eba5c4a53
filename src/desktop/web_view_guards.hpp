// web_view_guards.hpp — the window layer's two guards on its WebKitGTK view:
// the close-aware page call and the quit key.
//
// `WebViewEvaluationTarget` is the `EvaluationTarget` (window_evaluation.hpp)
// of one web view: it calls page functions with
// `webkit_web_view_call_async_javascript_function`, its arguments passed as
// one JSON text the body reads as `args`, and counts the window as closed
// once the web view is destroyed or `mark_closed` was called. Create it on
// the main thread (the thread it refuses to wait on); it may outlive the view.
//
// `WebViewHandoffWindow` is the `HandoffWindow` (handoff_window.hpp) of one
// web view: page messages are WebKitGTK script message handlers, each
// message handed to its callback on a thread of its own (the callback calls
// back into the page, which must not wait on the main thread); a drop's
// files get their native paths from the view's own drops
// (native_drop_paths.hpp); a load that starts is a navigation, one that
// finishes the document's load, the view's destruction the window's close.
// Create it on the main thread, before the view's first load, and keep it
// as long as the view.
//
// `install_zoom_gesture_guard` keeps pinches away from the view.
//
// `install_quit_key_guard` makes Ctrl+Q on the window close it the way the
// window manager's close button does (`gtk_window_close`), so quitting goes
// through the close review. Main thread only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/handoff_window.hpp"
#include "desktop/native_drop_paths.hpp"
#include "desktop/window_evaluation.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace tessary::desktop {

class WebViewEvaluationTarget final : public EvaluationTarget {
 public:
  explicit WebViewEvaluationTarget(WebKitWebView* view);
  ~WebViewEvaluationTarget() override;

  void mark_closed() noexcept { closed_->store(true); }
  bool window_closed() const override { return closed_->load(); }
  bool on_main_thread() const override;
  void schedule_on_main(std::function<void()> step) override;
  bool start_call(std::string_view function_body, const core::Json& arguments,
                  std::function<void(std::optional<std::string> json_text)> done) override;

 private:
  WebKitWebView* view_;  // weak: cleared when the view is finalised
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class WebViewHandoffWindow final : public HandoffWindow {
 public:
  WebViewHandoffWindow(WebKitWebView* view, std::string window_id);
  ~WebViewHandoffWindow() override;
  WebViewHandoffWindow(const WebViewHandoffWindow&) = delete;
  WebViewHandoffWindow& operator=(const WebViewHandoffWindow&) = delete;

  std::string window_id() const override { return window_id_; }
  std::string bind_page_messages(std::string_view event_type,
                                 std::function<void(const core::Json& message)> callback) override;
  core::Json call_page_function(std::string_view function_body, const core::Json& arguments) override;
  void on_navigation_started(std::function<void()> callback) override;
  void on_load_finished(std::function<void()> callback) override;
  void on_closed(std::function<void()> callback) override;
  bool navigation_has_started() const override { return navigated_.load(); }
  bool load_has_finished() const override { return loaded_.load(); }

  EvaluationTarget& evaluation() noexcept { return *evaluation_; }
  // The same call as `call_page_function` without waiting: `done` gets the
  // answer on the main thread (start_close_aware).
  void start_page_function(std::string_view function_body, const core::Json& arguments, PageAnswerDone done);
  // True once no page answer can come: the window closed or the process
  // shuts down.
  bool page_gone() const noexcept { return evaluations_shut_down() || evaluation_->window_closed(); }

 private:
  struct Events;
  WebKitWebView* view_;  // weak
  std::string window_id_;
  std::shared_ptr<WebViewEvaluationTarget> evaluation_;
  std::shared_ptr<NativeDropPaths> drops_ = std::make_shared<NativeDropPaths>();
  std::shared_ptr<Events> events_;
  std::atomic<bool> navigated_{false};
  std::atomic<bool> loaded_{false};
  std::atomic<int> handlers_{0};
};

// The body a page function gets: its arguments decoded into `args`, then
// `function_body`.
std::string page_function_source(std::string_view function_body);

void install_quit_key_guard(GtkWindow* window);

// The web view's own zoom gestures are off: the interface scale is the
// native zoom alone (native_interface_zoom.hpp), and the graph canvas needs
// the page's coordinates to match the pointer's. A touchpad pinch never
// reaches the view, nor does a touch screen's second finger (and what
// follows while more than one touches it); one finger still does. Main
// thread only.
void install_zoom_gesture_guard(WebKitWebView* view);

}  // namespace tessary::desktop
