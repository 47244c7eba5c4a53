/*
 * Opens and reads files that other programs may change at the same time. A name is examined,
 * opened, and examined again through the descriptor, and the outcome is reported as a status
 * instead of an exception. When the name turns out to have changed hands, the attempt is repeated
 * up to REPLACED_ATTEMPTS times. Reading adds a last comparison of descriptor and name with the
 * version recorded at opening, so bytes are handed out only if the file stayed the same
 * throughout. The require and raise functions turn statuses into exceptions.
 */
#include "core/outside_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

// Widens before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& time) noexcept {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

// ENOTDIR counts as missing because a parent in the path is not a folder, so the name cannot
// exist.
bool missing_errno(int error) noexcept { return error == ENOENT || error == ENOTDIR; }

// lstat (stat when links are followed) of the name, relative to the folder
// when one is given.
int examine(const fs::path& path, const OutsideFileLimits& limits, struct stat& info) noexcept {
  const int flags = limits.links == Links::refuse ? AT_SYMLINK_NOFOLLOW : 0;
  int result;
  do {
    result = ::fstatat(limits.directory_fd, path.c_str(), &info, flags);
  } while (result != 0 && errno == EINTR);
  return result;
}

bool wanted_kind(const struct stat& info, const OutsideFileLimits& limits) noexcept {
  return limits.directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

OutsideFile refused(OutsideFileStatus status, int error = 0) {
  OutsideFile out;
  out.status = status;
  out.error_number = error;
  return out;
}

}  // namespace

FileVersion file_version(const struct stat& info) noexcept {
  // The change time is kept beside the modification time because a program can set the latter back
  // after a write, which itself moves the former.
  return FileVersion{.device = static_cast<std::uint64_t>(info.st_dev),
                     .inode = static_cast<std::uint64_t>(info.st_ino),
                     .size = static_cast<std::int64_t>(info.st_size),
                     .modified_ns = nanoseconds(info.st_mtim),
                     .changed_ns = nanoseconds(info.st_ctim)};
}

FileVersion file_version(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot examine a file");
  return file_version(info);
}

// Only a missing name gives nullopt; other failures, such as a denied folder, raise. With
// Links::refuse a symbolic link yields the version of the link itself, not of its target.
std::optional<FileVersion> file_version(const fs::path& path, Links links) {
  struct stat info {};
  const int result = links == Links::refuse ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
  if (result != 0) {
    if (missing_errno(errno)) return std::nullopt;
    raise_os_error(errno, "Cannot examine a file", path.string());
  }
  return file_version(info);
}

