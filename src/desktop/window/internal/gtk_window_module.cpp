// The module side of window_module.hpp: GTK 3 and WebKitGTK 4.1, built into
// "libtessary_window.so" and opened when a launch shows a window.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/gtk_file_choosers.hpp"
#include "desktop/main_thread_call.hpp"
#include "desktop/native_media_handoff_broker.hpp"
#include "desktop/native_media_handoff_session.hpp"
#include "desktop/native_window_picker.hpp"
#include "desktop/page_contract.hpp"
#include "desktop/web_view_guards.hpp"
#include "desktop/window/internal/window_module.hpp"
#include "desktop/window/internal/x_connection_guard.hpp"
#include "desktop/window_evaluation.hpp"

namespace tessary::desktop::internal {
namespace fs = std::filesystem;

namespace {

bool loop_stop_requested = false;

// The display went (x_connection_guard.hpp): the loop ends.
void stop_loop_for_lost_display() {
  loop_stop_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Runs `work` on the main loop's next turn, from any thread.
void post_to_main_loop(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> posted(static_cast<std::function<void()>*>(data));
        (*posted)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), nullptr);
}

// Bridge operations run on worker threads, at most this many at once; a
// call beyond them is refused rather than queued behind a waiting chooser.
constexpr int MAX_BRIDGE_CALLS = 16;
std::atomic<int> bridge_calls_running{0};

// The bridge's workers: started as calls need them (never more than the
// calls allowed at once) and kept for the next call, so a call pays a
// hand-over, not a thread's start. They live as long as the process.
class BridgeWorkers {
 public:
  // Raises when no worker can be started.
  void run(std::function<void()> call) {
    std::unique_lock hold(lock_);
    calls_.push_back(std::move(call));
    if (idle_ == 0 && started_ < MAX_BRIDGE_CALLS) {
      std::thread([this] { work(); }).detach();
      ++started_;
    }
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock hold(lock_);
    while (true) {
      ++idle_;
      ready_.wait(hold, [&] { return !calls_.empty(); });
      --idle_;
      std::function<void()> call = std::move(calls_.front());
      calls_.pop_front();
      hold.unlock();
      call();
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> calls_;
  int idle_ = 0;
  int started_ = 0;
};

BridgeWorkers& bridge_workers() {
  // Never destroyed: its threads wait on it until the process ends.
  static BridgeWorkers* workers = new BridgeWorkers();
  return *workers;
}

// The document-start script is offered to every page of the loopback host;
// the patterns carry no port, so the message handler checks the origin.
const gchar* const BRIDGE_SCRIPT_PAGES[] = {"http://127.0.0.1/*", nullptr};

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text(std::string_view fallback) const {
    return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
  }
};

// One web context for every window: its website data lives in one folder.
WebKitWebContext* shared_web_context(const fs::path& storage) {
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  const std::string data = (storage / "data").string();
  const std::string cache = (storage / "cache").string();
  WebKitWebsiteDataManager* manager =
      storage.empty() ? webkit_website_data_manager_new_ephemeral()
                      : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                        cache.c_str(), nullptr);
  if (!storage.empty()) {
    const std::string cookies = (storage / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// The window the choosers and dialogs belong to: the one shown last and
// still open. Main thread only.
GtkWindow* dialog_parent = nullptr;
// The close questions shown now, innermost last (main thread only).
std::vector<GtkWidget*> open_close_questions;

// A window's choosers and media hand-off, started once the program's stores
// exist (`attach_native_services`).
struct NativeServices {
  std::unique_ptr<NativeMediaHandoffBroker> broker;
  std::shared_ptr<NativeMediaHandoffSession> session;
  std::unique_ptr<NativeWindowPicker> picker;
};

// The picker's window: the GTK window while it is open.
class GtkPickerWindow final : public PickerWindow {
 public:
  void* native_handle() const override { return handle.load(); }
  std::atomic<GtkWindow*> handle{nullptr};
};

// What the window's own bridge operations reach: the services once
// attached. Shared with bridge workers, which may outlive the window.
struct ServiceSlot {
  std::mutex lock;
  GtkPickerWindow picker_window;
  std::shared_ptr<WebViewHandoffWindow> handoff;  // made before the first load
  // Declared last, so gone before the window its session refers to.
  std::shared_ptr<NativeServices> services;

  std::shared_ptr<NativeServices> current() {
    std::lock_guard hold(lock);
    return services;
  }
};

struct State {
  DesktopWindowOptions options;
  DesktopWindowEvents events;
  std::shared_ptr<const BridgeEndpoint> bridge;
  std::shared_ptr<ServiceSlot> services = std::make_shared<ServiceSlot>();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool shown = false;
  bool destroyed = false;
};

// The JSON argument at `index`, or `fallback` when the page passed fewer:
// trailing arguments are defaulted, the ones given keep their JSON type.
BridgeJson argument_or(const BridgeJson& arguments, std::size_t index, BridgeJson fallback) {
  return index < arguments.size() ? arguments[index] : std::move(fallback);
}

// The program's operations with the window's own in front of them: each
// answers through the attached services, and as the program's operation of
// the same name (its "unavailable" answer) until they are attached.
PageBridge window_bridge(PageBridge base, const std::shared_ptr<ServiceSlot>& slot) {
  const std::weak_ptr<ServiceSlot> weak = slot;
  const auto through = [&base, weak](std::string_view name,
                                     std::function<BridgeJson(NativeServices&, const BridgeJson&)> operation) {
    const BridgeOperation* found = base.find(name);
    BridgeOperation fallback = found != nullptr ? *found : [](const BridgeJson&) -> BridgeJson {
      throw RuntimeError("This desktop operation is not available.");
    };
    base.add(std::string(name),
             [weak, operation = std::move(operation),
              fallback = std::move(fallback)](const BridgeJson& arguments) -> BridgeJson {
               const auto held = weak.lock();
               const auto services = held ? held->current() : nullptr;
               if (!services) return fallback(arguments);
               return operation(*services, arguments);
             });
  };
  through(HANDOFF_STATE_OPERATION,
          [](NativeServices& services, const BridgeJson&) { return services.session->state(); });
  // The main window's pastes carry files, never pixel bytes.
  through(HANDOFF_CONSUME_OPERATION, [](NativeServices& services, const BridgeJson& arguments) {
    return services.session->consume(argument_or(arguments, 0, nullptr));
  });
  through("get_native_picker_state",
          [](NativeServices& services, const BridgeJson&) { return services.picker->state(); });
  through("choose_native_images", [](NativeServices& services, const BridgeJson& arguments) {
    return services.picker->choose_images(argument_or(arguments, 0, true), argument_or(arguments, 1, false));
  });
  through("choose_native_video",
          [](NativeServices& services, const BridgeJson&) { return services.picker->choose_video(); });
  through("choose_native_folder", [](NativeServices& services, const BridgeJson& arguments) {
    return services.picker->choose_folder(argument_or(arguments, 0, true), argument_or(arguments, 1, ""),
                                          argument_or(arguments, 2, false));
  });
  return base;
}

bool trusted_page(const State& state, std::string_view address) {
  return is_address_of_origin(address, state.options.trusted_origin);
}

// Any page of the service, and the empty page a frame starts with; every
// other navigation is ignored and the page stays where it is.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const State& state = *static_cast<const State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri != nullptr ? uri : "";
  if (trusted_page(state, address) || address == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// `window.open` and links to a new window: no window is made.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const State& state = *static_cast<const State*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  const std::string address = uri != nullptr ? uri : "";
  if (event == WEBKIT_LOAD_STARTED && state.events.load_started) state.events.load_started(address);
  if (event == WEBKIT_LOAD_FINISHED && state.events.loaded) state.events.loaded(address);
}

void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  const State& state = *static_cast<const State*>(data);
  const std::string_view text = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                                     : "terminated_by_api";
  if (state.events.web_process_terminated) state.events.web_process_terminated(text);
}

gboolean close_requested(GtkWidget*, GdkEvent*, gpointer data) {
  const State& state = *static_cast<const State*>(data);
  return state.events.close_requested && state.events.close_requested() ? TRUE : FALSE;
}

void window_destroyed(GtkWidget*, gpointer data) {
  State& state = *static_cast<State*>(data);
  if (state.destroyed) return;
  state.destroyed = true;
  if (dialog_parent == GTK_WINDOW(state.window)) dialog_parent = nullptr;
  state.services->picker_window.handle.store(nullptr);
  state.view = nullptr;
  state.window = nullptr;
  if (state.events.destroyed) state.events.destroyed();
}

// A reply waiting for its operation: it keeps the message's script context
// alive until the answer is handed back on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& json) {
    JSCValue* value = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  void refuse(const std::string& message) { webkit_script_message_reply_return_error_message(reply, message.c_str()); }
};

gboolean bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const State& state = *static_cast<const State*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only a document of the service may call: the page shown now must be one.
  const gchar* shown = state.view != nullptr ? webkit_web_view_get_uri(state.view) : nullptr;
  if (shown == nullptr || !trusted_page(state, shown)) {
    pending->refuse("This page cannot use the desktop bridge.");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->refuse("The desktop call is malformed.");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  if (bridge_calls_running.fetch_add(1) >= MAX_BRIDGE_CALLS) {
    bridge_calls_running.fetch_sub(1);
    pending->refuse("Kiv is busy with other desktop calls. Please try again.");
    return TRUE;
  }
  try {
    bridge_workers().run([bridge = state.bridge, pending, message = std::move(message)]() mutable {
      std::optional<std::string> answer;
      std::string refusal;
      try {
        answer = bridge->operations.call(message);
      } catch (const std::exception& error) {
        refusal = error.what();
      } catch (...) {
        refusal = "The desktop call failed.";
      }
      bridge_calls_running.fetch_sub(1);
      // The reply is WebKit's: moved to the main loop, where it is answered
      // and let go, never released on this thread.
      post_to_main_loop([pending = std::move(pending), answer = std::move(answer), refusal = std::move(refusal)] {
        if (answer) {
          pending->answer(*answer);
        } else {
          pending->refuse(refusal);
        }
      });
    });
  } catch (const std::exception&) {
    bridge_calls_running.fetch_sub(1);
    pending->refuse("The desktop call failed.");
  }
  return TRUE;
}

template <typename Callback>
struct AsyncCall {
  std::weak_ptr<State> state;
  Callback done;
};

void show_window(State& state) {
  if (state.shown || state.window == nullptr) return;
  state.shown = true;
  dialog_parent = GTK_WINDOW(state.window);
  if (state.options.maximized) gtk_window_maximize(GTK_WINDOW(state.window));
  if (state.events.before_show) state.events.before_show();
  gtk_widget_show_all(state.window);
}

std::shared_ptr<State> open_state(DesktopWindowOptions options, DesktopWindowEvents events, BridgeEndpoint bridge) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->events = std::move(events);
  bridge.operations = window_bridge(std::move(bridge.operations), state->services);
  state->bridge = std::make_shared<const BridgeEndpoint>(std::move(bridge));
  State* raw = state.get();

