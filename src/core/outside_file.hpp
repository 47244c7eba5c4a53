// outside_file.hpp — taking in files the program does not own.
//
// A path the user or a document names (an image to import, a package, a font,
// a plug-in, a file a preview serves) may be a link planted to redirect the
// read, a FIFO that would block the reader for ever, a device, or a file that
// another program replaces while we read it. Every such open goes through
// `open_outside_file`:
// - no final link is followed (or none at all along a descriptor-relative
//   name's single part), so a planted link is refused, never read;
// - the open never blocks (O_NONBLOCK): a FIFO or device swapped in after the
//   examination is refused by the check that follows instead of hanging;
// - only a regular file (or, when asked, a folder) is answered;
// - the file's identity is taken before the open (lstat of the name) and again
//   from the open descriptor, so the file opened is always the one examined;
//   after the caller has read, `unchanged` tells whether the name still holds
//   the same version of the file (nothing replaced or rewritten mid-copy).
//
// Stores replace their documents by renaming a new file over the old one, and
// such a rename may land between the examination and the open. That is no
// fault of the file: the name is examined and opened again, up to
// `REPLACED_ATTEMPTS` times, so a reader racing a writer gets the old or the
// new file. Only a name replaced on every attempt (someone swapping it in a
// tight loop) is answered as `replaced`.
//
// `FileVersion` is the one identity of a file version used throughout: the
// device and inode say which file, the size and the modification and change
// times (nanoseconds) say which state of it. Two equal versions are the same
// file, unchanged as far as the file system can tell.
//
// Refusals about the file itself (missing, a link, not regular, too large,
// replaced) are answered in the result, so each caller words its own message;
// other failures (no descriptors left, no permission, an I/O error) are
// answered as `unavailable` with their errno, which `raise_open_failure` turns
// into the errno kind. A caller that takes in a file the user named through a
// link on purpose (a package chosen in a file dialog) asks for `Links::follow`:
// the link's target is then the file, examined and opened the same way.
// Every descriptor is close-on-exec. Any thread.
#pragma once

#include <fcntl.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_primitives.hpp"

struct stat;

namespace tessary::core {

struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileVersion&) const = default;
  // Any fixed order (for ordered containers).
  auto operator<=>(const FileVersion&) const = default;
  // The same file (device and inode), whatever its state.
  bool same_file(const FileVersion& other) const noexcept { return device == other.device && inode == other.inode; }
};

// The version `info` describes.
FileVersion file_version(const struct stat& info) noexcept;
// The version of the open file (fstat); raises the errno kind.
FileVersion file_version(int fd);
// The version of what `path` names (lstat when `links` refuses, else stat),
// or nothing when nothing is there (ENOENT, ENOTDIR); other failures raise.
std::optional<FileVersion> file_version(const std::filesystem::path& path, Links links = Links::refuse);

// What an outside file turned out to be.
enum class OutsideFileStatus {
  opened,       // a regular file (or a folder when asked), open for reading
  missing,      // nothing has the name (ENOENT, ENOTDIR)
  link,         // the name is a symbolic link
  not_regular,  // a FIFO, a device, a socket, a folder (or, for a folder, anything else)
  too_large,    // larger than `max_bytes`
  replaced,     // another file took the name between the examination and the open
  unavailable,  // the open or the examination failed otherwise (`error_number`)
};

struct OutsideFileLimits {
  // A larger regular file is refused as too_large before any byte is read.
  std::uint64_t max_bytes = UINT64_MAX;
  // When not AT_FDCWD, `path` is a single name inside this open folder.
  int directory_fd = AT_FDCWD;
  // A folder is opened (O_DIRECTORY) instead of a regular file.
  bool directory = false;
  // Whether a final link is followed (never, unless the caller names its
  // file through links on purpose).
  Links links = Links::refuse;
};

struct OutsideFile {
  UniqueFd fd;  // valid only when opened
  FileVersion version;
  OutsideFileStatus status = OutsideFileStatus::missing;
  int error_number = 0;  // the errno behind a refusal, when there was one

  bool opened() const noexcept { return status == OutsideFileStatus::opened; }
  explicit operator bool() const noexcept { return opened(); }
};

// How many times a name replaced between its examination and its open is
// examined and opened again before the open gives up as `replaced`. A rename
// takes microseconds and a writer renames once per save, so a second attempt
// nearly always succeeds; the bound only stops a name swapped without pause.
inline constexpr int REPLACED_ATTEMPTS = 16;

// Opens `path` as an outside file under the rules above.
OutsideFile open_outside_file(const std::filesystem::path& path, const OutsideFileLimits& limits = {});

// True when the open file is still the version it was opened at and `path`
// (relative to `limits.directory_fd` as at the open) still names it: nothing
// replaced the file or changed it while the caller read it.
bool unchanged(const OutsideFile& file, const std::filesystem::path& path, const OutsideFileLimits& limits = {});

// Raises, worded as `open_file` words it ("open <path>: <reason>"), when the
// open failed for a reason of the file system: the errno kind for missing,
// link (ELOOP) and unavailable, OSError for replaced. Returns for an opened
// file and for not_regular and too_large, which each caller words itself.
void raise_open_failure(const OutsideFile& file, const std::filesystem::path& path);

// `open_outside_file` for a caller to whom every refusal is a failure: the
// opened file, or what `raise_open_failure` raises, OSError "open <path>: not
// a regular file" (EINVAL) or ValueError "File is too large".
OutsideFile require_outside_file(const std::filesystem::path& path, const OutsideFileLimits& limits = {});

// The whole regular file, read under the rules above. A file that changed
// while it was read, or whose name another file took meanwhile, is read again
// (up to `REPLACED_ATTEMPTS` times in all) and refused as `replaced` only when
// every read was overtaken; the bytes are empty unless `status` is opened.
struct OutsideFileBytes {
  std::string bytes;
  FileVersion version;
  OutsideFileStatus status = OutsideFileStatus::missing;
  int error_number = 0;
};
OutsideFileBytes read_outside_file(const std::filesystem::path& path, const OutsideFileLimits& limits = {});

}  // namespace tessary::core
