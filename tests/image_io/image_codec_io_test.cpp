/*
 * Checks that decode_png_bgra and decode_jpeg_bgra give the same BGRA samples and alpha flag as
 * OpenCV's decoder followed by to_bgra. A test builds a spec from seeded noise or gradients,
 * writes it into a TempDir, decodes the file both ways and hands the two DirectDecode values to
 * expect_same_decode. Further tests feed in damaged files, where an empty result is expected, and
 * headers that declare huge sizes, where ValueError is expected. The noise is deterministic, so a
 * failure repeats with the same samples.
 */
#include "image_io/internal/image_codec_io.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "core/error.hpp"
#include "image_io/internal/image_file.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

using fixtures::TempDir;
namespace fs = std::filesystem;

// What OpenCV's decoder followed by to_bgra makes of a file: the samples the
// direct decoders must reproduce exactly. Empty when OpenCV refuses the file.
std::optional<DirectDecode> opencv_direct_decode(const fs::path& path) {
  // IMREAD_UNCHANGED keeps 16-bit samples and an alpha channel, and leaves the EXIF orientation
  // unapplied, so the reference holds the pixels as stored.
  const cv::Mat decoded = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (decoded.empty()) return std::nullopt;
  // The flag comes from the channel count before conversion, because the converted array has four
  // channels whatever the file held.
  return DirectDecode{to_bgra(decoded), decoded.channels() == 4};
}

// The ASSERT lines leave this helper only, not the calling test. Equal height, width and depth
// must be settled first, since the byte loop walks both buffers with the size of the first.
void expect_same_decode(const DirectDecode& actual, const DirectDecode& expected) {
  EXPECT_EQ(actual.had_alpha, expected.had_alpha);
  ASSERT_EQ(actual.pixels.height(), expected.pixels.height());
  ASSERT_EQ(actual.pixels.width(), expected.pixels.width());
  ASSERT_EQ(actual.pixels.bit_depth(), expected.pixels.bit_depth());
  const std::size_t bytes = actual.pixels.size_bytes();
  if (bytes == 0 || std::memcmp(actual.pixels.data(), expected.pixels.data(), bytes) == 0) return;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (actual.pixels.data()[i] != expected.pixels.data()[i]) {
      // Turns a byte offset into a position: in a 16-bit image 13 pixels wide, byte 27 is sample
      // 13, which is pixel 3, channel 1 (green), in row 0, column 3.
      const std::size_t sample = i / actual.pixels.bytes_per_sample();
      const std::size_t pixel = sample / 4;
      ADD_FAILURE() << "first difference at row " << pixel / actual.pixels.width() << ", column "
                    << pixel % actual.pixels.width() << ", channel " << sample % 4;
      return;
    }
  }
}

// Deterministic varied samples below `limit`.
std::vector<std::uint16_t> noise(std::size_t count, std::uint32_t limit, std::uint32_t seed) {
  std::vector<std::uint16_t> out(count);
  // Unsigned arithmetic wraps at 32 bits, which is well defined, so a seed yields the same
  // sequence on each run.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& value : out) {
    state = state * 1664525u + 1013904223u;
    // The low eight bits of such a generator repeat quickly, so they are dropped. `limit` must not
    // be 0, and 65536 is the largest value that keeps the remainder within 16 bits.
    value = static_cast<std::uint16_t>((state >> 8) % limit);
  }
  return out;
}

std::vector<std::uint8_t> bytes_noise(std::size_t count, std::uint32_t seed) {
  const std::vector<std::uint16_t> wide = noise(count, 256, seed);
  return std::vector<std::uint8_t>(wide.begin(), wide.end());
}

// A photo-like JPEG source: smooth gradients with a little noise, so that
// colour conversion and upsampling work on real variation.
std::vector<std::uint8_t> photo(int width, int height, int components) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint16_t> jitter = noise(static_cast<std::size_t>(width) * height, 24, 5);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int j = jitter[static_cast<std::size_t>(y) * width + x];
      for (int c = 0; c < components; ++c) {
        // Jitter reaches the odd components only, and sums past 255 wrap. With x = 36, width 37, y
        // = 0 and j = 10, component 1 gets 248 * 2 + 10 = 506, stored as 250.
        out.push_back(static_cast<std::uint8_t>((x * 255 / width * (c + 1) + y * 200 / height + j * (c % 2)) % 256));
      }
    }
  }
  return out;
}

std::string codec_file_bytes(const fs::path& path) {
  return test::slurp(path);
}

