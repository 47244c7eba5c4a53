#include "core/folder_resolutions.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

namespace tessary::core {
namespace fs = std::filesystem;

std::optional<FolderResolutions::RegularFile> FolderResolutions::regular_file(const fs::path& path) {
  // Only an absolute path that names its file plainly: realpath would drop or
  // follow what a relative path, a ".", a ".." or a doubled separator says.
  // Checked on the text, which costs far less than taking the path apart.
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return std::nullopt;
  const std::size_t slash = text.rfind('/');
  const std::string_view name = std::string_view(text).substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || text.find("//") != std::string::npos ||
      text.find("/./") != std::string::npos || text.find("/../") != std::string::npos) {
    return std::nullopt;
  }
  const std::string folder = slash == 0 ? std::string("/") : text.substr(0, slash);
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    std::optional<std::string> answer;
    if (resolved) answer = std::string(resolved.get());
    found = folders_.emplace(folder, std::move(answer)).first;
  }
  if (!found->second) return std::nullopt;
  std::string resolved = *found->second;
  if (resolved != "/") resolved += '/';
  resolved += name;
  RegularFile file{std::move(resolved), {}};
  if (::lstat(file.resolved.c_str(), &file.info) != 0 || !S_ISREG(file.info.st_mode)) return std::nullopt;
  return file;
}

}  // namespace tessary::core
