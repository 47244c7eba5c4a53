// ColorRamp and Alpha Convert run by the real service: their declarations
// as GET /api/nodes publishes them, and graphs posted to /api/run whose
// results are read back from the image store records the previews name.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "support/app_on_loopback.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_http.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;
using image_io::PixelArray;
using test::graph_edge;
using test::graph_node;

constexpr const char* RAMP = "plugin.color_ramp.color_ramp";
constexpr const char* ALPHA = "plugin.color_ramp.alpha";

// `width` x `height` pixels from `colour` (x, y) -> blue, green, red, alpha
// in 8-bit terms; 16-bit samples are those times 257.
PixelArray painted(int width, int height, int depth, const std::function<std::array<unsigned, 4>(int, int)>& colour) {
  // The constructor takes height before width, the reverse of this function's own parameters.
  PixelArray pixels(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<unsigned, 4> c = colour(x, y);
      for (int k = 0; k < 4; ++k) {
        // The index counts samples, not bytes, so the same value serves `data()` at 8 bits and
        // `data16()` at 16.
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 + k;
        if (depth == 16) {
          // Multiplying by 257 maps the 8-bit range exactly onto the 16-bit one: 0 stays 0 and 255
          // becomes 65535.
          pixels.data16()[at] = static_cast<std::uint16_t>(c[static_cast<std::size_t>(k)] * 257);
        } else {
          pixels.data()[at] = static_cast<std::uint8_t>(c[static_cast<std::size_t>(k)]);
        }
      }
    }
  }
  return pixels;
}

// Grey levels x along each row, alpha 255 - y.
PixelArray grey_ramp(int depth) {
  // With 256 columns, column x has the ramp position x / 255, so the default black-to-white ramp
  // should return x itself. The four rows carry alpha 255, 254, 253 and 252, which shows whether a
  // result kept or scaled the source alpha.
  return painted(256, 4, depth, [](int x, int y) {
    const auto v = static_cast<unsigned>(x);
    return std::array<unsigned, 4>{v, v, v, 255u - static_cast<unsigned>(y)};
  });
}

// The sample comes back in the image's own depth, so expectations for 16-bit images have to be
// written times 257.
unsigned ramp_sample(const PixelArray& pixels, int x, int y, int channel) {
  const std::size_t at = (static_cast<std::size_t>(y) * pixels.width() + x) * 4 + channel;
  return pixels.bit_depth() == 16 ? pixels.data16()[at] : pixels.data()[at];
}

std::array<unsigned, 4> bgra_at(const PixelArray& pixels, int x, int y) {
  return {ramp_sample(pixels, x, y, 0), ramp_sample(pixels, x, y, 1), ramp_sample(pixels, x, y, 2),
          ramp_sample(pixels, x, y, 3)};
}

