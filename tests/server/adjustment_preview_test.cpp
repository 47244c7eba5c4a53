// The colour-adjustment preview: controls checked before anything is read,
// sources reduced to 640 pixels and cached by the file as it is now, stored
// records previewed from their mapping, 16-bit sources shown as 8-bit PNGs
// that keep the ICC profile, and every refusal over HTTP.

#include "server/routes/adjustment_preview.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "imaging/color_adjustment.hpp"
#include "server/image_descriptors.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Checks the preview from two ends: over HTTP through PreviewService, and directly on
// AdjustmentPreviewCache. Pictures with known samples are written to temporary folders or
// persisted in a store, then previewed with a set of controls. The PNG is taken back out of the
// data URL and judged by its header fields or its decoded pixels. A source file has to be approved
// before the route will preview its descriptor. The cache tests count loads to tell a hit from a
// miss, so the order of their calls matters.
constexpr std::string_view PREFIX = "data:image/png;base64,";

// The pixels of a PNG, as OpenCV decodes them.
cv::Mat decoded(const std::string& png) {
  // IMREAD_UNCHANGED keeps the alpha channel and the stored bit depth; the default would give
  // three 8-bit channels and hide both from the checks.
  std::vector<std::uint8_t> bytes(png.begin(), png.end());
  return tessary::image_io::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

// The PNG behind a preview URL.
std::string png_of(const Json& answer) {
  const std::string url = answer.at("preview_url").get<std::string>();
  // A wrong prefix is recorded but does not stop the test. The message is cut to 40 characters
  // because the URL holds a whole picture.
  EXPECT_TRUE(url.starts_with(PREFIX)) << url.substr(0, 40);
  return core::base64_decode_lenient(std::string_view(url).substr(PREFIX.size()));
}

// Read from the file's own header bytes, so depth and colour type are as stored and not as a
// decoder presents them.
struct PreviewPngFacts {
  int width = 0, height = 0, bit_depth = 0, colour_type = 0;
  bool icc = false;
};
PreviewPngFacts facts_of(const std::string& png) {
  // PNG integers are big-endian. Each byte goes through unsigned char first, or one of 0x80 and
  // above could be sign-extended and spoil the others.
  const auto be32 = [&](std::size_t at) {
    return static_cast<int>((static_cast<unsigned char>(png[at]) << 24) |
                            (static_cast<unsigned char>(png[at + 1]) << 16) |
                            (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]));
  };
  // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk. Anything shorter gives zeros,
  // which fail the size checks instead of reading past the end.
  if (png.size() < 33) return {};
  // Width and height follow the signature and the chunk's length and type, 8 + 4 + 4 = 16 bytes
  // in. The profile is found by searching the whole file for the chunk name, not by walking the
  // chunks.
  return {be32(16), be32(20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25]),
          png.find("iCCP") != std::string::npos};
}

// An RGB PNG of the given size with a gradient, optionally 16-bit and with a
// profile.
void write_picture(const fs::path& path, int width, int height, int bit_depth = 8, const std::string& icc = {}) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bit_depth = bit_depth;
  spec.icc = icc;
  const int top = bit_depth == 16 ? 65535 : 255;
  // Three samples per pixel. The cast comes first so that the product is computed in size_t, not
  // int.
  spec.samples.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint16_t* pixel = &spec.samples[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red runs from 0 at the left to top at the right, and green does the same downwards. The
      // max keeps the divisor at 1 for pictures one pixel wide or high, such as 641x1, where green
      // is then 0 * 255 / 1 = 0.
      pixel[0] = static_cast<std::uint16_t>(x * top / std::max(1, width - 1));
      pixel[1] = static_cast<std::uint16_t>(y * top / std::max(1, height - 1));
      // Blue is flat: 85 at 8 bits and 21845 at 16 bits.
      pixel[2] = static_cast<std::uint16_t>(top / 3);
    }
  }
  fixtures::write_png(path, spec);
}

