// The HTTP tests' precompiled header brings zlib, whose zconf.h defines FAR
// empty, and the colour ramp names a hue direction FAR.
#undef FAR
#include "nodes/alpha_convert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "image_io/image_encode.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using executor::NodeContext;
using executor::testing::RecordingContext;
using executor::testing::TestServices;
using image_io::ImageResult;
using image_io::PixelArray;
using test::Outcome;
using test::outcome_of;

// The tests that loop over these run every check for 8-bit and 16-bit storage, as the two depths
// keep their samples in different types and round at different steps.
constexpr int DEPTHS[] = {8, 16};

// One pixel as 8-bit codes in B, G, R, A order; 16-bit arrays take each code
// times 257.
using Pixel = std::array<int, 4>;

// The factor 257 maps 255 exactly to 65535, so a code stands for the same fraction at both depths:
// 51 becomes 13107, and 51/255 and 13107/65535 are both 0.2.
int scaled(int code, int depth) { return depth == 16 ? code * 257 : code; }

// The list runs row by row, with pixel i starting at sample 4 * i; in an image 4 wide, entry 6 is
// column 2 of row 1. The loop goes by the length of the list and not by the size of the array, so
// the list must not have more than height times width entries.
PixelArray make_pixels(int height, int width, int depth, const std::vector<Pixel>& pixels) {
  PixelArray array(height, width, depth);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    for (int c = 0; c < 4; ++c) {
      const int code = scaled(pixels[i][c], depth);
      if (depth == 16) {
        array.data16()[4 * i + c] = static_cast<std::uint16_t>(code);
      } else {
        array.data()[4 * i + c] = static_cast<std::uint8_t>(code);
      }
    }
  }
  return array;
}

// The result is the raw code in the array's own depth, so expected values have to go through
// scaled() first. Channel 3 is alpha; pixel 2's alpha is sample 4 * 2 + 3 = 11.
int sample(const PixelArray& array, std::size_t pixel, int channel) {
  const std::size_t at = 4 * pixel + static_cast<std::size_t>(channel);
  return array.bit_depth() == 16 ? array.data16()[at] : array.data()[at];
}

// Depth and size are compared before the bytes. The && stops at the first difference, so
// std::equal, which takes its length from a alone, never runs over a smaller b.
bool same_samples(const PixelArray& a, const PixelArray& b) {
  return a.bit_depth() == b.bit_depth() && a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.data(), a.data() + a.size_bytes(), b.data());
}