  WebKitWebContext* context = shared_web_context(state->options.storage_folder);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(state->bridge->script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_SCRIPT_PAGES, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string& handler = state->bridge->handler_name;
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(bridge_message),
                   raw);

  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), state->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), state->options.width, state->options.height);
  GdkGeometry limits{};
  limits.min_width = state->options.min_width;
  limits.min_height = state->options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  state->window = window;
  state->view = view;

  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(close_requested), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), raw);
  // Ctrl+Q closes the window as its close button does, through the review.
  install_quit_key_guard(GTK_WINDOW(window));
  install_zoom_gesture_guard(view);
  // The hand-off follows every load of the view from the first one on.
  state->services->handoff = std::make_shared<WebViewHandoffWindow>(view, "main");
  state->services->picker_window.handle.store(GTK_WINDOW(window));

  if (state->options.shown) show_window(*state);
  webkit_web_view_load_uri(view, state->options.url.c_str());
  return state;
}

using ScriptCall = AsyncCall<std::function<void(ScriptOutcome)>>;

// Ends a script started with a ScriptCall: its value as JSON text ("null"
// for undefined), or the error's message, handed to the caller's `done`.
template <JSCValue* (*FINISH)(WebKitWebView*, GAsyncResult*, GError**)>
void finish_script(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GErrorText error;
  JSCValue* value = FINISH(WEBKIT_WEB_VIEW(source), result, &error.error);
  ScriptOutcome outcome;
  if (value == nullptr) {
    outcome.error = error.text("The script failed.");
  } else {
    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    outcome.json = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  if (call->done) call->done(std::move(outcome));
}

class GtkDesktopWindow final : public DesktopWindow {
 public:
  explicit GtkDesktopWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~GtkDesktopWindow() override;
  void show() override { show_window(*state_); }
  void load_url(const std::string& url) override;
  void evaluate_script(const std::string& script, std::function<void(ScriptOutcome)> done) override;
  void capture_png(const fs::path& path, std::function<void(std::optional<std::string>)> done) override;
  bool send_pointer(PointerStep step, double x, double y) override;
  void call_script(const std::string& function_body, std::function<void(ScriptOutcome)> done) override;
  void capture_window_png(const fs::path& path, std::function<void(std::optional<std::string>)> done) override;
  void destroy() override;
  bool destroyed() const noexcept override;
  std::string current_uri() const override;
  void attach_native_services(NativeWindowStores stores) override;
  void present() override {
    if (!state_->destroyed && state_->window != nullptr) {
      gtk_window_deiconify(GTK_WINDOW(state_->window));
      gtk_window_present(GTK_WINDOW(state_->window));
    }
  }
  void request_close() override {
    if (!state_->destroyed && state_->window != nullptr) gtk_window_close(GTK_WINDOW(state_->window));
  }
  PageFunctionCaller page_function_caller() override {
    const auto slot = state_->services;
    return PageFunctionCaller::answering(
        [slot](std::string_view body, const core::Json& arguments, PageAnswerDone done) {
          if (!slot->handoff) {
            done(std::nullopt);
            return;
          }
          slot->handoff->start_page_function(body, arguments, std::move(done));
        },
        [slot] { return !slot->handoff || slot->handoff->page_gone(); });
  }
  bool set_zoom_factor(double factor) override {
    if (state_->view == nullptr) return false;
    webkit_web_view_set_zoom_level(state_->view, factor);
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

GtkDesktopWindow::~GtkDesktopWindow() {
  // A display that is gone takes its windows with it.
  if (!state_->destroyed && state_->window != nullptr && !x_connection_lost()) {
    // Its owner is gone: no event reaches it any more.
    state_->events = {};
    gtk_widget_destroy(state_->window);
  }
}

void GtkDesktopWindow::load_url(const std::string& url) {
  if (state_->view != nullptr) webkit_web_view_load_uri(state_->view, url.c_str());
}

void GtkDesktopWindow::evaluate_script(const std::string& script, std::function<void(ScriptOutcome)> done) {
  if (state_->view == nullptr) {
    if (done) done({.json = std::nullopt, .error = "The window is closed."});
    return;
  }
  auto* call = new ScriptCall{state_, std::move(done)};
  webkit_web_view_evaluate_javascript(
      state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        finish_script<webkit_web_view_evaluate_javascript_finish>(source, result, data);
      },
      call);
}

void GtkDesktopWindow::capture_png(const fs::path& path, std::function<void(std::optional<std::string>)> done) {
  if (state_->view == nullptr) {
    if (done) done("The window is closed.");
    return;
  }
  struct Capture {
    fs::path path;
    std::function<void(std::optional<std::string>)> done;
  };
  auto* capture = new Capture{path, std::move(done)};
  webkit_web_view_get_snapshot(
      state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Capture> capture(static_cast<Capture*>(data));
        GErrorText error;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error.error);
        std::optional<std::string> failure;
        if (surface == nullptr) {
          failure = error.text("The window could not be captured.");
        } else {
          if (cairo_surface_write_to_png(surface, capture->path.c_str()) != CAIRO_STATUS_SUCCESS) {
            failure = "The capture could not be written.";
          }
          cairo_surface_destroy(surface);
        }
        if (capture->done) capture->done(std::move(failure));
      },
      capture);
}

