/*
 * Turns an image file into canonical BGRA pixels, or into metadata that needs pixels just when the
 * header announces alpha. A full decode checks the header and its size limit first, then tries a
 * direct PNG, JPEG or TIFF decoder, then OpenCV, then the codec functions for GIF, TIFF, WebP and
 * HEIF. An empty result from one stage means "try the next", while a thrown error ends the decode.
 * Metadata goes through a process-wide memo keyed by path, size and modification time:
 * `header_facts` answers from the memo or the header, and `facts_from_pixels` completes and stores
 * what the header could not settle.
 */
#include "image_io/image_decode.hpp"

#include <climits>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <webp/decode.h>
#include <webp/demux.h>

#include "core/error.hpp"
#include "image_io/internal/image_codec_io.hpp"
#include "image_io/internal/image_file.hpp"
#include "image_io/internal/image_header_reader.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"

namespace tessary::image_io {

namespace {

constexpr std::string_view MULTIPLE_FRAMES_MESSAGE =
    "This image contains multiple frames or pages. Choose a single still image, or import the animation as video.";

[[noreturn]] void unsupported_file() { throw RuntimeError("This file is not a supported image."); }

// The detail is put after a colon and followed by a full stop, so callers pass it without one:
// "GIF" and "no image in the file" give "The GIF image cannot be decoded: no image in the file."
// An empty detail drops the colon part.
[[noreturn]] void decode_error(std::string_view format, std::string_view detail) {
  if (detail.empty()) throw RuntimeError(fmt::format("The {} image cannot be decoded.", format));
  throw RuntimeError(fmt::format("The {} image cannot be decoded: {}.", format, detail));
}

// `realpath` follows symbolic links and fails when the path does not exist, which becomes an OS
// error here. Given a null buffer it allocates the result itself, hence the `free`.
std::filesystem::path resolve(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) raise_os_error(errno, path.string(), path.string());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

// The stored orientation turned upright, as an EXIF Orientation value (1-8)
// asks: mirror, rotate or transpose.
void apply_orientation(cv::Mat& image, int orientation) {
  // The turned pixels go to a separate array and `image` is then pointed at it, so a buffer that
  // `image` merely viewed is left as it was. Value 1 and unknown values return early and keep the
  // original array.
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::flip(image, out, -1); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    case 6: cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE); break;
    // Mirrors along the other diagonal: the rows (a b), (c d) transpose to (a c), (b d), and
    // flipping both axes gives (d b), (c a).
    case 7: {
      cv::Mat transposed;
      cv::transpose(image, transposed);
      cv::flip(transposed, out, -1);
      break;
    }
    case 8: cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: return;
  }
  image = out;
}

// ---------------------------------------------------------------------------
// GIF: the first frame on its canvas, through a palette. Outside the frame the
// canvas shows the transparent index when the frame has one, else index 0.

