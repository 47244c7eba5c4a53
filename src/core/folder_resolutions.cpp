#include "core/folder_resolutions.hpp"

#include <cstdlib>
#include <memory>

namespace tessary::core {
namespace fs = std::filesystem;

std::optional<FolderResolutions::RegularFile> FolderResolutions::regular_file(const fs::path& path) {
  const fs::path name = path.filename();
  // realpath would drop or follow what a relative path, a "..", a "." or a
  // doubled separator says: such paths are left to the caller.
  if (!path.is_absolute() || name.empty() || name == "." || name == ".." ||
      path.lexically_normal().native() != path.native()) {
    return std::nullopt;
  }
  const fs::path folder = path.parent_path();
  auto found = folders_.find(folder.native());
  if (found == folders_.end()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    std::optional<fs::path> answer;
    if (resolved) answer = fs::path(resolved.get());
    found = folders_.emplace(folder.native(), std::move(answer)).first;
  }
  if (!found->second) return std::nullopt;
  RegularFile file{*found->second / name, {}};
  if (::lstat(file.resolved.c_str(), &file.info) != 0 || !S_ISREG(file.info.st_mode)) return std::nullopt;
  return file;
}

}  // namespace tessary::core
