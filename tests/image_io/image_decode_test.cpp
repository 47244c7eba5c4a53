/*
 * Checks read_source, the size limit, JPEG previews and row bands, and source_image_metadata.
 * Fixture writers or OpenCV put files of many formats into a TempDir; the decoded canonical BGRA
 * array is then compared with hand-written pixels, with the samples given to the writer, or with
 * OpenCV's own decode. Error texts are checked through message_of, which turns an exception into
 * one line. The metadata tests share one memory of answers keyed by path, size and time, so they
 * work on paths in directories of their own.
 */
#include "image_io/image_decode.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "core/error.hpp"
#include "image_io/image_export.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

using fixtures::TempDir;
namespace fs = std::filesystem;

// read_source must give this text word for word for an animation or a file of several pages;
// message_of puts the error kind in front.
const char* const MULTIPLE_FRAMES =
    "This image contains multiple frames or pages. Choose a single still image, or import the animation as video.";

// Widens the samples of either depth to int, in B, G, R, A order, so one list type serves 8 and 16
// bits. In a picture 3 wide, pixel (1, 2) starts at sample (1 * 3 + 2) * 4 = 20. The position is
// not range-checked.
std::vector<int> pixel_at(const PixelArray& pixels, int y, int x) {
  std::vector<int> out;
  for (int c = 0; c < 4; ++c) {
    const std::size_t at = (static_cast<std::size_t>(y) * pixels.width() + x) * 4 + c;
    out.push_back(pixels.bit_depth() == 16 ? pixels.data16()[at] : pixels.data()[at]);
  }
  return out;
}

// A tolerance of 0 makes this an exact compare, as for the lossless formats. The length check
// comes first because the loop indexes both lists.
void expect_near(const std::vector<int>& actual, const std::vector<int>& expected, int tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
  }
}

// Turns the outcome into one comparable line, such as "ValueError: " and the message. Exceptions
// outside the Error family pass through and fail the test with their own text.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
  return "no error";
}

// Repeats one pixel over the whole picture; `pixel` holds one value per channel, or an index for
// palette types. An empty pixel leaves the samples empty for the caller to fill.
fixtures::PngSpec png(int width, int height, int bit_depth, int color_type, std::vector<std::uint16_t> pixel) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bit_depth = bit_depth;
  spec.color_type = color_type;
  for (int i = 0; i < width * height; ++i) spec.samples.insert(spec.samples.end(), pixel.begin(), pixel.end());
  return spec;
}

// The length counts the data alone, the checksum the type letters as well, so empty data still
// gives a complete 12-byte chunk, as IEND needs.
std::string decode_png_chunk(const char* type, const std::string& data) {
  std::string chunk;
  fixtures::put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  chunk += body;
  fixtures::put_be32(chunk, static_cast<std::uint32_t>(
                                crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

// A PNG file that declares width x height RGB pixels but carries almost none.
std::string png_declaring(std::uint32_t width, std::uint32_t height, const std::string& idat = "\x78\x9c\x03\x00") {
  // The checksums are right throughout, so a reader fails on the declared size or on the pixel
  // data, not on a damaged chunk.
  std::string ihdr;
  fixtures::put_be32(ihdr, width);
  fixtures::put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + decode_png_chunk("IHDR", ihdr) + decode_png_chunk("IDAT", idat) +
         decode_png_chunk("IEND", "");
}

// The caller supplies the megapixel text, so the tests state the rounding themselves and do not
// repeat the formula under test.
std::string size_message(const std::string& size, const std::string& megapixels) {
  return "ValueError: The image is " + size + " pixels (" + megapixels +
         " megapixels), above Kiv's 500-megapixel safety limit. Lower the output scale and try again.";
}

// ---------------------------------------------------------------------------

TEST(ValidateSupportedImageSize, LimitAndMessage) {
  struct Case {
    std::int64_t width;
    std::int64_t height;
    const char* megapixels;  // nullptr: accepted
  };
  // The limit of 500,000,000 is inclusive: 25000 * 20000 passes, and 25000 * 20001 = 500,025,000
  // fails although it prints as 500.0. 22361 squared is 500,014,321. A zero width passes with the
  // largest height, since the product is 0.
  const std::vector<Case> cases = {
      {25000, 20000, nullptr},     {1, 500'000'000, nullptr}, {0, std::numeric_limits<std::int64_t>::max(), nullptr},
      {25000, 20001, "500.0"},     {1, 500'000'001, "500.0"}, {22361, 22361, "500.0"},
      {100000, 100000, "10000.0"}, {30000, 30000, "900.0"},
  };
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    const std::string got = message_of([&] { validate_supported_image_size(c.width, c.height); });
    if (c.megapixels == nullptr) {
      EXPECT_EQ(got, "no error");
    } else {
      EXPECT_EQ(got, size_message(size, c.megapixels));
    }
  }
  // A product beyond 64 bits is still refused.
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // Multiplying the two as signed 64-bit integers would overflow, so the check has to notice this
  // size without relying on the plain product.
  EXPECT_THROW(validate_supported_image_size(largest, largest), ValueError);
  EXPECT_EQ(IMAGE_DECOMPRESSION_GUARD_PIXELS, 250'000'000);
}

// ---------------------------------------------------------------------------

TEST(ReadSource, PngLayoutsBecomeCanonicalBgra) {
  TempDir dir;
  struct Case {
    const char* name;
    fixtures::PngSpec spec;
    int bit_depth;
    bool had_alpha;
    std::vector<int> pixel;
  };
  auto palette = png(3, 2, 8, PNG_COLOR_TYPE_PALETTE, {1});
  palette.palette = {{255, 0, 0}, {0, 255, 0}};
  auto palette_transparent = palette;
  // Six samples for 3 by 2 pixels, now index 0 with alpha 0. The expected pixel keeps the red
  // colour, {0, 0, 255, 0}: transparency does not clear it.
  palette_transparent.samples.assign(6, 0);
  palette_transparent.transparency = {0};
  // Grey values are copied to three channels, and a missing alpha becomes the depth's maximum, 255
  // or 65535. grey1 scales 1 to 255, and its width of 9 makes a row spill into a second byte. In
  // rgb16 the stored order 100, 20000, 65535 comes back reversed as B, G, R.
  const std::vector<Case> cases = {
      {"grey8", png(3, 2, 8, PNG_COLOR_TYPE_GRAY, {77}), 8, false, {77, 77, 77, 255}},
      {"grey16", png(3, 2, 16, PNG_COLOR_TYPE_GRAY, {40000}), 16, false, {40000, 40000, 40000, 65535}},
      {"grey1", png(9, 2, 1, PNG_COLOR_TYPE_GRAY, {1}), 8, false, {255, 255, 255, 255}},
      {"grey-alpha8", png(3, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {50, 128}), 8, true, {50, 50, 50, 128}},
      {"rgb8", png(3, 2, 8, PNG_COLOR_TYPE_RGB, {10, 20, 30}), 8, false, {30, 20, 10, 255}},
      {"rgb16", png(3, 2, 16, PNG_COLOR_TYPE_RGB, {100, 20000, 65535}), 16, false, {65535, 20000, 100, 65535}},
      {"rgba16", png(3, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA, {1000, 2000, 3000, 4000}), 16, true, {3000, 2000, 1000, 4000}},
      {"palette", palette, 8, false, {0, 255, 0, 255}},
      {"palette-transparent", palette_transparent, 8, true, {0, 0, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".png");
    fixtures::write_png(path, c.spec);
    const DecodedSource decoded = read_source(path);
    EXPECT_EQ(decoded.pixels.height(), c.spec.height);
    EXPECT_EQ(decoded.pixels.width(), c.spec.width);
    EXPECT_EQ(decoded.pixels.bit_depth(), c.bit_depth);
    EXPECT_EQ(decoded.had_alpha, c.had_alpha);
    EXPECT_EQ(decoded.color_space, "srgb");
    EXPECT_FALSE(decoded.icc_profile.has_value());
    EXPECT_EQ(pixel_at(decoded.pixels, 0, 0), c.pixel);
    // The last pixel would show a wrong row stride or a badly unpacked row end.
    EXPECT_EQ(pixel_at(decoded.pixels, c.spec.height - 1, c.spec.width - 1), c.pixel);
  }
}

TEST(ReadSource, OtherFormatsThroughOpenCv) {
  TempDir dir;
  // cv::Mat takes rows before columns, so the picture is 64 high and 48 wide, and a Scalar is in
  // B, G, R, A order like the expected pixels.
  const cv::Mat colour(64, 48, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat grey16(64, 48, CV_16UC1, cv::Scalar(1000));
  const cv::Mat bgra(64, 48, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  // One value below the range, one inside and one above: they become 0, 32767 (0.5 * 65535 =
  // 32767.5, cut off) and 65535.
  cv::Mat floats(64, 48, CV_32FC3, cv::Scalar(-0.5, 0.5, 2.0));
  struct Case {
    const char* name;
    cv::Mat image;
    int bit_depth;
    bool had_alpha;
    std::vector<int> pixel;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"a.bmp", colour, 8, false, {10, 20, 30, 255}, 0},
      {"a.ppm", colour, 8, false, {10, 20, 30, 255}, 0},
      {"a.pgm", grey16, 16, false, {1000, 1000, 1000, 65535}, 0},
      {"a.pam", bgra, 8, true, {1, 2, 3, 4}, 0},
      {"a.ras", colour, 8, false, {10, 20, 30, 255}, 0},
      {"a.jp2", colour, 8, false, {10, 20, 30, 255}, 2},
      {"a.webp", bgra, 8, true, {1, 2, 3, 4}, 0},
      // Floats are clipped to 0..1 and scaled to 16 bits.
      {"a.pfm", floats, 16, false, {0, 32767, 65535, 65535}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> parameters;
    // A WebP quality above 100 selects lossless coding, which the tolerance of 0 needs.
    if (std::string(c.name) == "a.webp") parameters = {cv::IMWRITE_WEBP_QUALITY, 101};
    // Names the fourth channel as alpha in the PAM header.
    if (std::string(c.name) == "a.pam") parameters = {cv::IMWRITE_PAM_TUPLETYPE, cv::IMWRITE_PAM_FORMAT_RGB_ALPHA};
    ASSERT_TRUE(cv::imwrite((dir / c.name).string(), c.image, parameters));
    const DecodedSource decoded = read_source(dir / c.name);
    EXPECT_EQ(decoded.pixels.height(), 64);
    EXPECT_EQ(decoded.pixels.width(), 48);
    EXPECT_EQ(decoded.pixels.bit_depth(), c.bit_depth);
    EXPECT_EQ(decoded.had_alpha, c.had_alpha);
    expect_near(pixel_at(decoded.pixels, 5, 7), c.pixel, c.tolerance);
  }
}

TEST(ReadSource, ProfilesAreReturnedWithThePixels) {
  TempDir dir;
  // The same profile goes into three containers that store it differently: compressed in PNG, as a
  // tag in TIFF, in marker segments in JPEG. It has to come back byte for byte from each.
  const std::string profile = fixtures::icc_profile("RGB ", 31);
  auto spec = png(2, 2, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3});
  spec.icc = profile;
  fixtures::write_png(dir / "a.png", spec);
  fixtures::TiffSpec tiff;
  tiff.width = 2;
  tiff.height = 2;
  tiff.icc = profile;
  fixtures::write_tiff(dir / "a.tif", tiff);
  fixtures::JpegSpec jpeg;
  jpeg.width = 8;
  jpeg.height = 8;
  jpeg.samples.assign(8 * 8 * 3, 128);
  jpeg.icc = profile;
  fixtures::write_jpeg(dir / "a.jpg", jpeg);
  for (const char* name : {"a.png", "a.tif", "a.jpg"}) {
    SCOPED_TRACE(name);
    const DecodedSource decoded = read_source(dir / name);
    ASSERT_TRUE(decoded.icc_profile.has_value());
    EXPECT_EQ(*decoded.icc_profile, profile);
  }
}

TEST(ReadSource, JpegKeepsItsStoredOrientation) {
  TempDir dir;
  fixtures::JpegSpec spec;
  spec.width = 16;
  spec.height = 8;
  // Orientation 6 asks a viewer for a quarter turn; read_source must ignore it, so the size stays
  // 16 by 8 and red stays on the left.
  spec.exif_orientation = 6;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool left = x < 8;
      spec.samples.insert(spec.samples.end(), {std::uint8_t(left ? 240 : 0), 0, std::uint8_t(left ? 0 : 240)});
    }
  }
  fixtures::write_jpeg(dir / "rotated.jpg", spec);
  const DecodedSource decoded = read_source(dir / "rotated.jpg");
  ASSERT_EQ(decoded.pixels.height(), 8);
  ASSERT_EQ(decoded.pixels.width(), 16);
  // Columns 1 and 14 lie away from the edge at column 8, where JPEG compression blurs the two
  // colours; the tolerance of 12 covers the remaining loss.
  expect_near(pixel_at(decoded.pixels, 4, 1), {0, 0, 240, 255}, 12);   // red on the left
  expect_near(pixel_at(decoded.pixels, 4, 14), {240, 0, 0, 255}, 12);  // blue on the right
}

// What the OpenCV decode followed by to_bgra gives for a file: read_source
// must give exactly these samples for PNG and JPEG, whichever decoder it uses.
struct Reference {
  PixelArray pixels;
  bool had_alpha = false;
};

// An Adam7 palette image of 2-bit indices whose first two colours are
// translucent.
fixtures::PngSpec interlaced_palette(int width, int height) {
  fixtures::PngSpec palette;
  palette.width = width;
  palette.height = height;
  palette.bit_depth = 2;
  palette.color_type = PNG_COLOR_TYPE_PALETTE;
  // Walks the indices in the order 0, 3, 2, 1 over and over, so the four entries are all used.
  for (int i = 0; i < width * height; ++i) palette.samples.push_back(static_cast<std::uint16_t>((i * 7) % 4));
  palette.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 99, 199}};
  // Two alphas for four colours: PNG treats the entries beyond the list as opaque.
  palette.transparency = {0, 128};
  palette.interlaced = true;
  return palette;
}

