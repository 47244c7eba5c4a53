/*
 * Checks the node that places a clean image back into a wide one, from its declaration and
 * parameter reading to the finished pixels. Helpers write small mask files and collect the
 * declared defaults, and a prepared alignment lets the pixel tests run without matching the
 * images. The tests follow the data: switches and anchor pairs are read, masks are loaded and
 * hashed for the cache key, the opacity mask is built, and that mask is turned into the output
 * alpha. Two kinds of starting parameters recur, the declared defaults and an empty map, and they
 * give different results because a missing key takes a fallback that need not equal the declared
 * default.
 */
#include "nodes/restore_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/restore_masks.hpp"
#include "support/alignment_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Value;

// The node's declared defaults, as a graph run resolves them.
core::Mapping declared_defaults() {
  core::Mapping out;
  const auto definition = restore_definition();
  for (const auto& param : definition->fields().params) {
    // A parameter without a default stays out of the map, so code that reads it sees a missing key
    // and not a null.
    if (param.default_value()) out.set(param.name(), *param.default_value());
  }
  return out;
}

// A grey PNG of `grey` (CV_8UC1) written with the project's encoder.
fs::path write_grey(const fs::path& path, const cv::Mat& grey) {
  // The encoder is fed colour plus alpha, so the grey plane is copied into three equal channels
  // and given an alpha of 255 everywhere.
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  const image_io::PixelArray pixels = image_io::combine_bgr_alpha(bgr, cv::Mat(grey.size(), CV_8U, cv::Scalar(255)));
  // Truncating matters when a test writes the same path twice, since a shorter second file would
  // otherwise keep the tail of the first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An ASSERT cannot be used here because it returns without a value, and this function has to
  // return a path.
  EXPECT_GE(fd, 0);
  image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
  ::close(fd);
  return path;
}

// PNG stores its integers with the most significant byte first, whatever the machine's own order.
// 30000 is 0x7530 and is written as 00 00 75 30.
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A PNG whose header declares `width` x `height` and which holds no pixels.
fs::path write_declared_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // The length is given explicitly because the text contains zero bytes, and a plain C string
  // would end at the first one.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  // The chunk length counts only the data, 4 + 4 + 5 = 13 bytes, and leaves out the four letters
  // of the chunk type.
  put_be32(bytes, 13);
  bytes += ihdr;
  // The checksum covers the type letters and the data but not the length, which is why both were
  // gathered in one string first. With a wrong checksum a decoder could reject the header before
  // it looks at the declared size.
  put_be32(bytes, static_cast<std::uint32_t>(
                      ::crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()))));
  test::spit(path, bytes);
  return path;
}

class RestoreNode : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // shared with another.
  test::TempDir temp{"restore-node"};
};

