/*
 * Checks how arrays of pixels become encoded inputs under byte limits, and how a file on disk is
 * prepared and handed to an upload callback. The array tests build pictures whose properties
 * decide the outcome, such as texture, noise, alpha or 16-bit depth, run them through
 * prepare_provider_images, then decode the result and compare it with the input sample by sample.
 * The upload tests pass a recording callback that reads the file while it is being called, because
 * the work folder must be empty again afterwards. Expected failures are compared by their exact
 * message, so rewording an error in the code under test breaks these tests.
 */
#include "providers/provider_input_preparation.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "image_io/container_metadata.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "providers/provider_input_encoders.hpp"
#include "support/image_fixtures.hpp"
#include "support/synthetic_images.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::providers {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

const std::vector<std::string> ANY_TYPE = {"image/png", "image/jpeg", "image/webp"};

// A textured 8-bit BGR picture that a quality-90 JPEG stands in for.
cv::Mat prepared_photo(cv::Size size, std::uint64_t seed = 3) {
  // convertTo rounds and clamps the texture to 0..255, so the result has the 8-bit, three-channel
  // type that the JPEG path needs.
  cv::Mat picture;
  fixtures::smooth_texture(size, seed, 4.0).convertTo(picture, CV_8UC3);
  return picture;
}

cv::Mat noise(cv::Size size, int type, int seed = 1) {
  cv::Mat pixels(size, type);
  // The low three bits of the type hold the depth: CV_16UC3 is 18, and 18 % 8 is 2, which is
  // CV_16U. The upper bound is exclusive, so 256 and 65536 cover the full range of each depth. The
  // fixed seed gives the same pixels in every run.
  cv::RNG(static_cast<std::uint64_t>(seed)).fill(pixels, cv::RNG::UNIFORM, 0, type % 8 == CV_16U ? 65536 : 256);
  return pixels;
}

// Magenta and black in a one-pixel checkerboard: its quality-90 JPEG fails
// the closeness screen.
cv::Mat checkerboard(cv::Size size) {
  cv::Mat pixels(size, CV_8UC3, cv::Scalar::all(0));
  // forEach may visit pixels in parallel, which is fine here because each value depends on its own
  // position alone. Pixel (0, 0) has an even sum and stays black, (0, 1) turns magenta. The black
  // squares rely on the zero fill above.
  pixels.forEach<cv::Vec3b>([](cv::Vec3b& p, const int* at) {
    if ((at[0] + at[1]) % 2 == 1) p = cv::Vec3b(255, 0, 255);
  });
  return pixels;
}

cv::Mat decode(const std::string& bytes) {
  // IMREAD_UNCHANGED keeps alpha, grey and 16-bit samples as stored. With the default flag the
  // decoder would convert to 8-bit BGR, and the comparisons of type and samples would fail.
  return tessary::image_io::imdecode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
}

std::string png_of(const cv::Mat& pixels, int level) {
  std::vector<std::uint8_t> encoded;
  // The level changes the length of the file but not the pixels, so a test can offer an original
  // that is shorter than a copy made at a lower level.
  tessary::image_io::imencode(".png", pixels, encoded, {cv::IMWRITE_PNG_COMPRESSION, level});
  return {encoded.begin(), encoded.end()};
}

std::string read_file(const fs::path& path) { return test::slurp(path); }

// Runs the step and returns the text of its ValueError. Another exception type passes through and
// fails the test, and a step that throws nothing returns a text that matches none of the expected
// messages.
std::string message_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "(no error)";
}