Reference opencv_reference(const fs::path& path) {
  // As in read_source, the stored orientation of a PNG or JPEG is kept, because IMREAD_UNCHANGED
  // does not apply EXIF.
  const cv::Mat decoded = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  // Throws instead of giving an empty result, so a fixture that OpenCV cannot read fails the test
  // with the path in the message.
  if (decoded.empty()) throw std::runtime_error("OpenCV cannot decode " + path.string());
  return Reference{to_bgra(decoded), decoded.channels() == 4};
}

// The dimensions and depth must agree before memcmp, which reads both buffers with the decoded
// size. A mismatch is reported without its position, unlike in expect_pixels.
void expect_same(const DecodedSource& decoded, const Reference& expected) {
  EXPECT_EQ(decoded.had_alpha, expected.had_alpha);
  ASSERT_EQ(decoded.pixels.height(), expected.pixels.height());
  ASSERT_EQ(decoded.pixels.width(), expected.pixels.width());
  ASSERT_EQ(decoded.pixels.bit_depth(), expected.pixels.bit_depth());
  EXPECT_EQ(std::memcmp(decoded.pixels.data(), expected.pixels.data(), decoded.pixels.size_bytes()), 0);
}

TEST(ReadSource, EveryExifOrientationKeepsTheStoredPixels) {
  TempDir dir;
  // Asymmetric content, so that any turn or mirror would show.
  const int width = 24, height = 16;
  std::vector<std::uint8_t> rgb, grey;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgb.insert(rgb.end(), {std::uint8_t(x * 10), std::uint8_t(y * 15), std::uint8_t((x + 2 * y) * 4)});
      grey.push_back(std::uint8_t(x * 9 + y * 2));
    }
  }
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string n = std::to_string(orientation);
    fixtures::JpegSpec colour;
    colour.width = width;
    colour.height = height;
    colour.samples = rgb;
    colour.exif_orientation = orientation;
    fixtures::write_jpeg(dir / ("colour" + n + ".jpg"), colour);
    fixtures::JpegSpec mono = colour;
    mono.components = 1;
    mono.samples = grey;
    fixtures::write_jpeg(dir / ("grey" + n + ".jpg"), mono);
    fixtures::PngSpec png8;
    png8.width = width;
    png8.height = height;
    png8.samples.assign(rgb.begin(), rgb.end());
    png8.exif_orientation = orientation;
    fixtures::write_png(dir / ("colour" + n + ".png"), png8);
    fixtures::PngSpec png16 = png8;
    png16.bit_depth = 16;
    png16.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    png16.samples.clear();
    for (int i = 0; i < width * height; ++i) {
      // Grey rises and alpha falls without wrapping: the last of the 384 pixels has 383 * 171 =
      // 65493 and 65535 - 383 * 97 = 28384.
      png16.samples.insert(png16.samples.end(), {std::uint16_t(i * 171), std::uint16_t(65535 - i * 97)});
    }
    fixtures::write_png(dir / ("grey-alpha16-" + n + ".png"), png16);
    for (const std::string& name :
         {"colour" + n + ".jpg", "grey" + n + ".jpg", "colour" + n + ".png", "grey-alpha16-" + n + ".png"}) {
      SCOPED_TRACE(name);
      const DecodedSource decoded = read_source(dir / name);
      EXPECT_EQ(decoded.pixels.width(), width);
      expect_same(decoded, opencv_reference(dir / name));
    }
  }
}

