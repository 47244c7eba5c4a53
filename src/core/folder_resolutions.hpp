// folder_resolutions.hpp — resolving many file paths, each folder once.
//
// realpath(3) of a file walks every part of its path (a readlink each), and a
// store that resolves thousands of files in a few folders pays that walk for
// every file. Taken at one moment, an absolute, lexically normal path whose
// last part is a regular file (not a link) resolves to its folder's
// resolution and that name, which one lstat confirms: what realpath and a
// stat would say of it. Any other path (relative, with "." or "..", a link,
// missing, not a regular file, in a folder that does not resolve) is not
// answered here, so the caller resolves it alone with its own errors.
//
// A folder is opened once. Opened without following any link, its path is its
// own resolution; otherwise the resolution is read back from the descriptor
// (realpath only where that cannot answer). Both are kept for the object's
// life, so each file's lstat looks up its own name in the folder opened
// instead of walking the whole path again: make one per batch of paths, on
// one thread. Nothing is kept across objects: a folder replaced by a link
// (or any folder above it) since is seen by the next object's open.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_primitives.hpp"
#include "core/text_table.hpp"

namespace tessary::core {

class FolderResolutions {
 public:
  // Descriptors held at most at once: a batch over thousands of folders must
  // not take the process's descriptors from its other work. Folders past the
  // cap keep their resolution alone and stat their files by the whole path.
  static constexpr std::size_t MAX_OPEN_FOLDERS = 64;
  struct RegularFile {
    std::string resolved;  // text: a path object would take it apart again
    struct stat info;      // lstat of `resolved`
  };
  // `resolve_folder` false: answered only in a folder resolved already (a
  // folder costs more than a few lstat calls, so a caller with a file or two
  // elsewhere asks this way and stats those itself).
  std::optional<RegularFile> regular_file(std::string_view path, bool resolve_folder = true);
  std::optional<RegularFile> regular_file(const std::filesystem::path& path, bool resolve_folder = true) {
    return regular_file(std::string_view(path.native()), resolve_folder);
  }
  std::optional<RegularFile> regular_file(const std::string& path, bool resolve_folder = true) {
    return regular_file(std::string_view(path), resolve_folder);
  }
  std::optional<RegularFile> regular_file(const char* path, bool resolve_folder = true) {
    return regular_file(std::string_view(path), resolve_folder);
  }

 private:
  struct Folder {
    std::string resolved;
    UniqueFd descriptor;  // O_PATH; none when it could not be opened
  };
  std::optional<Folder> resolve_folder(const std::string& folder);

  std::size_t open_folders_ = 0;
  // Folder as given -> its resolution, or nothing when it did not resolve;
  // asked by the folder part of each path's text.
  TextTable<std::optional<Folder>> folders_;
};

}  // namespace tessary::core