cv::Mat decode_gif(const ImageFile& file, const ImageHeader& header) {
  GifSource source{&file, 0};
  GifHandle gif = open_gif(source, "The GIF image cannot be decoded");
  // giflib has no text for some error codes and then returns null; the empty detail gives the
  // plain message.
  auto fail = [&] {
    const char* text = GifErrorString(gif->Error);
    decode_error("GIF", text != nullptr ? text : "");
  };
  // -1 means no transparent index. The loop reads records up to the first image descriptor, and a
  // later graphics control block replaces the value of an earlier one. Reaching the end of the
  // file first is an error, as there is nothing to draw.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) fail();
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) decode_error("GIF", "no image in the file");
    int code = 0;
    GifByteType* extension = nullptr;
    if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR) fail();
    if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr) {
      // giflib hands over an extension as a length byte followed by its data. A block of the wrong
      // length is refused by the conversion and leaves `transparent` unchanged.
      GraphicsControlBlock control{};
      if (DGifExtensionToGCB(extension[0], extension + 1, &control) == GIF_OK) {
        transparent = control.TransparentColor;
      }
    }
    // An extension is a chain of sub-blocks that ends with a null pointer. The chain must be read
    // to its end, or the next record type would be read from the middle of it.
    while (extension != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR) fail();
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail();
  // This copies the descriptor but not its colour map, which still belongs to `gif` and is valid
  // while the handle is open. The frame's own map takes precedence over the one for the whole
  // file.
  const GifImageDesc frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;

  // BGR of every index; no palette at all means grey levels.
  unsigned char palette[256][3] = {};
  // Indices past the end of the map stay black: with a 4-colour map, entries 4 to 255 keep their
  // zeros. Any byte in the pixel data can therefore index the table.
  for (int i = 0; i < 256; ++i) {
    if (map == nullptr) {
      palette[i][0] = palette[i][1] = palette[i][2] = static_cast<unsigned char>(i);
    } else if (i < map->ColorCount) {
      palette[i][0] = map->Colors[i].Blue;
      palette[i][1] = map->Colors[i].Green;
      palette[i][2] = map->Colors[i].Red;
    }
  }
  const bool alpha = transparent >= 0;
  const int channels = alpha ? 4 : 3;
  cv::Mat image(static_cast<int>(header.height), static_cast<int>(header.width), CV_8UC(channels));
  const int background = alpha ? transparent : 0;
  // The fourth value makes the area outside the frame fully transparent on a four-channel canvas;
  // with three channels it is ignored.
  const cv::Scalar fill(palette[background][0], palette[background][1], palette[background][2], 0);
  image.setTo(fill);

  // One line holds the frame's width, not the canvas width, because a frame may reach past the
  // canvas and its lines are still read whole.
  std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(frame.Width, 0)));
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(std::max(frame.Height, 0)));
  // `rows` maps the order of lines in the file to their place in the frame. An interlaced frame of
  // height 10 stores them as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  if (frame.Interlace) {
    const int starts[] = {0, 4, 2, 1};
    const int steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = starts[pass]; y < frame.Height; y += steps[pass]) rows.push_back(y);
    }
  } else {
    for (int y = 0; y < frame.Height; ++y) rows.push_back(y);
  }
  for (const int row : rows) {
    // The line is read before the canvas check because the compressed data is one sequential
    // stream: skipping the read for a row outside the canvas would shift all later rows.
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) fail();
    const int y = frame.Top + row;
    if (y < 0 || y >= image.rows) continue;
    unsigned char* out = image.ptr<unsigned char>(y);
    for (int x = 0; x < frame.Width; ++x) {
      const int column = frame.Left + x;
      if (column < 0 || column >= image.cols) continue;
      const GifPixelType index = line[static_cast<std::size_t>(x)];
      unsigned char* pixel = out + static_cast<std::size_t>(column) * channels;
      pixel[0] = palette[index][0];
      pixel[1] = palette[index][1];
      pixel[2] = palette[index][2];
      if (alpha) pixel[3] = index == transparent ? 0 : 255;
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// TIFF layouts OpenCV does not read. A single 16-bit or 32-bit channel is kept
// as it is; everything else comes through libtiff's RGBA reader as 8 bits.

cv::Mat read_tiff_plane(TIFF* tiff, const TiffSource& source, std::uint32_t width, std::uint32_t height, int type) {
  cv::Mat plane(static_cast<int>(height), static_cast<int>(width), type);
  // The caller must pass a `type` whose element size equals the size of one stored sample, as the
  // bytes are copied without conversion.
  const std::size_t row_bytes = plane.elemSize() * width;
  if (TIFFIsTiled(tiff)) {
    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
    // The tile size is declared by the file: capped before the buffer is
    // sized by it.
    const tmsize_t tile_bytes = TIFFTileSize(tiff);
    // The last test makes sure that a decoded tile holds all the samples the copy below addresses.
    // A 256x256 tile of 16-bit samples, for example, needs at least 131072 bytes.
    if (tile_width == 0 || tile_height == 0 || tile_bytes <= 0 ||
        static_cast<std::uint64_t>(tile_bytes) > TIFF_TILE_BYTES_LIMIT ||
        static_cast<std::uint64_t>(tile_bytes) < std::uint64_t(tile_width) * tile_height * plane.elemSize()) {
      decode_error("TIFF", "the tile layout is invalid");
    }
    // Read from only once libtiff has decoded a whole tile into it.
    const auto tile = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(tile_bytes));
    for (std::uint32_t top = 0; top < height; top += tile_height) {
      for (std::uint32_t left = 0; left < width; left += tile_width) {
        if (TIFFReadTile(tiff, tile.get(), left, top, 0, 0) != tile_bytes) decode_error("TIFF", source.error);
        // Tiles on the right and bottom edges are stored at full size with padding, so just the
        // part inside the image is copied. With width 600 and tiles of 256, the third column
        // starts at 512 and gives 88 pixels per row.
        const std::uint32_t rows = std::min(tile_height, height - top);
        const std::size_t bytes = plane.elemSize() * std::min(tile_width, width - left);
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::memcpy(plane.ptr<unsigned char>(static_cast<int>(top + r)) + plane.elemSize() * left,
                      tile.get() + plane.elemSize() * tile_width * r, bytes);
        }
      }
    }
  } else {
    // libtiff writes a whole scanline straight into the matrix row, so the two sizes must be
    // equal. The rows are then read in ascending order, as compressed strips cannot be read at
    // random.
    if (TIFFScanlineSize64(tiff) != row_bytes) decode_error("TIFF", "the strip layout is invalid");
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, plane.ptr(static_cast<int>(y)), y, 0) < 0) decode_error("TIFF", source.error);
    }
  }
  return plane;
}

