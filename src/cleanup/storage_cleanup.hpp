// storage_cleanup.hpp — what the application's storage holds, and reviewed
// plans that free it category by category without losing a needed image.
//
// Cleanup is two steps: a plan is built and shown, then applied by its token.
// Applying builds the plan again from the same inputs (categories, age, the
// reviewed cutoff and active digests) and goes ahead only when the signature
// is unchanged, so any image, preview or cache file written, changed or
// removed since the review refuses the apply. The signature covers every
// fact a plan is built from; it only has to be deterministic.
//
// A file or image is "old" when its written time is at or before the plan's
// cutoff. The written time of a file is the later of its modification time
// and its birth time where the file system keeps one; that of a stored image
// the latest written time of its record files.
//
// Images shown in open views are protected through `ActiveImageSessions`,
// which the interface keeps refreshing; reviewed plans wait in
// `StorageCleanupPlans`. Each registry guards its map with its own mutex and
// does no file work under it; both take a monotonic clock so tests can move
// time. Building and applying plans run under the service's storage sweep
// lock, which keeps the owners from changing between the rebuilt plan and the
// purge; the purges refuse while jobs are active. Any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/image_store_gc.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/time_text.hpp"
#include "storage/cache_store.hpp"

namespace tessary::storage {
struct TessaryPaths;
}

namespace tessary::cleanup {

// A refused category, age or session, with its user-facing message.
TESSARY_ERROR_KIND(StorageSelectionError, ValueError);

inline constexpr const char* DESTRUCTIVE_CLEANUP_PHRASE = "DELETE GENERATION HISTORY";
inline constexpr std::size_t MAX_SESSION_DIGESTS = 10'000;
inline constexpr int MAX_CLEANUP_AGE_MONTHS = 120;
inline constexpr int MAX_CLEANUP_AGE_DAYS = 365;

// Seconds on a monotonic clock.
using MonotonicClock = std::function<double()>;
MonotonicClock steady_seconds_clock();

// The folders a plan measures. `cache` is the general cache folder, holding
// "mask-inference" and the storyboard node's renders under
// "video/storyboard-timelines".
struct StorageRoots {
  std::filesystem::path images;
  std::filesystem::path node_cache;
  std::filesystem::path previews;
  std::filesystem::path work;
  std::filesystem::path cache;

  static StorageRoots of(const storage::TessaryPaths& paths);
  // Root id ("previews", "node_cache", "mask_inference",
  // "storyboard_timelines", "work") -> folder.
  std::filesystem::path folder_of(const std::string& root_id) const;
};

// ---- image sessions --------------------------------------------------------

class ActiveImageSessions {
 public:
  static constexpr double DEFAULT_TTL_SECONDS = 45.0;
  static constexpr double MIN_TTL_SECONDS = 5.0;

  explicit ActiveImageSessions(double ttl_seconds = DEFAULT_TTL_SECONDS, MonotonicClock clock = {});

  struct UpdateResult {
    std::size_t active_sessions = 0;
    std::size_t protected_images = 0;
  };
  // Replaces the session's digests and renews it. The id is lower-cased and
  // must be 32 to 64 hex digits ("Storage session id is invalid"); the
  // digests must be a list ("Storage session image hashes must be a list"),
  // whose lower-cased 64-hex texts are kept and anything else dropped; more
  // than 10,000 distinct ones are refused ("Storage session has too many
  // image references"). StorageSelectionError for each.
  UpdateResult update(const core::Json& session_id, const core::Json& image_hashes);
  // Forgets the session; an unknown or invalid id is ignored.
  void remove(const core::Json& session_id);
  DigestSet protected_hashes();
  std::size_t active_count();

 private:
  struct Session {
    double updated = 0;
    DigestSet digests;
  };
  void drop_expired(double now);

