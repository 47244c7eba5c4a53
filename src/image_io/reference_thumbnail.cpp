/*
 * Writes a small cropped copy of a source image to a file. The source is decoded, at reduced size
 * where possible, cropped around its centre to the target's proportions, brought to 8 bits, scaled
 * into a fresh array and encoded through an atomic file write. The crop calculation serves twice:
 * to judge whether a reduced decode is large enough, and to cut the decoded pixels.
 */
#include "image_io/reference_thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/file_primitives.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/pixel_convert.hpp"

namespace tessary::image_io {
namespace fs = std::filesystem;

namespace {

// The centre crop of a `width` x `height` image to the target's proportions.
cv::Rect centre_crop(int width, int height, int target_width, int target_height) {
  const double target_ratio = static_cast<double>(target_width) / target_height;
  if (static_cast<double>(width) / height > target_ratio) {
    // For a 4000 x 3000 source and a square target the crop is 3000 wide and starts at x = 500.
    // The bounds keep rounding from giving zero or more than the image's width.
    const int crop = std::max(1, static_cast<int>(std::lround(height * target_ratio)));
    return {(width - crop) / 2, 0, std::min(crop, width), height};
  }
  const int crop = std::max(1, static_cast<int>(std::lround(width / target_ratio)));
  return {0, (height - crop) / 2, width, std::min(crop, height)};
}

// The decoded source, canonical BGRA (8 or 16 bits): a JPEG at its smallest
// reduced size whose crop covers the thumbnail.
PixelArray decode_for_thumbnail(const fs::path& source, const ImageHeader& header, bool alpha,
                                const ThumbnailOptions& options) {
  if (header.format == "JPEG" && !alpha) {
    // A reduced size qualifies only if its crop covers the target both ways: for 256 x 256, 500 x
    // 375 crops to 375 x 375 and passes. With no result, the full decode below is used.
    std::optional<PixelArray> reduced = read_jpeg_preview(source, [&](int width, int height) {
      const cv::Rect crop = centre_crop(width, height, options.width, options.height);
      return crop.width >= options.width && crop.height >= options.height;
    });
    if (reduced) return std::move(*reduced);
  }
  return read_source(source).pixels;
}

}  // namespace

void write_reference_thumbnail(const fs::path& source, const ImageHeader& header, bool alpha,
                               const ThumbnailOptions& options, const fs::path& destination) {
  PixelArray decoded = decode_for_thumbnail(source, header, alpha, options);
  const cv::Mat full = mat_view(decoded);
  const cv::Rect crop = centre_crop(full.cols, full.rows, options.width, options.height);
  cv::Mat region = full(crop);
  if (region.depth() == CV_16U) {
    cv::Mat reduced;
    // Dividing by 257 maps 65535 exactly to 255. It must precede the scaling: target is 8-bit, and
    // a 16-bit source would make OpenCV reallocate it, leaving thumbnail unwritten.
    region.convertTo(reduced, CV_8U, 1.0 / 257.0);
    region = reduced;
  }
  // The thumbnail's own contiguous rows, which the encoder reads in place.
  PixelArray thumbnail(options.height, options.width, 8);
  cv::Mat target = mat_view(thumbnail);
  if (region.cols == options.width && region.rows == options.height) {
    region.copyTo(target);
  } else {
    cv::resize(region, target, target.size(), 0, 0, cv::INTER_LANCZOS4);
  }
  SaveOptions save;
  save.jpeg_quality = options.quality;
  save.jpeg_chroma_444 = true;
  save.webp_quality = static_cast<float>(options.quality);
  save.webp_method = 0;
  const CodecImage image = CodecImage::view(thumbnail);
  core::AtomicWriteOptions unsynced;
  unsynced.durable = false;
  // The format follows the alpha flag, not the destination's extension.
  core::write_file_atomic_with(
      destination, [&](int fd) { encode_image(image, alpha ? "WEBP" : "JPEG", save, fd); }, unsynced);
}

}  // namespace tessary::image_io
