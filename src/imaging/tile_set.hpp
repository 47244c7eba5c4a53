// tile_set.hpp — tile images by name, in a fixed order.
//
// The tiles a plan cuts, the tiles that come back from regeneration and the
// tiles a stitch reads are all a `TileSet`: an ordered list of (name, BGRA
// pixels) where a name appears at most once. Putting an image under a name
// that is already there replaces that image in its place. Tiles are
// move-only pixel arrays, so a set owns its images; kernels that change
// tiles return a new set.
//
// A set is a plain value: one thread writes it at a time.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "image_io/pixel_array.hpp"

namespace tessary::imaging {

struct NamedTile {
  std::string name;  // may be empty for a tile that came back anonymous
  image_io::PixelArray pixels;
};

class TileSet {
 public:
  // Adds the tile at the end, or replaces the image of the same name in its
  // place.
  void put(std::string name, image_io::PixelArray pixels) {
    if (const auto found = index_.find(name); found != index_.end()) {
      tiles_[found->second].pixels = std::move(pixels);
      return;
    }
    index_.emplace(name, tiles_.size());
    tiles_.push_back({std::move(name), std::move(pixels)});
  }

  // An independent copy: every image cloned, in the same order.
  TileSet clone() const {
    TileSet out;
    for (const auto& tile : tiles_) out.put(tile.name, tile.pixels.clone());
    return out;
  }

  const image_io::PixelArray* find(std::string_view name) const {
    const auto found = index_.find(std::string(name));
    return found == index_.end() ? nullptr : &tiles_[found->second].pixels;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  std::size_t size() const noexcept { return tiles_.size(); }
  bool empty() const noexcept { return tiles_.empty(); }
  const NamedTile& operator[](std::size_t i) const { return tiles_[i]; }
  auto begin() const noexcept { return tiles_.begin(); }
  auto end() const noexcept { return tiles_.end(); }

 private:
  std::vector<NamedTile> tiles_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tessary::imaging
