/*
 * Shows GTK's native file choosers and returns the chosen paths to a caller on the main thread or
 * any other. The open and save entry points each wrap a dialog builder and pass it to run_dialog,
 * which either runs a nested loop or has the main thread show the dialog and waits for
 * on_response. Both ways list the dialog in open_dialogs while it is up, so that
 * cancel_open_file_dialogs can end it. That list has no lock and relies on main thread use.
 */
#include "desktop/gtk_file_choosers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "core/text_rules.hpp"
#include "desktop/folder_reveal.hpp"
#include "desktop/main_thread_call.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;

namespace {

using Paths = std::vector<fs::path>;

// The new filter has a floating reference, which the chooser takes over when the filter is added,
// so callers do not release it.
GtkFileFilter* filter_of(const server::FileDialogFilter& spec) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, spec.label.c_str());
  for (const auto& extension : spec.extensions) {
    gtk_file_filter_add_pattern(filter, case_insensitive_glob(extension).c_str());
  }
  return filter;
}

GtkFileChooserNative* open_dialog_of(const server::OpenDialogRequest& request, GtkWindow* parent) {
  const GtkFileChooserAction action =
      request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent, action,
                                                             request.folder ? "_Select" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // A folder request picks a single folder, even when it also asks for multiple.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple && !request.folder);
  for (const auto& spec : request.filters) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter_of(spec));
  return dialog;
}

GtkFileChooserNative* save_dialog_of(const server::SaveDialogRequest& request, GtkWindow* parent) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), request.confirm_overwrite);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter_of(request.filter));
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.initial_name.c_str());
  return dialog;
}

Paths chosen_paths(GtkFileChooserNative* dialog, gint response) {
  Paths out;
  // Cancelling, closing and hiding all end here, so an empty result means nothing was chosen.
  if (response != GTK_RESPONSE_ACCEPT) return out;
  // The list and each name in it belong to the caller, hence the two kinds of free below.
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* item = files; item != nullptr; item = item->next) {
    out.emplace_back(static_cast<const char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(files);
  return out;
}

// Lives on the stack of run_dialog for a nested loop, or on the heap until on_response deletes it.
struct PendingDialog {
  GtkFileChooserNative* dialog;
  std::function<void(Paths)> done;  // empty for a dialog run in a nested loop
};

// The dialogs shown now, so that a stop can close them (main thread only).
std::vector<PendingDialog*> open_dialogs;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // Off the list first: cancel_open_file_dialogs takes a missing entry to mean the dialog was
  // answered, and the entry is deleted below.
  std::erase(open_dialogs, pending);
  Paths paths = chosen_paths(GTK_FILE_CHOOSER_NATIVE(dialog), response);
  // Moved out because the entry is gone by the time it is called; the paths were likewise read
  // before the dialog was released.
  auto done = std::move(pending->done);
  g_object_unref(pending->dialog);
  delete pending;
  done(std::move(paths));
}

// Runs the dialog `make` builds on the main thread; its chosen paths.
Paths run_dialog(const std::function<GtkFileChooserNative*(GtkWindow*)>& make, const DialogParentSource& parent) {
  // A main thread caller cannot wait for work posted to its own loop, so it turns a nested one
  // instead.
  if (on_gtk_main_thread()) {
    GtkFileChooserNative* dialog = make(parent ? parent() : nullptr);
    PendingDialog running{dialog, {}};
    open_dialogs.push_back(&running);
    // Hiding the dialog ends this nested loop too, with no response.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    // The entry is a local of this block, so its pointer must leave the list before the block
    // ends.
    std::erase(open_dialogs, &running);
    Paths paths = chosen_paths(dialog, response);
    g_object_unref(dialog);
    return paths;
  }
  return main_thread_call_async<Paths>([&make, &parent](std::function<void(Paths)> done) {
    GtkFileChooserNative* dialog = make(parent ? parent() : nullptr);
    auto* pending = new PendingDialog{dialog, std::move(done)};
    open_dialogs.push_back(pending);
    // Connected before the dialog is shown, so no answer can be missed.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace

// Spells out both cases of each ASCII letter because the pattern match is case-sensitive: ".jp2"
// becomes "*.[jJ][pP]2".
std::string case_insensitive_glob(std::string_view extension) {
  std::string glob = "*";
  for (const char c : extension) {
    // Only letters differ between their lower and upper forms; digits and dots fall through to the
    // branches below.
    if (core::ascii_lower(c) != core::ascii_upper(c)) {
      glob += '[';
      glob += core::ascii_lower(c);
      glob += core::ascii_upper(c);
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside brackets a wildcard stands for itself, so "*" becomes "[*]".
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

std::vector<fs::path> run_gtk_open_dialog(const server::OpenDialogRequest& request, const DialogParentSource& parent) {
  return run_dialog([&request](GtkWindow* window) { return open_dialog_of(request, window); }, parent);
}

std::optional<fs::path> run_gtk_save_dialog(const server::SaveDialogRequest& request,
                                            const DialogParentSource& parent) {
  Paths paths = run_dialog([&request](GtkWindow* window) { return save_dialog_of(request, window); }, parent);
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

void cancel_open_file_dialogs() {
  // A copy: each answer takes its dialog off the list.
  const std::vector<PendingDialog*> open = open_dialogs;
  for (PendingDialog* pending : open) {
    // Enough for a dialog in a nested loop: its run call returns and run_dialog cleans up. Its
    // entry may still be listed here, with an empty done.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(pending->dialog));
    // Unless hiding answered it already.
    const bool still_open = std::find(open_dialogs.begin(), open_dialogs.end(), pending) != open_dialogs.end();
    if (still_open && pending->done) {
      // Hiding sends no response by itself, so a dialog shown for another thread is answered by
      // hand; otherwise that thread would keep waiting.
      on_response(GTK_NATIVE_DIALOG(pending->dialog), GTK_RESPONSE_CANCEL, pending);
    }
  }
}

// The namespace is spelled out because the plain name would find this method again and recurse.
void GtkNativeDesktop::reveal_file(const fs::path& resolved) { desktop::reveal_file(resolved); }

void GtkNativeDesktop::open_folder_impl(const fs::path& resolved) { reveal_folder(resolved); }

}  // namespace tessary::desktop
