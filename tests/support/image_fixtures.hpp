// image_fixtures.hpp — small image files written by the tests themselves.
//
// Writers for PNG, JPEG, GIF, WebP, TIFF and HEIF built on the codec
// libraries, a builder for WebP containers (ICC profile, animation), a minimal
// valid ICC profile and a temporary folder that removes itself. Used by the
// image header and image decoding tests.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "heic_release_fixtures/heic_fixture_writer.hpp"
#include "heic_release_fixtures/small_icc_profile.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The HEVC encoder behind libheif keeps a few small blocks until process exit;
// they belong to the fixture writer, not to the code under test. Weak, so
// that the batches of one test program that each include this header link.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace fixtures {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessary-image-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
inline void put_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
inline void put_le24(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 24; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
inline void put_le16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// A small well-formed ICC profile (a white point and a private tag of varied
// bytes, so that it does not compress to almost nothing, which libpng refuses)
// for the given colour space ("RGB " or "GRAY"); `marker` makes profiles tell
// apart.
inline std::string icc_profile(const char* colour_space = "RGB ", std::uint8_t marker = 7) {
  return tessary::heic_fixtures::small_icc_profile(colour_space, marker);
}

// An APP1 Exif payload ("Exif\0\0" and a big-endian TIFF body) whose only
// entry is the Orientation tag.
inline std::string exif_with_orientation(int orientation) {
  std::string exif("Exif\0\0", 6);
  exif += "MM";
  exif.push_back(0);
  exif.push_back(42);
  put_be32(exif, 8);
  exif.push_back(0);
  exif.push_back(1);                           // one entry
  exif += std::string("\x01\x12\x00\x03", 4);  // Orientation, SHORT
  put_be32(exif, 1);
  exif.push_back(0);
  exif.push_back(static_cast<char>(orientation));
  exif.push_back(0);
  exif.push_back(0);
  put_be32(exif, 0);
  return exif;
}

// ---------------------------------------------------------------------------
// PNG

struct PngSpec {
  int width = 1;
  int height = 1;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB;
  std::vector<std::uint16_t> samples;  // row-major, channels per the colour type
  std::vector<png_color> palette;
  std::vector<png_byte> transparency;  // tRNS for palette images
  // tRNS for grey (one value) and RGB (three values) images.
  std::vector<std::uint16_t> transparent_colour;
  std::string icc;                     // written as iCCP when not empty
  std::uint32_t animation_frames = 0;  // writes an acTL chunk when > 0
  bool interlaced = false;             // Adam7
  int exif_orientation = 0;            // an eXIf chunk with this Orientation when > 0
};

inline int png_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

inline void write_png(const fs::path& path, const PngSpec& spec) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    FAIL() << "libpng could not write the fixture";
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.transparency.empty()) {
    png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
  }
  if (!spec.transparent_colour.empty()) {
    png_color_16 colour{};
    if (spec.transparent_colour.size() == 1) {
      colour.gray = spec.transparent_colour[0];
    } else {
      colour.red = spec.transparent_colour[0];
      colour.green = spec.transparent_colour[1];
      colour.blue = spec.transparent_colour[2];
    }
    png_set_tRNS(png, info, nullptr, 1, &colour);
  }
  if (!spec.icc.empty()) {
    png_set_iCCP(png, info, "fixture", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(spec.icc.data()),
                 static_cast<png_uint_32>(spec.icc.size()));
  }
  std::string exif;
  if (spec.exif_orientation > 0) {
    exif = exif_with_orientation(spec.exif_orientation).substr(6);  // eXIf holds the TIFF body alone
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), reinterpret_cast<png_bytep>(exif.data()));
  }
  png_write_info(png, info);
  if (spec.animation_frames > 0) {
    std::string actl;
    put_be32(actl, spec.animation_frames);
    put_be32(actl, 0);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("acTL"), reinterpret_cast<png_const_bytep>(actl.data()),
                    actl.size());
  }
  const int per_row = spec.width * png_channels(spec.color_type);
  std::vector<png_byte> row(static_cast<std::size_t>(per_row) * 2 + 1);
  // An interlaced image is written whole once per pass; libpng picks the
  // pixels of each pass.
  const int passes = spec.interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < spec.height; ++y) {
      std::size_t at = 0;
      if (spec.bit_depth == 16) {
        for (int i = 0; i < per_row; ++i) {
          const std::uint16_t value = spec.samples[static_cast<std::size_t>(y) * per_row + i];
          row[at++] = static_cast<png_byte>(value >> 8);
          row[at++] = static_cast<png_byte>(value & 0xFF);
        }
      } else if (spec.bit_depth == 8) {
        for (int i = 0; i < per_row; ++i)
          row[at++] = static_cast<png_byte>(spec.samples[static_cast<std::size_t>(y) * per_row + i]);
      } else {
        // Sub-byte depths: pack from the high bits.
        std::fill(row.begin(), row.end(), 0);
        for (int i = 0; i < per_row; ++i) {
          const int bit = i * spec.bit_depth;
          row[bit / 8] |= static_cast<png_byte>(spec.samples[static_cast<std::size_t>(y) * per_row + i]
                                                << (8 - spec.bit_depth - bit % 8));
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// ---------------------------------------------------------------------------
// JPEG

struct JpegSpec {
  int width = 1;
  int height = 1;
  // Row-major samples, `components` per pixel: RGB (3), grey (1), CMYK (4), or
  // anything else for a file with no colour space.
  int components = 3;
  std::vector<std::uint8_t> samples;
  // The colour space the file stores; JCS_UNKNOWN keeps libjpeg's choice for
  // the input (YCbCr for RGB, CMYK for CMYK), JCS_YCCK asks for YCCK.
  J_COLOR_SPACE stored = JCS_UNKNOWN;
  int quality = 100;
  bool progressive = false;
  bool full_chroma = false;  // no chroma subsampling (4:4:4)
  std::string icc;
  int exif_orientation = 0;  // APP1 Exif with this Orientation when > 0
  // Further APP1 segments (their whole data), before and after that one.
  std::vector<std::string> app1_before;
  std::vector<std::string> app1_after;
};

inline void write_jpeg(const fs::path& path, const JpegSpec& spec) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(spec.width);
  info.image_height = static_cast<JDIMENSION>(spec.height);
  info.input_components = spec.components;
  info.in_color_space = spec.components == 3   ? JCS_RGB
                        : spec.components == 1 ? JCS_GRAYSCALE
                        : spec.components == 4 ? JCS_CMYK
                                               : JCS_UNKNOWN;
  jpeg_set_defaults(&info);
  if (spec.stored != JCS_UNKNOWN) jpeg_set_colorspace(&info, spec.stored);
  jpeg_set_quality(&info, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&info);
  if (spec.full_chroma) {
    for (int c = 0; c < info.num_components; ++c) {
      info.comp_info[c].h_samp_factor = 1;
      info.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&info, TRUE);
  const auto write_app1 = [&](const std::string& data) {
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(data.data()),
                      static_cast<unsigned>(data.size()));
  };
  for (const auto& data : spec.app1_before) write_app1(data);
  if (spec.exif_orientation > 0) write_app1(exif_with_orientation(spec.exif_orientation));
  for (const auto& data : spec.app1_after) write_app1(data);
  if (!spec.icc.empty()) {
    jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(spec.icc.data()),
                           static_cast<unsigned>(spec.icc.size()));
  }
  for (int y = 0; y < spec.height; ++y) {
    JSAMPROW row =
        const_cast<JSAMPROW>(spec.samples.data() + static_cast<std::size_t>(y) * spec.width * spec.components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// ---------------------------------------------------------------------------
// GIF

struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 1;
  int height = 1;
  std::vector<std::uint8_t> indices;  // row-major, in display order
  int transparent = -1;
  bool interlaced = false;
};

inline void write_gif(const fs::path& path, int screen_width, int screen_height,
                      const std::vector<GifColorType>& colours, const std::vector<GifFrame>& frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  int size = 2;
  while (size < static_cast<int>(colours.size())) size *= 2;
  std::vector<GifColorType> table(colours);
  table.resize(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(size, table.data());
  ASSERT_EQ(EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, map), GIF_OK);
  for (const GifFrame& frame : frames) {
    if (frame.transparent >= 0) {
      GraphicsControlBlock control{};
      control.DisposalMode = DISPOSAL_UNSPECIFIED;
      control.DelayTime = 10;
      control.TransparentColor = frame.transparent;
      GifByteType extension[4];
      const std::size_t length = EGifGCBToExtension(&control, extension);
      ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), GIF_OK);
    }
    ASSERT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, nullptr),
              GIF_OK);
    std::vector<int> order;
    if (frame.interlaced) {
      const int starts[] = {0, 4, 2, 1};
      const int steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = starts[pass]; y < frame.height; y += steps[pass]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (const int y : order) {
      std::vector<GifPixelType> line(frame.indices.begin() + static_cast<std::ptrdiff_t>(y) * frame.width,
                                     frame.indices.begin() + static_cast<std::ptrdiff_t>(y + 1) * frame.width);
      ASSERT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
    }
  }
  GifFreeMapObject(map);
  ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
}