// Folders are not counted, only the regular files at any level below. The iterator throws when the
// folder does not exist, so something must have been stored before the first call.
std::size_t files_below(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// A run's stores in a fresh profile and a node context whose run has them.
class AlphaConvertTest : public ::testing::Test {
 protected:
  // Each call builds a new context, but all of them point to the same run_, so a context must not
  // outlive the fixture. The item is the first and only one of its batch (index 0 of 1).
  NodeContext context() {
    NodeContext::Setup setup;
    setup.job_context = &run_;
    setup.item = executor::EventItem{.node_id = "alpha-1", .index = 0, .count = 1};
    return NodeContext(std::move(setup));
  }

  image_io::ImageStore& store() { return stores_.image_store; }

  ImageResult persist(const PixelArray& pixels, const image_io::PersistOptions& options) {
    return store().persist(pixels, options);
  }

  // The handles go in as values under the two port names that alpha() reads. Tests of bad input
  // start from this mapping and replace a port, or build one with a port left out.
  core::Mapping inputs(const ImageResult& image, const ImageResult& alpha_source) {
    core::Mapping in;
    in.set("image", image.to_value());
    in.set("alpha", alpha_source.to_value());
    return in;
  }

  // A PNG file of the pixels in the test's folder.
  fs::path write_png(const std::string& name, const PixelArray& pixels) {
    const fs::path path = stores_.temp / name;
    // O_TRUNC empties an existing file of the same name, so no old bytes remain behind a shorter
    // image.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a path.
    EXPECT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    ::close(fd);
    return path;
  }

  // stores_ must stay declared before run_: members are built in the order of declaration and
  // run_'s initialiser calls stores_.services(). Destruction goes the other way, so the run is
  // gone before its stores.
  TestServices stores_;
  RecordingContext run_{stores_.services()};
};

using test::params_of;

// The mask is opaque, so its luminance is what counts, and it is multiplied with the alpha the
// image already has. The mask's colours are grey, with B, G and R equal, so the luminance is
// simply code/255.
TEST_F(AlphaConvertTest, LuminanceOfAnOpaqueMaskBecomesTheAlpha) {
  // These bytes form no valid profile, so the comparison below holds only if the node hands them
  // on without interpreting them.
  const std::string icc = "not a real profile, kept as bytes";
  for (int depth : DEPTHS) {
    const PixelArray image_pixels = make_pixels(1, 3, depth, {{10, 20, 30, 255}, {40, 50, 60, 128}, {70, 80, 90, 255}});
    const PixelArray mask_pixels = make_pixels(1, 3, depth, {{0, 0, 0, 255}, {255, 255, 255, 255}, {51, 51, 51, 255}});
    const ImageResult image =
        persist(image_pixels, {.space = "display-p3", .icc = icc, .has_alpha = true, .name = "photo.png"});
    const ImageResult mask = persist(mask_pixels, {.has_alpha = false, .name = "mask.png"});

    const ImageResult result = alpha(context(), {}, inputs(image, mask));
    // The name comes from the image and not from the mask, with its extension kept behind the
    // prefix.
    EXPECT_EQ(result.name, "alpha_photo.png");
    EXPECT_EQ(result.space, "display-p3");
    EXPECT_EQ(store().load_icc(result), icc);
    EXPECT_TRUE(result.has_alpha);
    EXPECT_EQ(result.bit_depth, depth);
    EXPECT_EQ(result.width, 3);
    EXPECT_EQ(result.height, 1);

    const PixelArray pixels = store().load(result);
    // Alpha: 0 x 1, 1 x 128/255, 0.2 x 1.
    EXPECT_EQ(sample(pixels, 0, 3), 0);
    EXPECT_EQ(sample(pixels, 1, 3), scaled(128, depth));
    EXPECT_EQ(sample(pixels, 2, 3), scaled(51, depth));
    for (std::size_t i = 0; i < 3; ++i) {
      // Colour is compared even where the new alpha is 0: pixel 0 must keep 10, 20, 30. This holds
      // only for straight alpha; colours multiplied by their alpha would come out as 0.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(sample(pixels, i, c), sample(image_pixels, i, c)) << depth;
    }
    // The inputs are untouched.
    EXPECT_TRUE(same_samples(store().load(image), image_pixels));
    EXPECT_TRUE(same_samples(store().load(mask), mask_pixels));
  }
}

// The image is opaque, so the result's alpha is exactly what the source supplied. The same source
// samples are stored twice with only the flag changed, which shows that the flag decides between
// alpha and luminance.
TEST_F(AlphaConvertTest, ASourceWithRealTransparencyGivesItsAlpha) {
  for (int depth : DEPTHS) {
    const ImageResult image = persist(make_pixels(1, 3, depth, std::vector<Pixel>(3, Pixel{1, 2, 3, 255})),
                                      {.has_alpha = false, .name = "flat"});
    // White colours (luminance 1) with alpha 0, 51 and 255.
    const PixelArray source_pixels =
        make_pixels(1, 3, depth, {{255, 255, 255, 0}, {255, 255, 255, 51}, {255, 255, 255, 255}});
    const struct {
      bool has_alpha;
      std::vector<int> expected;
    } cases[] = {
        {true, {0, scaled(51, depth), scaled(255, depth)}},
        // flagged without alpha: its luminance, white everywhere
        {false, {scaled(255, depth), scaled(255, depth), scaled(255, depth)}},
    };
    for (const auto& c : cases) {
      const ImageResult source = persist(source_pixels, {.has_alpha = c.has_alpha, .name = "cutout"});
      const PixelArray pixels = store().load(alpha(context(), {}, inputs(image, source)));
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sample(pixels, i, 3), c.expected[i]) << depth << " " << i;
    }
  }
}

