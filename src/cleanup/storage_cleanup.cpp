/*
 * Works out which stored images and cache files a cleanup may remove, and carries out such a plan.
 * Building a plan gathers facts about each stored image as bits in one word (who refers to it, how
 * old it is, which cache entries use it), then turns those bits into removal lists, byte counts
 * and a signature; nothing is deleted at that stage. Applying a plan purges exactly the lists it
 * holds, without a new scan. Two small in-memory registries, each behind its own mutex and with
 * expiry, hold the images open sessions use and the plans waiting to be confirmed. A separate
 * report splits the size of saved images among projects.
 */
#include "cleanup/storage_cleanup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "cleanup/internal/counted_files.hpp"
#include "core/digest.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "core/time_text.hpp"
#include "image_io/image_ownership.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::cleanup {
namespace fs = std::filesystem;
using core::Json;

namespace {

using internal::is_lower_hex;
using internal::record_digest;

using internal::DIGEST_LENGTH;
// The ids a request may name; selected_storage_categories refuses others. Their order here has no
// effect, since a selection keeps the order of the request.
const std::vector<std::string> CATEGORIES = {
    "work", "previews", "node_cache", "stale_cache", "replaced_live_cache", "unused_images", "images"};

// Uses stat, so a link to a folder counts as one; a missing path or a failing stat gives false.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Cutoffs are compared with file times as whole nanoseconds, which avoids the rounding of seconds
// held in a double.
std::int64_t nanoseconds_since_epoch(core::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// A cutoff that travelled as seconds: the nearest microsecond, the finest
// digit the number holds for today's dates (a double near 1.8e9 is exact to
// about 0.24 microseconds), so a whole-microsecond time comes back whole.
core::TimePoint time_point_of(double seconds) {
  return core::TimePoint(std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds)));
}

// Who holds a stored image (the owner bits), and what the node cache says
// of it.
using namespace internal::image_owner_bits;
// These bits share one word with the owner bits, so they start at bit 7 and must not overlap the
// values in image_owner_bits.
enum CacheFactBits : std::uint32_t {
  OLD_STALE = 1u << 7,     // a key of an old stale artifact references it
  RECENT_STALE = 1u << 8,  // a key of any other stale artifact does
  OLD_REPLACEABLE = 1u << 9,
  RECENT_REPLACEABLE = 1u << 10,
  RECENT_CACHE = 1u << 11,  // a key with a file the cutoff keeps references it
  // The image's newest file was written at or before the cutoff.
  OLD = 1u << 12,
};

// One stored digest can have several files: `bytes` is their sum and `written_ns` the newest time,
// so a single recent file keeps the whole image.
struct ImageFacts {
  std::uint64_t bytes = 0;
  std::int64_t written_ns = 0;
  std::uint32_t bits = 0;
};

// `modified_ns` goes into the snapshot, while `written_ns` is what the cutoff is compared with;
// the two must not be swapped.
struct RootFile {
  std::string relative;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t written_ns = 0;
};

// The snapshot and the selection of one measured folder.
struct MeasuredRoot {
  std::string snapshot;
  std::uint64_t selected_bytes = 0;
  std::vector<std::string> selected;
};

// "\x1f<size>\x1f<time>\n", the fields a snapshot line adds to its name.
class SnapshotFields {
 public:
  SnapshotFields(std::uint64_t size, std::int64_t time) {
    char* at = buffer_;
    *at++ = '\x1f';
    at = std::to_chars(at, buffer_ + sizeof buffer_, size).ptr;
    *at++ = '\x1f';
    at = std::to_chars(at, buffer_ + sizeof buffer_, time).ptr;
    *at++ = '\n';
    size_ = static_cast<std::size_t>(at - buffer_);
  }
  // The view points into this object's own buffer, so it is valid only while the object lives. A
  // temporary passed straight to hash.update lasts until that call ends.
  operator std::string_view() const { return {buffer_, size_}; }

 private:
  // Large enough for the longest line: three separators, 20 digits for the largest size and 20
  // characters for the lowest negative time make 43. That is why the to_chars results are not
  // checked for errors.
  char buffer_[48];
  std::size_t size_ = 0;
};

SnapshotFields snapshot_fields(std::uint64_t size, std::int64_t time) { return SnapshotFields(size, time); }

bool is_root_file_name(std::string_view name) { return !name.starts_with(".") && internal::is_counted_name(name); }

