/*
 * Removes retired node cache entries with the images they leave behind, and measures the stores
 * for the usage report. The sweep purges the entries whose keys the ledger retired, remembers the
 * image digests they named, and at a limited pace deletes those that no owner needs any more. The
 * remembered digests and the time of the next image pass live in `retired_images`, which carries
 * them from one call to the next. The report combines folder sizes with one analysis of the image
 * store and removes nothing.
 */
#include "server/storage_sweeps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "executor/node_cache_ownership.hpp"
#include "image_io/image_ownership.hpp"
#include "storage/cache_store.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace storage_sweeps {

bool counted_file_name(std::string_view name) { return !name.ends_with(".lock") && !name.ends_with(".part"); }

// The paths are the first half of the ownership pair. Both purges of the sweep get this set as the
// files they must spare.
std::set<fs::path> history_paths(const cleanup::StorageOwners& owners) {
  std::set<fs::path> paths;
  for (const std::string& path : owners.history->ownership().first) paths.insert(path);
  return paths;
}

// What the image sweep must keep: every saved workflow's images, the open
// views', the assets', the durable owners' and those a reusable or
// replaceable cache entry can still return.
cleanup::DigestSet protected_images(const cleanup::StorageOwners& owners, const cleanup::DigestSet& assets,
                                    const cleanup::DigestSet& durable) {
  const cleanup::NodeTypeFactsMap facts =
      owners.node_type_facts ? owners.node_type_facts() : cleanup::NodeTypeFactsMap{};
  const cleanup::DigestSet owned = owners.owned_cache_keys ? owners.owned_cache_keys() : cleanup::DigestSet{};
  // A null pointer says that the owners gave no such callback, which is not the same as a callback
  // that answered an empty set; the empty defaults above would hide the difference.
  cleanup::CacheImageProvenance provenance = cleanup::cache_image_provenance(
      owners.roots.node_cache, owners.node_type_facts ? &facts : nullptr, owners.owned_cache_keys ? &owned : nullptr);
  cleanup::DigestSet kept = std::move(provenance.reusable_hashes);
  kept.merge(provenance.replaceable_hashes);
  // Goes through the artifacts of the whole history, which is why the sweep calls this function
  // only once an image pass is due.
  for (const Json& workflow : owners.history->artifacts()) kept.merge(image_io::referenced_image_hashes(workflow));
  if (owners.session_digests) kept.merge(owners.session_digests());
  kept.insert(assets.begin(), assets.end());
  kept.insert(durable.begin(), durable.end());
  return kept;
}

}  // namespace storage_sweeps

