// The local image nodes (Crop, the two resize nodes, the colour adjustments
// and Solid Color) run by the real service: graphs go in through
// `POST /api/run`, the service's worker executes them, and the results are
// read back from the image store records the node previews name.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/color_adjustment.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "support/app_on_loopback.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/test_support.hpp"

namespace tessary::server::local_image_nodes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;
using image_io::PixelArray;

// A picture whose pixels say where they are: blue = x, green = y, red 200,
// alpha from `alpha` (x, y); 16-bit samples are the 8-bit values x 257.
PixelArray located_picture(
    int width, int height, int depth, const std::function<unsigned(int, int)>& alpha = [](int, int) { return 255u; }) {
  // PixelArray takes height before width, the reverse of this function's own order. Coordinates
  // wrap at 256, so in a picture 300 pixels wide column 299 has blue 43.
  PixelArray pixels(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned values[4] = {static_cast<unsigned>(x % 256), static_cast<unsigned>(y % 256), 200u, alpha(x, y)};
      for (int c = 0; c < 4; ++c) {
        if (depth == 16) {
          // data16() is indexed as one run of samples over the whole picture, four to a pixel,
          // with rows following each other without padding. The factor 257 maps the 8-bit range
          // onto the full 16-bit one: 255 becomes 65535 and 200 becomes 51400.
          pixels.data16()[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
              static_cast<std::uint16_t>(values[c] * 257);
        } else {
          pixels.row(y)[4 * x + c] = static_cast<std::uint8_t>(values[c]);
        }
      }
    }
  }
  return pixels;
}

// One sample of a loaded array as an 8-bit-scale or 16-bit value.
unsigned sample(const PixelArray& pixels, int x, int y, int channel) {
  // The row offset is widened before the multiplication so that it is not computed in int. The
  // result keeps the array's own scale: opaque alpha reads 255 at 8 bits and 65535 at 16.
  const std::size_t at = (static_cast<std::size_t>(y) * pixels.width() + x) * 4 + channel;
  return pixels.bit_depth() == 16 ? pixels.data16()[at] : pixels.data()[at];
}

// Compares bit for bit. Size and type come first because OpenCV cannot compare matrices that
// differ in them, and && stops there. Both sides are then viewed as one channel, since
// countNonZero refuses multi-channel input; a zero count means that no sample differs.
bool same_pixels(const PixelArray& a, const cv::Mat& b) {
  const cv::Mat view = image_io::mat_view(a);
  return view.size() == b.size() && view.type() == b.type() && cv::countNonZero(view.reshape(1) != b.reshape(1)) == 0;
}

Json node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// Both ends and the target port go into the id, so two links between the same pair of nodes stay
// distinct when they enter different ports. The source port is fixed to "image", which the graphs
// here rely on.
Json edge(const std::string& source, const std::string& target, const std::string& target_port = "image") {
  return Json{{"id", source + "-" + target + "-" + target_port},
              {"source", source},
              {"source_port", "image"},
              {"target", target},
              {"target_port", target_port}};
}

using RunOutcome = test::GraphRun;

// One service is started for the suite and shared by its tests, so state from an earlier test is
// still there in a later one. Source file names therefore differ between tests: source_file
// truncates an existing file of the same name. A test usually writes its sources, builds nodes and
// edges, calls run, then looks up results by node id.
class LocalImageNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The whole service on a loopback port, and a view of its image store.
  struct Service {
    // Declaration order matters: running is initialised first, because the references and the
    // store below are built from it. On destruction the store goes before the service it was
    // opened beside.
    test::AppOnLoopback running{"local-image-nodes",
                                [](AppOptions& options) { options.event_stream_heartbeat_seconds = 1.0; }};
    std::unique_ptr<TessaryApp>& app = running.app;
    const int port = running.port;
    test::TempDir& dir = running.dir;
    std::unique_ptr<image_io::ImageStore> store = std::make_unique<image_io::ImageStore>(app->state().paths->images);
  };

  // Writes `pixels` as a PNG the service may read and returns its path.
  static std::string source_file(const std::string& name, const PixelArray& pixels) {
    const fs::path path = service_->dir.path() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A non-fatal check is used because the ASSERT macros cannot return from a function that has a
    // result.
    EXPECT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    ::close(fd);
    service_->app->state().source_trust->authorize({path});
    return path.string();
  }

  static RunOutcome run(const Json& nodes, const Json& edges = Json::array()) {
    return test::run_graph_over_http(service_->port, nodes, edges);
  }

  // The image a node's preview names as its result, and its pixels.
  static ImageResult result_of(const RunOutcome& outcome, const std::string& node_id) {
    // A missing preview is reported as a test failure with the node's id and yields an empty
    // result, so the caller continues instead of ending on an exception from at().
    const auto found = outcome.previews.find(node_id);
    if (found == outcome.previews.end()) {
      ADD_FAILURE() << "no preview of " << node_id;
      return {};
    }
    return image_from_descriptor(found->second.at("result"), *service_->app->state().paths);
  }
  static PixelArray pixels_of(const ImageResult& image) { return service_->store->load(image); }
  // The image a node's preview shows (its selection when asked to show it).
  static ImageResult shown_of(const RunOutcome& outcome, const std::string& node_id) {
    // Unlike result_of, this uses at() and throws when the preview is missing. The two also differ
    // in the field they read: preview_result is what the node displays, result is what it
    // computed.
    return image_from_descriptor(outcome.previews.at(node_id).at("preview_result"), *service_->app->state().paths);
  }
  static std::string text_output(const RunOutcome& outcome, const std::string& node_id, const std::string& port) {
    // Missing data comes back as placeholder text rather than an exception, so a comparison in the
    // test fails with a readable message.
    const auto found = outcome.previews.find(node_id);
    if (found == outcome.previews.end()) return "<no preview>";
    return found->second.at("text_outputs").value(port, "<none>");
  }

  static Service* service_;
};