bool GtkDesktopWindow::send_pointer(PointerStep step, double x, double y) {
  if (state_->view == nullptr) return false;
  GtkWidget* widget = GTK_WIDGET(state_->view);
  GdkWindow* target = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gtk_widget_get_realized(widget) || target == nullptr || pointer == nullptr) return false;
  // Viewport units are CSS pixels: the widget shows them at the page's zoom.
  const double zoom = webkit_web_view_get_zoom_level(state_->view);
  double event_x = x * zoom;
  double event_y = y * zoom;
  if (!gtk_widget_get_has_window(widget)) {
    // The events are relative to the window the view draws in.
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    event_x += allocation.x;
    event_y += allocation.y;
  }
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  const guint32 time = static_cast<guint32>(g_get_monotonic_time() / 1000);
  GdkEvent* event = nullptr;
  if (step == PointerStep::motion) {
    event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.time = time;
    event->motion.x = event_x;
    event->motion.y = event_y;
    event->motion.x_root = origin_x + event_x;
    event->motion.y_root = origin_y + event_y;
    event->motion.state = GDK_BUTTON1_MASK;
  } else {
    event = gdk_event_new(step == PointerStep::press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
    event->button.time = time;
    event->button.x = event_x;
    event->button.y = event_y;
    event->button.x_root = origin_x + event_x;
    event->button.y_root = origin_y + event_y;
    event->button.button = 1;
    // The state before the event: the button is held while it is released.
    event->button.state = step == PointerStep::release ? GDK_BUTTON1_MASK : 0;
  }
  // The event owns a reference to its window, released with it.
  event->any.window = GDK_WINDOW(g_object_ref(target));
  event->any.send_event = FALSE;
  gdk_event_set_device(event, pointer);
  gdk_event_set_source_device(event, pointer);
  gtk_main_do_event(event);
  gdk_event_free(event);
  return true;
}