// Sends requests with one defect each and expects the message of that check, then tries the values
// right at the accepted edge.
TEST(PrepareProviderImages, RequestChecksInOrder) {
  const cv::Mat small(4, 4, CV_8UC3, cv::Scalar::all(9));
  const int sizes[] = {2, 3, 4};
  const cv::Mat three_d(3, sizes, CV_8U, cv::Scalar(0));
  // Starts from default options and lets each row change one setting, so that setting is what the
  // expected message answers.
  const auto with = [](auto adjust) {
    PrepareOptions options;
    adjust(options);
    return options;
  };
  // In the second row `true` converts to the number 1 and is refused as a limit just as 127 is. In
  // the "originals" row emplace(2) makes a list of two absent entries for a single image, so the
  // lengths disagree. The row with 8001 x 8000 pixels has 64,008,000, just above the 64,000,000
  // accepted further down.
  const struct {
    const char* name;
    std::vector<cv::Mat> images;
    PrepareOptions options;
    const char* message;
  } cases[] = {
      {"limit 127", {small}, with([](auto& o) { o.byte_limit = 127; }), "Invalid provider input byte limit."},
      {"limit true", {small}, with([](auto& o) { o.byte_limit = true; }), "Invalid provider input byte limit."},
      {"aggregate 127",
       {small},
       with([](auto& o) { o.aggregate_byte_limit = 127; }),
       "Invalid provider aggregate byte limit."},
      {"no types", {small}, with([](auto& o) { o.allowed_types = {}; }), "Invalid provider input formats."},
      {"gif",
       {small},
       with([](auto& o) {
         // One unsupported type spoils the list even though a supported one stands beside it.
         o.allowed_types = {"image/png", "image/gif"};
       }),
       "Invalid provider input formats."},
      {"originals", {small}, with([](auto& o) { o.original_contents.emplace(2); }), "Invalid original input list."},
      {"floats", {cv::Mat(4, 4, CV_32FC3)}, {}, "Provider input must contain uint8 or uint16 image pixels."},
      {"three dimensions", {three_d}, {}, "Provider input must contain uint8 or uint16 image pixels."},
      {"two channels", {cv::Mat(4, 4, CV_8UC2)}, {}, "Unsupported provider image channels."},
      {"empty", {cv::Mat()}, {}, "The image exceeds the safe decoded-pixel limit."},
      {"one row too many", {cv::Mat(8001, 8000, CV_8UC1)}, {}, "The image exceeds the safe decoded-pixel limit."},
      {"aligned sizes",
       {small, cv::Mat(4, 5, CV_8UC1)},
       with([](auto& o) { o.aligned = true; }),
       "The mask and source image must have matching dimensions."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { prepare_provider_images(c.images, c.options); }), c.message) << c.name;
  }
  // No images give no copies, before the formats are looked at.
  EXPECT_TRUE(prepare_provider_images({}, with([](auto& o) { o.allowed_types = {}; })).empty());
  // At the pixel limit itself an image is prepared.
  EXPECT_NO_THROW(validate_dimensions(8000, 8000));
  // The same 64,000,000 pixels now go through the whole preparation, not just the dimension check.
  // The flat grey value keeps the encoded copy small enough for the default byte limit.
  const auto at_cap = prepare_provider_images({cv::Mat(8000, 8000, CV_8UC1, cv::Scalar(7))});
  ASSERT_EQ(at_cap.size(), 1u);
  EXPECT_EQ(at_cap[0].width(), 8000);
}

// The JPEG's frame header: every component sampled 1 x 1 (4:4:4).
bool full_chroma(const std::string& jpeg) {
  // Starts after the two-byte start marker and hops from segment to segment. The condition keeps
  // the marker and both length bytes inside the string.
  for (std::size_t at = 2; at + 4 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker, which is why the
    // step to the next segment is 2 + length.
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    // C0 to C2 are the baseline, extended and progressive frame headers. Their component count
    // lies at offset 9: marker 2, length 2, precision 1, height 2, width 2.
    if (marker >= 0xC0 && marker <= 0xC2) {
      const int components = static_cast<unsigned char>(jpeg[at + 9]);
      for (int c = 0; c < components; ++c) {
        // Each component takes three bytes from offset 10: id, sampling, table. Sampling is
        // therefore at 11, 14 and 17 for a colour JPEG, and 0x11 means a factor of 1 in both
        // directions.
        if (jpeg[at + 11 + 3 * c] != 0x11) return false;
      }
      return true;
    }
    at += 2 + length;
  }
  return false;
}

