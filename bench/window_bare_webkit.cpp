// The anchor of bench_window_launch and bench_window_bridge: the least a
// WebKitGTK program does to show a page. It opens one GTK window (1540 x
// 980) holding a web view on an ephemeral web context, loads the address it
// is given and runs the loop until it is stopped. With --reply the view also
// has a script message handler "bare" with reply, which answers every
// message at once with the JSON text of a zoom state: the least page-to-
// native call with a reply.
//   bench_window_bare_webkit [--reply] <address>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  const bool reply = argc == 3 && std::strcmp(argv[1], "--reply") == 0;
  if ((argc != 2 && !reply) || !gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = nullptr;
  if (reply) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer), nullptr);
    view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  } else {
    view = webkit_web_view_new_with_context(context);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1540, 980);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_main();
  return 0;
}