void GtkDesktopWindow::call_script(const std::string& function_body, std::function<void(ScriptOutcome)> done) {
  if (state_->view == nullptr) {
    if (done) done({.json = std::nullopt, .error = "The window is closed."});
    return;
  }
  auto* call = new ScriptCall{state_, std::move(done)};
  webkit_web_view_call_async_javascript_function(
      state_->view, function_body.c_str(), static_cast<gssize>(function_body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        finish_script<webkit_web_view_call_async_javascript_function_finish>(source, result, data);
      },
      call);
}

namespace {

// Reads the toplevel as the X server has it and writes it as PNG; the
// failure's text, or nothing.
std::optional<std::string> save_window_pixels(GdkWindow* window, const fs::path& path) {
  gdk_display_sync(gdk_window_get_display(window));
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (pixels == nullptr) return "The window could not be captured.";
  std::optional<std::string> failure;
  GErrorText error;
  // The fastest deflate level: the capture is evidence, not an asset.
  if (!gdk_pixbuf_save(pixels, path.c_str(), "png", &error.error, "compression", "1", nullptr)) {
    failure = error.text("The capture could not be written.");
  }
  g_object_unref(pixels);
  return failure;
}

// A capture of the toplevel that waits (50 ms at a time, 2 s at most) until
// the display shows the web view's content: the pixel at the view's centre
// in the window must match the same pixel of the page's own rendering.
struct DisplayCapture {
  std::weak_ptr<State> state;
  fs::path path;
  std::function<void(std::optional<std::string>)> done;
  int expected[3] = {-1, -1, -1};
  int tries = 0;
};

constexpr int DISPLAY_CAPTURE_TRIES = 40;

// The pixel of the window's X contents at the centre of its web view.
bool centre_matches(State& state, const DisplayCapture& capture) {
  GdkWindow* window = gtk_widget_get_window(state.window);
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(state.view), &view);
  gdk_display_sync(gdk_window_get_display(window));
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(window, view.x + view.width / 2, view.y + view.height / 2, 1, 1);
  if (pixel == nullptr) return false;
  const guchar* at = gdk_pixbuf_get_pixels(pixel);
  bool same = true;
  for (int i = 0; i < 3; ++i) same = same && std::abs(at[i] - capture.expected[i]) <= 3;
  g_object_unref(pixel);
  return same;
}