// A reduced-size JPEG decode takes the smallest eighth of the size that the
// caller accepts, and the whole size when it accepts none.
// Bands of rows decode to the very rows of a whole decode; files of another
// size, or not JPEG, give nothing.
TEST(DecodeJpegRowBands, MatchTheWholeDecode) {
  TempDir dir;
  fixtures::JpegSpec spec;
  spec.width = 40;
  spec.height = 70;
  // With full chroma the colours of a row do not depend on chroma rows above or below it, which
  // smoothed upsampling of halved chroma would bring in.
  spec.full_chroma = true;
  spec.quality = 90;
  // A row has 120 samples, and 120 * 7 leaves 87 modulo 251, so neighbouring rows start at
  // different values and a band taken one row off would show.
  for (int i = 0; i < 40 * 70 * 3; ++i) spec.samples.push_back(static_cast<std::uint8_t>((i * 7) % 251));
  fixtures::write_jpeg(dir / "bands.jpg", spec);
  const std::string jpeg = test::slurp(dir / "bands.jpg");
  const DecodedSource whole = read_source(dir / "bands.jpg");
  // Pairs of first row and row count: the top, rows 17 to 36 across the 8-row block borders at 24
  // and 32, and the last row alone. The rows between the bands have to be skipped correctly.
  const std::vector<std::pair<int, int>> bands = {{0, 3}, {17, 20}, {69, 1}};
  const auto decoded = decode_jpeg_row_bands(jpeg, 40, 70, bands);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), bands.size());
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto [first, count] = bands[b];
    ASSERT_EQ((*decoded)[b].height(), count);
    EXPECT_EQ(std::memcmp((*decoded)[b].data(), whole.pixels.row(first), whole.pixels.row_bytes() * count), 0) << first;
  }
  // A width that differs from the file's, a band that would end at row 71 of 70, and data that is
  // no JPEG give an empty result rather than an exception.
  EXPECT_FALSE(decode_jpeg_row_bands(jpeg, 41, 70, bands).has_value());
  EXPECT_FALSE(decode_jpeg_row_bands(jpeg, 40, 70, {{60, 11}}).has_value());
  EXPECT_FALSE(decode_jpeg_row_bands("not a jpeg", 40, 70, bands).has_value());
}

TEST(ReadJpegPreview, TakesTheSmallestAcceptedEighth) {
  TempDir dir;
  fixtures::JpegSpec spec;
  spec.width = 1200;
  spec.height = 700;
  spec.samples.assign(std::size_t(1200) * 700 * 3, 90);
  fixtures::write_jpeg(dir / "photo.jpg", spec);
  struct Case {
    const char* name;
    std::function<bool(int, int)> large_enough;
    int width;
    int height;
  };
  // The whole is 1200 by 700. At 3/8 it is 450 by 263, too low for the thumbnail, so 4/8 is taken.
  // At 6/8 the width is 900, below 1000, so 7/8 is taken, and 700 * 7 / 8 = 612.5 becomes 613.
  // Accepting everything gives 1/8, accepting nothing the full size.
  const std::vector<Case> cases = {
      {"thumbnail", [](int w, int h) { return w >= 320 && h >= 320; }, 600, 350},
      {"seven eighths", [](int w, int) { return w >= 1000; }, 1050, 613},  // sizes round up
      {"any", [](int, int) { return true; }, 150, 88},
      {"none", [](int, int) { return false; }, 1200, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PixelArray> pixels = read_jpeg_preview(dir / "photo.jpg", c.large_enough);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width(), c.width);
    EXPECT_EQ(pixels->height(), c.height);
    EXPECT_EQ(pixels->bit_depth(), 8);
    expect_near(pixel_at(*pixels, c.height / 2, c.width / 2), {90, 90, 90, 255}, 2);
  }
  // Not a JPEG: nothing, for the caller's other decoders.
  fixtures::write_png(dir / "a.png", png(4, 4, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}));
  EXPECT_FALSE(read_jpeg_preview(dir / "a.png", [](int, int) { return true; }));
}

// Every EXIF orientation is applied, as OpenCV applies it, whole and at half
// size; the caller is asked about upright sizes, and the result is opaque.
TEST(ReadJpegPreview, EveryExifOrientationTurnsUpright) {
  TempDir dir;
  // Both sides divide by 16, so half size is exactly 24 by 16 with no rounding.
  const int width = 48, height = 32;
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgb.insert(rgb.end(), {std::uint8_t(x * 5), std::uint8_t(y * 7), std::uint8_t((x + 2 * y) * 2)});
    }
  }
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    fixtures::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.samples = rgb;
    spec.exif_orientation = orientation;
    const fs::path file = dir / ("turned" + std::to_string(orientation) + ".jpg");
    fixtures::write_jpeg(file, spec);
    const bool turned = orientation >= 5;
    // Pairs each scale with the OpenCV flag that decodes at it: 8/8 with IMREAD_COLOR, 4/8 with
    // the half-size flag. Unlike IMREAD_UNCHANGED, both apply the EXIF orientation.
    for (const auto& [eighths, flags] : {std::pair{8, cv::IMREAD_COLOR}, {4, cv::IMREAD_REDUCED_COLOR_2}}) {
      SCOPED_TRACE(eighths);
      std::vector<std::pair<int, int>> asked;
      const std::optional<PixelArray> pixels = read_jpeg_preview(file, [&](int w, int h) {
        asked.emplace_back(w, h);
        // Sets the threshold at the upright width of the wanted scale. Turned and at half size
        // that is 32 * 4 / 8 = 16, so 3/8 with a width of 12 is refused and 4/8 is accepted.
        return w >= (turned ? height : width) * eighths / 8;
      });
      ASSERT_TRUE(pixels);
      // The stored picture is wider than high, so the callback must see a width below the height
      // exactly when the orientation turns it a quarter.
      for (const auto& [w, h] : asked) EXPECT_EQ(turned, w < h) << w << " x " << h;
      const cv::Mat upright = cv::imread(file.string(), flags);
      ASSERT_FALSE(upright.empty());
      const PixelArray expected = to_bgra(upright);
      ASSERT_EQ(pixels->width(), expected.width());
      ASSERT_EQ(pixels->height(), expected.height());
      EXPECT_EQ(std::memcmp(pixels->data(), expected.data(), expected.size_bytes()), 0);
      // Every fourth byte from offset 3 is alpha; ASSERT stops at the first wrong one instead of
      // reporting each of them.
      for (std::size_t i = 3; i < pixels->size_bytes(); i += 4) ASSERT_EQ(pixels->data()[i], 255);
    }
  }
}

// The orientation comes from the first whole EXIF segment, whatever other
// APP1 segments (XMP packets, a cut EXIF, later EXIF) stand around it.
TEST(ReadJpegPreview, TheFirstWholeExifSegmentGivesTheOrientation) {
  TempDir dir;
  const int width = 24, height = 16;
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgb.insert(rgb.end(), {std::uint8_t(x * 10), std::uint8_t(y * 15), std::uint8_t((x + 2 * y) * 4)});
    }
  }
  fixtures::JpegSpec plain;
  plain.width = width;
  plain.height = height;
  plain.samples = rgb;
  plain.exif_orientation = 6;
  fixtures::write_jpeg(dir / "plain.jpg", plain);
  fixtures::JpegSpec crowded = plain;
  // The length of 29 includes the zero byte that ends the namespace name. With 60000 characters
  // behind it the packet nearly fills a JPEG segment, which holds at most 65533 bytes of data.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(60000, 'x');
  // Three segments that must be passed over: the XMP packet, an EXIF block cut inside its TIFF
  // header, and one shorter than the EXIF name itself.
  crowded.app1_before = {xmp, std::string("Exif\0\0MM\0*", 10), std::string("Exi", 3)};
  // A half turn: if this later EXIF won, the picture would stay 24 by 16 and the size checks would
  // fail.
  crowded.app1_after = {fixtures::exif_with_orientation(3), xmp};
  fixtures::write_jpeg(dir / "crowded.jpg", crowded);
  // Accepts the full size alone: 24 * 16 = 384, while 7/8 gives 21 * 14 = 294.
  const auto whole = [&](int w, int h) { return w * h >= width * height; };
  const std::optional<PixelArray> expected = read_jpeg_preview(dir / "plain.jpg", whole);
  const std::optional<PixelArray> got = read_jpeg_preview(dir / "crowded.jpg", whole);
  ASSERT_TRUE(expected && got);
  ASSERT_EQ(got->width(), height);  // turned a quarter
  ASSERT_EQ(got->height(), width);
  EXPECT_EQ(std::memcmp(got->data(), expected->data(), expected->size_bytes()), 0);
}

