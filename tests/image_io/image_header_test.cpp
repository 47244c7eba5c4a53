/*
 * Exercises the image header reader by producing small files in a temporary folder, reading each
 * back and comparing the result with hand-stated values. Inputs come from fixture writers, from
 * OpenCV's encoders or from bytes assembled in place. The tests separate three outcomes: a filled
 * header for a readable file, an empty optional for content of no known format, and an exception
 * for a recognised but broken header or a file system failure. Most tests keep their inputs in a
 * table and loop over it, with a trace naming the failing row.
 */
#include "image_io/image_header.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "core/error.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

using fixtures::TempDir;

// The depth is the reported one, not the stored one: the rows below use 8 for 1-bit and 8-bit
// samples and 16 for 10-bit, 12-bit, 16-bit and float samples. The ICC profile has no field here,
// so tests that care about it check it themselves.
struct Expected {
  std::string format;
  std::int64_t width;
  std::int64_t height;
  int bit_depth;
  bool has_alpha;
  bool multiple_frames;
};

// Must return void because ASSERT_TRUE returns from the enclosing function on failure. That exit
// skips the dereferences below, but it leaves only this helper, and the calling test carries on.
void expect_header(const std::optional<ImageHeader>& header, const Expected& expected) {
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->format, expected.format);
  EXPECT_EQ(header->width, expected.width);
  EXPECT_EQ(header->height, expected.height);
  EXPECT_EQ(header->bit_depth, expected.bit_depth);
  EXPECT_EQ(header->has_alpha, expected.has_alpha);
  EXPECT_EQ(header->multiple_frames, expected.multiple_frames);
}

std::string read_file(const fixtures::fs::path& path) {
  return test::slurp(path);
}

fixtures::PngSpec png(int width, int height, int bit_depth, int color_type) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bit_depth = bit_depth;
  spec.color_type = color_type;
  // One entry per sample whatever the bit depth, so a 5 by 3 RGB image gets 45. The value 1 fits
  // even 1-bit grey.
  spec.samples.assign(static_cast<std::size_t>(width * height * fixtures::png_channels(color_type)), 1);
  // Two entries are the minimum here, since every sample is 1 and so selects the second colour.
  if (color_type == PNG_COLOR_TYPE_PALETTE) spec.palette = {{255, 0, 0}, {0, 255, 0}};
  return spec;
}

