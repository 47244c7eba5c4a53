// protected_package.hpp — the password-protected container of a portable
// package.
//
// A protected file wraps the complete package ZIP in authenticated
// encryption: scrypt (N 32768, r 8, p 1, 64 MiB memory cap) derives a 32-byte
// key from the password's UTF-8 bytes and a random salt, AES-256-GCM encrypts
// the ZIP under a random nonce, and the 49-byte header is the associated data,
// so a change anywhere fails the tag:
//
//   "KIVCRYPT" | version 1 | N u32 | r u32 | p u32 | salt 16 | nonce 12 |
//   ciphertext (the ZIP's length) | tag 16          (integers big-endian)
//
// Both directions stream 1 MiB pieces, so packages of several GiB never sit
// in memory, and the key is wiped once used. Every failure to unlock gives
// the one message UNLOCK_FAILED_MESSAGE, so a wrong password cannot be told
// from a damaged file. Plaintext reaches the destination before the tag is
// checked: the caller decrypts into a private anonymous file and drops it,
// unread, when `unlock_package` fails.
//
// No state; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "packages/portable_package_format.hpp"

namespace tessary::packages {

inline constexpr std::string_view PROTECTED_PACKAGE_MAGIC = "KIVCRYPT";
inline constexpr std::size_t PROTECTED_HEADER_BYTES = 49;
inline constexpr std::size_t PROTECTED_TAG_BYTES = 16;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 4096;

// True when the first 8 bytes are the magic. The descriptor form reads at
// offset 0 without moving the read position; a path that cannot be opened
// gives false.
bool is_protected_package(std::string_view bytes) noexcept;
bool is_protected_package(int fd) noexcept;
bool is_protected_package(const std::filesystem::path& path) noexcept;

// The password's bytes. PortablePackageError "Enter a password to protect
// this Kiv package" when it is absent, empty or not UTF-8 text; "Keep the Kiv
// package password under 4096 bytes" past MAX_PASSWORD_BYTES.
std::string check_package_password(const std::optional<std::string>& password);

// Writes the protected form of the ZIP held by `zip_fd` (read from its start)
// to `out_fd` at its current position, then syncs it. OSError kinds for
// failing reads and writes.
void seal_package(int zip_fd, int out_fd, std::string_view password);

// Empties `out_fd`, writes the ZIP that `protected_fd` holds into it, syncs it
// and rewinds it. PortablePackagePasswordRequired without a password;
// PortablePackageUnlockError for every other failure.
void unlock_package(int protected_fd, int out_fd, const std::optional<std::string>& password);

}  // namespace tessary::packages
