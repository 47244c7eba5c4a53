// file_digest_memory.hpp — content digests of large media files, taken once
// per file version.
//
// A video is hashed to key what is made from it, and the same unchanged file
// comes back at every run, every keying and every cache hit. The digest is
// remembered for the exact version of the file it was taken from: its device,
// inode, size and modification and change times (the kernel moves the change
// time on every write, rename over or permission change, and no caller can set
// it back). The identity is read before and after hashing, so a file that
// changes meanwhile is never remembered. Nor is a file changed in the last
// moments: change times are taken from a clock that may tick only every few
// milliseconds (whole seconds on some file systems), so a second change soon
// after the first could leave every part of the identity as it was.
//
// Thread-safe; the memory is one per process, bounded.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/path_rules.hpp"

namespace tessary::media {

// `core::digest_file` of `path` (a final symbolic link refused the same way),
// answered from memory when this version of the file was hashed before.
core::FileDigest remembered_file_digest(const std::filesystem::path& path);
// The same for a regular file whose lstat the caller has just taken (`status`,
// of the file `path` names), so it is not taken again.
core::FileDigest remembered_file_digest(std::string_view path, const struct stat& status);
inline core::FileDigest remembered_file_digest(const std::filesystem::path& path, const struct stat& status) {
  return remembered_file_digest(std::string_view(path.native()), status);
}

// Whether a file last changed at `changed` (seconds and nanoseconds since
// the epoch) may be remembered at `now`: only once the change is at least
// two seconds old, so no later change can share its time stamp.
bool change_time_settled(std::int64_t changed_seconds, std::int64_t changed_nanoseconds, std::int64_t now_seconds,
                         std::int64_t now_nanoseconds) noexcept;

}  // namespace tessary::media