TEST_F(AlphaConvertTest, ASmallerMaskIsResizedToTheImage) {
  for (int depth : DEPTHS) {
    const ImageResult image = persist(make_pixels(2, 4, depth, std::vector<Pixel>(8, Pixel{7, 7, 7, 255})),
                                      {.has_alpha = false, .name = "wide"});
    // The values expected below follow from linear interpolation between pixel centres. Output
    // column x lies at (x + 0.5) * 2 / 4 - 0.5 in the mask, so the four columns fall at -0.25,
    // 0.25, 0.75 and 1.25, and the outer two are held at the edge. At 8 bits 0.25 * 255 = 63.75
    // rounds to 64 and 0.75 * 255 = 191.25 to 191.
    const ImageResult mask = persist(make_pixels(1, 2, depth, {{0, 0, 0, 255}, {255, 255, 255, 255}}),
                                     {.has_alpha = false, .name = "small"});
    const ImageResult result = alpha(context(), {}, inputs(image, mask));
    EXPECT_EQ(result.width, 4);
    EXPECT_EQ(result.height, 2);
    // 0, 0.25, 0.75 and 1 along each row.
    const std::vector<int> row =
        depth == 16 ? std::vector<int>{0, 16384, 49151, 65535} : std::vector<int>{0, 64, 191, 255};
    const PixelArray pixels = store().load(result);
    // The mask has a single row, so both output rows must be equal; i % 4 takes pixels 4 to 7 back
    // to the columns of the first.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sample(pixels, i, 3), row[i % 4]) << depth << " " << i;
  }
}

