// reference_thumbnail.hpp — the small preview of a source image shown beside
// a reference: the centre of the image cut to the thumbnail's proportions and
// scaled to its size, a JPEG for an opaque image and a WebP, keeping the
// alpha, for one with transparency.
//
// A thumbnail is made on a request the user waits for, so it does as little
// as the result allows. A JPEG source is decoded at the smallest of the
// codec's reduced sizes (eighths) whose centre crop still covers the
// thumbnail, with its EXIF orientation applied; other formats are decoded
// whole (read_source). The crop is resampled with OpenCV's Lanczos filter
// (8 x 8) unless it already has the thumbnail's size, and encoded once from
// the decoded BGRA order, with no colour conversion and no copy of the whole
// image. Any thread may call it.
#pragma once

#include <filesystem>

#include "image_io/image_header.hpp"

namespace tessary::image_io {

struct ThumbnailOptions {
  int width = 320;
  int height = 320;
  int quality = 82;  // JPEG (4:4:4 chroma) and WebP (fastest method)
};

// Writes the thumbnail of the image file `source`, whose header the caller
// has read and checked, to `destination`: WebP with its alpha when `alpha`,
// else JPEG. Written atomically without a sync: a thumbnail can always be made
// again. Raises what decoding and encoding raise.
void write_reference_thumbnail(const std::filesystem::path& source, const ImageHeader& header, bool alpha,
                               const ThumbnailOptions& options, const std::filesystem::path& destination);

}  // namespace tessary::image_io