// Pins the identifiers, labels and flags of the declaration, so that renaming or reordering
// something is a deliberate change made here as well.
TEST(RestoreDeclaration, DeclaresTheNodeAsTheCatalogueNeedsIt) {
  const auto definition = restore_definition();
  const auto& f = definition->fields();
  EXPECT_EQ(f.type_id, "restore");
  EXPECT_EQ(f.label, "Stitch Restore");
  EXPECT_EQ(f.category, "Stitch Restore");
  EXPECT_EQ(f.version, "2");
  EXPECT_TRUE(f.reactive);
  EXPECT_TRUE(f.cacheable);
  EXPECT_FALSE(f.generative);
  EXPECT_FALSE(f.slow);
  EXPECT_EQ(f.cache_retention, graph::CacheRetention::LATEST_PER_NODE);
  // The sizes are asserted before indexing, because an EXPECT would carry on and read past the
  // end.
  ASSERT_EQ(f.inputs.size(), 2u);
  EXPECT_EQ(f.inputs[0].name(), "stitching");
  EXPECT_EQ(f.inputs[0].label(), "Reference Image");
  EXPECT_TRUE(f.inputs[0].required());
  EXPECT_EQ(f.inputs[1].name(), "main");
  EXPECT_EQ(f.inputs[1].label(), "Stitch Image");
  ASSERT_EQ(f.outputs.size(), 1u);
  EXPECT_EQ(f.outputs[0].name(), "image");

  // The order counts, as the names are compared position by position. A new parameter must be
  // entered at the same place in this list.
  const std::vector<std::string> names = {"color_match",
                                          "warp",
                                          "color_direction",
                                          "blend",
                                          "affine",
                                          "align_mode",
                                          "ratio",
                                          "match_resolution",
                                          "color_strength",
                                          "feather",
                                          "erode",
                                          "core_hold",
                                          "composite_transparency_distance",
                                          "composite_transparency_transition",
                                          "warp_strength",
                                          "warp_distance",
                                          "warp_transition",
                                          "warp_transparency_distance",
                                          "warp_transparency_transition",
                                          "anchor_strength",
                                          "anchor_stiffness",
                                          "anchor_bump_radius",
                                          "anchor_max_shift",
                                          "anchor_edge_after",
                                          "alignment_anchor_strength",
                                          "alignment_anchor_stiffness",
                                          "alignment_anchor_max_shift",
                                          "alignment_anchor_use_sift",
                                          "show_original_below",
                                          "transparency_edge_quality",
                                          "anchor_pairs",
                                          "alignment_anchor_pairs",
                                          "manual_mask_path",
                                          "composite_mask_path",
                                          "warp_mask_path",
                                          "align_mask_path"};
  ASSERT_EQ(f.params.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(f.params[i].name(), names[i]) << i;
  // The explicit return type hands back a reference into the declaration; without it the lambda
  // would return a copy. An unknown name throws, which fails the test instead of checking the
  // wrong parameter.
  const auto param = [&](const std::string& name) -> const graph::ParamSchema& {
    for (const auto& p : f.params) {
      if (p.name() == name) return p;
    }
    throw KeyError(name);
  };
  // The composite transparency distances have a slider end but no maximum.
  for (const char* name : {"composite_transparency_distance", "composite_transparency_transition"}) {
    const core::Json json = param(name).to_public_dict();
    EXPECT_EQ(json["slider_maximum"], 300) << name;
    EXPECT_EQ(json["minimum"], 0) << name;
    // A maximum that is left out and one that is null both count as no maximum.
    EXPECT_FALSE(json.contains("maximum") && !json["maximum"].is_null()) << name;
  }
  const core::Json feather = param("feather").to_public_dict();
  EXPECT_EQ(feather["default"], 50);
  EXPECT_EQ(feather["maximum"], 300);
  // This default is a text, not the number 3200.
  EXPECT_EQ(param("match_resolution").to_public_dict()["default"], "3200");
  EXPECT_EQ(param("anchor_pairs").to_public_dict()["default"], core::Json::object());
}

// Text is trimmed and compared without regard to case. "false", "0", "no", "off" and the empty
// text mean off, and other text means on, even "maybe". Numbers are on unless zero. A null takes
// the fallback; in the other rows the fallback is the opposite of the expected answer, so simply
// returning it would fail.
TEST(RestoreParamEnabled, ReadsSwitchesLikeTheWorkspace) {
  const struct {
    Value value;
    bool fallback;
    bool expected;
  } cases[] = {
      {Value(), true, true},         {Value(), false, false},     {Value("false"), true, false},
      {Value(" Off "), true, false}, {Value("0"), true, false},   {Value("no"), true, false},
      {Value(""), true, false},      {Value("yes"), false, true}, {Value("maybe"), false, true},
      {Value(true), false, true},    {Value(false), true, false}, {Value(0), true, false},
      {Value(2.5), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore_param_enabled(&c.value, c.fallback), c.expected) << core::json_ready(c.value).dump();
  }
  // A null pointer is treated like a null value and gives the fallback.
  EXPECT_TRUE(restore_param_enabled(nullptr, true));
}

// Points are fractions of each image's own size. "main" is scaled by the first size, so (0.5,
// 0.25) of 200 x 100 becomes (100, 25). "stitching" is scaled by the second, so (0.1, 1.0) of 400
// x 300 becomes (40, 300). The pair with the text "x" and the bare 7 are skipped, and the pairs
// around them keep their order.
TEST(ManualPairs, ScalesFractionsToPixelsAndKeepsTheMapsSettings) {
  const Value anchor = core::value_from_json(core::Json::parse(R"({
      "pairs": [{"main": [0.5, 0.25], "stitching": [0.1, 1.0]}, {"main": "x", "stitching": [0, 0]}, 7,
                {"main": [0, 1], "stitching": [1, 0]}],
      "strength": 0.5, "stiffness": 40, "run_edge_after": "off"})"));
  const auto pairs = manual_pairs(&anchor, {200, 100}, {400, 300});
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->clean_points.size(), 2u);
  EXPECT_EQ(pairs->clean_points[0], cv::Point2d(100, 25));
  EXPECT_EQ(pairs->wide_points[0], cv::Point2d(40, 300));
  EXPECT_EQ(pairs->clean_points[1], cv::Point2d(0, 100));
  EXPECT_EQ(pairs->strength, 0.5);
  EXPECT_EQ(pairs->stiffness, 40.0);
  // A setting missing from the map stays unset here, which keeps it distinct from a radius of
  // zero.
  EXPECT_FALSE(pairs->bump_radius);
  EXPECT_EQ(pairs->edge_polish, imaging::EdgePolish::none);
}

