/*
 * Turns a source image into a small JPEG, first wholly in memory and then on disk. Header check,
 * decode, scaling and encoding share one try block, so a failure there returns false before any
 * output file exists. Only finished bytes go to a temporary sibling of the destination, which a
 * rename then puts in place.
 */
#include "image_io/library_thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/file_primitives.hpp"
#include "core/random_ids.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;

namespace {

// The reduced decode, else the full colour one; empty when neither decodes.
cv::Mat decode_reduced(const fs::path& source) {
  cv::Mat decoded;
  try {
    decoded = image_io::imread(source.string(), cv::IMREAD_REDUCED_COLOR_4);
  } catch (const cv::Exception&) {
    decoded.release();
  }
  if (decoded.empty()) decoded = image_io::imread(source.string(), cv::IMREAD_COLOR);
  return decoded;
}

// Area-scaled so the longer side is `max_side` (the other side truncated,
// at least 1 pixel); never enlarged.
cv::Mat scaled_to_fit(const cv::Mat& image, int max_side) {
  const int longer = std::max(image.cols, image.rows);
  if (longer <= max_side) return image;
  const auto side = [&](int length) {
    // The longer side is set to max_side directly, free of rounding. For 1500 by 1000 and 320, the
    // shorter side is 1000 * 320 / 1500 = 213.3, cut to 213.
    return length == longer ? max_side : std::max(1, static_cast<int>(static_cast<double>(length) * max_side / longer));
  };
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(side(image.cols), side(image.rows)), 0, 0, cv::INTER_AREA);
  return scaled;
}

}  // namespace

bool write_library_thumbnail(const fs::path& source, const fs::path& destination,
                             const LibraryThumbnailOptions& options) {
  cv::Mat thumbnail;
  std::vector<uchar> bytes;
  try {
    const auto header = read_image_header(source);
    if (!header || header->width <= 0 || header->height <= 0) return false;
    // Dividing avoids a product that could overflow. With 64,000,000 pixels and height 8000 the
    // quotient is 8000, so width 8000 passes and 8001 is refused.
    if (header->width > options.max_pixels / header->height) return false;
    const cv::Mat decoded = decode_reduced(source);
    if (decoded.empty()) return false;
    thumbnail = scaled_to_fit(decoded, options.max_side);
    if (!image_io::imencode(".jpg", thumbnail, bytes, {cv::IMWRITE_JPEG_QUALITY, options.quality}) || bytes.empty()) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  const fs::path temporary =
      destination.parent_path() / ("." + destination.filename().string() + "." + core::random_hex(16) + ".tmp.jpg");
  // Declared after the path it refers to, so it is destroyed first. After a successful rename it
  // finds nothing to remove, and the error_code overload keeps the destructor from throwing while
  // a failed rename unwinds.
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{temporary};
  try {
    core::UniqueFd fd = core::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    core::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (::fchmod(fd.get(), 0600) != 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  core::rename_file(temporary, destination);
  return true;
}

}  // namespace tessary::image_io