// One running service is shared by the whole suite and torn down after the last test. Tests
// therefore share its folder and image store, and source files need distinct names because
// `source_file` overwrites an existing one.
class ColorRampNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The order of the members matters: `store` is initialised from the paths of `running`, and it
  // is destroyed before the app it depends on.
  struct Service {
    test::AppOnLoopback running{"color-ramp-nodes",
                                [](AppOptions& options) { options.event_stream_heartbeat_seconds = 1.0; }};
    // This is a second store object over the service's own images folder, so results are loaded
    // from what the service wrote there.
    std::unique_ptr<image_io::ImageStore> store =
        std::make_unique<image_io::ImageStore>(running.app->state().paths->images);
  };

  // `pixels` as a PNG the service may read (with `icc` embedded), by path.
  static std::string source_file(const std::string& name, const PixelArray& pixels,
                                 const std::optional<std::string>& icc = std::nullopt, bool with_alpha = true) {
    const fs::path path = service_->running.dir.path() / name;
    // The encoder writes to an open descriptor, not to a path. O_TRUNC keeps bytes of an older,
    // longer file of the same name from trailing the new PNG.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    image_io::SaveOptions options;
    options.icc_profile = icc;
    image_io::CodecImage image = image_io::CodecImage::view(pixels);
    // The buffer is declared outside the `if` because `image.data` may point into it until
    // `encode_image` has run.
    std::vector<std::uint8_t> rgb;
    if (!with_alpha) {
      const int depth_bytes = pixels.bit_depth() == 16 ? 2 : 1;
      for (std::size_t i = 0; i < static_cast<std::size_t>(pixels.width()) * pixels.height(); ++i) {
        // `data()` addresses bytes, so the step is four samples times the sample size: 4 bytes per
        // pixel at 8 bits, 8 at 16 bits. The first three samples are kept and the alpha dropped,
        // which leaves 3 or 6 bytes.
        const std::uint8_t* p = pixels.data() + i * 4 * depth_bytes;
        rgb.insert(rgb.end(), p, p + 3 * depth_bytes);
      }
      // The sample order and the data pointer have to change together, or the encoder would read
      // three-sample pixels as four-sample ones.
      image.order = image_io::SampleOrder::bgr;
      image.data = rgb.data();
    }
    image_io::encode_image(image, "png", options, fd);
    ::close(fd);
    // Files outside the service's approved sources are refused, so each one is approved here
    // before a graph names it.
    service_->running.app->state().source_trust->authorize({path});
    return path.string();
  }

  static test::GraphRun run(const Json& nodes, const Json& edges) {
    return test::run_graph_over_http(service_->running.port, nodes, edges);
  }

  // A function that returns a value cannot use the ASSERT macros, so a missing preview is recorded
  // as a test failure and an empty result returned. The message includes the first node failure of
  // the run, which usually explains why the preview is missing.
  static ImageResult result_of(const test::GraphRun& outcome, const std::string& node_id) {
    const auto found = outcome.previews.find(node_id);
    if (found == outcome.previews.end()) {
      ADD_FAILURE() << "no preview of " << node_id << "; failures: " << outcome.failures.size()
                    << (outcome.failures.empty() ? "" : " " + outcome.failures.begin()->second);
      return {};
    }
    // The preview holds a JSON descriptor of the stored image; this turns it back into the record
    // that `pixels_of` can load.
    return image_from_descriptor(found->second.at("result"), *service_->running.app->state().paths);
  }
  static PixelArray pixels_of(const ImageResult& image) { return service_->store->load(image); }

  // One node of `type` with `params` fed by image files.
  static test::GraphRun run_on(const char* type, const Json& params, const std::map<std::string, std::string>& files) {
    Json nodes = Json::array({graph_node("n", type, params)});
    Json edges = Json::array();
    for (const auto& [port, file] : files) {
      nodes.push_back(graph_node("in_" + port, "image_source", {{"path", file}}));
      edges.push_back(graph_edge("in_" + port, "n", port));
    }
    return run(nodes, edges);
  }

  static Service* service_;
};

ColorRampNodes::Service* ColorRampNodes::service_ = nullptr;

