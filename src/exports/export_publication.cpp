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
constexpr std::uint64_t MAX_COLLISION_NUMBER = 1'000'000;

}  // namespace

core::FreeNames export_free_names(const fs::path& requested) {
  core::FreeNames names = core::FreeNames::of(requested.filename(), "_", 1, MAX_COLLISION_NUMBER);
  names.fit_to_name_limit = true;
  return names;
}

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

  const auto published = core::move_to_free_name(temporary, folder, export_free_names(requested));
  if (!published) raise_os_error(EEXIST, fmt::format("publish {}", requested.string()));
  core::sync_directory_if_supported(folder);
  lock.release();
  return *published;
}

std::size_t remove_stale_export_temporaries(const fs::path& folder) noexcept {
  core::TemporaryNamePattern pattern;
  pattern.beside_any_file = true;
  return core::remove_stale_temporaries(folder, pattern, core::StaleTemporaryRule::owner_ended);
}

}  // namespace tessary::exports