LocalImageNodes::Service* LocalImageNodes::service_ = nullptr;

// ---- declarations ------------------------------------------------------------

TEST_F(LocalImageNodes, TheNodeSchemaDeclaresTheImageNodes) {
  const test::JsonAnswer answer = test::get_json(service_->port, "/api/nodes");
  ASSERT_EQ(answer.status, 200);
  const Json& schema = answer.body;
  std::map<std::string, Json> types;
  for (const Json& type : schema.at("nodes")) types[type.at("type").get<std::string>()] = type;
  // Finds a parameter by name and returns a copy of it. If the name is absent it records a failure
  // and returns a null value, on which a later at() throws.
  auto param = [&](const std::string& type, const std::string& name) {
    for (const Json& p : types[type].at("params")) {
      if (p.at("name") == name) return p;
    }
    ADD_FAILURE() << type << "." << name;
    return Json();
  };
  const struct {
    const char* type_id;
    const char* label;
    const char* category;
    const char* version;
    bool reactive;
  } declared[] = {
      {"crop", "Crop / Crop to Face", "Transform", "4", true},
      {"resize_limit", "Maximum Dimension Resize", "Transform", "2", false},
      {"scale_stretch", "Scale / Stretch", "Transform", "1", true},
      {"color_correction", "Color Correction", "Color", "1", true},
      {"curves", "Curves", "Color", "1", true},
      {"levels", "Levels", "Color", "1", true},
      {"exposure", "Exposure", "Color", "1", true},
      {"color_balance", "Color Balance", "Color", "1", true},
      {"selective_color", "Selective Color", "Color", "1", true},
      {"solid_color", "Solid Color", "Color", "1", true},
      {"color_match", "Match Color", "Transform", "7", true},
  };
  for (const auto& d : declared) {
    SCOPED_TRACE(d.type_id);
    ASSERT_TRUE(types.contains(d.type_id));
    const Json& type = types[d.type_id];
    EXPECT_EQ(type.at("label"), d.label);
    EXPECT_EQ(type.at("category"), d.category);
    EXPECT_EQ(type.at("version"), d.version);
    EXPECT_EQ(type.at("reactive"), d.reactive);
  }
  // The adjustment kind defaults to the node's own type id.
  for (const char* id : {"color_correction", "curves", "levels", "exposure", "color_balance", "selective_color"}) {
    EXPECT_EQ(param(id, "adjustment").at("default"), id);
    EXPECT_EQ(types[id].at("params").at(0).at("name"), "adjustment");
  }
  // Defaults keep their JSON type; bounds and labels as declared.
  EXPECT_EQ(core::to_compact_json(param("levels", "gamma").at("default")), "1.0");
  // Text is compared here because a JSON number comparison treats 1 and 1.0 as equal, which would
  // hide a default that changed from integer to real.
  EXPECT_EQ(core::to_compact_json(param("resize_limit", "value").at("default")), "2048");
  EXPECT_EQ(param("resize_limit", "value").at("minimum"), 64);
  EXPECT_EQ(param("resize_limit", "value").at("maximum"), 32768);
  EXPECT_EQ(core::to_compact_json(param("curves", "points").at("default")), "[[0,0],[1,1]]");
  EXPECT_EQ(param("solid_color", "color").at("default"), "#808080ff");
  EXPECT_EQ(param("solid_color", "width").at("minimum"), 8);
  EXPECT_EQ(param("solid_color", "width").at("maximum"), 16384);
  EXPECT_EQ(param("color_balance", "midtones_green").at("label"), "Midtones Green");
  EXPECT_EQ(param("color_balance", "highlights_blue").at("control"), "slider");
  EXPECT_EQ(param("selective_color", "black").at("label"), "Black");
  EXPECT_EQ(param("exposure", "brightness").at("label"), "Offset");
  EXPECT_EQ(param("crop", "face_margin").at("control"), "slider");
  EXPECT_EQ(core::to_compact_json(param("crop", "x").at("step")), "0.001");
  EXPECT_EQ(core::to_compact_json(param("scale_stretch", "horizontal_percent").at("default")), "100.0");
  EXPECT_TRUE(types["solid_color"].at("inputs").empty());
  EXPECT_EQ(core::to_compact_json(param("color_match", "dielectric_highlight_start").at("default")), "12");
  EXPECT_EQ(core::to_compact_json(param("color_match", "tolerance").at("default")), "10.0");
  EXPECT_EQ(param("color_match", "target_hex").at("control"), "color");
  EXPECT_EQ(param("color_match", "direction").at("visible_when"), "mode");
  EXPECT_EQ(param("color_match", "dielectric_highlight_range").at("advanced"), true);
  std::vector<std::string> outputs;
  for (const Json& port : types["color_match"].at("outputs")) outputs.push_back(port.at("name"));
  EXPECT_EQ(outputs, (std::vector<std::string>{"image", "selection", "delta_e", "delta_e_2000"}));
}

// ---- validation ----------------------------------------------------------------

TEST_F(LocalImageNodes, DeclaredBoundsAreRefusedBeforeRunning) {
  // The integer cases sit one step outside the declared range, such as 7 against a minimum of 8
  // and 63 against 64.
  const struct {
    Json node;
    const char* words;
  } cases[] = {
      {node("s", "solid_color", {{"width", 7}}), "below its minimum"},
      {node("s", "solid_color", {{"height", 16385}}), "above its maximum"},
      {node("s", "crop", {{"x", 1.5}}), "above its maximum"},
      {node("s", "resize_limit", {{"value", 63}}), "below its minimum"},
      {node("s", "scale_stretch", {{"width", 0}}), "below its minimum"},
  };
  // Every case gets a run of its own, because a refusal answers the whole request with an HTTP
  // error and would hide the other cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.dump());
    Json nodes = Json::array({c.node});
    Json edges = Json::array();
    // Nodes that take an image are fed a valid 8 x 8 source, so the refusal is due to the bound
    // and not to an open input.
    if (c.node.at("type") != "solid_color") {
      nodes.push_back(node("src", "solid_color", {{"width", 8}, {"height", 8}}));
      edges.push_back(edge("src", "s"));
    }
    const RunOutcome outcome = run(nodes, edges);
    EXPECT_GE(outcome.http_status, 400);
    EXPECT_NE(outcome.answer.dump().find(c.words), std::string::npos) << outcome.answer.dump();
  }
}

