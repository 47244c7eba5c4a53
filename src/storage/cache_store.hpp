// cache_store.hpp — content-addressed artifacts on disk.
//
// An artifact is stored once under its key (64 lowercase hex digits) and a
// short suffix in a two-level shard folder (root/k0k1/k2k3/key+suffix) and
// never changes afterwards; `replace_bytes` is the one operation that swaps an
// artifact, atomically. Published artifacts are read-only (0400).
//
// Locks: readers and publishers hold the store lock (root/.store.lock) shared,
// purges hold it exclusive, and each artifact has its own lock file
// (artifact name + ".lock") held exclusive while it is published. The store
// lock is always taken before an artifact lock. Every lock is taken through a
// freshly opened descriptor, so several `CacheStore` objects, threads and
// processes can share one store folder. No lock is re-entrant: a writer
// callback must not publish the same artifact, and a thread holding
// `read_lease` must not purge the same store. No lock has a time-out.
//
// Durability: a publication syncs the artifact before its rename and the
// shard folder after it, unless a `core::DurabilityBatch` is current on the
// calling thread (a graph run sets one); the artifact is then renamed into
// place unsynced and the batch makes it durable with the rest of its files
// (durability_batch.hpp). Write-once artifacts published so carry the
// provisional mode until then, and one found provisional that no batch of
// this process holds (its writer never confirmed it, or a crash came first)
// counts as absent for `lookup` and is written again by a publication. A
// killed writer leaves an artifact whole or absent either way.
//
// Purges refuse while the active-jobs probe reports queued or running jobs
// (`CacheBusyError`), asking once before and once after taking the exclusive
// lock. Stored paths refuse symbolic links, and purges never follow them.
//
// `ingest_lease` digests an outside file; with `trust_fingerprint` the digest
// is remembered in the trust table (.fingerprints.json, guarded by
// .fingerprints.lock, which is never held together with the store lock) and
// reused while the file's path, size and modification time stay the same.
//
// Temporary ".part" files live only while their publication runs; a writer
// killed mid-write leaves its own behind, so a store that opens at start-up
// sweeps them (`remove_stale_partials`). Their names record their writer
// (core::create_temporary_file), and only those whose writer has ended go: a
// live writer in another process of the profile keeps its file.
//
// All methods may be called from any thread; the object itself is immutable.
// Failures raise the kinds of error.hpp (OS errors by errno).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::storage {

// Raised by purges while jobs are queued or running, always with the message
// "Cache purge requires an idle job queue".
TESSARY_ERROR_KIND(CacheBusyError, RuntimeError);

struct CacheWriteResult {
  std::filesystem::path path;  // the artifact
  bool created = false;        // this call published it
  bool operator==(const CacheWriteResult&) const = default;
};

// The resolved path of an ingested file and its content digest.
struct IngestedFile {
  std::filesystem::path path;
  std::string digest;
};

// True for a dot followed by 1 to 12 characters of a-z and 0-9.
bool is_valid_cache_suffix(std::string_view suffix) noexcept;

class CacheStore {
 public:
  // Number of jobs queued or running; an empty probe always reports 0.
  using ActiveJobsProbe = std::function<std::int64_t()>;
  // Fills the existing, empty temporary file it is given.
  using Writer = std::function<void(const std::filesystem::path& temporary)>;
  // The same, returning the key the artifact is to be published under.
  using KeyedWriter = std::function<std::string(const std::filesystem::path& temporary)>;
  // The store lock held shared; release() reports a failed unlock.
  using ReadLease = core::PathLock;

  // Resolves `root` (home folder expanded, made absolute, links resolved),
  // creates it with any missing parents and gives it mode 0700. Protected
  // paths are made absolute and link-resolved. The probe is called from the
  // purging thread, whichever that is.
  explicit CacheStore(const std::filesystem::path& root, ActiveJobsProbe active_jobs = {},
                      bool trust_fingerprint = false, const std::set<std::filesystem::path>& protected_paths = {});

  const std::filesystem::path& root() const noexcept { return root_; }
  bool trust_fingerprint() const noexcept { return trust_fingerprint_; }
  const std::set<std::filesystem::path>& protected_paths() const noexcept { return protected_paths_; }

  // root/k0k1/k2k3/key+suffix; touches no file. ValueError for a bad key, then
  // for a bad suffix.
  std::filesystem::path path_for(std::string_view key, std::string_view suffix) const;

