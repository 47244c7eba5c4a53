// image_codec_io.hpp — glue that lets the codec libraries read an ImageFile,
// and the PNG and JPEG decoders built on it.
//
// libtiff, giflib and libheif each take a small table of read callbacks; the
// adapters here serve them from one open ImageFile with positioned reads, so
// the libraries never open the path themselves, never map it, and never write
// to stderr (libtiff's messages are kept in the source for the error text).
// libpng and libjpeg-turbo read the same way, through buffered sources, and
// decode straight into the canonical BGRA array; so does libtiff for RGBA
// files whose alpha is unassociated.
// The length limits every reader of this folder applies to what a file
// declares about its own parts live here too (see MAX_METADATA_CHUNK_BYTES).
// Internal to the image decoding code of this folder. A source object belongs
// to one library handle and so to one thread at a time; the decoders keep no
// state and may run on any thread.
#pragma once

#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>

#include "image_io/internal/image_file.hpp"
#include "image_io/internal/image_limits.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::image_io {

// ---------------------------------------------------------------------------
// Declared lengths.
//
// A file states the length of each of its parts, and a hostile one states
// gigabytes in a file of a kilobyte. Every length a reader here (or a codec
// library it drives) would allocate from is checked first against what the
// file really holds and against a cap.

// The largest metadata block any reader here takes into memory (a PNG chunk
// other than pixel data, a text or profile once inflated, a JPEG 2000 colour
// box): the embedded workflow limit plus room for a text chunk's keyword and
// header fields, so every workflow this system embeds reads back.
inline constexpr std::size_t MAX_METADATA_CHUNK_BYTES = MAX_EMBEDDED_WORKFLOW_BYTES + 4096;

// How many text, suggested-palette or private chunks libpng may keep for one
// file. No reader here keeps any (they are skipped unread, see
// limit_png_reader); the count only bounds what libpng would keep otherwise.
inline constexpr int MAX_KEPT_PNG_CHUNKS = 16;

// A decoded TIFF tile may be larger than the image (tiles cover its edges); a
// file declaring tiles beyond this size is not given a buffer that large.
inline constexpr std::uint64_t TIFF_TILE_BYTES_LIMIT = std::uint64_t(1) << 28;

// Applies the limits above to a fresh libpng reader, before png_read_info:
// chunk allocations (inflated text and profiles included) up to
// MAX_METADATA_CHUNK_BYTES, at most MAX_KEPT_PNG_CHUNKS kept chunks, and the
// chunks no reader here uses (text, EXIF, suggested palettes, calibration,
// and the ICC profile unless `keep_profile`) skipped unread instead of
// allocated and inflated. A chunk above the limit that the file really holds
// is skipped the same way, so an image with a large text chunk still reads.
void limit_png_reader(png_structp png, bool keep_profile);

// Called by a libpng read callback with the bytes it has just delivered
// (`data`, `length`), the file offset just past them and the file's size.
// When libpng was reading a chunk header, refuses with png_error a chunk
// other than pixel data (IDAT, fdAT) whose data and CRC would run past the end
// of the file ("file is truncated", the words libpng ends with once it has
// read that far), before libpng allocates anything for it: some of its chunk
// handlers allocate the declared length first and check it afterwards. Pixel
// data is streamed, never held whole, and left to libpng.
void check_png_chunk_header(png_structp png, png_const_bytep data, std::size_t length, std::uint64_t end_offset,
                            std::uint64_t file_size);

// Walks the chunks of a PNG file by their lengths, reading chunk headers only:
// false when a chunk other than pixel data runs past the end of the file or
// declares more than MAX_METADATA_CHUNK_BYTES. For a file about to go to a
// decoder whose libpng this folder does not configure (OpenCV's allocates
// any text chunk it meets, whatever its length).
bool png_chunk_lengths_fit(const ImageFile& file);

struct TiffSource {
  const ImageFile* file = nullptr;
  std::uint64_t position = 0;
  std::string error;  // the first error libtiff reported
};

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens the TIFF for reading through `source`, which must outlive the handle.
// Empty when libtiff refuses the file (its message is in `source.error`).
TiffHandle open_tiff(TiffSource& source);

struct GifSource {
  const ImageFile* file = nullptr;
  std::uint64_t offset = 0;
};

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// Opens the GIF through `source`, which must outlive the handle. Raises
// RuntimeError with giflib's message when the file header is refused.
GifHandle open_gif(GifSource& source, const char* what);

struct HeifSource {
  const ImageFile* file = nullptr;
  std::int64_t position = 0;
};

struct HeifContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
using HeifContext = std::unique_ptr<heif_context, HeifContextFree>;
// Makes HEIF and HEIC files readable (once per process; later calls return at
// once). Called by the readers and decoders before they open a HEIF file.
void ensure_heif_ready();
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleRelease>;

// Reads the HEIF container through `source` (which must outlive the context)
// and returns the context with its primary image handle. Raises RuntimeError
// with libheif's message, prefixed by `what`.
std::pair<HeifContext, HeifHandle> open_heif(HeifSource& source, const std::string& what);

