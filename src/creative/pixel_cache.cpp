#include "creative/pixel_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <opencv2/core/mat.hpp>

#include "core/error.hpp"

namespace tessary::creative {
namespace {

std::size_t bytes_of(const cv::Mat& array) { return array.total() * array.elemSize(); }

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

CompositorPixelCache::CompositorPixelCache(std::size_t maximum_bytes) : maximum_bytes_(maximum_bytes) {}

std::shared_ptr<const cv::Mat> CompositorPixelCache::get(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  order_.splice(order_.end(), order_, found->second);
  return found->second->array;
}

std::shared_ptr<const cv::Mat> CompositorPixelCache::put(std::string key, std::shared_ptr<cv::Mat> array) {
  const std::size_t bytes = array ? bytes_of(*array) : 0;
  if (!array || bytes > maximum_bytes_) return array;
  std::shared_ptr<const cv::Mat> stored = std::move(array);
  // Dropped after the lock is released, so freeing large arrays never holds
  // up other threads.
  Order released;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      byte_count_ -= found->second->bytes;
      released.splice(released.end(), order_, found->second);
      index_.erase(found);
    }
    while (!order_.empty() && byte_count_ + bytes > maximum_bytes_) {
      byte_count_ -= order_.front().bytes;
      index_.erase(order_.front().key);
      released.splice(released.end(), order_, order_.begin());
    }
    order_.push_back(Entry{key, stored, bytes});
    index_.emplace(std::move(key), std::prev(order_.end()));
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
  return order_.size();
}

std::string SourceStamp::key() const {
  return std::to_string(path.size()) + ':' + path + '|' + std::to_string(device) + '|' + std::to_string(inode) + '|' +
         std::to_string(size) + '|' + std::to_string(modified_ns) + '|' + std::to_string(changed_ns);
}

SourceStamp compositor_source_stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) raise_os_error(errno, "stat " + path, path);
  return SourceStamp{path,
                     static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     nanoseconds(info.st_mtim),
                     nanoseconds(info.st_ctim)};
}

}  // namespace tessary::creative
