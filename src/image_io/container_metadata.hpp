// container_metadata.hpp — what a PNG, JPEG or WebP file carries besides its
// pixels, judged against an allow-list.
//
// Before a user's file leaves the machine unchanged, nothing in it may say
// more than its pixels and their colour profile: no EXIF (camera, place,
// time), no XMP, no text chunks, no comments, no thumbnails, no second frame.
// Rather than look for the kinds of metadata we know of, the screen walks the
// container and names each chunk or marker: only those known to hold image
// data or the ICC profile pass, and anything else (including bytes after the
// end of the image) counts as other metadata.
//
// Allowed: PNG IHDR, PLTE, tRNS, IDAT, IEND and iCCP; JPEG SOI, EOI, SOF,
// DHT, DAC, DQT, DRI, DNL, SOS with its entropy-coded data and restart
// markers, a JFIF APP0 without a thumbnail, an Adobe APP14 and ICC_PROFILE
// APP2 segments; WebP VP8, VP8L, VP8X, ALPH and ICCP. Animation chunks (PNG
// acTL, WebP ANIM/ANMF) mark the file as more than one frame.
//
// `strip_container_metadata` removes what the screen would object to.
//
// Pure; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::image_io {

struct ContainerMetadata {
  std::string format;           // "PNG", "JPEG" or "WEBP"
  bool single_frame = true;     // no animation, one JPEG frame
  bool icc_profile = false;     // an ICC profile is embedded
  bool other_metadata = false;  // something outside the allow-list
  // The file carries nothing but pixels and, when `allow_profile`, a colour
  // profile.
  bool only_pixels(bool allow_profile) const noexcept {
    return single_frame && !other_metadata && (allow_profile || !icc_profile);
  }
};

// The screen of a whole file's bytes. Nothing when the bytes are not a PNG,
// JPEG or WebP file whose structure can be walked to its end (unknown or
// damaged files are never passed on as they are).
std::optional<ContainerMetadata> screen_container_metadata(std::string_view bytes);

// The same file without anything outside the allow-list, the ICC profile
// kept: the pixel data is copied byte for byte, never re-encoded (a WebP's
// extended header loses its EXIF and XMP flags, its RIFF size is rewritten).
// Nothing when the screen would give nothing or the file is not one frame.
std::optional<std::string> strip_container_metadata(std::string_view bytes);

}  // namespace tessary::image_io