gboolean try_display_capture(gpointer data) {
  auto* capture = static_cast<DisplayCapture*>(data);
  const auto state = capture->state.lock();
  if (!state || state->destroyed || state->window == nullptr || state->view == nullptr) {
    std::unique_ptr<DisplayCapture> owned(capture);
    if (owned->done) owned->done("The window is closed.");
    return G_SOURCE_REMOVE;
  }
  if (capture->expected[0] >= 0 && !centre_matches(*state, *capture) && ++capture->tries < DISPLAY_CAPTURE_TRIES) {
    return G_SOURCE_CONTINUE;
  }
  std::unique_ptr<DisplayCapture> owned(capture);
  std::optional<std::string> failure = save_window_pixels(gtk_widget_get_window(state->window), owned->path);
  if (owned->done) owned->done(std::move(failure));
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkDesktopWindow::capture_window_png(const fs::path& path, std::function<void(std::optional<std::string>)> done) {
  GdkWindow* window = state_->window != nullptr ? gtk_widget_get_window(state_->window) : nullptr;
  if (window == nullptr || state_->view == nullptr) {
    if (done) done("The window is closed.");
    return;
  }
  if (std::string_view(G_OBJECT_TYPE_NAME(gdk_window_get_display(window))) != "GdkX11Display") {
    if (done) done("This display cannot capture one window.");
    return;
  }
  // First the page's own rendering, whose centre pixel the display must show.
  auto* capture = new DisplayCapture{state_, path, std::move(done), {-1, -1, -1}, 0};
  webkit_web_view_get_snapshot(
      state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* capture = static_cast<DisplayCapture*>(data);
        GErrorText error;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error.error);
        if (surface != nullptr) {
          cairo_surface_flush(surface);
          const int width = cairo_image_surface_get_width(surface);
          const int height = cairo_image_surface_get_height(surface);
          const unsigned char* data = cairo_image_surface_get_data(surface);
          if (data != nullptr && width > 0 && height > 0 &&
              cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
            const auto* pixel =
                reinterpret_cast<const std::uint32_t*>(data + (height / 2) * cairo_image_surface_get_stride(surface)) +
                width / 2;
            capture->expected[0] = static_cast<int>((*pixel >> 16) & 0xff);
            capture->expected[1] = static_cast<int>((*pixel >> 8) & 0xff);
            capture->expected[2] = static_cast<int>(*pixel & 0xff);
          }
          cairo_surface_destroy(surface);
        }
        // Without the page's rendering the window is taken as it is.
        if (try_display_capture(capture) == G_SOURCE_CONTINUE) g_timeout_add(50, try_display_capture, capture);
      },
      capture);
}

