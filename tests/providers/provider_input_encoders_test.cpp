/*
 * Checks how source pictures are prepared for a provider: wrapping a colour profile as a PNG
 * chunk, judging whether a decoded JPEG is still close to its input, and shrinking pixels without
 * letting transparent ones bleed in. The chunk is taken apart byte by byte and then read back from
 * a real PNG. The closeness check meets synthetic damage first and real encodings afterwards.
 * Resizing is compared with hand-computed averages where alpha matters and with OpenCV's area
 * resize where it does not.
 */
#include "providers/provider_input_encoders.hpp"

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "support/image_fixtures.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::providers {
namespace {

// PNG stores its integers with the highest byte first. Reading through unsigned char keeps bytes
// of 0x80 and above from being sign-extended. The caller must make sure that four bytes exist at
// the offset.
std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

const std::string PROFILE_MESSAGE = "The source color profile requires a color-safe RGB conversion before preparation.";

// Each refused profile breaks one rule: 127 bytes is one short of the 128-byte ICC header, the
// second declares a grey colour space, and the third loses the signature at offset 36.
TEST(PngProfileChunk, RefusesProfilesThatAreNotRgbIcc) {
  const std::string good = fixtures::icc_profile();
  std::string no_signature = good;
  no_signature.replace(36, 4, "xxxx");
  const std::vector<std::string> refused = {good.substr(0, 127), fixtures::icc_profile("GRAY"), no_signature};
  for (const std::string& profile : refused) {
    try {
      png_profile_chunk(profile);
      ADD_FAILURE() << "accepted a profile of " << profile.size() << " bytes";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), PROFILE_MESSAGE);
    }
  }
  // No profile is not an error; it simply yields no chunk.
  EXPECT_EQ(png_profile_chunk(""), "");
}

// The chunk is length, "iCCP", our profile name, method 0, the deflated
// profile and a CRC that zlib agrees with; placed after IHDR, libpng reads
// the same profile back.
TEST(PngProfileChunk, IsAChunkAPngReaderAccepts) {
  const std::string profile = fixtures::icc_profile();
  const std::string chunk = png_profile_chunk(profile);
  ASSERT_GT(chunk.size(), 12u);
  const std::uint32_t length = be32_at(chunk, 0);
  // The 12 bytes outside the counted length are the length field, the type and the CRC, four bytes
  // each.
  ASSERT_EQ(chunk.size(), length + 12u);
  EXPECT_EQ(chunk.substr(4, 4), "iCCP");
  // Seven characters of name, its terminating zero and the method byte make nine. The explicit
  // count is needed because a plain literal would end at the first zero.
  EXPECT_EQ(chunk.substr(8, 9), std::string("Kiv ICC\0\0", 9));
  // The deflated data starts at 17, after 8 bytes of length and type and the 9 just checked, which
  // also count toward the chunk's length.
  const core::InflateResult inflated = core::zlib_decompress_capped(chunk.substr(17, length - 9), 1 << 20);
  ASSERT_EQ(inflated.status, core::InflateStatus::ok);
  EXPECT_EQ(inflated.bytes, profile);
  // A PNG CRC covers the type and the data but not the length field, hence the start at 4 and the
  // 4 extra bytes.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data() + 4), length + 4);
  EXPECT_EQ(be32_at(chunk, 8 + length), crc);

  std::vector<std::uint8_t> png;
  tessary::image_io::imencode(".png", cv::Mat(4, 5, CV_8UC3, cv::Scalar(10, 20, 30)), png);
  std::string file(png.begin(), png.end());
  // Offset 33 is the end of IHDR: 8 bytes of file signature plus a 25-byte chunk, 13 of data and
  // 12 of framing.
  file.insert(33, chunk);
  const fixtures::TempDir folder;
  fixtures::write_bytes(folder / "tagged.png", file);
  const auto header = image_io::read_image_header(folder / "tagged.png");
  ASSERT_TRUE(header && header->icc_profile);
  EXPECT_EQ(*header->icc_profile, profile);
}

