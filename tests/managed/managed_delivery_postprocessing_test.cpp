/*
 * Tests the local finishing of provider images: the expand operations, which fill a canvas and lay
 * the source over it, and the SAM 3 operation, which makes a cutout, a mask or a transparent copy
 * of the source. Free helpers build delivery contexts and raw image bytes; the fixture owns a
 * temporary directory and one store used as both source and destination. A test persists a source,
 * writes a provider file, runs the request, then compares stored pixels or the refusal text. Exact
 * pixel comparisons depend on resizing, widening and rounding happening in the order the
 * expectations use.
 */
#include "managed/managed_delivery_postprocessing.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The numbers are Json rather than integers so that a test can pass `true`, `40.0` or a negative
// value with its own type. With the defaults a source of up to 35 x 27 pixels fits at (5, 3) on
// the 40 x 30 canvas.
Json expand_context(Json width = 40, Json height = 30, Json left = 5, Json top = 3) {
  return Json{
      {"kind", "image_expand"}, {"canvas_width", width}, {"canvas_height", height}, {"left", left}, {"top", top}};
}

// The defaults ask for neither a cutout nor transparency, which yields the plain mask. `feather`
// is Json so that integers, floats and booleans reach the check unconverted.
Json sam3_context(Json feather = 0, bool apply = false, bool convert = false, bool invert = false,
                  const std::string& format = "png") {
  return Json{{"kind", "sam3"},
              {"output_format", format},
              {"feather", feather},
              {"apply_mask", apply},
              {"convert_to_transparency", convert},
              {"invert_transparency", invert}};
}

// A deterministic pattern of `type` (8 or 16-bit, 1 to 4 channels).
cv::Mat pattern(int rows, int cols, int type, int seed = 1) {
  cv::Mat out(rows, cols, type);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  // The upper bound of a uniform fill is exclusive, so 65536 and 256 let a channel reach its full
  // maximum. Alpha is filled like the other channels, so a four-channel pattern is not opaque.
  rng.fill(out, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
  return out;
}

// An EXIF block saying "rotate by 90 degrees" spliced in after a JPEG's SOI.
std::string with_rotation_exif(const std::vector<unsigned char>& jpeg) {
  // The explicit length is needed because the literal holds NUL bytes; built from the bare
  // pointer, the string would end at the first one.
  const std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment's length field counts its own two bytes but not the marker: 6 + 26 + 2 = 34,
  // written high byte first.
  const std::size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  segment += payload;
  const std::string bytes(jpeg.begin(), jpeg.end());
  return bytes.substr(0, 2) + segment + bytes.substr(2);
}

// A PNG chunk: length, type and data, CRC.
std::string png_chunk(const std::string& type_and_data) {
  std::string out;
  // The length field leaves out the four-letter type, while the CRC covers type and data. The
  // argument must hold at least those four letters, or the unsigned subtraction would wrap; "IDAT"
  // alone gives a length of 0.
  const auto length = static_cast<std::uint32_t>(type_and_data.size() - 4);
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size())));
  for (const std::uint32_t v : {length}) {
    // PNG integers are stored most significant byte first: 40 becomes 0, 0, 0, 40.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  out += type_and_data;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((crc >> shift) & 0xFF));
  return out;
}

// A PNG declaring `width` x `height` whose pixel data is empty.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string ihdr = "IHDR";
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  // The length of 5 keeps the three trailing NUL bytes, which a plain literal would lose.
  ihdr += std::string("\x08\x06\0\0\0", 5);
  // The chunks carry matching CRCs, so the declared size can be read from the header although
  // there is no pixel to decode.
  return "\x89PNG\r\n\x1a\n" + png_chunk(ihdr) + png_chunk("IDAT") + png_chunk("IEND");
}

// `store` is built from `dir`, so `dir` has to stay declared first: members are initialised in
// declaration order.
class Finishing : public ::testing::Test {
 protected:
  test::TempDir dir;
  image_io::ImageStore store{dir.path() / "images"};

