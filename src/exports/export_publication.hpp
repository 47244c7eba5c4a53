// export_publication.hpp — moving a finished export into place without ever
// replacing a file.
//
// An exporter writes its file under a temporary name in the destination
// folder, then publishes it: the file takes the requested name or, when that
// is taken, the first free "<stem>_<n><extension>" (n = 1, 2, 3, ...). A name
// counts as taken when anything has it, a dangling symbolic link included.
//
// Two exports of one name, from two threads or two processes, must end with
// two files. Publication therefore holds one process-wide mutex and an
// exclusive flock on ".kiv-export.lock" in the destination folder (mode 0600,
// created on first use, never removed) while it picks the name. Programs that
// ignore the lock can still drop a file under the chosen name at any moment,
// so the final move itself never replaces anything (renameat2 with
// RENAME_NOREPLACE, else a hard link and an unlink); when it finds the name
// taken after all, the next number is tried.
//
// Names are kept within the 255-byte limit of one path component by cutting
// the stem on a UTF-8 boundary before the number is added.
//
// Exporters write into the user's folders without a common lock, so an
// exporter killed mid-write leaves its hidden temporary file behind. Every
// exporter names its temporaries "." + name + "." + unique part + "." +
// extension (core::create_temporary_file) and calls
// `remove_stale_export_temporaries` on the folder before it writes there,
// which removes those whose writer has ended.
//
// Any thread may call these functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/free_name.hpp"

namespace tessary::exports {

inline constexpr std::string_view EXPORT_PUBLICATION_LOCK_NAME = ".kiv-export.lock";
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// Moves the temporary file `temporary` (in the destination's folder) to
// `requested` or to the first free numbered name, and returns the final path.
// A lock file that is a symbolic link fails with ValueError "The export
// publication lock cannot be a symbolic link"; system failures raise their
// errno kind and leave the temporary file for the caller to delete.
std::filesystem::path publish_new_export(const std::filesystem::path& temporary,
                                         const std::filesystem::path& requested);

// The names an export asked to be `requested` may take, in order (see above).
core::FreeNames export_free_names(const std::filesystem::path& requested);

// Removes the exporters' temporary files in `folder` that no running export
// can own: those whose writer has ended, and those that record no writer
// (made before names did) once unchanged for core::UNOWNED_TEMPORARY_AGE.
// Links and anything but regular files stay. Returns how many went; never
// raises (failures are logged).
std::size_t remove_stale_export_temporaries(const std::filesystem::path& folder) noexcept;

}  // namespace tessary::exports
