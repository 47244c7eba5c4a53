/*
 * Clears files left in a profile's work and previews folders, sparing links and protected paths.
 * Start-up is expected to build the lock, clear only while it is exclusive, then call `share`; the
 * clearing functions do not check the lock themselves. Each entry directly under a folder is
 * tested against the protected paths, measured, then removed whole, and the byte counts are added
 * up for the caller. Both compositor clean-ups go through one function and differ in the name
 * prefix.
 */
#include "server/leftover_files.hpp"

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "core/logging.hpp"

namespace tessary::server {

namespace fs = std::filesystem;

namespace {

// Works on the text of the path only: "/w/a/../b.png" becomes "/w/b.png", and links are not
// resolved.
fs::path normal(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

// Compares whole path components, so "/w/42/out.png" is inside "/w/42" but "/w/421" is not. A path
// counts as inside itself.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool touches_protected(const fs::path& entry, const ProtectedPaths& protected_paths) {
  const fs::path self = normal(entry);
  for (const auto& kept : protected_paths) {
    if (is_inside(normal(kept), self)) return true;  // the entry itself, or a folder holding it
  }
  return false;
}

// Bytes of the regular files of a tree, never following links.
std::int64_t tree_bytes(const fs::path& root) {
  std::error_code error;
  const auto status = fs::symlink_status(root, error);
  if (error) return 0;
  if (fs::is_regular_file(status)) return static_cast<std::int64_t>(fs::file_size(root, error));
  if (!fs::is_directory(status)) return 0;
  std::int64_t total = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    // `is_regular_file` follows a link to its target, so links need their own test to stay out of
    // the total.
    if (it->is_regular_file(entry_error) && !it->is_symlink(entry_error)) {
      total += static_cast<std::int64_t>(it->file_size(entry_error));
    }
  }
  return total;
}

}  // namespace

fs::path work_folder_lock_path(const storage::TessaryPaths& paths) {
  return paths.work.parent_path() / ".work-folder.lock";
}

WorkFolderLock::WorkFolderLock(const storage::TessaryPaths& paths) : path_(work_folder_lock_path(paths)) {
  try {
    lock_ = core::PathLock(path_, core::LockMode::exclusive, core::LockWait::try_once);
    exclusive_ = true;
  } catch (const OSError& error) {
    // EWOULDBLOCK means another holder has the lock; another error is a real failure and must not
    // pass for a shared start.
    if (error.error_number() != EWOULDBLOCK) throw;
    lock_ = core::PathLock(path_, core::LockMode::shared);
  }
}

void WorkFolderLock::share() {
  if (!exclusive_) return;
  // The exclusive lock goes first, because the shared request below would conflict with this
  // object's own hold.
  lock_.release();
  exclusive_ = false;
  lock_ = core::PathLock(path_, core::LockMode::shared);
}

std::int64_t clear_previous_work(const storage::TessaryPaths& paths, const ProtectedPaths& protected_paths,
                                 bool default_location) {
  if (!default_location) return 0;
  std::error_code error;
  // `symlink_status` looks at the link itself, so a work folder that is a link, or is absent, has
  // nothing removed.
  if (!fs::is_directory(fs::symlink_status(paths.work, error))) return 0;
  std::int64_t removed = 0;
  for (const auto& entry : fs::directory_iterator(paths.work)) {
    if (entry.is_symlink()) continue;
    if (touches_protected(entry.path(), protected_paths)) continue;
    // Measured before the removal, since afterwards there is nothing left to measure.
    const std::int64_t bytes = tree_bytes(entry.path());
    fs::remove_all(entry.path());
    removed += bytes;
  }
  return removed;
}

std::int64_t clear_orphaned_compositor_previews(const storage::TessaryPaths& paths,
                                                const ProtectedPaths& protected_paths, bool default_location) {
  if (!default_location) return 0;
  return remove_compositor_previews(paths.previews, protected_paths, "compositor_live_").bytes;
}

RemovedFiles remove_compositor_previews(const fs::path& previews, const ProtectedPaths& protected_paths,
                                        std::string_view prefix) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(previews, error))) return {};
  RemovedFiles removed;
  for (const auto& entry : fs::directory_iterator(previews)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".png")) continue;
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (touches_protected(entry.path(), protected_paths)) continue;
    const auto bytes = static_cast<std::int64_t>(entry.file_size());
    // Counted only when this call removed the file; one that had already vanished adds nothing.
    if (fs::remove(entry.path())) {
      removed.bytes += bytes;
      ++removed.files;
    }
  }
  return removed;
}

}  // namespace tessary::server