// "a/b.png" gives "b.png"; a name without a slash comes back whole. The view shares the memory of
// its argument.
std::string_view file_name_of(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// The snapshot covers all the files passed in, while the selection takes only those old enough and
// not protected. `resolved_root` must be resolved in the same way as the protected paths, or the
// lookup would miss them.
MeasuredRoot measure_root(std::vector<RootFile> files, const fs::path& resolved_root, std::int64_t cutoff_ns,
                          const std::set<fs::path>& protected_files) {
  // The hash depends on order, and the walk promises none here, so the files are sorted by path
  // first.
  std::sort(files.begin(), files.end(), [](const RootFile& a, const RootFile& b) { return a.relative < b.relative; });
  MeasuredRoot out;
  core::Sha256 hash;
  for (const RootFile& file : files) {
    // Hashed before the filters, so a change to a recent or protected file also changes the
    // snapshot.
    hash.update(file.relative);
    hash.update(snapshot_fields(file.size, file.modified_ns));
    // A file written exactly at the cutoff counts as old; the node cache scan and the image check
    // draw the line at the same place.
    if (file.written_ns > cutoff_ns) continue;
    if (!protected_files.empty() && protected_files.contains(resolved_root / file.relative)) continue;
    out.selected_bytes += file.size;
    out.selected.push_back(file.relative);
  }
  out.snapshot = hash.hex_digest();
  return out;
}

// A missing folder gives an empty list, so its category measures as zero bytes instead of failing.
// Errors inside an existing folder are raised, because a partial list would give a wrong plan.
std::vector<RootFile> walk_root(const fs::path& root) {
  std::vector<RootFile> files;
  if (!is_folder(root)) return files;
  internal::walk_counted_files(root, internal::WalkErrors::raise, [&](const internal::CountedFile& file) {
    if (!is_root_file_name(file.name)) return;
    files.push_back(RootFile{.relative = file.relative_folder + file.name,
                             .size = file.info.stx_size,
                             .modified_ns = internal::nanoseconds(file.info.stx_mtime),
                             .written_ns = internal::written_nanoseconds(file.info)});
  });
  return files;
}

// The digest follows the order of the list, so equal artifacts in another order give another
// snapshot.
std::string artifacts_snapshot(const std::vector<CacheArtifact>& artifacts) {
  core::Sha256 hash;
  for (const auto& [key, suffix] : artifacts) hash.update(key + suffix + "\n");
  return hash.hex_digest();
}

// Stands in for a long list inside the signed facts; the order of the texts matters.
std::string joined_digest(const std::vector<std::string>& texts) {
  core::Sha256 hash;
  for (const std::string& text : texts) hash.update(text + "\n");
  return hash.hex_digest();
}

Json sorted_json(const DigestSet& digests) {
  Json out = Json::array();
  for (const std::string& digest : digests) out.push_back(digest);
  return out;
}

bool has(const std::vector<std::string>& categories, std::string_view id) {
  return std::find(categories.begin(), categories.end(), id) != categories.end();
}

// Strings come back without quotes and other values as compact JSON, so the number 7 and the
// string "7" both give 7.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : core::to_compact_json(value);
}

}  // namespace

// A steady clock never jumps when the system time is set, so expiry measures real waiting time.
// Its values mean nothing as dates.
MonotonicClock steady_seconds_clock() {
  return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

StorageRoots StorageRoots::of(const storage::TessaryPaths& paths) {
  return StorageRoots{.images = paths.images,
                      .node_cache = paths.node_cache,
                      .previews = paths.previews,
                      .work = paths.work,
                      .cache = paths.cache};
}

// Maps the root ids used in a plan's directory_artifacts to folders, both when measuring and when
// purging. The image store has no id here, since its files are purged by key; an unknown id
// throws.
fs::path StorageRoots::folder_of(const std::string& root_id) const {
  if (root_id == "previews") return previews;
  if (root_id == "node_cache") return node_cache;
  if (root_id == "mask_inference") return cache / "mask-inference";
  if (root_id == "storyboard_timelines") return cache / "video" / "storyboard-timelines";
  if (root_id == "work") return work;
  throw ValueError("Unknown storage root");
}

// ---- sessions --------------------------------------------------------------

ActiveImageSessions::ActiveImageSessions(double ttl_seconds, MonotonicClock clock)
    : ttl_(std::max(ttl_seconds, MIN_TTL_SECONDS)), clock_(clock ? std::move(clock) : steady_seconds_clock()) {}

// The caller must hold mutex_. The comparison is strict: with a ttl of 60 and an update at 100,
// the session is still there at 160 and goes just after.
void ActiveImageSessions::drop_expired(double now) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.updated < now - ttl_; });
}

namespace {

// Accepts 32 to 64 hex digits in either case and returns them in lower case, so one session cannot
// be stored under two spellings. What an empty result means is up to the caller: update throws,
// remove ignores it.
std::optional<std::string> session_key(const Json& session_id) {
  if (!session_id.is_string()) return std::nullopt;
  std::string id = core::ascii_lower(session_id.get<std::string>());
  if (id.size() < 32 || id.size() > 64 || !is_lower_hex(id)) return std::nullopt;
  return id;
}

}  // namespace

// Replaces the session's whole digest set and restarts its lifetime; it does not add to the
// earlier set. All input is checked before the lock is taken, so a refused call leaves the
// sessions as they were.
ActiveImageSessions::UpdateResult ActiveImageSessions::update(const Json& session_id, const Json& image_hashes) {
  const std::optional<std::string> id = session_key(session_id);
  if (!id) throw StorageSelectionError("Storage session id is invalid");
  if (!image_hashes.is_array()) throw StorageSelectionError("Storage session image hashes must be a list");
  DigestSet digests;
  for (const Json& entry : image_hashes) {
    // Malformed entries are skipped rather than refused, so the returned protected_images can be
    // smaller than the list sent.
    if (!entry.is_string()) continue;
    std::string digest = core::ascii_lower(entry.get<std::string>());
    if (digest.size() != DIGEST_LENGTH || !is_lower_hex(digest)) continue;
    digests.insert(std::move(digest));
    // Counts distinct digests, so repeats are free, and exactly MAX_SESSION_DIGESTS are still
    // accepted. Testing inside the loop stops the set from growing with an oversized list.
    if (digests.size() > MAX_SESSION_DIGESTS)
      throw StorageSelectionError("Storage session has too many image references");
  }
  // Read before the set is moved into the session, after which its size no longer tells anything.
  const std::size_t kept = digests.size();
  const std::lock_guard lock(mutex_);
  const double now = clock_();
  drop_expired(now);
  sessions_[*id] = Session{.updated = now, .digests = std::move(digests)};
  return UpdateResult{.active_sessions = sessions_.size(), .protected_images = kept};
}