void GtkDesktopWindow::destroy() {
  if (!state_->destroyed && state_->window != nullptr) gtk_widget_destroy(state_->window);
}

bool GtkDesktopWindow::destroyed() const noexcept { return state_->destroyed; }

std::string GtkDesktopWindow::current_uri() const {
  const gchar* uri = state_->view != nullptr ? webkit_web_view_get_uri(state_->view) : nullptr;
  return uri != nullptr ? uri : "";
}

void GtkDesktopWindow::attach_native_services(NativeWindowStores stores) {
  ServiceSlot& slot = *state_->services;
  if (state_->destroyed || stores.source_trust == nullptr || !slot.handoff || slot.current()) return;
  auto services = std::make_shared<NativeServices>();
  services->broker = std::make_unique<NativeMediaHandoffBroker>(*stores.source_trust);
  services->session = std::make_shared<NativeMediaHandoffSession>(*services->broker);
  // The first document may already be loading: the session follows the
  // loads from here on.
  services->session->bind(*slot.handoff);
  services->picker = std::make_unique<NativeWindowPicker>(*stores.source_trust, std::string(), WindowDialogRunner(),
                                                          stores.live_media_folders);
  services->picker->attach(&slot.picker_window);
  std::lock_guard hold(slot.lock);
  slot.services = std::move(services);
}

