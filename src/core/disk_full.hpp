// disk_full.hpp — how a write the disk refuses is told to the user.
//
// A write fails with ENOSPC when the disk is full, EDQUOT when the user's
// quota is spent and EFBIG when the file may not grow any larger (the file
// system's largest file, or the process's file size limit). The user can do
// one thing about any of them, free some space, and the folders behind the
// write (caches, previews, temporaries) are the program's business: the
// sentence names no path. `raise_os_error` uses it for these numbers, so an
// OSError of a full disk carries it wherever it is answered; the path stays
// in the error's `filename()` for the logs.
#pragma once

#include <string_view>

namespace tessary {

inline constexpr std::string_view DISK_FULL_MESSAGE =
    "There is not enough space on the disk for this file. Free some space and try again.";

// Whether `error_number` says the disk refused more bytes (ENOSPC, EDQUOT,
// EFBIG).
bool is_disk_full_error(int error_number) noexcept;

}  // namespace tessary
