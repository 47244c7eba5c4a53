// library_thumbnail.hpp — the small JPEG the output gallery shows for an
// exported image.
//
// The gallery pages through a folder of exports that may hold many large
// photographs, so a thumbnail is decoded at a quarter of each side where the
// codec allows (OpenCV's reduced decoding; a full colour decode when that
// fails), scaled down with area interpolation so the longer side is at most
// `max_side` (never enlarged), and encoded once as JPEG. The header is read
// first: an image above `max_pixels` is never decoded at all.
//
// The thumbnail is written beside its final name as ".<name>.<32 hex>.tmp.jpg",
// made owner-only and renamed over the final name, so two requests making the
// same thumbnail at once both succeed and a reader never sees half a file.
// The temporary file is removed on every path out. Any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tessary::image_io {

struct LibraryThumbnailOptions {
  int max_side = 320;
  int quality = 82;
  std::int64_t max_pixels = 64'000'000;
};

// Writes the thumbnail of `source` to `destination`. False, leaving nothing
// behind, when the file is no image, is larger than `max_pixels`, cannot be
// decoded or the JPEG cannot be written; the file system's errors of the
// final rename propagate.
bool write_library_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const LibraryThumbnailOptions& options = {});

}  // namespace tessary::image_io