TEST(ImageHeader, PngVariants) {
  TempDir dir;
  struct Case {
    const char* name;
    fixtures::PngSpec spec;
    Expected expected;
  };
  auto palette_with_transparency = png(3, 2, 8, PNG_COLOR_TYPE_PALETTE);
  palette_with_transparency.transparency = {0};
  auto apng = png(2, 2, 8, PNG_COLOR_TYPE_RGB);
  apng.animation_frames = 3;
  // Carries animation data yet holds one frame, so it is expected to count as a still image; the
  // three-frame file above is the contrast.
  auto single_frame_apng = png(2, 2, 8, PNG_COLOR_TYPE_RGB);
  single_frame_apng.animation_frames = 1;
  const std::vector<Case> cases = {
      {"rgb8", png(5, 3, 8, PNG_COLOR_TYPE_RGB), {"PNG", 5, 3, 8, false, false}},
      {"rgba16", png(2, 7, 16, PNG_COLOR_TYPE_RGB_ALPHA), {"PNG", 2, 7, 16, true, false}},
      {"grey16", png(4, 4, 16, PNG_COLOR_TYPE_GRAY), {"PNG", 4, 4, 16, false, false}},
      {"grey-alpha8", png(4, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA), {"PNG", 4, 1, 8, true, false}},
      {"grey1", png(9, 2, 1, PNG_COLOR_TYPE_GRAY), {"PNG", 9, 2, 8, false, false}},
      // Palette transparency is not an alpha band.
      {"palette-trns", palette_with_transparency, {"PNG", 3, 2, 8, false, false}},
      {"apng", apng, {"PNG", 2, 2, 8, false, true}},
      {"apng-one-frame", single_frame_apng, {"PNG", 2, 2, 8, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".png");
    fixtures::write_png(path, c.spec);
    const auto header = read_image_header(path);
    expect_header(header, c.expected);
    // No spec in this table sets a profile, so the field has to be absent, not present and empty.
    EXPECT_FALSE(header->icc_profile.has_value());
  }
}

TEST(ImageHeader, EmbeddedProfilesAreKeptByteForByte) {
  TempDir dir;
  // ICC colour space signatures are four characters long, hence the trailing space. The grey
  // profile goes with the grey PNG so that profile and pixel type agree.
  const std::string rgb_profile = fixtures::icc_profile("RGB ", 11);
  const std::string grey_profile = fixtures::icc_profile("GRAY", 12);
  struct Case {
    const char* name;
    std::function<void(const fixtures::fs::path&)> write;
    std::string profile;
  };
  // Each row carries its own writer because every format embeds a profile differently. The lambdas
  // capture the profile strings by reference, which works because both outlive the loop that calls
  // them.
  const std::vector<Case> cases = {
      {"png",
       [&](const auto& path) {
         auto spec = png(2, 2, 8, PNG_COLOR_TYPE_RGB);
         spec.icc = rgb_profile;
         fixtures::write_png(path, spec);
       },
       rgb_profile},
      {"grey-png",
       [&](const auto& path) {
         auto spec = png(2, 2, 16, PNG_COLOR_TYPE_GRAY);
         spec.icc = grey_profile;
         fixtures::write_png(path, spec);
       },
       grey_profile},
      {"jpeg",
       [&](const auto& path) {
         fixtures::JpegSpec spec;
         spec.width = 8;
         spec.height = 8;
         spec.samples.assign(8 * 8 * 3, 90);
         spec.icc = rgb_profile;
         fixtures::write_jpeg(path, spec);
       },
       rgb_profile},
      {"tiff",
       [&](const auto& path) {
         fixtures::TiffSpec spec;
         spec.width = 3;
         spec.height = 2;
         spec.icc = rgb_profile;
         fixtures::write_tiff(path, spec);
       },
       rgb_profile},
      {"webp",
       [&](const auto& path) {
         // Four pixels of four bytes each make the 16 bytes.
         const std::string simple = fixtures::webp_lossless(2, 2, std::vector<std::uint8_t>(16, 200));
         // The file is put together chunk by chunk: an extended header whose flag announces a
         // profile, then the ICCP chunk, then the image data. The WebP container requires the
         // profile to come before the image data.
         const std::string file =
             fixtures::riff_webp(fixtures::vp8x_chunk(fixtures::WEBP_ICC_FLAG, 2, 2) +
                                 fixtures::riff_chunk("ICCP", rgb_profile) + fixtures::webp_image_chunk(simple));
         fixtures::write_bytes(path, file);
       },
       rgb_profile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names have no extension, so the format has to be found from the content.
    const auto path = dir / c.name;
    c.write(path);
    const auto header = read_image_header(path);
    ASSERT_TRUE(header.has_value());
    ASSERT_TRUE(header->icc_profile.has_value());
    EXPECT_EQ(*header->icc_profile, c.profile);
    // The same file's bytes in memory read alike.
    const auto from_bytes = read_image_header_from_bytes(read_file(path));
    ASSERT_TRUE(from_bytes.has_value());
    EXPECT_EQ(from_bytes->format, header->format);
    EXPECT_EQ(from_bytes->width, header->width);
    EXPECT_EQ(from_bytes->icc_profile, header->icc_profile);
  }
}

TEST(ImageHeader, JpegSize) {
  TempDir dir;
  fixtures::JpegSpec spec;
  // Width and height differ so that swapping them would fail the test.
  spec.width = 9;
  spec.height = 5;
  spec.samples.assign(9 * 5 * 3, 10);
  fixtures::write_jpeg(dir / "a.jpg", spec);
  expect_header(read_image_header(dir / "a.jpg"), {"JPEG", 9, 5, 8, false, false});
}

TEST(ImageHeader, GifCanvasAndFrames) {
  TempDir dir;
  const std::vector<GifColorType> colours = {{0, 0, 0}, {255, 255, 255}};
  fixtures::GifFrame frame;
  frame.width = 2;
  frame.height = 2;
  frame.indices = {0, 1, 1, 0};
  // The 2 by 2 frame is smaller than the 6 by 4 logical screen, and the screen size is what the
  // header must report.
  fixtures::write_gif(dir / "still.gif", 6, 4, colours, {frame});
  expect_header(read_image_header(dir / "still.gif"), {"GIF", 6, 4, 8, false, false});

  fixtures::write_gif(dir / "animated.gif", 6, 4, colours, {frame, frame, frame});
  expect_header(read_image_header(dir / "animated.gif"), {"GIF", 6, 4, 8, false, true});

  // A first frame reaching beyond the logical screen enlarges the canvas.
  fixtures::GifFrame outside = frame;
  // The frame spans columns 5 to 6 and rows 1 to 2, so the canvas needs 5 + 2 = 7 columns and 1 +
  // 2 = 3 rows although the screen is declared as 6 by 2.
  outside.left = 5;
  outside.top = 1;
  fixtures::write_gif(dir / "outside.gif", 6, 2, colours, {outside});
  expect_header(read_image_header(dir / "outside.gif"), {"GIF", 7, 3, 8, false, false});
}

TEST(ImageHeader, WebpStillAndAnimated) {
  TempDir dir;
  std::vector<std::uint8_t> opaque(3 * 2 * 4, 255);
  std::vector<std::uint8_t> translucent = opaque;
  // Byte 3 is the alpha of the first pixel. A single pixel that is not fully opaque is enough for
  // the file to be reported as having alpha.
  translucent[3] = 10;
  const std::string opaque_file = fixtures::webp_lossless(3, 2, opaque);
  const std::string translucent_file = fixtures::webp_lossless(3, 2, translucent);
  struct Case {
    const char* name;
    std::string bytes;
    Expected expected;
  };
  // An animation with one frame is expected to read as a still image, as with GIF and PNG.
  const std::vector<Case> cases = {
      {"opaque", opaque_file, {"WEBP", 3, 2, 8, false, false}},
      {"translucent", translucent_file, {"WEBP", 3, 2, 8, true, false}},
      {"animated",
       fixtures::webp_animation(3, 2, {translucent_file, opaque_file}, true),
       {"WEBP", 3, 2, 8, true, true}},
      {"one-frame-animation", fixtures::webp_animation(3, 2, {opaque_file}, false), {"WEBP", 3, 2, 8, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_bytes(dir / c.name, c.bytes);
    expect_header(read_image_header(dir / c.name), c.expected);
  }
}

TEST(ImageHeader, TiffVariants) {
  TempDir dir;
  struct Case {
    const char* name;
    fixtures::TiffSpec spec;
    Expected expected;
  };
  // Extra samples are those beyond the photometric's own: RGB with four samples has one, and its
  // declared type decides alpha. Unassociated alpha counts, while an unspecified fourth sample
  // does not.
  auto tiff = [](int samples, int bits, int format, int photometric, std::vector<std::uint16_t> extra, int pages) {
    fixtures::TiffSpec spec;
    spec.width = 4;
    spec.height = 3;
    spec.samples = samples;
    spec.bits = bits;
    spec.sample_format = format;
    spec.photometric = photometric;
    spec.extra_samples = std::move(extra);
    spec.pages = pages;
    return spec;
  };
  const std::vector<Case> cases = {
      {"rgb8", tiff(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, {}, 1), {"TIFF", 4, 3, 8, false, false}},
      {"rgb16", tiff(3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, {}, 1), {"TIFF", 4, 3, 16, false, false}},
      {"rgba8",
       tiff(4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, 1),
       {"TIFF", 4, 3, 8, true, false}},
      {"rgbx8",
       tiff(4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNSPECIFIED}, 1),
       {"TIFF", 4, 3, 8, false, false}},
      {"grey-float", tiff(1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, {}, 1), {"TIFF", 4, 3, 16, false, false}},
      {"bilevel", tiff(1, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, {}, 1), {"TIFF", 4, 3, 8, false, false}},
      {"pages", tiff(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, {}, 3), {"TIFF", 4, 3, 8, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_tiff(dir / c.name, c.spec);
    expect_header(read_image_header(dir / c.name), c.expected);
  }
}

TEST(ImageHeader, FormatsWrittenByOpenCv) {
  TempDir dir;
  // OpenCV takes rows before columns, so this is 48 wide and 64 high, as the expected values
  // state.
  const cv::Mat colour(64, 48, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat colour16;
  // Scaling by 256 turns 10, 20 and 30 into 2560, 5120 and 7680, which fit in 16 bits.
  colour.convertTo(colour16, CV_16UC3, 256);
  cv::Mat colour_float;
  colour.convertTo(colour_float, CV_32FC3, 1.0 / 255);
  const cv::Mat grey16(64, 48, CV_16UC1, cv::Scalar(1000));
  const cv::Mat bgra(64, 48, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  struct Case {
    const char* name;
    cv::Mat image;
    Expected expected;
  };
  // The extension matters here because imwrite picks its encoder from it. The reported format can
  // be broader than the extension: a .pgm file is expected as PPM.
  const std::vector<Case> cases = {
      {"a.bmp", colour, {"BMP", 48, 64, 8, false, false}},
      {"a.ppm", colour, {"PPM", 48, 64, 8, false, false}},
      {"a.pgm", grey16, {"PPM", 48, 64, 16, false, false}},
      {"a.pam", bgra, {"PAM", 48, 64, 8, true, false}},
      {"a.pfm", colour_float, {"PFM", 48, 64, 16, false, false}},
      {"a.hdr", colour_float, {"HDR", 48, 64, 16, false, false}},
      {"a.ras", colour, {"SUN", 48, 64, 8, false, false}},
      {"a.jp2", colour, {"JPEG2000", 48, 64, 8, false, false}},
      {"b.jp2", colour16, {"JPEG2000", 48, 64, 16, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cv::imwrite((dir / c.name).string(), c.image));
    expect_header(read_image_header(dir / c.name), c.expected);
  }
}

TEST(ImageHeader, HandWrittenHeaders) {
  TempDir dir;
  // A 14-byte file header, a 108-byte V4 information header and one 4-byte pixel, 126 bytes in
  // all, with the pixel data starting at offset 122.
  std::string bmp_v4("BM", 2);
  fixtures::put_le32(bmp_v4, 14 + 108 + 4);
  fixtures::put_le32(bmp_v4, 0);
  fixtures::put_le32(bmp_v4, 14 + 108);
  fixtures::put_le32(bmp_v4, 108);
  fixtures::put_le32(bmp_v4, 1);
  // A negative height marks rows stored from the top down; the reader must report its magnitude,
  // 1.
  fixtures::put_le32(bmp_v4, static_cast<std::uint32_t>(-1));  // top-down
  fixtures::put_le16(bmp_v4, 1);
  fixtures::put_le16(bmp_v4, 32);
  fixtures::put_le32(bmp_v4, 3);  // BI_BITFIELDS
  // Skips five 4-byte fields (image size, two resolutions, two colour counts) so that the channel
  // masks land at their place in the header.
  bmp_v4.append(20, '\0');
  // Red, green, blue and alpha masks in that order. The non-zero alpha mask is what makes the
  // expected alpha flag true.
  for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) fixtures::put_le32(bmp_v4, mask);
  // 70 bytes are written by now, so this adds 52 zeros to reach the pixel offset of 122.
  bmp_v4.append(14 + 108 - bmp_v4.size(), '\0');
  bmp_v4.append(4, '\x7f');

  // The explicit length keeps the zero bytes, at which a plain literal conversion would stop.
  std::string exr("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
  // Appends one EXR attribute: name and type each ended by a null, then the little-endian value
  // size, then the value.
  auto attribute = [&](const std::string& name, const std::string& type, const std::string& value) {
    exr += name;
    exr.push_back('\0');
    exr += type;
    exr.push_back('\0');
    fixtures::put_le32(exr, static_cast<std::uint32_t>(value.size()));
    exr += value;
  };
  std::string channels;
  // Each channel entry is a null-terminated name followed by 16 bytes of settings, left at zero.
  // The channel named A gives the expected alpha.
  for (const char* name : {"A", "B", "G", "R"}) {
    channels += name;
    channels.push_back('\0');
    channels.append(16, '\0');
  }
  // An empty name ends the channel list; the single null after the last attribute ends the whole
  // header in the same way.
  channels.push_back('\0');
  attribute("channels", "chlist", channels);
  std::string window;
  // The corners are inclusive: x runs from 10 to 109 and y from 20 to 69, giving 109 - 10 + 1 =
  // 100 by 69 - 20 + 1 = 50.
  for (std::uint32_t v : {10u, 20u, 109u, 69u}) fixtures::put_le32(window, v);
  attribute("dataWindow", "box2i", window);
  exr.push_back('\0');

  std::string j2k("\xff\x4f\xff\x51", 4);
  j2k += std::string("\x00\x2f\x00\x00", 4);
  // The image size is the extent minus the offset: 300 - 100 = 200 wide and 200 - 50 = 150 high.
  fixtures::put_be32(j2k, 300);  // Xsiz
  fixtures::put_be32(j2k, 200);  // Ysiz
  fixtures::put_be32(j2k, 100);  // XOsiz
  fixtures::put_be32(j2k, 50);   // YOsiz
  j2k.append(16, '\0');
  // Each component takes three bytes, the first holding the depth minus one, so 0x0b means 12
  // bits, reported as 16. The second component is expected to count as alpha.
  j2k += std::string("\x00\x02\x0b\x01\x01\x0b\x01\x01", 8);  // two 12-bit components

  struct Case {
    const char* name;
    std::string bytes;
    Expected expected;
  };
  // Apart from the BMP, these inputs stop where the header does, so reading must succeed without
  // pixel data. The PGM row places comments between and after its numbers, and its maximum of
  // 65535 gives depth 16.
  const std::vector<Case> cases = {
      {"bmp-v4-alpha", bmp_v4, {"BMP", 1, 1, 8, true, false}},
      {"pgm-comments", "P5\n# a comment\n 7 # another\n3\n65535\n", {"PPM", 7, 3, 16, false, false}},
      {"pbm", "P4 16 2\n", {"PPM", 16, 2, 8, false, false}},
      {"pam-grey-alpha",
       "P7\nWIDTH 5\nHEIGHT 6\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
       {"PAM", 5, 6, 8, true, false}},
      {"pfm-grey", "Pf\n3 2\n-1.0\n", {"PFM", 3, 2, 16, false, false}},
      {"hdr-rotated", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n+X 30 -Y 40\n", {"HDR", 30, 40, 16, false, false}},
      {"exr", exr, {"EXR", 100, 50, 16, true, false}},
      {"j2k", j2k, {"JPEG2000", 200, 150, 16, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_bytes(dir / c.name, c.bytes);
    expect_header(read_image_header(dir / c.name), c.expected);
  }
}

TEST(ImageHeader, Heif) {
  TempDir dir;
  fixtures::HeifSpec spec;
  spec.icc = fixtures::icc_profile("RGB ", 21);
  // Encoding depends on how libheif was built, so a failed first write skips the test. Once it has
  // worked, the next file is required to be written.
  if (!fixtures::write_heif(dir / "a.heic", spec)) GTEST_SKIP() << "libheif has no HEVC encoder here";
  auto header = read_image_header(dir / "a.heic");
  expect_header(header, {"HEIF", 16, 16, 8, false, false});
  ASSERT_TRUE(header->icc_profile.has_value());
  EXPECT_EQ(*header->icc_profile, spec.icc);

  fixtures::HeifSpec pair;
  pair.alpha = true;
  pair.images = 2;
  ASSERT_TRUE(fixtures::write_heif(dir / "pair.heic", pair));
  expect_header(read_image_header(dir / "pair.heic"), {"HEIF", 16, 16, 8, true, true});

  fixtures::HeifSpec deep;
  deep.bits = 10;
  // 1000 lies above the 8-bit limit of 255 but within the 10-bit limit of 1023.
  deep.rgba[0] = 1000;
  // An encoder may handle 8 bits but not 10, so a failed write here drops only this check.
  if (fixtures::write_heif(dir / "deep.heic", deep)) {
    expect_header(read_image_header(dir / "deep.heic"), {"HEIF", 16, 16, 16, false, false});
  }
}

TEST(ImageHeader, UnknownFilesAreNotRecognised) {
  TempDir dir;
  // Covers an empty file, plain text, a Netpbm-like start with an unknown digit, and 16 zero
  // bytes. These must give an empty result, not an exception.
  for (const std::string& bytes : {std::string(), std::string("hello, world\n"), std::string("P9 1 1\n"),
                                   std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)}) {
    fixtures::write_bytes(dir / "file", bytes);
    EXPECT_FALSE(read_image_header(dir / "file").has_value()) << bytes;
    EXPECT_FALSE(read_image_header_from_bytes(bytes).has_value()) << bytes;
  }
}

TEST(ImageHeader, DamagedHeadersRaise) {
  TempDir dir;
  // Each input opens with a real signature, so the format is recognised before the fault is met.
  // The PNG stops before its IHDR data, the TIFF points to a directory at 65535 in an 8-byte file,
  // the PPM has letters where its width belongs, and the PAM lacks ENDHDR.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)},
      {"jpeg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10)},
      {"gif", "GIF89a\x01"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8X", 16)},
      {"tiff", std::string("II*\0\xff\xff\0\0", 8)},
      {"bmp", "BM\x01\x02"},
      {"ppm", "P6\nabc def\n255\n"},
      {"pam", "P7\nWIDTH 2\n"},
      {"hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n"},
      {"sun", "\x59\xa6\x6a\x95\x00"},
      {"exr", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    fixtures::write_bytes(dir / name, bytes);
    EXPECT_THROW(read_image_header(dir / name), RuntimeError);
    EXPECT_THROW(read_image_header_from_bytes(bytes), RuntimeError);
  }
}

TEST(ImageHeader, FileSystemErrors) {
  TempDir dir;
  EXPECT_THROW(read_image_header(dir / "missing.png"), FileNotFoundError);
  // Written as try and catch because the caught error is inspected: its kind must be exactly
  // OSError, so a more specific kind for a folder would fail.
  try {
    read_image_header(dir.path());
    FAIL() << "a folder was read";
  } catch (const OSError& error) {
    EXPECT_STREQ(error.kind(), "OSError");
  }
}

}  // namespace
}  // namespace tessary::image_io
