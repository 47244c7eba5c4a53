/*
 * Gathers what the owner stores still need and turns it into cleanup plans, either for selected
 * categories or for the images kept alive by certain history versions alone. The history's digests
 * and files are read first, the recovery, cover and other durable digests are joined to them, and
 * the result goes with the active and asset digests into build_storage_cleanup_plan. A media plan
 * narrows such a plan to the images the versions alone hold. Applying it reads the durable owners
 * again, since they may have changed after planning.
 */
#include "cleanup/storage_ownership.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cleanup/internal/counted_files.hpp"
#include "core/assert.hpp"
#include "core/time_text.hpp"
#include "image_io/image_ownership.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::cleanup {
namespace fs = std::filesystem;
using core::Json;

namespace {

// Compares text only, so both paths must be resolved beforehand. The added slash keeps a sibling
// out: "/data/images2/a.npy" does not lie in "/data/images".
bool lies_in(const fs::path& file, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  return file.string().rfind(prefix, 0) == 0;
}

// Runs one owner's read; any failure of the store, its files or its values
// pauses cleanup.
template <typename Read>
auto owner_read(Read&& read) {
  try {
    return read();
  } catch (const StorageOwnershipUnavailable&) {
    // Caught ahead of the general handlers so that a refusal already raised keeps its own message.
    throw;
  } catch (const Error&) {
  } catch (const std::system_error&) {
  } catch (const nlohmann::json::exception&) {
  }
  // Reached only from the three empty handlers above; an exception of any other type leaves
  // unchanged.
  throw StorageOwnershipUnavailable(STORAGE_OWNERSHIP_UNAVAILABLE_MESSAGE);
}

DigestSet call_or_empty(const std::function<DigestSet()>& source) { return source ? source() : DigestSet{}; }

// The record files' sizes of each key, as the image store lays them out.
std::uint64_t record_bytes(const fs::path& image_root, const std::vector<std::string>& keys) {
  std::uint64_t total = 0;
  for (const std::string& key : keys) {
    // A key "abcd…" has its records under "ab/cd/", so a key needs at least two characters or
    // substr throws.
    const fs::path folder = image_root / key.substr(0, 2) / key.substr(2, 2);
    for (const char* suffix : {".npy", ".json", ".icc"}) {
      struct stat info {};
      // A record that is absent adds nothing, and lstat does not follow links, so a symbolic link
      // is not counted at its target's size.
      if (::lstat((folder / (key + suffix)).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

}  // namespace

namespace {

// The digests the history's versions name (without the excluded ones) and
// its files, those in the image folder counting as their digests.
DurableOwnership history_ownership(const StorageOwners& owners, const std::set<std::string>& excluded_versions) {
  DurableOwnership out;
  auto [paths, digests] = owner_read([&] { return owners.history->ownership(excluded_versions); });
  out.digests = std::move(digests);
  // The root is resolved in the same way as each file below, because lies_in compares their text.
  const fs::path image_root = internal::resolved_path(owners.roots.images);
  for (const std::string& text : paths) {
    const fs::path file = internal::resolved_path(fs::path(text));
    out.history_paths.insert(file);
    const std::string stem = file.stem().string();
    // An image file named by its digest protects the whole stored image, not just that one path.
    // Files elsewhere, or with another kind of name, are kept by path alone.
    if (lies_in(file, image_root) && stem.size() == 64 && internal::is_lower_hex(stem)) out.digests.insert(stem);
  }
  return out;
}

}  // namespace

DurableOwnership durable_unattached_image_hashes(const StorageOwners& owners,
                                                 const std::set<std::string>& excluded_versions) {
  TESSARY_ASSERT(owners.history != nullptr && owners.recovery != nullptr && owners.projects != nullptr,
                 "every owner store is given");
  DurableOwnership out = history_ownership(owners, excluded_versions);
  // The sets are joined, so one owner naming a digest is enough to keep it. A failed read throws
  // instead of counting as an empty set, which would make that owner's images look unused.
  out.digests.merge(owner_read([&] { return owners.recovery->protected_image_hashes(); }));
  out.digests.merge(owner_read([&] { return call_or_empty(owners.other_durable_digests); }));
  out.digests.merge(owner_read([&] { return owners.projects->owned_cover_image_hashes(); }));
  return out;
}

StorageCleanupPlan create_storage_plan(const StorageOwners& owners, const StoragePlanRequest& request) {
  TESSARY_ASSERT(owners.history != nullptr && owners.assets != nullptr, "every owner store is given");
  // Three sources count as active: the open sessions, the digests the request carries and the
  // images the current graph refers to.
  DigestSet active = call_or_empty(owners.session_digests);
  active.insert(request.protected_digests.begin(), request.protected_digests.end());
  if (request.current_graph != nullptr) active.merge(image_io::referenced_image_hashes(*request.current_graph));
  DigestSet assets = owners.assets->owned_image_hashes();
  DurableOwnership durable = durable_unattached_image_hashes(owners, request.excluded_versions);
  // The inputs hold only a span over this vector and pointers into the two optionals below, so all
  // three must stay alive until the plan is built.
  const std::vector<Json> saved = owners.history->artifacts();
  // Without a source the plan gets a null pointer, which stays distinct from a source that
  // returned an empty map; the owned keys follow the same rule.
  const std::optional<NodeTypeFactsMap> facts =
      owners.node_type_facts ? std::optional<NodeTypeFactsMap>(owners.node_type_facts()) : std::nullopt;
  const std::optional<DigestSet> owned_keys =
      owners.owned_cache_keys ? std::optional<DigestSet>(owners.owned_cache_keys()) : std::nullopt;
  return build_storage_cleanup_plan(StorageCleanupInputs{
      .roots = owners.roots,
      .saved_workflows = saved,
      .active_digests = std::move(active),
      .categories = request.categories,
      .facts = facts ? &*facts : nullptr,
      .owned_keys = owned_keys ? &*owned_keys : nullptr,
      .asset_digests = std::move(assets),
      .durable_digests = std::move(durable.digests),
      .token = request.token,
      .age_months = request.age_months,
      .age_days = request.age_days,
      .cutoff_time = request.cutoff_time,
      .cutoff_timestamp = request.cutoff_timestamp,
      .protected_paths = std::move(durable.history_paths),
  });
}

Json HistoryMediaPlan::to_json() const {
  return Json{{"keys", keys}, {"bytes", bytes}, {"signature", signature}, {"cutoff", cutoff}};
}

HistoryMediaPlan HistoryMediaPlan::from_json(const Json& value) {
  const auto member = [&](const char* name) -> const Json& {
    if (!value.is_object() || !value.contains(name)) throw ValueError("The media plan is malformed");
    return value.at(name);
  };
  const Json& keys = member("keys");
  const Json& bytes = member("bytes");
  const Json& signature = member("signature");
  const Json& cutoff = member("cutoff");
  // The byte count must be held as an unsigned integer, so negative and fractional values are
  // refused.
  if (!keys.is_array() || !bytes.is_number_unsigned() || !signature.is_string() || !cutoff.is_number())
    throw ValueError("The media plan is malformed");
  HistoryMediaPlan plan{
      .bytes = bytes.get<std::uint64_t>(), .signature = signature.get<std::string>(), .cutoff = cutoff.get<double>()};
  for (const Json& key : keys) {
    // Keys later become file paths, so anything but 64 lower-case hex digits refuses the whole
    // plan.
    if (!key.is_string() || key.get<std::string>().size() != 64 || !internal::is_lower_hex(key.get<std::string>()))
      throw ValueError("The media plan is malformed");
    plan.keys.push_back(key.get<std::string>());
  }
  return plan;
}

HistoryMediaPlan history_media_plan(const StorageOwners& owners, const std::set<std::string>& version_ids,
                                    const Json* current_graph, std::optional<double> cutoff) {
  // Fixed once at the start, so the plan returned carries the very cutoff it was built with, even
  // when it names no keys. Without one given, an age of zero puts it at the present time.
  const double at = cutoff.value_or(storage_age_cutoff(0, 0));
  // What the history keeps alive with the versions and without them.
  const DurableOwnership with = history_ownership(owners, {});
  const DurableOwnership without = history_ownership(owners, version_ids);
  DigestSet only;
  // With {a, b, c} held now and {b, c} held without the versions, only a remains. set_difference
  // needs both ranges sorted.
  std::set_difference(with.digests.begin(), with.digests.end(), without.digests.begin(), without.digests.end(),
                      std::inserter(only, only.end()));
  HistoryMediaPlan plan{.cutoff = at};
  // Everything the versions name is also held by other versions, so no storage plan is built and
  // the fixed signature marks this outcome.
  if (only.empty()) {
    plan.signature = SHARED_HISTORY_ONLY;
    return plan;
  }
  const StorageCleanupPlan storage_plan =
      create_storage_plan(owners, StoragePlanRequest{.categories = {"unused_images"},
                                                     .current_graph = current_graph,
                                                     .cutoff_timestamp = at,
                                                     .excluded_versions = version_ids});
  // The storage plan lists every unused image, including ones unrelated to these versions; only
  // keys in both sets are taken, in the plan's sorted order.
  for (const std::string& key : storage_plan.image_keys) {
    if (only.contains(key)) plan.keys.push_back(key);
  }
  // Measured anew because the storage plan's own total covers more than the keys kept here.
  plan.bytes = record_bytes(owners.roots.images, plan.keys);
  // Taken from the whole storage plan, so a change to an image outside these keys can alter it
  // too.
  plan.signature = storage_plan.signature;
  return plan;
}

std::uint64_t media_apply(const StorageOwners& owners, const HistoryMediaPlan& plan) {
  if (owners.active_work && owners.active_work() > 0)
    throw storage::CacheBusyError("Cache purge requires an idle job queue");
  if (plan.keys.empty()) return 0;
  // No versions are excluded here, so the versions must already be gone from the history: while
  // one still names an image, its digest is in this set and the key is skipped.
  const DurableOwnership kept = durable_unattached_image_hashes(owners);
  std::vector<std::string> keys;
  for (const std::string& key : plan.keys) {
    if (!kept.digests.contains(key)) keys.push_back(key);
  }
  if (keys.empty()) return 0;
  // The probe goes along to the store as well, together with the history's files as protected
  // paths.
  return storage::CacheStore(owners.roots.images, owners.active_work, false, kept.history_paths).purge_keys(keys);
}

}  // namespace tessary::cleanup
