#include "storage/cache_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/durability_batch.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BUSY_MESSAGE = "Cache purge requires an idle job queue";
constexpr std::string_view SHARD_LINK_MESSAGE = "Cache shard directories cannot be symbolic links";
constexpr std::string_view ARTIFACT_LINK_MESSAGE = "Cache artifacts cannot be symbolic links";
constexpr std::string_view OUTSIDE_ROOT_MESSAGE = "Cache purge paths must remain inside the cache root";
constexpr std::string_view TRUST_TABLE = ".fingerprints.json";
constexpr std::string_view TRUST_LOCK = ".fingerprints.lock";
// Far above any real table; a bigger file counts as damaged (empty).
constexpr std::size_t MAX_TRUST_TABLE_BYTES = 256u * 1024u * 1024u;

bool ends_with(const fs::path& path, std::string_view tail) { return path.filename().string().ends_with(tail); }

// lstat(2): the entry itself, never a link's target. Nothing when absent.
std::optional<struct stat> entry_status(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return info;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  raise_os_error(errno, fmt::format("stat {}", path.string()));
}

bool is_plain_file(const fs::path& path, std::uint64_t* size = nullptr) {
  const auto info = entry_status(path);
  if (!info || !S_ISREG(info->st_mode)) return false;
  if (size != nullptr) *size = static_cast<std::uint64_t>(info->st_size);
  return true;
}

// A published artifact: a regular file (not a link) that is not a provisional
// file no batch of this process holds. Such a file's bytes may have been lost
// by a crash of the system, so it counts as absent and is written again.
bool is_published(const fs::path& path) {
  const auto info = entry_status(path);
  return info && S_ISREG(info->st_mode) && !core::is_unconfirmed_file(*info);
}

// How later publications trust an artifact once it is there.
enum class Trust {
  by_presence,  // write-once: an artifact found is never written again
  by_content,   // replaced: its readers check what they read
};

// Makes a finished temporary file, open as `fd`, ready to be renamed over
// `artifact`, read-only before it becomes visible. Without a durability batch
// on this thread it is synced now and nothing is returned; with one it is
// left unsynced, joins the batch and the batch is returned. An artifact
// trusted by its presence then carries the provisional mode until the batch
// has made its bytes durable, so a crash before that cannot leave an empty
// file that later publications take for the artifact.
core::DurabilityBatch* seal_temporary(int fd, const fs::path& artifact, Trust trust) {
  core::DurabilityBatch* batch = core::current_durability_batch();
  const bool provisional = batch != nullptr && trust == Trust::by_presence;
  if (provisional) {
    if (::fchmod(fd, core::PROVISIONAL_FILE_MODE) != 0)
      raise_os_error(errno, fmt::format("chmod {}", artifact.string()));
  } else {
    core::restrict_file_to_owner(fd, {}, {.writable = false});
  }
  if (batch == nullptr) {
    core::fsync_descriptor(fd);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, fmt::format("stat {}", artifact.string()));
  batch->add_file(artifact, info, provisional);
  return batch;
}

// After the rename into `shard`: the folder synced now, or by the batch.
void settle_shard(core::DurabilityBatch* batch, const fs::path& shard) {
  if (batch == nullptr) {
    core::sync_directory_if_supported(shard);
  } else {
    batch->add_folder(shard);
  }
}

// Unlinks a file or link; an entry already gone is no failure.
bool unlink_entry(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  raise_os_error(errno, fmt::format("remove {}", path.string()));
}

// True when `path` lies beneath `root` (both absolute and normal), not equal.
bool strictly_inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == ".") return false;
  const auto first = *relative.begin();
  return first != ".." && first != ".";
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return path;
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return path;
  return fs::path(home + text.substr(1));
}