  // Each source gets the same ICC marker bytes, so a test can tell whether the profile was carried
  // over to the result or dropped. `has_alpha` sets only the recorded flag; the pixels passed in
  // have four channels either way.
  image_io::ImageResult source_of(const cv::Mat& bgra, bool has_alpha = true) {
    return store.persist(bgra, image_io::PersistOptions{.icc = std::string("icc-bytes"), .has_alpha = has_alpha});
  }
  // The counter in the name keeps the files of one test apart. PNG is the default because it is
  // lossless, which the exact comparisons rely on.
  fs::path provider_file(const cv::Mat& image, const std::string& extension = ".png") {
    std::vector<unsigned char> bytes;
    tessary::image_io::imencode(extension, image, bytes);
    const fs::path path = dir.path() / ("provider" + std::to_string(files_++) + extension);
    test::spit(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  ManagedPostprocessResult run(const std::string& operation, const fs::path& provider,
                               const image_io::ImageResult& source, const Json& context, Json version = 1) {
    return postprocess_managed_image(ManagedPostprocessRequest{.operation_id = operation,
                                                               .operation_schema_version = version,
                                                               .provider_file = provider,
                                                               .source = source,
                                                               .source_store = store,
                                                               .destination_store = store,
                                                               .delivery_context = context});
  }
  // Gives the text of the refusal, or an empty string when the run succeeds, which is how accepted
  // cases are written.
  std::string message_of_run(const std::string& operation, const fs::path& provider,
                             const image_io::ImageResult& source, const Json& context, Json version = 1) {
    return test::message_of([&] { run(operation, provider, source, context, version); });
  }
  cv::Mat pixels_of(const image_io::ImageResult& image) {
    image_io::PixelArray loaded = store.load(image);
    // The clone owns its pixels, so the result does not depend on the local `loaded`.
    return image_io::mat_view(loaded).clone();
  }

 private:
  int files_ = 0;
};

// Both the member set and the JSON type of each value matter: an additional "scale", a boolean
// offset or another operation's context is refused with the message of the operation that was
// asked for, not of the context that was sent.
TEST_F(Finishing, ContextsAndVersionsAreChecked) {
  const auto source = source_of(pattern(10, 10, CV_8UC4));
  const fs::path provider = provider_file(pattern(30, 40, CV_8UC3));
  const std::string expand_refused = "The managed Image Expand delivery context is invalid.";
  const std::string sam3_refused = "The managed SAM 3 delivery context is invalid.";
  Json extra = expand_context();
  extra["scale"] = 1;
  struct Case {
    std::string operation;
    Json context;
    std::string message;
    Json version = 1;
  };
  // Feathering cannot be combined with the cutout, and inversion needs the conversion to
  // transparency. A canvas width of 40.0 is refused although it is whole, whereas a feather of
  // 24.0 is accepted just like 24; 24.5 is not.
  const std::vector<Case> cases = {
      {"fal_bria_expand_v1", expand_context(), "", 2},
      {"fal_bria_expand_v1", extra, expand_refused},
      {"fal_bria_expand_v1", expand_context(40, 30, true), expand_refused},
      {"fal_bria_expand_v1", expand_context(0), expand_refused},
      {"fal_bria_expand_v1", expand_context(40, 30, -1), expand_refused},
      {"fal_bria_expand_v1", expand_context(40.0), expand_refused},
      {"fal_flux_2_pro_expand_v1", sam3_context(), expand_refused},
      {"fal_sam3_mask_v1", sam3_context(2, true), sam3_refused},
      {"fal_sam3_mask_v1", sam3_context(0, false, false, true), sam3_refused},
      {"fal_sam3_mask_v1", sam3_context(24.5), sam3_refused},
      {"fal_sam3_mask_v1", sam3_context(true), sam3_refused},
      {"fal_sam3_mask_v1", sam3_context(-1), sam3_refused},
      {"fal_sam3_mask_v1", sam3_context(0, false, false, false, "gif"), sam3_refused},
      {"fal_sam3_mask_v1", expand_context(), sam3_refused},
      {"fal_sam3_mask_v1", sam3_context(24.0), ""},
      {"fal_sam3_mask_v1", sam3_context(24), ""},
      {"fal_ideogram_v1", sam3_context(), "The managed delivery operation does not use local image finishing."},
  };
  for (const auto& c : cases) {
    std::string expected = c.message;
    // The version-2 case leaves its message empty in the table, and the expected text is filled in
    // here.
    if (c.version != 1) expected = "The managed delivery operation schema is unsupported.";
    EXPECT_EQ(message_of_run(c.operation, provider, source, c.context, c.version), expected) << c.context.dump();
  }
  // A boolean must not pass as version 1, even though `true` converts to 1.
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source, expand_context(), true),
            "The managed delivery operation schema is unsupported.");
}