TEST(ReadSource, PngAndJpegLayoutsMatchTheOpenCvDecode) {
  TempDir dir;
  fixtures::write_png(dir / "palette.png", interlaced_palette(15, 9));

  fixtures::JpegSpec cmyk;
  cmyk.width = 19;
  cmyk.height = 13;
  cmyk.components = 4;
  cmyk.progressive = true;
  for (int i = 0; i < 19 * 13 * 4; ++i) cmyk.samples.push_back(static_cast<std::uint8_t>((i * 37) % 256));
  fixtures::write_jpeg(dir / "cmyk.jpg", cmyk);

  // A JPEG cut inside its scan decodes with the missing part filled.
  fixtures::JpegSpec photo;
  photo.width = 64;
  photo.height = 64;
  for (int i = 0; i < 64 * 64 * 3; ++i) photo.samples.push_back(static_cast<std::uint8_t>((i * 13) % 251));
  fixtures::write_jpeg(dir / "whole.jpg", photo);
  std::string whole = test::slurp(dir / "whole.jpg");
  fixtures::write_bytes(dir / "cut.jpg", whole.substr(0, whole.size() / 2));

  for (const char* name : {"palette.png", "cmyk.jpg", "cut.jpg"}) {
    SCOPED_TRACE(name);
    expect_same(read_source(dir / name), opencv_reference(dir / name));
  }
}

// A large array may take over the memory a released one of the same size
// left, samples and all: the decoders must write every sample, whatever the
// layout (interlaced passes, 16 bits, CMYK, a scan cut short).
TEST(ReadSource, DecodesOverReleasedSamplesAsOverFreshMemory) {
  TempDir dir;
  const int width = 1200, height = 1000;  // above 4 MB as BGRA
  std::vector<std::uint16_t> grey16;
  // The index is multiplied as an unsigned number, which wraps, and its upper 16 bits are kept as
  // the grey level.
  for (int i = 0; i < width * height; ++i) grey16.push_back(static_cast<std::uint16_t>((i * 2654435761u) >> 16));
  fixtures::write_png(dir / "palette.png", interlaced_palette(width, height));
  fixtures::PngSpec deep = png(width, height, 16, PNG_COLOR_TYPE_GRAY, {});
  deep.samples = grey16;
  deep.interlaced = true;
  fixtures::write_png(dir / "deep.png", deep);

  fixtures::JpegSpec cmyk;
  cmyk.width = width;
  cmyk.height = height;
  cmyk.components = 4;
  cmyk.progressive = true;
  fixtures::JpegSpec photo;
  photo.width = width;
  photo.height = height;
  photo.quality = 90;
  for (int i = 0; i < width * height * 4; ++i) cmyk.samples.push_back(static_cast<std::uint8_t>((i * 37) % 256));
  for (int i = 0; i < width * height * 3; ++i) photo.samples.push_back(static_cast<std::uint8_t>((i * 13) % 251));
  fixtures::write_jpeg(dir / "cmyk.jpg", cmyk);
  fixtures::write_jpeg(dir / "whole.jpg", photo);
  std::string whole = test::slurp(dir / "whole.jpg");
  fixtures::write_bytes(dir / "cut.jpg", whole.substr(0, whole.size() / 3));

  for (const char* name : {"palette.png", "deep.png", "cmyk.jpg", "whole.jpg", "cut.jpg"}) {
    SCOPED_TRACE(name);
    // Made before the stale array and kept alive, so its buffer cannot be the one that read_source
    // takes over.
    const Reference expected = opencv_reference(dir / name);
    const void* released = nullptr;
    {
      // Height, width and depth equal those of the coming result, because a released block is
      // taken over by an array of the same size.
      PixelArray stale(height, width, expected.pixels.bit_depth());
      // A recognisable filling: a sample that the decoder leaves unwritten keeps its 0xA5 bytes
      // for the compare to find.
      std::memset(stale.data(), 0xA5, stale.size_bytes());
      released = stale.data();
    }
    // Runs directly after the block that frees the stale array; another allocation of this size in
    // between could take the memory.
    const DecodedSource decoded = read_source(dir / name);
    // Checks the premise: with a different address, the sample compare would say nothing about
    // leftovers.
    EXPECT_EQ(static_cast<const void*>(decoded.pixels.data()), released) << "the released memory was taken over";
    expect_same(decoded, expected);
  }
}

TEST(ReadSource, GifFirstFrameOnItsCanvas) {
  TempDir dir;
  const std::vector<GifColorType> colours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // The 2 by 2 frame sits at (1, 1) on a 4 by 3 canvas, so canvas stays uncovered above it and on
  // both sides.
  fixtures::GifFrame frame;
  frame.left = 1;
  frame.top = 1;
  frame.width = 2;
  frame.height = 2;
  frame.indices = {1, 2, 3, 0};

  fixtures::GifFrame transparent = frame;
  // Index 0 becomes transparent, which makes the frame's last pixel and the uncovered canvas come
  // out as four zeros and sets had_alpha.
  transparent.transparent = 0;
  fixtures::write_gif(dir / "transparent.gif", 4, 3, colours, {transparent});
  const DecodedSource with_alpha = read_source(dir / "transparent.gif");
  ASSERT_EQ(with_alpha.pixels.height(), 3);
  ASSERT_EQ(with_alpha.pixels.width(), 4);
  EXPECT_TRUE(with_alpha.had_alpha);
  EXPECT_EQ(pixel_at(with_alpha.pixels, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(with_alpha.pixels, 1, 1), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel_at(with_alpha.pixels, 1, 2), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(with_alpha.pixels, 2, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(with_alpha.pixels, 2, 2), (std::vector<int>{0, 0, 0, 0}));

  // Without a transparent index the same places are opaque black and had_alpha is false.
  fixtures::write_gif(dir / "opaque.gif", 4, 3, colours, {frame});
  const DecodedSource opaque = read_source(dir / "opaque.gif");
  EXPECT_FALSE(opaque.had_alpha);
  EXPECT_EQ(pixel_at(opaque.pixels, 0, 3), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(opaque.pixels, 1, 1), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel_at(opaque.pixels, 2, 2), (std::vector<int>{0, 0, 0, 255}));
}

TEST(ReadSource, InterlacedGifRowsLandInPlace) {
  TempDir dir;
  const std::vector<GifColorType> colours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  fixtures::GifFrame frame;
  frame.width = 1;
  frame.height = 11;
  frame.interlaced = true;
  // GIF stores interlaced rows in the order 0, 8, 4, 2, 6, 10, 1, 3 and so on; a height of 11 puts
  // rows in each of the four passes. Rows left in stored order would put row 8, which is black,
  // where the red row 1 belongs.
  for (int y = 0; y < 11; ++y) frame.indices.push_back(static_cast<std::uint8_t>(y % 4));
  fixtures::write_gif(dir / "interlaced.gif", 1, 11, colours, {frame});
  const DecodedSource decoded = read_source(dir / "interlaced.gif");
  const std::vector<std::vector<int>> expected = {{0, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}};
  for (int y = 0; y < 11; ++y) EXPECT_EQ(pixel_at(decoded.pixels, y, 0), expected[y % 4]) << "row " << y;
}

TEST(ReadSource, TiffLayoutsOpenCvDoesNotRead) {
  TempDir dir;
  // A single unsigned 32-bit channel is kept as its values, saturated to 16 bits.
  fixtures::TiffSpec wide;
  wide.width = 4;
  wide.height = 1;
  wide.samples = 1;
  wide.bits = 32;
  wide.photometric = PHOTOMETRIC_MINISBLACK;
  // 1000 has to stay 1000: scaling 32 bits down to 16 would turn it into 0. Values above 65535,
  // here 70000 and the largest, become 65535.
  for (const std::uint32_t value : {0u, 1000u, 70000u, 4294967295u}) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    wide.data.insert(wide.data.end(), bytes, bytes + 4);
  }
  fixtures::write_tiff(dir / "wide.tif", wide);
  const DecodedSource decoded = read_source(dir / "wide.tif");
  ASSERT_EQ(decoded.pixels.bit_depth(), 16);
  EXPECT_FALSE(decoded.had_alpha);
  EXPECT_EQ(pixel_at(decoded.pixels, 0, 0), (std::vector<int>{0, 0, 0, 65535}));
  EXPECT_EQ(pixel_at(decoded.pixels, 0, 1), (std::vector<int>{1000, 1000, 1000, 65535}));
  EXPECT_EQ(pixel_at(decoded.pixels, 0, 2), (std::vector<int>{65535, 65535, 65535, 65535}));
  EXPECT_EQ(pixel_at(decoded.pixels, 0, 3), (std::vector<int>{65535, 65535, 65535, 65535}));

  // 4-bit grey goes through the codec, which applies the orientation: stored
  // rows "1 2 3" and "4 5 6" turned a quarter clockwise.
  fixtures::TiffSpec nibbles;
  nibbles.width = 3;
  nibbles.height = 2;
  nibbles.samples = 1;
  nibbles.bits = 4;
  nibbles.photometric = PHOTOMETRIC_MINISBLACK;
  nibbles.orientation = 6;
  // A row of three 4-bit samples takes 12 bits and is padded to two bytes.
  nibbles.data = {0x12, 0x30, 0x45, 0x60};
  fixtures::write_tiff(dir / "nibbles.tif", nibbles);
  const DecodedSource turned = read_source(dir / "nibbles.tif");
  ASSERT_EQ(turned.pixels.height(), 3);
  ASSERT_EQ(turned.pixels.width(), 2);
  const int expected[3][2] = {{4, 1}, {5, 2}, {6, 3}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) {
      // Spreads 0 to 15 over 0 to 255, since 15 * 17 = 255.
      const int grey = expected[y][x] * 17;
      EXPECT_EQ(pixel_at(turned.pixels, y, x), (std::vector<int>{grey, grey, grey, 255})) << y << "," << x;
    }
  }
}