fs::path resolve_loosely(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

struct WalkEntry {
  fs::path path;
  std::size_t depth = 0;
  bool directory = false;
  bool regular = false;
  std::uint64_t size = 0;
};

// Every entry beneath `root`, without entering linked folders.
std::vector<WalkEntry> walk_tree(const fs::path& root) {
  std::vector<WalkEntry> out;
  std::vector<std::pair<fs::path, std::size_t>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      raise_os_error(error.value(), fmt::format("list {}", folder.string()));
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
      WalkEntry entry;
      entry.path = it->path();
      entry.depth = depth + 1;
      const auto info = entry_status(entry.path);
      if (!info) continue;
      entry.directory = S_ISDIR(info->st_mode);
      entry.regular = S_ISREG(info->st_mode);
      entry.size = entry.regular ? static_cast<std::uint64_t>(info->st_size) : 0;
      if (entry.directory) pending.emplace_back(entry.path, entry.depth);
      out.push_back(std::move(entry));
    }
    if (error && error != std::errc::no_such_file_or_directory) {
      raise_os_error(error.value(), fmt::format("list {}", folder.string()));
    }
  }
  return out;
}

fs::path lock_path_of(const fs::path& artifact) {
  fs::path lock = artifact;
  lock += ".lock";
  return lock;
}

void refuse_linked_artifact(const fs::path& artifact) {
  const auto info = entry_status(artifact);
  if (info && S_ISLNK(info->st_mode)) throw RuntimeError(std::string(ARTIFACT_LINK_MESSAGE));
}

core::Json load_trust_table(const fs::path& path) {
  try {
    core::Json table = core::parse_json(core::read_file(path, core::Links::refuse, MAX_TRUST_TABLE_BYTES),
                                        core::JsonLimits{MAX_TRUST_TABLE_BYTES, 8});
    if (table.is_object()) return table;
  } catch (const std::exception&) {
    // Unreadable or damaged: the digest is simply computed again.
  }
  return core::Json::object();
}

}  // namespace