// ---- Solid Color ---------------------------------------------------------------

TEST_F(LocalImageNodes, SolidColorTexts) {
  const std::string refused = "Color must be a hex colour such as #808080 or #808080ff.";
  // Texts are red, green, blue and optional alpha, while samples are stored blue first: ##AbCdEf
  // gives blue ef, green cd, red ab. Leading # signs may be absent or repeated, but exactly six or
  // eight digits must remain. An alpha of ff leaves has_alpha false; 80 gives 128 and sets it.
  const struct {
    const char* color;
    std::array<unsigned, 4> bgra;  // expected; unused when refused
    bool has_alpha;
    bool ok;
  } cases[] = {
      {"#ff000080", {0, 0, 255, 128}, true, true},
      {"00ff00", {0, 255, 0, 255}, false, true},
      {"##AbCdEf", {0xef, 0xcd, 0xab, 255}, false, true},
      {"#808080ff", {128, 128, 128, 255}, false, true},
      {"#12345", {}, false, false},
      {"#1234567", {}, false, false},
      {"#123456789", {}, false, false},
      {"#12345678ff", {}, false, false},
      {"#gg0000", {}, false, false},
      {"", {}, false, false},
      {" #808080", {}, false, false},
  };
  // The colours share one graph, so a refused text has to fail at its own node while the request
  // still answers 200. Width 9 and height 8 differ so that swapped sides would be noticed.
  Json nodes = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    nodes.push_back(
        node("s" + std::to_string(i), "solid_color", {{"color", cases[i].color}, {"width", 9}, {"height", 8}}));
  }
  const RunOutcome outcome = run(nodes);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = "s" + std::to_string(i);
    SCOPED_TRACE(c.color);
    if (!c.ok) {
      EXPECT_EQ(outcome.failures.count(id), 1u);
      EXPECT_EQ(outcome.failures.count(id) ? outcome.failures.at(id) : "", refused);
      continue;
    }
    EXPECT_EQ(outcome.failures.count(id), 0u);
    const ImageResult image = result_of(outcome, id);
    EXPECT_EQ(image.name, "solid_color");
    EXPECT_EQ(image.space, "srgb");
    EXPECT_FALSE(image.icc_path.has_value());
    EXPECT_EQ(image.has_alpha, c.has_alpha);
    const PixelArray pixels = pixels_of(image);
    ASSERT_EQ(pixels.width(), 9);
    ASSERT_EQ(pixels.height(), 8);
    EXPECT_EQ(pixels.bit_depth(), 8);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 9; ++x) {
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(sample(pixels, x, y, ch), c.bgra[ch]);
      }
    }
  }
  // A failing item fails only itself: the run ends partial.
  EXPECT_EQ(outcome.status, "partial");
}

// ---- Crop ----------------------------------------------------------------------

TEST_F(LocalImageNodes, CropRatiosAndUnits) {
  // The 8-bit source has an alpha of 100 + x, which runs from 100 to 199 and so marks the column
  // too; the 16-bit one is opaque.
  const std::string wide8 = source_file("wide8.png", located_picture(100, 50, 8, [](int x, int) { return 100u + x; }));
  const std::string wide16 = source_file("wide16.png", located_picture(100, 50, 16));
  // Box fractions are of the 100 x 50 source. For "square" the box is 50 x 25 around (35, 17.5),
  // 1250 pixels; 35 x 35 is the largest whole square within that area, and centring it gives left
  // 17.5, rounded to 18, and top 0. "21:9 units" keeps the exact ratio 7:3 in whole pixels: 14
  // units fit into 100 columns, hence 98 x 42 at (1, 4).
  const struct {
    const char* name;
    const std::string* file;
    Json params;
    // "last column" starts at 1.0 and is pulled back to column 99 so that one pixel remains.
    // "original units" has a box of 20 x 50 around (40, 25), 1000 pixels; in steps of the source's
    // 2:1 ratio, 22 units give 44 x 22 (968 pixels) and 23 would give 46 x 23 (1058), so 22 is
    // kept and centring yields (18, 14).
    int left, top, width, height;
  } cases[] = {
      {"defaults", &wide8, Json::object(), 0, 0, 100, 50},
      {"square",
       &wide8,
       {{"x", 0.1}, {"y", 0.1}, {"width", 0.5}, {"height", 0.5}, {"aspect_ratio", "1:1"}},
       18,
       0,
       35,
       35},
      {"last column", &wide8, {{"x", 1.0}}, 99, 0, 1, 50},
      {"21:9 units", &wide8, {{"aspect_ratio", "21:9"}}, 1, 4, 98, 42},
      {"original units", &wide16, {{"x", 0.3}, {"width", 0.2}, {"aspect_ratio", "original"}}, 18, 14, 44, 22},
      {"free on 16 bits", &wide16, {{"x", 0.25}, {"y", 0.5}, {"width", 0.5}, {"height", 0.5}}, 25, 25, 50, 25},
  };
  Json nodes = Json::array();
  Json edges = Json::array();
  nodes.push_back(node("in8", "image_source", {{"path", wide8}}));
  nodes.push_back(node("in16", "image_source", {{"path", wide16}}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "c" + std::to_string(i);
    nodes.push_back(node(id, "crop", cases[i].params));
    edges.push_back(edge(cases[i].file == &wide8 ? "in8" : "in16", id));
  }
  const RunOutcome outcome = run(nodes, edges);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  EXPECT_EQ(outcome.status, "done");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const ImageResult image = result_of(outcome, "c" + std::to_string(i));
    const bool deep = c.file == &wide16;
    EXPECT_EQ(image.name, deep ? "crop_wide16.png" : "crop_wide8.png");
    EXPECT_EQ(image.has_alpha, result_of(outcome, deep ? "in16" : "in8").has_alpha);
    const PixelArray pixels = pixels_of(image);
    ASSERT_EQ(pixels.width(), c.width);
    ASSERT_EQ(pixels.height(), c.height);
    EXPECT_EQ(pixels.bit_depth(), deep ? 16 : 8);
    const unsigned scale = deep ? 257u : 1u;
    // The pixels are the source's window, unchanged.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Blue and green still hold source coordinates, so the sample at (0, 0) of the 1:1 crop
        // must read blue 18 and green 0; a window off by one pixel fails here.
        ASSERT_EQ(sample(pixels, x, y, 0), static_cast<unsigned>(c.left + x) * scale);
        ASSERT_EQ(sample(pixels, x, y, 1), static_cast<unsigned>(c.top + y) * scale);
        ASSERT_EQ(sample(pixels, x, y, 3), deep ? 65535u : 100u + c.left + x);
      }
    }
  }
}