// Follows the adaptive choice in both directions: a picture that passes the closeness screen
// leaves as a JPEG with full colour resolution, while the others must come back from their encoded
// form without a changed sample.
TEST(PrepareProviderImages, AdaptiveChoosesTheScreenedJpegOrTheShortestLosslessCopy) {
  const cv::Mat picture = prepared_photo({640, 480});
  cv::Mat opaque_bgra;
  cv::cvtColor(picture, opaque_bgra, cv::COLOR_BGR2BGRA);
  cv::Mat one_transparent = opaque_bgra.clone();
  // One pixel out of 307,200 is made transparent. That is enough to keep the picture off the JPEG
  // path, which has no alpha, whereas the fully opaque four-channel twin may still take it.
  one_transparent.at<cv::Vec4b>(10, 10)[3] = 0;
  const PrepareOptions adaptive{.byte_limit = PROVIDER_INPUT_BYTES,
                                .aligned = false,
                                .adaptive = true,
                                .allowed_types = ANY_TYPE,
                                .original_contents = std::nullopt,
                                .aggregate_byte_limit = std::nullopt};
  for (const cv::Mat& pixels : {picture, opaque_bgra}) {
    const auto prepared = prepare_provider_images({pixels}, adaptive);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].content_type(), "image/jpeg");
    EXPECT_TRUE(full_chroma(prepared[0].content()));
    EXPECT_FALSE(prepared[0].resized());
  }
  // A picture whose JPEG fails the screen, alpha, 16 bits and grey never go
  // lossy. What is sent decodes to the very samples.
  const cv::Mat deep = noise({64, 48}, CV_16UC3);
  const cv::Mat grey = noise({64, 48}, CV_8UC1);
  for (const cv::Mat& pixels : {checkerboard({64, 48}), one_transparent, deep, grey}) {
    const auto prepared = prepare_provider_images({pixels}, adaptive);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_NE(prepared[0].content_type(), "image/jpeg");
    // WebP is allowed here too, but it stores 8 bits per sample, so PNG is what remains for 16-bit
    // pixels.
    if (pixels.depth() == CV_16U) {
      EXPECT_EQ(prepared[0].content_type(), "image/png");
    }
    const cv::Mat decoded = decode(prepared[0].content());
    // The types must match before the norm is taken, since cv::norm rejects arrays of different
    // types. A maximum difference of 0 means that every sample is equal.
    ASSERT_EQ(decoded.type(), pixels.type());
    EXPECT_EQ(cv::norm(decoded, pixels, cv::NORM_INF), 0.0);
    EXPECT_EQ(prepared[0].sha256().size(), 64u);
  }
}

