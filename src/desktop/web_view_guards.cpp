/*
 * Calls page functions in a WebKitGTK view and turns the view's signals into callbacks. A call
 * leaves through `start_call` as a function body with one JSON text, and its answer returns
 * through `on_call_finished` as JSON text or nothing. Load and destroy signals set flags and run
 * copies of the listener lists in `Events`, while page messages are parsed and passed to detached
 * threads. The view is held by weak pointers, and data that must outlast a wrapper is shared or
 * owned by the signal connection.
 */
#include "desktop/web_view_guards.hpp"

#include <thread>

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/main_thread_call.hpp"

namespace tessary::desktop {

namespace {

// Carried through WebKit's user data pointer. It shares the closed flag instead of pointing at the
// target, so an answer arriving after the target was deleted still has a flag to read.
struct PendingCall {
  std::function<void(std::optional<std::string>)> done;
  std::shared_ptr<std::atomic<bool>> closed;
};

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership first frees the call on both ways out, including the one that never runs
  // `done`.
  std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::optional<std::string> text;
  if (value != nullptr) {
    // Undefined has no JSON form and stays an empty optional, while a page's null arrives as the
    // text "null". A function returning {a: 1} gives {"a":1}.
    if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      if (json != nullptr) {
        text = json;
        g_free(json);
      }
    }
    g_object_unref(value);
  }
  // A page error gives no result; the waiting caller sees null. A call the
  // view ended while it went away answers nothing: the caller's wait sees
  // the window closed instead of a result it never had.
  if (error != nullptr) g_error_free(error);
  // A text that did arrive is delivered even after the close. Without one `done` is dropped unrun,
  // so a caller must also watch `window_closed`.
  if (pending->closed->load() && !text) return;
  pending->done(std::move(text));
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // The mask drops Caps Lock and Num Lock but keeps Shift and Alt: Ctrl+Q works with Num Lock on,
  // while Ctrl+Shift+Q does not match. The capital Q covers Caps Lock.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    gtk_window_close(GTK_WINDOW(widget));
    return TRUE;
  }
  return FALSE;
}

}  // namespace

std::string page_function_source(std::string_view function_body) {
  // The parameter name must match the one `start_call` puts in its dictionary. A body "return
  // args.x;" called with {"x":2} answers 2; a body must not declare `args` again, which would be a
  // syntax error.
  std::string source = "const args = JSON.parse(kivArgumentsText);\n";
  source += function_body;
  return source;
}

WebViewEvaluationTarget::WebViewEvaluationTarget(WebKitWebView* view) : view_(view) {
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  // The handler owns a share of the flag instead of using `this`, so the target may go before the
  // view. GLib runs the deleter when the connection ends.
  auto* closed = new std::shared_ptr<std::atomic<bool>>(closed_);
  g_signal_connect_data(
      view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
      }),
      closed, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); },
      GConnectFlags(0));
}

WebViewEvaluationTarget::~WebViewEvaluationTarget() {
  // Left registered, GLib would later write null into the freed member. The destroy handler can
  // stay, as it holds its own share of the flag.
  if (view_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

bool WebViewEvaluationTarget::on_main_thread() const {
  // Waiting on either thread could stall the loop that has to deliver the answer.
  return std::this_thread::get_id() == main_thread_ || on_gtk_main_thread();
}

void WebViewEvaluationTarget::schedule_on_main(std::function<void()> step) { post_to_gtk_main_thread(std::move(step)); }

bool WebViewEvaluationTarget::start_call(std::string_view function_body, const core::Json& arguments,
                                         std::function<void(std::optional<std::string>)> done) {
  // False means nothing was started and `done` will not run. The view is used without a lock, so
  // this belongs on the GTK main thread.
  if (view_ == nullptr || window_closed()) return false;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The arguments travel as a value, not as source text, so quotes in them cannot break the
  // script. ASCII escaping also meets GVariant's demand for valid UTF-8.
  const std::string text = core::to_compact_json(arguments, core::JsonEscaping::ascii);
  g_variant_builder_add(&builder, "{sv}", "kivArgumentsText", g_variant_new_string(text.c_str()));
  const std::string source = page_function_source(function_body);
  webkit_web_view_call_async_javascript_function(view_, source.c_str(), static_cast<gssize>(source.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                 on_call_finished, new PendingCall{std::move(done), closed_});
  return true;
}

// The subscribers of one view's events, shared with its signal handlers.
struct WebViewHandoffWindow::Events {
  // Guards the three lists. The two flag pointers lead into the owning window, whose destructor
  // disconnects the handlers that use them.
  std::mutex lock;
  std::vector<std::function<void()>> navigation, load, closed;
  std::atomic<bool>* navigated;
  std::atomic<bool>* loaded;

  static void run(std::vector<std::function<void()>> callbacks) {
    for (auto& callback : callbacks) callback();
  }
  // Listeners run on a copy with the lock released, so one may register another without deadlock;
  // the newcomer is first called at the next event.
  std::vector<std::function<void()>> copy(const std::vector<std::function<void()>>& list) {
    std::lock_guard hold(lock);
    return list;
  }
};

namespace {

struct MessageBinding {
  std::function<void(const core::Json&)> callback;
  std::shared_ptr<NativeDropPaths> drops;
  bool drop;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The binding belongs to the signal connection, so the thread takes its own copy of the
  // callback. Each message gets a separate thread: callbacks may overlap or finish out of order
  // and must guard what they share.
  const auto* binding = static_cast<MessageBinding*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  char* json = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
  // A message with no JSON form, or one that does not parse, is dropped without an answer.
  if (json == nullptr) return;
  core::Json message;
  try {
    message = core::parse_json(json);
  } catch (const std::exception&) {
    g_free(json);
    return;
  }
  g_free(json);
  if (binding->drop) message = binding->drops->attach_paths(message);
  // The callback calls back into the page, which answers on this thread:
  // it runs on a thread of its own.
  std::thread([callback = binding->callback, message = std::move(message)] { callback(message); }).detach();
}

}  // namespace

WebViewHandoffWindow::WebViewHandoffWindow(WebKitWebView* view, std::string window_id)
    : view_(view),
      window_id_(std::move(window_id)),
      evaluation_(std::make_shared<WebViewEvaluationTarget>(view)),
      events_(std::make_shared<Events>()) {
  // Set before any signal is connected, because the load handler dereferences both pointers.
  events_->navigated = &navigated_;
  events_->loaded = &loaded_;
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  connect_native_drop_paths(GTK_WIDGET(view_), drops_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* events = static_cast<Events*>(data);
                     if (event == WEBKIT_LOAD_STARTED) {
                       // The flag is set before the listeners run, and neither flag is ever
                       // cleared: after a second navigation `load_has_finished` still says true.
                       events->navigated->store(true);
                       Events::run(events->copy(events->navigation));
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       // WebKit reports a finished load after a failed one too, so this does not
                       // mean that the load succeeded.
                       events->loaded->store(true);
                       Events::run(events->copy(events->load));
                     }
                   }),
                   events_.get());
  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* events = static_cast<Events*>(data);
                     Events::run(events->copy(events->closed));
                   }),
                   events_.get());
}