TEST(ReadSource, FloatTiffIsClippedTo16Bits) {
  TempDir dir;
  fixtures::TiffSpec spec;
  spec.width = 4;
  spec.height = 1;
  spec.samples = 1;
  spec.bits = 32;
  spec.sample_format = SAMPLEFORMAT_IEEEFP;
  spec.photometric = PHOTOMETRIC_MINISBLACK;
  // Clipping to 0..1 comes before scaling, and the fraction is cut off: 0.25 * 65535 = 16383.75
  // gives 16383.
  for (const float value : {-0.5f, 0.25f, 1.5f, 0.5f}) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    spec.data.insert(spec.data.end(), bytes, bytes + 4);
  }
  fixtures::write_tiff(dir / "float.tif", spec);
  const DecodedSource decoded = read_source(dir / "float.tif");
  ASSERT_EQ(decoded.pixels.bit_depth(), 16);
  const int expected[] = {0, 16383, 65535, 32767};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(pixel_at(decoded.pixels, 0, x), (std::vector<int>{expected[x], expected[x], expected[x], 65535}));
  }
}

// ---------------------------------------------------------------------------
// TIFF with unassociated alpha: the colours come back as stored, never
// premultiplied by the alpha.

// Interleaved R, G, B, A samples (native byte order) of a translucent
// gradient: alpha from 0 to fully opaque across each row, colours that change
// along both axes and stay non-zero where the alpha is 0, so that any
// premultiplication shows.
std::vector<std::uint8_t> translucent_rgba(int width, int height, int bits) {
  const std::uint32_t top = bits == 16 ? 65535 : 255;
  std::vector<std::uint8_t> data;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Guards the division for a picture one pixel wide. In 8 bits and 21 columns, column 10 gets
      // 255 * 10 / 20 = 127.
      const std::uint32_t alpha = width > 1 ? top * x / (width - 1) : top;
      // Red falls from the top value to a little above half, and green starts above 0, so both are
      // non-zero where the alpha is 0.
      const std::uint32_t rgba[4] = {top - top * y / (2 * height), top * (x + 1) / (width + 1),
                                     (top / 3 + 7919u * static_cast<std::uint32_t>(x + y)) % (top + 1), alpha};
      for (const std::uint32_t value : rgba) {
        if (bits == 16) {
          const auto sample = static_cast<std::uint16_t>(value);
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sample);
          data.insert(data.end(), bytes, bytes + 2);
        } else {
          data.push_back(static_cast<std::uint8_t>(value));
        }
      }
    }
  }
  return data;
}

// The canonical array of interleaved R, G, B, A samples, as stored.
PixelArray stored_bgra(const std::vector<std::uint8_t>& rgba, int width, int height, int bits) {
  PixelArray pixels(height, width, bits);
  const std::size_t sample_bytes = static_cast<std::size_t>(bits) / 8;
  // order[c] is the source sample for output channel c: blue comes from sample 2 and red from
  // sample 0, while green and alpha stay in place. `bits` has to be 8 or 16.
  const int order[4] = {2, 1, 0, 3};
  for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(width) * height; ++pixel) {
    for (int c = 0; c < 4; ++c) {
      std::memcpy(pixels.data() + (pixel * 4 + c) * sample_bytes, rgba.data() + (pixel * 4 + order[c]) * sample_bytes,
                  sample_bytes);
    }
  }
  return pixels;
}

// The stored pixels as a viewer shows them under a TIFF Orientation (1-8):
// display pixel (row, column) is stored pixel source(row, column).
PixelArray upright(const PixelArray& stored, int orientation) {
  const int h = stored.height(), w = stored.width();
  // Orientations 5 to 8 exchange rows and columns, so the result takes the stored width as its
  // height.
  const bool transposed = orientation >= 5;
  PixelArray out(transposed ? w : h, transposed ? h : w, stored.bit_depth());
  const std::size_t pixel_bytes = 4 * stored.bytes_per_sample();
  for (int r = 0; r < out.height(); ++r) {
    for (int c = 0; c < out.width(); ++c) {
      int sr = r, sc = c;
      switch (orientation) {
        case 2: sc = w - 1 - c; break;
        case 3:
          sr = h - 1 - r;
          sc = w - 1 - c;
          break;
        case 4: sr = h - 1 - r; break;
        case 5:
          sr = c;
          sc = r;
          break;
        // Quarter turn clockwise. For a stored picture 5 wide and 3 high, display pixel (0, 0) is
        // stored pixel (2, 0), the lower left corner, and display pixel (0, 2) is stored pixel (0,
        // 0).
        case 6:
          sr = h - 1 - c;
          sc = r;
          break;
        case 7:
          sr = h - 1 - c;
          sc = w - 1 - r;
          break;
        case 8:
          sr = c;
          sc = w - 1 - r;
          break;
        default: break;
      }
      std::memcpy(out.row(r) + pixel_bytes * c, stored.row(sr) + pixel_bytes * sc, pixel_bytes);
    }
  }
  return out;
}

// Compares pixel by pixel and stops at the first difference, with both values in the message, so
// one misplaced row does not flood the output.
void expect_pixels(const PixelArray& actual, const PixelArray& expected) {
  ASSERT_EQ(actual.height(), expected.height());
  ASSERT_EQ(actual.width(), expected.width());
  ASSERT_EQ(actual.bit_depth(), expected.bit_depth());
  for (int y = 0; y < actual.height(); ++y) {
    for (int x = 0; x < actual.width(); ++x) {
      const std::vector<int> got = pixel_at(actual, y, x);
      const std::vector<int> want = pixel_at(expected, y, x);
      if (got != want) {
        ADD_FAILURE() << "first difference at row " << y << ", column " << x << ": got "
                      << ::testing::PrintToString(got) << ", expected " << ::testing::PrintToString(want);
        return;
      }
    }
  }
}

// The alpha kind changes the tag and not the samples, so associated and unassociated files hold
// the same values and differ in how a reader may treat them.
fixtures::TiffSpec rgba_tiff(int width, int height, int bits, std::uint16_t alpha_kind) {
  fixtures::TiffSpec spec;
  spec.width = width;
  spec.height = height;
  spec.samples = 4;
  spec.bits = bits;
  spec.extra_samples = {alpha_kind};
  spec.data = translucent_rgba(width, height, bits);
  return spec;
}

TEST(ReadSource, OurTiffExportsReadBackAsWritten) {
  TempDir dir;
  const std::string profile = fixtures::icc_profile("RGB ", 23);
  for (const int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    const int width = 37, height = 11;
    const PixelArray written = stored_bgra(translucent_rgba(width, height, bits), width, height, bits);
    ExportOptions options;
    options.image_format = "tiff";
    options.icc = profile;
    const fs::path path = write_export(written, dir / ("gradient" + std::to_string(bits) + ".tiff"), options);
    const DecodedSource decoded = read_source(path);
    EXPECT_TRUE(decoded.had_alpha);
    EXPECT_EQ(decoded.icc_profile, profile);
    expect_pixels(decoded.pixels, written);
  }
}

