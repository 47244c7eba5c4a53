#include "server/restore_alignment_cache.hpp"

#include <algorithm>

namespace tessary::server {

std::shared_ptr<const imaging::RestoreInfo> RestoreAlignmentCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  return found == entries_.end() ? nullptr : found->second;
}

void RestoreAlignmentCache::store(const std::string& key, const imaging::RestoreInfo& info) {
  // Only what a later run reuses instead of matching and warping again; the
  // planes of this run's mask and blend are left out. The copy is made
  // before the lock: the matrices themselves are shared, not copied.
  auto kept = std::make_shared<imaging::RestoreInfo>();
  kept->alignment = info.alignment;
  kept->matrix = info.matrix;
  kept->coverage = info.coverage;
  kept->warped_precolor = info.warped_precolor;
  std::shared_ptr<const imaging::RestoreInfo> shared = std::move(kept);
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found != entries_.end()) {
    found->second = std::move(shared);
    return;
  }
  entries_.emplace_back(key, std::move(shared));
  if (entries_.size() > CAPACITY) entries_.erase(entries_.begin());
}

std::vector<std::string> RestoreAlignmentCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> held;
  for (const auto& entry : entries_) held.push_back(entry.first);
  return held;
}

}  // namespace tessary::server
