// text_tile.hpp — a text layer's tile with the caller's memory check.
//
// `render_text_layer` checks each tile it is about to allocate against the
// system's free memory; a caller that draws many tiles in one go (a
// storyboard board) checks them against a figure of its own instead, read
// once, and passes that check here. Everything else is `render_text_layer`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "image_io/pixel_array.hpp"

namespace tessary::creative {

class FontCatalog;
struct Layer;

namespace internal {

// Refuses a width x height BGRA tile the memory cannot hold (by throwing).
using TileMemoryCheck = std::function<void(std::int64_t width, std::int64_t height)>;

image_io::PixelArray render_text_tile(const Layer& layer, int canvas_width, int canvas_height,
                                      const std::optional<std::string>& content, const FontCatalog* catalog,
                                      const TileMemoryCheck& memory_check);

}  // namespace internal
}  // namespace tessary::creative