// An invalid or unknown id is not an error; expired sessions are dropped either way.
void ActiveImageSessions::remove(const Json& session_id) {
  const std::optional<std::string> id = session_key(session_id);
  const std::lock_guard lock(mutex_);
  drop_expired(clock_());
  if (id) sessions_.erase(*id);
}

// The union over the live sessions, returned as a copy, so the caller can use it without the lock.
// A digest stays in the union as long as one live session lists it.
DigestSet ActiveImageSessions::protected_hashes() {
  const std::lock_guard lock(mutex_);
  drop_expired(clock_());
  DigestSet out;
  for (const auto& [id, session] : sessions_) out.insert(session.digests.begin(), session.digests.end());
  return out;
}

std::size_t ActiveImageSessions::active_count() {
  const std::lock_guard lock(mutex_);
  drop_expired(clock_());
  return sessions_.size();
}

// ---- selection -------------------------------------------------------------

std::vector<std::string> selected_storage_categories(const Json& value) {
  const char* not_a_list = "Storage categories must be a list of category names";
  if (!value.is_array()) throw StorageSelectionError(not_a_list);
  std::vector<std::string> selected;
  std::set<std::string> unknown;
  // A wrong type stops at once, while unknown names are gathered so that one message can list them
  // all, sorted and without repeats.
  for (const Json& entry : value) {
    if (!entry.is_string()) throw StorageSelectionError(not_a_list);
    std::string id = entry.get<std::string>();
    if (!has(CATEGORIES, id)) {
      unknown.insert(std::move(id));
    } else if (!has(selected, id)) {
      // Repeats are dropped here and the first position is kept. build_storage_cleanup_plan relies
      // on this, because it measures the node cache files only once.
      selected.push_back(std::move(id));
    }
  }
  if (!unknown.empty()) {
    std::string message = "Unknown storage categories: ";
    bool first = true;
    for (const std::string& id : unknown) {
      if (!first) message += ", ";
      message += id;
      first = false;
    }
    throw StorageSelectionError(message);
  }
  // The two would disagree about saved and active images: `images` takes them, `unused_images`
  // leaves them.
  if (has(selected, "unused_images") && has(selected, "images"))
    throw StorageSelectionError("Choose either unused images or all generation images, not both");
  return selected;
}

// Turns two JSON values into an age within the limits. For example 3 and 3.0 both give 3, 2.5 is
// refused as not whole, and a missing amount may be sent as null.
std::pair<int, int> selected_storage_age(const Json& months, const Json& days) {
  const auto whole = [](const Json& value) -> std::int64_t {
    if (!core::truth_value(value)) return 0;
    const char* message = "Storage cleanup age must use whole months and days";
    // Booleans are refused explicitly, so `true` is not read as 1.
    if (value.is_boolean() || !value.is_number()) throw StorageSelectionError(message);
    if (value.is_number_integer()) {
      // Huge values become 1'000'000, which the range check below refuses anyway. Without this an
      // unsigned value beyond the signed range would wrap and could look valid.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > 1'000'000u) return 1'000'000;
      return value.get<std::int64_t>();
    }
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number) throw StorageSelectionError(message);
    // Converting a double too large for the integer type is undefined, so the size is tested
    // before the cast. A large negative number also becomes 1'000'000 and is refused just the
    // same.
    return std::abs(number) > 1e6 ? 1'000'000 : static_cast<std::int64_t>(number);
  };
  const std::int64_t m = whole(months);
  const std::int64_t d = whole(days);
  if (m < 0 || m > MAX_CLEANUP_AGE_MONTHS || d < 0 || d > MAX_CLEANUP_AGE_DAYS)
    throw StorageSelectionError("Storage cleanup age must be between 0 and 120 months and 0 and 365 days");
  return {static_cast<int>(m), static_cast<int>(d)};
}

double storage_age_cutoff(int months, int days, std::optional<core::TimePoint> now) {
  return core::epoch_seconds(storage_age_cutoff_time(months, days, now));
}

// Steps back by calendar months first and by days afterwards, keeping the time of day in UTC. From
// 31 March 2025 10:00 with one month and one day, the target month is February, the day is cut to
// 28, and the result is 27 February 10:00. Taking the days off first would give 28 February.
core::TimePoint storage_age_cutoff_time(int months, int days, std::optional<core::TimePoint> now) {
  using namespace std::chrono;
  const core::TimePoint at = now.value_or(system_clock::now());
  const sys_days day = floor<std::chrono::days>(at);
  const auto time_of_day = at - day;
  const year_month_day date{day};
  const year_month target = year_month{date.year(), date.month()} - std::chrono::months{months};
  const std::chrono::day last = year_month_day_last{target.year(), month_day_last{target.month()}}.day();
  // Without the cut to the month's last day, a date such as 31 February would run over into March
  // and make the cutoff too recent.
  const sys_days moved = sys_days{year_month_day{target.year(), target.month(), std::min(date.day(), last)}};
  return moved + time_of_day - std::chrono::days{days};
}

// ---- plans -----------------------------------------------------------------

Json StorageImageImpact::to_json() const {
  return Json{{"protected_saved_images", protected_saved_images},
              {"protected_active_images", protected_active_images},
              {"protected_asset_images", protected_asset_images},
              {"protected_asset_bytes", protected_asset_bytes},
              {"protected_durable_images", protected_durable_images},
              {"protected_reusable_images", protected_reusable_images},
              {"replaceable_before_images", replaceable_before_images},
              {"unused_before_images", unused_before_images},
              {"unused_after_images", unused_after_images},
              {"released_reusable_images", released_reusable_images},
              {"released_replaceable_images", released_replaceable_images},
              {"released_stale_images", released_stale_images},
              {"stale_before_images", stale_before_images}};
}