  // The artifact's path when it is a regular file (not a link, not an
  // unconfirmed provisional file), else nothing. Takes no lock: callers that
  // go on to read hold `read_lease`.
  std::optional<std::filesystem::path> lookup(std::string_view key, std::string_view suffix) const;
  // The shard folders of artifact `name` (key and suffix) checked as `lookup`
  // checks them (a linked one is refused), relative to `folder`, a
  // descriptor of this store's folder.
  void check_shards_at(int folder, std::string_view name) const;

  ReadLease read_lease() const;

  // Write-once publication: an existing artifact is returned with `created`
  // false and the writer is not called.
  CacheWriteResult write_with_status(std::string_view key, std::string_view suffix, const Writer& writer) const;
  // Write-once publication of an artifact whose key is known only once its
  // bytes are written (a digest computed while they are written): the writer
  // fills a temporary file in the root and returns the key, and the file is
  // published under it as `write` publishes, or removed, unsynced, when the
  // artifact exists already (`created` false). The store lock is held shared
  // from before the writer runs, so no purge removes the temporary file
  // meanwhile. ValueError for a bad suffix (before the writer runs) or a bad
  // returned key.
  CacheWriteResult write_keyed(std::string_view suffix, const KeyedWriter& writer) const;
  std::filesystem::path write(std::string_view key, std::string_view suffix, const Writer& writer) const;
  std::filesystem::path put_bytes(std::string_view key, std::string_view suffix, std::string_view data) const;
  // Publishes a byte copy of `source` (contents only).
  std::filesystem::path put_file(std::string_view key, std::string_view suffix,
                                 const std::filesystem::path& source) const;
  // Publishes even over an existing artifact, atomically.
  std::filesystem::path replace_bytes(std::string_view key, std::string_view suffix, std::string_view data) const;

  // The source's resolved path and SHA-256. Stores nothing in the store (the
  // suffix is only validated) and holds no lock once it returns, so the
  // result is the whole scope. A trust-table entry that cannot be stored is
  // logged and skipped: the digest is returned all the same.
  IngestedFile ingest_lease(const std::filesystem::path& source, std::string_view suffix) const;
  IngestedFile ingest_file(const std::filesystem::path& source, std::string_view suffix) const;

  // Sum of the sizes of the regular files beneath the root, lock files and
  // temporary ".part" files left out.
  std::uint64_t size_bytes() const;

  // Removes the temporary ".part" files under the store folder `root` whose
  // writer has ended: the keyed and trust-table temporaries of the root
  // first, then the artifact temporaries of the two-level shard folders,
  // never entering a link. A temporary of a writer still running, in this
  // process or another, stays; one whose name records no writer goes once
  // unchanged for core::UNOWNED_TEMPORARY_AGE. A large store has tens of
  // thousands of shard folders: `stop` ends the walk between two of them. A
  // missing folder is clean. Returns how many went; never raises (failures
  // are logged).
  static std::size_t remove_stale_partials(const std::filesystem::path& root, std::stop_token stop = {}) noexcept;

  // Each purge returns the bytes of the files it removed.
  std::uint64_t purge() const;
  // The image records (".npy", ".json", ".icc") of the given keys.
  std::uint64_t purge_keys(const std::vector<std::string>& keys) const;
  // Exact (key, suffix) pairs; pairs with an invalid suffix are ignored.
  std::uint64_t purge_artifacts(const std::vector<std::pair<std::string, std::string>>& artifacts) const;
  // Exact files named relative to the root. ValueError "Cache purge paths must
  // remain inside the cache root" for any path that is empty, absolute, has a
  // ".." component or resolves outside the root, before anything is removed.
  std::uint64_t purge_relative_paths(const std::vector<std::filesystem::path>& relative_paths) const;

 private:
  std::filesystem::path store_lock_path() const;
  void check_shards(const std::filesystem::path& artifact) const;
  void create_shards(const std::filesystem::path& artifact) const;
  bool is_protected(const std::filesystem::path& path) const;
  void ensure_idle() const;
  core::PathLock exclusive_purge_lock() const;
  void remove_empty_folders(std::vector<std::filesystem::path> folders) const;
  std::optional<std::string> trusted_digest(const std::string& fingerprint) const;
  void remember_digest(const std::string& fingerprint, const std::string& digest) const;

  std::filesystem::path root_;
  ActiveJobsProbe active_jobs_;
  bool trust_fingerprint_ = false;
  std::set<std::filesystem::path> protected_paths_;
};

}  // namespace tessary::storage