// Runs two stages, each with its own trigger: retired keys start the node cache stage, and
// remembered images whose time has come start the image stage. A digest found now may thus be
// deleted by a later call that has no retired keys. An early return hands back the figures
// gathered so far. `owners.assets` and `owners.history` must be set; the callbacks `active_work`,
// `node_type_facts`, `owned_cache_keys` and `session_digests` may be empty.
RetiredNodeCacheSweep cleanup_retired_node_cache(const StorageSweepServices& services) {
  using namespace storage_sweeps;
  const cleanup::StorageOwners& owners = services.owners;
  RetiredNodeCacheSweep result;
  // This is only the first look at the active work: the stores below get the same callback, and
  // their CacheBusyError ends the sweep if work starts later.
  if (owners.active_work && owners.active_work() > 0) return result;
  const cleanup::DigestSet retired = services.ledger.retired_keys();
  // The owners are read only when something may be removed: reading the
  // history's ownership reads every version, which a save that retired
  // nothing must not pay for.
  if (retired.empty() &&
      (services.retired_images.pending.empty() || services.clock() < services.retired_images.next_at))
    return result;
  cleanup::DigestSet assets;
  std::set<fs::path> history;
  // Both are read before the first deletion: `history` shields paths in both purges, `assets`
  // shields images in the second.
  try {
    assets = owners.assets->owned_image_hashes();
    history = history_paths(owners);
  } catch (const std::exception&) {
    return result;  // an owner that cannot be read removes nothing
  }
  try {
    if (!retired.empty()) {
      // The digests must be read before the purge, because the records that name them go with it.
      // They join the pending set first, so a purge that throws does not lose them.
      auto [digests, artifacts] = cleanup::cache_key_image_records(owners.roots.node_cache, retired);
      services.retired_images.pending.merge(digests);
      const storage::CacheStore node_cache(owners.roots.node_cache, owners.active_work, false, history);
      result.removed_bytes += node_cache.purge_artifacts(artifacts);
      // A key whose files are all gone leaves the ledger; one a protected
      // path kept stays retired for a later sweep.
      std::set<std::string> remaining;
      for (const auto& artifact : cleanup::cache_key_image_records(owners.roots.node_cache, retired).second) {
        remaining.insert(artifact.first);
      }
      std::vector<std::string> gone;
      // A key that never had a file counts as gone as well: if a was purged, b was kept and c had
      // no files, then a and c are acknowledged and b is tried again.
      for (const std::string& key : retired) {
        if (!remaining.contains(key)) gone.push_back(key);
      }
      services.ledger.acknowledge(gone);
      result.acknowledged = gone.size();
    }
    // The time is checked again because retired keys alone get past the first check; the images
    // they just added wait until `next_at`.
    const double now = services.clock();
    if (services.retired_images.pending.empty() || now < services.retired_images.next_at) return result;
    cleanup::DigestSet durable;
    try {
      durable = cleanup::durable_unattached_image_hashes(owners).digests;
    } catch (const cleanup::StorageOwnershipUnavailable&) {
      return result;  // the candidates wait for owners that can be read
    }
    // Gathered after the node cache purge, so an entry that was just removed no longer protects
    // its images.
    const cleanup::DigestSet kept = protected_images(owners, assets, durable);
    std::vector<std::string> unowned;
    // A pending digest is only a candidate: an image with the same content may also belong to a
    // saved workflow, an asset or another cache entry.
    for (const std::string& digest : services.retired_images.pending) {
      if (!kept.contains(digest)) unowned.push_back(digest);
    }
    const storage::CacheStore images(owners.roots.images, owners.active_work, false, history);
    result.removed_bytes += images.purge_keys(unowned);
    // Digests that were kept are dropped too; they become candidates again only when another
    // retired entry names them. If the purge throws CacheBusyError, this line and the next are
    // skipped, so the set and the time stay as they were for the next call.
    services.retired_images.pending.clear();
    services.retired_images.next_at = now + RETIRED_IMAGE_SWEEP_SECONDS;
  } catch (const storage::CacheBusyError&) {
    // Work started meanwhile: what is left waits for the next sweep.
  }
  return result;
}

