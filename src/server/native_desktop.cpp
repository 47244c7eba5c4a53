/*
 * Turns what a user picks in a file dialog into checked, resolved paths, and passes folders and
 * files on to be opened or revealed. The open choosers share one step that tests availability,
 * runs the dialog hook, treats an empty answer as a cancel and validates every path; some then
 * test extensions themselves. Linking a folder lists its images through open directory
 * descriptors, without following links below it. An export target may not exist yet, so its parent
 * folder is validated instead. The dialogs themselves come from a subclass, and the one defined
 * here stands for running without a window.
 */
#include "server/native_desktop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LINK_REFUSAL = "Linked sources cannot be symbolic links or junctions";

// The error is dropped on purpose: a missing path counts as no link here, and validated_path then
// reports it through canonical.
bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

std::string lower_extension(const fs::path& path) { return core::ascii_lower(path.extension().string()); }

std::vector<std::string> sorted_extensions(std::initializer_list<const storage::ExtensionSet*> sets) {
  std::vector<std::string> out;
  for (const auto* set : sets) out.insert(out.end(), set->begin(), set->end());
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring duplicates, which is why the list is sorted first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compares two relative paths component by component, so a folder's files
// stay together ("a/b.png" before "a-c/x.png", which byte order would swap):
// byte order with the separator below every other byte is that order.
bool component_less(const std::string& a, const std::string& b) {
  // The separator maps to 0 and every other byte to 1 through 256, so the key needs more than a
  // byte. '-' becomes 46 and sorts after '/', although its byte value 45 is below 47. The unsigned
  // cast keeps UTF-8 bytes above ASCII.
  const auto key = [](char c) { return c == '/' ? 0u : static_cast<unsigned char>(c) + 1u; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

// One open folder of the walk: its descriptor and its path below the root.
struct WalkLevel {
  core::UniqueFd fd;
  std::string relative;
  // Holds paths below the root, not bare names; the last one is visited first.
  std::vector<std::string> pending;  // sub-folders still to visit
};

// A walk that ran out of descriptors went deeper than one descriptor per
// level allows.
[[noreturn]] void raise_walk_error(int error, const fs::path& folder = {}) {
  if (error == EMFILE || error == ENFILE) throw RuntimeError("The selected folder is nested too deeply to link.");
  raise_os_error(error, "Could not read the selected folder", folder.string());
}

std::string joined(const std::string& relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  std::string out;
  out.reserve(relative.size() + 1 + name.size());
  out.append(relative).append(1, '/').append(name);
  return out;
}

// Reads one folder: its images go to `found`, its sub-folders to the level.
void read_level(WalkLevel& level, std::vector<std::string>& found) {
  // closedir also closes the descriptor given to fdopendir, but the level still needs its own for
  // openat on sub-folders, so the listing uses a duplicate.
  const int copy = ::dup(level.fd.get());
  if (copy < 0) raise_walk_error(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(copy);
    raise_walk_error(error);
  }
  const auto& images = storage::IMAGE_EXTENSIONS();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Following "." would repeat this folder without end, and ".." would leave the chosen root.
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report a type, so it is looked up without following links. Whatever
    // is neither folder nor regular file becomes DT_LNK, which matches no branch below and is
    // skipped.
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(level.fd.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      level.pending.push_back(joined(level.relative, name));
    } else if (type == DT_REG && core::extension_in(name, images)) {
      // found is shared by the whole walk, so the cap covers all folders together. Exactly
      // MAX_FOLDER_IMAGES images pass; one more raises, after the directory stream is closed by
      // hand.
      if (found.size() >= MAX_FOLDER_IMAGES) {
        ::closedir(dir);
        throw ValueError("The selected folder has too many images to link.");
      }
      found.push_back(joined(level.relative, name));
    }
  }
  ::closedir(dir);
}

}  // namespace

const storage::ExtensionSet& MODEL_3D_EXTENSIONS() {
  // Entries are lower case with their dot, the form lower_extension returns, so "MODEL.GLB"
  // matches.
  static const storage::ExtensionSet extensions{".glb"};
  return extensions;
}

fs::path validated_path(const fs::path& path, bool folder) {
  const fs::path expanded = core::expand_user(path);
  // Must run before canonical, which would replace the link by its target. Only the last component
  // is tested; links among the parent folders are simply resolved.
  if (is_link(expanded)) throw ValueError(std::string(LINK_REFUSAL));
  std::error_code error;
  const fs::path resolved = fs::canonical(expanded, error);
  if (error) raise_os_error(error.value(), "The selected path is unavailable", expanded.string());
  // Looks again at the resolved path without following links, in case it was replaced by one in
  // the meantime.
  const auto status = fs::symlink_status(resolved, error);
  if (error) raise_os_error(error.value(), "The selected path is unavailable", resolved.string());
  if (fs::is_symlink(status)) throw ValueError(std::string(LINK_REFUSAL));
  if (folder && !fs::is_directory(status)) throw ValueError("The selected folder is unavailable");
  if (!folder && !fs::is_regular_file(status)) throw ValueError("The linked source is unavailable");
  return resolved;
}

fs::path validated_directory(const fs::path& path) { return validated_path(path, true); }

std::vector<fs::path> images_in_folder(const fs::path& folder) {
  const fs::path root = validated_directory(folder);
  std::vector<std::string> found;
  std::vector<WalkLevel> stack;
  {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) raise_walk_error(errno, root);
    stack.push_back(WalkLevel{core::UniqueFd(fd), {}, {}});
    read_level(stack.back(), found);
  }
  while (!stack.empty()) {
    // This reference is invalid once the push_back below lets the vector grow, so it must not be
    // used after that.
    WalkLevel& top = stack.back();
    if (top.pending.empty()) {
      stack.pop_back();
      continue;
    }
    std::string relative = std::move(top.pending.back());
    top.pending.pop_back();
    // openat starts from the parent's descriptor and so takes only the last component: "a/b" gives
    // "b", and "a" stays whole.
    const std::string name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
    const int fd = ::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE) raise_walk_error(error);
      // A folder that vanished or turned into a link since it was listed
      // holds nothing to link.
      if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;
      // Other errors, such as a folder that may not be read, end the whole walk rather than
      // leaving its images out silently.
      raise_walk_error(error, root / relative);
    }
    stack.push_back(WalkLevel{core::UniqueFd(fd), std::move(relative), {}});
    read_level(stack.back(), found);
  }
  // Neither readdir nor the last-first visits give a fixed order, so the sort makes the result
  // repeatable.
  std::sort(found.begin(), found.end(), component_less);
  std::vector<fs::path> out;
  out.reserve(found.size());
  // The root "/" already ends in a separator; adding another would give "//a.png".
  const std::string prefix = root.native() == "/" ? std::string("/") : root.native() + '/';
  for (const auto& relative : found) out.emplace_back(prefix + relative);
  return out;
}

