// durability_batch.hpp — making many published files durable with a few syncs.
//
// A store that publishes a file atomically writes it under a temporary name,
// syncs it, renames it into place and syncs the folder: two waits for the
// disk per file, each of which commits the file system's journal. A run that
// publishes hundreds of small results pays that hundreds of times. Instead,
// a publication made while a `DurabilityBatch` is current on the calling
// thread is renamed into place at once, unsynced, and joins the batch;
// `commit` then makes every file and folder of the batch durable together:
// it starts the write-back of every file, then syncs each file and folder
// when there are few, or else each file system written to as a whole
// (syncfs: one call, one commit of its journal, where syncing a hundred
// folders one by one commits the journal a hundred times). Whoever records
// something that depends on the files (a job marked done, a ledger entry)
// commits first.
//
// The danger of renaming before syncing: after a crash of the whole system
// (not of the process: a killed writer leaves whole files, since the page
// cache survives it) the name may be durable while the bytes are not, so a
// file could be found present but empty. Stores that trust a file by its
// presence alone (write-once artifacts, found and never written again) must
// not be misled by such a file, so a batch marks what it publishes
// provisional: mode PROVISIONAL_FILE_MODE (0400 plus the sticky bit, which
// means nothing on a regular file), set before the rename. `commit` clears
// the mark only after the file's bytes are synced, and syncs the mode change
// too, so a file whose mark is gone is durable. A provisional file that no
// open batch of this process holds (`is_unconfirmed_file`) belongs to a
// writer that never confirmed it — another process still working, or one
// that ended before its commit — and its readers treat it as absent: it is
// written again. Files that are checked whenever read (a cache entry that
// is decoded and validated) may join a batch unmarked.
//
// A batch may be filled from several threads at once; `commit` and the
// destructor belong to its owner. The current batch of a thread is set by a
// `DurabilityBatchScope` and is the thread's alone: a thread without one
// publishes as before, synced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct stat;

namespace tessary::core {

// The mode of a provisional file: owner read-only (0400) and the sticky bit.
inline constexpr unsigned PROVISIONAL_FILE_MODE = 01400;

class DurabilityBatch {
 public:
  DurabilityBatch() = default;
  // Commits whatever is left; failures are logged.
  ~DurabilityBatch();
  DurabilityBatch(const DurabilityBatch&) = delete;
  DurabilityBatch& operator=(const DurabilityBatch&) = delete;

  // A file this batch renamed into place unsynced; `identity` is its stat
  // taken before the rename, so that a file someone put in its place since
  // is left alone. A `provisional` one carries PROVISIONAL_FILE_MODE and
  // counts as confirmed in this process until the batch commits.
  void add_file(const std::filesystem::path& path, const struct stat& identity, bool provisional);
  // A folder that received a rename.
  void add_folder(const std::filesystem::path& folder);

  // Nothing added since the last commit.
  bool empty() const;
  // When the oldest file still waiting was added; nothing when none waits.
  std::optional<std::chrono::steady_clock::time_point> oldest() const;

  // Makes everything added so far durable: the files' bytes and the folders,
  // then the provisional marks cleared (mode 0400) and that change. A file
  // that is gone or was replaced is skipped; a file whose sync fails keeps
  // its mark (it is then written again when next needed), and the failure is
  // logged. Never raises.
  void commit() noexcept;

  // Up to this many files and folders are synced one by one; a larger batch
  // syncs the file systems it wrote to.
  static constexpr std::size_t MOST_SYNCED_ONE_BY_ONE = 8;

 private:
  struct File {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool provisional = false;
  };
  // syncfs on each file system the files and folders lie on; the devices
  // whose sync failed.
  static std::set<std::uint64_t> sync_file_systems(const std::vector<File>& files,
                                                   const std::vector<std::filesystem::path>& folders) noexcept;
  mutable std::mutex mutex_;
  std::vector<File> files_;
  std::vector<std::filesystem::path> folders_;
  std::optional<std::chrono::steady_clock::time_point> oldest_;
};

// The batch publications on this thread join, or null.
DurabilityBatch* current_durability_batch() noexcept;

// Makes `batch` the current batch of this thread for the scope's life (null:
// none), restoring the previous one afterwards.
class DurabilityBatchScope {
 public:
  explicit DurabilityBatchScope(DurabilityBatch* batch) noexcept;
  ~DurabilityBatchScope();
  DurabilityBatchScope(const DurabilityBatchScope&) = delete;
  DurabilityBatchScope& operator=(const DurabilityBatchScope&) = delete;

 private:
  DurabilityBatch* previous_;
};

// True when `info` is a provisional file that no open batch of this process
// holds: its bytes may not have reached the disk, so it counts as absent.
bool is_unconfirmed_file(const struct stat& info) noexcept;

}  // namespace tessary::core
