// The anchor of bench_window_close: the least a close over a page can do in
// a bare WebKitGTK program. It opens one GTK window titled "Kiv" (1540 x
// 980) holding a web view on an ephemeral web context and loads the address
// it is given; Ctrl+Q then makes two evaluations one after the other, the
// page's activity (`window.kivDesktopCloseActivity()`) and its save
// (`window.kivPrepareDesktopClose(1)`), each awaited, and destroys the
// window, which ends the program.
//   bench_window_bare_close <address>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* ACTIVITY = "return await window.kivDesktopCloseActivity();";
constexpr const char* SAVE = "return await window.kivPrepareDesktopClose(1);";

// The window being closed and its view, for the evaluations' callbacks.
struct Closing {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

void evaluate(Closing& closing, const char* body, GAsyncReadyCallback next) {
  webkit_web_view_call_async_javascript_function(closing.view, body, -1, nullptr, nullptr, nullptr, nullptr, next,
                                                 &closing);
}

void drop_result(GObject* view, GAsyncResult* result) {
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
}

void saved(GObject* view, GAsyncResult* result, gpointer data) {
  drop_result(view, result);
  gtk_widget_destroy(static_cast<Closing*>(data)->window);
}

void asked_activity(GObject* view, GAsyncResult* result, gpointer data) {
  drop_result(view, result);
  evaluate(*static_cast<Closing*>(data), SAVE, saved);
}

gboolean quit_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK || (event->keyval != GDK_KEY_q && event->keyval != GDK_KEY_Q)) return FALSE;
  evaluate(*static_cast<Closing*>(data), ACTIVITY, asked_activity);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* view = webkit_web_view_new_with_context(webkit_web_context_new_ephemeral());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kiv");
  gtk_window_set_default_size(GTK_WINDOW(window), 1540, 980);
  gtk_container_add(GTK_CONTAINER(window), view);
  Closing closing{window, WEBKIT_WEB_VIEW(view)};
  g_signal_connect(window, "key-press-event", G_CALLBACK(quit_key), &closing);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