TEST_F(ColorRampNodes, DeclarationsAsPublished) {
  const test::JsonAnswer answer = test::get_json(service_->running.port, "/api/nodes");
  ASSERT_EQ(answer.status, 200);
  // Indexing by type name makes the checks independent of the order in which the service lists its
  // nodes.
  std::map<std::string, Json> types;
  for (const Json& type : answer.body.at("nodes")) types[type.at("type").get<std::string>()] = type;
  ASSERT_TRUE(types.contains(RAMP));
  ASSERT_TRUE(types.contains(ALPHA));
  const Json& ramp = types[RAMP];
  const Json& alpha = types[ALPHA];
  EXPECT_EQ(ramp.at("label"), "ColorRamp");
  EXPECT_EQ(ramp.at("category"), "Custom");
  EXPECT_EQ(alpha.at("label"), "Alpha Convert");
  EXPECT_EQ(alpha.at("category"), "Mask");
  const std::string version = ramp.at("version").get<std::string>();
  // The version is the 7 characters of `plugin-` followed by 64 more. Both nodes must report the
  // same one.
  EXPECT_EQ(version.size(), 7u + 64u);
  EXPECT_EQ(version.rfind("plugin-", 0), 0u);
  EXPECT_EQ(alpha.at("version"), version);
  for (const Json* type : {&ramp, &alpha}) {
    EXPECT_EQ(type->at("behavior"), "map");
    EXPECT_EQ(type->at("reactive"), true);
    for (const Json& port : type->at("inputs")) {
      EXPECT_EQ(port.at("required"), true);
      EXPECT_EQ(port.at("accepts_many"), true);
      EXPECT_EQ(port.at("map_many"), true);
    }
    EXPECT_EQ(type->at("params").at(0).at("control"), "color_ramp");
    // Comparing the serialised text also fixes the key order and the spelling of numbers, such as
    // `0.0` instead of `0`, which comparing JSON values could let pass.
    EXPECT_EQ(core::to_compact_json(type->at("params").at(0).at("default")),
              R"({"stops":[{"id":"black","position":0.0,"color":"#000000ff"},{"id":"white","position":1.0,)"
              R"("color":"#ffffffff"}],"interpolation":"linear","color_mode":"rgb","hue_direction":"near"})");
  }
  EXPECT_EQ(ramp.at("targeted_auto_export"), true);
  EXPECT_EQ(alpha.at("targeted_auto_export"), false);
  EXPECT_EQ(ramp.at("inputs").at(0).at("label"), "Image or Mask");
  EXPECT_EQ(ramp.at("outputs").at(0).at("label"), "Color Image");
  EXPECT_EQ(alpha.at("inputs").at(1).at("label"), "Alpha Source");
  EXPECT_EQ(alpha.at("outputs").at(0).at("label"), "Image with Alpha");
  const Json& invert = ramp.at("params").at(2);
  EXPECT_EQ(invert.at("name"), "invert_transparency");
  // Together these two fields make the control for inverting appear only while
  // `convert_to_transparency` is true.
  EXPECT_EQ(invert.at("visible_when"), "convert_to_transparency");
  EXPECT_EQ(invert.at("visible_value"), true);
  EXPECT_EQ(alpha.at("params").at(1).at("control"), "optional_color");
  EXPECT_EQ(alpha.at("params").at(1).at("label"), "Matte Colour");
}

TEST_F(ColorRampNodes, ColorRampCases) {
  const std::string icc = ::fixtures::icc_profile();
  const std::string greys8 = source_file("greys8.png", grey_ramp(8), icc);
  const std::string greys16 = source_file("greys16.png", grey_ramp(16));
  // Red has hue 0 and blue hue 240, so there are two ways round the colour circle: 120 degrees
  // down through magenta or 240 degrees up through green. The direction set by `with_direction`
  // decides which one is taken.
  const Json red_blue = {
      {"stops", {{{"position", 0.0}, {"color", "#ff0000"}}, {{"position", 1.0}, {"color", "#0000ff"}}}},
      {"color_mode", "hsv"}};
  const auto with_direction = [&](const char* direction) {
    Json ramp = red_blue;
    ramp["hue_direction"] = direction;
    return Json{{"ramp", ramp}};
  };
  // Each case runs on the 8-bit grey source and checks pixels as blue, green, red, alpha. In the
  // case with a position of 1.5, the stop moves to 1 and grey 77 stays 77; without clamping it
  // would come out near 77 / 1.5, about 51.
  const struct {
    const char* name;
    Json params;
    // Checks on the result's pixels.
    std::function<void(const PixelArray&)> check;
  } cases[] = {
      {"default ramp keeps greys and alpha", Json::object(),
       [&](const PixelArray& p) {
         // The columns cover both ends and the middle, where a rounding slip would show. Row 3 has
         // source alpha 252, which must pass through unchanged.
         for (int x : {0, 1, 127, 128, 254, 255}) {
           EXPECT_EQ(bgra_at(p, x, 3), (std::array<unsigned, 4>{unsigned(x), unsigned(x), unsigned(x), 252u}));
         }
       }},
      {"one red stop",
       {{"ramp", {{"stops", {{{"color", "#ff0000"}}}}}}},
       [](const PixelArray& p) {
         // A single stop needs no position and colours every grey alike. The alpha of 254 is still
         // the one of source row 1.
         EXPECT_EQ(bgra_at(p, 200, 1), (std::array<unsigned, 4>{0, 0, 255, 254}));
       }},
      {"hard step at 0.5, positions as text",
       {{"ramp",
         {{"stops", {{{"position", "0.5"}, {"color", "#ff0000"}}, {{"position", " 0.5 "}, {"color", "#0000ff"}}}}}}},
       [](const PixelArray& p) {
         // Two stops at the same position make an edge with no blend. Column 127 lies at 127 /
         // 255, about 0.498, and gets the first colour; column 128 lies at about 0.502 and gets
         // the second. The spaces in the second position must not matter.
         EXPECT_EQ(bgra_at(p, 127, 0), (std::array<unsigned, 4>{0, 0, 255, 255}));
         EXPECT_EQ(bgra_at(p, 128, 0), (std::array<unsigned, 4>{255, 0, 0, 255}));
       }},
      {"a position past 1 is clamped",
       {{"ramp", {{"stops", {{{"position", 0}, {"color", "#000000"}}, {{"position", 1.5}, {"color", "#ffffff"}}}}}}},
       [](const PixelArray& p) { EXPECT_EQ(ramp_sample(p, 77, 0, 1), 77u); }},
      {"hsv near goes through magenta", with_direction("near"),
       [](const PixelArray& p) {
         // Column 128 is about halfway, so the hue has gone 60 degrees down from 0 to about 300,
         // which is magenta: red and blue high, green low.
         const auto c = bgra_at(p, 128, 0);
         EXPECT_TRUE(c[2] > 240 && c[0] > 240 && c[1] < 10) << c[2] << "," << c[1] << "," << c[0];
       }},
      {"hsv far goes through green", with_direction("far"),
       [](const PixelArray& p) {
         // Halfway along the long route the hue is about 0.502 * 240, or 120 degrees, which is
         // green.
         const auto c = bgra_at(p, 128, 0);
         EXPECT_TRUE(c[1] > 240 && c[0] < 10 && c[2] < 10) << c[2] << "," << c[1] << "," << c[0];
       }},
      {"counter-clockwise raises the hue", with_direction("counter_clockwise"),
       [](const PixelArray& p) {
         // Column 64 is at about 0.251, so a hue rising towards 240 has reached about 60 degrees,
         // yellow. The falling route would show a red with some blue here instead.
         const auto c = bgra_at(p, 64, 0);
         EXPECT_TRUE(c[2] > 240 && c[1] > 240 && c[0] < 10) << "yellow near a quarter";
       }},
      {"transparency",
       {{"convert_to_transparency", true}},
       [](const PixelArray& p) {
         // The brightness of the ramp colour scales the source alpha, while the colour itself is
         // kept. Black gives alpha 0, and white in row 2 leaves that row's 253 as it was.
         EXPECT_EQ(bgra_at(p, 0, 0), (std::array<unsigned, 4>{0, 0, 0, 0}));
         EXPECT_EQ(bgra_at(p, 255, 2), (std::array<unsigned, 4>{255, 255, 255, 253}));
       }},
      {"inverted transparency",
       {{"convert_to_transparency", true}, {"invert_transparency", true}},
       [](const PixelArray& p) {
         // Inverting swaps the ends: black in row 1 keeps the full source alpha of 254, and white
         // drops to 0.
         EXPECT_EQ(bgra_at(p, 0, 1), (std::array<unsigned, 4>{0, 0, 0, 254}));
         EXPECT_EQ(ramp_sample(p, 255, 0, 3), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::GraphRun outcome = run_on(RAMP, c.params, {{"image", greys8}});
    ASSERT_EQ(outcome.status, "done");
    const ImageResult result = result_of(outcome, "n");
    // The result is named after its source file with the node's prefix in front.
    EXPECT_EQ(result.name, "color_ramp_greys8.png");
    EXPECT_TRUE(result.has_alpha);
    // The profile embedded in the source has to reach the stored result, although the pixels were
    // recoloured.
    EXPECT_EQ(service_->store->load_icc(result), icc);
    const PixelArray pixels = pixels_of(result);
    EXPECT_EQ(pixels.bit_depth(), 8);
    c.check(pixels);
  }

  // Ramp errors fail the item with their message.
  const struct {
    // These are partial ramps: only the fields needed to trigger the message are given. Colours
    // may also be lists of numbers, and the two list cases sit just outside the accepted lengths,
    // with two and five channels.
    Json ramp;
    const char* message;
  } refusals[] = {
      {{{"stops", {{{"position", "abc"}}}}}, "ColorRamp stop positions must be numbers"},
      {{{"stops", Json::array()}}, "ColorRamp requires at least one color stop"},
      {{{"stops", {{{"color", "#12"}}}}}, "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {{{"stops", {{{"color", {0.1, 0.2}}}}}}, "ColorRamp stop colors require three or four channels"},
      {{{"stops", {{{"color", {0.1, 0.2, 0.3, 0.4, 0.5}}}}}}, "ColorRamp stop colors require three or four channels"},
      {{{"stops", {{{"color", "#000000"}}}}, {"interpolation", "smooth"}},
       "Unsupported ColorRamp interpolation: smooth"},
  };
  for (const auto& r : refusals) {
    const test::GraphRun outcome = run_on(RAMP, {{"ramp", r.ramp}}, {{"image", greys8}});
    // If the node did not fail, the left side is an empty string, so an accepted ramp shows up as
    // a mismatch and not as an exception from `at`.
    EXPECT_EQ(outcome.failures.count("n") ? outcome.failures.at("n") : "", r.message) << r.ramp.dump();
  }

  // 16 bits stay 16 bits; an opaque source gets alpha once transparency is made.
  const ImageResult deep = result_of(run_on(RAMP, Json::object(), {{"image", greys16}}), "n");
  const PixelArray deep_pixels = pixels_of(deep);
  EXPECT_EQ(deep_pixels.bit_depth(), 16);
  // Column 100 of row 1 is 100 * 257 = 25700 in each colour and 254 * 257 = 65278 in alpha. These
  // exact values would be lost if the ramp went through 8 bits.
  EXPECT_EQ(bgra_at(deep_pixels, 100, 1), (std::array<unsigned, 4>{100u * 257, 100u * 257, 100u * 257, 254u * 257}));
  const std::string opaque = source_file("opaque.png", grey_ramp(8), std::nullopt, false);
  // Recolouring with opaque stops does not add an alpha channel by itself; the next check shows
  // that asking for transparency does.
  EXPECT_FALSE(result_of(run_on(RAMP, Json::object(), {{"image", opaque}}), "n").has_alpha);
  EXPECT_TRUE(result_of(run_on(RAMP, {{"convert_to_transparency", true}}, {{"image", opaque}}), "n").has_alpha);
}

TEST_F(ColorRampNodes, AlphaConvertCases) {
  const std::string icc = ::fixtures::icc_profile("RGB ", 9);
  const std::string image = source_file("photo.png",
                                        painted(8, 8, 8,
                                                [](int x, int y) {
                                                  // Red rises by 20 per column to 140, so a shifted or
                                                  // mirrored result would be noticed. Alpha falls by
                                                  // one per row, which shows below whether the image's
                                                  // own alpha takes part.
                                                  return std::array<unsigned, 4>{40u, 80u, unsigned(20 * x), 255u - y};
                                                }),
                                        icc, true);
  // An opaque black-and-white mask at half the size: black left, white right.
  const std::string small_mask = source_file("mask.png",
                                             painted(4, 4, 8,
                                                     [](int x, int) {
                                                       const unsigned v = x < 2 ? 0u : 255u;
                                                       return std::array<unsigned, 4>{v, v, v, 255u};
                                                     }),
                                             std::nullopt, false);
  const ImageResult shaped = result_of(run_on(ALPHA, Json::object(), {{"image", image}, {"alpha", small_mask}}), "n");
  EXPECT_EQ(shaped.name, "alpha_photo.png");
  EXPECT_TRUE(shaped.has_alpha);
  EXPECT_EQ(service_->store->load_icc(shaped), icc);
  const PixelArray shaped_pixels = pixels_of(shaped);
  // The black half of the mask gives alpha 0, yet the colours under it survive. The 4 by 4 mask is
  // stretched over the 8 by 8 image, so its left and right columns land at x = 0 and x = 7.
  EXPECT_EQ(bgra_at(shaped_pixels, 0, 0), (std::array<unsigned, 4>{40, 80, 0, 0}));
  EXPECT_EQ(bgra_at(shaped_pixels, 7, 0), (std::array<unsigned, 4>{40, 80, 140, 255}));
  // The mask is white here, but row 7 of the photo has alpha 255 - 7 = 248. The mask scales the
  // existing alpha and does not replace it.
  EXPECT_EQ(ramp_sample(shaped_pixels, 7, 7, 3), 248u);

  // A mask with partial alpha gives its alpha, whatever its colours.
  const std::string soft = source_file("soft.png", painted(8, 8, 8, [](int, int) {
                                         return std::array<unsigned, 4>{255u, 255u, 255u, 128u};
                                       }));
  const PixelArray soft_pixels =
      pixels_of(result_of(run_on(ALPHA, Json::object(), {{"image", image}, {"alpha", soft}}), "n"));
  // Were the white colour used as the mask value, this sample in row 0 would be 255.
  EXPECT_EQ(ramp_sample(soft_pixels, 3, 0, 3), 128u);

  // A white matte: half-transparent pixels blend halfway to white, alpha full.
  const std::string half = source_file("half.png", painted(2, 2, 8, [](int, int) {
                                         return std::array<unsigned, 4>{0u, 100u, 200u, 255u};
                                       }));
  const std::string half_mask = source_file("halfmask.png", painted(2, 2, 8, [](int, int) {
                                              return std::array<unsigned, 4>{0u, 0u, 0u, 128u};
                                            }));
  // The spaces around the matte colour are deliberate and must be accepted.
  const ImageResult matted =
      result_of(run_on(ALPHA, {{"matte_color", " #ffffff "}}, {{"image", half}, {"alpha", half_mask}}), "n");
  EXPECT_FALSE(matted.has_alpha);
  // With alpha 128 the image weighs 128 / 255 and white the rest, which adds 127 to each channel.
  // Blue 0 gives 127, green 100 gives 50 + 127 = 177 and red 200 gives 100 + 127 = 227.
  EXPECT_EQ(bgra_at(pixels_of(matted), 1, 1), (std::array<unsigned, 4>{127, 177, 227, 255}));
  // A colour name is not accepted for the matte, and the failure carries the same text as a bad
  // ramp stop.
  const test::GraphRun named = run_on(ALPHA, {{"matte_color", "white"}}, {{"image", half}, {"alpha", half_mask}});
  EXPECT_EQ(named.failures.count("n") ? named.failures.at("n") : "",
            "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA");

  // 16 bits stay 16 bits.
  const std::string deep = source_file("deep.png", painted(4, 4, 16, [](int, int) {
                                         return std::array<unsigned, 4>{10u, 20u, 30u, 255u};
                                       }));
  const PixelArray deep_pixels =
      pixels_of(result_of(run_on(ALPHA, Json::object(), {{"image", deep}, {"alpha", small_mask}}), "n"));
  EXPECT_EQ(deep_pixels.bit_depth(), 16);
  // The depth follows the image and not the 8-bit mask: 10, 20 and 30 times 257 are 2570, 5140 and
  // 7710, and the white column of the mask leaves alpha at 65535.
  EXPECT_EQ(bgra_at(deep_pixels, 3, 0), (std::array<unsigned, 4>{2570, 5140, 7710, 65535}));

  // The Image Input's new alpha is the same image Alpha Convert makes.
  Json nodes = Json::array({graph_node("src", "image_source", {{"path", image}, {"alpha_path", small_mask}}),
                            graph_node("shown", "image_preview")});
  // The same photo and mask go in through the `path` and `alpha_path` of one `image_source`. The
  // preview is wired to its `new_alpha` output, since the image output is not what is compared.
  const test::GraphRun input = run(nodes, Json::array({graph_edge("src", "shown", "image", "new_alpha")}));
  ASSERT_EQ(input.status, "done");
  const PixelArray new_alpha = pixels_of(result_of(input, "shown"));
  // The sizes must match before the next line, because `std::equal` reads as many bytes from
  // `shaped_pixels` as `new_alpha` holds.
  ASSERT_EQ(new_alpha.size_bytes(), shaped_pixels.size_bytes());
  EXPECT_TRUE(std::equal(new_alpha.data(), new_alpha.data() + new_alpha.size_bytes(), shaped_pixels.data()));
}

}  // namespace
}  // namespace tessary::server
