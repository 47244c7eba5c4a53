/*
 * Remembers the file list GTK reports during a drag and adds its paths to the page's own message
 * about the drop. Two signal handlers feed one shared object: the data signal replaces the list,
 * the drop signal restarts its clock. The page's message is then compared with the list, and a
 * match uses the list up.
 */
#include "desktop/native_drop_paths.hpp"

#include <chrono>
#include <memory>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "desktop/internal/monotonic_seconds.hpp"
#include "desktop/native_clipboard.hpp"
#include "desktop/page_contract.hpp"

namespace tessary::desktop {

namespace {

std::string final_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user_data) {
  if (data == nullptr) return;
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  const bool uri_list = target != nullptr && std::string_view(target) == "text/uri-list";
  g_free(target);
  if (!uri_list) return;
  const gint length = gtk_selection_data_get_length(data);
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  if (length <= 0 || bytes == nullptr) return;
  static_cast<std::shared_ptr<NativeDropPaths>*>(user_data)->get()->record_uri_list(
      std::string_view(bytes, static_cast<std::size_t>(length)));
}

// Runs before the web view's own handler, which the false answer lets run.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user_data) {
  static_cast<std::shared_ptr<NativeDropPaths>*>(user_data)->get()->mark_dropped();
  return FALSE;
}

// Each connection owns its own heap copy of the shared pointer, which GLib hands back here when
// the handler is disconnected, so the drop state lives at least as long as either handler.
void release_paths(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<NativeDropPaths>*>(data); }

}  // namespace

NativeDropPaths::NativeDropPaths(std::function<double()> monotonic)
    : monotonic_(monotonic ? std::move(monotonic) : internal::monotonic_seconds) {}

void NativeDropPaths::record_uri_list(std::string_view uri_list) {
  // Parsed before the lock is taken, so a thread in attach_paths waits only for the swap. A list
  // without local files also replaces the older one, which leaves nothing to match.
  std::vector<std::string> paths = clipboard_paths_from_uri_list(uri_list);
  std::lock_guard hold(lock_);
  paths_ = std::move(paths);
  recorded_at_ = monotonic_();
}

void NativeDropPaths::mark_dropped() {
  std::lock_guard hold(lock_);
  if (!paths_.empty()) recorded_at_ = monotonic_();
}

core::Json NativeDropPaths::attach_paths(const core::Json& message) {
  core::Json out = message;
  if (!out.is_object() || !out.contains("dataTransfer") || !out["dataTransfer"].is_object()) return out;
  // Looking up a missing "files" creates it as null, which is not an array, so such a message goes
  // back without paths.
  core::Json& files = out["dataTransfer"]["files"];
  if (!files.is_array()) return out;
  std::vector<std::string> paths;
  {
    std::lock_guard hold(lock_);
    // The limit itself still matches: a list stamped at 5.0 s is taken at 6.0 s and refused at 6.5
    // s.
    if (paths_.empty() || monotonic_() - recorded_at_ > DROP_MATCH_SECONDS) return out;
    // The page was given no file objects: the files are the drop's own.
    if (files.empty()) {
      for (const std::string& path : paths_) files.push_back({{"name", final_component(path)}});
    }
    if (paths_.size() != files.size()) return out;
    // Every name is compared before any path is attached, so a mismatch leaves no file with a
    // path. Order counts: "a.png", "b.png" against kept /x/b.png, /x/a.png fails at the first
    // entry. The kept list stays in place after a mismatch.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& file = files[i];
      if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
          file["name"].get<std::string>() != final_component(paths_[i])) {
        return out;
      }
    }
    // Taking the list under the same lock as the comparison keeps two messages from both receiving
    // it; the clear is needed because a moved-from vector has no promised content.
    paths = std::move(paths_);
    paths_.clear();
  }
  for (std::size_t i = 0; i < files.size(); ++i) files[i][std::string(NATIVE_FILE_PATH_KEY)] = paths[i];
  return out;
}

void connect_native_drop_paths(GtkWidget* web_view, std::shared_ptr<NativeDropPaths> paths) {
  g_signal_connect_data(web_view, "drag-drop", G_CALLBACK(on_drag_drop), new std::shared_ptr<NativeDropPaths>(paths),
                        release_paths, GConnectFlags(0));
  g_signal_connect_data(web_view, "drag-data-received", G_CALLBACK(on_drag_data_received),
                        new std::shared_ptr<NativeDropPaths>(std::move(paths)), release_paths, GConnectFlags(0));
}

}  // namespace tessary::desktop