bool is_valid_cache_suffix(std::string_view suffix) noexcept {
  if (suffix.size() < 2 || suffix.size() > 13 || suffix[0] != '.') return false;
  return std::all_of(suffix.begin() + 1, suffix.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

CacheStore::CacheStore(const fs::path& root, ActiveJobsProbe active_jobs, bool trust_fingerprint,
                       const std::set<fs::path>& protected_paths)
    : active_jobs_(std::move(active_jobs)), trust_fingerprint_(trust_fingerprint) {
  const fs::path absolute = fs::absolute(expand_user(root)).lexically_normal();
  core::create_private_directories(absolute);
  root_ = fs::canonical(absolute);
  core::restrict_directory_to_owner(root_);
  for (const auto& path : protected_paths) protected_paths_.insert(resolve_loosely(fs::absolute(path)));
}

fs::path CacheStore::store_lock_path() const { return root_ / ".store.lock"; }

fs::path CacheStore::path_for(std::string_view key, std::string_view suffix) const {
  validate_digest(key);
  if (!is_valid_cache_suffix(suffix)) throw ValueError("Cache suffixes must be simple lowercase extensions");
  // "<root>/k0k1/k2k3/<key><suffix>", written as one text: the folder is
  // absolute and canonical, so it ends in a separator only when it is "/".
  const std::string& root = root_.native();
  std::string text;
  text.reserve(root.size() + key.size() + suffix.size() + 7);
  text += root;
  if (!text.empty() && text.back() != '/') text += '/';
  text.append(key.substr(0, 2)).append(1, '/').append(key.substr(2, 2)).append(1, '/');
  text.append(key).append(suffix);
  return fs::path(std::move(text));
}

void CacheStore::check_shards(const fs::path& artifact) const {
  const fs::path inner = artifact.parent_path();
  for (const fs::path& shard : {inner.parent_path(), inner}) {
    const auto info = entry_status(shard);
    if (info && S_ISLNK(info->st_mode)) throw RuntimeError(std::string(SHARD_LINK_MESSAGE));
  }
}

void CacheStore::check_shards_at(int folder, std::string_view name) const {
  if (name.size() < 4) return;
  // "k0k1", then "k0k1/k2k3"; a shard that is absent or no folder ends the
  // walk, as the artifact cannot be below it.
  const char shard[] = {name[0], name[1], '/', name[2], name[3], '\0'};
  for (const std::size_t length : {std::size_t{2}, std::size_t{5}}) {
    std::string relative(shard, length);
    struct stat info {};
    if (::fstatat(folder, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      raise_os_error(errno, fmt::format("stat {}", (root_ / relative).string()));
    }
    if (S_ISLNK(info.st_mode)) throw RuntimeError(std::string(SHARD_LINK_MESSAGE));
    if (!S_ISDIR(info.st_mode)) return;
  }
}

void CacheStore::create_shards(const fs::path& artifact) const {
  const fs::path inner = artifact.parent_path();
  for (const fs::path& shard : {inner.parent_path(), inner}) {
    if (::mkdir(shard.c_str(), 0700) == 0) {
      core::restrict_directory_to_owner(shard);
      continue;
    }
    if (errno != EEXIST) raise_os_error(errno, fmt::format("mkdir {}", shard.string()));
    const auto info = entry_status(shard);
    if (info && S_ISLNK(info->st_mode)) throw RuntimeError(std::string(SHARD_LINK_MESSAGE));
    if (!info || !S_ISDIR(info->st_mode)) raise_os_error(ENOTDIR, fmt::format("mkdir {}", shard.string()));
  }
}

std::optional<fs::path> CacheStore::lookup(std::string_view key, std::string_view suffix) const {
  fs::path artifact = path_for(key, suffix);
  check_shards(artifact);
  if (!is_published(artifact)) return std::nullopt;
  return artifact;
}

CacheStore::ReadLease CacheStore::read_lease() const {
  return core::PathLock(store_lock_path(), core::LockMode::shared);
}

CacheWriteResult CacheStore::write_with_status(std::string_view key, std::string_view suffix,
                                               const Writer& writer) const {
  const fs::path artifact = path_for(key, suffix);
  core::PathLock store_lock(store_lock_path(), core::LockMode::shared);
  create_shards(artifact);
  core::PathLock artifact_lock(lock_path_of(artifact), core::LockMode::exclusive);

  CacheWriteResult result{artifact, false};
  if (!is_published(artifact)) {
    refuse_linked_artifact(artifact);
    const fs::path shard = artifact.parent_path();
    core::TemporaryFile temporary = core::create_temporary_file(shard, fmt::format(".{}.", key), ".part");
    temporary.fd.close();
    writer(temporary.path);
    if (!is_plain_file(temporary.path)) throw RuntimeError("Cache writer did not create an artifact");
    core::UniqueFd written = core::open_file(temporary.path, O_RDONLY | O_NOFOLLOW);
    core::DurabilityBatch* batch = seal_temporary(written.get(), artifact, Trust::by_presence);
    written.close();
    core::rename_file(temporary.path, artifact);
    temporary.commit();
    settle_shard(batch, shard);
    result.created = true;
  }
  artifact_lock.release();
  store_lock.release();
  return result;
}

CacheWriteResult CacheStore::write_keyed(std::string_view suffix, const KeyedWriter& writer) const {
  if (!is_valid_cache_suffix(suffix)) throw ValueError("Cache suffixes must be simple lowercase extensions");
  core::PathLock store_lock(store_lock_path(), core::LockMode::shared);
  core::TemporaryFile temporary = core::create_temporary_file(root_, ".keyed.", ".part");
  temporary.fd.close();
  const std::string key = writer(temporary.path);
  const fs::path artifact = path_for(key, suffix);
  create_shards(artifact);
  core::PathLock artifact_lock(lock_path_of(artifact), core::LockMode::exclusive);

  CacheWriteResult result{artifact, false};
  if (!is_published(artifact)) {
    refuse_linked_artifact(artifact);
    if (!is_plain_file(temporary.path)) throw RuntimeError("Cache writer did not create an artifact");
    core::UniqueFd written = core::open_file(temporary.path, O_RDONLY | O_NOFOLLOW);
    core::DurabilityBatch* batch = seal_temporary(written.get(), artifact, Trust::by_presence);
    written.close();
    core::rename_file(temporary.path, artifact);
    temporary.commit();
    settle_shard(batch, artifact.parent_path());
    result.created = true;
  }
  artifact_lock.release();
  store_lock.release();
  return result;
}

fs::path CacheStore::write(std::string_view key, std::string_view suffix, const Writer& writer) const {
  return write_with_status(key, suffix, writer).path;
}

fs::path CacheStore::put_bytes(std::string_view key, std::string_view suffix, std::string_view data) const {
  return write(key, suffix, [&](const fs::path& temporary) {
    core::UniqueFd fd = core::open_file(temporary, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    core::write_all(fd.get(), data);
    fd.close();
  });
}

fs::path CacheStore::put_file(std::string_view key, std::string_view suffix, const fs::path& source) const {
  return write(key, suffix, [&](const fs::path& temporary) {
    core::UniqueFd in = core::open_file(source, O_RDONLY);
    core::UniqueFd out = core::open_file(temporary, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    std::string buffer(1024 * 1024, '\0');
    for (;;) {
      ssize_t got;
      do {
        got = ::read(in.get(), buffer.data(), buffer.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) raise_os_error(errno, fmt::format("read {}", source.string()));
      if (got == 0) break;
      core::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    out.close();
  });
}

fs::path CacheStore::replace_bytes(std::string_view key, std::string_view suffix, std::string_view data) const {
  const fs::path artifact = path_for(key, suffix);
  core::PathLock store_lock(store_lock_path(), core::LockMode::shared);
  create_shards(artifact);
  core::PathLock artifact_lock(lock_path_of(artifact), core::LockMode::exclusive);
  refuse_linked_artifact(artifact);

  const fs::path shard = artifact.parent_path();
  core::TemporaryFile temporary = core::create_temporary_file(shard, fmt::format(".{}.", key), ".part");
  core::write_all(temporary.fd.get(), data);
  core::DurabilityBatch* batch = seal_temporary(temporary.fd.get(), artifact, Trust::by_content);
  temporary.fd.close();
  core::rename_file(temporary.path, artifact);
  temporary.commit();
  settle_shard(batch, shard);

  artifact_lock.release();
  store_lock.release();
  return artifact;
}

// ---- ingest and the trust table -------------------------------------------

IngestedFile CacheStore::ingest_lease(const fs::path& source, std::string_view suffix) const {
  char* resolved_text = ::realpath(source.c_str(), nullptr);
  if (resolved_text == nullptr) raise_os_error(errno, fmt::format("resolve {}", source.string()));
  const fs::path resolved(resolved_text);
  std::free(resolved_text);
  if (!is_valid_cache_suffix(suffix)) throw ValueError("Cache suffixes must be simple lowercase extensions");

  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) raise_os_error(errno, fmt::format("stat {}", resolved.string()));
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  std::string fingerprint = resolved.string();
  fingerprint += '\0';
  fingerprint += std::to_string(static_cast<std::int64_t>(info.st_size));
  fingerprint += '\0';
  fingerprint += std::to_string(mtime_ns);

  // A path that is not UTF-8 cannot be a JSON member name; such files are
  // simply hashed every time.
  const bool use_table = trust_fingerprint_ && core::is_valid_utf8(fingerprint);
  if (use_table) {
    if (auto digest = trusted_digest(fingerprint)) return IngestedFile{resolved, std::move(*digest)};
  }
  std::string digest = sha256_file(resolved);
  if (use_table) {
    // The table only saves future hashing: failing to update it must not fail
    // the upload or run whose digest is already known.
    try {
      remember_digest(fingerprint, digest);
    } catch (const std::exception& error) {
      core::log_warning(fmt::format("cache: could not remember the digest of {}: {}", resolved.string(), error.what()));
    }
  }
  return IngestedFile{resolved, std::move(digest)};
}

IngestedFile CacheStore::ingest_file(const fs::path& source, std::string_view suffix) const {
  return ingest_lease(source, suffix);
}

std::optional<std::string> CacheStore::trusted_digest(const std::string& fingerprint) const {
  core::PathLock lock(root_ / TRUST_LOCK, core::LockMode::shared);
  const core::Json table = load_trust_table(root_ / TRUST_TABLE);
  lock.release();
  const auto found = table.find(fingerprint);
  if (found == table.end() || !found->is_string()) return std::nullopt;
  const auto& digest = found->get_ref<const std::string&>();
  if (!is_valid_digest(digest)) return std::nullopt;
  return digest;
}

void CacheStore::remember_digest(const std::string& fingerprint, const std::string& digest) const {
  core::PathLock lock(root_ / TRUST_LOCK, core::LockMode::exclusive);
  core::Json table = load_trust_table(root_ / TRUST_TABLE);
  const auto found = table.find(fingerprint);
  if (found != table.end() && found->is_string() && found->get_ref<const std::string&>() == digest) {
    lock.release();
    return;
  }
  table[fingerprint] = digest;
  const std::string text = core::to_spaced_json(table);
  core::TemporaryFile temporary = core::create_temporary_file(root_, ".fingerprints.", ".part");
  core::write_all(temporary.fd.get(), text);
  temporary.fd.close();
  core::rename_file(temporary.path, root_ / TRUST_TABLE);
  temporary.commit();
  lock.release();
}

// ---- leftovers of killed writers -------------------------------------------

namespace {

// The temporary names of one store: "." + key + "." + unique part + ".part"
// beside the artifacts, ".keyed." / ".fingerprints." + unique part + ".part"
// in the root.
constexpr std::string_view PART_SUFFIX = ".part";

bool is_shard_name(std::string_view name) {
  return name.size() == 2 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The shard folders directly inside `folder` (real folders, never links).
std::vector<fs::path> shard_folders(const fs::path& folder) {
  std::vector<fs::path> shards;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_shard_name(it->path().filename().string())) continue;
    std::error_code status_error;
    if (it->is_directory(status_error) && !it->is_symlink(status_error)) shards.push_back(it->path());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    core::log_warning(fmt::format("cache: could not list {} for leftover temporary files", folder.string()));
  }
  return shards;
}

}  // namespace

std::size_t CacheStore::remove_stale_partials(const fs::path& root, std::stop_token stop) noexcept {
  try {
    constexpr auto rule = core::StaleTemporaryRule::owner_ended;
    std::size_t removed = 0;
    for (const char* prefix : {".keyed.", ".fingerprints."}) {
      removed += core::remove_stale_temporaries(
          root, core::TemporaryNamePattern{.prefix = prefix, .suffix = std::string(PART_SUFFIX)}, rule);
    }
    // Inside a shard folder only artifact temporaries start with a dot:
    // artifacts and their lock files are named by their key.
    const core::TemporaryNamePattern beside_artifact{.prefix = {}, .suffix = {}, .beside_any_file = true};
    for (const auto& outer : shard_folders(root)) {
      for (const auto& inner : shard_folders(outer)) {
        if (stop.stop_requested()) return removed;
        removed += core::remove_stale_temporaries(inner, beside_artifact, rule);
      }
    }
    return removed;
  } catch (const std::exception& error) {
    core::log_warning(fmt::format("cache: leftover temporary files were not cleared: {}", error.what()));
    return 0;
  }
}

// ---- sizes and purges -----------------------------------------------------

std::uint64_t CacheStore::size_bytes() const {
  ReadLease lease = read_lease();
  std::uint64_t total = 0;
  for (const auto& entry : walk_tree(root_)) {
    if (entry.regular && !ends_with(entry.path, ".lock") && !ends_with(entry.path, ".part")) total += entry.size;
  }
  lease.release();
  return total;
}

bool CacheStore::is_protected(const fs::path& path) const {
  if (protected_paths_.empty()) return false;
  return protected_paths_.contains(resolve_loosely(path));
}

void CacheStore::ensure_idle() const {
  if (active_jobs_ && active_jobs_() > 0) throw CacheBusyError(std::string(BUSY_MESSAGE));
}

core::PathLock CacheStore::exclusive_purge_lock() const {
  ensure_idle();
  core::PathLock lock(store_lock_path(), core::LockMode::exclusive);
  // A job may have started while the purge waited for the lock.
  ensure_idle();
  return lock;
}

void CacheStore::remove_empty_folders(std::vector<fs::path> folders) const {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(folders.begin(), folders.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  for (const auto& folder : folders) {
    for (fs::path cursor = folder; strictly_inside(cursor, root_); cursor = cursor.parent_path()) {
      if (::rmdir(cursor.c_str()) != 0) break;
    }
  }
}

std::uint64_t CacheStore::purge() const {
  core::PathLock lock = exclusive_purge_lock();
  std::vector<WalkEntry> entries = walk_tree(root_);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.depth > b.depth; });
  std::uint64_t removed = 0;
  for (const auto& entry : entries) {
    if (is_protected(entry.path)) continue;
    if (entry.directory) {
      // A folder that still holds lock files (or protected files) stays.
      (void)::rmdir(entry.path.c_str());
      continue;
    }
    // Lock files survive: a process may hold one open at this moment. Links
    // are removed as links, never followed.
    if (ends_with(entry.path, ".lock")) continue;
    if (unlink_entry(entry.path)) removed += entry.size;
  }
  lock.release();
  return removed;
}

std::uint64_t CacheStore::purge_keys(const std::vector<std::string>& keys) const {
  std::vector<std::pair<std::string, std::string>> artifacts;
  artifacts.reserve(keys.size() * 3);
  for (const auto& key : keys) {
    for (const char* suffix : {".npy", ".json", ".icc"}) artifacts.emplace_back(key, suffix);
  }
  return purge_artifacts(artifacts);
}

std::uint64_t CacheStore::purge_artifacts(const std::vector<std::pair<std::string, std::string>>& artifacts) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, suffix] : artifacts) {
    if (!is_valid_cache_suffix(suffix)) continue;
    validate_digest(key);
    pairs.emplace_back(key, suffix);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (pairs.empty()) return 0;

  core::PathLock lock = exclusive_purge_lock();
  std::uint64_t removed = 0;
  std::vector<fs::path> shards;
  for (const auto& [key, suffix] : pairs) {
    const fs::path artifact = path_for(key, suffix);
    if (is_protected(artifact)) continue;
    check_shards(artifact);
    shards.push_back(artifact.parent_path());
    std::uint64_t size = 0;
    if (is_plain_file(artifact, &size) && unlink_entry(artifact)) removed += size;
    // Safe under the exclusive store lock: nobody holds an artifact lock
    // without holding the store lock shared.
    const fs::path lock_file = lock_path_of(artifact);
    if (is_plain_file(lock_file)) unlink_entry(lock_file);
  }
  remove_empty_folders(std::move(shards));
  lock.release();
  return removed;
}

std::uint64_t CacheStore::purge_relative_paths(const std::vector<fs::path>& relative_paths) const {
  std::vector<fs::path> sorted = relative_paths;
  std::sort(sorted.begin(), sorted.end());
  std::vector<fs::path> targets;
  targets.reserve(sorted.size());
  for (const auto& relative : sorted) {
    const bool climbs =
        std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
    if (relative.empty() || relative.is_absolute() || climbs) throw ValueError(std::string(OUTSIDE_ROOT_MESSAGE));
    const fs::path named = (root_ / relative).lexically_normal();
    // Through any linked folder the file must still lie inside the root; a
    // path naming the root itself names no file in it.
    if (!strictly_inside(named, root_) || !strictly_inside(resolve_loosely(named), root_)) {
      throw ValueError(std::string(OUTSIDE_ROOT_MESSAGE));
    }
    targets.push_back(named);
  }
  if (targets.empty()) return 0;

  core::PathLock lock = exclusive_purge_lock();
  std::uint64_t removed = 0;
  std::vector<fs::path> parents;
  for (const auto& target : targets) {
    if (is_protected(target)) continue;
    // Lock files keep the store's exclusion working; they are never removed here.
    if (ends_with(target, ".lock")) continue;
    parents.push_back(target.parent_path());
    std::uint64_t size = 0;
    if (is_plain_file(target, &size) && unlink_entry(target)) removed += size;
  }
  remove_empty_folders(std::move(parents));
  lock.release();
  return removed;
}

}  // namespace tessary::storage
