// image_decode.hpp — decoding image files into the canonical BGRA array, the
// header facts the image store keeps about a source file, and the one image
// size limit of the application.
//
// `read_source` is the way every image enters from a file: it reads the header
// first (size limit, single frame, ICC profile) and only then decodes: PNG and
// JPEG straight into the canonical array with libpng and libjpeg-turbo (the
// same samples OpenCV gives, without its second pass), RGBA TIFF files with
// unassociated alpha likewise with libtiff (their colours as stored, where
// OpenCV would premultiply them), the other formats and the files those
// decoders refuse with OpenCV, and what OpenCV does not read with the codec
// libraries (GIF, HEIF, unusual TIFF layouts, animated WebP). Native bit depth
// is kept (16-bit samples stay 16-bit); EXIF orientation is not applied, but a
// TIFF file's Orientation tag is, whichever decoder reads it.
//
// `source_image_metadata` answers from the header alone, except that an image
// with an alpha band is decoded once to learn whether any pixel is not fully
// opaque. Its answers are remembered process-wide for 1024 (path, size,
// modification time) triples, least recently used dropped first; a failed read
// is not remembered. The memo is guarded, so every function here may be called
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_io/internal/image_limits.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::image_io {

// MAX_SUPPORTED_IMAGE_PIXELS, IMAGE_DECOMPRESSION_GUARD_PIXELS and
// validate_supported_image_size live in internal/image_limits.hpp.

struct DecodedSource {
  PixelArray pixels;  // canonical BGRA, 8 or 16 bits
  std::string color_space = "srgb";
  std::optional<std::string> icc_profile;  // the file's embedded profile
  bool had_alpha = false;                  // the decoded image had four channels
};

// Decodes the image file at `path`.
// - FileNotFoundError (and the other OSError kinds) when it cannot be opened;
// - ValueError for an image above the pixel limit (checked on the declared size
//   before decoding and on the decoded size after), and "This image contains
//   multiple frames or pages. Choose a single still image, or import the
//   animation as video." for animations and multi-page files;
// - RuntimeError when the file is not an image format we read or cannot be
//   decoded.
DecodedSource read_source(const std::filesystem::path& path);

// A source decoded for a reader that takes its rows as they come, top row
// first, on another thread (an encoder beside the decode): `open` reads the
// header as read_source does and allocates the canonical array, for the
// files whose rows read_source's decoders finish in order (a single-frame
// PNG without interlacing, a JPEG other than CMYK); empty for every other
// file and for any file read_source would refuse or decode another way
// (read_source then gives the answer, errors included). `run` decodes into
// `pixels`, telling `rows_done` (which must not raise) how many rows from
// the top are final; false when the library refuses the file part way, and
// read_source then decodes it as it always would. The samples, `had_alpha`
// and `icc_profile` are read_source's for the same file. One thread at a
// time.
class SourceRowDecode {
 public:
  static std::unique_ptr<SourceRowDecode> open(const std::filesystem::path& path);
  ~SourceRowDecode();
  SourceRowDecode(const SourceRowDecode&) = delete;
  SourceRowDecode& operator=(const SourceRowDecode&) = delete;

  const std::shared_ptr<PixelArray>& pixels() const noexcept;
  bool had_alpha() const noexcept;
  const std::optional<std::string>& icc_profile() const noexcept { return icc_profile_; }
  bool run(const std::function<void(int rows)>& rows_done);

 private:
  struct Parts;
  explicit SourceRowDecode(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  std::optional<std::string> icc_profile_;
};

// The JPEG file at `path` decoded small, for previews: libjpeg-turbo decodes
// at eighths of the full size (1/8 .. 8/8) for a fraction of the work of a
// whole decode, and the smallest of those sizes that `large_enough(width,
// height)` accepts is taken (the whole size when it accepts none). Unlike
// read_source, the file's EXIF orientation is applied, and `large_enough` is
// asked about the upright size. Canonical BGRA, 8 bits, opaque. Empty when
// libjpeg refuses the file (the caller may decode it with read_source);
// ValueError for an image above the pixel limit, OSError kinds when the file
// cannot be opened.
std::optional<PixelArray> read_jpeg_preview(const std::filesystem::path& path,
                                            const std::function<bool(int width, int height)>& large_enough);

// Row bands of a JPEG file held in memory, decoded as 8-bit BGRA (opaque):
// one array per band [first, first + count), bands given in increasing order
// without overlap and within the image. Rows between bands are skipped
// without their inverse transform, so a few windows of a large image cost a
// fraction of a whole decode. Empty when libjpeg refuses the bytes, the file
// is CMYK, or its size is not `width` x `height`.
std::optional<std::vector<PixelArray>> decode_jpeg_row_bands(std::string_view jpeg, int width, int height,
                                                             const std::vector<std::pair<int, int>>& bands);

struct SourceImageMetadata {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bit_depth = 8;        // 8 or 16
  bool has_alpha = false;   // the file declares an alpha band
  bool uses_alpha = false;  // ... and some alpha sample is below fully opaque
};

// Header facts of the file at `resolved_path`, whose size and modification
// time (nanoseconds) the caller took from the file; the triple is the memo key.
// Raises what the header reader raises and the size-limit ValueError.
SourceImageMetadata source_image_metadata(const std::filesystem::path& resolved_path, std::int64_t size,
                                          std::int64_t modified_ns);

// The two halves of `source_image_metadata`, for a caller that decodes the
// file itself and keeps the pixels: `header_facts` answers from the memo or
// the header, with `needs_pixels` set when the file has an alpha band the memo
// has not seen (its `uses_alpha` is then still false); `facts_from_pixels`
// completes those facts from the file's pixels as `read_source` decodes them
// and remembers them as `source_image_metadata` would. Same errors.
struct SourceHeaderFacts {
  SourceImageMetadata metadata;
  bool needs_pixels = false;
};
SourceHeaderFacts header_facts(const std::filesystem::path& resolved_path, std::int64_t size, std::int64_t modified_ns);
SourceImageMetadata facts_from_pixels(const std::filesystem::path& resolved_path, std::int64_t size,
                                      std::int64_t modified_ns, const SourceImageMetadata& header,
                                      const PixelArray& pixels, bool had_alpha);

}  // namespace tessary::image_io
