// A window that drags files as a file manager does, for tests that drop them
// on a real window: a 160 x 160 window at (X, Y) whose whole area starts a
// drag of the files named, offered as "text/uri-list" (copy). It prints
// "shown" once mapped, "cancelled" when a drag found no taker and "ended"
// when a drag ends.
//   tessary_drag_source X Y FILE...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

std::vector<std::string> uris;

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

gboolean shown(GtkWidget*, GdkEvent*, gpointer) {
  say("shown");
  return FALSE;
}

void ended(GtkWidget*, GdkDragContext*, gpointer) { say("ended"); }

gboolean failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  say("cancelled");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !gtk_init_check(nullptr, nullptr)) return 2;
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_uris), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(ended), nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(failed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