// ---- Maximum Dimension Resize --------------------------------------------------

TEST_F(LocalImageNodes, MaximumDimensionResizeAtBothDepths) {
  for (const int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    // The alpha changes from pixel to pixel, so the comparison below covers the filtering of alpha
    // as well as colour.
    const PixelArray source = located_picture(300, 150, depth, [](int x, int y) { return (x * 7 + y * 3) % 256; });
    const std::string file = source_file("limit" + std::to_string(depth) + ".png", source);
    const PixelArray tall_source = located_picture(80, 320, depth);
    const std::string tall = source_file("tall" + std::to_string(depth) + ".png", tall_source);
    // The source is 300 x 150. "same" keeps the default of 2048 without match_dimension, and a
    // limit above the size does not enlarge; "small" reduces it to 100 x 50; "large" enlarges to
    // 600 x 300 because match_dimension is set; "exact" asks for the size it already has.
    // "by_height" takes 80 x 320 to 16 x 64, a factor of 0.2.
    const Json nodes = Json::array({
        node("in", "image_source", {{"path", file}}),
        node("tall", "image_source", {{"path", tall}}),
        node("same", "resize_limit"),
        node("small", "resize_limit", {{"value", 100}}),
        node("large", "resize_limit", {{"value", 600}, {"match_dimension", true}}),
        node("exact", "resize_limit", {{"value", 300}, {"match_dimension", true}}),
        node("by_height", "resize_limit", {{"mode", "height"}, {"value", 64}}),
    });
    const Json edges = Json::array(
        {edge("in", "same"), edge("in", "small"), edge("in", "large"), edge("in", "exact"), edge("tall", "by_height")});
    const RunOutcome outcome = run(nodes, edges);
    ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
    EXPECT_EQ(outcome.status, "done");

    // Nothing to do: the very input handle comes back.
    const ImageResult input = result_of(outcome, "in");
    EXPECT_EQ(result_of(outcome, "same"), input);
    EXPECT_EQ(result_of(outcome, "exact"), input);

    const cv::Mat original = image_io::mat_view(source);
    // The filter depends on the direction: area averaging when reducing, Lanczos when enlarging.
    // Another filter would change samples and fail the exact comparison.
    const struct {
      const char* id;
      int width, height, filter;
    } resized[] = {{"small", 100, 50, cv::INTER_AREA}, {"large", 600, 300, cv::INTER_LANCZOS4}};
    for (const auto& r : resized) {
      SCOPED_TRACE(r.id);
      const ImageResult image = result_of(outcome, r.id);
      EXPECT_EQ(image.name, "resized_limit" + std::to_string(depth) + ".png");
      EXPECT_TRUE(image.has_alpha);
      cv::Mat expected;
      // The expected picture is resized straight from the test's own array at the source depth,
      // with the four channels filtered as they stand, without weighting colour by alpha.
      cv::resize(original, expected, cv::Size(r.width, r.height), 0, 0, r.filter);
      EXPECT_TRUE(same_pixels(pixels_of(image), expected));
    }
    const PixelArray by_height = pixels_of(result_of(outcome, "by_height"));
    EXPECT_EQ(by_height.width(), 16);
    EXPECT_EQ(by_height.height(), 64);
    EXPECT_EQ(by_height.bit_depth(), depth);
  }
}

TEST_F(LocalImageNodes, OversizedOutputsAreRefusedByTheMemoryGuard) {
  const std::string thin = source_file("thin.png", located_picture(1, 1000, 8));
  const Json nodes = Json::array({
      node("in", "image_source", {{"path", thin}}),
      node("limit", "resize_limit", {{"value", 32768}, {"match_dimension", true}}),
      node("pixels", "scale_stretch", {{"width", 10000000}, {"height", 10000000}}),
      node("stretch", "scale_stretch", {{"mode", "stretch"}, {"horizontal_percent", 1.0e9}}),
      // A crop fit that covers a wide box with a tall source: the box is
      // small, the resize before the cut is not.
      node("cover", "scale_stretch",
           {{"mode", "aspect"}, {"aspect_ratio", "21:9"}, {"fit_strategy", "crop"}, {"width", 2100}, {"height", 900}}),
      node("fine", "scale_stretch", {{"width", 4}, {"height", 5}}),
  });
  const Json edges = Json::array(
      {edge("in", "limit"), edge("in", "pixels"), edge("in", "stretch"), edge("in", "cover"), edge("in", "fine")});
  const RunOutcome outcome = run(nodes, edges);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  // The source is 1 x 1000. Matching a width of 32768 multiplies its 1000 rows by the same factor,
  // about 1073.74 billion pixels in all. For "stretch", 1.0e9 percent is a factor of 10000000,
  // applied to the height too since the percentages are linked by default. For "cover", filling a
  // 2100 x 900 box from one column needs a factor of 2100, hence 2100000 rows.
  const struct {
    const char* id;
    const char* message;
  } refused[] = {
      {"limit", "The result would be 32768x32768000 pixels (1073.74 gigapixels"},
      {"pixels", "The result would be 10000000x10000000 pixels"},
      {"stretch", "The result would be 10000000x10000000000 pixels"},
      {"cover", "The result would be 2100x2100000 pixels"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.id);
    ASSERT_EQ(outcome.failures.count(r.id), 1u);
    EXPECT_TRUE(outcome.failures.at(r.id).starts_with(r.message)) << outcome.failures.at(r.id);
  }
  // The service goes on: the other item of the run is computed.
  EXPECT_EQ(pixels_of(result_of(outcome, "fine")).width(), 4);
  EXPECT_EQ(outcome.status, "partial");
}

