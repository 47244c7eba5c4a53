// pixel_cache.hpp — a byte-bounded least-recently-used cache of pixel arrays.
//
// The compositor keeps its costliest results here (blurred shadow and glow
// masks, rasterised paint documents, decoded preview sources) so a redraw does
// not repeat them. Entries are read-only by type: every consumer copies an
// array before changing it, so an array handed out stays valid and unchanged
// however long the caller holds it, even after eviction.
//
// Any thread may call `get` and `put`. The one mutex is held only inside them,
// never while a caller computes a value: two threads that miss on one key both
// compute it and the later `put` replaces the earlier entry.
//
// The cache never checks whether a caller may read what it holds; authorising
// sources is the caller's business. `compositor_source_stamp` gives the file
// identity under which decoded source files are cached, so a rewritten or
// replaced file misses instead of answering stale pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/outside_file.hpp"

namespace cv {
class Mat;
}

namespace tessary::creative {

inline constexpr std::size_t DEFAULT_PIXEL_CACHE_BYTES = 67108864;  // 64 MiB

class CompositorPixelCache {
 public:
  explicit CompositorPixelCache(std::size_t maximum_bytes = DEFAULT_PIXEL_CACHE_BYTES);
  CompositorPixelCache(const CompositorPixelCache&) = delete;
  CompositorPixelCache& operator=(const CompositorPixelCache&) = delete;

  // The stored array or null; a hit becomes the most recently used entry.
  std::shared_ptr<const cv::Mat> get(std::string_view key);

  // Stores the array under `key` (replacing any entry there), evicting least
  // recently used entries until it fits, and returns it. An array larger than
  // the whole budget is returned as it came and not stored.
  std::shared_ptr<const cv::Mat> put(std::string key, std::shared_ptr<cv::Mat> array);

  std::size_t maximum_bytes() const noexcept { return maximum_bytes_; }
  std::size_t byte_count() const;
  std::size_t size() const;

 private:
  // Recency is a use stamp rather than a list position, so a hit writes one
  // number under the lock; eviction, which follows a costly computation
  // anyway, scans the few entries for the oldest stamp.
  struct Entry {
    std::shared_ptr<const cv::Mat> array;
    std::size_t bytes;
    std::uint64_t last_used;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  const std::size_t maximum_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  std::uint64_t clock_ = 0;
  std::size_t byte_count_ = 0;
};

// The identity of a file's current contents: the version of the file a path
// names (links followed), with that path.
struct SourceStamp : core::FileVersion {
  std::string path;
  bool operator==(const SourceStamp&) const = default;
  // A cache key naming the stamp: every field, separated so no two stamps
  // share a key.
  std::string key() const;
};

// The stamp of the file at `path`; the file must exist (the operating
// system's error otherwise).
SourceStamp compositor_source_stamp(const std::string& path);

}  // namespace tessary::creative