class SignalWatch final : public StopSignalSource::Watch {
 public:
  explicit SignalWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    fd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("Kiv could not watch its stop signals.");
    source_ = g_unix_fd_add(
        fd_, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          auto& watch = *static_cast<SignalWatch*>(data);
          signalfd_siginfo info{};
          while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (watch.on_signal_) watch.on_signal_(static_cast<int>(info.ssi_signo));
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  ~SignalWatch() override {
    if (source_ != 0) g_source_remove(source_);
    if (fd_ >= 0) ::close(fd_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::function<void(int)> on_signal_;
  int fd_ = -1;
  guint source_ = 0;
};

// Ends every close question shown now with its keep button (main thread).
gboolean answer_close_questions_with_keep(gpointer) {
  // A copy: each answer ends its dialog's own loop later, not here.
  const std::vector<GtkWidget*> open = open_close_questions;
  for (GtkWidget* dialog : open) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return G_SOURCE_REMOVE;
}

class GtkWindowModule final : public WindowModule {
 public:
  bool open_display() const override {
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    guard_x_connection(stop_loop_for_lost_display);
    return true;
  }

  std::unique_ptr<DesktopWindow> open_window(DesktopWindowOptions options, DesktopWindowEvents events,
                                             BridgeEndpoint bridge) const override {
    return std::make_unique<GtkDesktopWindow>(open_state(std::move(options), std::move(events), std::move(bridge)));
  }

  void run_loop() const override {
    if (!loop_stop_requested) gtk_main();
  }

  void stop_loop() const override {
    loop_stop_requested = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  std::unique_ptr<StopSignalSource::Watch> watch_stop_signals(std::function<void(int)> on_signal) const override {
    return std::make_unique<SignalWatch>(std::move(on_signal));
  }

  void show_message(std::string_view message, bool informational) const override {
    // Without the display no dialog can be shown: it would wait for ever.
    if (x_connection_lost()) return;
    const std::string text(message);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, informational ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Kiv");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Lets the dialog's window go before the process carries on or ends.
    while (gtk_events_pending()) gtk_main_iteration();
  }

  bool ask_close(const std::string& message, const std::string& close_label, const std::string& keep_label,
                 std::function<bool()> withdrawn) const override {
    const auto ask = [message, close_label, keep_label, withdrawn] {
      // Checked on this thread, where withdrawals run: a question withdrawn
      // before it came up is never shown.
      if ((withdrawn && withdrawn()) || x_connection_lost()) return false;
      GtkWidget* dialog = gtk_message_dialog_new(dialog_parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                                 "%s", "Close Kiv?");
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Kiv");
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      // The keep button first, the default; Escape answers as it does.
      gtk_dialog_add_button(GTK_DIALOG(dialog), keep_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), close_label.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      open_close_questions.push_back(dialog);
      const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      std::erase(open_close_questions, dialog);
      gtk_widget_destroy(dialog);
      while (gtk_events_pending()) gtk_main_iteration();
      return response == GTK_RESPONSE_ACCEPT;
    };
    if (on_gtk_main_thread()) return ask();
    return main_thread_call_async<bool>([ask](std::function<void(bool)> done) { done(ask()); });
  }

  void withdraw_close_questions() const override {
    if (on_gtk_main_thread()) {
      answer_close_questions_with_keep(nullptr);
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, answer_close_questions_with_keep, nullptr, nullptr);
    }
  }

  void cancel_file_dialogs() const override { cancel_open_file_dialogs(); }

  std::shared_ptr<server::NativeDesktop> native_desktop() const override {
    return std::make_shared<GtkNativeDesktop>([] { return dialog_parent; });
  }

  void shut_down_evaluations() const override { tessary::desktop::shut_down_evaluations(); }
};

}  // namespace

}  // namespace tessary::desktop::internal

extern "C" __attribute__((visibility("default"))) const tessary::desktop::internal::WindowModule*
tessary_window_module() {
  static const tessary::desktop::internal::GtkWindowModule module;
  return &module;
}