cv::Mat decode_tiff(const ImageFile& file, const ImageHeader& header) {
  TiffSource source;
  source.file = &file;
  TiffHandle tiff = open_tiff(source);
  if (!tiff) decode_error("TIFF", source.error);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  // A missing size tag leaves its variable at 0 and is refused here. The upper bound is there
  // because `cv::Mat` takes its dimensions as `int`.
  if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX)
    decode_error("TIFF", "the image size is invalid");
  std::uint16_t samples = 1, bits = 1, sample_format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
  // The defaulted getters fill in the TIFF standard's value when a tag is absent, such as one
  // sample per pixel.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);

  cv::Mat image;
  const bool integer = sample_format == SAMPLEFORMAT_UINT || sample_format == SAMPLEFORMAT_INT;
  // 16-bit floats fail this test and go to the RGBA branch, where `TIFFRGBAImageOK` decides
  // whether libtiff can convert the file.
  if (samples == 1 && (bits == 16 || bits == 32) && (integer || (sample_format == SAMPLEFORMAT_IEEEFP && bits == 32))) {
    int type = CV_32F;
    if (bits == 16)
      type = sample_format == SAMPLEFORMAT_INT ? CV_16S : CV_16U;
    else if (integer)
      type = CV_32S;
    image = read_tiff_plane(tiff.get(), source, width, height, type);
    if (bits == 32 && sample_format == SAMPLEFORMAT_UINT) {
      // Unsigned values above the signed range read as negative; they are all
      // far above 16 bits, so they saturate the same way.
      cv::Mat negative = image < 0;
      // For example, 3000000000 is read as -1294967296 and becomes 2147483647.
      image.setTo(INT_MAX, negative);
    }
  } else {
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), message)) decode_error("TIFF", message);
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
    // Asking for the file's own orientation keeps the stored row order; the
    // orientation is applied below like an EXIF orientation.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), orientation, 0)) {
      decode_error("TIFF", source.error);
    }
    // `extra_types` points into memory owned by the TIFF handle and must not be freed. The type of
    // the first extra sample decides whether the colours need to be divided by alpha again.
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    bool unassociated = false;
    if (TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) && extra_count > 0) {
      unassociated = extra_types[0] == EXTRASAMPLE_UNASSALPHA;
    }
    const bool alpha = header.has_alpha;
    const int channels = alpha ? 4 : 3;
    image.create(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels));
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint32_t* in = raster.data() + static_cast<std::size_t>(y) * width;
      unsigned char* out = image.ptr<unsigned char>(static_cast<int>(y));
      for (std::uint32_t x = 0; x < width; ++x, out += channels) {
        unsigned r = TIFFGetR(in[x]), g = TIFFGetG(in[x]), b = TIFFGetB(in[x]);
        const unsigned a = TIFFGetA(in[x]);
        // The division rounds to the nearest value, but precision lost in premultiplying is gone:
        // 200 at alpha 128 arrives as about 100 and comes back as (100 * 255 + 64) / 128 = 199.
        // Alpha 0 is left out because it would divide by zero, and 255 because it changes nothing.
        if (alpha && unassociated && a > 0 && a < 255) {
          // The RGBA reader premultiplies unassociated alpha; undo it.
          r = std::min(255u, (r * 255 + a / 2) / a);
          g = std::min(255u, (g * 255 + a / 2) / a);
          b = std::min(255u, (b * 255 + a / 2) / a);
        }
        out[0] = static_cast<unsigned char>(b);
        out[1] = static_cast<unsigned char>(g);
        out[2] = static_cast<unsigned char>(r);
        if (alpha) out[3] = static_cast<unsigned char>(a);
      }
    }
  }
  // Both branches leave the rows in stored order, so one call here serves them both.
  apply_orientation(image, orientation);
  return image;
}