// The part of a plan meant for display: counts, sizes and the cutoff. The removal lists and the
// signature are left out, and the token is what leads back to the stored plan. The phrase is
// filled in only for a destructive plan.
Json StorageCleanupPlan::public_form(std::size_t active_sessions) const {
  Json bytes = Json::object();
  for (const auto& [id, size] : category_bytes) bytes[id] = size;
  return Json{{"plan_token", token},
              {"categories", categories},
              {"reclaimable_bytes", reclaimable_bytes},
              {"category_bytes", std::move(bytes)},
              {"image_impact", image_impact.to_json()},
              {"active_sessions", active_sessions},
              {"destructive", destructive},
              {"age_months", age_months},
              {"age_days", age_days},
              {"cutoff_at", core::iso_utc_offset(cutoff_time)},
              {"confirmation_phrase", destructive ? DESTRUCTIVE_CLEANUP_PHRASE : ""}};
}

// Reads the folders and returns a complete plan without deleting anything. The steps build on each
// other: images must be loaded before bits can be marked, all bits must be set before `removed` is
// asked, and the signature comes last because it covers the results.
StorageCleanupPlan build_storage_cleanup_plan(const StorageCleanupInputs& in) {
  const std::vector<std::string>& categories = in.categories;
  const bool images_selected = has(categories, "images");
  const bool unused_selected = has(categories, "unused_images");
  const bool stale_selected = has(categories, "stale_cache");
  const bool replaceable_selected = has(categories, "replaced_live_cache");
  const bool node_cache_selected = has(categories, "node_cache");

  // 1. Protected files and the cutoff.
  std::set<fs::path> protected_files;
  // Resolved so that they compare equal to a resolved root joined with a relative path, which is
  // how each later lookup is made.
  for (const fs::path& path : in.protected_paths) protected_files.insert(internal::resolved_path(path));
  // An exact time wins over a timestamp in seconds, and both win over the age. Passing the cutoff
  // of an earlier plan therefore rebuilds that plan against the same moment, however much time has
  // passed.
  const core::TimePoint cutoff_time = in.cutoff_time ? *in.cutoff_time
                                      : in.cutoff_timestamp
                                          ? time_point_of(*in.cutoff_timestamp)
                                          : storage_age_cutoff_time(in.age_months, in.age_days, in.now);
  const double cutoff = core::epoch_seconds(cutoff_time);
  const std::int64_t cutoff_ns = nanoseconds_since_epoch(cutoff_time);

  // 2. The stored images, their sizes and written times.
  std::unordered_map<std::string, ImageFacts> images;
  if (is_folder(in.roots.images)) {
    // Enough buckets for a large store up front: rehashing 100,000 digests
    // several times costs more than the walk's bookkeeping.
    images.reserve(1 << 16);
    const storage::CacheStore store(in.roots.images);
    // The lease covers just the walk; sorting and marking work on the copied facts.
    auto lease = store.read_lease();
    internal::walk_counted_files(store.root(), internal::WalkErrors::raise, [&](const internal::CountedFile& file) {
      const std::string_view digest = record_digest(file.name);
      if (digest.empty()) return;
      ImageFacts& facts = images[std::string(digest)];
      // Files sharing a digest are added up: a 900-byte image with a 100-byte companion counts as
      // 1000 bytes.
      facts.bytes += file.info.stx_size;
      facts.written_ns = std::max(facts.written_ns, internal::written_nanoseconds(file.info));
    });
    lease.release();
  }
  // Pointers to map elements, which an unordered_map keeps stable. Bits marked later are therefore
  // visible through this list, but no element may be erased while it is in use.
  std::vector<const std::pair<const std::string, ImageFacts>*> ordered;
  ordered.reserve(images.size());
  for (auto& entry : images) {
    if (entry.second.written_ns <= cutoff_ns) entry.second.bits |= OLD;
    ordered.push_back(&entry);
  }
  // The map's own order is arbitrary; sorting makes image_keys and the image snapshot repeatable.
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  // Looks digests up without inserting them, so a reference to an image that is not stored creates
  // no entry.
  const auto mark = [&](const DigestSet& digests, std::uint32_t bit) {
    for (const std::string& digest : digests) {
      if (const auto found = images.find(digest); found != images.end()) found->second.bits |= bit;
    }
  };

  // 3-4. The direct owners, cut to the store. Files the history owns inside
  // the image folder make their images durable.
  const fs::path image_root = internal::resolved_path(in.roots.images);
  DigestSet durable = in.durable_digests;
  for (const fs::path& file : protected_files) {
    // The parent must lie below the image root, so a file directly in the root is passed over. The
    // added slash keeps "/data/images2" from matching "/data/images".
    if (file.parent_path().string().rfind(image_root.string() + "/", 0) != 0) continue;
    const std::string stem = file.stem().string();
    if (images.contains(stem)) durable.insert(stem);
  }
  for (const Json& workflow : in.saved_workflows) mark(image_io::referenced_image_hashes(workflow), SAVED);
  mark(in.active_digests, ACTIVE);
  mark(in.asset_digests, ASSET);
  mark(durable, DURABLE);
  // Only owners with a stored image go into the signature, so a reference to an absent image does
  // not change it.
  DigestSet assets_in_store;
  DigestSet durable_in_store;
  for (const std::string& digest : in.asset_digests)
    if (images.contains(digest)) assets_in_store.insert(digest);
  for (const std::string& digest : durable)
    if (images.contains(digest)) durable_in_store.insert(digest);

  // 5. The node cache, scanned afresh in one walk that also gives each file's
  // times for the old/recent split and the folder's snapshot.
  struct ArtifactFacts {
    std::uint64_t size = 0;
    bool kept = false;  // recent, or a protected file
  };
  // Filled during the scan and read later for age and size. Artifacts the provenance lists but the
  // scan did not see have no entry.
  std::map<CacheArtifact, ArtifactFacts> artifact_files;
  std::unordered_map<std::string, DigestSet> key_digests;
  std::set<std::string> kept_keys;
  std::vector<RootFile> node_cache_files;
  const fs::path node_cache_root = internal::resolved_path(in.roots.node_cache);
  // The callback runs for files of the node cache with or without an artifact. Files with an
  // accepted name are collected first, so measure_roots can reuse the list instead of walking the
  // folder again.
  const CacheImageProvenance provenance =
      cache_image_provenance(in.roots.node_cache, in.facts, in.owned_keys, [&](const NodeCacheFile& file) {
        if (is_root_file_name(file_name_of(file.relative_path)))
          node_cache_files.push_back(RootFile{.relative = file.relative_path,
                                              .size = file.size,
                                              .modified_ns = file.modified_ns,
                                              .written_ns = file.written_ns});
        if (!file.artifact) return;
        const bool kept = file.written_ns > cutoff_ns ||
                          (!protected_files.empty() && protected_files.contains(node_cache_root / file.relative_path));
        artifact_files[*file.artifact] = ArtifactFacts{.size = file.size, .kept = kept};
        // Kept per key, not per file: one kept file makes the images of its whole key count as
        // recently used.
        if (kept) kept_keys.insert(file.artifact->first);
        if (file.digests != nullptr)
          key_digests[file.artifact->first].insert(file.digests->begin(), file.digests->end());
      });
  const auto digests_of_key = [&](const std::string& key) -> const DigestSet* {
    const auto found = key_digests.find(key);
    return found == key_digests.end() ? nullptr : &found->second;
  };
  // Done after the scan, because the digests of a key may come from a different file than the one
  // that is kept, and from one visited later.
  for (const std::string& key : kept_keys) {
    if (const DigestSet* digests = digests_of_key(key)) mark(*digests, RECENT_CACHE);
  }

  // 6. Old and recent artifacts of the two retired classes. A protected file
  // is kept, so its images count as recent.
  const auto split = [&](const std::vector<CacheArtifact>& artifacts, std::uint32_t old_bit, std::uint32_t recent_bit) {
    std::vector<CacheArtifact> old;
    for (const CacheArtifact& artifact : artifacts) {
      const auto found = artifact_files.find(artifact);
      // Skipping these also means that each artifact returned has an entry, which artifact_bytes
      // needs for its at().
      if (found == artifact_files.end()) continue;  // no longer a file
      const bool is_old = !found->second.kept;
      if (const DigestSet* digests = digests_of_key(artifact.first)) mark(*digests, is_old ? old_bit : recent_bit);
      if (is_old) old.push_back(artifact);
    }
    return old;
  };
  const std::vector<CacheArtifact> old_stale = split(provenance.stale_artifacts, OLD_STALE, RECENT_STALE);
  const std::vector<CacheArtifact> old_replaceable =
      split(provenance.replaceable_artifacts, OLD_REPLACEABLE, RECENT_REPLACEABLE);

  // 7. The usage report's classes: reusable wins over replaceable over stale.
  mark(provenance.reusable_hashes, REUSABLE);
  mark(provenance.replaceable_hashes, REPLACEABLE);
  mark(provenance.stale_hashes, STALE);
  // Leaves at most one class per image. An image marked with all three ends as REUSABLE only, and
  // one marked REPLACEABLE and STALE ends as REPLACEABLE.
  for (auto& [digest, facts] : images) {
    if (facts.bits & REUSABLE) {
      facts.bits &= ~(REPLACEABLE | STALE);
    } else if (facts.bits & REPLACEABLE) {
      facts.bits &= ~STALE;
    }
  }
  // True when the image has the class and none of the direct owners.
  const auto only = [](std::uint32_t bits, std::uint32_t class_bit) {
    return (bits & class_bit) && !(bits & DIRECT_OWNERS);
  };
  // 8. A digest a kept entry still references is never released.
  const auto eligible_stale = [&](std::uint32_t bits) {
    // The class alone is not enough: an old artifact must still have been found by the scan, and
    // no recent one may refer to the image.
    return only(bits, STALE) && (bits & OLD_STALE) && !(bits & RECENT_STALE);
  };
  const auto eligible_replaceable = [&](std::uint32_t bits) {
    return only(bits, REPLACEABLE) && (bits & OLD_REPLACEABLE) && !(bits & RECENT_REPLACEABLE);
  };

  // 9. The image keys.
  const auto removed = [&](std::uint32_t bits) {
    if (bits & (ASSET | DURABLE)) return false;
    if (!(bits & OLD)) return false;
    // Saved and active images go too in this case, which is why such a plan is marked destructive.
    if (images_selected) return true;
    if (stale_selected && eligible_stale(bits)) return true;
    if (replaceable_selected && eligible_replaceable(bits)) return true;
    // From here on only `unused_images` can release the image, and never one with a direct owner.
    if (!unused_selected || (bits & DIRECT_OWNERS)) return false;
    // When the node cache goes as well, its old entries no longer hold an image, not even a
    // reusable one; only an entry that survives the cutoff does.
    if (node_cache_selected) return !(bits & RECENT_CACHE);
    if (bits & REUSABLE) return false;
    // Images of retired entries go with their category, and only when every
    // entry referencing them goes too.
    if (bits & REPLACEABLE) return replaceable_selected && eligible_replaceable(bits);
    // With `unused_images` alone, a stale image stays. Adding `stale_cache` releases it if its
    // artifacts are old.
    if (bits & STALE) return stale_selected && eligible_stale(bits);
    return true;
  };

  StorageCleanupPlan plan;
  plan.token = in.token.value_or(core::random_uuid4_hex());
  plan.categories = categories;
  plan.protected_hashes = in.active_digests;
  plan.destructive = images_selected;
  plan.age_months = in.age_months;
  plan.age_days = in.age_days;
  plan.cutoff_time = cutoff_time;
  plan.cutoff_timestamp = cutoff;

  StorageImageImpact& impact = plan.image_impact;
  core::Sha256 images_snapshot;
  std::uint64_t key_bytes = 0;
  std::uint64_t unused_bytes = 0;
  std::uint64_t stale_key_bytes = 0;
  std::uint64_t replaceable_key_bytes = 0;
  // One pass over the sorted images fills the snapshot, the impact counts and the removal list
  // together.
  for (const auto* entry : ordered) {
    const std::string& digest = entry->first;
    const ImageFacts& facts = entry->second;
    const std::uint32_t bits = facts.bits;
    // Taken before the removal test, so adding or changing an image the plan does not touch still
    // alters the snapshot.
    images_snapshot.update(digest);
    images_snapshot.update(snapshot_fields(facts.bytes, facts.written_ns));
    if (bits & SAVED) ++impact.protected_saved_images;
    // An image both saved and active is counted as saved only. The asset and durable counts have
    // no such rule, so one image can appear in several counts.
    if ((bits & ACTIVE) && !(bits & SAVED)) ++impact.protected_active_images;
    if (bits & ASSET) {
      ++impact.protected_asset_images;
      impact.protected_asset_bytes += facts.bytes;
    }
    if (bits & DURABLE) ++impact.protected_durable_images;
    if (only(bits, REUSABLE)) ++impact.protected_reusable_images;
    if (only(bits, REPLACEABLE)) ++impact.replaceable_before_images;
    if (only(bits, STALE)) ++impact.stale_before_images;
    if (!(bits & (DIRECT_OWNERS | REUSABLE | REPLACEABLE | STALE))) ++impact.unused_before_images;
    if (!removed(bits)) continue;
    plan.image_keys.push_back(digest);
    key_bytes += facts.bytes;
    if (only(bits, REUSABLE)) ++impact.released_reusable_images;
    if (only(bits, REPLACEABLE)) {
      ++impact.released_replaceable_images;
      replaceable_key_bytes += facts.bytes;
    }
    if (only(bits, STALE)) {
      ++impact.released_stale_images;
      stale_key_bytes += facts.bytes;
    }
    // Avoids counting bytes twice. With `unused_images` and `stale_cache` selected, an eligible
    // stale image of 500 bytes adds them to the stale category and nothing to the unused one.
    const bool counted_elsewhere =
        (stale_selected && eligible_stale(bits)) || (replaceable_selected && eligible_replaceable(bits));
    if (!counted_elsewhere) unused_bytes += facts.bytes;
  }
  impact.unused_after_images = plan.image_keys.size();

  // 10-11. Snapshots and bytes per selected category.
  std::map<std::string, std::string> snapshots;
  // Recorded whatever was selected, so the signature of a plan for previews alone also changes
  // when the image store does.
  snapshots["images"] = images_snapshot.hex_digest();
  const auto artifact_bytes = [&](const std::vector<CacheArtifact>& artifacts) {
    std::uint64_t total = 0;
    for (const CacheArtifact& artifact : artifacts) total += artifact_files.at(artifact).size;
    return total;
  };
  // Measures the folders behind one category, adds up their selected bytes and stores the selected
  // paths under each root id. A root with nothing to remove gets no entry.
  const auto measure_roots = [&](const std::string& category, const std::vector<std::string>& root_ids) {
    std::uint64_t total = 0;
    std::string joined;
    for (const std::string& root_id : root_ids) {
      const fs::path folder = in.roots.folder_of(root_id);
      MeasuredRoot measured =
          root_id == "node_cache"
              ? measure_root(std::move(node_cache_files), node_cache_root, cutoff_ns, protected_files)
              : measure_root(walk_root(folder), internal::resolved_path(folder), cutoff_ns, protected_files);
      total += measured.selected_bytes;
      if (!joined.empty()) joined += "|";
      joined += measured.snapshot;
      if (!measured.selected.empty()) plan.directory_artifacts[root_id] = std::move(measured.selected);
    }
    // Each root contributes its own digest, also when it is empty, so a change in one of the three
    // node cache roots changes the category's snapshot.
    snapshots[category] = core::sha256_hex(joined);
    return total;
  };
  for (const std::string& category : categories) {
    std::uint64_t bytes = 0;
    if (category == "images") {
      bytes = key_bytes;
    } else if (category == "unused_images") {
      bytes = unused_bytes;
    } else if (category == "stale_cache") {
      // When the node cache is selected too, these files are already measured there, so only the
      // image bytes are added here.
      bytes = stale_key_bytes + (node_cache_selected ? 0 : artifact_bytes(old_stale));
      // Covers all stale artifacts, recent ones included, while the old ones to be removed are
      // signed separately below.
      snapshots[category] = artifacts_snapshot(provenance.stale_artifacts);
    } else if (category == "replaced_live_cache") {
      bytes = replaceable_key_bytes + (node_cache_selected ? 0 : artifact_bytes(old_replaceable));
      snapshots[category] = artifacts_snapshot(provenance.replaceable_artifacts);
    } else if (category == "previews") {
      bytes = measure_roots(category, {"previews"});
    } else if (category == "node_cache") {
      bytes = measure_roots(category, {"node_cache", "mask_inference", "storyboard_timelines"});
    } else if (category == "work") {
      bytes = measure_roots(category, {"work"});
    }
    plan.category_bytes.emplace_back(category, bytes);
    plan.reclaimable_bytes += bytes;
  }

  // 14. The removal sets.
  if (stale_selected) plan.stale_cache_artifacts = old_stale;
  if (replaceable_selected) plan.replaceable_cache_artifacts = old_replaceable;

  // 13. The signature over every fact the plan was built from.
  Json category_bytes = Json::object();
  for (const auto& [id, bytes] : plan.category_bytes) category_bytes[id] = bytes;
  Json version_paths = Json::array();
  for (const fs::path& file : protected_files) version_paths.push_back(file.string());
  Json directories = Json::object();
  for (const auto& [root_id, files] : plan.directory_artifacts) directories[root_id] = joined_digest(files);
  // The token and the current time are left out, so two builds over unchanged facts with the same
  // cutoff give the same signature. The cutoff itself is included, so building again from the age
  // at a later moment gives a different one.
  const Json signed_facts{{"categories", categories},
                          {"image_keys", joined_digest(plan.image_keys)},
                          {"category_bytes", std::move(category_bytes)},
                          {"snapshots", snapshots},
                          {"image_impact", impact.to_json()},
                          {"assets", sorted_json(assets_in_store)},
                          {"durable", sorted_json(durable_in_store)},
                          {"version_paths", std::move(version_paths)},
                          {"age_months", in.age_months},
                          {"age_days", in.age_days},
                          {"cutoff_timestamp", cutoff},
                          {"stale_artifacts", artifacts_snapshot(plan.stale_cache_artifacts)},
                          {"replaceable_artifacts", artifacts_snapshot(plan.replaceable_cache_artifacts)},
                          {"directory_artifacts", std::move(directories)}};
  // The canonical text matters here: equal facts must give equal bytes, or the hash would differ
  // without a real change.
  plan.signature = core::sha256_hex(core::to_canonical_json(signed_facts));
  return plan;
}

