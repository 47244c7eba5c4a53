#include "core/folder_resolutions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessary::core {
namespace fs = std::filesystem;

namespace {

// The folder as the kernel names the one it opened: the same text realpath
// gives, without a readlink for every part of the path. A folder removed
// since it was opened, or no /proc, leaves realpath to answer.
std::optional<std::string> opened_folder_path(int descriptor) {
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != '/') return std::nullopt;
  std::string path(target, static_cast<std::size_t>(length));
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

}  // namespace

std::optional<FolderResolutions::Folder> FolderResolutions::resolve_folder(const std::string& folder) {
  const bool keep = open_folders_ < MAX_OPEN_FOLDERS;
  std::optional<Folder> answer;
  UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (opened) {
    if (auto path = opened_folder_path(opened.get())) answer = Folder{std::move(*path), std::move(opened)};
  }
  if (!answer) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    answer = Folder{std::string(resolved.get()), UniqueFd()};
    // Opened on the resolved text, which names no link: the folder the
    // resolution found, or none when it has gone meanwhile.
    if (keep) {
      answer->descriptor = UniqueFd(::open(answer->resolved.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  if (!keep) answer->descriptor = UniqueFd();
  if (answer->descriptor) ++open_folders_;
  return answer;
}

std::optional<FolderResolutions::RegularFile> FolderResolutions::regular_file(const fs::path& path,
                                                                              bool resolve_new_folder) {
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
    if (!resolve_new_folder) return std::nullopt;
    found = folders_.emplace(folder, resolve_folder(folder)).first;
  }
  if (!found->second) return std::nullopt;
  const Folder& resolved_folder = *found->second;
  std::string resolved = resolved_folder.resolved;
  if (resolved != "/") resolved += '/';
  resolved += name;
  RegularFile file{std::move(resolved), {}};
  // The name ends the path's own text, so it is terminated there.
  const int status = resolved_folder.descriptor ? ::fstatat(resolved_folder.descriptor.get(), text.c_str() + slash + 1,
                                                            &file.info, AT_SYMLINK_NOFOLLOW)
                                                : ::lstat(file.resolved.c_str(), &file.info);
  if (status != 0 || !S_ISREG(file.info.st_mode)) return std::nullopt;
  return file;
}

}  // namespace tessary::core