  double ttl_;
  MonotonicClock clock_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

// ---- selection -------------------------------------------------------------

// The ids in order of first appearance. StorageSelectionError "Storage
// categories must be a list of category names", "Unknown storage categories:
// <sorted ids, ", ">", "Choose either unused images or all generation images,
// not both".
std::vector<std::string> selected_storage_categories(const core::Json& value);

// (months, days). Missing (null) and false-like values are 0; booleans,
// texts, fractions and other non-numbers are refused ("Storage cleanup age
// must use whole months and days"; 3.0 counts as 3), and so is anything out
// of 0..120 months or 0..365 days ("Storage cleanup age must be between 0 and
// 120 months and 0 and 365 days").
std::pair<int, int> selected_storage_age(const core::Json& months, const core::Json& days);

// The cutoff: `now` (the system clock when absent) moved back by whole
// calendar months (the day clamped to the target month's length, the time of
// day kept), then by days. Integer time throughout, so the cutoff keeps the
// clock's every digit.
core::TimePoint storage_age_cutoff_time(int months, int days, std::optional<core::TimePoint> now = std::nullopt);
// The same cutoff as seconds since the epoch.
double storage_age_cutoff(int months, int days, std::optional<core::TimePoint> now = std::nullopt);

// ---- plans -----------------------------------------------------------------

struct StorageImageImpact {
  std::size_t protected_saved_images = 0;
  std::size_t protected_active_images = 0;
  std::size_t protected_asset_images = 0;
  std::uint64_t protected_asset_bytes = 0;
  std::size_t protected_durable_images = 0;
  std::size_t protected_reusable_images = 0;
  std::size_t replaceable_before_images = 0;
  std::size_t unused_before_images = 0;
  std::size_t unused_after_images = 0;
  std::size_t released_reusable_images = 0;
  std::size_t released_replaceable_images = 0;
  std::size_t released_stale_images = 0;
  std::size_t stale_before_images = 0;
  bool operator==(const StorageImageImpact&) const = default;
  core::Json to_json() const;
};

struct StorageCleanupPlan {
  std::string token;
  std::vector<std::string> categories;
  std::string signature;
  std::vector<std::string> image_keys;  // sorted
  std::vector<CacheArtifact> stale_cache_artifacts;
  std::vector<CacheArtifact> replaceable_cache_artifacts;
  DigestSet protected_hashes;  // the active digests the plan was built with
  std::uint64_t reclaimable_bytes = 0;
  std::vector<std::pair<std::string, std::uint64_t>> category_bytes;  // selection order
  StorageImageImpact image_impact;
  bool destructive = false;
  int age_months = 0;
  int age_days = 0;
  // The cutoff, exactly as it was taken (`cutoff_at` is written from it),
  // and as seconds since the epoch.
  core::TimePoint cutoff_time{};
  double cutoff_timestamp = 0;
  // Root id -> sorted relative paths ("/" separators) of the files removed.
  std::map<std::string, std::vector<std::string>> directory_artifacts;

  // {plan_token, categories, reclaimable_bytes, category_bytes, image_impact,
  //  active_sessions, destructive, age_months, age_days, cutoff_at,
  //  confirmation_phrase}
  core::Json public_form(std::size_t active_sessions) const;
};

struct StorageCleanupInputs {
  StorageRoots roots;
  std::span<const core::Json> saved_workflows{};
  DigestSet active_digests{};
  std::vector<std::string> categories{};  // as `selected_storage_categories` gives them
  const NodeTypeFactsMap* facts = nullptr;
  const DigestSet* owned_keys = nullptr;
  DigestSet asset_digests{};
  DigestSet durable_digests{};
  std::optional<std::string> token{};
  int age_months = 0;
  int age_days = 0;
  // A given cutoff: the exact time, else seconds since the epoch (a cutoff
  // that travelled as a number); absent, the age from `now`.
  std::optional<core::TimePoint> cutoff_time{};
  std::optional<double> cutoff_timestamp{};
  std::set<std::filesystem::path> protected_paths{};  // the version history's owned files
  std::optional<core::TimePoint> now{};               // for the cutoff; the system clock when absent
};

// File-system errors while measuring propagate.
StorageCleanupPlan build_storage_cleanup_plan(const StorageCleanupInputs& inputs);

struct StorageCleanupApply {
  storage::CacheStore::ActiveJobsProbe active_jobs{};
  // Never removed, whatever the plan says.
  std::set<std::filesystem::path> protected_paths{};
};

// Removes what the plan names: its image keys, its node-cache artifacts and
// each root's files. Returns the bytes removed. storage::CacheBusyError while
// jobs are active (what was removed before stays removed).
std::uint64_t apply_storage_cleanup_plan(const StorageRoots& roots, const StorageCleanupPlan& plan,
                                         const StorageCleanupApply& options = {});

class StorageCleanupPlans {
 public:
  static constexpr double DEFAULT_TTL_SECONDS = 300.0;
  static constexpr double MIN_TTL_SECONDS = 30.0;
  static constexpr std::size_t MAX_PLANS = 32;

  explicit StorageCleanupPlans(double ttl_seconds = DEFAULT_TTL_SECONDS, MonotonicClock clock = {});

  // Stores the plan under its token (dropping expired plans first, then the
  // oldest while more than 32 remain); returns it.
  StorageCleanupPlan remember(StorageCleanupPlan plan);
  std::optional<StorageCleanupPlan> get(const std::string& token);
  void discard(const std::string& token);

 private:
  struct Entry {
    double remembered = 0;
    std::uint64_t order = 0;
    StorageCleanupPlan plan;
  };
  void drop_expired(double now);

  double ttl_;
  MonotonicClock clock_;
  std::mutex mutex_;
  std::map<std::string, Entry> plans_;
  std::uint64_t next_order_ = 0;
};

// ---- per-project usage -----------------------------------------------------

struct ProjectImageUsage {
  std::string id;
  std::string name;
  std::size_t workflow_count = 0;
  std::vector<std::string> workflow_names{};
  std::uint64_t saved_image_bytes = 0;
  std::uint64_t exclusive_saved_bytes = 0;
  std::uint64_t shared_saved_bytes = 0;
  bool operator==(const ProjectImageUsage&) const = default;
  core::Json to_json() const;
};

// One group per project listing saved workflows (project order), then
// "unassigned" ("Unassigned Workflows") when some saved workflow is in no
// project. A digest is shared when more than one group references it.
std::vector<ProjectImageUsage> project_saved_image_usage(const std::filesystem::path& image_root,
                                                         std::span<const core::Json> saved_workflows,
                                                         std::span<const core::Json> projects);

}  // namespace tessary::cleanup