// ---------------------------------------------------------------------------
// WebP: still images OpenCV refused, and the first frame of an animation as
// composed on its canvas.

constexpr std::uint64_t WEBP_FILE_LIMIT = (std::uint64_t(1) << 32) + 8;

cv::Mat decode_webp(const ImageFile& file, const ImageHeader& header) {
  // libwebp reads from this buffer without copying it, so `data` has to outlive the animation
  // decoder created below.
  const std::string data = file.read_all(WEBP_FILE_LIMIT);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const int channels = header.has_alpha ? 4 : 3;
  if (header.multiple_frames) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) decode_error("WEBP", "");
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    const WebPData input{bytes, data.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&input, &options),
                                                                         WebPAnimDecoderDelete);
    if (!decoder) decode_error("WEBP", "the animation is damaged");
    WebPAnimInfo info{};
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
      decode_error("WEBP", "the first frame is damaged");
    }
    // This matrix is only a view of the canvas, which belongs to the decoder and is released with
    // it on return. Both branches below therefore copy the pixels out.
    const cv::Mat frame(static_cast<int>(info.canvas_height), static_cast<int>(info.canvas_width), CV_8UC4, canvas);
    cv::Mat image;
    if (channels == 4) {
      image = frame.clone();
    } else {
      // The pairs copy blue, green and red to the same positions and leave out the alpha plane,
      // which the header said is not in use.
      const int from_to[] = {0, 0, 1, 1, 2, 2};
      image.create(frame.rows, frame.cols, CV_8UC3);
      cv::mixChannels(&frame, 1, &image, 1, from_to, 3);
    }
    return image;
  }
  cv::Mat image(static_cast<int>(header.height), static_cast<int>(header.width), CV_8UC(channels));
  // The buffer is sized from the header while libwebp goes by the bitstream. If the bitstream
  // needs more than `capacity`, the call returns null and ends as a decode error.
  const std::size_t capacity = image.total() * image.elemSize();
  const int stride = static_cast<int>(image.step[0]);
  const std::uint8_t* done = channels == 4 ? WebPDecodeBGRAInto(bytes, data.size(), image.data, capacity, stride)
                                           : WebPDecodeBGRInto(bytes, data.size(), image.data, capacity, stride);
  if (done == nullptr) decode_error("WEBP", "the bitstream is damaged");
  return image;
}

// ---------------------------------------------------------------------------
// HEIF, HEIC and AVIF: the primary image with its rotation and mirroring
// applied; more than 8 bits per sample become 16-bit samples scaled to the
// full range (so a fully opaque 10-bit alpha stays fully opaque).

struct HeifImageRelease {
  // Used as a `unique_ptr` deleter, so the decoded image is released on errors thrown later in
  // `decode_heif` as well as on return.
  void operator()(heif_image* image) const { heif_image_release(image); }
};