TEST_F(Finishing, TheSourceMustFitTheCanvasAndTheCanvasItsCap) {
  const auto source = source_of(pattern(100, 100, CV_8UC4));
  const fs::path provider = provider_file(pattern(30, 40, CV_8UC3));
  // One column short: a source 100 wide on a canvas 99 wide.
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source, expand_context(99, 100, 0, 0)),
            "The managed Image Expand source does not fit its reviewed canvas.");
  // An exact fit is accepted, and shifting the same source by one pixel below is not, since 1 +
  // 100 = 101 exceeds 100.
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source, expand_context(100, 100, 0, 0)), "");
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source, expand_context(100, 100, 1, 0)),
            "The managed Image Expand source does not fit its reviewed canvas.");
  // A canvas past 128,000,000 pixels is an invalid context, refused before
  // anything is read, also where its product overflows 64 bits.
  const std::string invalid = "The managed Image Expand delivery context is invalid.";
  // 128,000 x 1,001 = 128,128,000, just over the cap.
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source, expand_context(128'000, 1'001, 0, 0)), invalid);
  // 2^32 x 2^32 = 2^64 wraps to 0 in 64 bits, so a plain product compared with the cap would let
  // this canvas through.
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source,
                           expand_context(std::int64_t{1} << 32, std::int64_t{1} << 32, 0, 0)),
            invalid);
  // An offset so large that adding the source's width would overflow.
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", provider, source,
                           expand_context(100, 100, std::numeric_limits<std::int64_t>::max(), 0)),
            "The managed Image Expand source does not fit its reviewed canvas.");
}

TEST_F(Finishing, ProviderFilesAreDecodedOnlyFromKnownSignaturesAndDeclaredSizes) {
  const auto source = source_of(pattern(10, 10, CV_8UC4));
  const fs::path huge = dir.path() / "huge.png";
  // The header declares 400,000,000 pixels and no data follows. Getting the limit's message
  // instead of the undecodable one shows that the declared size is checked before decoding.
  test::spit(huge, png_header(20'000, 20'000));
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", huge, source, expand_context()),
            "The image exceeds the safe decoded-pixel limit.");
  const std::string undecodable = "The managed provider image could not be decoded.";
  // A well-formed BMP is refused as well, since being readable by a codec is not enough: the
  // signature has to be an accepted one.
  const fs::path bmp = provider_file(pattern(30, 40, CV_8UC3), ".bmp");
  EXPECT_EQ(message_of_run("fal_bria_expand_v1", bmp, source, expand_context()), undecodable);
  const fs::path text = dir.path() / "text.png";
  test::spit(text, "not an image");
  EXPECT_EQ(message_of_run("fal_sam3_mask_v1", text, source, sam3_context()), undecodable);
  const fs::path cut = dir.path() / "cut.png";
  // The same kind of file with a small declared size passes the limit and then fails in decoding,
  // so it gets the other message.
  test::spit(cut, png_header(40, 30));
  EXPECT_EQ(message_of_run("fal_sam3_mask_v1", cut, source, sam3_context()), undecodable);
  EXPECT_EQ(message_of_run("fal_sam3_mask_v1", dir.path() / "missing.png", source, sam3_context()), undecodable);
}