// ---------------------------------------------------------------------------
// WebP

// A lossless WebP file of BGRA pixels (the alpha is stored only when used).
inline std::string webp_lossless(int width, int height, const std::vector<std::uint8_t>& bgra) {
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeLosslessBGRA(bgra.data(), width, height, width * 4, &output);
  std::string file(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return file;
}

inline std::string riff_chunk(const char* fourcc, const std::string& payload) {
  std::string chunk(fourcc, 4);
  put_le32(chunk, static_cast<std::uint32_t>(payload.size()));
  chunk += payload;
  if (payload.size() % 2 == 1) chunk.push_back('\0');
  return chunk;
}

// The image chunk ("VP8L" or "VP8 ", with its header) of a simple WebP file.
inline std::string webp_image_chunk(const std::string& simple_file) { return simple_file.substr(12); }

inline std::string riff_webp(const std::string& chunks) {
  std::string file("RIFF");
  put_le32(file, static_cast<std::uint32_t>(4 + chunks.size()));
  file += "WEBP";
  file += chunks;
  return file;
}

inline std::string vp8x_chunk(std::uint8_t flags, int width, int height) {
  std::string payload;
  payload.push_back(static_cast<char>(flags));
  payload.append(3, '\0');
  put_le24(payload, static_cast<std::uint32_t>(width - 1));
  put_le24(payload, static_cast<std::uint32_t>(height - 1));
  return riff_chunk("VP8X", payload);
}

constexpr std::uint8_t WEBP_ICC_FLAG = 0x20;
constexpr std::uint8_t WEBP_ALPHA_FLAG = 0x10;
constexpr std::uint8_t WEBP_ANIMATION_FLAG = 0x02;

// An animation whose frames are simple WebP files of the canvas size.
inline std::string webp_animation(int width, int height, const std::vector<std::string>& frames, bool alpha) {
  std::string chunks = vp8x_chunk(WEBP_ANIMATION_FLAG | (alpha ? WEBP_ALPHA_FLAG : 0), width, height);
  std::string anim;
  put_le32(anim, 0);
  put_le16(anim, 0);
  chunks += riff_chunk("ANIM", anim);
  for (const std::string& frame : frames) {
    std::string payload;
    put_le24(payload, 0);
    put_le24(payload, 0);
    put_le24(payload, static_cast<std::uint32_t>(width - 1));
    put_le24(payload, static_cast<std::uint32_t>(height - 1));
    put_le24(payload, 100);
    payload.push_back(0);
    payload += webp_image_chunk(frame);
    chunks += riff_chunk("ANMF", payload);
  }
  return riff_webp(chunks);
}

// ---------------------------------------------------------------------------
// TIFF

struct TiffSpec {
  int width = 1;
  int height = 1;
  int samples = 3;
  int bits = 8;
  int sample_format = SAMPLEFORMAT_UINT;
  int photometric = PHOTOMETRIC_RGB;
  std::vector<std::uint16_t> extra_samples;
  int orientation = ORIENTATION_TOPLEFT;
  std::string icc;
  int pages = 1;
  std::vector<std::uint8_t> data;  // one page, row-major, pixels interleaved, native byte order
  int rows_written = -1;           // fewer rows than declared leaves a truncated file
  // Storage of the pixels; `data` keeps the interleaved form whatever these say.
  int rows_per_strip = 0;  // 0: one strip
  int tile_width = 0;      // tiles (multiples of 16) instead of strips when > 0
  int tile_height = 0;
  int planar = PLANARCONFIG_CONTIG;
  int compression = COMPRESSION_NONE;
  int predictor = 0;        // written when > 0
  bool big_endian = false;  // the file's byte order; little-endian otherwise
};

// The bytes of pixels [x, x + count) of row y of `spec.data`: all samples
// interleaved when `sample` is negative, else that sample alone. Whole-byte
// samples only.
inline std::vector<std::uint8_t> tiff_run(const TiffSpec& spec, int y, int x, int count, int sample) {
  const std::size_t sample_bytes = static_cast<std::size_t>(spec.bits) / 8;
  const std::size_t pixel_bytes = sample_bytes * spec.samples;
  std::vector<std::uint8_t> out;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = (static_cast<std::size_t>(y) * spec.width + x + i) * pixel_bytes;
    if (sample < 0) {
      out.insert(out.end(), spec.data.begin() + at, spec.data.begin() + at + pixel_bytes);
    } else {
      const std::size_t from = at + sample_bytes * sample;
      out.insert(out.end(), spec.data.begin() + from, spec.data.begin() + from + sample_bytes);
    }
  }
  return out;
}

