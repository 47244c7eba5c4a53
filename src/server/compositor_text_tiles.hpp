// compositor_text_tiles.hpp — exact text tiles for the compositor editor, and
// the font faces they were drawn with.
//
// The editor draws editable text over a tile the server rendered with the
// node's own text rasteriser, so what the user types matches the output.
// `TextTileCache::render_text_tile` answers the tile as a PNG data URL with
// the face's names, size, ascent and line advance, and a URL from which the
// browser loads that very face as WOFF (`FontFaceCache::font_face_url`).
//
// Both caches are bounded by entries and by bytes, the least recently used
// leaving first: tiles by TEXT_TILE_CACHE_ENTRIES and TEXT_TILE_CACHE_BYTES
// (keyed by the request as canonical JSON), faces by FONT_FACE_CACHE_ENTRIES
// and FONT_FACE_CACHE_BYTES (keyed by a token over the file's path and
// modification time, so an updated font file gets a new URL). A cached tile
// may name a face that has since left the face cache; its route then answers
// 404.
//
// Refusals are ValueErrors with the route's messages (see below) or the text
// settings' own validation messages; the route answers them as 422 with a
// plain detail.
//
// Threads: every method may be called from any thread. Each cache has its own
// lock; tiles are rendered outside it (two threads missing on one request
// both render it), faces are re-encoded under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_text.hpp"

namespace tessary::creative {
class TextFont;
struct TextSettings;
}  // namespace tessary::creative

namespace tessary::server {

inline constexpr std::size_t TEXT_TILE_CACHE_ENTRIES = 64;
inline constexpr std::size_t TEXT_TILE_CACHE_BYTES = 256ull << 20;
inline constexpr std::size_t FONT_FACE_CACHE_ENTRIES = 64;
inline constexpr std::size_t FONT_FACE_CACHE_BYTES = 128ull << 20;
inline constexpr std::string_view FONT_FACE_ROUTE_PREFIX = "/api/compositor/font-face/";
// Canvas edges a tile request may name, the canvas and tile pixel limit, the
// longest tile edge and the longest content in characters.
inline constexpr std::int64_t TEXT_PREVIEW_MAX_EDGE = 8192;
inline constexpr std::int64_t TEXT_PREVIEW_MAX_PIXELS = 16'777'216;
inline constexpr std::int64_t TEXT_PREVIEW_MAX_TILE_EDGE = 16'384;
inline constexpr std::size_t TEXT_PREVIEW_MAX_CHARACTERS = 16'384;

// A byte- and count-bounded least-recently-used map, locked by its owner.
template <typename Value>
class BoundedLru {
 public:
  BoundedLru(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The value, now the most recently used; null when absent.
  std::shared_ptr<const Value> find(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, found->second);
    return found->second->value;
  }
  // Stores the value (replacing one under the key) and evicts the oldest
  // beyond either bound; a value above the byte bound is not stored.
  void put(const std::string& key, std::shared_ptr<const Value> value, std::size_t bytes) {
    erase(key);
    if (bytes > max_bytes_) return;
    order_.push_back({key, std::move(value), bytes});
    index_[key] = std::prev(order_.end());
    bytes_ += bytes;
    while (order_.size() > max_entries_ || bytes_ > max_bytes_) erase(order_.front().key);
  }
  std::size_t size() const noexcept { return order_.size(); }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Value> value;
    std::size_t bytes;
  };
  void erase(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return;
    bytes_ -= found->second->bytes;
    order_.erase(found->second);
    index_.erase(found);
  }

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

class FontFaceCache {
 public:
  FontFaceCache(std::size_t max_entries = FONT_FACE_CACHE_ENTRIES, std::size_t max_bytes = FONT_FACE_CACHE_BYTES);

  // "/api/compositor/font-face/<token>.woff" for the font's file, its WOFF
  // made now when the token is new; none for the built-in face and for a
  // file that cannot be read or re-encoded.
  std::optional<std::string> font_face_url(const creative::TextFont& font);
  // The WOFF bytes behind a token; null when not cached.
  std::shared_ptr<const std::string> find(std::string_view token);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  BoundedLru<std::string> faces_;
};

class TextTileCache {
 public:
  explicit TextTileCache(FontFaceCache& faces, std::size_t max_entries = TEXT_TILE_CACHE_ENTRIES,
                         std::size_t max_bytes = TEXT_TILE_CACHE_BYTES);

  // The tile object of a request {"text": settings, "width", "height"}.
  // ValueError "Invalid text preview request" for other keys or a `text`
  // that is no object, "Text preview dimensions must be integers", "Text
  // preview dimensions exceed the local preview limit", "Text preview
  // content is too large", "Text preview output exceeds the local preview
  // limit"; the settings' own messages.
  core::Json render_text_tile(const core::Json& request);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  FontFaceCache& faces_;
  mutable std::mutex mutex_;
  BoundedLru<core::Json> tiles_;
};

}  // namespace tessary::server
