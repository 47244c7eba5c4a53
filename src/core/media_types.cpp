/*
 * Answers which media type belongs to a file name, using a constant table and no other state. The
 * text from the last dot on is folded to lower case in a small stack buffer, then compared with
 * the rows whose family bit the caller asked for. Names that find no such row get OCTET_STREAM.
 */
#include "core/media_types.hpp"

#include <array>
#include <cstddef>

namespace tessary::core {
namespace {

struct MediaRow {
  std::string_view extension;  // with its dot, lower case
  std::string_view type;
  std::uint32_t family;
};

// No extension appears twice, so row order does not affect the answer. Types may repeat: ".map"
// and ".json" share one but sit in different families, so a caller asking only for MEDIA_JSON gets
// OCTET_STREAM for "app.js.map".
constexpr std::array ROWS = std::to_array<MediaRow>({
    {".png", "image/png", MEDIA_RASTER},
    {".jpg", "image/jpeg", MEDIA_RASTER},
    {".jpeg", "image/jpeg", MEDIA_RASTER},
    {".webp", "image/webp", MEDIA_RASTER},
    {".gif", "image/gif", MEDIA_GIF},
    {".tif", "image/tiff", MEDIA_TIFF},
    {".tiff", "image/tiff", MEDIA_TIFF},
    {".svg", "image/svg+xml", MEDIA_WEB_IMAGE},
    {".ico", "image/x-icon", MEDIA_WEB_IMAGE},
    {".mp4", "video/mp4", MEDIA_MP4},
    {".mov", "video/quicktime", MEDIA_QUICKTIME},
    {".webm", "video/webm", MEDIA_WEBM},
    {".wav", "audio/wav", MEDIA_AUDIO},
    {".mp3", "audio/mpeg", MEDIA_AUDIO},
    {".glb", "model/gltf-binary", MEDIA_GLB},
    {".pdf", "application/pdf", MEDIA_PDF},
    {".json", "application/json", MEDIA_JSON},
    {".txt", "text/plain", MEDIA_TEXT},
    {".html", "text/html", MEDIA_WEB_PAGE},
    {".js", "text/javascript", MEDIA_WEB_PAGE},
    {".mjs", "text/javascript", MEDIA_WEB_PAGE},
    {".css", "text/css", MEDIA_WEB_PAGE},
    {".woff", "font/woff", MEDIA_WEB_PAGE},
    {".woff2", "font/woff2", MEDIA_WEB_PAGE},
    {".ttf", "font/ttf", MEDIA_WEB_PAGE},
    {".wasm", "application/wasm", MEDIA_WEB_PAGE},
    {".map", "application/json", MEDIA_WEB_PAGE},
});

// The longest extension in the table, so a longer one is refused unread.
constexpr std::size_t LONGEST = 6;

}  // namespace

std::string_view media_type_for(std::string_view file_name, std::uint32_t families) noexcept {
  const std::size_t dot = file_name.rfind('.');
  // This bound also keeps the loop below inside `lower`: "a.woff2" gives 7 - 1 = 6, which just
  // fits.
  if (dot == std::string_view::npos || file_name.size() - dot > LONGEST) return OCTET_STREAM;
  char lower[LONGEST];
  const std::string_view extension = file_name.substr(dot);
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view folded(lower, extension.size());
  for (const MediaRow& row : ROWS) {
    // A mask of 0 matches no row.
    if ((row.family & families) != 0 && row.extension == folded) return row.type;
  }
  return OCTET_STREAM;
}

}  // namespace tessary::core
