// image_store_gc.hpp — who still needs each stored image, how much room each
// owner class takes, and the purge of images nobody needs.
//
// The image store counts no references (image_ownership.hpp): the owners are
// worked out on demand. The node cache is one owner, and its entries fall in
// three classes by whether the executor could still return them:
// - reusable: a current envelope of a registered, cacheable type at its
//   implementation version (or, without node-type facts, any decodable
//   entry);
// - replaceable: a reusable entry of a latest-result type whose key no
//   workflow node owns any more (only when owned keys are given);
// - stale: anything else, an undecodable artifact included.
// `cache_image_provenance` scans the whole node cache under its store's
// shared read lease; `NodeCacheProvenanceCache` reuses the last scan while
// the folder's file signature (names, sizes, both times of every file) is
// unchanged, at the cost of one directory walk.
//
// Only regular files are read: links, other file types and files ending in
// ".lock" or ".part" are skipped everywhere, and a file is opened without
// following links and without blocking, then checked again. An unreadable or
// undecodable node-cache file never stops a scan. File-system errors while
// measuring the image store propagate.
//
// Callers hold the service's storage sweep lock around each of these; the
// functions take only the stores' own file locks. Any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "graph/node_definition.hpp"
#include "storage/cache_store.hpp"

namespace tessary::graph {
class NodeRegistry;
}

namespace tessary::cleanup {

using DigestSet = std::set<std::string>;
using DigestsByType = std::map<std::string, DigestSet>;
// (cache key, suffix with its dot).
using CacheArtifact = std::pair<std::string, std::string>;

// What the scans need to know of a node type, built from the registry.
struct NodeTypeFacts {
  bool cacheable = true;
  graph::CacheRetention cache_retention = graph::CacheRetention::CONTENT;
  std::string label{};
  std::string version{};  // the implementation version written into envelopes
  bool operator==(const NodeTypeFacts&) const = default;
};
using NodeTypeFactsMap = std::map<std::string, NodeTypeFacts>;

NodeTypeFactsMap node_type_facts(const graph::NodeRegistry& registry);

// Group names used in place of a node type.
inline constexpr const char* LEGACY_CACHE_GROUP = "legacy cache";
inline constexpr const char* UNKNOWN_TYPE_GROUP = "unknown";
inline constexpr const char* SHARED_OUTPUT_GROUP = "shared cache output";

struct CacheImageProvenance {
  DigestSet reusable_hashes;
  DigestSet replaceable_hashes;
  DigestSet stale_hashes;
  DigestsByType reusable_by_type;
  DigestsByType replaceable_by_type;
  DigestsByType stale_by_type;
  std::vector<CacheArtifact> replaceable_artifacts;  // sorted, unique
  std::vector<CacheArtifact> stale_artifacts;        // sorted, unique
  std::size_t reusable_entries = 0;
  std::size_t replaceable_entries = 0;
  std::size_t stale_entries = 0;
  bool operator==(const CacheImageProvenance&) const = default;
};

// One counted file met by a provenance scan, artifact-named or not.
struct NodeCacheFile {
  std::string relative_path;  // "/" separators
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t written_ns = 0;  // the later of modification and birth time
  std::optional<CacheArtifact> artifact;
  const DigestSet* digests = nullptr;  // null when unreadable or undecodable
};
using NodeCacheFileVisitor = std::function<void(const NodeCacheFile&)>;

// Null facts: every decodable entry is reusable and typed "legacy cache".
// Null owned keys: ownership is not considered (nothing is replaceable). A
// missing root, or one that is not a folder, gives an empty provenance.
// `visit`, when given, sees every counted file of the same walk.
CacheImageProvenance cache_image_provenance(const std::optional<std::filesystem::path>& node_cache_root,
                                            const NodeTypeFactsMap* facts = nullptr,
                                            const DigestSet* owned_keys = nullptr,
                                            const NodeCacheFileVisitor& visit = {});

// The digests a node-cache entry can still return: with facts the reusable
// ones, without them those of every decodable entry.
DigestSet cached_image_hashes(const std::optional<std::filesystem::path>& node_cache_root,
                              const NodeTypeFactsMap* facts = nullptr);

// The artifacts of the given keys (looked up in their own shard folders only)
// and the digests their decoded values reference; an artifact that cannot be
// decoded adds none. Keys that are not 64 lowercase hex digits are ignored.
std::pair<DigestSet, std::vector<CacheArtifact>> cache_key_image_records(const std::filesystem::path& node_cache_root,
                                                                         const DigestSet& keys);

struct StoredImageSizes {
  std::unordered_map<std::string, std::uint64_t> by_digest;  // bytes of each image's record files
  std::uint64_t total_bytes = 0;                   // every counted file, records or not
};
// Record files are named by 64 lowercase hex digits and ".npy", ".json" or
// ".icc", at any depth. A missing root holds nothing.
StoredImageSizes stored_image_sizes(const std::filesystem::path& image_root);

// One row of a class's breakdown by node type.
struct UsageBreakdownRow {
  std::string node_type;
  std::string label;
  std::size_t image_count = 0;
  std::uint64_t size_bytes = 0;
  bool operator==(const UsageBreakdownRow&) const = default;
};

struct ImageClassUsage {
  std::uint64_t bytes = 0;
  std::size_t images = 0;
  bool operator==(const ImageClassUsage&) const = default;
};

struct CacheClassUsage {
  std::uint64_t bytes = 0;
  std::size_t images = 0;
  std::size_t entries = 0;
  std::uint64_t artifact_bytes = 0;  // the class's node-cache files that exist
  std::vector<UsageBreakdownRow> breakdown;  // largest first, then by type
  bool operator==(const CacheClassUsage&) const = default;
};

struct ImageStoreUsage {
  std::uint64_t total_bytes = 0;
  std::size_t total_images = 0;
  std::uint64_t unclassified_bytes = 0;  // counted files that are no image record
  ImageClassUsage saved_workflow;
  ImageClassUsage asset;
  ImageClassUsage durable_recovery;  // durable only
  ImageClassUsage current_session;   // current only
  CacheClassUsage reusable_cache;
  CacheClassUsage replaced_live_cache;
  CacheClassUsage stale_cache;
  ImageClassUsage unused;