// Adds up the lengths of the regular files below `folder`, without names ending in ".lock" or
// ".part". A walk error ends the loop and the sum so far is returned, so the figure can be too low
// but the report still gets one.
std::uint64_t directory_size(const fs::path& folder) {
  using namespace storage_sweeps;
  struct stat top {};
  // lstat looks at the link itself, so a missing folder, a plain file and a link to a folder all
  // count as 0.
  if (::lstat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return 0;
  std::uint64_t total = 0;
  std::error_code error;
  // Without follow_directory_symlink a linked folder is an entry, not a
  // folder to enter.
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::error_code status_error;
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error || status.type() != fs::file_type::regular) continue;
    if (!counted_file_name(entry.path().filename().native())) continue;
    struct stat info {};
    // The file may have vanished or been replaced since the walk saw it; it then adds nothing.
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

// Without a report the categories "replaced_live_cache", "stale_cache" and "unused_images" show 0,
// as their figures come from the image analysis alone, while "images" falls back to walking its
// folder.
Json cache_category_usage(const cleanup::StorageRoots& roots, const cleanup::ImageStoreUsage* report) {
  struct Category {
    const char* id;
    const char* label;
    const char* description;
    bool default_selected;
    bool destructive;
  };
  // The order here is the order in the answer. An id without a branch of its own below ends in the
  // last else and would show the size of the image store, so a new row needs its own branch.
  static constexpr Category CATEGORIES[] = {
      {"previews", "Browser previews",
       "Includes full-size display copies. Clearing them can slow opening and zoom until available sources are read "
       "again.",
       false, false},
      {"node_cache", "Node and analysis cache",
       "Includes paid-result lookup records. Clearing them may require another provider run.", false, false},
      {"work", "Run scratch data", "Disposable files left by completed or interrupted runs.", true, false},
      {"replaced_live_cache", "Replaced live-node results",
       "Older Compositor, Stitch Restore, and Tile Stitcher states superseded by each workflow node's current result.",
       false, false},
      {"stale_cache", "Obsolete node cache",
       "Results from node implementations Kiv can no longer reuse. Review before removal.", false, false},
      {"unused_images", "Unreferenced images",
       "Not referenced by known owners. May include unsaved generations; review before deletion.", false, false},
      {"images", "All generation-history images",
       "Removes saved-workflow and current-session images too. Assets and unattached recovery results remain intact.",
       false, true},
  };
  Json categories = Json::array();
  for (const Category& category : CATEGORIES) {
    // A string_view makes the comparisons below compare text; on the plain pointers they would
    // compare addresses.
    const std::string_view id = category.id;
    Json entry{{"id", category.id},
               {"label", category.label},
               {"description", category.description},
               {"size_bytes", 0},
               {"default_selected", category.default_selected},
               {"destructive", category.destructive}};
    if (id == "previews") {
      entry["size_bytes"] = directory_size(roots.previews);
    } else if (id == "node_cache") {
      entry["size_bytes"] = directory_size(roots.node_cache) + directory_size(roots.cache / "mask-inference");
    } else if (id == "work") {
      entry["size_bytes"] = directory_size(roots.work);
    } else if (id == "replaced_live_cache") {
      entry["size_bytes"] = report ? report->replaced_live_cache.bytes + report->replaced_live_cache.artifact_bytes : 0;
      entry["image_count"] = report ? report->replaced_live_cache.images : 0;
    } else if (id == "stale_cache") {
      entry["size_bytes"] = report ? report->stale_cache.bytes + report->stale_cache.artifact_bytes : 0;
      entry["image_count"] = report ? report->stale_cache.images : 0;
    } else if (id == "unused_images") {
      entry["size_bytes"] = report ? report->unused.bytes : 0;
    } else {
      entry["size_bytes"] = report ? report->total_bytes : directory_size(roots.images);
    }
    categories.push_back(std::move(entry));
  }
  return categories;
}

// Reads the owners first, then analyses the image store, then walks the folders. Unlike the sweep
// it catches nothing: an owner that cannot be read fails the whole report, so no report is made
// from only some of the owners.
Json storage_usage_payload(const StorageUsageInputs& inputs) {
  const cleanup::StorageOwners& owners = inputs.owners;
  // The open views count as the current roots: the graph on screen and one
  // record per image of the live sessions.
  Json current = Json::array();
  if (inputs.current_graph != nullptr) current.push_back(*inputs.current_graph);
  if (owners.session_digests) {
    for (const std::string& digest : owners.session_digests()) current.push_back(Json{{"content_sha256", digest}});
  }
  cleanup::DigestSet assets = owners.assets->owned_image_hashes();
  cleanup::DigestSet durable = cleanup::durable_unattached_image_hashes(owners).digests;
  const cleanup::NodeTypeFactsMap facts =
      owners.node_type_facts ? owners.node_type_facts() : cleanup::NodeTypeFactsMap{};
  const cleanup::DigestSet owned = owners.owned_cache_keys ? owners.owned_cache_keys() : cleanup::DigestSet{};
  const cleanup::NodeTypeFactsMap* facts_given = owners.node_type_facts ? &facts : nullptr;
  const cleanup::DigestSet* owned_given = owners.owned_cache_keys ? &owned : nullptr;
  // The options below take pointers to this result and to `current`, `facts` and `owned`, so these
  // locals must live until `image_store_usage` returns.
  const cleanup::CacheImageProvenance provenance =
      inputs.provenance.get(owners.roots.node_cache, facts_given, owned_given);
  const cleanup::ImageStoreUsage report = cleanup::image_store_usage(owners.roots.images, owners.history->artifacts(),
                                                                     cleanup::ImageStoreUsageOptions{
                                                                         .current = &current,
                                                                         .node_cache_root = owners.roots.node_cache,
                                                                         .facts = facts_given,
                                                                         .owned_keys = owned_given,
                                                                         .asset_digests = std::move(assets),
                                                                         .durable_digests = std::move(durable),
                                                                         .provenance = &provenance,
                                                                     });
  Json categories = cache_category_usage(owners.roots, &report);
  // Reads sizes back from the finished categories, which saves a second walk and keeps the totals
  // in step with the parts. It refers to `categories` itself, so it must not be called after the
  // move into the answer.
  const auto size_of = [&](std::string_view id) -> std::uint64_t {
    for (const Json& category : categories) {
      if (category["id"] == id) return category["size_bytes"].get<std::uint64_t>();
    }
    return 0;
  };
  const std::uint64_t work = size_of("work");
  // Four of the seven categories make the total: previews of 10 bytes, node cache 20, images 300
  // and work 5 give 335. The replaced, stale and unused ones describe contents of the same stores
  // and would be counted twice.
  const std::uint64_t cache = size_of("previews") + size_of("node_cache") + report.total_bytes + work;
  return Json{{"cache_size_bytes", cache},
              {"image_cache_size_bytes", report.total_bytes},
              {"work_size_bytes", work},
              {"cache_categories", std::move(categories)},
              {"image_store_usage", report.to_json()},
              {"active_storage_sessions", inputs.active_sessions}};
}

}  // namespace tessary::server
