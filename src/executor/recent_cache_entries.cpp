#include "executor/recent_cache_entries.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>

#include "core/assert.hpp"
#include "core/durability_batch.hpp"
#include "core/error.hpp"
#include "executor/node_cache_format.hpp"

namespace tessary::executor {

using core::Mapping;
using core::Value;

// ---------------------------------------------------------------------------
// One entry

CachedOutputs::CachedOutputs(std::string key, std::string path, const graph::NodeDefinition& definition,
                             Mapping outputs, std::vector<std::string> exported_files)
    : key_(std::move(key)),
      path_(std::move(path)),
      type_id_(definition.type_id()),
      version_(definition.version()),
      outputs_(std::move(outputs)),
      exported_files_(std::move(exported_files)) {
  for (const auto& file : file_backed_paths(Value(outputs_))) files_.push_back(file.string());
}

bool CachedOutputs::files_exist() const {
  // The same checks a load from disk makes.
  return regular_files_exist(files_) && regular_files_exist(exported_files_);
}

ItemHash CachedOutputs::state_hash(const graph::NodeDefinition& definition, std::string_view port, std::int64_t index,
                                   const std::optional<std::string>& source_digest) const {
  TESSARY_ASSERT(definition.type_id() == type_id_ && definition.version() == version_,
                 "an entry's item hashes are asked for the definition it was found for");
  const std::string_view digest = source_digest ? std::string_view(*source_digest) : std::string_view();
  const auto wanted = std::make_tuple(port, index, digest);
  {
    std::lock_guard lock(mutex_);
    if (const auto found = hashes_.find(wanted); found != hashes_.end()) return found->second;
  }
  ItemHash hash = executor::state_hash(key_, port, index, source_digest, definition);
  std::lock_guard lock(mutex_);
  hashes_.emplace(HashKey(std::string(port), index, std::string(digest)), hash);
  return hash;
}

// ---------------------------------------------------------------------------
// The remembered entries

namespace {

// What a remembered entry costs, estimated without walking its values: the
// decoded outputs take about twice the bytes of their compact file, and the
// entry, its slot, its name and its path a fixed amount beside them.
std::size_t footprint_of(std::int64_t file_size, const std::string& name, const std::string& path) {
  constexpr std::size_t ENTRY_OVERHEAD = 512;
  const std::size_t file = file_size > 0 ? static_cast<std::size_t>(file_size) : 0;
  return ENTRY_OVERHEAD + 2 * file + 2 * name.size() + path.size();
}

// The share of the user's inotify watches one object may hold: a quarter of
// the per-user limit, which every program of the user shares, and never more
// than 8,192. Each watch pins its folder in the kernel, and file managers and
// editors of the same user need theirs; a larger graph's remaining entries
// are checked by a stat, as they would be without a watch.
std::size_t watch_share() {
  std::size_t limit = 8192;
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  in >> limit;
  return std::min<std::size_t>(limit / 4, 8192);
}

// What a shard folder's watch reports: anything done to the files in it, and
// the folder itself moved or removed. An outer folder's watch reports its
// shard folders created, removed or renamed, and itself moved or removed.
constexpr std::uint32_t SHARD_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t OUTER_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

RecentCacheEntries::RecentCacheEntries(const NodeCache& cache, std::size_t capacity, std::size_t memory_budget)
    : cache_(cache),
      root_(::open(cache.store().root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      capacity_(capacity == 0 ? 1 : capacity),
      memory_budget_(memory_budget),
      watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      root_path_(cache.store().root().string()) {
  static const std::size_t share = watch_share();
  watch_limit_ = share;
}

namespace {

// Room for "k0k1/k2k3/name" below the store's folder.
constexpr std::size_t RELATIVE_NAME_ROOM = 256;

bool below_folder(std::string_view name) noexcept { return name.size() >= 4 && name.size() + 6 < RELATIVE_NAME_ROOM; }

// "k0k1/k2k3/name" below the store's folder, into `relative`; `name` is
// `below_folder`.
void relative_name(std::string_view name, char (&relative)[RELATIVE_NAME_ROOM]) noexcept {
  relative[0] = name[0];
  relative[1] = name[1];
  relative[2] = '/';
  relative[3] = name[2];
  relative[4] = name[3];
  relative[5] = '/';
  name.copy(relative + 6, name.size());
  relative[name.size() + 6] = '\0';
}

// lstat(2) of entry `name` relative to the store's folder open as `root`;
// nothing when it is absent or cannot be looked up so.
std::optional<struct stat> status_below(const core::UniqueFd& root, std::string_view name) {
  if (!root || !below_folder(name)) return std::nullopt;
  char relative[RELATIVE_NAME_ROOM];
  relative_name(name, relative);
  struct stat info {};
  if (::fstatat(root.get(), relative, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

// True when entry `name` is absent below the store's folder open as `root`
// and no shard folder on the way to it is a link, as one lookup: openat2(2)
// refusing every link and every step out of the folder fails with ENOENT
// only when a name on the way is missing and no link came before it (a link
// ends the walk with ELOOP). False whenever that is not proven (the entry is
// there, something in the way is a link or no folder, the kernel lacks
// openat2): the caller's exact checks decide then.
bool absent_below(const core::UniqueFd& root, std::string_view name) noexcept {
  static std::atomic<bool> unsupported{false};
  if (!root || !below_folder(name) || unsupported.load(std::memory_order_relaxed)) return false;
  char relative[RELATIVE_NAME_ROOM];
  relative_name(name, relative);
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long opened = ::syscall(SYS_openat2, root.get(), relative, &how, sizeof how);
  if (opened >= 0) {
    ::close(static_cast<int>(opened));
    return false;
  }
  const int error = errno;
  // A kernel or a sandbox without the call answers the same for every name.
  if (error == ENOSYS || error == EPERM || error == E2BIG) unsupported.store(true, std::memory_order_relaxed);
  return error == ENOENT;
}

}  // namespace

std::optional<core::FileVersion> RecentCacheEntries::identity_of(std::string_view name, const std::string& path) const {
  std::optional<struct stat> info = status_below(root_, name);
  // Not found below the folder held open: the whole path decides.
  if (!info) {
    struct stat whole {};
    if (::lstat(path.c_str(), &whole) != 0) return std::nullopt;
    info = whole;
  }
  if (!S_ISREG(info->st_mode)) return std::nullopt;
  return core::file_version(*info);
}

bool RecentCacheEntries::folder_in_place() const {
  if (!root_) return false;
  try {
    const std::optional<core::FileVersion> named = core::file_version(root_path_, core::Links::follow);
    return named && named->same_file(core::file_version(root_.get()));
  } catch (const Error&) {
    // Whatever cannot be examined is not known to be in place.
    return false;
  }
}

// ---- the watch of the shard folders

void RecentCacheEntries::read_watch() const {
  if (!watch_) return;
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(watch_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // EAGAIN: nothing more is queued. Anything else: what was missed is
      // unknown, so nothing stays confirmed.
      if (got == 0 || errno != EAGAIN) ++overflows_;
      return;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        ++overflows_;
        continue;
      }
      const auto found = watched_.find(event->wd);
      if (found == watched_.end()) continue;
      const auto& [folder_name, outer] = found->second;
      Folder& folder = folders_[folder_name];
      if ((event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        // The folder at this name is gone or another: watched again, by its
        // name, when an entry in it is next confirmed.
        ++folder.changes;
        if ((event->mask & IN_IGNORED) == 0) ::inotify_rm_watch(watch_.get(), event->wd);
        folder.watch = -1;
        watched_.erase(found);
        continue;
      }
      if (outer && event->len > 0) {
        // One of its shard folders was created, removed or renamed.
        const auto shard = folders_.find(folder_name + "/" + event->name);
        if (shard != folders_.end()) ++shard->second.changes;
        continue;
      }
      ++folder.changes;
    }
  }
}

const RecentCacheEntries::Folder* RecentCacheEntries::watched_folder(std::string name, bool outer) const {
  if (const auto found = folders_.find(name); found != folders_.end() && found->second.watch >= 0) {
    return &found->second;
  }
  if (watched_.size() >= watch_limit_) return nullptr;
  Folder& folder = folders_[name];
  const std::string path = root_path_ + "/" + name;
  const int watch = ::inotify_add_watch(watch_.get(), path.c_str(), outer ? OUTER_EVENTS : SHARD_EVENTS);
  if (watch < 0) return nullptr;
  // Whatever was confirmed before this watch began is not confirmed now.
  ++folder.changes;
  folder.watch = watch;
  auto [slot, added] = watched_.try_emplace(watch, name, outer);
  if (!added && slot->second.first != name) {
    // The folder watched under another name was moved to this one before
    // its move was read: that name's entries are confirmed no longer.
    Folder& other = folders_[slot->second.first];
    ++other.changes;
    other.watch = -1;
    slot->second = {std::move(name), outer};
  }
  return &folder;
}

std::optional<RecentCacheEntries::Confirmation> RecentCacheEntries::watch_folders(std::string_view name) const {
  if (!watch_ || !root_ || name.size() < 4) return std::nullopt;
  const Folder* outer = watched_folder(std::string(name.substr(0, 2)), true);
  if (outer == nullptr) return std::nullopt;
  std::string shard_name(name.substr(0, 2));
  shard_name.append("/").append(name.substr(2, 2));
  const Folder* shard = watched_folder(std::move(shard_name), false);
  if (shard == nullptr) return std::nullopt;
  return Confirmation{.shard = shard,
                      .outer = outer,
                      .shard_changes = shard->changes,
                      .outer_changes = outer->changes,
                      .overflows = overflows_};
}

bool RecentCacheEntries::still_confirmed(const Confirmation& confirmation) const noexcept {
  return confirmation.shard->watch >= 0 && confirmation.outer->watch >= 0 &&
         confirmation.shard->changes == confirmation.shard_changes &&
         confirmation.outer->changes == confirmation.outer_changes && confirmation.overflows == overflows_;
}

// ---- lookups

SharedOutputs RecentCacheEntries::find(const graph::NodeDefinition& definition, std::string_view key,
                                       bool folder_checked) const {
  if (!definition.cacheable()) return nullptr;
  const std::string& suffix = definition.fields().cache_suffix;
  std::string name;
  name.reserve(key.size() + suffix.size());
  name.append(key).append(suffix);
  SharedOutputs remembered;
  core::FileVersion remembered_identity;
  std::optional<Confirmation> pending;
  bool confirmed = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = slots_.find(name); found != slots_.end()) {
      // Whatever happened to the folders before this lookup is known before
      // the entry's confirmation is trusted. (An entry not remembered has no
      // confirmation: its events wait in the queue for the next lookup that
      // needs them.)
      read_watch();
      Slot& slot = found->second;
      remembered = slot.entry;
      remembered_identity = slot.identity;
      if (slot.confirmed && !still_confirmed(*slot.confirmed)) slot.confirmed.reset();
      confirmed = slot.confirmed && remembered->type_id() == definition.type_id() &&
                  remembered->version() == definition.version();
      // Nothing touched its folders since a stat confirmed it.
      if (confirmed) order_.splice(order_.begin(), order_, slot.position);
    }
    // A remembered entry about to be confirmed by a stat has its folders
    // watched first; an entry seen for the first time is confirmed when it
    // is next asked for.
    if (remembered && !confirmed) pending = watch_folders(name);
  }
  if (confirmed) return remembered->files_exist() ? remembered : nullptr;
  // With the store's folder still at its path, the folder held open answers
  // for the whole path: a lookup is a stat relative to it, and a miss checks
  // the entry's shard folders relative to it too.
  const bool relative = folder_checked && root_ && below_folder(name);
  if (relative && !remembered && absent_below(root_, name)) {
    // A miss, proven with the shard folders' link checks by one lookup.
    forget(name);
    return nullptr;
  }
  std::string path = remembered ? remembered->path()
                     : relative ? std::string()
                                : cache_.store().path_for(key, suffix).string();
  // The folders' counts were taken before this stat: an event after it
  // means the stat may be stale.
  std::optional<core::FileVersion> before;
  if (relative) {
    const std::optional<struct stat> info = status_below(root_, name);
    if (info && S_ISREG(info->st_mode)) before = core::file_version(*info);
  } else {
    before = identity_of(name, path);
  }
  if (!before && relative && !remembered) {
    // Absent below the folder: a miss, unless a shard folder is a link,
    // which is refused as the store's own lookup refuses it.
    forget(name);
    cache_.store().check_shards_at(root_.get(), name);
    return nullptr;
  }
  if (path.empty()) path = cache_.store().path_for(key, suffix).string();
  if (!before) {
    forget(name);
    // A miss (the common answer for a graph never run) needs no read lease:
    // the store's own lookup refuses linked shards as the load would, and
    // only an artifact found is read under the lease.
    if (!cache_.store().lookup(key, suffix)) return nullptr;
    std::optional<StoredEntry> loaded = cache_.cache_load_entry(definition, key);
    if (!loaded) return nullptr;
    return std::make_shared<const CachedOutputs>(std::string(key), std::move(path), definition,
                                                 std::move(loaded->outputs), std::move(loaded->exported_files));
  }
  if (remembered && remembered_identity == *before && remembered->type_id() == definition.type_id() &&
      remembered->version() == definition.version()) {
    {
      std::lock_guard lock(mutex_);
      if (pending) read_watch();
      const auto found = slots_.find(name);
      if (found != slots_.end() && found->second.entry == remembered) {
        order_.splice(order_.begin(), order_, found->second.position);
        if (pending && still_confirmed(*pending)) found->second.confirmed = pending;
      }
    }
    return remembered->files_exist() ? remembered : nullptr;
  }
  std::optional<StoredEntry> loaded = cache_.cache_load_entry(definition, key);
  if (!loaded) return nullptr;
  // Remembered only when the file did not change while it was read.
  if (identity_of(name, path) == before)
    return remember(name, std::move(path), definition, *before, key, std::move(*loaded), pending);
  return std::make_shared<const CachedOutputs>(std::string(key), std::move(path), definition,
                                               std::move(loaded->outputs), std::move(loaded->exported_files));
}

std::optional<Mapping> RecentCacheEntries::load(const graph::NodeDefinition& definition, std::string_view key) const {
  if (SharedOutputs found = find(definition, key)) return found->outputs();
  return std::nullopt;
}

CacheLookup RecentCacheEntries::lookup(const graph::NodeDefinition& definition, std::string_view key,
                                       const std::array<std::string, 2>& compatibility_keys,
                                       const CacheLookupOptions& options, SharedOutputs* entry) const {
  if (SharedOutputs found = find(definition, key)) {
    CacheLookup hit{found->outputs(), std::nullopt};
    if (entry != nullptr) *entry = std::move(found);
    return hit;
  }
  if (!definition.is_paid()) return {};
  for (const auto& compatible : compatibility_keys) {
    if (compatible == key) continue;
    if (auto outputs = cache_.cache_load(definition, compatible, {.migrate = true})) {
      if (options.promote) {
        SharedOutputs written = write(definition, key, *outputs);
        if (entry != nullptr) *entry = std::move(written);
      }
      return {std::move(outputs), compatible};
    }
  }
  return {};
}

SharedOutputs RecentCacheEntries::write(const graph::NodeDefinition& definition, std::string_view key,
                                        const Mapping& outputs, const std::vector<std::string>& exported_files) const {
  cache_.cache_write(definition, key, outputs, exported_files);
  if (!definition.cacheable()) return nullptr;
  const std::string& suffix = definition.fields().cache_suffix;
  const std::string name = std::string(key) + suffix;
  std::string path = cache_.store().path_for(key, suffix).string();
  std::optional<Confirmation> pending;
  {
    // The write's own events are read before the counts are taken, so that
    // the stat below confirms the entry as written.
    std::lock_guard lock(mutex_);
    read_watch();
    pending = watch_folders(name);
  }
  if (const auto identity = identity_of(name, path)) {
    return remember(name, std::move(path), definition, *identity, key, StoredEntry{outputs, exported_files}, pending);
  }
  forget(name);
  return nullptr;
}

std::size_t RecentCacheEntries::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t RecentCacheEntries::memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
}

SharedOutputs RecentCacheEntries::remember(const std::string& name, std::string path,
                                           const graph::NodeDefinition& definition, const core::FileVersion& identity,
                                           std::string_view key, StoredEntry stored,
                                           const std::optional<Confirmation>& pending) const {
  const std::size_t footprint = footprint_of(identity.size, name, path);
  auto entry = std::make_shared<const CachedOutputs>(std::string(key), std::move(path), definition,
                                                     std::move(stored.outputs), std::move(stored.exported_files));
  // An entry larger than the whole budget is handed out but not remembered.
  if (footprint > memory_budget_) {
    forget(name);
    return entry;
  }
  std::lock_guard lock(mutex_);
  std::optional<Confirmation> confirmed;
  if (pending) {
    read_watch();
    if (still_confirmed(*pending)) confirmed = pending;
  }
  auto found = slots_.find(name);
  if (found != slots_.end()) {
    order_.splice(order_.begin(), order_, found->second.position);
    memory_ = memory_ - found->second.footprint + footprint;
    found->second.identity = identity;
    found->second.entry = entry;
    found->second.footprint = footprint;
    found->second.confirmed = confirmed;
  } else {
    order_.push_front(name);
    slots_.emplace(name, Slot{identity, entry, order_.begin(), footprint, confirmed});
    memory_ += footprint;
  }
  while (slots_.size() > capacity_ || memory_ > memory_budget_) {
    const auto oldest = slots_.find(order_.back());
    memory_ -= oldest->second.footprint;
    slots_.erase(oldest);
    order_.pop_back();
  }
  TESSARY_ASSERT(order_.size() == slots_.size(), "the recency list names every remembered entry once");
  return entry;
}

void RecentCacheEntries::forget(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(name);
  if (found == slots_.end()) return;
  order_.erase(found->second.position);
  memory_ -= found->second.footprint;
  slots_.erase(found);
}

}  // namespace tessary::executor
