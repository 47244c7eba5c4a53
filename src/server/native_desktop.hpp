// native_desktop.hpp — the desktop's own choosers and file manager, as the
// routes see them.
//
// The routes that let the user pick a file, a folder or an export
// destination, or show a file in the file manager, call a `NativeDesktop`.
// The service never includes a toolkit: the desktop program implements the
// few platform steps (`run_open_dialog`, `run_save_dialog`, `reveal_file`,
// `open_folder_impl`) and hands its object to `create_app`; a service without
// a window keeps `windowless_native_desktop()`, whose every chooser refuses
// "… unavailable without Kiv's window" (on Linux the window is what the
// choosers need). Tests hand in a scripted one.
//
// The front doors are not virtual: they choose the dialog's title and
// filters, and check every answer the same way whichever implementation ran
// the dialog — no symbolic link before or after resolution, the path exists,
// a regular file (or a folder where a folder was asked), the extension of the
// kind asked for. A chooser the user closed raises `PickerCancelled`, which
// the routes answer as cancelled rather than as an error.
//
// The choosers block the calling request thread until the user answers; the
// implementation runs its dialog on whichever thread its toolkit needs. Any
// thread may call any operation.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::server {

// The video extensions the choosers accept (".avi", ".m4v", ".mkv", ".mov",
// ".mp4", ".webm"), lower case with the dot.
using storage::VIDEO_EXTENSIONS;
// The 3D model extensions the choosers accept: ".glb".
const storage::ExtensionSet& MODEL_3D_EXTENSIONS();

// The most images one folder may link at once.
inline constexpr std::size_t MAX_FOLDER_IMAGES = 10'000;

// The user closed a chooser ("Selection cancelled"), the Save dialog ("Export
// cancelled") or the colour sampler ("Color sampling cancelled").
class PickerCancelled : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "PickerCancelled"; }
};

// One filter of a file dialog: a label and the extensions it shows (lower
// case, with the dot). The dialog matches them in any case.
struct FileDialogFilter {
  std::string label{};
  std::vector<std::string> extensions{};
};

struct OpenDialogRequest {
  std::string title{};
  bool multiple = false;
  bool folder = false;  // choose one existing folder instead of files
  std::vector<FileDialogFilter> filters{};
};

struct SaveDialogRequest {
  std::string title{};
  std::string initial_name{};
  FileDialogFilter filter{};  // the only filter; its first extension is the default one
  // The dialog itself asks before an existing file is replaced.
  bool confirm_overwrite = true;
};

// The chosen path checked as every chooser checks it (`folder`: a folder was
// asked for); the resolved path. "~" is expanded first.
// - ValueError "Linked sources cannot be symbolic links or junctions" for a
//   link, before or after resolution;
// - the OSError kinds for a path that does not exist;
// - ValueError "The selected folder is unavailable" (folder asked, not a
//   folder) or "The linked source is unavailable" (file asked, not a file).
std::filesystem::path validated_path(const std::filesystem::path& path, bool folder);
// The folder form of `validated_path`.
std::filesystem::path validated_directory(const std::filesystem::path& path);

// Every regular file below `folder` (any depth; links are neither listed nor
// followed, hidden files are) whose extension is an importable image
// extension, in path order compared component by component ("a/b.png"
// before "a-c/x.png"). The folder passes `validated_directory` first. More
// than MAX_FOLDER_IMAGES images: ValueError "The selected folder has too many
// images to link." The walk holds one descriptor per level and never
// recurses; a tree deeper than the descriptors allow raises RuntimeError "The
// selected folder is nested too deeply to link.".
std::vector<std::filesystem::path> images_in_folder(const std::filesystem::path& folder);

// The name the Save dialog proposes for a package export: "Kiv
// Workflow.kiv" for an empty name, slashes and backslashes become "_",
// control characters are dropped, ".kiv" is appended unless present in any
// case.
std::string export_file_name(std::string_view filename);
// The destination of a chosen export path (after "~" is expanded): its
// extension ".kiv" in any case, else ValueError "Use the .kiv extension for
// the exported package"; its parent passes `validated_directory`; the
// resolved parent joined with the chosen name, refused with ValueError
// "Choose a regular file destination" when it is a link or exists as
// anything but a regular file.
std::filesystem::path checked_export_destination(const std::filesystem::path& chosen);

class NativeDesktop {
 public:
  virtual ~NativeDesktop() = default;

  // Whether this desktop has choosers, a Save dialog and a file manager.
  bool available() const { return available_impl(); }

  // Validated image files; one unless `multiple`.
  std::vector<std::filesystem::path> choose_images(bool multiple = true);
  // Validated image and video files; ValueError "Choose supported images or
  // videos" for any other extension.
  std::vector<std::filesystem::path> choose_media();
  // One validated video; ValueError "The selected video format is
  // unsupported" for another extension.
  std::filesystem::path choose_video();
  // One validated ".glb" file; ValueError "Choose a GLB 3D model." otherwise.
  std::filesystem::path choose_model3d();
  // One validated folder.
  std::filesystem::path choose_folder(std::string_view prompt = "Choose an image folder to link");
  // The destination of a package export (`checked_export_destination`).
  std::filesystem::path choose_export_file(std::string_view filename);

  std::filesystem::path validated_directory(const std::filesystem::path& path) const {
    return server::validated_directory(path);
  }
  std::vector<std::filesystem::path> images_in_folder(const std::filesystem::path& folder) const {
    return server::images_in_folder(folder);
  }

  // Shows the file selected in the file manager, once it passed the file
  // check. RuntimeError "File reveal is unavailable <reason>" without
  // a file manager.
  void reveal_in_finder(const std::filesystem::path& path);
  // Opens the folder in the file manager: ValueError "The storage folder
  // cannot be a symbolic link or junction" for a link, the folder check, then
  // RuntimeError "Folder opening is unavailable <reason>" without a
  // file manager.
  void open_folder(const std::filesystem::path& path);
  // No screen colour sampler exists on this computer: RuntimeError "Native
  // screen color sampling is unavailable on this platform".
  std::string sample_screen_color();

 protected:
  virtual bool available_impl() const = 0;
  // Why this desktop has no choosers, as the refusals end: "The native image
  // picker is unavailable " and this.
  virtual std::string_view unavailable_reason() const { return "on this platform"; }
  // The chosen paths as the dialog answered them; empty when the user
  // cancelled. Called only when `available()`.
  virtual std::vector<std::filesystem::path> run_open_dialog(const OpenDialogRequest& request) = 0;
  // The chosen path; nothing (or an empty path) when the user cancelled.
  virtual std::optional<std::filesystem::path> run_save_dialog(const SaveDialogRequest& request) = 0;
  // Shows an existing, checked file selected in the file manager.
  virtual void reveal_file(const std::filesystem::path& resolved) = 0;
  // Opens an existing, checked folder in the file manager.
  virtual void open_folder_impl(const std::filesystem::path& resolved) = 0;

 private:
  std::vector<std::filesystem::path> open_checked(const OpenDialogRequest& request, std::string_view facility);
  // Raises RuntimeError "<facility> is unavailable <reason>" unless available.
  void require_available(std::string_view facility) const;
};

// The desktop of a service without a window: every chooser, the Save dialog
// and the file manager refuse as unavailable without Kiv's window. One
// shared object.
std::shared_ptr<NativeDesktop> windowless_native_desktop();

}  // namespace tessary::server
