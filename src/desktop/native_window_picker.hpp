// native_window_picker.hpp — the choosers the page opens through the script
// bridge, attached to the main window.
//
// On Linux each is a GTK file chooser transient for the main window
// (presentation "window-dialog"); tests hand in a dialog runner instead. The
// chosen paths pass the choosers' check (server/native_desktop.hpp) and the
// kind's extensions, and are then approved as linked sources; answers name
// portable paths. A folder may instead be granted as a live media folder.
// Until a window is attached every chooser refuses as not ready.
//
// The choosers block the calling bridge thread while the dialog runs on the
// GTK main thread. Any thread may call any operation.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::sources {
class SourceTrustStore;
class LiveMediaFolders;
}  // namespace tessary::sources

namespace tessary::desktop {

// The window the choosers belong to: its native handle (a GtkWindow*), or
// null before the toolkit window exists.
class PickerWindow {
 public:
  virtual ~PickerWindow() = default;
  virtual void* native_handle() const = 0;
};

// Runs a chooser: the window's handle, the kind ("images", "video", "media"
// or "folder"), several files or one, the prompt; the chosen paths (none:
// cancelled).
using WindowDialogRunner = std::function<std::vector<std::filesystem::path>(void* native_handle, std::string_view kind,
                                                                            bool multiple, std::string_view prompt)>;

class NativeWindowPicker {
 public:
  // `platform` empty: the running system's. `dialog_runner` empty: the GTK
  // chooser.
  explicit NativeWindowPicker(sources::SourceTrustStore& source_trust, std::string platform = {},
                              WindowDialogRunner dialog_runner = {},
                              sources::LiveMediaFolders* live_media_folders = nullptr);

  bool available() const noexcept { return available_; }
  void attach(const PickerWindow* window) noexcept { window_.store(window); }
  // {available, platform, presentation}.
  core::Json state() const;

  // The arguments keep their JSON types: several files unless `multiple` is
  // exactly false, media unless `media` is not exactly true, and so on.
  core::Json choose_images(const core::Json& multiple = true, const core::Json& media = false);
  core::Json choose_video();
  core::Json choose_folder(const core::Json& require_images = true, const core::Json& purpose = "",
                           const core::Json& live_media = false);

 private:
  std::vector<std::filesystem::path> run(std::string_view kind, bool multiple, std::string_view prompt);

  sources::SourceTrustStore& source_trust_;
  std::string platform_;
  bool available_;
  WindowDialogRunner dialog_runner_;
  sources::LiveMediaFolders* live_media_folders_;
  std::atomic<const PickerWindow*> window_{nullptr};
};

}  // namespace tessary::desktop