TEST_F(Finishing, ExpandResizesTheProviderImageAndPastesTheSourceBitForBit) {
  // The two depths also swap the alpha flag, so one loop checks that the result takes both its
  // pixel type and its `has_alpha` from the source.
  for (const int type : {CV_8UC4, CV_16UC4}) {
    const cv::Mat source_pixels = pattern(12, 9, type, type);
    const auto source = source_of(source_pixels, type == CV_16UC4);
    const cv::Mat generated = pattern(15, 20, CV_8UC3, 7);  // half the canvas: resized
    const fs::path provider = provider_file(generated);
    const ManagedPostprocessResult result =
        run("fal_flux_2_pro_expand_v1", provider, source, expand_context(40, 30, 5, 3));
    EXPECT_EQ(result.content_type, "image/png");
    EXPECT_EQ(result.image.name, "managed-image-expand.png");
    EXPECT_EQ(result.image.provider_format, "png");
    EXPECT_TRUE(result.image.lossless);
    EXPECT_EQ(result.image.has_alpha, type == CV_16UC4);
    EXPECT_EQ(store.load_icc(result.image), "icc-bytes");
    const cv::Mat out = pixels_of(result.image);
    ASSERT_EQ(out.type(), type);
    ASSERT_EQ(out.size(), cv::Size(40, 30));
    // A maximum difference of 0 means that the pasted area equals the source in all channels,
    // alpha included, with no blending at its edge.
    EXPECT_EQ(cv::norm(out(cv::Rect(5, 3, 9, 12)), source_pixels, cv::NORM_INF), 0.0);
    cv::Mat expected;
    // The order matters for an exact match: the provider image is resized while still 8-bit, then
    // given an opaque alpha, and only then widened. The factor 257 maps 255 to 65535, so opaque
    // stays opaque.
    cv::resize(generated, expected, cv::Size(40, 30), 0, 0, cv::INTER_LANCZOS4);
    cv::cvtColor(expected, expected, cv::COLOR_BGR2BGRA);
    if (type == CV_16UC4) expected.convertTo(expected, CV_16U, 257.0);
    // Both copies blank the pasted area, so the comparison below measures only the generated
    // surroundings.
    expected(cv::Rect(5, 3, 9, 12)).setTo(0);
    cv::Mat outside = out.clone();
    outside(cv::Rect(5, 3, 9, 12)).setTo(0);
    EXPECT_EQ(cv::norm(outside, expected, cv::NORM_INF), 0.0) << type;
  }
}

TEST_F(Finishing, ExifOrientationIsIgnored) {
  const auto source = source_of(pattern(4, 4, CV_8UC4));
  // The image is 16 wide and 8 high, white on the left and black on the right. Were the rotation
  // applied, the halves would lie one above the other, and two samples from the same row could not
  // differ as they must below.
  cv::Mat generated(8, 16, CV_8UC3, cv::Scalar(0, 0, 0));
  generated(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(255, 255, 255));
  std::vector<unsigned char> jpeg;
  tessary::image_io::imencode(".jpg", generated, jpeg);
  const fs::path provider = dir.path() / "rotated.jpg";
  test::spit(provider, with_rotation_exif(jpeg));
  // Checks the test's own input: a size of 8 x 16 proves that the spliced EXIF block is understood
  // by a reader that honours it.
  ASSERT_EQ(tessary::image_io::imread(provider.string()).size(), cv::Size(8, 16));  // a reader that applies it
  // The canvas has the provider image's size, and the 4 x 4 source at (12, 4) covers columns 12 to
  // 15, clear of the sampled columns 2 and 10. The thresholds leave room for JPEG loss.
  const cv::Mat out = pixels_of(run("fal_bria_expand_v1", provider, source, expand_context(16, 8, 12, 4)).image);
  EXPECT_GT(out.at<cv::Vec4b>(4, 2)[0], 200);  // the left half stays white
  EXPECT_LT(out.at<cv::Vec4b>(4, 10)[0], 50);
}

