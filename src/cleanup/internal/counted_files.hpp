// counted_files.hpp — the one folder walk every storage measurement uses.
//
// A counted file is a regular file whose name ends neither in ".lock" nor in
// ".part"; links, other file kinds and those names are skipped, and links to
// folders are never entered. Each file is examined once with statx (no link
// followed), which gives its size, its times and, where the file system keeps
// one, its birth time. Folders wait on an explicit list as paths relative to
// the root, so no nesting depth holds descriptors or stack. Any thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::cleanup::internal {

// The path with every link and ".." resolved as far as it exists, the way
// the cache stores resolve the paths they protect.
inline std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path out = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::absolute(path).lexically_normal() : out;
}

// Who owns a stored image, one bit per owner class, as the garbage
// collection and the cleanup plans both classify it.
namespace image_owner_bits {
enum ImageOwnerBits : std::uint8_t {
  SAVED = 1u << 0,     // a saved workflow or one of its versions
  ACTIVE = 1u << 1,    // the open workspace or an active session
  ASSET = 1u << 2,     // a reusable asset
  DURABLE = 1u << 3,   // a durable owner (projects, deliveries, drafts)
  REUSABLE = 1u << 4,  // the usage report's classes: one at most
  REPLACEABLE = 1u << 5,
  STALE = 1u << 6,
};
inline constexpr std::uint8_t DIRECT_OWNERS = SAVED | ACTIVE | ASSET | DURABLE;
}  // namespace image_owner_bits

// The length of a stored image's digest and of a node-cache key: 64
// lowercase hex digits.
inline constexpr std::size_t DIGEST_LENGTH = 64;

inline bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digest of an image-store record file's name (64 lowercase hex digits
// and ".npy", ".json" or ".icc"), else empty.
inline std::string_view record_digest(std::string_view name) {
  if (name.size() < DIGEST_LENGTH || !is_lower_hex(name.substr(0, DIGEST_LENGTH))) return {};
  const std::string_view suffix = name.substr(DIGEST_LENGTH);
  return suffix == ".npy" || suffix == ".json" || suffix == ".icc" ? name.substr(0, DIGEST_LENGTH) : std::string_view{};
}

inline bool is_counted_name(std::string_view name) { return !name.ends_with(".lock") && !name.ends_with(".part"); }

inline std::int64_t nanoseconds(const struct statx_timestamp& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The later of the modification time and, when the file system records one,
// the birth time, in nanoseconds since the epoch: a copy that kept an old
// modification time still counts from when it was written here.
inline std::int64_t written_nanoseconds(const struct statx& info) {
  const std::int64_t modified = nanoseconds(info.stx_mtime);
  if ((info.stx_mask & STATX_BTIME) == 0) return modified;
  return std::max(modified, nanoseconds(info.stx_btime));
}

inline constexpr unsigned int COUNTED_FILE_STATX_MASK =
    STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;

// What a folder walk does when a folder cannot be listed or a file not
// examined.
enum class WalkErrors {
  raise,  // OSError by errno
  skip,   // the folder or file is left out
  stop,   // the walk ends and reports failure
};

struct CountedFile {
  int folder_fd;
  const char* name;
  const std::string& relative_folder;  // "" for the root, else "a/b/"
  const struct statx& info;
};

// Calls `visit` for every counted file beneath `root`. False when `errors` is
// `stop` and something failed.
template <typename Visit>
bool walk_counted_files(const std::filesystem::path& root, WalkErrors errors, Visit&& visit) {
  const auto failed = [&](int error_number, const std::string& what) {
    if (errors == WalkErrors::raise) raise_os_error(error_number, "list", what);
    return errors == WalkErrors::skip;
  };
  // The root is the caller's own path (a link to it is followed); nothing
  // beneath it is.
  core::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return failed(errno, root.string());
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const int fd = relative.empty()
                       ? ::dup(root_fd.get())
                       : ::openat(root_fd.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (!failed(errno, (root / relative).string())) return false;
      continue;
    }
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      const int error_number = errno;
      ::close(fd);
      if (!failed(error_number, (root / relative).string())) return false;
      continue;
    }
    const int folder_fd = ::dirfd(folder);
    bool ok = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(folder);
      if (entry == nullptr) {
        if (errno != 0) ok = failed(errno, (root / relative).string());
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_LNK || entry->d_type == DT_FIFO || entry->d_type == DT_SOCK || entry->d_type == DT_CHR ||
          entry->d_type == DT_BLK)
        continue;
      if (entry->d_type == DT_REG && !is_counted_name(name)) continue;
      struct statx info {};
      if (::statx(folder_fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, COUNTED_FILE_STATX_MASK, &info) !=
          0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        ok = failed(errno, (root / relative / std::string(name)).string());
        if (!ok) break;
        continue;
      }
      if (S_ISDIR(info.stx_mode)) {
        pending.push_back(relative + std::string(name) + "/");
      } else if (S_ISREG(info.stx_mode) && is_counted_name(name)) {
        visit(CountedFile{folder_fd, entry->d_name, relative, info});
      }
    }
    ::closedir(folder);
    if (!ok) return false;
  }
  return true;
}

}  // namespace tessary::cleanup::internal
