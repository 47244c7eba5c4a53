// media_types.hpp — the media type of a file by its extension.
//
// One table maps file extensions (compared in ASCII lower case) to the media
// types this system sends and serves. Each row belongs to one family, and a
// caller names the families it deals in, so a route that serves previews
// never answers "text/html" and an upload never claims a type its peer does
// not take. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::core {

enum MediaFamily : std::uint32_t {
  MEDIA_RASTER = 1U << 0,     // PNG, JPEG, WebP
  MEDIA_GIF = 1U << 1,        // GIF
  MEDIA_TIFF = 1U << 2,       // TIFF
  MEDIA_WEB_IMAGE = 1U << 3,  // SVG and icons
  MEDIA_MP4 = 1U << 4,        // MPEG-4 video
  MEDIA_QUICKTIME = 1U << 5,  // QuickTime video
  MEDIA_WEBM = 1U << 6,       // WebM video
  MEDIA_AUDIO = 1U << 7,      // WAV and MP3
  MEDIA_GLB = 1U << 8,        // binary glTF models
  MEDIA_PDF = 1U << 9,        // PDF documents
  MEDIA_JSON = 1U << 10,      // JSON documents
  MEDIA_TEXT = 1U << 11,      // plain text
  MEDIA_WEB_PAGE = 1U << 12,  // pages, scripts, style sheets, fonts, WebAssembly, source maps
};

inline constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The media type of `file_name`'s extension among `families`, or
// OCTET_STREAM for any other name.
std::string_view media_type_for(std::string_view file_name, std::uint32_t families) noexcept;

}  // namespace tessary::core