// Purges images first, then retired artifacts, then whole-folder selections, and returns the sum
// the stores report. The signature is not compared here. An exception partway leaves the earlier
// purges done.
std::uint64_t apply_storage_cleanup_plan(const StorageRoots& roots, const StorageCleanupPlan& plan,
                                         const StorageCleanupApply& options) {
  // Checked once before anything is touched; without a job counter this test is skipped. The
  // stores receive the same counter.
  if (options.active_jobs && options.active_jobs() > 0)
    throw storage::CacheBusyError("Cache purge requires an idle job queue");
  // Builds a store for one root at a time, handing the protected paths to each, so they reach the
  // purge as well as the plan.
  const auto store = [&](const fs::path& root) {
    return storage::CacheStore(root, options.active_jobs, false, options.protected_paths);
  };
  std::uint64_t removed = 0;
  if (!plan.image_keys.empty()) removed += store(roots.images).purge_keys(plan.image_keys);
  // Both retired classes live in the node cache, so they are joined and purged in one call.
  std::vector<CacheArtifact> artifacts = plan.stale_cache_artifacts;
  artifacts.insert(artifacts.end(), plan.replaceable_cache_artifacts.begin(), plan.replaceable_cache_artifacts.end());
  if (!artifacts.empty()) removed += store(roots.node_cache).purge_artifacts(artifacts);
  for (const auto& [root_id, files] : plan.directory_artifacts) {
    if (files.empty()) continue;
    std::vector<fs::path> relative(files.begin(), files.end());
    removed += store(roots.folder_of(root_id)).purge_relative_paths(relative);
  }
  return removed;
}