TEST(ReadSource, UnassociatedAlphaTiffLayoutsKeepTheStoredSamples) {
  struct Case {
    const char* name;
    int bits;
    int rows_per_strip;
    int tile;  // tile width and height; 0 for strips
    int planar;
    int compression;
    int predictor;
    bool big_endian;
  };
  const int CONTIG = PLANARCONFIG_CONTIG, SEPARATE = PLANARCONFIG_SEPARATE;
  // At 19 rows, strips of 3 leave one row in the seventh strip, and strips of 4 leave three in the
  // fifth. Tiles of 16 on 21 by 19 pixels need a grid of 2 by 2 whose right and lower tiles are
  // mostly padding; a tile of 32 covers the whole picture.
  const std::vector<Case> cases = {
      {"one strip", 8, 0, 0, CONTIG, COMPRESSION_NONE, 0, false},
      {"strips with a short last one", 8, 3, 0, CONTIG, COMPRESSION_NONE, 0, false},
      {"16-bit strips", 16, 4, 0, CONTIG, COMPRESSION_NONE, 0, false},
      {"16-bit big-endian", 16, 0, 0, CONTIG, COMPRESSION_NONE, 0, true},
      {"LZW with differencing", 8, 2, 0, CONTIG, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false},
      {"16-bit deflate with differencing", 16, 5, 0, CONTIG, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, true},
      {"PackBits", 8, 0, 0, CONTIG, COMPRESSION_PACKBITS, 0, false},
      {"separate planes", 8, 3, 0, SEPARATE, COMPRESSION_NONE, 0, false},
      {"16-bit separate planes", 16, 0, 0, SEPARATE, COMPRESSION_LZW, 0, false},
      {"tiles over the edges", 8, 0, 16, CONTIG, COMPRESSION_NONE, 0, false},
      {"16-bit tiles", 16, 0, 16, CONTIG, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
      {"tiles in separate planes", 8, 0, 16, SEPARATE, COMPRESSION_NONE, 0, true},
      {"16-bit tiles in separate planes", 16, 0, 32, SEPARATE, COMPRESSION_NONE, 0, false},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = 21, height = 19;
    // The spec's data stays interleaved and in the machine's byte order in each case; the fields
    // set below decide how write_tiff lays it out, so the expected pixels come straight from
    // spec.data.
    fixtures::TiffSpec spec = rgba_tiff(width, height, c.bits, EXTRASAMPLE_UNASSALPHA);
    spec.rows_per_strip = c.rows_per_strip;
    spec.tile_width = spec.tile_height = c.tile;
    spec.planar = c.planar;
    spec.compression = c.compression;
    spec.predictor = c.predictor;
    spec.big_endian = c.big_endian;
    const fs::path path = dir / ("layout" + std::to_string(n++) + ".tif");
    fixtures::write_tiff(path, spec);
    const DecodedSource decoded = read_source(path);
    EXPECT_TRUE(decoded.had_alpha);
    expect_pixels(decoded.pixels, stored_bgra(spec.data, width, height, c.bits));
  }
}

TEST(ReadSource, UnassociatedAlphaTiffOrientationIsApplied) {
  TempDir dir;
  for (const int bits : {8, 16}) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(::testing::Message() << bits << "-bit, orientation " << orientation);
      fixtures::TiffSpec spec = rgba_tiff(5, 3, bits, EXTRASAMPLE_UNASSALPHA);
      spec.orientation = orientation;
      // Two rows per strip leave a single row in the second strip, so turning is also checked
      // across strips, and the 5 by 3 shape shows a missing swap of width and height.
      spec.rows_per_strip = 2;
      const fs::path path = dir / ("turned" + std::to_string(bits) + "-" + std::to_string(orientation) + ".tif");
      fixtures::write_tiff(path, spec);
      const DecodedSource decoded = read_source(path);
      expect_pixels(decoded.pixels, upright(stored_bgra(spec.data, 5, 3, bits), orientation));
      // OpenCV keeps 16-bit samples as stored too, and turns them the same way.
      if (bits == 16) expect_same(decoded, opencv_reference(path));
    }
  }
}

TEST(ReadSource, AlphaTiffsLeftToOpenCvDecodeAsBefore) {
  TempDir dir;
  fixtures::TiffSpec associated8 = rgba_tiff(9, 7, 8, EXTRASAMPLE_ASSOCALPHA);
  fixtures::TiffSpec associated16 = rgba_tiff(9, 7, 16, EXTRASAMPLE_ASSOCALPHA);
  fixtures::TiffSpec associated_tiles = rgba_tiff(20, 18, 8, EXTRASAMPLE_ASSOCALPHA);
  associated_tiles.tile_width = associated_tiles.tile_height = 16;
  // Grey with unassociated alpha is a layout the direct reader does not take.
  fixtures::TiffSpec grey_alpha;
  grey_alpha.width = 6;
  grey_alpha.height = 4;
  grey_alpha.samples = 2;
  grey_alpha.photometric = PHOTOMETRIC_MINISBLACK;
  grey_alpha.extra_samples = {EXTRASAMPLE_UNASSALPHA};
  for (int i = 0; i < 6 * 4; ++i) {
    grey_alpha.data.insert(grey_alpha.data.end(), {std::uint8_t(i * 10), std::uint8_t(i * 9)});
  }
  const struct {
    const char* name;
    const fixtures::TiffSpec* spec;
    bool as_stored;  // premultiplied colours are handed on as stored
  } cases[] = {
      {"associated8.tif", &associated8, true},
      {"associated16.tif", &associated16, true},
      {"associated-tiles.tif", &associated_tiles, true},
      {"grey-alpha.tif", &grey_alpha, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_tiff(dir / c.name, *c.spec);
    const DecodedSource decoded = read_source(dir / c.name);
    expect_same(decoded, opencv_reference(dir / c.name));
    // Skipped for the grey file: it has two samples per pixel, while stored_bgra reads four and
    // would run past the data.
    if (c.as_stored) {
      expect_pixels(decoded.pixels, stored_bgra(c.spec->data, c.spec->width, c.spec->height, c.spec->bits));
    }
  }
}

TEST(ReadSource, Heif) {
  TempDir dir;
  fixtures::HeifSpec spec;
  spec.icc = fixtures::icc_profile("RGB ", 41);
  // write_heif returns false when the file could not be encoded, so a machine without the encoder
  // skips the test instead of failing it.
  if (!fixtures::write_heif(dir / "a.heic", spec)) GTEST_SKIP() << "libheif has no HEVC encoder here";
  const DecodedSource decoded = read_source(dir / "a.heic");
  EXPECT_EQ(decoded.pixels.height(), 16);
  EXPECT_EQ(decoded.pixels.width(), 16);
  EXPECT_EQ(decoded.pixels.bit_depth(), 8);
  EXPECT_FALSE(decoded.had_alpha);
  ASSERT_TRUE(decoded.icc_profile.has_value());
  EXPECT_EQ(*decoded.icc_profile, spec.icc);
  // The spec's default colour comes back in B, G, R order, with a tolerance of 8 for the lossy
  // coding.
  expect_near(pixel_at(decoded.pixels, 8, 8), {50, 100, 200, 255}, 8);

  fixtures::HeifSpec alpha;
  alpha.alpha = true;
  alpha.rgba[3] = 128;
  // A failure here is an error, not a reason to skip, because the first file was encoded already.
  ASSERT_TRUE(fixtures::write_heif(dir / "alpha.heic", alpha));
  const DecodedSource with_alpha = read_source(dir / "alpha.heic");
  EXPECT_TRUE(with_alpha.had_alpha);
  expect_near(pixel_at(with_alpha.pixels, 3, 3), {50, 100, 200, 128}, 8);

  // More than 8 bits per sample stay deep: 10-bit values are scaled to 16 bits.
  fixtures::HeifSpec deep;
  deep.bits = 10;
  deep.rgba[0] = 1000;
  deep.rgba[1] = 500;
  deep.rgba[2] = 100;
  if (fixtures::write_heif(dir / "deep.heic", deep)) {
    const DecodedSource wide = read_source(dir / "deep.heic");
    EXPECT_EQ(wide.pixels.bit_depth(), 16);
    // The sample 1000 of 1023 becomes 1000 * 65535 / 1023 = 64061. One 10-bit step is about 64 in
    // 16 bits, so the tolerance allows 12 such steps.
    expect_near(pixel_at(wide.pixels, 8, 8), {100 * 65535 / 1023, 500 * 65535 / 1023, 1000 * 65535 / 1023, 65535},
                12 * 64);
    // No alpha was asked for in this file, so it must be exactly the maximum.
    EXPECT_EQ(pixel_at(wide.pixels, 8, 8)[3], 65535);
  }
}

TEST(ReadSource, MultipleFramesAreRefused) {
  TempDir dir;
  const std::vector<GifColorType> colours = {{0, 0, 0}, {255, 255, 255}};
  fixtures::GifFrame frame;
  frame.indices = {1};
  fixtures::write_gif(dir / "animated.gif", 1, 1, colours, {frame, frame});

  const std::string still = fixtures::webp_lossless(2, 2, std::vector<std::uint8_t>(16, 255));
  fixtures::write_bytes(dir / "animated.webp", fixtures::webp_animation(2, 2, {still, still}, false));

  fixtures::TiffSpec pages;
  pages.width = 2;
  pages.height = 2;
  pages.pages = 2;
  fixtures::write_tiff(dir / "pages.tif", pages);

  // The first frame alone would decode as an ordinary PNG, yet the file is refused.
  auto apng = png(2, 2, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3});
  apng.animation_frames = 2;
  fixtures::write_png(dir / "animated.png", apng);

  std::vector<std::string> names = {"animated.gif", "animated.webp", "pages.tif", "animated.png"};
  fixtures::HeifSpec pair;
  pair.images = 2;
  if (fixtures::write_heif(dir / "pair.heic", pair)) names.push_back("pair.heic");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(message_of([&] { read_source(dir / name); }), std::string("ValueError: ") + MULTIPLE_FRAMES);
  }
}