  // The report's JSON form ("total_bytes", "saved_workflow_images",
  // "reusable_breakdown" …).
  core::Json to_json() const;
};

struct ImageStoreUsageOptions {
  const core::Json* current = nullptr;  // the open view: any value
  std::optional<std::filesystem::path> node_cache_root{};
  const NodeTypeFactsMap* facts = nullptr;
  const DigestSet* owned_keys = nullptr;
  DigestSet asset_digests{};
  DigestSet durable_digests{};  // recovery drafts, history, inbox, project covers
  // Replaces the node-cache scan when given.
  const CacheImageProvenance* provenance = nullptr;
};

ImageStoreUsage image_store_usage(const std::filesystem::path& image_root, const std::vector<core::Json>& saved_workflows,
                                  const ImageStoreUsageOptions& options = {});

struct PurgeUnusedImagesOptions {
  const core::Json* current = nullptr;
  // Queued or running jobs; the purge refuses (storage::CacheBusyError,
  // "Cache purge requires an idle job queue") while it reports any, asked
  // before anything is read and again under the store's exclusive lock.
  storage::CacheStore::ActiveJobsProbe active_jobs{};
  // Without it no cache entry protects anything.
  std::optional<std::filesystem::path> node_cache_root{};
  DigestSet asset_digests{};
  DigestSet protected_digests{};
};

// Removes the records of every stored image that no saved workflow, current
// value, decodable node-cache entry (stale ones too), asset or protected
// digest references; returns the bytes removed.
std::uint64_t purge_unused_images(const std::filesystem::path& image_root,
                                  const std::vector<core::Json>& saved_workflows,
                                  const PurgeUnusedImagesOptions& options = {});

// One memo slot over `cache_image_provenance`: the last scan is returned
// again while the root, its file signature, the facts and the owned keys are
// unchanged. A scan during which the signature changed is not kept. The
// mutex is held for the whole call, so concurrent reports run one after
// another.
class NodeCacheProvenanceCache {
 public:
  CacheImageProvenance get(const std::filesystem::path& node_cache_root, const NodeTypeFactsMap* facts,
                           const DigestSet* owned_keys);

  // One counted file: (path relative to the root with "/", size, modification
  // and status-change times in nanoseconds).
  using SignatureEntry = std::tuple<std::string, std::uint64_t, std::int64_t, std::int64_t>;

 private:
  struct Memo {
    std::string root;
    std::vector<SignatureEntry> signature;
    std::optional<NodeTypeFactsMap> facts;
    std::optional<DigestSet> owned_keys;
    CacheImageProvenance result;
  };
  std::mutex mutex_;
  std::optional<Memo> memo_;
};

// The sorted file signature of `root`; nothing on a file-system error.
std::optional<std::vector<NodeCacheProvenanceCache::SignatureEntry>> node_cache_signature(
    const std::filesystem::path& root);

}  // namespace tessary::cleanup
