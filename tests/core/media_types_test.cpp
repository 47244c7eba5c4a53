/*
 * Looks up media types by file name and a mask of allowed families, and expects the octet-stream
 * fallback when the extension is unknown or its family is not in the mask.
 */
#include "core/media_types.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(MediaTypes, ExtensionsAnswerOnlyWithinTheNamedFamilies) {
  struct Case {
    std::string name;
    std::uint32_t families;
    std::string_view type;
  };
  const std::string long_name = std::string(100000, 'a') + ".png";
  // The mask decides between equal extensions: clip.MOV is video/quicktime with MEDIA_QUICKTIME
  // present, while clip.mov with MEDIA_MP4 alone falls back. ~0U sets every bit, so those rows
  // fall back because of the name itself.
  const Case cases[] = {
      {"photo.PNG", MEDIA_RASTER, "image/png"},
      {"photo.Jpeg", MEDIA_RASTER, "image/jpeg"},
      {"archive.tar.webp", MEDIA_RASTER, "image/webp"},
      {"clip.MOV", MEDIA_QUICKTIME | MEDIA_MP4, "video/quicktime"},
      {"clip.mov", MEDIA_MP4, OCTET_STREAM},
      {"index.html", MEDIA_RASTER | MEDIA_TEXT | MEDIA_PDF, OCTET_STREAM},
      {"index.html", MEDIA_WEB_PAGE, "text/html"},
      {"app.js.map", MEDIA_WEB_PAGE, "application/json"},
      {"model.glb", MEDIA_GLB, "model/gltf-binary"},
      {"no_extension", ~0U, OCTET_STREAM},
      {"trailing.", ~0U, OCTET_STREAM},
      {"dir.png/file", ~0U, OCTET_STREAM},
      {"too.longextension", ~0U, OCTET_STREAM},
      {".png", MEDIA_RASTER, "image/png"},
      {long_name, MEDIA_RASTER, "image/png"},
      {"x.p\xC3\xA9g", ~0U, OCTET_STREAM},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.name, c.families), c.type) << c.name.substr(0, 40);
}

}  // namespace
}  // namespace tessary::core
