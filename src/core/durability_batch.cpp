#include "core/durability_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/file_primitives.hpp"
#include "core/logging.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

thread_local DurabilityBatch* current_batch = nullptr;

// The provisional files held by the open batches of this process, by device
// and inode. A multiset: two batches may hold one file.
struct HeldFiles {
  std::mutex mutex;
  std::multiset<std::pair<std::uint64_t, std::uint64_t>> files;
};

HeldFiles& held_files() {
  static HeldFiles held;
  return held;
}

// The file at `path` opened for reading when it is still the one with this
// identity; an empty descriptor otherwise (gone, replaced, a link).
UniqueFd open_same_file(const fs::path& path, std::uint64_t device, std::uint64_t inode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return UniqueFd();
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != device ||
      static_cast<std::uint64_t>(info.st_ino) != inode) {
    return UniqueFd();
  }
  return owned;
}

bool sync_quietly(int fd) noexcept {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void log_failure(std::string_view what, const fs::path& path, int error_number) noexcept {
  try {
    log_warning(fmt::format("Could not {} {}: {}", what, path.string(), std::strerror(error_number)));
  } catch (...) {
  }
}

}  // namespace

DurabilityBatch::~DurabilityBatch() { commit(); }

void DurabilityBatch::add_file(const fs::path& path, const struct stat& identity, bool provisional) {
  File file{path, static_cast<std::uint64_t>(identity.st_dev), static_cast<std::uint64_t>(identity.st_ino),
            provisional};
  if (provisional) {
    HeldFiles& held = held_files();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.files.emplace(file.device, file.inode);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  files_.push_back(std::move(file));
  if (!oldest_) oldest_ = std::chrono::steady_clock::now();
}

void DurabilityBatch::add_folder(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.push_back(folder);
}

bool DurabilityBatch::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.empty() && folders_.empty();
}

std::optional<std::chrono::steady_clock::time_point> DurabilityBatch::oldest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return oldest_;
}

void DurabilityBatch::commit() noexcept {
  std::vector<File> files;
  std::vector<fs::path> folders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files.swap(files_);
    folders.swap(folders_);
    oldest_.reset();
  }
  if (files.empty() && folders.empty()) return;
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  // The bytes and the renames. One by one, each file and folder sync may
  // cost a commit of the file system's journal (a folder's always does on
  // ext4), so a larger batch syncs each file system it wrote to as a whole
  // instead: one call, one commit.
  const bool whole_file_systems = files.size() + folders.size() > MOST_SYNCED_ONE_BY_ONE;
  if (!whole_file_systems) {
    // Start the write-back of every file first, so that the disk writes them
    // all at once rather than one per sync. (A whole file system's sync
    // writes every dirty file back at once by itself.)
    for (const File& file : files) {
      UniqueFd fd = open_same_file(file.path, file.device, file.inode);
      if (fd) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  std::vector<bool> durable(files.size(), false);
  std::set<std::uint64_t> failed_devices;
  if (whole_file_systems) {
    failed_devices = sync_file_systems(files, folders);
    for (std::size_t i = 0; i < files.size(); ++i) durable[i] = !failed_devices.contains(files[i].device);
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) {
      UniqueFd fd = open_same_file(files[i].path, files[i].device, files[i].inode);
      if (!fd) continue;  // purged, or replaced by another writer's whole file
      durable[i] = sync_quietly(fd.get());
      if (!durable[i]) log_failure("sync", files[i].path, errno);
    }
    for (const fs::path& folder : folders) {
      try {
        sync_directory_if_supported(folder);
      } catch (const std::exception& error) {
        std::error_code missing;
        if (fs::exists(folder, missing)) log_warning(error.what());  // a purged folder needs no sync
      }
    }
  }

  // The marks, cleared only on files whose bytes are durable, and that
  // change made durable in turn.
  std::vector<const File*> cleared;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    if (!file.provisional || !durable[i]) continue;
    UniqueFd fd = open_same_file(file.path, file.device, file.inode);
    if (!fd) continue;
    if (::fchmod(fd.get(), PROVISIONAL_FILE_MODE & 0777) != 0) {
      log_failure("confirm", file.path, errno);
      continue;
    }
    cleared.push_back(&file);
  }
  if (whole_file_systems && !cleared.empty()) {
    std::vector<File> changed;
    for (const File* file : cleared) changed.push_back(*file);
    sync_file_systems(changed, {});
  } else {
    for (const File* file : cleared) {
      UniqueFd fd = open_same_file(file->path, file->device, file->inode);
      if (fd && !sync_quietly(fd.get())) log_failure("sync", file->path, errno);
    }
  }

  HeldFiles& held = held_files();
  std::lock_guard<std::mutex> lock(held.mutex);
  for (const File& file : files) {
    if (!file.provisional) continue;
    const auto found = held.files.find({file.device, file.inode});
    if (found != held.files.end()) held.files.erase(found);
  }
}

std::set<std::uint64_t> DurabilityBatch::sync_file_systems(const std::vector<File>& files,
                                                           const std::vector<fs::path>& folders) noexcept {
  // One open folder on each file system written to; a file's own folder
  // serves when no folder was added.
  std::map<std::uint64_t, fs::path> anchors;
  for (const fs::path& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) anchors.emplace(static_cast<std::uint64_t>(info.st_dev), folder);
  }
  for (const File& file : files) {
    if (!anchors.contains(file.device)) anchors.emplace(file.device, file.path.parent_path());
  }
  std::set<std::uint64_t> failed;
  for (const auto& [device, folder] : anchors) {
    int fd;
    do {
      fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno != ENOENT) log_failure("open", folder, errno);
      failed.insert(device);
      continue;
    }
    const UniqueFd owned(fd);
    if (::syncfs(fd) != 0) {
      log_failure("sync the file system of", folder, errno);
      failed.insert(device);
    }
  }
  return failed;
}

DurabilityBatch* current_durability_batch() noexcept { return current_batch; }

DurabilityBatchScope::DurabilityBatchScope(DurabilityBatch* batch) noexcept : previous_(current_batch) {
  current_batch = batch;
}

DurabilityBatchScope::~DurabilityBatchScope() { current_batch = previous_; }

bool is_unconfirmed_file(const struct stat& info) noexcept {
  if (!S_ISREG(info.st_mode) || (info.st_mode & 07777) != PROVISIONAL_FILE_MODE) return false;
  HeldFiles& held = held_files();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.files.count({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}) == 0;
}

}  // namespace tessary::core