// Offers the caller's own encoded file along with the pixels. It may be sent as it is when it
// decodes to exactly these pixels and holds no other data; each variation below breaks one of
// these conditions.
TEST(PrepareProviderImages, OriginalsGoOutUnchangedOnlyWhenTheyHoldNothingElse) {
  // A compressible picture above the level-9 size, offered as a level-9 PNG
  // original (shorter than the level-3 copy), PNG only.
  cv::Mat picture(500, 600, CV_8UC3);
  // The gradients stay within a byte: the column gives at most 599 / 3 = 199 and the row at most
  // 499 / 2 = 249, so no value wraps.
  picture.forEach<cv::Vec3b>([](cv::Vec3b& p, const int* at) {
    p = cv::Vec3b(static_cast<std::uint8_t>(at[1] / 3), static_cast<std::uint8_t>(at[0] / 2), 40);
  });
  const std::string original = png_of(picture, 9);
  const auto prepare = [&](std::string_view bytes, bool adaptive) {
    PrepareOptions options;
    options.adaptive = adaptive;
    // The options hold a view of the bytes, not a copy. The string behind it must live until
    // prepare_provider_images returns, which holds for the named strings and the loop's list
    // below.
    options.original_contents = std::vector<std::optional<std::string_view>>{bytes};
    return prepare_provider_images({picture}, options).front();
  };
  EXPECT_EQ(prepare(original, true).content(), original);
  std::string with_text = original;
  std::string text_chunk;
  // The length field counts the data alone: "Author", a zero byte and "me" make 9. The explicit 13
  // in the next line adds the four letters of the type and keeps the zero byte from ending the
  // string.
  fixtures::put_be32(text_chunk, 9);
  text_chunk += std::string("tEXtAuthor\0me", 13);
  // A PNG checksum covers type and data but not the length field, so the first four bytes are
  // skipped.
  fixtures::put_be32(text_chunk, core::crc32_update(0, text_chunk.substr(4)));
  // Offset 33 is the first place after the signature (8 bytes) and the header chunk (4 + 4 + 13 +
  // 4 = 25), where an ancillary chunk may stand.
  with_text.insert(33, text_chunk);
  const TempDir dir;
  fixtures::PngSpec spec;
  spec.width = 600;
  spec.height = 500;
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 600; ++x) {
      const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
      // OpenCV keeps blue first while the fixture writer takes red first, so the channels are
      // swapped. Without this the file would differ in its pixels and the EXIF case would prove
      // nothing.
      spec.samples.insert(spec.samples.end(), {p[2], p[1], p[0]});
    }
  }
  // Orientation 1 means upright, so the pixels need no turning. What rules the file out is the
  // mere presence of EXIF.
  spec.exif_orientation = 1;
  fixtures::write_png(dir / "exif.png", spec);
  const std::string with_exif = read_file(dir / "exif.png");
  // The third file is clean of extra data but has 1 added to each blue sample. It must be refused
  // for its pixels, and the copy must decode to the picture, not to the file that was offered.
  for (const std::string& refused : {with_text, with_exif, png_of(picture + cv::Scalar(1, 0, 0), 9)}) {
    const PreparedImage prepared = prepare(refused, true);
    EXPECT_NE(prepared.content(), refused);
    EXPECT_EQ(cv::norm(decode(prepared.content()), picture, cv::NORM_INF), 0.0);
  }
  // Without adaptive mode small arrays get OpenCV's PNG, whatever the
  // original.
  EXPECT_NE(prepare(original, false).content(), original);

  // A JPEG original never goes out in adaptive mode, even as the shortest
  // (a grey picture takes no screened JPEG, so the original is weighed).
  cv::Mat grey_photo;
  cv::cvtColor(prepared_photo({300, 200}, 8), grey_photo, cv::COLOR_BGR2GRAY);
  std::vector<std::uint8_t> jpeg;
  tessary::image_io::imencode(".jpg", grey_photo, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
  const std::string jpeg_bytes(jpeg.begin(), jpeg.end());
  // The decoded JPEG serves as the input picture, so the original matches the pixels exactly and a
  // mismatch cannot be the reason for leaving it out.
  const cv::Mat as_decoded = decode(jpeg_bytes);
  ASSERT_EQ(as_decoded.type(), CV_8UC1);
  PrepareOptions options;
  options.adaptive = true;
  options.allowed_types = {"image/png", "image/jpeg"};
  options.original_contents = std::vector<std::optional<std::string_view>>{jpeg_bytes};
  const PreparedImage from_jpeg = prepare_provider_images({as_decoded}, options).front();
  EXPECT_EQ(from_jpeg.content_type(), "image/png");
  // The original is shorter than the copy that was sent, so it lost by its format and not by its
  // size.
  EXPECT_LT(jpeg_bytes.size(), from_jpeg.content().size());
  EXPECT_EQ(cv::norm(decode(from_jpeg.content()), as_decoded, cv::NORM_INF), 0.0);
}

// The same picture is prepared twice, first without an original and then with one that carries a
// colour profile. The first run shows that the picture itself qualifies for JPEG, so the change to
// PNG comes from the original.
TEST(PrepareProviderImages, AnOriginalWithAProfileRulesOutJpeg) {
  const cv::Mat picture = prepared_photo({320, 240});
  const TempDir dir;
  fixtures::JpegSpec spec;
  spec.width = 320;
  spec.height = 240;
  // The file's flat grey pixels differ from the picture, so it could not be sent itself. It still
  // affects the choice of format through its profile.
  spec.samples.assign(320 * 240 * 3, 100);
  spec.icc = fixtures::icc_profile();
  fixtures::write_jpeg(dir / "tagged.jpg", spec);
  const std::string tagged = read_file(dir / "tagged.jpg");
  PrepareOptions options;
  options.adaptive = true;
  options.allowed_types = {"image/png", "image/jpeg"};
  EXPECT_EQ(prepare_provider_images({picture}, options).front().content_type(), "image/jpeg");
  options.original_contents = std::vector<std::optional<std::string_view>>{tagged};
  EXPECT_EQ(prepare_provider_images({picture}, options).front().content_type(), "image/png");
}