TEST(ReadSource, DeclaredSizeIsCheckedBeforeDecoding) {
  TempDir dir;
  std::string bmp("BM", 2);
  // The file header of 14 bytes and the info header of 40 make 54, the offset at which pixel data
  // would begin; the file ends there.
  fixtures::put_le32(bmp, 54);
  fixtures::put_le32(bmp, 0);
  fixtures::put_le32(bmp, 54);
  fixtures::put_le32(bmp, 40);
  fixtures::put_le32(bmp, 30000);
  fixtures::put_le32(bmp, 30000);
  fixtures::put_le16(bmp, 1);
  fixtures::put_le16(bmp, 24);
  bmp.append(24, '\0');

  std::string sun("\x59\xa6\x6a\x95", 4);
  // Seven big-endian words after the four-byte mark complete the 32-byte Sun raster header; width
  // and height come first.
  for (std::uint32_t v : {30000u, 30000u, 24u, 0u, 1u, 0u, 0u}) fixtures::put_be32(sun, v);

  // A real JPEG whose frame header is rewritten to 65000 x 65000.
  fixtures::JpegSpec small;
  small.width = 8;
  small.height = 8;
  small.samples.assign(8 * 8 * 3, 50);
  fixtures::write_jpeg(dir / "small.jpg", small);
  std::string jpeg = test::slurp(dir / "small.jpg");
  const std::size_t frame = jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  // Offset 5 skips the marker, the segment length and the precision byte, and the next four bytes
  // are height and width. 65000 is below libjpeg's limit of 65500, so the library accepts the
  // header.
  jpeg.replace(frame + 5, 4, std::string("\xfd\xe8\xfd\xe8", 4));

  fixtures::TiffSpec tiff;
  tiff.width = 30000;
  tiff.height = 30000;
  tiff.samples = 1;
  tiff.photometric = PHOTOMETRIC_MINISBLACK;
  tiff.rows_written = 1;
  fixtures::write_tiff(dir / "huge.tif", tiff);

  fixtures::GifFrame dot;
  dot.indices = {1};
  fixtures::write_gif(dir / "huge.gif", 65535, 65535, {{0, 0, 0}, {255, 255, 255}}, {dot});

  struct Case {
    const char* name;
    std::string bytes;  // empty: already written
    const char* size;
    const char* megapixels;
  };
  // The megapixels are given to one decimal: 65535 squared is 4,294,836,225, printed as 4294.8.
  const std::vector<Case> cases = {
      {"huge.png", png_declaring(100000, 100000), "100000x100000", "10000.0"},
      {"just-over.png", png_declaring(25000, 20001), "25000x20001", "500.0"},
      {"huge.jpg", jpeg, "65000x65000", "4225.0"},
      {"huge.bmp", bmp, "30000x30000", "900.0"},
      {"huge.ppm", "P6\n30000 30000\n255\n\x01\x02\x03", "30000x30000", "900.0"},
      {"huge.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n", "30000x30000", "900.0"},
      {"huge.ras", sun, "30000x30000", "900.0"},
      {"huge.tif", "", "30000x30000", "900.0"},
      {"huge.gif", "", "65535x65535", "4294.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty()) fixtures::write_bytes(dir / c.name, c.bytes);
    // Shows that the pixels are not in the file, so the refusal has to rest on the header.
    EXPECT_LT(fs::file_size(dir / c.name), 100000u);
    EXPECT_EQ(message_of([&] { read_source(dir / c.name); }), size_message(c.size, c.megapixels));
  }
}

TEST(ReadSource, FailuresNameTheirCause) {
  TempDir dir;
  fixtures::write_bytes(dir / "notes.txt", "not an image at all\n");
  // A correct header followed by pixel data that does not inflate.
  fixtures::write_bytes(dir / "broken.png", png_declaring(4, 4, "\x78\x9c\xff\xff\xff\xff"));
  EXPECT_EQ(message_of([&] { read_source(dir / "notes.txt"); }), "RuntimeError: This file is not a supported image.");
  EXPECT_EQ(message_of([&] { read_source(dir / "broken.png"); }), "RuntimeError: The PNG image cannot be decoded.");

  // Damage found only while decoding pixels, and a JPEG without a colour space
  // that converts to BGR: the same messages, and no descriptor left open.
  fixtures::write_png(dir / "good.png", png(20, 20, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}));
  std::string good = test::slurp(dir / "good.png");
  fixtures::write_bytes(dir / "cut.png", good.substr(0, good.find("IDAT") + 10));
  // Stepping back 4 also removes the length field of the IEND chunk, so the cut falls between two
  // chunks.
  fixtures::write_bytes(dir / "no-end.png", good.substr(0, good.find("IEND") - 4));
  fixtures::JpegSpec two;
  two.width = 8;
  two.height = 8;
  two.components = 2;
  two.samples.assign(8 * 8 * 2, 60);
  fixtures::write_jpeg(dir / "two.jpg", two);
  // Counting opens a descriptor of its own, the same in both counts, so equal numbers mean that
  // none was left open.
  const auto descriptors = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  for (const char* name : {"cut.png", "no-end.png"}) {
    EXPECT_EQ(message_of([&] { read_source(dir / name); }), "RuntimeError: The PNG image cannot be decoded.") << name;
  }
  EXPECT_EQ(message_of([&] { read_source(dir / "two.jpg"); }), "RuntimeError: The JPEG image cannot be decoded.");
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), descriptors);
  EXPECT_THROW(read_source(dir / "missing.png"), FileNotFoundError);
  // rfind with position 0 tests for the prefix: reading a directory must give an OSError, whatever
  // the rest of the text says.
  EXPECT_EQ(message_of([&] { read_source(dir.path()); }).rfind("OSError: ", 0), 0u);
}

// ---------------------------------------------------------------------------

SourceImageMetadata metadata_of(const fs::path& path, std::int64_t time = 1) {
  // Passes the real file size and, by default, time 1. Answers are remembered by path, size and
  // time, so this suits tests that write a path once.
  return source_image_metadata(path, static_cast<std::int64_t>(fs::file_size(path)), time);
}

