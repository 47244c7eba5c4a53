/*
 * Stores shared arrays in a hash map and drops the ones used longest ago when a new array would
 * break the byte limit. The map, the running byte total and the use counter change together under
 * one mutex, so the total equals the sum of the entries' recorded sizes whenever the lock is free.
 * A separate function turns a file's status into a stamp whose text can serve as a key.
 */
#include "creative/pixel_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/error.hpp"

namespace tessary::creative {
namespace {

// Counts elements times element size, so a 100 by 50 array of four 8-bit channels costs 20000
// bytes.
std::size_t bytes_of(const cv::Mat& array) { return array.total() * array.elemSize(); }

}  // namespace

CompositorPixelCache::CompositorPixelCache(std::size_t maximum_bytes) : maximum_bytes_(maximum_bytes) {}

std::shared_ptr<const cv::Mat> CompositorPixelCache::get(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  // Incrementing before use gives each get hit and each insertion a different stamp, so the
  // eviction scan meets no ties.
  found->second.last_used = ++clock_;
  return found->second.array;
}

std::shared_ptr<const cv::Mat> CompositorPixelCache::put(std::string key, std::shared_ptr<cv::Mat> array) {
  const std::size_t bytes = array ? bytes_of(*array) : 0;
  if (!array || bytes > maximum_bytes_) return array;
  std::shared_ptr<const cv::Mat> stored = std::move(array);
  // Dropped after the lock is released, so freeing large arrays never holds
  // up other threads.
  std::vector<std::shared_ptr<const cv::Mat>> released;
  {
    const std::lock_guard lock(mutex_);
    // The old entry leaves first, so its bytes do not push out other entries.
    if (const auto found = entries_.find(key); found != entries_.end()) {
      byte_count_ -= found->second.bytes;
      released.push_back(std::move(found->second.array));
      entries_.erase(found);
    }
    // With a limit of 100, 90 held and 30 arriving, entries go until at most 70 remain. The size
    // check above ensures that an emptied map has room.
    while (!entries_.empty() && byte_count_ + bytes > maximum_bytes_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      byte_count_ -= oldest->second.bytes;
      released.push_back(std::move(oldest->second.array));
      entries_.erase(oldest);
    }
    entries_.emplace(std::move(key), Entry{stored, bytes, ++clock_});
    byte_count_ += bytes;
  }
  return stored;
}

std::size_t CompositorPixelCache::byte_count() const {
  const std::lock_guard lock(mutex_);
  return byte_count_;
}

std::size_t CompositorPixelCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string SourceStamp::key() const {
  // The length prefix marks where the path ends, even when it contains a separator: "a|b" starts
  // the key as "3:a|b|".
  return std::to_string(path.size()) + ':' + path + '|' + std::to_string(device) + '|' + std::to_string(inode) + '|' +
         std::to_string(size) + '|' + std::to_string(modified_ns) + '|' + std::to_string(changed_ns);
}

SourceStamp compositor_source_stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) raise_os_error(errno, "stat " + path, path);
  SourceStamp stamp;
  static_cast<core::FileVersion&>(stamp) = core::file_version(info);
  stamp.path = path;
  return stamp;
}

}  // namespace tessary::creative
