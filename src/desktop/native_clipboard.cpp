/*
 * Turns the clipboard's copied-files data into local paths. The GTK read asks for one text form
 * after the other, and both forms go through a single line parser that differs only in whether a
 * leading action line is dropped. The public reader picks the thread: a direct read on the GTK
 * main thread, a queued one with a time limit from elsewhere.
 */
#include "desktop/native_clipboard.hpp"

#include <gtk/gtk.h>

#include "core/error.hpp"
#include "desktop/main_thread_call.hpp"
#include "desktop/native_media_handoff_broker.hpp"

namespace tessary::desktop {

namespace {

// One URI per line ("\r\n" or "\n"); "#" lines are comments.
std::vector<std::string> local_paths(std::string_view text, bool skip_first_line) {
  std::vector<std::string> out;
  bool first = true;
  while (!text.empty() && out.size() <= MAX_NATIVE_MEDIA_HANDOFF_FILES) {
    // Without a further newline, find gives npos and min turns it into the rest of the text; the
    // min on remove_prefix then stops it going past the end. For "a\nb" the first pass has end 1
    // and removes 2 characters, the second has end 1 and removes 1.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The action line ("copy" or "cut") of a file manager's own form.
    if (std::exchange(first, false) && skip_first_line && (line == "copy" || line == "cut")) continue;
    if (line.empty() || line.front() == '#') continue;
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    // GLib answers null for a URI that is not a local file, such as an http one; that line is
    // skipped and the rest of the list still counts.
    if (path == nullptr) continue;
    if (path[0] != '\0') out.emplace_back(path);
    g_free(path);
  }
  return out;
}

std::vector<std::string> read_clipboard_on_main_thread() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) throw RuntimeError("The native clipboard could not be read.");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  // The first form that yields a path wins; one that is absent or holds no local file falls
  // through to the next.
  for (const char* target : {"x-special/gnome-copied-files", "text/uri-list"}) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(target));
    if (data == nullptr) continue;
    // GTK reports a failed retrieval as a negative length, so the sign is tested before the cast
    // to size_t, which would make -1 a huge size.
    const gint length = gtk_selection_data_get_length(data);
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    std::string text = length > 0 && bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(length)) : "";
    gtk_selection_data_free(data);
    auto paths = target[0] == 'x' ? clipboard_paths_from_gnome_copied_files(text) : clipboard_paths_from_uri_list(text);
    if (!paths.empty()) return paths;
  }
  return {};
}

}  // namespace

std::vector<std::string> clipboard_paths_from_uri_list(std::string_view text) { return local_paths(text, false); }

std::vector<std::string> clipboard_paths_from_gnome_copied_files(std::string_view text) {
  return local_paths(text, true);
}

std::vector<std::string> native_clipboard_media_paths() {
  if (on_gtk_main_thread()) return read_clipboard_on_main_thread();
  // A main loop that no longer runs (the window is closing) never answers.
  return main_thread_call_async<std::vector<std::string>>(
      [](std::function<void(std::vector<std::string>)> done) { done(read_clipboard_on_main_thread()); },
      std::chrono::seconds(10), "The native clipboard could not be read.");
}

}  // namespace tessary::desktop