// A wrong shape at any level, from the map down to a point that is not a list, gives an empty
// result and no exception. Only a point that is a list with the wrong contents is refused, as the
// next test shows.
TEST(ManualPairs, NoUsablePairsMeanNoAnchors) {
  for (const char* text : {R"(null)", R"([])", R"("pairs")", R"({})", R"({"pairs": []})", R"({"pairs": {}})",
                           R"({"pairs": [{"main": "a", "stitching": "b"}, 3]})"}) {
    const Value anchor = core::value_from_json(core::Json::parse(text));
    EXPECT_FALSE(manual_pairs(&anchor, {10, 10}, {10, 10})) << text;
  }
  EXPECT_FALSE(manual_pairs(nullptr, {10, 10}, {10, 10}));
}

// A listed point must be exactly two finite numbers.
TEST(ManualPairs, APointOfAnythingButTwoFiniteNumbersIsRefused) {
  // JSON has no spelling for NaN or infinity, so these values are built directly and not parsed.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<core::List> points = {{Value(0.5)},
                                          {Value(0.5), Value(0.5), Value(0.5)},
                                          {Value(0.5), Value("0.5")},
                                          {Value(nan), Value(0.1)},
                                          {Value(0.1), Value(std::numeric_limits<double>::infinity())},
                                          {}};
  for (const core::List& point : points) {
    core::Mapping pair;
    pair.set("main", Value(point));
    // The other half of the pair is valid, so a refusal can come only from the point under test.
    pair.set("stitching", Value(core::List{Value(0.5), Value(0.5)}));
    core::Mapping anchor;
    anchor.set("pairs", Value(core::List{Value(pair)}));
    const Value value(anchor);
    // Catching the exception by hand allows its message to be compared. If nothing is thrown, the
    // failure is recorded with the point and the loop goes on to the next one.
    try {
      manual_pairs(&value, {10, 10}, {10, 10});
      ADD_FAILURE() << core::json_ready(Value(point)).dump();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Each anchor point must be two finite numbers.");
    }
  }
}

