// leftover_files.hpp — removing what earlier processes of a profile left
// behind, without touching what a running one still uses.
//
// A job's scratch folder `work/<job_id>` lives only while the job runs, and
// compositor drafts `compositor_live_*.png` only while a preview is open; a
// process that ended abruptly leaves them behind, so start-up clears them.
// Several services may share one profile (a second data-root service, a
// review run), so clearing the work folder is only safe when no other
// service is serving from it: every serving service holds the work-folder
// lock (`WorkFolderLock`) shared, and start-up clears only when it can take
// that lock exclusively, then keeps it shared for as long as it serves.
//
// Removal never follows a symbolic link: a link in the folder is left in
// place, and a folder is removed as a tree of its own entries. Protected
// paths (files that saved workflow versions hold) are spared, and so is any
// folder that contains one. Only the default folders are cleared: a work or
// previews folder the user relocated may hold anything.
//
// One thread at a time per object; the lock excludes other processes and
// other holders in this process alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "core/file_primitives.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

using ProtectedPaths = std::set<std::filesystem::path>;

// The lock file beside the work folder (never inside it).
std::filesystem::path work_folder_lock_path(const storage::TessaryPaths& paths);

// The lock a serving service holds on its work folder.
class WorkFolderLock {
 public:
  // Takes the lock exclusively when no other holder exists: `exclusive()`
  // then says the folder's leftovers are this process's to clear. Otherwise
  // waits for nothing and only holds it shared.
  explicit WorkFolderLock(const storage::TessaryPaths& paths);

  bool exclusive() const noexcept { return exclusive_; }
  // From exclusive to shared, once the leftovers are cleared.
  void share();

 private:
  std::filesystem::path path_;
  core::PathLock lock_;
  bool exclusive_ = false;
};

// Removes every entry of the work folder (files and whole folders, never
// links, never protected paths or folders holding one) and returns the bytes
// of the files removed. Nothing when `default_location` is false.
std::int64_t clear_previous_work(const storage::TessaryPaths& paths, const ProtectedPaths& protected_paths,
                                 bool default_location);

// Removes the regular files `compositor_live_*.png` of the previews folder
// that are not protected; the bytes removed. Nothing when `default_location`
// is false.
std::int64_t clear_orphaned_compositor_previews(const storage::TessaryPaths& paths,
                                                const ProtectedPaths& protected_paths, bool default_location);

struct RemovedFiles {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Removes the regular files of `previews` (never links) whose names start
// with `prefix` and end ".png" and that are not protected.
RemovedFiles remove_compositor_previews(const std::filesystem::path& previews, const ProtectedPaths& protected_paths,
                                        std::string_view prefix);

}  // namespace tessary::server