// A textured 8-bit BGR picture.
cv::Mat photo(cv::Size size, std::uint64_t seed = 3) {
  cv::Mat picture;
  fixtures::smooth_texture(size, seed, 2.0).convertTo(picture, CV_8UC3);
  return picture;
}

// Works on a clone, because part shares its pixels with out and adding in place would otherwise
// change the caller's picture. Sums above 255 saturate.
cv::Mat with_added(const cv::Mat& image, const cv::Rect& area, cv::Scalar amount) {
  cv::Mat out = image.clone();
  cv::Mat part = out(area);
  cv::add(part, amount, part);
  return out;
}

TEST(JpegIsClose, ScreensWindowsForMeanPercentileAndStructure) {
  const cv::Mat input = photo({1000, 700});
  const cv::Rect whole(0, 0, 1000, 700);
  // Horizontal bands of +-6 over a flat grey: no mean error, a small
  // percentile, but structure the input does not have.
  const cv::Mat flat(300, 300, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::Mat banded = flat.clone();
  // Integer division makes each band four rows high: rows 0 to 3 are 122, rows 4 to 7 are 134, and
  // so on.
  for (int y = 0; y < banded.rows; ++y) banded.row(y).setTo(cv::Scalar::all((y / 4) % 2 ? 134 : 122));
  // 2% of the samples off by 30, alternately up and down.
  cv::Mat outliers = input.clone();
  {
    // A clone is stored without gaps between rows, so one pointer can walk all the samples.
    std::uint8_t* samples = outliers.ptr<std::uint8_t>(0);
    const std::size_t count = outliers.total() * 3;
    // A step of 50 is not a multiple of 3, so the changes rotate through the channels: sample 0 is
    // blue, 50 is red and 100 is green.
    for (std::size_t i = 0, k = 0; i < count; i += 50, ++k) {
      samples[i] = cv::saturate_cast<std::uint8_t>(samples[i] + (k % 2 ? 30 : -30));
    }
  }
  struct Case {
    const char* name;
    cv::Mat input;
    std::optional<cv::Mat> decoded;
    bool close;
  };
  // One level on all channels passes, while two levels on blue alone fail, so a cast in a single
  // channel is enough for a refusal. A missing decoding or one of another size counts as not close
  // and does not throw.
  const std::vector<Case> cases = {
      {"identical", input, input.clone(), true},
      {"one level lighter", input, with_added(input, whole, {1, 1, 1}), true},
      {"two levels bluer", input, with_added(input, whole, {2, 0, 0}), false},
      {"outliers", input, outliers, false},
      {"bands on flat grey", flat, banded, false},
      // Columns 300 to 359 lie between the windows (0, 372 and 744 across).
      {"damage between windows", input, with_added(input, cv::Rect(300, 0, 60, 700), {60, 60, 60}), true},
      {"damage in the last window", input, with_added(input, cv::Rect(744, 600, 256, 100), {60, 60, 60}), false},
      {"small and identical", photo({100, 80}), photo({100, 80}), true},
      {"small and shifted", photo({100, 80}), with_added(photo({100, 80}), {0, 0, 100, 80}, {0, 0, 3}), false},
      {"no decoding", input, std::nullopt, false},
      {"another size", input, photo({999, 700}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(jpeg_is_close(c.input, c.decoded), c.close) << c.name;

  // The alpha of a BGRA input takes no part.
  cv::Mat bgra;
  cv::cvtColor(input, bgra, cv::COLOR_BGR2BGRA);
  // An alpha of 7 would differ greatly from an opaque picture if it were compared.
  bgra.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 7; });
  EXPECT_TRUE(jpeg_is_close(bgra, input.clone()));
}

// A quality-90 4:4:4 JPEG of a photograph passes; the same at quality 30
// does not.
TEST(JpegIsClose, JudgesRealJpegs) {
  const cv::Mat input = photo({640, 480}, 9);
  cv::Mat bgra;
  cv::cvtColor(input, bgra, cv::COLOR_BGR2BGRA);
  const fixtures::TempDir folder;
  for (const auto& [quality, close] : {std::pair{90, true}, std::pair{30, false}}) {
    const auto path = folder / ("q" + std::to_string(quality) + ".jpg");
    {
      core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      image_io::SaveOptions options;
      options.jpeg_quality = quality;
      options.jpeg_chroma_444 = true;
      // The range from datastart to dataend holds exactly 640 x 480 x 4 bytes because the
      // converted picture has no row padding.
      image_io::encode_image(
          image_io::CodecImage::owning(640, 480, 8, image_io::SampleOrder::bgra, {bgra.datastart, bgra.dataend}),
          "jpeg", options, fd.get());
    }
    EXPECT_EQ(jpeg_is_close(input, tessary::image_io::imread(path.string(), cv::IMREAD_COLOR)), close) << quality;
  }
}

// A 4 x 4 opaque orange square whose top-left pixel (or top-left 2 x 2
// block) is fully transparent black, halved.
TEST(ResizeSource, TransparentPixelsNeverDarkenTheirNeighbours) {
  // Both depths run through the same checks; scale is 1 for 8 bits and 257 for 16 bits, so the
  // colours can be written in 8-bit levels.
  for (const int depth : {CV_8U, CV_16U}) {
    const double full = depth == CV_8U ? 255 : 65535;
    const double scale = full / 255;
    cv::Mat pixels(4, 4, CV_MAKETYPE(depth, 4), cv::Scalar(50 * scale, 100 * scale, 200 * scale, full));
    pixels(cv::Rect(0, 0, 1, 1)).setTo(cv::Scalar::all(0));
    pixels(cv::Rect(2, 2, 2, 2)).setTo(cv::Scalar::all(0));
    // Each output pixel covers one 2 x 2 block. A plain average of the top-left block would give
    // 37.5, 75 and 150; weighting the colours by alpha keeps 50, 100 and 200.
    const cv::Mat out = resize_source(pixels, 2, 2);
    ASSERT_EQ(out.type(), pixels.type());
    cv::Mat reals;
    out.convertTo(reals, CV_64F, 1 / scale);
    const cv::Vec4d top_left = reals.at<cv::Vec4d>(0, 0);
    EXPECT_NEAR(top_left[0], 50, 0.01);
    EXPECT_NEAR(top_left[1], 100, 0.01);
    EXPECT_NEAR(top_left[2], 200, 0.01);
    // Three quarters opaque: 191.25 levels, rounded.
    EXPECT_EQ(out.depth() == CV_8U ? double(out.at<cv::Vec4b>(0, 0)[3]) : double(out.at<cv::Vec4w>(0, 0)[3]),
              depth == CV_8U ? 191.0 : 49151.0);
    // The alpha weights of this block sum to zero, so there is no colour to recover, and the
    // result must be all zeros, alpha included.
    EXPECT_EQ(cv::norm(reals.at<cv::Vec4d>(1, 1)), 0.0) << "a wholly transparent block keeps colour 0";
  }
}

// Arrays without used alpha are resized by area at their own type.
TEST(ResizeSource, OtherArraysAreAnAreaResizeOfTheirOwnType) {
  cv::Mat opaque16(30, 40, CV_16UC4);
  cv::randu(opaque16, 0, 65536);
  // Random alpha would bring the weighting into play, so each pixel is made fully opaque.
  opaque16.forEach<cv::Vec4w>([](cv::Vec4w& p, const int*) { p[3] = 65535; });
  cv::Mat grey(30, 40, CV_8UC1);
  cv::randu(grey, 0, 256);
  for (const cv::Mat& pixels : {opaque16, grey, photo({40, 30})}) {
    cv::Mat expected;
    // Shrinking 40 x 30 to 13 x 11 is not a whole-number ratio, so output pixels also draw on
    // parts of source pixels.
    cv::resize(pixels, expected, {13, 11}, 0, 0, cv::INTER_AREA);
    const cv::Mat out = resize_source(pixels, 13, 11);
    ASSERT_EQ(out.type(), pixels.type());
    // The largest difference must be zero: each sample has to match, not just come near.
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
  }
}

}  // namespace
}  // namespace tessary::providers