// ---- Scale / Stretch -------------------------------------------------------------

TEST_F(LocalImageNodes, ScaleStretchModesAndFits) {
  const std::string square = source_file("square90.png", located_picture(90, 90, 16));
  const std::string odd = source_file("odd101.png", located_picture(101, 101, 8));
  // "matched" has both a width parameter of 500 and a size input of 37 x 29, and the input wins.
  // "half" and "unlinked" have equal percentages: linked, 50 percent applies to both sides and the
  // 10 is ignored; unlinked, 101 rows at 10 percent give 10. The other three ask for 16:9 in a 96
  // x 96 box, which becomes 96 x 54.
  const Json nodes = Json::array({
      node("sq", "image_source", {{"path", square}}),
      node("odd", "image_source", {{"path", odd}}),
      node("match", "solid_color", {{"width", 37}, {"height", 29}}),
      node("matched", "scale_stretch", {{"mode", "pixels"}, {"width", 500}}),
      node("half", "scale_stretch", {{"mode", "stretch"}, {"horizontal_percent", 50.0}, {"vertical_percent", 10.0}}),
      node("unlinked", "scale_stretch",
           {{"mode", "stretch"}, {"horizontal_percent", 50.0}, {"vertical_percent", 10.0}, {"link_percent", false}}),
      node("letterbox", "scale_stretch", {{"mode", "aspect"}, {"aspect_ratio", "16:9"}, {"width", 96}, {"height", 96}}),
      node("crop", "scale_stretch",
           {{"mode", "aspect"}, {"aspect_ratio", "16:9"}, {"width", 96}, {"height", 96}, {"fit_strategy", "crop"}}),
      node("stretch", "scale_stretch",
           {{"mode", "aspect"}, {"aspect_ratio", "16:9"}, {"width", 96}, {"height", 96}, {"fit_strategy", "stretch"}}),
  });
  const Json edges =
      Json::array({edge("sq", "matched"), edge("match", "matched", "match_size"), edge("odd", "half"),
                   edge("odd", "unlinked"), edge("sq", "letterbox"), edge("sq", "crop"), edge("sq", "stretch")});
  const RunOutcome outcome = run(nodes, edges);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  EXPECT_EQ(outcome.status, "done");
  const bool square_alpha = result_of(outcome, "sq").has_alpha;
  const bool odd_alpha = result_of(outcome, "odd").has_alpha;
  // "letterbox" has alpha whatever the source has, because its side bars are transparent; the
  // others carry the source's flag over. For the odd source, half of 101 is 50.5 and the expected
  // side is 50.
  const struct {
    const char* id;
    int width, height;
    bool has_alpha;
  } sizes[] = {{"matched", 37, 29, square_alpha}, {"half", 50, 50, odd_alpha},    {"unlinked", 50, 10, odd_alpha},
               {"letterbox", 96, 54, true},       {"crop", 96, 54, square_alpha}, {"stretch", 96, 54, square_alpha}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.id);
    const ImageResult image = result_of(outcome, s.id);
    const PixelArray pixels = pixels_of(image);
    EXPECT_EQ(pixels.width(), s.width);
    EXPECT_EQ(pixels.height(), s.height);
    EXPECT_EQ(pixels.bit_depth(), 8);  // 16-bit sources too
    EXPECT_EQ(image.has_alpha, s.has_alpha);
    EXPECT_TRUE(image.name.starts_with("scaled_"));
  }
  // Letterbox: the 54 x 54 image sits at x = 21 on a transparent canvas.
  const PixelArray letterbox = pixels_of(result_of(outcome, "letterbox"));
  for (int y = 0; y < 54; ++y) {
    for (int x = 0; x < 96; ++x) {
      // A square source in a 96 x 54 box scales to 54 x 54, which leaves 42 columns, 21 on either
      // side; the picture therefore fills columns 21 to 74.
      const bool inside = x >= 21 && x < 75;
      ASSERT_EQ(sample(letterbox, x, y, 3), inside ? 255u : 0u) << x << "," << y;
      if (!inside) {
        // Red is 200 throughout the source, so a zero here shows that the bars hold no leftover
        // colour beneath their zero alpha.
        ASSERT_EQ(sample(letterbox, x, y, 2), 0u);
      }
    }
  }
  // Crop: scaled to 96 x 96, rows 21 to 74 kept; red is flat 200 throughout.
  const PixelArray crop = pixels_of(result_of(outcome, "crop"));
  EXPECT_EQ(sample(crop, 50, 0, 2), 200u);
  // The top row kept is row 21 of the 96-row scaled picture, which is source row 19 (21 x 90 / 96
  // in whole numbers). Green holds the row number, and the tolerance of 2 leaves room for the
  // filter's blending.
  EXPECT_NEAR(static_cast<int>(sample(crop, 0, 0, 1)), 21 * 90 / 96, 2);
}

