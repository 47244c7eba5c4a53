#include "core/folder_resolutions.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The folder opened only when no part of its path is a link, so that the path
// (absolute and lexically normal) is its own resolution and nothing needs to
// be read back. None when a part is a link, when the folder cannot be opened,
// when the text holds a NUL (the system reads it only up to there), or when
// the kernel has no openat2 (or a sandbox refuses it): the caller then opens
// it the ordinary way.
UniqueFd open_link_free_folder(const std::string& folder) {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed) || folder.find('\0') != std::string::npos) return UniqueFd();
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long descriptor = -1;
  do {
    descriptor = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    unsupported.store(true, std::memory_order_relaxed);
  }
  return UniqueFd(descriptor >= 0 ? static_cast<int>(descriptor) : -1);
}

}  // namespace

std::optional<FolderResolutions::Folder> FolderResolutions::resolve_folder(const std::string& folder) {
  const bool keep = open_folders_ < MAX_OPEN_FOLDERS;
  std::optional<Folder> answer;
  if (UniqueFd link_free = open_link_free_folder(folder)) {
    answer = Folder{folder, std::move(link_free)};
  } else if (UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); opened) {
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

std::optional<FolderResolutions::RegularFile> FolderResolutions::regular_file(std::string_view text,
                                                                              bool resolve_new_folder) {
  // Only an absolute path that names its file plainly: realpath would drop or
  // follow what a relative path, a ".", a ".." or a doubled separator says.
  // Checked on the text, which costs far less than taking the path apart.
  if (text.empty() || text.front() != '/') return std::nullopt;
  const std::size_t slash = text.rfind('/');
  const std::string_view name = text.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || text.find("//") != std::string_view::npos ||
      text.find("/./") != std::string_view::npos || text.find("/../") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view folder = slash == 0 ? std::string_view("/") : text.substr(0, slash);
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    if (!resolve_new_folder) return std::nullopt;
    std::string key(folder);
    std::optional<Folder> resolution = resolve_folder(key);
    found = folders_.emplace(std::move(key), std::move(resolution)).first;
  }
  if (!found->second) return std::nullopt;
  const Folder& resolved_folder = *found->second;
  std::string resolved = resolved_folder.resolved;
  if (resolved != "/") resolved += '/';
  resolved += name;
  RegularFile file{std::move(resolved), {}};
  // The resolved text ends with the name, terminated there.
  const char* terminated_name = file.resolved.c_str() + (file.resolved.size() - name.size());
  const int status = resolved_folder.descriptor
                         ? ::fstatat(resolved_folder.descriptor.get(), terminated_name, &file.info, AT_SYMLINK_NOFOLLOW)
                         : ::lstat(file.resolved.c_str(), &file.info);
  if (status != 0 || !S_ISREG(file.info.st_mode)) return std::nullopt;
  return file;
}

}  // namespace tessary::core