namespace {

// One examination and open; `replaced` when another file took the name
// between the two.
OutsideFile open_once(const fs::path& path, const OutsideFileLimits& limits) {
  struct stat before {};
  if (examine(path, limits, before) != 0) {
    // Saved at once, before another call can overwrite errno.
    const int error = errno;
    return refused(missing_errno(error) ? OutsideFileStatus::missing : OutsideFileStatus::unavailable, error);
  }
  // Can be true only when links are refused, since otherwise the examination already followed
  // them. ELOOP matches what O_NOFOLLOW reports at the open below.
  if (S_ISLNK(before.st_mode)) return refused(OutsideFileStatus::link, ELOOP);
  if (!wanted_kind(before, limits)) return refused(OutsideFileStatus::not_regular);
  if (!limits.directory && static_cast<std::uint64_t>(before.st_size) > limits.max_bytes) {
    return refused(OutsideFileStatus::too_large);
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the examination, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (limits.directory ? O_DIRECTORY : 0) |
                    (limits.links == Links::refuse ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::openat(limits.directory_fd, path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return refused(OutsideFileStatus::link, error);
    // The name existed a moment ago, so its absence now is a change between the two steps and
    // worth another attempt, not a plain `missing`.
    if (missing_errno(error)) return refused(OutsideFileStatus::replaced, error);
    if (error == ENXIO || error == ENODEV) return refused(OutsideFileStatus::not_regular, error);
    return refused(OutsideFileStatus::unavailable, error);
  }
  OutsideFile out;
  // Handed to `out` before the checks, so the early returns below need no close call of their own.
  out.fd = UniqueFd(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return refused(OutsideFileStatus::unavailable, errno);
  if (!wanted_kind(opened, limits)) return refused(OutsideFileStatus::not_regular);
  out.version = file_version(opened);
  // Compares identity rather than the whole version, with the descriptor's state as the one
  // recorded. The size is then checked again because the file may have grown since the first look.
  if (!out.version.same_file(file_version(before))) return refused(OutsideFileStatus::replaced);
  if (!limits.directory && static_cast<std::uint64_t>(opened.st_size) > limits.max_bytes) {
    return refused(OutsideFileStatus::too_large);
  }
  out.status = OutsideFileStatus::opened;
  return out;
}

}  // namespace

OutsideFile open_outside_file(const fs::path& path, const OutsideFileLimits& limits) {
  OutsideFile file = open_once(path, limits);
  // Counts from 1 because the first open is already an attempt. If the name keeps changing, the
  // last `replaced` result is returned.
  for (int attempt = 1; file.status == OutsideFileStatus::replaced && attempt < REPLACED_ATTEMPTS; ++attempt) {
    file = open_once(path, limits);
  }
  return file;
}

// Two questions are asked: the descriptor shows writes made in place, and the name shows another
// file moved over it, which the descriptor alone would not reveal. Any failure to examine counts
// as changed.
bool unchanged(const OutsideFile& file, const fs::path& path, const OutsideFileLimits& limits) {
  if (!file.opened()) return false;
  struct stat now {};
  if (::fstat(file.fd.get(), &now) != 0 || file_version(now) != file.version) return false;
  struct stat named {};
  return examine(path, limits, named) == 0 && file_version(named) == file.version;
}

// Returns normally for not_regular and too_large as well as for opened, so a caller must still
// test those two before using the descriptor, as require_outside_file does.
void raise_open_failure(const OutsideFile& file, const fs::path& path) {
  const std::string what = "open " + path.string();
  switch (file.status) {
    case OutsideFileStatus::opened:
    case OutsideFileStatus::not_regular:
    case OutsideFileStatus::too_large: return;
    case OutsideFileStatus::missing:
      raise_os_error(file.error_number != 0 ? file.error_number : ENOENT, what, path.string());
    case OutsideFileStatus::link: raise_os_error(ELOOP, what, path.string());
    case OutsideFileStatus::replaced: throw OSError(what + ": the file changed while it was opened", 0, path.string());
    case OutsideFileStatus::unavailable:
      raise_os_error(file.error_number != 0 ? file.error_number : EIO, what, path.string());
  }
}

OutsideFile require_outside_file(const fs::path& path, const OutsideFileLimits& limits) {
  OutsideFile file = open_outside_file(path, limits);
  raise_open_failure(file, path);
  if (file.status == OutsideFileStatus::not_regular) {
    throw OSError("open " + path.string() + ": not a regular file", EINVAL, path.string());
  }
  if (file.status == OutsideFileStatus::too_large) throw ValueError("File is too large");
  return file;
}

namespace {

OutsideFileBytes read_once(const fs::path& path, const OutsideFileLimits& limits) {
  OutsideFileBytes out;
  OutsideFileLimits file_limits = limits;
  // Forces a regular file whatever the caller set, as a directory cannot be read as bytes.
  file_limits.directory = false;
  OutsideFile file = open_outside_file(path, file_limits);
  out.status = file.status;
  out.error_number = file.error_number;
  out.version = file.version;
  if (!file.opened()) return out;
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      out.status = OutsideFileStatus::unavailable;
      out.error_number = errno;
      out.bytes.clear();
      return out;
    }
    if (got == 0) break;
    out.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // The size seen at opening does not bound the read, because the file may grow meanwhile. The
    // buffer can pass the limit by at most one 64 KiB chunk before the read is dropped; exactly
    // max_bytes is accepted.
    if (out.bytes.size() > limits.max_bytes) {
      out.status = OutsideFileStatus::too_large;
      out.bytes.clear();
      return out;
    }
  }
  // Checked after the last read, so a write during the loop discards the mixed bytes. The caller's
  // `limits` serve here because `unchanged` uses only the link rule and the folder descriptor.
  if (!unchanged(file, path, limits)) {
    out.status = OutsideFileStatus::replaced;
    out.bytes.clear();
  }
  return out;
}

}  // namespace

OutsideFileBytes read_outside_file(const fs::path& path, const OutsideFileLimits& limits) {
  OutsideFileBytes out = read_once(path, limits);
  // Repeats the whole read from an empty result. Each round has the open retries inside it, so
  // with a limit of 3 there could be up to 9 opens.
  for (int attempt = 1; out.status == OutsideFileStatus::replaced && attempt < REPLACED_ATTEMPTS; ++attempt) {
    out = read_once(path, limits);
  }
  return out;
}

}  // namespace tessary::core
