#include "exports/export_publication.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"

namespace tessary::exports {

namespace fs = std::filesystem;

namespace {

// One lock for every folder: the flock alone would not order two threads that
// race to create the lock file's first descriptor, and it keeps the name
// search of one process strictly sequential.
std::mutex& publication_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Far more than any folder holds; only a runaway loop reaches it.
constexpr unsigned long MAX_COLLISION_NUMBER = 1'000'000;

// stem + suffix, the stem cut on a UTF-8 boundary so the name fits.
std::string fitted_name(const std::string& stem, const std::string& suffix) {
  if (stem.size() + suffix.size() <= MAX_FILE_NAME_BYTES) return stem + suffix;
  const std::size_t room = suffix.size() < MAX_FILE_NAME_BYTES ? MAX_FILE_NAME_BYTES - suffix.size() : 0;
  return std::string(core::cut_utf8_bytes(stem, room)) + suffix;
}

}  // namespace

fs::path publish_new_export(const fs::path& temporary, const fs::path& requested) {
  std::lock_guard guard(publication_mutex());
  const fs::path folder = requested.parent_path().empty() ? fs::path(".") : requested.parent_path();
  const fs::path lock_path = folder / EXPORT_PUBLICATION_LOCK_NAME;
  if (core::is_symlink_entry(lock_path)) throw ValueError("The export publication lock cannot be a symbolic link");
  core::UniqueFd lock_fd;
  try {
    lock_fd = core::open_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  } catch (const OSError& error) {
    if (error.error_number() == ELOOP) throw ValueError("The export publication lock cannot be a symbolic link");
    throw;
  }
  core::FileLock lock(lock_fd.get(), core::LockMode::exclusive);

  const fs::path name = requested.filename();
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  for (unsigned long number = 0; number <= MAX_COLLISION_NUMBER; ++number) {
    const std::string suffix = number == 0 ? extension : fmt::format("_{}{}", number, extension);
    const fs::path candidate = folder / fitted_name(stem, suffix);
    if (core::entry_exists(candidate)) continue;
    if (!core::rename_no_replace(temporary, candidate)) continue;  // appeared since we looked
    core::sync_directory_if_supported(folder);
    lock.release();
    return candidate;
  }
  raise_os_error(EEXIST, fmt::format("publish {}", requested.string()));
}

std::size_t remove_stale_export_temporaries(const fs::path& folder) noexcept {
  core::TemporaryNamePattern pattern;
  pattern.beside_any_file = true;
  return core::remove_stale_temporaries(folder, pattern, core::StaleTemporaryRule::owner_ended);
}

}  // namespace tessary::exports
