// portable_package_format.hpp — what a portable `.kiv` package is allowed to
// be: its format version, its limits and its error kinds.
//
// A package is a ZIP archive holding workflows as JSON ("graphs/<index>.json"),
// every media file they use once by content ("assets/<sha256><ext>"), for a
// Library the asset catalogue ("asset-catalog.json"), and "manifest.json",
// written last. It may be sealed in a password-protected container
// (protected_package.hpp). The writer (portable_package.hpp) and the reader
// (portable_import.hpp) share these numbers, so whatever one writes the other
// accepts.
//
// Every refusal of the writer and the reader is a `PortablePackageError`, a
// ValueError carrying the user-facing sentence; the two container errors are
// kinds of it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace tessary::packages {

inline constexpr int FORMAT_VERSION = 4;
inline constexpr int OLDEST_FORMAT_VERSION = 1;
inline constexpr std::string_view PACKAGE_FORMAT = "kiv-portable-package";
inline constexpr std::array<std::string_view, 3> EXPORT_INTENTS = {"handoff", "project", "full_archive"};

// Largest ZIP, and largest sum of uncompressed entry sizes (8 GiB).
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 8'589'934'592ULL;
// Largest protected file: the package limit plus 65,536 bytes.
inline constexpr std::uint64_t MAX_PROTECTED_PACKAGE_BYTES = 8'590'000'128ULL;
// Largest uncompressed entry (2 GiB).
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 2'147'483'648ULL;
// Most archive entries, and most media of one export.
inline constexpr std::uint64_t MAX_ENTRIES = 100'000;
// An estimate above this needs the user's confirmation (500 MiB).
inline constexpr std::uint64_t LARGE_PACKAGE_BYTES = 524'288'000ULL;
// Largest manifest, workflow or catalogue entry (50 MiB).
inline constexpr std::uint64_t MAX_METADATA_BYTES = 52'428'800ULL;
// Entries above RATIO_CHECKED_BYTES may expand at most this many times.
inline constexpr std::uint64_t MAX_COMPRESSION_RATIO = 200;
inline constexpr std::uint64_t RATIO_CHECKED_BYTES = 10'485'760ULL;

TESSARY_ERROR_KIND(PortablePackageError, ValueError);
// A protected package was opened without a password.
TESSARY_ERROR_KIND(PortablePackagePasswordRequired, PortablePackageError);
// Any failure to unlock a protected package: one message for a wrong password
// and for a damaged file alike.
TESSARY_ERROR_KIND(PortablePackageUnlockError, PortablePackageError);

inline constexpr std::string_view PASSWORD_REQUIRED_MESSAGE = "This Kiv package is password protected";
inline constexpr std::string_view UNLOCK_FAILED_MESSAGE = "The password is incorrect or this Kiv package is damaged";
inline constexpr std::string_view NOT_A_PACKAGE_MESSAGE = "This is not a valid Kiv package";

}  // namespace tessary::packages