inline void write_tiff(const fs::path& path, const TiffSpec& spec) {
  TIFF* tiff = TIFFOpen(path.c_str(), spec.big_endian ? "wb" : "wl");
  ASSERT_NE(tiff, nullptr);
  const std::size_t row_bytes = (static_cast<std::size_t>(spec.width) * spec.samples * spec.bits + 7) / 8;
  for (int page = 0; page < spec.pages; ++page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, spec.sample_format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, spec.planar);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, spec.orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
    if (spec.predictor > 0) TIFFSetField(tiff, TIFFTAG_PREDICTOR, spec.predictor);
    if (spec.tile_width > 0) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, spec.tile_width);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, spec.tile_height);
    } else {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip > 0 ? spec.rows_per_strip : spec.height);
    }
    if (!spec.extra_samples.empty()) {
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<int>(spec.extra_samples.size()), spec.extra_samples.data());
    }
    if (!spec.icc.empty()) {
      TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(spec.icc.size()), spec.icc.data());
    }
    if (spec.tile_width > 0) {
      // Tiles past the image edge are padded with zeros.
      const int planes = spec.planar == PLANARCONFIG_SEPARATE ? spec.samples : 1;
      for (int plane = 0; plane < planes; ++plane) {
        for (int top = 0; top < spec.height; top += spec.tile_height) {
          for (int left = 0; left < spec.width; left += spec.tile_width) {
            std::vector<std::uint8_t> tile;
            const int columns = std::min(spec.tile_width, spec.width - left);
            for (int r = 0; r < spec.tile_height; ++r) {
              std::vector<std::uint8_t> run;
              if (top + r < spec.height) run = tiff_run(spec, top + r, left, columns, planes > 1 ? plane : -1);
              run.resize(static_cast<std::size_t>(TIFFTileRowSize(tiff)));
              tile.insert(tile.end(), run.begin(), run.end());
            }
            ASSERT_GE(TIFFWriteTile(tiff, tile.data(), static_cast<std::uint32_t>(left),
                                    static_cast<std::uint32_t>(top), 0, static_cast<std::uint16_t>(plane)),
                      0);
          }
        }
      }
      if (spec.pages > 1) TIFFWriteDirectory(tiff);
      continue;
    }
    if (spec.planar == PLANARCONFIG_SEPARATE) {
      for (int plane = 0; plane < spec.samples; ++plane) {
        for (int y = 0; y < spec.height; ++y) {
          std::vector<std::uint8_t> run = tiff_run(spec, y, 0, spec.width, plane);
          ASSERT_GE(
              TIFFWriteScanline(tiff, run.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(plane)), 0);
        }
      }
      if (spec.pages > 1) TIFFWriteDirectory(tiff);
      continue;
    }
    std::vector<std::uint8_t> row(row_bytes);
    const int rows = spec.rows_written >= 0 ? spec.rows_written : spec.height;
    for (int y = 0; y < rows; ++y) {
      if (spec.data.empty()) {
        std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(40 * (page + 1)));
      } else {
        std::copy_n(spec.data.begin() + static_cast<std::ptrdiff_t>(row_bytes) * y, row_bytes, row.begin());
      }
      ASSERT_GE(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 0);
    }
    if (spec.pages > 1) TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