// Counts the entries of Linux's /proc/self/fd. The directory iterator holds a descriptor of its
// own while it counts, so a single result is one too high and the comparison of two results is
// what means something.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string png_chunk(const char* type, const std::string& data) {
  std::string chunk;
  // The length field covers the data alone, while the checksum below also covers the four type
  // letters. A 13-byte IHDR therefore takes 4 + 4 + 13 + 4 = 25 bytes.
  fixtures::put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  chunk += body;
  fixtures::put_be32(chunk, static_cast<std::uint32_t>(
                                crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

// ---------------------------------------------------------------------------

struct PngLayout {
  const char* name;
  int color_type;
  int bit_depth;
  bool transparency;  // a tRNS chunk (palette entries or a transparent colour)
};

// Fills a spec with one unpacked 16-bit value per sample, whatever the bit depth. The seeds seed,
// seed + 1 and seed + 2 keep indices, palette colours and palette alphas from being the same
// sequence.
fixtures::PngSpec png_layout(const PngLayout& layout, int width, int height, bool interlaced, std::uint32_t seed) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bit_depth = layout.bit_depth;
  spec.color_type = layout.color_type;
  spec.interlaced = interlaced;
  const std::size_t count = static_cast<std::size_t>(width) * height * fixtures::png_channels(layout.color_type);
  const std::uint32_t levels = 1u << layout.bit_depth;
  if (layout.color_type == PNG_COLOR_TYPE_PALETTE) {
    const std::uint32_t entries = std::min<std::uint32_t>(levels, 256);
    const std::vector<std::uint8_t> colours = bytes_noise(entries * 3, seed + 1);
    for (std::uint32_t i = 0; i < entries; ++i) {
      spec.palette.push_back({colours[i * 3], colours[i * 3 + 1], colours[i * 3 + 2]});
    }
    spec.samples = noise(count, entries, seed);
    if (layout.transparency) {
      // Fewer entries than the palette: the rest are opaque.
      const std::vector<std::uint8_t> alphas = bytes_noise(std::max<std::uint32_t>(1, entries / 2), seed + 2);
      spec.transparency.assign(alphas.begin(), alphas.end());
      // Guarantees a fully transparent entry, which the noise alone might not contain; the minimum
      // of one alpha above keeps index 0 valid.
      spec.transparency[0] = 0;
    }
    return spec;
  }
  spec.samples = noise(count, levels, seed);
  if (layout.transparency) {
    // The colour of the first pixel, so that some pixels match it.
    const int channels = fixtures::png_channels(layout.color_type);
    spec.transparent_colour.assign(spec.samples.begin(), spec.samples.begin() + channels);
    // Plants the colour in pixels 0, 5, 10 and so on: for RGB the step is 15 samples. The step is
    // a multiple of the channel count, so a copy of one pixel ends within the samples.
    for (std::size_t i = 0; i < count; i += static_cast<std::size_t>(channels) * 5) {
      std::copy(spec.transparent_colour.begin(), spec.transparent_colour.end(),
                spec.samples.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return spec;
}

TEST(DecodePngBgra, EveryLayoutMatchesOpenCv) {
  TempDir dir;
  const std::vector<PngLayout> layouts = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, false},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false},
      // A grey image's transparent colour is ignored, as OpenCV ignores it.
      {"grey2-trns", PNG_COLOR_TYPE_GRAY, 2, true},
      {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, true},
      {"grey16-trns", PNG_COLOR_TYPE_GRAY, 16, true},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false},
      {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, true},
      {"rgb16-trns", PNG_COLOR_TYPE_RGB, 16, true},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
      {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false},
      {"palette1-trns", PNG_COLOR_TYPE_PALETTE, 1, true},
      {"palette4-trns", PNG_COLOR_TYPE_PALETTE, 4, true},
      {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, true},
  };
  // The seed advances with each file, so the plain and interlaced versions of a layout hold
  // different samples.
  std::uint32_t seed = 1;
  for (const PngLayout& layout : layouts) {
    for (const bool interlaced : {false, true}) {
      const std::string name = std::string(layout.name) + (interlaced ? "-interlaced" : "") + ".png";
      SCOPED_TRACE(name);
      // Odd sizes leave partial Adam7 blocks and partial bytes of packed rows.
      fixtures::write_png(dir / name, png_layout(layout, 13, 11, interlaced, seed++));
      const std::optional<DirectDecode> expected = opencv_direct_decode(dir / name);
      ASSERT_TRUE(expected.has_value());
      const ImageFile file(dir / name);
      const std::optional<DirectDecode> decoded = decode_png_bgra(file);
      ASSERT_TRUE(decoded.has_value());
      expect_same_decode(*decoded, *expected);
      // Depths of 1, 2 and 4 bits come out as 8; 16-bit files keep their depth.
      EXPECT_EQ(decoded->pixels.bit_depth(), layout.bit_depth == 16 ? 16 : 8);
    }
  }
}

