// source_metadata_cache.hpp — a disposable file of header facts about source
// images, so that re-opening a workflow does not read every source's header
// again.
//
// Entries map a source fingerprint digest (image_result.hpp: the file's path,
// size and modification time) to the five facts a source-backed handle needs:
// width, height, bit depth, has_alpha and uses_alpha. Because the fingerprint
// changes whenever the file changes, an entry never goes stale; it only stops
// being asked for. The document is one compact JSON object
// {"version":1,"entries":{digest:[w,h,depth,has_alpha,uses_alpha],...}}
// holding at most 4096 entries, the most recently first-remembered kept.
//
// The file is private (0600) and disposable: a missing, unreadable, damaged or
// linked file, or one of another version, reads as empty, and damaged entries
// are skipped one by one. `flush` rewrites it atomically when something
// changed; two caches flushing one file at once do not merge (the last rename
// wins), which is acceptable for a cache.
//
// An instance has no locks and belongs to one thread at a time (the image
// store that owns one guards it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "image_io/image_decode.hpp"

namespace tessary::image_io {

class SourceImageMetadataCache {
 public:
  // Most entries a flush keeps.
  static constexpr std::size_t MAX_ENTRIES = 4096;

  // Loads the document at `path` (see above for what reads as empty).
  explicit SourceImageMetadataCache(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }
  std::size_t size() const noexcept { return order_.size(); }
  bool changed() const noexcept { return changed_; }

  std::optional<SourceImageMetadata> get(std::string_view digest) const;

  // Stores the facts under `digest`, marking the cache changed when they
  // differ from what it held. An invalid digest (not 64 lowercase hex) or
  // facts the document would refuse (sizes not above 0, a depth other than 8
  // or 16, uses_alpha without has_alpha) are ignored.
  void remember(std::string_view digest, const SourceImageMetadata& values);

  // Writes the document when something changed and the path is not a
  // symbolic link: creates the parent folder (0700) when missing, keeps the
  // last MAX_ENTRIES entries in first-remembered order, writes a temporary
  // "source-image-metadata.<random>.tmp" beside the file (mode 0600 set on its
  // descriptor, synced) and renames it over the file. Write errors propagate;
  // the temporary file never stays behind.
  void flush();

  // True when the facts are ones the document accepts.
  static bool acceptable(const SourceImageMetadata& values) noexcept;

 private:
  std::filesystem::path path_;
  std::vector<std::string> order_;  // digests in first-remembered order
  std::unordered_map<std::string, SourceImageMetadata> entries_;
  bool changed_ = false;
};

}  // namespace tessary::image_io
