// desktop_instance_lock.hpp — one launcher per profile.
//
// Every launch first locks `desktop-instance.lock` in its support folder:
// the folder that holds the default storage pointer (`$XDG_DATA_HOME/Kiv`,
// else ~/.local/share/Kiv), or `<X>/Desktop Support` for an isolated profile
// in X. The lock is an exclusive `flock` on the file, taken without waiting
// and held by the launcher's main scope until the service has stopped; the
// socket is closed before it goes.
//
// The file (mode 0600, its folder 0700) is never deleted. Byte 0 is the ASCII
// "0", written once when the file is empty; after it the owner writes its
// process id in decimal and a line feed, cutting the file back to one byte
// first. A launch that finds the lock held reads the owner's id from there:
// at most 32 bytes from offset 1, white space stripped, taken only when all
// digits and at most 10 of them. Only the main thread takes the lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::desktop {

inline constexpr std::string_view INSTANCE_LOCK_NAME = "desktop-instance.lock";

// The lock is held by another process of the same profile.
class DesktopAlreadyRunningError : public RuntimeError {
 public:
  explicit DesktopAlreadyRunningError(std::optional<long long> owner_pid)
      : RuntimeError("Kiv is already open for this user."), owner_pid_(owner_pid) {}
  const char* kind() const noexcept override { return "DesktopAlreadyRunningError"; }
  std::optional<long long> owner_pid() const noexcept { return owner_pid_; }

 private:
  std::optional<long long> owner_pid_;
};

// The support folder: `<data_root>/Desktop Support` for an isolated profile,
// else the parent of the default storage pointer for `home` and
// `environment` (the process's when absent).
std::filesystem::path desktop_support_root(const std::optional<std::filesystem::path>& data_root = std::nullopt,
                                           std::optional<std::filesystem::path> home = std::nullopt,
                                           const storage::EnvironmentMap* environment = nullptr);

// The owner's process id as a lock file's bytes after offset 0 give it, or
// nothing when they do not name one.
std::optional<long long> lock_owner_pid(std::string_view bytes_after_first);

// The held instance lock; released (never deleted) when it goes.
class DesktopInstanceLock {
 public:
  DesktopInstanceLock(core::UniqueFd fd, core::FileLock lock, std::filesystem::path path) noexcept
      : fd_(std::move(fd)), lock_(std::move(lock)), path_(std::move(path)) {}
  DesktopInstanceLock(DesktopInstanceLock&&) noexcept = default;
  DesktopInstanceLock& operator=(DesktopInstanceLock&&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  core::UniqueFd fd_;  // declared first: closed after the lock is released
  core::FileLock lock_;
  std::filesystem::path path_;
};

// Creates the support folder (0700) and the lock file (0600) as needed and
// takes the lock. DesktopAlreadyRunningError when another process holds it
// (EWOULDBLOCK or EACCES); any other failure passes on unchanged.
DesktopInstanceLock desktop_instance_lock(const std::filesystem::path& support_folder);

}  // namespace tessary::desktop