TEST_F(AlphaConvertTest, RampParameterAndMatte) {
  for (int depth : DEPTHS) {
    const ImageResult image =
        persist(make_pixels(1, 2, depth, {{0, 100, 200, 255}, {0, 100, 200, 255}}), {.has_alpha = true, .name = "img"});
    const ImageResult mask =
        persist(make_pixels(1, 2, depth, {{0, 0, 0, 255}, {255, 255, 255, 255}}), {.has_alpha = false, .name = "m"});

    // An inverted ramp, in the frozen form a graph parameter has.
    core::Mapping inverted;
    // The mask's luminance is looked up as a position on the ramp, and the colour found there
    // gives the alpha. With this ramp black (position 0) finds white and becomes opaque, while
    // white finds black and becomes transparent.
    inverted.set("ramp",
                 core::freeze_json(core::value_from_json(core::parse_json(
                     R"({"stops": [{"position": 0, "color": "#ffffff"}, {"position": 1, "color": "#000000"}]})"))));
    const PixelArray flipped = store().load(alpha(context(), inverted, inputs(image, mask)));
    EXPECT_EQ(sample(flipped, 0, 3), scaled(255, depth));
    EXPECT_EQ(sample(flipped, 1, 3), 0);

    // A half-transparent ramp flattened onto white: colour x 128/255 + 127/255,
    // full alpha, flagged without alpha.
    const ImageResult matted =
        alpha(context(), params_of(R"({"ramp": {"stops": [{"color": "#ffffff80"}]}, "matte_color": "  #FFFFFF "})"),
              inputs(image, mask));
    // The single stop names no position and so gives the same colour for the whole mask: white
    // with alpha 0x80, which is 128/255. The spaces and capitals in the matte colour must be
    // accepted.
    EXPECT_FALSE(matted.has_alpha);
    EXPECT_EQ(matted.name, "alpha_img");
    const PixelArray pixels = store().load(matted);
    const std::array<int, 3> expected =
        depth == 16 ? std::array<int, 3>{32639, 45539, 58440} : std::array<int, 3>{127, 177, 227};
    // The table is not built with scaled() because each depth rounds on its own. For code 200 the
    // sum is 200 * 128/255 + 127 = 227.39, which is 227 at 8 bits; times 257 it is 58440 at 16
    // bits, where scaling the rounded 227 would give 58339.
    for (std::size_t i = 0; i < 2; ++i) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(sample(pixels, i, c), expected[c]) << depth << " " << c;
      EXPECT_EQ(sample(pixels, i, 3), scaled(255, depth));
    }

    // An empty or absent matte keeps the transparency.
    for (const char* params :
         {R"({"matte_color": ""})", R"({"matte_color": "   "})", R"({"matte_color": null})", "{}"}) {
      const ImageResult kept = alpha(context(), params_of(params), inputs(image, mask));
      EXPECT_TRUE(kept.has_alpha) << params;
      // Pixel 0 lies under the black part of the mask, so its alpha is 0 when no matte is applied;
      // a flattened result would have full alpha here.
      EXPECT_EQ(sample(store().load(kept), 0, 3), 0) << params;
    }
  }
}

TEST_F(AlphaConvertTest, ParameterErrorsStoreNothing) {
  const ImageResult image = persist(make_pixels(1, 1, 8, {{1, 2, 3, 255}}), {.has_alpha = false, .name = "img"});
  const ImageResult mask = persist(make_pixels(1, 1, 8, {{9, 9, 9, 255}}), {.has_alpha = false, .name = "m"});
  // The count is taken after both inputs are stored, so that only files added by the failing calls
  // could change it.
  const std::size_t before = files_below(stores_.paths.images);
  const struct {
    const char* params;
    const char* message;
  } cases[] = {
      {R"({"ramp": null})", "ColorRamp data must be an object"},
      {R"({"ramp": {"stops": []}})", "ColorRamp requires at least one color stop"},
      {R"({"ramp": {"stops": [{"position": "abc"}]}})", "ColorRamp stop positions must be numbers"},
      {R"({"matte_color": "white"})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"matte_color": [1, 1]})", "ColorRamp stop colors require three or four channels"},
      {R"({"matte_color": 7})", "ColorRamp stop colors must be hexadecimal text or RGBA values"},
  };
  // A null ramp is an error, although a null matte_color counts as absent in the test above. The
  // matte's messages speak of ColorRamp stops because a matte colour has to meet the same rules as
  // a stop's colour.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of([&] { alpha(context(), params_of(c.params), inputs(image, mask)); }),
              (Outcome{"ValueError", c.message}))
        << c.params;
  }
  // One comparison after the loop covers all cases: a file left behind by any of them would raise
  // the count.
  EXPECT_EQ(files_below(stores_.paths.images), before);
}

TEST_F(AlphaConvertTest, InputsAndServices) {
  // No name is given, so the result's name has to be built from the fallback "image".
  const ImageResult image = persist(make_pixels(1, 1, 8, {{1, 2, 3, 255}}), {.has_alpha = false});
  const ImageResult mask = persist(make_pixels(1, 1, 8, {{255, 255, 255, 255}}), {.has_alpha = false});
  // An image without a name.
  EXPECT_EQ(alpha(context(), {}, inputs(image, mask)).name, "alpha_image");
  // A missing port and a value that is no image.
  core::Mapping only_image;
  only_image.set("image", image.to_value());
  // Only the kind of the error is compared here and below, so the wording of these messages may
  // change without breaking the test.
  EXPECT_EQ(outcome_of([&] { alpha(context(), {}, only_image); }).kind, "KeyError");
  core::Mapping not_an_image = inputs(image, mask);
  not_an_image.set("alpha", core::Value("mask.png"));
  EXPECT_EQ(outcome_of([&] { alpha(context(), {}, not_an_image); }).kind, "TypeError");
  // A run without services.
  RecordingContext bare;
  NodeContext::Setup setup;
  setup.job_context = &bare;
  setup.item = executor::EventItem{.node_id = "alpha-1", .index = 0, .count = 1};
  // Both inputs are valid, so the error can come only from the run, whose context was built
  // without services.
  EXPECT_EQ(outcome_of([&] { alpha(NodeContext(std::move(setup)), {}, inputs(image, mask)); }).kind,
            "RunServicesUnavailable");
}

TEST_F(AlphaConvertTest, SourceBackedInputsAreMaterialised) {
  for (int depth : DEPTHS) {
    // The depth in the file names keeps the second round from overwriting files that handles of
    // the first round refer to.
    const std::string suffix = std::to_string(depth);
    const PixelArray photo = make_pixels(1, 2, depth, {{10, 20, 30, 255}, {40, 50, 60, 255}});
    const PixelArray matte = make_pixels(1, 2, depth, {{255, 255, 255, 255}, {51, 51, 51, 255}});
    const ImageResult image = store().reference(write_png("photo" + suffix + ".png", photo));
    const ImageResult mask = store().reference(write_png("mask" + suffix + ".png", matte));
    // Without this check the test could pass on handles that already have stored pixels and would
    // then show nothing about source files.
    ASSERT_TRUE(image.is_source_backed());
    const ImageResult result = alpha(context(), {}, inputs(image, mask));
    EXPECT_EQ(result.name, "alpha_photo" + suffix + ".png");
    EXPECT_EQ(result.bit_depth, depth);
    const PixelArray pixels = store().load(result);
    EXPECT_EQ(sample(pixels, 0, 3), scaled(255, depth));
    // The mask's own alpha is 255 in both pixels, so 51 can only be its luminance.
    EXPECT_EQ(sample(pixels, 1, 3), scaled(51, depth));
    // Channel 2 of pixel 1 is 60 and channel 0 is 40, so a file read back with red and blue
    // exchanged would fail here.
    EXPECT_EQ(sample(pixels, 1, 2), scaled(60, depth));
  }
}

// ---------------------------------------------------------------------------
// Alpha bounds of stored images

TEST_F(AlphaConvertTest, ImageAlphaBounds) {
  for (int depth : DEPTHS) {
    // The grid is 4 wide and 3 high, and only two pixels are visible: column 2 of row 1, with the
    // smallest alpha above zero, and column 1 of row 2. The bounds are left, top, right and
    // bottom, the last two exclusive: columns 1 to 2 and rows 1 to 2 give {1, 1, 3, 3}.
    std::vector<Pixel> pixels(12, Pixel{0, 0, 0, 0});
    pixels[1 * 4 + 2] = {0, 0, 0, 1};
    pixels[2 * 4 + 1] = {0, 0, 0, 255};
    const PixelArray array = make_pixels(3, 4, depth, pixels);
    EXPECT_EQ(image_alpha_bounds(persist(array, {.has_alpha = true}), store()), (creative::AlphaBounds{1, 1, 3, 3}))
        << depth;
    // The same samples flagged without alpha: the whole image.
    EXPECT_EQ(image_alpha_bounds(persist(array, {.has_alpha = false}), store()), (creative::AlphaBounds{0, 0, 4, 3}))
        << depth;
    // Nothing visible: the whole image.
    const PixelArray clear = make_pixels(3, 4, depth, std::vector<Pixel>(12, Pixel{9, 9, 9, 0}));
    EXPECT_EQ(image_alpha_bounds(persist(clear, {.has_alpha = true}), store()), (creative::AlphaBounds{0, 0, 4, 3}))
        << depth;
    // A source-backed image with alpha is loaded (and so materialised).
    const ImageResult source = store().reference(write_png("bounds" + std::to_string(depth) + ".png", array));
    // If the flag were lost in the PNG file, the call below would answer with the whole image, so
    // this is checked first.
    ASSERT_TRUE(source.has_alpha);
    EXPECT_EQ(image_alpha_bounds(source, store()), (creative::AlphaBounds{1, 1, 3, 3})) << depth;
  }
  // Without alpha the pixels are never read: a handle naming no file answers
  // from its own size.
  ImageResult absent;
  absent.path = stores_.temp / "missing.npy";
  absent.width = 7;
  absent.height = 5;
  absent.has_alpha = false;
  EXPECT_EQ(image_alpha_bounds(absent, store()), (creative::AlphaBounds{0, 0, 7, 5}));
  absent.has_alpha = true;
  // Only the flag differs from the call before. That the same handle now throws shows that the
  // earlier answer did not depend on the file.
  EXPECT_ANY_THROW(image_alpha_bounds(absent, store()));
}

}  // namespace
}  // namespace tessary::nodes