// Covers the byte limits: shrinking for the limit of one image, refusal for the limit on the sum,
// and the two errors for inputs that cannot be encoded or cannot be made small enough.
TEST(PrepareProviderImages, ShrinksUntilItFitsAndRefusesWhatCannot) {
  // Noise hardly compresses: 400 x 300 x 3 gives about 360,000 bytes as PNG. That is well above
  // the first limit of 100,000 and below the 400,000 used later.
  const cv::Mat busy = noise({400, 300}, CV_8UC3);
  PrepareOptions options;
  options.byte_limit = 100'000;
  const PreparedImage shrunk = prepare_provider_images({busy}, options).front();
  EXPECT_TRUE(shrunk.resized());
  EXPECT_LE(shrunk.content().size(), 100'000u);
  EXPECT_EQ(shrunk.original_width(), 400);
  EXPECT_LT(shrunk.width(), 400);
  EXPECT_EQ(decode(shrunk.content()).size(), cv::Size(shrunk.width(), shrunk.height()));

  // Three inputs that fit one by one but not together: no shrinking.
  options.byte_limit = 400'000;
  // Each copy fits its own limit, but three of about 360,000 bytes come to roughly 1,080,000. The
  // aggregate limit rejects the request instead of reducing the images.
  options.aggregate_byte_limit = 500'000;
  EXPECT_EQ(message_of([&] {
              prepare_provider_images({busy, busy, busy}, options);
            }),
            "The prepared provider inputs exceed the aggregate byte limit.");
  // With the aggregate limit removed the same three images pass, which ties the error above to
  // that limit.
  options.aggregate_byte_limit.reset();
  EXPECT_EQ(prepare_provider_images({busy, busy, busy}, options).size(), 3u);

  // Nothing allowed fits: JPEG only, for an image that must stay lossless.
  PrepareOptions jpeg_only;
  jpeg_only.adaptive = true;
  // Adaptive mode keeps 16-bit pixels lossless, and the single allowed type is lossy, so no
  // encoding is left to try.
  jpeg_only.allowed_types = {"image/jpeg"};
  EXPECT_EQ(message_of([&] {
              prepare_provider_images({noise({20, 20}, CV_16UC3)}, jpeg_only);
            }),
            "The provider input could not be encoded safely.");
  // A source and two masks share 128 bytes: even at one pixel they do not
  // fit, and the size stops changing.
  PrepareOptions tiny;
  // 128 is the smallest limit that passes the option check, as 127 is refused. A PNG needs 57
  // bytes before any pixel data (signature 8, header chunk 25, data chunk frame 12, end chunk 12),
  // so three of them take more than 171.
  tiny.byte_limit = 128;
  tiny.aligned = true;
  const cv::Mat everything(300, 400, CV_8UC1, cv::Scalar(255));
  EXPECT_EQ(message_of([&] {
              prepare_provider_images({busy, everything, everything}, tiny);
            }),
            "The image could not be prepared within the provider input limit.");
}

// With aligned set, the source and its mask share one byte limit and one size. The test checks the
// common shrinking first and then a mask that would not outlast it.
TEST(PrepareProviderImages, AlignedMasksShrinkWithTheSourceAndMustSurvive) {
  // cv::Size takes the width first and cv::Mat the rows first, so both lines describe 1001 x 800.
  // The raw noise is 2,402,400 bytes, which forces a resize under the limit of 1,000,000.
  const cv::Mat source = noise({1001, 800}, CV_8UC3);
  const cv::Mat full_mask(800, 1001, CV_8UC1, cv::Scalar(255));
  PrepareOptions options;
  options.aligned = true;
  options.byte_limit = 1'000'000;
  const auto prepared = prepare_provider_images({source, full_mask}, options);
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_TRUE(prepared[0].resized());
  EXPECT_EQ(prepared[0].height() % 2, 0) << "the even input height stays even";
  EXPECT_EQ(prepared[1].width(), prepared[0].width());
  EXPECT_EQ(prepared[1].height(), prepared[0].height());
  EXPECT_LE(prepared[0].content().size() + prepared[1].content().size(), 1'000'000u);

  cv::Mat dot(800, 1001, CV_8UC1, cv::Scalar(0));
  // One set pixel among 800,800 could vanish when the mask is reduced. The source still needs
  // shrinking, so the request has to fail with the mask's error.
  dot.at<std::uint8_t>(401, 501) = 255;
  EXPECT_EQ(message_of([&] {
              prepare_provider_images({source, dot}, options);
            }),
            "The edit mask cannot be resized safely within the input limit.");
}

// Arrays above the in-memory threshold go to the streaming encoder; one at
// the threshold does not.
TEST(PrepareProviderImages, OnlyArraysAboveTheThresholdAreStreamed) {
  // 8192 x 4096 x 4 is 134,217,728 bytes, exactly the threshold; the next array has one row, or
  // 16,384 bytes, more. The assertion below stops the test if the constant changes and these sizes
  // no longer straddle it. One flat colour keeps the encoded copies small.
  const cv::Mat at_threshold(8192, 4096, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  ASSERT_EQ(static_cast<std::int64_t>(at_threshold.total() * 4), STREAM_PNG_THRESHOLD_BYTES);
  const cv::Mat above(8193, 4096, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  const auto in_memory = prepare_provider_images({at_threshold}).front();
  const auto streamed = prepare_provider_images({above}).front();
  // The two encoders write different bytes for the same pixels, so comparing with bounded_png
  // tells which one ran. If they ever produced equal output, this check would fail without a
  // change in the choice.
  EXPECT_NE(in_memory.content(), *bounded_png(at_threshold, PROVIDER_INPUT_BYTES).bytes);
  EXPECT_EQ(streamed.content(), *bounded_png(above, PROVIDER_INPUT_BYTES).bytes);
}

// ---------------------------------------------------------------- uploads

struct Upload {
  std::vector<std::string> names;
  std::vector<std::string> bytes;
  // The callback stores the name and the content at the moment of the call, since a temporary copy
  // no longer exists once the upload returns. It holds a pointer to this object, which must
  // outlive it.
  ProviderFileUpload operation() {
    return [this](const fs::path& file) {
      names.push_back(file.filename().string());
      bytes.push_back(read_file(file));
      return "https://uploads.test/" + file.filename().string();
    };
  }
};

// Turns an 8-bit BGR picture into the fixture writer's row-by-row RGB samples. Other types must
// not be passed, as the pixels are read as three bytes each.
fixtures::PngSpec png_spec(const cv::Mat& bgr) {
  fixtures::PngSpec spec;
  spec.width = bgr.cols;
  spec.height = bgr.rows;
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      spec.samples.insert(spec.samples.end(), {p[2], p[1], p[0]});
    }
  }
  return spec;
}

// Uploads files with a profile, with EXIF, with both and with an animation, and looks at the exact
// bytes that reach the callback. The work folder is checked once at the end, after successes and
// failures alike.
TEST(UploadPreparedProviderFile, OnlyAProfileMayTravelWithTheUsersFile) {
  const TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const std::string profile = fixtures::icc_profile();
  const cv::Mat busy = noise({120, 100}, CV_8UC3);  // about 36 KB as PNG

  fixtures::PngSpec tagged = png_spec(busy);
  tagged.icc = profile;
  fixtures::write_png(dir / "tagged.png", tagged);
  fixtures::PngSpec tagged_exif = tagged;
  // An upright orientation changes no pixel, so this file differs from the tagged one in its
  // metadata alone.
  tagged_exif.exif_orientation = 1;
  fixtures::write_png(dir / "tagged-exif.png", tagged_exif);

  Upload upload;
  // Within the limit and nothing but the profile: the file's own bytes.
  const std::string url = upload_prepared_provider_file(upload.operation(), dir / "tagged.png", work, 1 << 20);
  ASSERT_EQ(upload.names.size(), 1u);
  EXPECT_EQ(url, "https://uploads.test/" + upload.names.back());
  EXPECT_EQ(upload.bytes.back(), read_file(dir / "tagged.png"));
  EXPECT_TRUE(upload.names.back().starts_with("kiv-provider-input-"));
  EXPECT_TRUE(upload.names.back().ends_with(".png"));

  // Above the limit, or with EXIF beside the profile: our PNG, with our
  // profile chunk right after the header chunk and nothing else.
  for (const auto& [file, limit] : {std::pair{"tagged.png", 20'000}, std::pair{"tagged-exif.png", 1 << 20}}) {
    upload_prepared_provider_file(upload.operation(), dir / file, work, limit);
    const std::string sent = upload.bytes.back();
    EXPECT_LE(static_cast<std::int64_t>(sent.size()), limit) << file;
    // The signature and header chunk end at byte 33. The next chunk begins with a four-byte
    // length, so its type is at 37 and the profile name at 41.
    EXPECT_EQ(sent.substr(37, 4), "iCCP") << file;
    EXPECT_EQ(sent.substr(41, 7), "Kiv ICC") << file;
    const auto screen = image_io::screen_container_metadata(sent);
    ASSERT_TRUE(screen.has_value());
    EXPECT_TRUE(screen->only_pixels(true) && screen->icc_profile) << file;
    const auto header = image_io::read_image_header_from_bytes(sent);
    ASSERT_TRUE(header && header->icc_profile);
    // The profile is compressed inside the chunk, so it is compared after reading it back, byte
    // for byte with the one put into the source file.
    EXPECT_EQ(*header->icc_profile, profile);
  }
  // Failed expectations in the loop let it run on; this ends the test before the later parts add
  // failures of their own.
  if (HasFailure()) return;
  // The last upload was the EXIF file with the generous limit, so its copy must have kept the full
  // size.
  EXPECT_EQ(decode(upload.bytes.back()).size(), busy.size());

  // Without a profile, EXIF never leaves: the copy holds pixels only.
  fixtures::JpegSpec jpeg;
  jpeg.width = 64;
  jpeg.height = 48;
  jpeg.samples.assign(64 * 48 * 3, 77);
  jpeg.exif_orientation = 6;
  fixtures::write_jpeg(dir / "exif.jpg", jpeg);
  upload_prepared_provider_file(upload.operation(), dir / "exif.jpg", work);
  const auto screen = image_io::screen_container_metadata(upload.bytes.back());
  ASSERT_TRUE(screen.has_value());
  EXPECT_TRUE(screen->only_pixels(false));

  // Animations are refused; no temporary file is left behind on any path.
  fixtures::PngSpec animated = png_spec(busy);
  animated.animation_frames = 2;
  fixtures::write_png(dir / "animated.png", animated);
  EXPECT_EQ(message_of([&] { upload_prepared_provider_file(upload.operation(), dir / "animated.png", work); }),
            "Animated images are not supported as provider inputs.");
  // A callback that throws must have its own error reach the caller. It is tried with a file that
  // goes out unchanged and with one that needs a re-encoded copy.
  const ProviderFileUpload failing = [](const fs::path&) -> std::string { throw RuntimeError("upload refused"); };
  EXPECT_THROW(upload_prepared_provider_file(failing, dir / "tagged.png", work, 1 << 20), RuntimeError);
  EXPECT_THROW(upload_prepared_provider_file(failing, dir / "exif.jpg", work), RuntimeError);
  // The folder was used by every call above, including the refused animation and the two failed
  // uploads, so one leftover from any of them shows here.
  EXPECT_TRUE(fs::is_empty(work));
}

// Makes the work folder unwritable for the process that uploads. The step runs through
// outcome_as_unprivileged because root ignores permission bits and would write the copy anyway.
TEST(UploadPreparedProviderFile, AWorkFolderThatRefusesTheCopyFailsTheUpload) {
  const TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_all);
  // The parent folder and the picture are opened to everybody, so the locked folder is the one
  // obstacle. Otherwise a failure to read the input could pass for the expected error.
  fs::permissions(dir.path(), fs::perms::all);
  fixtures::write_png(dir / "plain.png", png_spec(prepared_photo({40, 30})));
  fs::permissions(dir / "plain.png", fs::perms::all);
  const auto outcome = test::outcome_as_unprivileged([&] {
    upload_prepared_provider_file([](const fs::path&) { return std::string("https://uploads.test/never"); },
                                  dir / "plain.png", locked);
  });
  EXPECT_EQ(outcome.kind, "PermissionError");
  EXPECT_TRUE(fs::is_empty(locked));
}

}  // namespace
}  // namespace tessary::providers