// Grey levels become floats by division by 255, so the dot of 51 reads as 0.2. Sizes are given as
// width and height, while at takes row and column.
TEST_F(RestoreNode, LoadMaskReadsGreyLevelsAndResizes) {
  cv::Mat grey(20, 40, CV_8U, cv::Scalar(0));
  grey.colRange(20, 40).setTo(255);
  grey.at<std::uint8_t>(5, 5) = 51;
  const fs::path path = write_grey(temp / "mask.png", grey);
  const LoadedMask same = load_mask(path.string(), {40, 20});
  ASSERT_EQ(same.state, MaskRead::loaded);
  ASSERT_EQ(same.plane.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(same.plane.at<float>(5, 5), 0.2f);
  EXPECT_FLOAT_EQ(same.plane.at<float>(5, 30), 1.0f);
  // After doubling, the black and white halves meet at column 40. The samples at columns 70 and 2
  // lie far from that edge, and row 20 keeps clear of the grey dot near row 10, so the filters
  // must agree on exactly 1 and 0.
  for (const auto q : {imaging::WarpInterpolation::bilinear, imaging::WarpInterpolation::bicubic,
                       imaging::WarpInterpolation::lanczos}) {
    // Spaces around the path are trimmed before the file is opened.
    const LoadedMask resized = load_mask("  " + path.string() + " ", {80, 40}, q);
    ASSERT_EQ(resized.state, MaskRead::loaded);
    EXPECT_EQ(resized.plane.size(), cv::Size(80, 40));
    EXPECT_FLOAT_EQ(resized.plane.at<float>(20, 70), 1.0f);
    EXPECT_FLOAT_EQ(resized.plane.at<float>(20, 2), 0.0f);
  }
  // A blank path means that no mask was chosen. It is a separate state from unreadable, so it need
  // not lead to a warning.
  EXPECT_EQ(load_mask("", {4, 4}).state, MaskRead::absent);
  EXPECT_EQ(load_mask("   ", {4, 4}).state, MaskRead::absent);
}

// Whatever cannot be read as an image by the decoder is reported, never
// followed through a link and never decoded past the pixel limit.
TEST_F(RestoreNode, LoadMaskReportsWhatItCannotRead) {
  // The link points to a readable mask, so its refusal is due to the link and not to what lies
  // behind it.
  const fs::path good = write_grey(temp / "good.png", cv::Mat(4, 4, CV_8U, cv::Scalar(200)));
  fs::create_symlink(good, temp / "link.png");
  fs::create_directories(temp / "folder.png");
  test::spit(temp / "text.png", "not an image");
  // The header claims 600 million pixels in a file of 33 bytes, so no large picture has to be
  // written for this case.
  write_declared_png(temp / "huge.png", 30000, 20000);
  for (const std::string& path :
       {(temp / "missing.png").string(), (temp / "link.png").string(), (temp / "folder.png").string(),
        (temp / "text.png").string(), (temp / "huge.png").string(), std::string("relative/mask.png")}) {
    const LoadedMask loaded = load_mask(path, {4, 4});
    EXPECT_EQ(loaded.state, MaskRead::unreadable) << path;
    // A failed read leaves the plane empty, so callers have to look at the state before using it.
    EXPECT_TRUE(loaded.plane.empty());
  }
}

// A mask edited in place changes the node's cache key; blank and missing
// masks never fail the key.
TEST_F(RestoreNode, EditedMaskFilesChangeTheCacheKey) {
  const fs::path mask = write_grey(temp / "mask.png", cv::Mat(4, 4, CV_8U, cv::Scalar(200)));
  core::Mapping params;
  params.set("manual_mask_path", Value(mask.string()));
  params.set("warp_mask_path", Value((temp / "missing.png").string()));
  params.set("align_mask_path", Value("   "));
  const std::vector<std::string> before = restore_asset_hashes(params, {});
  // There is one digest for each mask parameter, whether or not the parameter is set.
  ASSERT_EQ(before.size(), 4u);
  for (const std::string& digest : before) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // One of these masks has no entry in the map and the other holds only spaces, and both must hash
  // alike.
  EXPECT_EQ(before[1], before[3]);  // both blank
  EXPECT_NE(before[2], before[1]);  // missing is not blank
  // Unchanged files must give the same digests again, or a cached result could not be found.
  EXPECT_EQ(restore_asset_hashes(params, {}), before);
  // The parameters still hold the same path after this write. Only the file's contents can tell
  // the two states apart, so hashing the path text would miss the edit.
  write_grey(mask, cv::Mat(6, 6, CV_8U, cv::Scalar(10)));
  EXPECT_NE(restore_asset_hashes(params, {})[0], before[0]);
  // The calls above go straight to the function and would pass even if the definition carried no
  // hasher.
  EXPECT_TRUE(restore_definition()->fields().asset_hasher);
}

TEST_F(RestoreNode, AMaskTheUserCannotReadIsReported) {
  const fs::path locked = write_grey(temp / "locked.png", cv::Mat(4, 4, CV_8U, cv::Scalar(200)));
  ::chmod(temp.path().c_str(), 0711);
  ::chmod(locked.c_str(), 0);
  // The superuser can read a file whatever its mode bits say, so the check runs through the
  // unprivileged helper. The folder is opened for passage first, which leaves the mode of the file
  // itself as the reason for the failure.
  test::expect_as_unprivileged([&] { return load_mask(locked.string(), {4, 4}).state == MaskRead::unreadable; });
  ::chmod(locked.c_str(), 0600);
}

// The pixel path with a kept alignment (no matching): the clean image sits
// unscaled in the middle of the wide one.
struct Placed {
  // Members are initialised in the order they are declared. The clean image and the alignment are
  // both taken from this scene, so it has to stay first.
  cv::Mat wide = fixtures::textured_scene({160, 120}, 11);
  // The rectangle covers columns 40 to 119 and rows 30 to 89. The clone gives the clean image its
  // own memory, as a plain region would share the pixels of the wide image.
  cv::Mat clean = wide(cv::Rect(40, 30, 80, 60)).clone();
  imaging::RestoreInfo info = [this] {
    imaging::RestoreInfo out;
    // A pure shift: the clean image's corner (0, 0) lands on (40, 30) of the wide one, matching
    // the rectangle above.
    out.matrix = cv::Matx33d(1, 0, 40, 0, 1, 30, 0, 0, 1);
    out.alignment.mode = imaging::AlignmentMode::affine;
    // Here rows come before columns, the reverse of the width and height used for the scene.
    out.coverage = cv::Mat::zeros(120, 160, CV_32F);
    out.coverage(cv::Rect(40, 30, 80, 60)).setTo(1.0f);
    // The wide scene can stand in for the warped clean image because the two are identical
    // wherever the coverage is 1.
    out.warped_precolor = wide.clone();
    return out;
  }();
  cv::Mat opaque = cv::Mat(60, 80, CV_8U, cv::Scalar(255));
};

// With the declared defaults and nothing painted, the opacity is the
// coverage squared times the composite edge ramp (20, smoothing 30); the
// feather changes nothing.
TEST(RestorePixels, TheDefaultOpacityIsTheCoverageSquaredTimesTheEdgeRamp) {
  const Placed placed;
  // The coverage holds only 0 and 1, so squaring it changes nothing and the expected mask can be
  // the ramp alone.
  const cv::Mat ramp = imaging::edge_opacity_from_outside(placed.info.coverage, {.distance = 20, .transition = 30});
  for (const std::int64_t feather : {0, 50, 300}) {
    core::Mapping params = declared_defaults();
    params.set("feather", Value(feather));
    const RestorePixels out =
        restore_pixels(params, placed.clean, placed.wide, placed.opaque, InputAlpha::opaque, &placed.info);
    EXPECT_TRUE(out.warnings.empty());
    // cv::norm throws when the sizes differ, so the size is asserted first.
    ASSERT_EQ(out.image.size(), placed.wide.size());
    // NORM_INF is the largest single difference, so zero means that every element is equal.
    EXPECT_EQ(cv::norm(out.info.mask, ramp, cv::NORM_INF), 0.0) << feather;
    // The clean image is the wide image there, so the composite is too.
    EXPECT_LE(cv::norm(out.image, placed.wide, cv::NORM_INF), 1.0);
  }
}

// A map without the node's keys (as the workspace previews pass) takes the
// fallbacks: no composite edge ramp, so the opacity is the coverage squared.
TEST(RestorePixels, AMapWithoutKeysTakesTheFallbacks) {
  const Placed placed;
  const RestorePixels out =
      restore_pixels({}, placed.clean, placed.wide, placed.opaque, InputAlpha::opaque, &placed.info);
  // The expected mask is again the plain coverage, as 0 and 1 are their own squares.
  EXPECT_EQ(cv::norm(out.info.mask, placed.info.coverage, cv::NORM_INF), 0.0);
  // The fallback colour transfer is the mean-and-deviation match.
  core::Mapping none;
  // With colour matching off, the pixels can be compared with the wide image to within one level.
  // The run above is checked by its mask alone.
  none.set("color_match", Value("none"));
  const RestorePixels plain =
      restore_pixels(none, placed.clean, placed.wide, placed.opaque, InputAlpha::opaque, &placed.info);
  EXPECT_LE(cv::norm(plain.image, placed.wide, cv::NORM_INF), 1.0);
}

// Both sampled points lie inside the pasted area, columns 40 to 119, so the coverage is 1 at each.
// Only the painted mask, black up to column 79, separates them.
TEST_F(RestoreNode, ADestinationMaskIsAppliedInWideSpace) {
  const Placed placed;
  cv::Mat grey(120, 160, CV_8U, cv::Scalar(255));
  grey.colRange(0, 80).setTo(0);
  core::Mapping params = declared_defaults();
  params.set("composite_mask_path", Value(write_grey(temp / "destination.png", grey).string()));
  // With no feather, points ten columns either side of the painted edge must be exactly 0 and 1.
  params.set("feather", Value(0));
  const RestorePixels out =
      restore_pixels(params, placed.clean, placed.wide, placed.opaque, InputAlpha::opaque, &placed.info);
  EXPECT_FLOAT_EQ(out.info.mask.at<float>(60, 70), 0.0f);
  EXPECT_FLOAT_EQ(out.info.mask.at<float>(60, 90), 1.0f);
}

// One file exists but holds no image and the other is missing, and both give the same wording. A
// bad mask does not stop the restore.
TEST_F(RestoreNode, UnreadablePaintedMasksAreLeftOutWithAWarningEach) {
  const Placed placed;
  core::Mapping params = declared_defaults();
  test::spit(temp / "broken.png", "broken");
  params.set("manual_mask_path", Value((temp / "broken.png").string()));
  params.set("warp_mask_path", Value((temp / "gone.png").string()));
  const RestorePixels out =
      restore_pixels(params, placed.clean, placed.wide, placed.opaque, InputAlpha::opaque, &placed.info);
  // The order of the warnings is part of the check, with the composite mask before the warp
  // region.
  EXPECT_EQ(
      out.warnings,
      (std::vector<std::string>{
          "Composite mask was left out because " + (temp / "broken.png").string() + " could not be read as an image.",
          "Warp region was left out because " + (temp / "gone.png").string() + " could not be read as an image."}));
  // The opacity must equal that of a run with no masks at all. Treating an unreadable mask as
  // black would clear the opacity instead.
  const RestorePixels plain =
      restore_pixels(declared_defaults(), placed.clean, placed.wide, placed.opaque, InputAlpha::opaque, &placed.info);
  EXPECT_EQ(cv::norm(out.info.mask, plain.info.mask, cv::NORM_INF), 0.0);
}

// Both mask-to-alpha rules: the final output rounds halves to even, the base
// pass truncates.
TEST(FinalizeRestoreOutput, RoundsTheMaskIntoTheAlpha) {
  // 0.5 is 127.5 of 255: the final output rounds it to the even 128, the base pass cuts it to 127.
  // 2.6 becomes 3 in the final output but 2 in the base pass, and 1.4 becomes 1.
  imaging::RestoreInfo info;
  info.mask = cv::Mat(2, 3, CV_32F, cv::Scalar(0.5));
  info.mask.at<float>(0, 1) = 1.4f / 255.0f;
  info.mask.at<float>(0, 2) = 2.6f / 255.0f;
  info.warped = cv::Mat(2, 3, CV_8UC3, cv::Scalar(7, 8, 9));
  const cv::Mat image(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  // The wide image is fully transparent, so the alpha of the output comes from the mask alone.
  const cv::Mat transparent_wide(2, 3, CV_8U, cv::Scalar(0));
  const FinalOutput out =
      finalize_restore_output(declared_defaults(), image, info, transparent_wide, InputAlpha::meaningful);
  EXPECT_EQ(out.bgra.at<cv::Vec4b>(1, 0), cv::Vec4b(1, 2, 3, 128));
  EXPECT_EQ(out.bgra.at<cv::Vec4b>(0, 1)[3], 1);
  EXPECT_EQ(out.bgra.at<cv::Vec4b>(0, 2)[3], 3);
  EXPECT_EQ(imaging::base_pass_rgba(info).at<cv::Vec4b>(0, 2)[3], 2);
  EXPECT_TRUE(out.has_alpha);
  EXPECT_EQ(imaging::base_pass_rgba(info).at<cv::Vec4b>(1, 0)[3], 127);
}

// The mask is zero, so the alpha of 255 must come from the reference underneath. A null setting
// takes the fallback, which shows the original. No warped image is supplied, so this path has to
// work without one.
TEST(FinalizeRestoreOutput, AnOpaqueReferenceStaysOpaqueBelow) {
  imaging::RestoreInfo info;
  info.mask = cv::Mat(2, 2, CV_32F, cv::Scalar(0.0));
  const cv::Mat image(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat opaque(2, 2, CV_8U, cv::Scalar(255));
  for (const Value& below : {Value(), Value(true), Value("yes"), Value("anything")}) {
    core::Mapping params;
    params.set("show_original_below", below);
    const FinalOutput out = finalize_restore_output(params, image, info, opaque, InputAlpha::opaque);
    EXPECT_FALSE(out.has_alpha);
    EXPECT_EQ(out.bgra.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 255));
  }
  // The pixels are the same opaque ones, yet the output is flagged. The flag follows the
  // InputAlpha argument and not a scan of the alpha plane.
  const FinalOutput flagged = finalize_restore_output({}, image, info, opaque, InputAlpha::meaningful);
  EXPECT_TRUE(flagged.has_alpha);
}

// Off: the transparent foreground with the stitched alpha, always flagged.
TEST(FinalizeRestoreOutput, WithoutTheOriginalBelowOnlyTheStitchedImageShows) {
  // The colours must come from the warped image (7, 8, 9) and not from the composite (1, 2, 3),
  // because the composite contains the original that is to be hidden.
  imaging::RestoreInfo info;
  info.mask = cv::Mat(2, 2, CV_32F, cv::Scalar(1.0));
  info.mask.at<float>(0, 0) = 0.0f;
  info.warped = cv::Mat(2, 2, CV_8UC3, cv::Scalar(7, 8, 9));
  const cv::Mat image(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat opaque(2, 2, CV_8U, cv::Scalar(255));
  // These are the same off values that restore_param_enabled recognises.
  for (const Value& below : {Value("false"), Value("0"), Value("off"), Value("no"), Value(""), Value(false)}) {
    core::Mapping params;
    params.set("show_original_below", below);
    const FinalOutput out = finalize_restore_output(params, image, info, opaque, InputAlpha::opaque);
    EXPECT_TRUE(out.has_alpha);
    // Where the mask is zero the colour is kept and only the alpha drops to 0, so the colours are
    // not multiplied by the alpha.
    EXPECT_EQ(out.bgra.at<cv::Vec4b>(0, 0), cv::Vec4b(7, 8, 9, 0));
    EXPECT_EQ(out.bgra.at<cv::Vec4b>(1, 1), cv::Vec4b(7, 8, 9, 255));
  }
}

}  // namespace
}  // namespace tessary::nodes