TEST(DecodePngBgra, LargeImagesAndStoredOrientation) {
  TempDir dir;
  struct Case {
    const char* name;
    fixtures::PngSpec spec;
  };
  // Big enough for the huge-page allocation of the canonical buffer.
  fixtures::PngSpec large = png_layout({"rgb8", PNG_COLOR_TYPE_RGB, 8, false}, 1201, 1000, false, 7);
  fixtures::PngSpec large16 = png_layout({"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false}, 700, 513, true, 8);
  fixtures::PngSpec turned = png_layout({"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false}, 9, 5, false, 9);
  // Orientation 6 is a quarter turn: if it were applied, the 9 by 5 picture would come out 5 wide
  // and fail the width check.
  turned.exif_orientation = 6;
  const std::vector<Case> cases = {{"large.png", large}, {"large16.png", large16}, {"turned.png", turned}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_png(dir / c.name, c.spec);
    const std::optional<DirectDecode> expected = opencv_direct_decode(dir / c.name);
    ASSERT_TRUE(expected.has_value());
    const ImageFile file(dir / c.name);
    const std::optional<DirectDecode> decoded = decode_png_bgra(file);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->pixels.width(), c.spec.width);  // stored orientation kept
    expect_same_decode(*decoded, *expected);
  }
}

// ---------------------------------------------------------------------------

TEST(DecodeJpegBgra, EveryLayoutMatchesOpenCv) {
  TempDir dir;
  struct Case {
    const char* name;
    int components;
    J_COLOR_SPACE stored;
    bool progressive;
    bool full_chroma;
    // The sizes are not multiples of 8, so the last JPEG blocks of a row and column are only
    // partly used.
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"ycc420", 3, JCS_UNKNOWN, false, false, 37, 29},
      {"ycc444", 3, JCS_UNKNOWN, false, true, 37, 29},
      {"ycc420-progressive", 3, JCS_UNKNOWN, true, false, 37, 29},
      {"stored-rgb", 3, JCS_RGB, false, false, 21, 17},
      {"grey", 1, JCS_UNKNOWN, false, false, 37, 29},
      {"grey-progressive", 1, JCS_UNKNOWN, true, false, 37, 29},
      {"cmyk", 4, JCS_UNKNOWN, false, false, 23, 19},
      {"ycck", 4, JCS_YCCK, false, false, 23, 19},
      {"ycck-progressive", 4, JCS_YCCK, true, false, 23, 19},
      // Big enough for the huge-page allocation of the canonical buffer.
      {"large", 3, JCS_UNKNOWN, false, false, 1203, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::JpegSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.components = c.components;
    spec.samples = photo(c.width, c.height, c.components);
    spec.stored = c.stored;
    spec.progressive = c.progressive;
    spec.full_chroma = c.full_chroma;
    spec.quality = 85;
    const fs::path path = dir / (std::string(c.name) + ".jpg");
    fixtures::write_jpeg(path, spec);
    const std::optional<DirectDecode> expected = opencv_direct_decode(path);
    ASSERT_TRUE(expected.has_value());
    const ImageFile file(path);
    const std::optional<DirectDecode> decoded = decode_jpeg_bgra(file);
    ASSERT_TRUE(decoded.has_value());
    // Holds for CMYK and YCCK too: their fourth component is ink, not alpha.
    EXPECT_FALSE(decoded->had_alpha);
    expect_same_decode(*decoded, *expected);
  }
}

TEST(DecodeJpegBgra, TruncatedScanDecodesLikeOpenCv) {
  TempDir dir;
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    fixtures::JpegSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.samples = photo(64, 48, 3);
    spec.progressive = progressive;
    fixtures::write_jpeg(dir / "whole.jpg", spec);
    const std::string whole = codec_file_bytes(dir / "whole.jpg");
    // Keeps the first two thirds of the bytes, so the headers survive and the scan data stops
    // early. The progressive file loses mainly its later scans, the baseline file its lower rows.
    fixtures::write_bytes(dir / "cut.jpg", whole.substr(0, whole.size() * 2 / 3));
    const std::optional<DirectDecode> expected = opencv_direct_decode(dir / "cut.jpg");
    // libjpeg treats a missing end as a warning and goes on, so a picture is expected here, unlike
    // for the cut PNG files below.
    ASSERT_TRUE(expected.has_value());
    const ImageFile file(dir / "cut.jpg");
    const std::optional<DirectDecode> decoded = decode_jpeg_bgra(file);
    ASSERT_TRUE(decoded.has_value());
    expect_same_decode(*decoded, *expected);
  }
}

// ---------------------------------------------------------------------------

TEST(DirectDecoders, FilesTheLibrariesRefuseGiveNothingAndLeakNothing) {
  TempDir dir;
  fixtures::write_png(dir / "good.png", png_layout({"rgb8", PNG_COLOR_TYPE_RGB, 8, false}, 40, 30, false, 3));
  const std::string png = codec_file_bytes(dir / "good.png");
  // A chunk starts with its four-byte length, so stepping back 4 from the type letters gives the
  // chunk's first byte. Cutting at idat + 40 later keeps 8 bytes of length and type and 32 bytes
  // of compressed data.
  const std::size_t idat = png.find("IDAT") - 4;
  const std::size_t iend = png.find("IEND") - 4;
  std::string bad_crc = png;
  bad_crc[iend - 1] = static_cast<char>(bad_crc[iend - 1] ^ 0x55);  // the last byte of the IDAT CRC
  std::string ihdr;
  fixtures::put_be32(ihdr, 4);
  fixtures::put_be32(ihdr, 4);
  // The explicit length is needed because the literal contains zero bytes, at which a plain
  // conversion would stop.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  const std::string no_inflate = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) +
                                 png_chunk("IDAT", "\x78\x9c\xff\xff\xff\xff") + png_chunk("IEND", "");

  fixtures::JpegSpec two;
  two.width = 16;
  two.height = 16;
  two.components = 2;  // no colour space libjpeg can convert
  two.samples = photo(16, 16, 2);
  fixtures::write_jpeg(dir / "two.jpg", two);

  struct Case {
    const char* name;
    std::string bytes;  // empty: already written
    bool png;
  };
  const std::vector<Case> cases = {
      {"cut-in-pixels.png", png.substr(0, idat + 40), true},
      {"no-end.png", png.substr(0, iend), true},
      {"bad-crc.png", bad_crc, true},
      {"no-inflate.png", no_inflate, true},
      {"two.jpg", "", false},
  };
  // Counted after the fixtures are written and compared after three rounds, so a descriptor lost
  // on an error path would add up.
  const std::size_t descriptors = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.bytes.empty()) fixtures::write_bytes(dir / c.name, c.bytes);
      // OpenCV refuses them too, so the fallback fails as it always has.
      EXPECT_FALSE(opencv_direct_decode(dir / c.name).has_value());
      const ImageFile file(dir / c.name);
      // Damage is reported as an empty optional, not as an exception.
      EXPECT_FALSE((c.png ? decode_png_bgra(file) : decode_jpeg_bgra(file)).has_value());
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(DirectDecoders, DeclaredSizeIsCheckedBeforeAllocating) {
  TempDir dir;
  std::string ihdr;
  // 100000 by 100000 pixels would need 40 GB as 8-bit BGRA, while the file itself stays under a
  // hundred bytes.
  fixtures::put_be32(ihdr, 100000);
  fixtures::put_be32(ihdr, 100000);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  fixtures::write_bytes(dir / "huge.png", "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) +
                                              png_chunk("IDAT", "\x78\x9c\x03\x00") + png_chunk("IEND", ""));
  fixtures::JpegSpec small;
  small.width = 8;
  small.height = 8;
  small.samples.assign(8 * 8 * 3, 50);
  fixtures::write_jpeg(dir / "small.jpg", small);
  std::string jpeg = codec_file_bytes(dir / "small.jpg");
  const std::size_t frame = jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  // After the marker (2 bytes), length (2) and precision (1) come height and width, two bytes
  // each. 0xFDE8 is 65000, below libjpeg's own limit of 65500, so the header still parses and the
  // size check has to refuse it.
  jpeg.replace(frame + 5, 4, std::string("\xfd\xe8\xfd\xe8", 4));
  fixtures::write_bytes(dir / "huge.jpg", jpeg);

  // The files are opened outside EXPECT_THROW, so that the ValueError has to come from the
  // decoders.
  const ImageFile png_file(dir / "huge.png");
  EXPECT_THROW(decode_png_bgra(png_file), ValueError);
  const ImageFile jpeg_file(dir / "huge.jpg");
  EXPECT_THROW(decode_jpeg_bgra(jpeg_file), ValueError);
}

}  // namespace
}  // namespace tessary::image_io