StorageCleanupPlans::StorageCleanupPlans(double ttl_seconds, MonotonicClock clock)
    : ttl_(std::max(ttl_seconds, MIN_TTL_SECONDS)), clock_(clock ? std::move(clock) : steady_seconds_clock()) {}

// The caller must hold mutex_. Age is counted from when the plan was remembered, and reading it
// does not extend its life.
void StorageCleanupPlans::drop_expired(double now) {
  std::erase_if(plans_, [&](const auto& entry) { return entry.second.remembered < now - ttl_; });
}

// Stores a copy under the plan's token and hands the plan back. Remembering the same token again
// replaces the entry and makes it the newest.
StorageCleanupPlan StorageCleanupPlans::remember(StorageCleanupPlan plan) {
  const std::lock_guard lock(mutex_);
  drop_expired(clock_());
  const std::string token = plan.token;
  // The running number decides which plan is oldest, since two plans can share one clock reading.
  plans_[token] = Entry{.remembered = clock_(), .order = next_order_++, .plan = plan};
  // The plan just added has the highest number, so earlier ones are dropped before it.
  while (plans_.size() > MAX_PLANS) {
    const auto oldest = std::min_element(plans_.begin(), plans_.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    plans_.erase(oldest);
  }
  return plan;
}

// Returns a copy that stays valid after the entry is discarded or expires. An unknown and an
// expired token both give an empty result, so the caller cannot tell them apart.
std::optional<StorageCleanupPlan> StorageCleanupPlans::get(const std::string& token) {
  const std::lock_guard lock(mutex_);
  drop_expired(clock_());
  const auto found = plans_.find(token);
  if (found == plans_.end()) return std::nullopt;
  return found->second.plan;
}

void StorageCleanupPlans::discard(const std::string& token) {
  const std::lock_guard lock(mutex_);
  plans_.erase(token);
}

// ---- per-project usage -----------------------------------------------------

Json ProjectImageUsage::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"workflow_count", workflow_count},
              {"workflow_names", workflow_names},
              {"saved_image_bytes", saved_image_bytes},
              {"exclusive_saved_bytes", exclusive_saved_bytes},
              {"shared_saved_bytes", shared_saved_bytes}};
}