class PreviewService : public test::AppOnLoopback {
 public:
  // The files folder is made in the body, after the base has set up dir and the member below has
  // taken its path from it.
  PreviewService() : AppOnLoopback("adjustment-preview") { fs::create_directories(files); }
  // A descriptor of a source file, approved unless asked otherwise.
  Json descriptor(const fs::path& path, bool approve = true) {
    if (approve) app->state().source_trust->authorize({path});
    // This store lives only for the call; what leaves is the descriptor as JSON.
    image_io::ImageStore store(dir.path() / "reference-store");
    return image_descriptor(store.reference(path));
  }
  test::JsonAnswer preview(const Json& result, const Json& params) {
    return post("/api/image/color-adjustment-preview", Json{{"result", result}, {"params", params}});
  }
  fs::path files = dir.path() / "files";
};

// The source has no alpha, yet the answer is RGBA at 8 bits whether or not the picture was
// reduced.
TEST(AdjustmentPreviewRoute, ReducesToTheLongEdgeAndKeepsSmallImages) {
  PreviewService service;
  struct Case {
    int width, height, want_width, want_height;
  };
  // 4000x3000 scales by 640 / 4000 = 0.16 to 640x480, and 300x200 is already small enough. In the
  // last two the short side would come out below one pixel (1 * 640 / 5000 = 0.128) and must stay
  // at 1.
  for (const Case c :
       {Case{4000, 3000, 640, 480}, Case{300, 200, 300, 200}, Case{641, 1, 640, 1}, Case{1, 5000, 1, 640}}) {
    const fs::path path = service.files / ("p" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
    write_picture(path, c.width, c.height);
    const auto answer = service.preview(service.descriptor(path), Json{{"exposure", 0.5}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const PreviewPngFacts png = facts_of(png_of(answer.body));
    EXPECT_EQ(png.width, c.want_width) << path;
    EXPECT_EQ(png.height, c.want_height) << path;
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 6);  // RGBA
  }
}

TEST(AdjustmentPreviewRoute, SixteenBitSourceGivesAnEightBitPngWithItsProfile) {
  PreviewService service;
  const fs::path path = service.files / "deep.png";
  // 64x48 is under the 640 limit, so no averaging touches the samples and the corner can be
  // compared exactly.
  write_picture(path, 64, 48, 16, fixtures::icc_profile());
  const auto answer = service.preview(service.descriptor(path), Json::object());
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const std::string png = png_of(answer.body);
  const PreviewPngFacts facts = facts_of(png);
  EXPECT_EQ(facts.bit_depth, 8);
  EXPECT_TRUE(facts.icc);
  // Neutral controls show the picture itself: the 16-bit samples' high bytes.
  const cv::Mat shown = decoded(png);
  ASSERT_EQ(shown.type(), CV_8UC4);
  // Row 47, column 63 is the bottom right corner, where both gradients reach 65535 and 65535 >> 8
  // is 255.
  const cv::Vec4b corner = shown.at<cv::Vec4b>(47, 63);  // B, G, R, A
  EXPECT_EQ(corner[2], 255);
  EXPECT_EQ(corner[1], 255);
  // The division binds before the shift: 65535 / 3 = 21845, and 21845 >> 8 = 85.
  EXPECT_EQ(corner[0], 65535 / 3 >> 8);
  EXPECT_EQ(corner[3], 255);
}

TEST(AdjustmentPreviewRoute, RefusesInOrder) {
  PreviewService service;
  const fs::path path = service.files / "a.png";
  write_picture(path, 8, 8);
  const Json approved = service.descriptor(path);
  const fs::path other = service.files / "b.png";
  write_picture(other, 8, 8);
  // Described but never approved, so the refusal comes from the approval check and not from the
  // file, which is a good picture.
  const Json unapproved = service.descriptor(other, /*approve=*/false);
  struct Case {
    const char* name;
    Json result;
    Json params;
    int status;
    const char* code;
    const char* message;  // empty: not compared
  };
  // Text is read as a number before its range is checked, so "2" is accepted, "inf" parses and
  // fails the range, and "abc" fails the parsing with words of its own. The limits themselves are
  // allowed: exposure -5 and contrast 2 pass, while 5.5 and -1.0001 do not. A result that is no
  // descriptor gets a different code, invalid_image_result.
  const Case cases[] = {
      {"unknown control",
       approved,
       {{"gamma", 1}},
       422,
       "adjustment_preview_unavailable",
       "Invalid adjustment controls"},
      {"params not an object", approved, Json::array(), 422, "adjustment_preview_unavailable",
       "Invalid adjustment controls"},
      {"out of range",
       approved,
       {{"exposure", 5.5}},
       422,
       "adjustment_preview_unavailable",
       "Adjustment control is outside its range"},
      {"below range",
       approved,
       {{"contrast", -1.0001}},
       422,
       "adjustment_preview_unavailable",
       "Adjustment control is outside its range"},
      {"not a number",
       approved,
       {{"hue", "abc"}},
       422,
       "adjustment_preview_unavailable",
       "could not convert string to float: 'abc'"},
      {"infinite text",
       approved,
       {{"hue", "inf"}},
       422,
       "adjustment_preview_unavailable",
       "Adjustment control is outside its range"},
      // Controls are checked before the image is read.
      {"controls first",
       Json("nothing"),
       {{"gamma", 1}},
       422,
       "adjustment_preview_unavailable",
       "Invalid adjustment controls"},
      {"no descriptor", Json("nothing"), Json::object(), 422, "invalid_image_result", ""},
      {"not approved", unapproved, Json::object(), 422, "adjustment_preview_unavailable",
       "This image source is not approved on this computer"},
      {"numeric text", approved, {{"exposure", "2"}, {"saturation", 2}}, 200, "", ""},
      {"edges of the ranges",
       approved,
       {{"exposure", -5}, {"brightness", 1}, {"contrast", 2}, {"hue", -1}, {"saturation", -1}, {"lightness", 1}},
       200,
       "",
       ""},
  };
  for (const Case& c : cases) {
    const auto answer = service.preview(c.result, c.params);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body.dump();
    // A success has no code or detail to compare, so a readable PNG of the source's width is
    // enough.
    if (c.status == 200) {
      EXPECT_EQ(facts_of(png_of(answer.body)).width, 8) << c.name;
      continue;
    }
    EXPECT_EQ(answer.body.value("code", ""), c.code) << c.name << ": " << answer.body.dump();
    if (*c.message != '\0') {
      EXPECT_EQ(answer.body.value("detail", ""), c.message) << c.name;
    }
  }
  // A file removed after it was described fails as a file error, not a crash.
  const fs::path gone = service.files / "gone.png";
  write_picture(gone, 8, 8);
  // Described and approved while the file still exists, so the failure can only come when the
  // preview goes to read it.
  const Json described = service.descriptor(gone);
  fs::remove(gone);
  EXPECT_EQ(service.preview(described, Json::object()).status, 422);
}

// An approved file holds whatever the user chose: every one that is no image
// the decoders can read is refused with their own words, never answered as
// an internal error, and nothing of it is cached.
TEST(AdjustmentPreviewRoute, ApprovedFilesThatAreNoImagesAnswer422) {
  PreviewService service;
  const fs::path good = service.files / "good.png";
  write_picture(good, 40, 30);
  // The bytes of a valid picture, cut short below to make damaged ones.
  const std::string png = test::slurp(good);
  const fs::path clip = service.files / "clip.mp4";
  test::write_mp4(clip, {.width = 32, .height = 24, .seconds = "0.2"});
  std::string noise(4096, '\0');
  // Fixed arithmetic instead of random bytes, so each run tests the same file: the first values
  // are 13 and 151, and none is above 250.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Names and contents disagree on purpose, as with the clip stored as a .png. The cut PNGs end
  // after the 8-byte signature, after the header at 33 bytes, and halfway, so decoding stops at
  // different stages.
  const Case cases[] = {
      {"clip.mp4", test::slurp(clip)},
      {"video-named.png", test::slurp(clip)},
      {"empty.png", ""},
      {"signature-only.png", png.substr(0, 8)},
      {"header-only.png", png.substr(0, 33)},
      {"truncated.png", png.substr(0, png.size() / 2)},
      {"notes.png", "just some text, not a picture\n"},
      {"noise.jpg", noise},
      {"jpeg-start.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + noise.substr(0, 64)},
  };
  for (const Case& c : cases) {
    const fs::path path = service.files / c.name;
    test::spit(path, c.bytes);
    // Each file is approved first, so the 422 is about its contents and not about trust.
    const auto answer = service.preview(service.descriptor(path), Json{{"exposure", 0.5}});
    EXPECT_EQ(answer.status, 422) << c.name << ": " << answer.body.dump();
    EXPECT_EQ(answer.body.value("code", ""), "adjustment_preview_unavailable") << c.name;
    EXPECT_FALSE(answer.body.value("detail", "").empty()) << c.name;
  }
  // The service goes on answering, and a real picture is still previewed.
  const auto fine = service.preview(service.descriptor(good), Json::object());
  ASSERT_EQ(fine.status, 200) << fine.body.dump();
  EXPECT_EQ(facts_of(png_of(fine.body)).width, 40);
}

// ---- the cache itself --------------------------------------------------------

class PreviewCacheTest : public ::testing::Test {
 protected:
  test::TempDir dir{"adjustment-cache"};
  image_io::ImageStore store{dir.path() / "store"};
  AdjustmentPreviewCache cache;
};

// The expected counts fit a cache of four: loading images 0 to 4 pushes out image 0.
TEST_F(PreviewCacheTest, EvictsTheLeastRecentlyUsedAndNoticesARewrittenFile) {
  std::vector<image_io::ImageResult> images;
  for (int i = 0; i < 5; ++i) {
    const fs::path path = dir.path() / ("image" + std::to_string(i) + ".png");
    // Different widths make the five pictures differ in content as well as in name.
    write_picture(path, 20 + i, 10);
    images.push_back(store.reference(path));
  }
  for (const auto& image : images) cache.source(image, store);
  EXPECT_EQ(cache.loads(), 5u);
  cache.source(images[4], store);  // still cached
  cache.source(images[1], store);  // still cached, now the most recent
  EXPECT_EQ(cache.loads(), 5u);
  // By now the order of use is 2, 3, 4, 1, so bringing back image 0 costs a sixth load and pushes
  // out image 2.
  cache.source(images[0], store);  // evicted by the fifth
  EXPECT_EQ(cache.loads(), 6u);

  // The same path rewritten in place (a new modification time) misses.
  const fs::path path = images[0].path;
  const auto before = fs::last_write_time(path);
  write_picture(path, 33, 10);
  // Set after the write, which stamps the file itself. The step of two seconds makes the time
  // differ even where the file system's clock is too coarse to separate two quick writes.
  fs::last_write_time(path, before + std::chrono::seconds(2));
  // Asked with the old reference, made when the picture was 20 pixels wide. The width of 33 below
  // shows that the pixels come from the file as it is now.
  const AdjustmentPreviewSource fresh = cache.source(images[0], store);
  EXPECT_EQ(cache.loads(), 7u);
  EXPECT_EQ(fresh.pixels->width(), 33);
}

TEST_F(PreviewCacheTest, StoredRecordsArePreviewedFromTheirMapping) {
  // A 16-bit stored record larger than the preview edge, with a profile.
  image_io::PixelArray pixels(900, 1200, 16);
  for (int y = 0; y < 900; ++y) {
    // Rows are handed out as bytes, while each sample here takes two.
    std::uint16_t* row = reinterpret_cast<std::uint16_t*>(pixels.row(y));
    for (int x = 0; x < 1200; ++x) {
      row[x * 4 + 0] = 0x1000;
      // The steps keep the gradients within 16 bits: 1199 * 50 = 59950 here and 899 * 70 = 62930
      // in the next channel.
      row[x * 4 + 1] = static_cast<std::uint16_t>(x * 50);
      row[x * 4 + 2] = static_cast<std::uint16_t>(y * 70);
      row[x * 4 + 3] = 0xFFFF;
    }
  }
  image_io::PersistOptions options;
  options.icc = fixtures::icc_profile();
  const image_io::ImageResult stored = store.persist(pixels, options);
  // A source-backed result would be read from a file again, and the stored path would go untested.
  ASSERT_FALSE(stored.is_source_backed());

  const AdjustmentPreviewSource source = cache.source(stored, store);
  ASSERT_EQ(source.pixels->width(), 640);
  ASSERT_EQ(source.pixels->height(), 480);
  // The reduced source stays at 16 bits; it becomes 8-bit when rendered.
  EXPECT_EQ(source.pixels->bit_depth(), 16);
  EXPECT_EQ(source.icc, options.icc);
  // Area averaging: the first preview pixel covers source columns 0 and
  // seven eighths of column 1 (1200 / 640 = 1.875).
  const auto* top = reinterpret_cast<const std::uint16_t*>(source.pixels->row(0));
  // Column 0 holds 0 and column 1 holds 50, so the average is (0 * 1 + 50 * 0.875) / 1.875, about
  // 23.3. The values do not change with y, so averaging down the rows adds nothing, and the
  // tolerance of 1 leaves room for rounding.
  EXPECT_NEAR(top[1], 50 * 0.875 / 1.875, 1.0);
  // A flat channel must come through averaging unchanged.
  EXPECT_EQ(top[0], 0x1000);

  // The answer is the core's adjustment of the reduced pixels, as PNG.
  AdjustmentControls controls;
  controls.exposure = 1;
  const std::string png = png_of(cache.render(stored, store, controls));
  const cv::Mat shown = decoded(png);
  core::Mapping params;
  params.set("exposure", 1.0);
  // Works from the same reduced pixels that the cache renders from, so the two results can be
  // compared exactly.
  const image_io::PixelArray expected = imaging::apply_color_adjustment(*source.pixels, "color_correction", params);
  ASSERT_EQ(shown.cols, expected.width());
  // Wraps the expected pixels without copying them, so expected must outlive the view. The Mat
  // constructor takes a non-const pointer, hence the cast; the data is only read.
  const cv::Mat expected_view(expected.height(), expected.width(), CV_8UC4, const_cast<std::uint8_t*>(expected.data()));
  // NORM_INF is the largest single difference, so zero means that every channel of every pixel
  // matches.
  EXPECT_EQ(cv::norm(shown, expected_view, cv::NORM_INF), 0.0);
  EXPECT_TRUE(facts_of(png).icc);
}

TEST(AdjustmentControls, ReadsNumbersAndRefusesTheRest) {
  // A null pointer means no params were given and leaves the neutral value.
  EXPECT_EQ(adjustment_controls(nullptr).exposure, 0);
  // One value of each accepted kind: numeric text, a number, and a boolean that counts as 1.
  const Json given = {{"exposure", "2"}, {"lightness", -1}, {"saturation", true}};
  const AdjustmentControls controls = adjustment_controls(&given);
  EXPECT_EQ(controls.exposure, 2);
  EXPECT_EQ(controls.lightness, -1);
  EXPECT_EQ(controls.saturation, 1);
  // A control that is present with a null value is refused, unlike params that are missing
  // altogether.
  const Json missing_value = {{"hue", nullptr}};
  EXPECT_THROW(adjustment_controls(&missing_value), TypeError);
}

}  // namespace
}  // namespace tessary::server