std::string export_file_name(std::string_view filename) {
  std::string name;
  // Separators become underscores and control characters are dropped, while UTF-8 bytes are kept:
  // "a/b\tc" ends up as "a_bc.kiv".
  for (const char c : filename.empty() ? std::string_view("Kiv Workflow.kiv") : filename) {
    if (c == '/' || c == '\\') {
      name.push_back('_');
    } else if (static_cast<unsigned char>(c) >= 32) {
      name.push_back(c);
    }
  }
  // The length test comes first because size() - 4 would wrap around for shorter names. A name
  // ending in ".KIV" is left as it is.
  if (name.size() < 4 || core::ascii_lower(std::string_view(name).substr(name.size() - 4)) != ".kiv") name += ".kiv";
  return name;
}

fs::path checked_export_destination(const fs::path& chosen) {
  const fs::path expanded = core::expand_user(chosen);
  if (lower_extension(expanded) != ".kiv") throw ValueError("Use the .kiv extension for the exported package");
  // A bare file name has no parent path, so it is placed in the current directory.
  const fs::path parent = validated_directory(expanded.has_parent_path() ? expanded.parent_path() : fs::path("."));
  const fs::path destination = parent / expanded.filename();
  std::error_code error;
  const auto status = fs::symlink_status(destination, error);
  // A missing file passes, as does an existing regular one; a link, a folder or a device is
  // refused.
  if (fs::is_symlink(status) || (fs::exists(status) && !fs::is_regular_file(status))) {
    throw ValueError("Choose a regular file destination");
  }
  return destination;
}

void NativeDesktop::require_available(std::string_view facility) const {
  if (!available()) {
    throw RuntimeError(std::string(facility) + " is unavailable " + std::string(unavailable_reason()));
  }
}

std::vector<fs::path> NativeDesktop::open_checked(const OpenDialogRequest& request, std::string_view facility) {
  require_available(facility);
  std::vector<fs::path> chosen = run_open_dialog(request);
  // Empty paths go before the emptiness test, so a dialog that answers with one empty path counts
  // as cancelled. Callers rely on at least one path coming back when they use front() or
  // resize(1).
  std::erase_if(chosen, [](const fs::path& path) { return path.empty(); });
  if (chosen.empty()) throw PickerCancelled("Selection cancelled");
  std::vector<fs::path> out;
  out.reserve(chosen.size());
  // One path that fails validation refuses the whole selection.
  for (const auto& path : chosen) out.push_back(validated_path(path, request.folder));
  return out;
}

