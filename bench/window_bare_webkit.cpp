// The anchor of bench_window_launch and bench_window_bridge: the least a
// WebKitGTK program does to show a page. It opens one GTK window (1540 x
// 980) holding a web view on an ephemeral web context, loads the address it
// is given and runs the loop until it is stopped. With --reply the view also
// has a script message handler "bare" with reply, which answers every
// message at once with the JSON text of a zoom state: the least page-to-
// native call with a reply. With --evaluate N, once the page has loaded it
// calls one page function N times, one after another, each dispatching an
// event whose detail is a two-file offer passed as an argument (the least
// evaluation a dropped file's offer needs), prints the median microseconds
// from a call to its completion and ends. With --offer the view has a
// script message handler "bare" (no reply) that answers every message at
// once by dispatching that offer's event in the page: the least a page's
// drop message and its offer take.
//   bench_window_bare_webkit [--reply | --evaluate N | --offer] <address>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* ANSWER = R"({"available":true,"platform":"linux","percent":100,"min":50,"max":200,"step":5})";

gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), ANSWER);
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

constexpr const char* OFFER =
    R"({"token":"zCk3Rk1cQ0xWbXdiSWZUTk1HZ2hpVUJpUXl2WHRvUGRBb0k","origin":"drop","document_generation":1,)"
    R"("files":[{"name":"first.png","media_kind":"image","size":69},)"
    R"({"name":"second.png","media_kind":"image","size":69}]})";

// The evaluations of --evaluate: each starts when the last completed.
struct Evaluations {
  WebKitWebView* view = nullptr;
  int left = 0;
  std::chrono::steady_clock::time_point started;
  std::vector<double> microseconds;
};

void evaluate_next(Evaluations* run);

void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Evaluations*>(data);
  const auto took = std::chrono::steady_clock::now() - run->started;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) {
    // A failed evaluation measures nothing: the run ends without a figure.
    gtk_main_quit();
    return;
  }
  g_object_unref(value);
  run->microseconds.push_back(std::chrono::duration<double, std::micro>(took).count());
  evaluate_next(run);
}

void dispatch_offer(WebKitWebView* view, GAsyncReadyCallback done, gpointer data) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "detail_text", "s", OFFER);
  webkit_web_view_call_async_javascript_function(
      view,
      "window.dispatchEvent(new CustomEvent(\"kiv:native-media-handoff\", {detail: JSON.parse(detail_text)}));\n"
      "return true;",
      -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, done, data);
}

void offer_dispatched(GObject* view, GAsyncResult* result, gpointer) {
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
}

void offer_on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  dispatch_offer(WEBKIT_WEB_VIEW(view), offer_dispatched, nullptr);
}

void evaluate_next(Evaluations* run) {
  if (run->left-- == 0) {
    std::sort(run->microseconds.begin(), run->microseconds.end());
    std::printf("%.1f\n", run->microseconds[run->microseconds.size() / 2]);
    std::fflush(stdout);
    gtk_main_quit();
    return;
  }
  run->started = std::chrono::steady_clock::now();
  dispatch_offer(run->view, evaluated, run);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) evaluate_next(static_cast<Evaluations*>(data));
}

}  // namespace

int main(int argc, char** argv) {
  const bool reply = argc == 3 && std::strcmp(argv[1], "--reply") == 0;
  const bool evaluate = argc == 4 && std::strcmp(argv[1], "--evaluate") == 0 && std::atoi(argv[2]) > 0;
  const bool offer = argc == 3 && std::strcmp(argv[1], "--offer") == 0;
  if ((argc != 2 && !reply && !evaluate && !offer) || !gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = nullptr;
  if (reply) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer), nullptr);
    view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  } else if (offer) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(offer_on_message), view);
  } else {
    view = webkit_web_view_new_with_context(context);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1540, 980);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  Evaluations evaluations{.view = WEBKIT_WEB_VIEW(view), .left = evaluate ? std::atoi(argv[2]) : 0};
  if (evaluate) g_signal_connect(view, "load-changed", G_CALLBACK(loaded), &evaluations);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_main();
  return 0;
}