cv::Mat decode_heif(const ImageFile& file, const ImageHeader& header) {
  HeifSource source{&file, 0};
  auto [context, handle] = open_heif(source, fmt::format("The {} image cannot be decoded", header.format));
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const bool wide = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8;
  // The wide layouts name little-endian order explicitly, which is what lets the loop below build
  // each sample from its two bytes in the same way on any machine.
  const heif_chroma chroma = wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw_image = nullptr;
  const heif_error error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, nullptr);
  if (error.code != heif_error_Ok) decode_error(header.format, error.message);
  std::unique_ptr<heif_image, HeifImageRelease> image(raw_image);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (plane == nullptr || width <= 0 || height <= 0) decode_error(header.format, "no pixels were decoded");
  // The output is allocated from the size of the decoded image, so that size is checked against
  // the limit in addition to the header's. The ValueError passes through `decode_pixels`
  // unchanged.
  validate_supported_image_size(width, height);
  const int channels = alpha ? 4 : 3;
  const int order[] = {2, 1, 0, 3};  // RGB(A) in, BGR(A) out
  if (!wide) {
    cv::Mat out(height, width, CV_8UC(channels));
    for (int y = 0; y < height; ++y) {
      // Rows may be padded, so each one is found through `stride` and not by continuing from the
      // last. The wider type keeps the offset from overflowing `int` on large images.
      const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * stride;
      std::uint8_t* row = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < width; ++x, in += channels, row += channels) {
        for (int c = 0; c < channels; ++c) row[c] = in[order[c]];
      }
    }
    return out;
  }
  const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
  // The largest sample value for the bit depth, 1023 for 10 bits. A depth outside 1 to 15 gives
  // 65535, with which the scaling below leaves samples as they are.
  const std::uint32_t top = bits > 0 && bits < 16 ? (1u << bits) - 1 : 65535u;
  cv::Mat out(height, width, CV_16UC(channels));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint16_t* row = out.ptr<std::uint16_t>(y);
    for (int x = 0; x < width; ++x, in += 2 * channels, row += channels) {
      for (int c = 0; c < channels; ++c) {
        const std::uint8_t* sample = in + 2 * order[c];
        // Without the cap, a sample with bits set above its declared depth would scale past 65535
        // and wrap around in the 16-bit result.
        const std::uint32_t value = std::min<std::uint32_t>(top, sample[0] | (std::uint32_t(sample[1]) << 8));
        // Scales with rounding: at 10 bits, 1023 becomes 65535 and 512 becomes 32800. The largest
        // product, 65535 * 65535 plus 32767, still fits in 32 unsigned bits.
        row[c] = static_cast<std::uint16_t>((value * 65535u + top / 2) / top);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

bool opencv_reads(const ImageHeader& header) {
  // These formats go straight to the codec functions. TIFF and still WebP files are offered to
  // OpenCV first and reach `decode_tiff` or `decode_webp` when it returns nothing.
  if (header.format == "GIF" || header.format == "HEIF" || header.format == "AVIF") return false;
  // OpenCV does not read animated WebP; the codec path gives the first frame.
  if (header.format == "WEBP" && header.multiple_frames) return false;
  return true;
}

cv::Mat decode_with_opencv(const ImageFile& file) {
  // An OpenCV exception and an unreadable file both come out as an empty matrix, which
  // `decode_pixels` takes as the signal to try the codec functions. Exhausted memory is not caught
  // here and ends the decode there.
  try {
    return image_io::imread(file.path(), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

cv::Mat decode_with_codecs(const ImageFile& file, const ImageHeader& header) {
  if (header.format == "GIF") return decode_gif(file, header);
  if (header.format == "TIFF") return decode_tiff(file, header);
  if (header.format == "WEBP") return decode_webp(file, header);
  if (header.format == "HEIF" || header.format == "AVIF") return decode_heif(file, header);
  // The other formats are read by OpenCV through the same libraries; what it
  // cannot decode, nothing here can.
  decode_error(header.format, "");
}

// The pixels of a file whose header has been read and checked. OpenCV's own
// failures (an allocation refused while converting) and exhausted memory
// become runtime errors like every other decoder failure.
cv::Mat decode_pixels(const ImageFile& file, const ImageHeader& header) {
  try {
    if (opencv_reads(header)) {
      // OpenCV's libpng is not ours to limit: a file whose chunks declare
      // more than it holds would make it allocate the declared lengths.
      if (header.format == "PNG" && !png_chunk_lengths_fit(file)) decode_error(header.format, "");
      cv::Mat image = decode_with_opencv(file);
      if (!image.empty()) return image;
    }
    return decode_with_codecs(file, header);
  } catch (const cv::Exception& error) {
    // `err` is OpenCV's bare description, without the source location that its full message
    // carries.
    decode_error(header.format, error.err);
  } catch (const std::bad_alloc&) {
    throw RuntimeError("There is not enough memory to decode this image.");
  }
}

// The canonical form of decoded pixels, with the same translation of failures.
PixelArray canonical(const cv::Mat& decoded) {
  try {
    return to_bgra(decoded);
  } catch (const cv::Exception& error) {
    throw RuntimeError(fmt::format("The decoded image cannot be converted: {}.", error.err));
  } catch (const std::bad_alloc&) {
    throw RuntimeError("There is not enough memory to decode this image.");
  }
}

// Canonical pixels have four channels whatever the source had, so the flag has to be recorded at
// decode time; it cannot be worked out from `pixels` later.
struct CanonicalImage {
  PixelArray pixels;
  bool had_alpha = false;  // the decoded image had four channels
};

// PNG and JPEG, the large files people bring in, go straight into the
// canonical array: decoding them through OpenCV would cost a second pass and
// a second full-size buffer to reach BGRA. A file that libpng or libjpeg
// refuses then goes through OpenCV like every other format, so it decodes (or
// fails, with the same message) exactly as it always has. The decoded size is
// checked against the limit before the canonical array is allocated.
//
// RGBA TIFF files with unassociated alpha (our own TIFF exports among them)
// take the same way, for their samples as stored: OpenCV reads 8-bit ones
// through libtiff's RGBA reader, which premultiplies their colours, darkening
// every translucent pixel. Their orientation is applied as OpenCV applies it.
CanonicalImage decode_canonical(const ImageFile& file, const ImageHeader& header) {
  // Stays empty for other formats and for files that the direct decoder declines; both then go on
  // to `decode_pixels`.
  std::optional<DirectDecode> direct;
  try {
    if (header.format == "PNG") direct = decode_png_bgra(file);
    if (header.format == "JPEG") direct = decode_jpeg_bgra(file);
    if (header.format == "TIFF") direct = decode_tiff_unassociated_bgra(file);
  } catch (const std::bad_alloc&) {
    throw RuntimeError("There is not enough memory to decode this image.");
  }
  // Orientation 1 is already upright, so those pixels are moved out further down without another
  // copy. The other values need a turned array, which is then brought back to canonical form.
  if (direct && direct->orientation != 1) {
    cv::Mat upright = mat_view(direct->pixels);
    try {
      apply_orientation(upright, direct->orientation);  // always a new array for 2-8
    } catch (const cv::Exception& error) {
      decode_error(header.format, error.err);
    } catch (const std::bad_alloc&) {
      throw RuntimeError("There is not enough memory to decode this image.");
    }
    return CanonicalImage{canonical(upright), direct->had_alpha};
  }
  if (direct) return CanonicalImage{std::move(direct->pixels), direct->had_alpha};
  const cv::Mat decoded = decode_pixels(file, header);
  // The size is taken from what was decoded and not from the header, since the two come from
  // different readers.
  validate_supported_image_size(decoded.cols, decoded.rows);
  return CanonicalImage{canonical(decoded), decoded.channels() == 4};
}

// Rejects unknown formats and oversized images before any pixels are decoded. Files with several
// frames are let through: `read_source` and `SourceRowDecode::open` turn them away themselves,
// while the metadata functions accept them.
ImageHeader checked_header(const ImageFile& file) {
  std::optional<ImageHeader> header = read_image_header(file);
  if (!header) unsupported_file();
  validate_supported_image_size(header->width, header->height);
  return std::move(*header);
}

// ---------------------------------------------------------------------------
// The process-wide memo of header metadata.

class MetadataMemo {
 public:
  static constexpr std::size_t CAPACITY = 1024;

  // A hit moves the entry to the front, marking it as most recently used. The value is returned as
  // a copy, so nothing refers into the list once the lock is released.
  std::optional<SourceImageMetadata> find(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  // The key may already be present even after a miss, because `find` and `insert` lock separately
  // and another thread can store the same file in between. The value is then replaced and no
  // second list entry is made.
  void insert(const std::string& key, const SourceImageMetadata& value) {
    const std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end()) {
      found->second->second = value;
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    order_.emplace_front(key, value);
    index_.emplace(key, order_.begin());
    // One entry is added per call, so removing one is enough. The index entry has to go first,
    // because its key is read from the list node that `pop_back` destroys.
    if (order_.size() > CAPACITY) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  // Front is the most recently used entry, back the next to be dropped. `index_` holds an iterator
  // for each key in this list; list iterators stay valid when other nodes are added, moved or
  // removed, which a vector would not allow. Both members are guarded by `mutex_`.
  std::list<std::pair<std::string, SourceImageMetadata>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, SourceImageMetadata>>::iterator> index_;
};

MetadataMemo& metadata_memo() {
  // Built on first use, with initialisation that the language makes thread-safe, and shared by all
  // callers in the process.
  static MetadataMemo memo;
  return memo;
}

}  // namespace

void validate_supported_image_size(std::int64_t width, std::int64_t height) {
  // 128 bits hold the product of any two 64-bit sides, so absurd sizes in a header cannot overflow
  // and slip under the limit. Only the upper bound is tested, and an image exactly at the limit
  // passes.
  const __int128 pixels = static_cast<__int128>(width) * height;
  if (pixels <= MAX_SUPPORTED_IMAGE_PIXELS) return;
  const double megapixels = static_cast<double>(pixels) / 1'000'000.0;
  throw ValueError(fmt::format(
      "The image is {}x{} pixels ({:.1f} megapixels), above Kiv's {}-megapixel safety limit. Lower the output "
      "scale and try again.",
      width, height, megapixels, MAX_SUPPORTED_IMAGE_PIXELS / 1'000'000));
}

DecodedSource read_source(const std::filesystem::path& path) {
  const ImageFile file(resolve(path));
  ImageHeader header = checked_header(file);
  // Refused before decoding, as the decoders would otherwise quietly return just the first frame
  // of an animation.
  if (header.multiple_frames) throw ValueError(std::string(MULTIPLE_FRAMES_MESSAGE));
  CanonicalImage decoded = decode_canonical(file, header);
  DecodedSource result;
  result.had_alpha = decoded.had_alpha;
  result.pixels = std::move(decoded.pixels);
  // Moved out of the header last, after `decode_canonical` has finished reading it.
  result.icc_profile = std::move(header.icc_profile);
  return result;
}

struct SourceRowDecode::Parts {
  // `direct` is opened on `file`, and members are destroyed in reverse order, so it goes first.
  // Because `Parts` lives on the heap, `file` keeps its address when ownership moves into the
  // `SourceRowDecode`.
  explicit Parts(const std::filesystem::path& path) : file(resolve(path)) {}
  ImageFile file;
  std::unique_ptr<DirectRowDecode> direct;
};

SourceRowDecode::SourceRowDecode(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here and not in the class, because destroying the `unique_ptr` needs the complete
// `Parts` type.
SourceRowDecode::~SourceRowDecode() = default;

std::unique_ptr<SourceRowDecode> SourceRowDecode::open(const std::filesystem::path& path) {
  // Null is the one answer for everything this route does not handle: several frames, a format
  // other than PNG or JPEG, a file the row decoder declines, or any exception.
  try {
    auto parts = std::make_unique<Parts>(path);
    ImageHeader header = checked_header(parts->file);
    if (header.multiple_frames || (header.format != "PNG" && header.format != "JPEG")) return nullptr;
    parts->direct = DirectRowDecode::open(parts->file, header.format);
    if (!parts->direct) return nullptr;
    std::unique_ptr<SourceRowDecode> out(new SourceRowDecode(std::move(parts)));
    out->icc_profile_ = std::move(header.icc_profile);
    return out;
  } catch (...) {
    // read_source meets the same problem and reports it in its own words.
    return nullptr;
  }
}

// The reference is tied to this object; a caller that needs the pixels for longer should copy the
// shared pointer.
const std::shared_ptr<PixelArray>& SourceRowDecode::pixels() const noexcept { return parts_->direct->pixels(); }
bool SourceRowDecode::had_alpha() const noexcept { return parts_->direct->had_alpha(); }

bool SourceRowDecode::run(const std::function<void(int)>& rows_done) {
  // Running out of memory is reported as false. Other exceptions, including those from
  // `rows_done`, pass through to the caller.
  try {
    return parts_->direct->run(rows_done);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::vector<PixelArray>> decode_jpeg_row_bands(std::string_view jpeg, int width, int height,
                                                             const std::vector<std::pair<int, int>>& bands) {
  // Wrapping the bytes as an `ImageFile` lets the JPEG decoder read them like a file on disk.
  // There is no header check and no translation of errors here, so what the decoder throws reaches
  // the caller as it is.
  const ImageFile file(jpeg, "JPEG in memory");
  return decode_jpeg_bgra_bands(file, width, height, bands);
}

std::optional<PixelArray> read_jpeg_preview(const std::filesystem::path& path,
                                            const std::function<bool(int width, int height)>& large_enough) {
  const ImageFile file(resolve(path));
  std::optional<DirectDecode> direct;
  try {
    direct = decode_jpeg_bgra_reduced(file, large_enough);
  } catch (const std::bad_alloc&) {
    throw RuntimeError("There is not enough memory to decode this image.");
  }
  // Empty means that the reduced decoder gave no preview, which is not treated as an error.
  if (!direct) return std::nullopt;
  if (direct->orientation == 1) return std::move(direct->pixels);
  cv::Mat upright = mat_view(direct->pixels);
  try {
    apply_orientation(upright, direct->orientation);  // always a new array for 2-8
  } catch (const cv::Exception& error) {
    decode_error("JPEG", error.err);
  }
  return canonical(upright);
}

namespace {

// True when some alpha sample is below FULL_ALPHA, which has every bit set:
// the AND of a row's alpha samples (a loop that vectorises) falls below it
// exactly then. Stops at the first such row.
template <typename Sample>
bool any_translucent(const PixelArray& pixels) {
  // The AND works as a test only when full alpha is all ones: for 8-bit samples 255, 255 and 254
  // combine to 254, and one cleared bit anywhere in the row is enough to show.
  static_assert(FULL_ALPHA<Sample> == static_cast<Sample>(~Sample{0}));
  for (int y = 0; y < pixels.height(); ++y) {
    // `Sample` must match the bit depth of the array, which `facts_from_pixels` sees to. Alpha is
    // the last of the four samples in each pixel.
    const auto* row = reinterpret_cast<const Sample*>(pixels.row(y));
    Sample all = FULL_ALPHA<Sample>;
    for (int x = 0; x < pixels.width(); ++x) all &= row[4 * static_cast<std::size_t>(x) + 3];
    if (all != FULL_ALPHA<Sample>) return true;
  }
  return false;
}

// The memo's key: NUL cannot occur in a path, so it is unambiguous.
std::string metadata_key(const std::filesystem::path& resolved_path, std::int64_t size, std::int64_t modified_ns) {
  // Size and modification time are part of the key, so a changed file misses the memo and is read
  // afresh. The entry for its old state stays until newer ones push it out.
  std::string key = resolved_path.string();
  key += '\0';
  key += std::to_string(size);
  key += '\0';
  key += std::to_string(modified_ns);
  return key;
}

}  // namespace

SourceHeaderFacts header_facts(const std::filesystem::path& resolved_path, std::int64_t size,
                               std::int64_t modified_ns) {
  // Everything in the memo is final, so a hit never asks for pixels and does not open the file.
  if (auto known = metadata_memo().find(metadata_key(resolved_path, size, modified_ns))) {
    return SourceHeaderFacts{.metadata = *known, .needs_pixels = false};
  }
  const ImageFile file(resolved_path);
  const ImageHeader header = checked_header(file);
  SourceHeaderFacts facts;
  facts.metadata.width = header.width;
  facts.metadata.height = header.height;
  facts.metadata.bit_depth = header.bit_depth;
  facts.metadata.has_alpha = header.has_alpha;
  facts.needs_pixels = header.has_alpha;
  // A file without alpha is settled by its header and stored at once. One with alpha is left out
  // until `facts_from_pixels` has looked at the samples; storing it here would make later calls
  // return the unfinished facts as final.
  if (!facts.needs_pixels) metadata_memo().insert(metadata_key(resolved_path, size, modified_ns), facts.metadata);
  return facts;
}

SourceImageMetadata facts_from_pixels(const std::filesystem::path& resolved_path, std::int64_t size,
                                      std::int64_t modified_ns, const SourceImageMetadata& header,
                                      const PixelArray& pixels, bool had_alpha) {
  SourceImageMetadata metadata = header;
  // The pixels are scanned only when both the header and the decoder reported alpha. The scan then
  // uses the sample type that fits the bit depth.
  metadata.uses_alpha =
      header.has_alpha && had_alpha &&
      (pixels.bit_depth() == 16 ? any_translucent<std::uint16_t>(pixels) : any_translucent<std::uint8_t>(pixels));
  // Size and time come from the caller and are not checked against the file, so they must describe
  // the same state of it as `pixels`; otherwise the result is stored under the wrong key.
  metadata_memo().insert(metadata_key(resolved_path, size, modified_ns), metadata);
  return metadata;
}

SourceImageMetadata source_image_metadata(const std::filesystem::path& resolved_path, std::int64_t size,
                                          std::int64_t modified_ns) {
  const SourceHeaderFacts facts = header_facts(resolved_path, size, modified_ns);
  if (!facts.needs_pixels) return facts.metadata;
  // `header_facts` does not hand back the file or header it read, so both are read again here.
  // This happens just for images with alpha that are not in the memo, and the result is stored, so
  // the next call with the same key can skip the decode.
  const ImageFile file(resolved_path);
  const ImageHeader header = checked_header(file);
  const CanonicalImage decoded = decode_canonical(file, header);
  return facts_from_pixels(resolved_path, size, modified_ns, facts.metadata, decoded.pixels, decoded.had_alpha);
}

}  // namespace tessary::image_io