std::vector<fs::path> NativeDesktop::choose_images(bool multiple) {
  OpenDialogRequest request{
      .title = multiple ? "Choose source images to link" : "Choose a source image to link",
      .multiple = multiple,
      .filters = {{"Image files", {".png", ".jpg", ".jpeg", ".webp", ".tif", ".tiff"}}},
  };
  auto chosen = open_checked(request, "The native image picker");
  // Keeps the first path should a dialog return several although only one was asked for.
  if (!multiple) chosen.resize(1);
  return chosen;
}

std::vector<fs::path> NativeDesktop::choose_media() {
  OpenDialogRequest request{
      .title = "Choose media to link",
      .multiple = true,
      .filters = {{"Images and videos", sorted_extensions({&storage::IMAGE_EXTENSIONS(), &VIDEO_EXTENSIONS()})}},
  };
  auto chosen = open_checked(request, "The native media picker");
  // The filter is only part of the dialog request, so the extensions of the returned paths are
  // tested again.
  for (const auto& path : chosen) {
    const std::string extension = lower_extension(path);
    if (!storage::IMAGE_EXTENSIONS().contains(extension) && !VIDEO_EXTENSIONS().contains(extension)) {
      throw ValueError("Choose supported images or videos");
    }
  }
  return chosen;
}

fs::path NativeDesktop::choose_video() {
  OpenDialogRequest request{
      .title = "Choose a source video to link",
      .filters = {{"Video files", {".mp4", ".mov", ".m4v", ".webm", ".mkv", ".avi"}}},
  };
  const fs::path chosen = open_checked(request, "The native video picker").front();
  if (!VIDEO_EXTENSIONS().contains(lower_extension(chosen))) {
    throw ValueError("The selected video format is unsupported");
  }
  return chosen;
}

fs::path NativeDesktop::choose_model3d() {
  OpenDialogRequest request{.title = "Choose a GLB 3D model", .filters = {{"GLB 3D models", {".glb"}}}};
  const fs::path chosen = open_checked(request, "The native 3D model picker").front();
  if (!MODEL_3D_EXTENSIONS().contains(lower_extension(chosen))) throw ValueError("Choose a GLB 3D model.");
  return chosen;
}

fs::path NativeDesktop::choose_folder(std::string_view prompt) {
  OpenDialogRequest request{.title = std::string(prompt), .folder = true};
  return open_checked(request, "The native folder picker").front();
}

fs::path NativeDesktop::choose_export_file(std::string_view filename) {
  require_available("The native Save dialog");
  SaveDialogRequest request{
      .title = "Export Kiv Project",
      .initial_name = export_file_name(filename),
      .filter = {"Kiv package", {".kiv"}},
  };
  const auto chosen = run_save_dialog(request);
  if (!chosen || chosen->empty()) throw PickerCancelled("Export cancelled");
  // The cleaned name was only a suggestion; the path the user settled on is checked on its own.
  return checked_export_destination(*chosen);
}

void NativeDesktop::reveal_in_finder(const fs::path& path) {
  // Validation precedes the availability test, so a bad path is reported as such even without a
  // window.
  const fs::path resolved = validated_path(path, false);
  require_available("File reveal");
  reveal_file(resolved);
}

void NativeDesktop::open_folder(const fs::path& path) {
  const fs::path expanded = core::expand_user(path);
  // Tested here first to give a message about the storage folder; validated_directory would refuse
  // a link with the wording for linked sources.
  if (is_link(expanded)) throw ValueError("The storage folder cannot be a symbolic link or junction");
  const fs::path resolved = validated_directory(expanded);
  require_available("Folder opening");
  open_folder_impl(resolved);
}

std::string NativeDesktop::sample_screen_color() {
  throw RuntimeError("Native screen color sampling is unavailable on this platform");
}

namespace {

class WindowlessDesktop final : public NativeDesktop {
 protected:
  bool available_impl() const override { return false; }
  std::string_view unavailable_reason() const override { return "without Kiv's window"; }
  // Should a dialog be run anyway, this empty answer and the one below end as PickerCancelled in
  // the callers.
  std::vector<fs::path> run_open_dialog(const OpenDialogRequest&) override { return {}; }
  std::optional<fs::path> run_save_dialog(const SaveDialogRequest&) override { return std::nullopt; }
  void reveal_file(const fs::path&) override {}
  void open_folder_impl(const fs::path&) override {}
};

}  // namespace

std::shared_ptr<NativeDesktop> windowless_native_desktop() {
  // Callers share one instance, created at the first call; C++ runs this initialisation once even
  // when threads arrive together.
  static const std::shared_ptr<NativeDesktop> desktop = std::make_shared<WindowlessDesktop>();
  return desktop;
}

}  // namespace tessary::server