TEST_F(LocalImageNodes, TransparentPixelsDoNotTintVisibleEdges) {
  // Left half transparent green, right half opaque red.
  PixelArray edge_picture(6, 8, 8);
  // The array is 6 rows by 8 columns at 8 bits. The left half keeps full green under an alpha of
  // 0, a colour that must not leak into its neighbours.
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::uint8_t* p = edge_picture.row(y) + 4 * x;
      const bool visible = x >= 4;
      p[0] = 0;
      p[1] = visible ? 0 : 255;
      p[2] = visible ? 255 : 0;
      p[3] = visible ? 255 : 0;
    }
  }
  const std::string file = source_file("edge.png", edge_picture);
  // The factors differ in kind: "up" is exactly 4 in both directions, while "down" turns 8 columns
  // into 5, or 1.6 source columns apiece. The third output column then spans 3.2 to 4.8, across
  // the edge at 4, where averaging colours without regard to alpha would mix green and red in
  // equal parts.
  const RunOutcome outcome = run(Json::array({node("in", "image_source", {{"path", file}}),
                                              node("up", "scale_stretch", {{"width", 32}, {"height", 24}}),
                                              node("down", "scale_stretch", {{"width", 5}, {"height", 3}})}),
                                 Json::array({edge("in", "up"), edge("in", "down")}));
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  for (const char* id : {"up", "down"}) {
    SCOPED_TRACE(id);
    const PixelArray pixels = pixels_of(result_of(outcome, id));
    for (int y = 0; y < pixels.height(); ++y) {
      for (int x = 0; x < pixels.width(); ++x) {
        // Where nothing visible contributes, the colour must be zero as well, not the hidden
        // green.
        if (sample(pixels, x, y, 3) == 0) {
          for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(sample(pixels, x, y, c), 0u) << x << "," << y;
          }
        } else {
          // A partly covered pixel keeps the pure red and expresses the coverage in its alpha. The
          // margin of 1 allows for rounding.
          ASSERT_LE(sample(pixels, x, y, 1), 1u) << x << "," << y;
          ASSERT_GE(sample(pixels, x, y, 2), 254u) << x << "," << y;
        }
      }
    }
  }
}

// ---- colour adjustments -------------------------------------------------------------

TEST_F(LocalImageNodes, EachColourKindRunsTheSharedCore) {
  const PixelArray source = located_picture(64, 40, 16, [](int x, int y) { return (x + y) % 2 ? 255u : 90u; });
  const std::string file = source_file("colours.png", source);
  const struct {
    const char* type;
    Json params;
  } cases[] = {
      {"color_correction",
       {{"hue", 0.3}, {"saturation", 0.5}, {"lightness", -0.1}, {"contrast", 0.2}, {"exposure", 0.5}}},
      {"curves", {{"points", Json::array({Json::array({0, 0}), Json::array({0.5, 0.8}), Json::array({1, 1})})}}},
      {"levels", {{"black", 0.2}, {"white", 0.8}, {"gamma", 1.4}}},
      {"exposure", {{"exposure", 1.0}, {"contrast", -0.3}, {"brightness", 0.05}}},
      {"color_balance", {{"shadows_red", 0.3}, {"midtones_blue", -0.2}, {"highlights_green", 0.1}}},
      {"selective_color", {{"target", "neutrals"}, {"cyan", 0.4}, {"black", 0.1}}},
  };
  Json nodes = Json::array({node("in", "image_source", {{"path", file}})});
  Json edges = Json::array();
  for (const auto& c : cases) {
    nodes.push_back(node(c.type, c.type, c.params));
    edges.push_back(edge("in", c.type));
  }
  // A node whose adjustment names another kind runs that kind with its
  // defaults; an unknown kind changes nothing but the depth.
  nodes.push_back(
      node("renamed", "curves",
           {{"adjustment", "levels"}, {"points", Json::array({Json::array({0, 1}), Json::array({1, 0})})}}));
  nodes.push_back(node("unknown", "levels", {{"adjustment", "sepia"}, {"black", 0.5}}));
  edges.push_back(edge("in", "renamed"));
  edges.push_back(edge("in", "unknown"));
  const RunOutcome outcome = run(nodes, edges);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  EXPECT_EQ(outcome.status, "done");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const ImageResult image = result_of(outcome, c.type);
    EXPECT_EQ(image.name, std::string(c.type) + "_colours.png");
    EXPECT_TRUE(image.has_alpha);
    const PixelArray pixels = pixels_of(image);
    EXPECT_EQ(pixels.bit_depth(), 8);
    // The same core function is called directly with the case's parameters plus the adjustment
    // name. Parameters the case leaves out take the core's defaults here, so equality also
    // requires that the node's defaults agree with them.
    Json params = c.params;
    params["adjustment"] = c.type;
    const PixelArray expected =
        imaging::apply_color_adjustment(source, c.type, core::value_from_json(params).as_mapping());
    EXPECT_TRUE(same_pixels(pixels, image_io::mat_view(expected)));
    // The alpha is the source's, reduced to 8 bits.
    EXPECT_EQ(sample(pixels, 1, 0, 3), 255u);
    // Pixel (1, 0) has an odd coordinate sum and so alpha 255; (0, 0) is even and was stored as 90
    // x 257 = 23130, which must come back as 90.
    EXPECT_EQ(sample(pixels, 0, 0, 3), 90u);
  }
  // The kind "none" with no parameters serves as the plain reduction to 8 bits. "renamed" must
  // equal it because levels at its defaults changes nothing; had the curves run, points from (0,
  // 1) to (1, 0) would have inverted the picture.
  const PixelArray reduced = imaging::apply_color_adjustment(source, "none", {});
  for (const char* id : {"renamed", "unknown"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(same_pixels(pixels_of(result_of(outcome, id)), image_io::mat_view(reduced)));
  }
  // The name prefix follows the adjustment that was asked for, not the node type, even when the
  // kind is unknown.
  EXPECT_EQ(result_of(outcome, "renamed").name, "levels_colours.png");
  EXPECT_EQ(result_of(outcome, "unknown").name, "sepia_colours.png");
}