// ---------------------------------------------------------------------------
// HEIF

struct HeifSpec {
  int width = 16;
  int height = 16;
  int bits = 8;
  bool alpha = false;
  std::string icc;
  int images = 1;
  // One flat colour per image: R, G, B, A in the range of `bits`.
  std::uint16_t rgba[4] = {200, 100, 50, 255};
};

// Writes a HEIC file with libheif's HEVC encoder; false when this libheif has
// no HEVC encoder or it refuses the bit depth.
inline bool write_heif(const fs::path& path, const HeifSpec& spec) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(context);
    return false;
  }
  heif_encoder_set_lossy_quality(encoder, 95);
  bool ok = true;
  for (int n = 0; n < spec.images && ok; ++n) {
    const bool wide = spec.bits > 8;
    const tessary::heic_fixtures::InterleavedImage interleaved =
        tessary::heic_fixtures::new_interleaved_image(spec.width, spec.height, spec.bits, spec.alpha);
    heif_image* image = interleaved.image;
    std::uint8_t* plane = interleaved.plane;
    const int stride = interleaved.stride;
    const int channels = spec.alpha ? 4 : 3;
    for (int y = 0; y < spec.height; ++y) {
      std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < spec.width; ++x) {
        for (int c = 0; c < channels; ++c) {
          const std::uint16_t value = spec.rgba[c];
          if (wide) {
            row[(x * channels + c) * 2] = static_cast<std::uint8_t>(value & 0xFF);
            row[(x * channels + c) * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
          } else {
            row[x * channels + c] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
    if (!spec.icc.empty()) heif_image_set_raw_color_profile(image, "prof", spec.icc.data(), spec.icc.size());
    ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok;
    heif_image_release(image);
  }
  heif_encoder_release(encoder);
  if (ok) ok = heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  heif_context_free(context);
  return ok;
}

}  // namespace fixtures