TEST(SourceImageMetadata, HeaderFacts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::int64_t width, height;
    int bit_depth;
    bool has_alpha, uses_alpha;
  };
  auto png_file = [](fixtures::PngSpec spec) {
    // The spec is captured by value: the inner lambda runs in the loop below, after the parameter
    // is gone.
    return [spec](const fs::path& path) { fixtures::write_png(path, spec); };
  };
  auto palette = png(3, 2, 8, PNG_COLOR_TYPE_PALETTE, {1});
  palette.palette = {{255, 0, 0}, {0, 255, 0}};
  auto one_translucent = png(3, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 255});
  // Sample 15 is the alpha of the fourth pixel. One pixel at 254 is enough for uses_alpha.
  one_translucent.samples[3 * 4 + 3] = 254;
  auto nearly_opaque16 = png(3, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 65535});
  // Sample 11 is the alpha of the third pixel. 65534 becomes 255 when reduced to 8 bits, so
  // uses_alpha has to be judged at 16.
  nearly_opaque16.samples[2 * 4 + 3] = 65534;
  auto animated = png(2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 100});
  animated.animation_frames = 4;
  // has_alpha says that an alpha channel is there, uses_alpha that some pixel is below full
  // opacity. Animations and files of several pages bring no error here, unlike in read_source.
  const std::vector<Case> cases = {
      {"rgb16.png", png_file(png(5, 4, 16, PNG_COLOR_TYPE_RGB, {1, 2, 3})), 5, 4, 16, false, false},
      {"grey16.png", png_file(png(5, 4, 16, PNG_COLOR_TYPE_GRAY, {9})), 5, 4, 16, false, false},
      {"palette.png", png_file(palette), 3, 2, 8, false, false},
      {"opaque-rgba.png", png_file(png(3, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 255})), 3, 2, 8, true, false},
      {"translucent.png", png_file(one_translucent), 3, 2, 8, true, true},
      {"opaque-rgba16.png", png_file(png(3, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 65535})), 3, 2, 16, true, false},
      {"nearly-opaque16.png", png_file(nearly_opaque16), 3, 2, 16, true, true},
      {"animated.png", png_file(animated), 2, 2, 8, true, true},
      {"float.tif",
       [](const fs::path& path) {
         fixtures::TiffSpec spec;
         spec.samples = 1;
         spec.bits = 32;
         spec.sample_format = SAMPLEFORMAT_IEEEFP;
         spec.photometric = PHOTOMETRIC_MINISBLACK;
         fixtures::write_tiff(path, spec);
       },
       1, 1, 16, false, false},
      {"pages.tif",
       [](const fs::path& path) {
         fixtures::TiffSpec spec;
         spec.width = 3;
         spec.pages = 3;
         spec.samples = 4;
         spec.extra_samples = {EXTRASAMPLE_UNASSALPHA};
         fixtures::write_tiff(path, spec);  // every sample 40: alpha 40 on the first page
       },
       3, 1, 8, true, true},
      {"animated.gif",
       [](const fs::path& path) {
         // Index 0 is declared transparent, but the frame's one pixel has index 1, so neither
         // alpha flag is expected.
         fixtures::GifFrame frame;
         frame.indices = {1};
         frame.transparent = 0;
         fixtures::write_gif(path, 1, 1, {{0, 0, 0}, {1, 1, 1}}, {frame, frame});
       },
       1, 1, 8, false, false},
      {"animated.webp",
       [](const fs::path& path) {
         std::vector<std::uint8_t> pixels(2 * 2 * 4, 255);
         pixels[3] = 10;
         const std::string first = fixtures::webp_lossless(2, 2, pixels);
         const std::string second = fixtures::webp_lossless(2, 2, std::vector<std::uint8_t>(16, 255));
         fixtures::write_bytes(path, fixtures::webp_animation(2, 2, {first, second}, true));
       },
       2, 2, 8, true, true},
      {"grey16.pgm", [](const fs::path& path) { cv::imwrite(path.string(), cv::Mat(3, 3, CV_16UC1, cv::Scalar(500))); },
       3, 3, 16, false, false},
      {"photo.jpg",
       [](const fs::path& path) {
         fixtures::JpegSpec spec;
         spec.width = 8;
         spec.height = 8;
         spec.samples.assign(8 * 8 * 3, 10);
         fixtures::write_jpeg(path, spec);
       },
       8, 8, 8, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(dir / c.name);
    const SourceImageMetadata metadata = metadata_of(dir / c.name);
    EXPECT_EQ(metadata.width, c.width);
    EXPECT_EQ(metadata.height, c.height);
    EXPECT_EQ(metadata.bit_depth, c.bit_depth);
    EXPECT_EQ(metadata.has_alpha, c.has_alpha);
    EXPECT_EQ(metadata.uses_alpha, c.uses_alpha);
  }
}

TEST(SourceImageMetadata, HeifBitDepth) {
  TempDir dir;
  fixtures::HeifSpec deep;
  deep.bits = 10;
  deep.rgba[0] = 700;
  if (!fixtures::write_heif(dir / "deep.heic", deep)) GTEST_SKIP() << "libheif cannot encode 10-bit HEVC here";
  const SourceImageMetadata metadata = metadata_of(dir / "deep.heic");
  EXPECT_EQ(metadata.bit_depth, 16);
  EXPECT_EQ(metadata.width, 16);
}

TEST(SourceImageMetadata, ErrorsPropagate) {
  TempDir dir;
  fixtures::write_bytes(dir / "huge.png", png_declaring(100000, 100000));
  fixtures::write_bytes(dir / "notes.txt", "text");
  EXPECT_EQ(message_of([&] { metadata_of(dir / "huge.png"); }), size_message("100000x100000", "10000.0"));
  EXPECT_EQ(message_of([&] { metadata_of(dir / "notes.txt"); }), "RuntimeError: This file is not a supported image.");
  // Called directly, since metadata_of would ask for the size of the missing file first and fail
  // with a filesystem error.
  EXPECT_THROW(source_image_metadata(dir / "missing.png", 1, 1), FileNotFoundError);
}

TEST(SourceImageMetadata, AnswersAreRememberedPerPathSizeAndTime) {
  TempDir dir;
  const fs::path path = dir / "image.png";
  fixtures::write_png(path, png(2, 2, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}));
  // Size 10 and time 100 are made up: they serve as part of the key and are accepted without
  // matching the file.
  EXPECT_EQ(source_image_metadata(path, 10, 100).bit_depth, 8);
  // The same triple is answered from memory even though the file changed.
  fixtures::write_png(path, png(3, 3, 16, PNG_COLOR_TYPE_RGB, {1, 2, 3}));
  EXPECT_EQ(source_image_metadata(path, 10, 100).bit_depth, 8);
  EXPECT_EQ(source_image_metadata(path, 10, 101).bit_depth, 16);
  EXPECT_EQ(source_image_metadata(path, 11, 100).width, 3);

  // A failed read is not remembered.
  const fs::path later = dir / "later.png";
  fixtures::write_bytes(later, "not yet an image");
  // Had the failure been stored, the same triple would fail again at the end, after a valid image
  // replaced the text.
  EXPECT_THROW(source_image_metadata(later, 5, 5), RuntimeError);
  fixtures::write_png(later, png(4, 1, 8, PNG_COLOR_TYPE_GRAY, {0}));
  EXPECT_EQ(source_image_metadata(later, 5, 5).width, 4);
}

TEST(SourceImageMetadata, LeastRecentlyUsedAnswersAreDroppedFirst) {
  TempDir dir;
  const fs::path path = dir / "image.png";
  fixtures::write_png(path, png(2, 2, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}));
  const std::int64_t size = 777;
  // Fill the memo with 1024 answers of this test: times 0..1023.
  for (std::int64_t time = 0; time < 1024; ++time) source_image_metadata(path, size, time);
  source_image_metadata(path, size, 0);     // time 0 is now the most recent
  source_image_metadata(path, size, 1024);  // drops time 1, the least recent
  // From here an answer of 8 bits can come from memory alone, and 16 bits means that the file was
  // read again.
  fixtures::write_png(path, png(3, 3, 16, PNG_COLOR_TYPE_RGB, {1, 2, 3}));
  // The order of these checks matters. Time 1 comes last because its lookup misses and adds an
  // answer, which would push out time 2, by then the oldest, if it ran before the check of time 2.
  EXPECT_EQ(source_image_metadata(path, size, 0).bit_depth, 8);
  EXPECT_EQ(source_image_metadata(path, size, 2).bit_depth, 8);
  EXPECT_EQ(source_image_metadata(path, size, 1).bit_depth, 16);
}

TEST(SourceImageMetadata, ConcurrentLookups) {
  TempDir dir;
  const fs::path path = dir / "image.png";
  fixtures::write_png(path, png(6, 5, 8, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 4}));
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so no lock is needed; the main thread reads them after
  // the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The threads share 40 keys, times 5000 to 5039, so lookups of the same key can meet, both
        // first reads and remembered ones.
        const SourceImageMetadata metadata = source_image_metadata(path, 31, 5000 + (i * 7 + t) % 40);
        if (metadata.width != 6 || metadata.height != 5 || !metadata.uses_alpha) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0);
}

}  // namespace
}  // namespace tessary::image_io
