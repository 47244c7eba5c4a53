/*
 * Draws a text layer on request and answers with the tile as a PNG data URL plus the font metrics
 * and a URL for the font's WOFF file. A request is checked, looked up under its canonical JSON,
 * measured against the size limits, and only then drawn, encoded and cached. The font side keeps
 * converted files under digest tokens that its URLs carry. Each cache guards its entries with its
 * own mutex, and the tile cache calls into the font cache while its own mutex is free, so the two
 * locks never nest.
 */
#include "server/compositor_text_tiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_faces.hpp"
#include "creative/text_layers.hpp"
#include "creative/text_layout.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_encode.hpp"

namespace tessary::server {
using core::Json;

namespace {

constexpr std::string_view PNG_PREFIX = "data:image/png;base64,";
constexpr std::string_view WOFF_SUFFIX = ".woff";
constexpr std::string_view OUTPUT_TOO_LARGE = "Text preview output exceeds the local preview limit";
// What a cached tile costs besides its data URL (the object, its key).
constexpr std::size_t TILE_OVERHEAD_BYTES = 512;

// A float such as 512.0 is refused, while zero and negative integers pass here and are caught by
// the range check in render_text_tile.
std::int64_t dimension(const Json& request, const char* key) {
  const Json& value = request.at(key);
  if (!value.is_number_integer()) throw ValueError("Text preview dimensions must be integers");
  return value.get<std::int64_t>();
}

// Only `text` is folded, so `part` must already be lowercase.
bool contains_folded(const std::string& text, std::string_view part) {
  return core::casefold(text).find(part) != std::string::npos;
}

// Refuses an oversized tile without allocating it.
void check_tile_size(const creative::TextSettings& text, const creative::TextFont& font, std::int64_t width,
                     std::int64_t height) {
  // The predicted tile can differ in size from the requested box, so the limits are applied again
  // to the prediction. The edges are tested first, which keeps the product to bounded factors.
  const creative::TextTileSize size = creative::predicted_text_tile_size(text, font, width, height);
  if (size.width > TEXT_PREVIEW_MAX_TILE_EDGE || size.height > TEXT_PREVIEW_MAX_TILE_EDGE ||
      size.width * size.height > TEXT_PREVIEW_MAX_PIXELS) {
    throw ValueError(std::string(OUTPUT_TOO_LARGE));
  }
}

}  // namespace

FontFaceCache::FontFaceCache(std::size_t max_entries, std::size_t max_bytes) : faces_(max_entries, max_bytes) {}

std::optional<std::string> FontFaceCache::font_face_url(const creative::TextFont& font) {
  if (font.built_in()) return std::nullopt;
  struct stat info {};
  if (::stat(font.path().c_str(), &info) != 0) return std::nullopt;
  const std::int64_t modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  // The modification time is part of the token, so a font file with a new time gets a new URL and
  // is converted again.
  const std::string token = core::sha256_hex(font.path() + ":" + std::to_string(modified_ns) + ":0");
  // Held through the conversion, so concurrent calls for one font convert it once; lookups wait
  // meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!faces_.find(token)) {
    std::optional<std::string> woff = creative::woff_font_file(font.path());
    if (!woff) return std::nullopt;
    const std::size_t bytes = woff->size();
    faces_.put(token, std::make_shared<const std::string>(std::move(*woff)), bytes);
    if (!faces_.find(token)) return std::nullopt;  // larger than the whole cache
  }
  return std::string(FONT_FACE_ROUTE_PREFIX) + token + std::string(WOFF_SUFFIX);
}

// Takes the bare token, without the route prefix and ".woff". Null when it is not held; the shared
// pointer keeps the bytes alive even if the entry is dropped later.
std::shared_ptr<const std::string> FontFaceCache::find(std::string_view token) {
  std::lock_guard<std::mutex> lock(mutex_);
  return faces_.find(std::string(token));
}

std::size_t FontFaceCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faces_.size();
}

std::size_t FontFaceCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faces_.bytes();
}

// `faces` is kept by reference and must outlive this cache.
TextTileCache::TextTileCache(FontFaceCache& faces, std::size_t max_entries, std::size_t max_bytes)
    : faces_(faces), tiles_(max_entries, max_bytes) {}

Json TextTileCache::render_text_tile(const Json& request) {
  const bool shaped = request.is_object() && request.size() == 3 && request.contains("text") &&
                      request.contains("width") && request.contains("height") && request.at("text").is_object();
  if (!shaped) throw ValueError("Invalid text preview request");
  const std::int64_t width = dimension(request, "width");
  const std::int64_t height = dimension(request, "height");

  const std::string key = core::to_canonical_json(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only finished answers are stored, so a hit has already passed the checks below. The lock
    // ends here so that drawing blocks nobody; two equal requests may therefore both draw.
    if (auto cached = tiles_.find(key)) return *cached;
  }

  creative::Layer layer = creative::Layer::with_id("live-text");
  layer.kind = "text";
  layer.text = creative::TextSettings::from_dict(request.at("text"));
  if (width < 1 || height < 1 || width > TEXT_PREVIEW_MAX_EDGE || height > TEXT_PREVIEW_MAX_EDGE ||
      width * height > TEXT_PREVIEW_MAX_PIXELS) {
    throw ValueError("Text preview dimensions exceed the local preview limit");
  }
  // Counts code points, not bytes: "é" counts once.
  if (core::code_point_length(layer.text.content) > TEXT_PREVIEW_MAX_CHARACTERS) {
    throw ValueError("Text preview content is too large");
  }
  const creative::TextSettings& text = layer.text;
  const int pixel_size = static_cast<int>(creative::text_pixel_size(text, height));
  const creative::TextFont font = creative::resolved_font(text, pixel_size);
  const std::int64_t line_advance = creative::text_line_advance(text, pixel_size);
  check_tile_size(text, font, width, height);

  const image_io::PixelArray tile =
      creative::render_text_layer(layer, static_cast<int>(width), static_cast<int>(height));
  const std::string png = image_io::encode_image_bytes(image_io::CodecImage::view(tile), "png", {});
  const creative::FaceDetails details = creative::face_details(font);
  const std::optional<std::string> face_url = faces_.font_face_url(font);

  // The width and height are those of the drawn tile, not of the request. Weight and slant come
  // from the style name: "Bold Oblique" gives 700 and italic.
  auto answer = std::make_shared<Json>(Json{
      {"url", std::string(PNG_PREFIX) + core::base64_encode(png)},
      {"width", tile.width()},
      {"height", tile.height()},
      {"font",
       {{"face_url", face_url ? Json(*face_url) : Json(nullptr)},
        {"family", details.family},
        {"weight", contains_folded(details.style, "bold") ? 700 : 400},
        {"italic", contains_folded(details.style, "italic") || contains_folded(details.style, "oblique")},
        {"size", pixel_size},
        {"ascent", details.ascent},
        {"line_advance", line_advance}}},
  });
  // A 3,000-byte PNG becomes 4,000 base64 characters; with the 22-character prefix, a 200-byte key
  // and the overhead it is charged 4,734 bytes.
  const std::size_t bytes = answer->at("url").get_ref<const std::string&>().size() + key.size() + TILE_OVERHEAD_BYTES;
  std::lock_guard<std::mutex> lock(mutex_);
  tiles_.put(key, answer, bytes);
  // Copied from `answer` rather than read back, so the caller gets its tile even if the cache did
  // not keep it.
  return *answer;
}

std::size_t TextTileCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tiles_.size();
}

std::size_t TextTileCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tiles_.bytes();
}

}  // namespace tessary::server