WebViewHandoffWindow::~WebViewHandoffWindow() {
  // A null view has already taken its handlers with it. Otherwise both are found by the `Events`
  // pointer they were connected with.
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, events_.get());
  g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

std::string WebViewHandoffWindow::bind_page_messages(std::string_view event_type,
                                                     std::function<void(const core::Json&)> callback) {
  // The counter is shared by all event types, so names stay distinct within the window: two "drop"
  // bindings in a row end in _drop_1 and _drop_2.
  const std::string name = "kivNativeMedia_" + std::string(event_type) + "_" + std::to_string(++handlers_);
  auto* binding = new MessageBinding{std::move(callback), drops_, event_type == "drop"};
  return main_thread_call_async<std::string>([this, name, binding](std::function<void(std::string)> done) {
    if (view_ == nullptr) {
      // No signal connection owns the binding yet, so it is freed here; the empty name tells the
      // caller that nothing was bound.
      delete binding;
      done({});
      return;
    }
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    // Connected before the name is registered, so the page cannot post a message that nobody
    // hears.
    g_signal_connect_data(
        manager, ("script-message-received::" + name).c_str(), G_CALLBACK(on_script_message), binding,
        [](gpointer data, GClosure*) { delete static_cast<MessageBinding*>(data); }, GConnectFlags(0));
    done(webkit_user_content_manager_register_script_message_handler(manager, name.c_str()) ? name : std::string());
  });
}

core::Json WebViewHandoffWindow::call_page_function(std::string_view function_body, const core::Json& arguments) {
  return evaluate_close_aware(*evaluation_, function_body, arguments);
}

void WebViewHandoffWindow::start_page_function(std::string_view function_body, const core::Json& arguments,
                                               PageAnswerDone done) {
  // Passes the shared pointer, since the answer comes after this returns; the waiting form needs
  // only a reference.
  start_close_aware(evaluation_, function_body, arguments, std::move(done));
}

void WebViewHandoffWindow::on_navigation_started(std::function<void()> callback) {
  // A listener added after the event is not called for it; `navigation_has_started` tells the
  // caller what was missed.
  std::lock_guard hold(events_->lock);
  events_->navigation.push_back(std::move(callback));
}

void WebViewHandoffWindow::on_load_finished(std::function<void()> callback) {
  std::lock_guard hold(events_->lock);
  events_->load.push_back(std::move(callback));
}

void WebViewHandoffWindow::on_closed(std::function<void()> callback) {
  std::lock_guard hold(events_->lock);
  events_->closed.push_back(std::move(callback));
}

void install_quit_key_guard(GtkWindow* window) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

void install_zoom_gesture_guard(WebKitWebView* view) {
  // The touch points down now; owned by the view's signal connection.
  auto* touching = new int(0);
  g_signal_connect_data(
      view, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
        int& down = *static_cast<int*>(data);
        switch (event->type) {
          case GDK_TOUCHPAD_PINCH: return TRUE;
          // With two fingers, the first begin makes 1 and passes, the second makes 2 and is
          // swallowed, as are moves until one lifts.
          case GDK_TOUCH_BEGIN: ++down; return down > 1 ? TRUE : FALSE;
          case GDK_TOUCH_UPDATE: return down > 1 ? TRUE : FALSE;
          case GDK_TOUCH_END:
          case GDK_TOUCH_CANCEL: {
            // Read before the count drops, so the lift from 2 to 1 is swallowed too. The remaining
            // finger then passes again, and an end without a begin leaves the count at 0.
            const bool several = down > 1;
            down = down > 0 ? down - 1 : 0;
            return several ? TRUE : FALSE;
          }
          default: return FALSE;
        }
      }),
      touching, +[](gpointer data, GClosure*) { delete static_cast<int*>(data); }, GConnectFlags(0));
}

}  // namespace tessary::desktop