// Reports how many stored bytes the saved workflows of each project refer to, with workflows in no
// project gathered in one extra group. Workflows are indexed by id first, then projects pick from
// that index, and only then are bytes split, because sharing is known only once all the groups
// exist.
std::vector<ProjectImageUsage> project_saved_image_usage(const fs::path& image_root,
                                                         std::span<const Json> saved_workflows,
                                                         std::span<const Json> projects) {
  const StoredImageSizes sizes = stored_image_sizes(image_root);
  struct Workflow {
    std::string name;
    DigestSet digests;
  };
  std::map<std::string, Workflow> workflows;
  // Remembers the first appearance of each id, so the unassigned group lists workflows in document
  // order rather than in the map's sorted order.
  std::vector<std::string> workflow_order;
  for (const Json& document : saved_workflows) {
    if (!document.is_object()) continue;
    const auto id = document.find("id");
    if (id == document.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    const std::string key = id->get<std::string>();
    const auto name = document.find("name");
    const bool named = name != document.end() && name->is_string() && !name->get<std::string>().empty();
    DigestSet digests;
    // Digests without a stored image are dropped here, which the later sizes.by_digest.at()
    // depends on.
    for (const std::string& digest : image_io::referenced_image_hashes(document))
      if (sizes.by_digest.contains(digest)) digests.insert(digest);
    if (!workflows.contains(key)) workflow_order.push_back(key);
    // If two documents have the same id, the later one replaces the earlier but keeps its place in
    // the order.
    workflows[key] = Workflow{.name = named ? name->get<std::string>() : key, .digests = std::move(digests)};
  }

  struct Group {
    ProjectImageUsage usage;
    DigestSet digests{};
  };
  std::vector<Group> groups;
  std::set<std::string> assigned;
  for (const Json& project : projects) {
    if (!project.is_object()) continue;
    const auto ids = project.find("workflow_ids");
    if (ids == project.end() || !ids->is_array()) continue;
    Group group;
    std::set<std::string> listed;
    for (const Json& entry : *ids) {
      // Read as text, so a project listing the number 7 finds the workflow whose id is "7".
      const std::string id = text_of(entry);
      const auto found = workflows.find(id);
      // Unknown ids are ignored and an id listed twice counts once within a project. A workflow
      // listed by two projects is counted in both, which makes its images shared.
      if (found == workflows.end() || !listed.insert(id).second) continue;
      group.usage.workflow_names.push_back(found->second.name);
      group.digests.insert(found->second.digests.begin(), found->second.digests.end());
      assigned.insert(id);
    }
    // A project without a single known workflow is left out of the report.
    if (listed.empty()) continue;
    const auto id = project.find("id");
    group.usage.id = id == project.end() || id->is_null() ? "" : text_of(*id);
    const auto name = project.find("name");
    group.usage.name = name != project.end() && name->is_string() && !name->get<std::string>().empty()
                           ? name->get<std::string>()
                           : "Project";
    group.usage.workflow_count = listed.size();
    groups.push_back(std::move(group));
  }
  Group unassigned{.usage = {.id = "unassigned", .name = "Unassigned Workflows"}};
  for (const std::string& id : workflow_order) {
    if (assigned.contains(id)) continue;
    const Workflow& workflow = workflows.at(id);
    unassigned.usage.workflow_names.push_back(workflow.name);
    unassigned.digests.insert(workflow.digests.begin(), workflow.digests.end());
    ++unassigned.usage.workflow_count;
  }
  if (unassigned.usage.workflow_count > 0) groups.push_back(std::move(unassigned));

  // The keys are views into the groups' digest sets, so `groups` must not grow, and those sets
  // must not change, while this map is in use.
  std::unordered_map<std::string_view, std::size_t> group_count;
  for (const Group& group : groups)
    for (const std::string& digest : group.digests) ++group_count[digest];
  std::vector<ProjectImageUsage> out;
  out.reserve(groups.size());
  for (Group& group : groups) {
    for (const std::string& digest : group.digests) {
      const std::uint64_t bytes = sizes.by_digest.at(digest);
      // Each group is charged the full size. An image of 300 bytes used by two groups adds 300 to
      // the shared bytes of both, so totals over groups can exceed what is stored.
      group.usage.saved_image_bytes += bytes;
      (group_count[digest] > 1 ? group.usage.shared_saved_bytes : group.usage.exclusive_saved_bytes) += bytes;
    }
    // Only `usage` is moved out; the digest sets stay in place for the views in group_count.
    out.push_back(std::move(group.usage));
  }
  return out;
}

}  // namespace tessary::cleanup