TEST_F(Finishing, SegmentationCutoutMaskAndTransparency) {
  cv::Mat source_pixels = pattern(6, 8, CV_8UC4, 3);
  // Two pixels get known alphas, 0 and 128, so that the products further down can be worked out by
  // hand.
  source_pixels.at<cv::Vec4b>(1, 1)[3] = 0;
  source_pixels.at<cv::Vec4b>(2, 2)[3] = 128;
  const auto source = source_of(source_pixels);

  // Cutout: the provider's colour with the source's alpha, stored as "jpg".
  const cv::Mat cut = pattern(6, 8, CV_8UC3, 5);
  // The requested "jpeg" gives the content type image/jpeg but is recorded as "jpg". The stored
  // alpha still matches the source exactly.
  const auto cutout = run("fal_sam3_mask_v1", provider_file(cut), source, sam3_context(0, true, false, false, "jpeg"));
  EXPECT_EQ(cutout.content_type, "image/jpeg");
  EXPECT_EQ(cutout.image.provider_format, "jpg");
  EXPECT_EQ(cutout.image.name, "managed-sam3-cutout");
  EXPECT_FALSE(cutout.image.lossless);
  std::vector<cv::Mat> planes;
  cv::split(pixels_of(cutout.image), planes);
  std::vector<cv::Mat> source_planes;
  cv::split(source_pixels, source_planes);
  EXPECT_EQ(cv::norm(planes[3], source_planes[3], cv::NORM_INF), 0.0);

  // A four-channel mask whose alpha is all opaque is read from its colour.
  cv::Mat mask_rgba(6, 8, CV_8UC4, cv::Scalar(128, 128, 128, 255));
  const auto masked = run("fal_sam3_mask_v1", provider_file(mask_rgba), source, sam3_context());
  EXPECT_EQ(masked.image.name, "managed-sam3-mask");
  EXPECT_FALSE(masked.image.has_alpha);
  EXPECT_EQ(masked.image.space, "srgb");
  EXPECT_EQ(store.load_icc(masked.image), std::nullopt);
  EXPECT_EQ(pixels_of(masked.image).at<cv::Vec4b>(0, 0), cv::Vec4b(128, 128, 128, 255));
  // ... and one with transparency from its alpha.
  mask_rgba.at<cv::Vec4b>(0, 0)[3] = 10;
  EXPECT_EQ(
      pixels_of(run("fal_sam3_mask_v1", provider_file(mask_rgba), source, sam3_context()).image).at<cv::Vec4b>(0, 0),
      cv::Vec4b(10, 10, 10, 255));

  // Transparency: mask x source alpha / 255, halves to even; 16-bit masks
  // keep their high byte and a smaller mask is resized to the source.
  cv::Mat mask16(3, 4, CV_16UC1, cv::Scalar(128 * 256 + 255));
  const auto transparent = run("fal_sam3_mask_v1", provider_file(mask16), source, sam3_context(0, false, true, false));
  EXPECT_TRUE(transparent.image.has_alpha);
  const cv::Mat out = pixels_of(transparent.image);
  EXPECT_EQ(out.at<cv::Vec4b>(1, 1)[3], 0);
  EXPECT_EQ(out.at<cv::Vec4b>(2, 2)[3], 64);  // 128 * 128 / 255 = 64.25
  // This pixel's alpha comes from the random pattern, so the expected value repeats the float
  // formula, with the division by 255 done first; the colour must come through untouched.
  const cv::Vec4b colour = source_pixels.at<cv::Vec4b>(3, 3);
  EXPECT_EQ(out.at<cv::Vec4b>(3, 3),
            cv::Vec4b(colour[0], colour[1], colour[2],
                      static_cast<unsigned char>(std::nearbyint(128.0f * (static_cast<float>(colour[3]) / 255.0f)))));
  // Inversion turns the mask value 128 into 255 - 128 = 127 before the source's alpha is applied.
  // A source pixel with alpha 0 therefore stays transparent even when inverted.
  const cv::Mat inverted =
      pixels_of(run("fal_sam3_mask_v1", provider_file(mask16), source, sam3_context(0, false, true, true)).image);
  EXPECT_EQ(inverted.at<cv::Vec4b>(2, 2)[3], 64);  // 127 * 128 / 255 = 63.75
  EXPECT_EQ(inverted.at<cv::Vec4b>(1, 1)[3], 0);
  // Feathering blurs the mask before it is used.
  cv::Mat edge(6, 8, CV_8UC1, cv::Scalar(0));
  // Columns 0 to 3 are white and the rest black, a hard edge between columns 3 and 4. After the
  // blur, black column 4 must have gained some light and white column 3 must have lost some.
  edge(cv::Rect(0, 0, 4, 6)).setTo(255);
  const cv::Mat feathered = pixels_of(run("fal_sam3_mask_v1", provider_file(edge), source, sam3_context(8)).image);
  EXPECT_GT(feathered.at<cv::Vec4b>(3, 4)[0], 0);
  EXPECT_LT(feathered.at<cv::Vec4b>(3, 3)[0], 255);
}

}  // namespace
}  // namespace tessary::managed