// ---- Match Color ------------------------------------------------------------------

// Left half one colour, right half another (B, G, R), alpha `alpha`.
PixelArray two_tone(int width, int height, int depth, std::array<unsigned, 3> left, std::array<unsigned, 3> right,
                    unsigned alpha = 255) {
  // Rows are identical, and the split is at width / 2: with a width of 40, columns 0 to 19 take
  // the left colour and 20 to 39 the right. An even width gives both tones equal shares, which the
  // exact results of the reference test depend on.
  PixelArray pixels(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& colour = x < width / 2 ? left : right;
      for (int c = 0; c < 4; ++c) {
        const unsigned value = c < 3 ? colour[c] : alpha;
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 + c;
        if (depth == 16) {
          pixels.data16()[at] = static_cast<std::uint16_t>(value * 257);
        } else {
          pixels.data()[at] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  return pixels;
}

// Accepts a distance printed with two decimals: in "0.00" the point is at 1 and the size is 4,
// which is 1 + 3. A sign or an exponent is refused by the character set, and a text starting with
// the point by point > 0.
bool two_decimals(const std::string& text) {
  const auto point = text.find('.');
  return point != std::string::npos && point > 0 && text.size() == point + 3 &&
         text.find_first_not_of("0123456789.") == std::string::npos;
}

TEST_F(LocalImageNodes, MatchColorReferenceMode) {
  const std::string image = source_file("tones.png", two_tone(40, 20, 8, {10, 20, 30}, {90, 100, 110}, 200));
  // The reference is twice the size: it is reduced to the image by area.
  const std::string reference = source_file("reference.png", two_tone(80, 40, 16, {200, 40, 60}, {240, 80, 100}));
  // "meanstd" runs on the defaults, "none" and "weak" turn the effect off in two ways, and
  // "backwards" recolours the reference instead and shows its selection. "alone" is left without a
  // reference and must fail without stopping the others.
  const Json nodes = Json::array({
      node("img", "image_source", {{"path", image}}),
      node("ref", "image_source", {{"path", reference}}),
      node("meanstd", "color_match"),
      node("none", "color_match", {{"method", "none"}}),
      node("weak", "color_match", {{"strength", 0.0}}),
      node("backwards", "color_match", {{"direction", "reference_to_image"}, {"show_selection", true}}),
      node("alone", "color_match"),
  });
  Json edges = Json::array({edge("img", "alone")});
  for (const char* id : {"meanstd", "none", "weak", "backwards"}) {
    edges.push_back(edge("img", id));
    edges.push_back(edge("ref", id, "reference"));
  }
  const RunOutcome outcome = run(nodes, edges);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  EXPECT_EQ(outcome.failures.count("alone") ? outcome.failures.at("alone") : "",
            "Reference Image is required in Reference mode.");

  // Two tones in equal shares take the reference's two tones exactly, and
  // the means then agree.
  const ImageResult matched = result_of(outcome, "meanstd");
  EXPECT_EQ(matched.name, "color_matched_tones.png");
  const PixelArray pixels = pixels_of(matched);
  ASSERT_EQ(pixels.width(), 40);
  // These columns are the ends of both halves, so a boundary softened by reducing the reference
  // would show at 19 or 20. Blue shows why the match is exact: 10 and 90 lie 40 either side of
  // their mean 50, 200 and 240 lie 20 either side of 220, so matching mean and deviation takes 10
  // to 200 and 90 to 240. Alpha stays the image's 200.
  for (int x : {0, 19, 20, 39}) {
    const std::array<unsigned, 4> expected =
        x < 20 ? std::array<unsigned, 4>{200, 40, 60, 200} : std::array<unsigned, 4>{240, 80, 100, 200};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(sample(pixels, x, 7, c), expected[c]) << x << " " << c;
  }
  EXPECT_EQ(text_output(outcome, "meanstd", "delta_e"), "0.00");
  EXPECT_EQ(text_output(outcome, "meanstd", "delta_e_2000"), "0.00");

  // No method, or no strength: the image's own colours, and the distance of
  // the two means still reported.
  for (const char* id : {"none", "weak"}) {
    SCOPED_TRACE(id);
    const PixelArray same = pixels_of(result_of(outcome, id));
    EXPECT_EQ(sample(same, 0, 0, 0), 10u);
    EXPECT_EQ(sample(same, 39, 0, 2), 110u);
    const std::string delta = text_output(outcome, id, "delta_e");
    EXPECT_TRUE(two_decimals(delta)) << delta;
    EXPECT_GT(std::stod(delta), 10.0);
    EXPECT_TRUE(two_decimals(text_output(outcome, id, "delta_e_2000")));
  }
  EXPECT_EQ(text_output(outcome, "none", "delta_e"), text_output(outcome, "weak", "delta_e"));

  // Recolouring the reference returns the reference, 8-bit, with its alpha;
  // its selection is white and opaque.
  const ImageResult backwards = result_of(outcome, "backwards");
  EXPECT_EQ(backwards.name, "color_matched_reference.png");
  const PixelArray recoloured = pixels_of(backwards);
  EXPECT_EQ(recoloured.width(), 80);
  EXPECT_EQ(recoloured.bit_depth(), 8);
  // The reference's left tone had blue 200 and takes the image's 10; its right tone goes from 240
  // to 90, the same mapping as above in reverse.
  EXPECT_EQ(sample(recoloured, 0, 0, 0), 10u);
  EXPECT_EQ(sample(recoloured, 79, 0, 0), 90u);
  EXPECT_EQ(sample(recoloured, 0, 0, 3), 255u);
  const ImageResult selection = shown_of(outcome, "backwards");
  EXPECT_EQ(selection.name, "selection_reference.png");
  EXPECT_FALSE(selection.has_alpha);
  const PixelArray white = pixels_of(selection);
  EXPECT_EQ(white.width(), 80);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(sample(white, 5, 5, c), 255u);
}

TEST_F(LocalImageNodes, MatchColorSolidMode) {
  const std::string image = source_file("material.png", two_tone(32, 16, 8, {60, 70, 80}, {70, 80, 90}));
  const std::string swatch = source_file("swatch.png", two_tone(12, 12, 16, {30, 150, 200}, {30, 150, 200}));
  const Json solid = {{"mode", "solid_color"}};
  auto with = [&](Json extra) {
    Json params = solid;
    params.update(extra);
    return params;
  };
  // The swatch's blue, green and red of 30, 150 and 200 are #C8961E in hex, so "from_input" and
  // "from_hex" aim at one target. "#80808" is a digit short. Pure green at zero tolerance is far
  // from both tones of the image, so "nowhere" and "shown" select nothing; they differ in what the
  // preview shows.
  const Json nodes = Json::array({
      node("img", "image_source", {{"path", image}}),
      node("sw", "image_source", {{"path", swatch}}),
      node("from_input", "color_match", with({{"target_source", "input"}})),
      node("from_hex", "color_match", with({{"target_hex", "#C8961E"}})),
      node("no_input", "color_match", with({{"target_source", "input"}})),
      node("bad_source", "color_match", with({{"source_hex", "#80808"}})),
      node("bad_target", "color_match", with({{"target_hex", "teal"}})),
      node("nowhere", "color_match",
           with({{"selection_enabled", true}, {"source_hex", "#00FF00"}, {"tolerance", 0.0}, {"softness", 0.1}})),
      node("shown", "color_match",
           with({{"selection_enabled", true},
                 {"source_hex", "#00FF00"},
                 {"tolerance", 0.0},
                 {"softness", 0.1},
                 {"show_selection", true}})),
      // A black mask of another size (resized to the image) excludes
      // everything; a white one excludes nothing.
      node("black", "solid_color", {{"color", "#000000"}, {"width", 8}, {"height", 8}}),
      node("white", "solid_color", {{"color", "#ffffff"}, {"width", 8}, {"height", 8}}),
      node("masked_out", "color_match", with({{"target_hex", "#C8961E"}})),
      node("masked_in", "color_match", with({{"target_hex", "#C8961E"}})),
  });
  // "no_input" gets no reference link although its settings ask for one, and that is why it fails.
  Json edges = Json::array(
      {edge("sw", "from_input", "reference"), edge("black", "masked_out", "mask"), edge("white", "masked_in", "mask")});
  for (const char* id : {"from_input", "from_hex", "no_input", "bad_source", "bad_target", "nowhere", "shown",
                         "masked_out", "masked_in"}) {
    edges.push_back(edge("img", id));
  }
  const RunOutcome outcome = run(nodes, edges);
  ASSERT_EQ(outcome.http_status, 200) << outcome.answer.dump();
  const std::map<std::string, std::string> refused = {
      {"no_input", "Reference input is required when Target Source is Use Input."},
      {"bad_source", "Source Material Color must be a six-digit hex colour such as #ACB39B."},
      {"bad_target", "Target Color must be a six-digit hex colour such as #ACB39B."},
  };
  for (const auto& [id, message] : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outcome.failures.count(id) ? outcome.failures.at(id) : "", message);
  }
  // The swatch's 16-bit colour is read from its 8-bit reduction: the same
  // target as the hex text of that colour.
  const PixelArray from_input = pixels_of(result_of(outcome, "from_input"));
  const PixelArray from_hex = pixels_of(result_of(outcome, "from_hex"));
  EXPECT_EQ(std::memcmp(from_input.data(), from_hex.data(), from_hex.size_bytes()), 0);
  EXPECT_EQ(result_of(outcome, "from_input").name, "color_matched_material.png");
  EXPECT_EQ(text_output(outcome, "from_input", "delta_e"), text_output(outcome, "from_hex", "delta_e"));
  EXPECT_TRUE(two_decimals(text_output(outcome, "from_hex", "delta_e_2000")));

  // A source colour found nowhere selects nothing: the image comes back
  // unchanged, both distances are 0.00 and the selection is black.
  const PixelArray unchanged = pixels_of(result_of(outcome, "nowhere"));
  // One sample is taken from each tone: blue of the left half and red of the right.
  EXPECT_EQ(sample(unchanged, 0, 0, 0), 60u);
  EXPECT_EQ(sample(unchanged, 31, 15, 2), 90u);
  EXPECT_EQ(text_output(outcome, "nowhere", "delta_e"), "0.00");
  EXPECT_EQ(text_output(outcome, "nowhere", "delta_e_2000"), "0.00");
  const PixelArray selection = pixels_of(shown_of(outcome, "shown"));
  // Black in colour but opaque: an empty selection is a visible picture, not a transparent one.
  EXPECT_EQ(sample(selection, 3, 3, 0), 0u);
  EXPECT_EQ(sample(selection, 3, 3, 3), 255u);

  const PixelArray masked_out = pixels_of(result_of(outcome, "masked_out"));
  EXPECT_EQ(sample(masked_out, 0, 0, 0), 60u);
  EXPECT_EQ(sample(masked_out, 31, 15, 2), 90u);
  // With the mask excluding the whole image no pixel is left to measure, and the distance is
  // reported as 0.00 rather than as an error.
  EXPECT_EQ(text_output(outcome, "masked_out", "delta_e"), "0.00");
  const PixelArray masked_in = pixels_of(result_of(outcome, "masked_in"));
  // A white mask must give the same bytes as the run without a mask, which shows that resizing it
  // from 8 x 8 brings in no partial coverage.
  EXPECT_EQ(std::memcmp(masked_in.data(), from_hex.data(), from_hex.size_bytes()), 0);
}

}  // namespace
}  // namespace tessary::server::local_image_nodes_test