// PNG and JPEG pixels decoded straight into the canonical BGRA array, with no
// intermediate image and no second pass over the samples. The samples are the
// ones OpenCV's decoder followed by to_bgra gives for the same file: no EXIF
// orientation applied, 16-bit PNG samples kept, grey copied into B, G and R,
// a fully opaque alpha where the file has none, a palette expanded, CMYK and
// YCCK JPEGs turned into BGR by OpenCV's formula. `had_alpha` is true exactly
// where OpenCV's decode has four channels: a PNG with an alpha band, or an RGB
// or palette PNG with a tRNS entry (a grey PNG's tRNS is ignored).
struct DirectDecode {
  PixelArray pixels;
  bool had_alpha = false;
  // The TIFF Orientation (2-8) the caller still has to turn the stored pixels
  // by; 1 when they are upright as stored (always for decode_png_bgra and
  // decode_jpeg_bgra, which leave an EXIF orientation unapplied).
  int orientation = 1;
};

// The size the library reports is checked with validate_supported_image_size
// (ValueError) before the array is allocated; std::bad_alloc when it cannot be.
// Empty when the library refuses the file: damaged or truncated data, a layout
// it cannot convert, a read failure. Nothing is written to stderr.
std::optional<DirectDecode> decode_png_bgra(const ImageFile& file);
std::optional<DirectDecode> decode_jpeg_bgra(const ImageFile& file);

// The same decodes handing their rows out as they come, for a reader on
// another thread: `open` reads the header and allocates the canonical array
// at the image's size (a PNG without interlacing, a JPEG other than CMYK or
// YCCK; empty for every other file and when the library refuses the header;
// the size check raises as above), and `run` fills it top row first, telling
// `rows_done` (which must not raise) how many rows from the top are final
// after every few. `run` is false when the library refuses the file part way;
// the rows told by then hold what the library had written. `file` must
// outlive the object.
class DirectRowDecode {
 public:
  static std::unique_ptr<DirectRowDecode> open(const ImageFile& file, std::string_view format);
  ~DirectRowDecode();
  DirectRowDecode(const DirectRowDecode&) = delete;
  DirectRowDecode& operator=(const DirectRowDecode&) = delete;

  const std::shared_ptr<PixelArray>& pixels() const noexcept { return pixels_; }
  bool had_alpha() const noexcept { return had_alpha_; }
  bool run(const std::function<void(int)>& rows_done);

 private:
  DirectRowDecode();
  // The library's decode, bound to its job.
  std::function<bool(const std::function<void(int)>&)> run_;
  std::shared_ptr<PixelArray> pixels_;
  bool had_alpha_ = false;
};

// A JPEG decoded at a reduced size: libjpeg-turbo scales by eighths as it
// decodes (its reduced-size inverse transforms), and the smallest of the
// sizes 1/8 .. 8/8 that `large_enough(width, height)` accepts is taken, the
// whole size when it accepts none. `large_enough` is asked about the upright
// size: width and height swapped for an EXIF orientation that turns the
// image. Unlike decode_jpeg_bgra, `orientation` holds the file's EXIF
// Orientation (1-8), which the caller still has to apply. Otherwise as
// decode_jpeg_bgra.
std::optional<DirectDecode> decode_jpeg_bgra_reduced(const ImageFile& file,
                                                     const std::function<bool(int, int)>& large_enough);

// Row bands of a JPEG file as 8-bit BGRA, one array per band [first, first +
// count) in the order given (increasing, not overlapping, within the image);
// the rows between bands are skipped, entropy-decoded only. Empty when the
// library refuses the file, it is CMYK, or its size is not `width` x `height`.
std::optional<std::vector<PixelArray>> decode_jpeg_bgra_bands(const ImageFile& file, int width, int height,
                                                              const std::vector<std::pair<int, int>>& bands);

// RGB TIFF files with four 8-bit or 16-bit unsigned samples whose fourth is
// unassociated alpha (ExtraSamples = 2), the layout our own TIFF exports use:
// the stored samples, colours not premultiplied (libtiff's RGBA reader, which
// OpenCV uses for 8-bit files, would premultiply them), in stored row order
// with the file's Orientation in `orientation`. Strips or tiles, contiguous or
// separate planes, any compression this libtiff decodes. Empty for every other
// layout (associated alpha included), and when libtiff refuses the file or
// any part of its pixel data, so the caller's other decoders take it.
// Size check and allocation failures as for PNG and JPEG.
std::optional<DirectDecode> decode_tiff_unassociated_bgra(const ImageFile& file);

// A libjpeg data source that reads an ImageFile from its start in chunks of
// `chunk` bytes. A stream that ends early is closed with an end-of-image
// marker, as libjpeg's own file source does, so a truncated file decodes with
// its missing part left grey. With `strict` a read error fails the decode and
// the truncation is reported as a libjpeg warning; without, a read error
// counts as the end of the data. Attach it after jpeg_create_decompress; it
// must outlive the decompression.
struct JpegFileSource {
  jpeg_source_mgr manager{};  // first member: libjpeg's `src` points here
  const ImageFile* file = nullptr;
  std::uint64_t offset = 0;
  bool strict = false;
  std::vector<JOCTET> buffer;
};

void attach_jpeg_file_source(jpeg_decompress_struct& info, JpegFileSource& source, const ImageFile& file,
                             std::size_t chunk, bool strict);

}  // namespace tessary::image_io
