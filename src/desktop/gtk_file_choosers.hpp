// gtk_file_choosers.hpp — the GTK file choosers and Save dialog, and the
// desktop the service's routes call through them.
//
// Each dialog is a GtkFileChooserNative (the desktop portal's chooser where a
// portal serves this session, else GTK's own), transient for the window the
// parent source names, run on the GTK main thread: called there, it runs in
// a nested loop; called from another thread, the call is handed to the main
// context and waits for the user's answer. GTK's glob patterns match case,
// so every extension becomes a pattern of both cases ("*.[pP][nN][gG]"). The
// Save dialog asks before replacing a file.
//
// `GtkNativeDesktop` is the `server::NativeDesktop` of the desktop program:
// these dialogs, and the file manager through `reveal_file` and
// `reveal_folder` (folder_reveal.hpp). A GTK main loop must be running for a
// call from another thread to be answered.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/native_desktop.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tessary::desktop {

// The window a dialog belongs to, asked on the main thread when the dialog
// opens; null for a dialog of its own.
using DialogParentSource = std::function<GtkWindow*()>;

// The case-insensitive glob of one extension (".png" -> "*.[pP][nN][gG]").
std::string case_insensitive_glob(std::string_view extension);

std::vector<std::filesystem::path> run_gtk_open_dialog(const server::OpenDialogRequest& request,
                                                       const DialogParentSource& parent);
std::optional<std::filesystem::path> run_gtk_save_dialog(const server::SaveDialogRequest& request,
                                                         const DialogParentSource& parent);

// Closes every chooser and Save dialog open now as the user's Cancel would:
// their callers get no path (the choosers' cancelled answer). A stop uses it:
// a modal dialog keeps the window from closing. Main thread only.
void cancel_open_file_dialogs();

class GtkNativeDesktop final : public server::NativeDesktop {
 public:
  explicit GtkNativeDesktop(DialogParentSource parent = {}) : parent_(std::move(parent)) {}

 protected:
  bool available_impl() const override { return true; }
  std::vector<std::filesystem::path> run_open_dialog(const server::OpenDialogRequest& request) override {
    return run_gtk_open_dialog(request, parent_);
  }
  std::optional<std::filesystem::path> run_save_dialog(const server::SaveDialogRequest& request) override {
    return run_gtk_save_dialog(request, parent_);
  }
  void reveal_file(const std::filesystem::path& resolved) override;
  void open_folder_impl(const std::filesystem::path& resolved) override;

 private:
  DialogParentSource parent_;
};

}  // namespace tessary::desktop
