// restore_alignment_cache.hpp — the alignments the Stitch Restore composite
// preview reuses.
//
// Moving any composite control but the alignment ones re-runs the restore on
// the same two images; matching and warping again would cost most of the
// preview. The cache maps an alignment key (the two files' digests, the
// working shapes and the alignment parameters) to the facts a later run
// reuses instead: the matrix, the alignment info, the coverage and the warped
// clean image before colour matching. At most `CAPACITY` entries; a new key
// beyond that drops the one inserted first, and storing an existing key keeps
// its place.
//
// Entries are shared and never change once stored, so concurrent previews
// read the same matrices without copying; one mutex guards the map. Any
// thread may call any operation.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imaging/restore_pipeline.hpp"

namespace tessary::server {

class RestoreAlignmentCache {
 public:
  static constexpr std::size_t CAPACITY = 8;

  // The facts stored under `key`, or null.
  std::shared_ptr<const imaging::RestoreInfo> find(const std::string& key) const;
  // Keeps the reusable facts of `info` under `key`.
  void store(const std::string& key, const imaging::RestoreInfo& info);
  // The keys held, the first inserted first.
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const imaging::RestoreInfo>>> entries_;
};

}  // namespace tessary::server
