// The Compositor and Scribble nodes run by the real service: graphs go in
// through `POST /api/run`, the worker executes them, and the results are read
// back from the image store records the node previews name.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/heap_memory.hpp"
#include "core/json_text.hpp"
#include "creative/compositor_render.hpp"
#include "creative/compositor_state.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "support/app_on_loopback.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;
using image_io::PixelArray;
using Pixel = std::array<int, 4>;

// This string has to match the type the service registers for the node. Here it goes in as the
// second argument of test::graph_node, and in the canvas form further down it sits under
// data.type.
constexpr const char* COMPOSITOR = "plugin.compositor.compositor";
constexpr const char* SCRIBBLE = "plugin.scribble.scribble";

// Builds an image of one colour by cycling through bgra sample by sample, so the four values are
// in storage order: blue, green, red, alpha. Callers give width first while PixelArray takes
// height first. The loop counts samples, not pixels: an 8 x 8 image has 256 of them.
PixelArray filled(int width, int height, Pixel bgra, int depth = 8) {
  PixelArray pixels(height, width, depth);
  const std::size_t count = static_cast<std::size_t>(width) * height * 4;
  for (std::size_t i = 0; i < count; ++i) {
    // At depth 16 the values run to 65535 and must go through data16; the cast in the other branch
    // would cut 32768 down to 0.
    if (depth == 16) {
      pixels.data16()[i] = static_cast<std::uint16_t>(bgra[i % 4]);
    } else {
      pixels.data()[i] = static_cast<std::uint8_t>(bgra[i % 4]);
    }
  }
  return pixels;
}

// Reads four consecutive bytes, so it suits 8-bit arrays, and gives them in BGRA order: index 2 is
// red and index 3 alpha. It does no bounds check; x and y must lie inside the image.
Pixel at(const PixelArray& pixels, int x, int y) {
  const std::uint8_t* p = pixels.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// The colour is written as #rrggbbaa, while the tests compare pixels in BGRA order: "#0000ffff"
// comes back from at() as {255, 0, 0, 255}.
Json solid(const std::string& id, const std::string& colour, int size = 8) {
  return test::graph_node(id, "solid_color", {{"color", colour}, {"width", size}, {"height", size}});
}

// A composition of `layers` (bottom first) on a canvas of `size`.
Json composition(const Json& layers, const Json& sources = Json::object(), int size = 8,
                 Json background = Json::array({0, 0, 0, 0})) {
  // The default background is fully transparent, so a place that no layer covers reads as {0, 0,
  // 0, 0} and can be told from a black layer. Tests that need the background itself to show pass
  // an opaque one.
  return {{"version", 6},
          {"canvas", {{"width", size}, {"height", size}, {"background", std::move(background)}}},
          {"layers", layers},
          {"sources", sources}};
}

// The members of `extra` are written after the two defaults, so a test can add scale or opacity
// and could even replace the kind.
Json image_layer(const std::string& id, Json extra = Json::object()) {
  Json out = {{"layer_id", id}, {"kind", "image"}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// One service is shared by the whole suite, so jobs, stored images and heap counters carry over
// from one test to the next. Tests therefore compare values before and after instead of expecting
// a fresh start. The usual path is source_file for inputs, run for the graph, then result_of or
// pixels_of for what the node made.
class CompositorNodeRuns : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the tests pay for starting the
  // service a single time. The fixture owns the raw pointer until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The member order matters: app, port, dir and store are all initialised from `running`, so it
  // has to come first. Destruction runs the other way, which drops the store before the
  // application whose folder it reads.
  struct Service {
    test::AppOnLoopback running{"compositor-node-runs",
                                [](AppOptions& options) { options.event_stream_heartbeat_seconds = 1.0; }};
    std::unique_ptr<TessaryApp>& app = running.app;
    const int port = running.port;
    test::TempDir& dir = running.dir;
    // Opened on the same images folder the service writes to, so an image that a preview
    // descriptor names can be loaded here directly, without an HTTP request.
    std::unique_ptr<image_io::ImageStore> store = std::make_unique<image_io::ImageStore>(app->state().paths->images);
  };

  // Writes `pixels` as a PNG the service may read and returns its path.
  static std::string source_file(const std::string& name, const PixelArray& pixels) {
    // The picture is encoded into a .part file and then renamed over the final name. A rewrite of
    // a path the service already knows thus swaps old contents for new in one step, and a reader
    // cannot meet half a PNG.
    const fs::path path = service_->dir.path() / name;
    const fs::path partial = service_->dir.path() / (name + ".part");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    ::close(fd);
    fs::rename(partial, path);
    // Approval follows the rename, when the path exists with its final contents. A rewritten file
    // passes through here again, as linked.png does.
    service_->app->state().source_trust->authorize({path});
    return path.string();
  }

  static test::GraphRun run(const Json& nodes, const Json& edges = Json::array()) {
    return test::run_graph_over_http(service_->port, nodes, edges);
  }

  // A missing preview is recorded as a test failure together with the run's terminal event, and an
  // empty ImageResult is returned. ADD_FAILURE does not stop the test, so callers go on with that
  // empty value; pixels_of recognises it by its empty path.
  static ImageResult result_of(const test::GraphRun& outcome, const std::string& node_id) {
    const auto found = outcome.previews.find(node_id);
    if (found == outcome.previews.end()) {
      ADD_FAILURE() << "no preview of " << node_id << "; failures: " << core::to_compact_json(outcome.terminal);
      return {};
    }
    return image_from_descriptor(found->second.at("result"), *service_->app->state().paths);
  }
  static PixelArray pixels_of(const test::GraphRun& outcome, const std::string& node_id) {
    const ImageResult image = result_of(outcome, node_id);
    // Without this check the store would be asked to load a result that has no path. The failure
    // is already recorded by result_of, so an empty array is enough.
    if (image.path.empty()) return {};
    return service_->store->load(image);
  }

  static Service* service_;
};

// A static member that is not inline needs this one definition outside the class. It stays null
// until SetUpTestSuite runs.
CompositorNodeRuns::Service* CompositorNodeRuns::service_ = nullptr;

// Two wired colours on a full and a centred half-size layer: the topmost
// wired layer takes the first image; layers naming one edge share it; a
// layer left without an image is counted in the warning.
TEST_F(CompositorNodeRuns, WiredImagesBindByPositionAndSharedEdges) {
  // Two sample points tell the layers apart. The corner lies outside a centred half-size layer and
  // shows what is beneath it; the centre lies inside and shows the topmost layer that has an
  // image.
  struct Case {
    const char* name;
    Json layers;
    Json sources;
    Pixel corner;
    Pixel centre;
    std::vector<std::string> warnings;
  };
  // On the 8 x 8 canvas this covers pixels 2 to 5 both ways, so (4, 4) is inside it and (0, 0) is
  // not.
  const Json half = {{"scale", 0.5}};
  // Blue arrives first and red second. By position, "top" takes blue and "low" red, giving a red
  // corner and a blue centre. In the second case "low" and "extra" both name edge e1 and both show
  // red, with "extra" hiding the blue "top". With four layers, d takes blue and c red, both
  // half-size, so the corner stays transparent and a and b are counted as skipped. With three, c
  // takes blue, b fills the canvas with red, and the warning turns singular.
  const std::vector<Case> cases = {
      {"by position",
       Json::array({image_layer("low"), image_layer("top", half)}),
       Json::object(),
       {0, 0, 255, 255},
       {255, 0, 0, 255},
       {}},
      {"one edge, one image",
       Json::array({image_layer("low"), image_layer("top", half), image_layer("extra", half)}),
       {{"low", {{"edge_id", "e1"}}}, {"extra", {{"edge_id", "e1"}}}},
       {0, 0, 255, 255},
       {0, 0, 255, 255},
       {}},
      {"three layers for two images",
       Json::array({image_layer("a"), image_layer("b"), image_layer("c", half), image_layer("d", half)}),
       Json::object(),
       {0, 0, 0, 0},
       {255, 0, 0, 255},
       {"Skipped 2 unresolved Compositor layers."}},
      {"one left over",
       Json::array({image_layer("a"), image_layer("b"), image_layer("c", half)}),
       Json::object(),
       {0, 0, 255, 255},
       {255, 0, 0, 255},
       {"Skipped 1 unresolved Compositor layer."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json nodes =
        Json::array({solid("blue", "#0000ffff"), solid("red", "#ff0000ff"),
                     test::graph_node("comp", COMPOSITOR, {{"state", composition(c.layers, c.sources)}})});
    // The number after images:: sets the order of the inputs, and that order decides which layer
    // gets which colour.
    const Json edges =
        Json::array({test::graph_edge("blue", "comp", "images::0"), test::graph_edge("red", "comp", "images::1")});
    const test::GraphRun outcome = run(nodes, edges);
    ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
    const PixelArray out = pixels_of(outcome, "comp");
    ASSERT_EQ(out.width(), 8);
    EXPECT_EQ(at(out, 0, 0), c.corner);
    EXPECT_EQ(at(out, 4, 4), c.centre);
    const auto warned = outcome.warnings.find("comp");
    // A node without warnings has no entry in the map, so a missing entry is compared as an empty
    // list.
    EXPECT_EQ(warned == outcome.warnings.end() ? std::vector<std::string>() : warned->second, c.warnings);
  }
}

// Durable copies stand in for absent wires; a linked file is read afresh
// when it changes; a 16-bit input gives an 8-bit result.
TEST_F(CompositorNodeRuns, DurableAndLinkedSourcesAndDeepInputs) {
  // No edges are given in this first run, so both layers depend on their recorded paths. "gone"
  // lies on top at half size; its file does not exist, so it is skipped with a warning and the
  // centre shows the green of "kept".
  const std::string copy = source_file("copy.png", filled(8, 8, {0, 255, 0, 255}));
  const Json durable =
      composition(Json::array({image_layer("kept"), image_layer("gone", {{"scale", 0.5}})}),
                  {{"kept", {{"kind", "input"}, {"path", copy}}},
                   {"gone", {{"kind", "input"}, {"path", (service_->dir.path() / "none.png").string()}}}});
  test::GraphRun outcome = run(Json::array({test::graph_node("comp", COMPOSITOR, {{"state", durable}})}));
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  PixelArray out = pixels_of(outcome, "comp");
  EXPECT_EQ(at(out, 4, 4), (Pixel{0, 255, 0, 255}));
  EXPECT_EQ(outcome.warnings["comp"], std::vector<std::string>{"Skipped 1 unresolved Compositor layer."});
  // The green layer is opaque and fills the canvas, so the result counts as having no alpha even
  // though the canvas background is transparent.
  EXPECT_FALSE(result_of(outcome, "comp").has_alpha);

  const std::string linked_path = source_file("linked.png", filled(8, 8, {10, 20, 30, 255}));
  const Json linked = composition(Json::array({image_layer("file", {{"opacity", 0.5}})}),
                                  {{"file", {{"kind", "linked"}, {"path", linked_path}}}});
  // The same node document is posted twice. Since nothing in the graph differs between the two
  // runs, a changed result can come only from the changed file.
  const Json nodes = Json::array({test::graph_node("comp", COMPOSITOR, {{"state", linked}})});
  outcome = run(nodes);
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  // Half of 255 is 127.5, which rounds to 128. The colour channels keep their full values, so the
  // stored pixels are not premultiplied by alpha.
  EXPECT_EQ(at(pixels_of(outcome, "comp"), 0, 0), (Pixel{10, 20, 30, 128}));
  EXPECT_TRUE(result_of(outcome, "comp").has_alpha);
  // Rewritten with a new size and time: the node runs again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  source_file("linked.png", filled(8, 8, {40, 50, 60, 255}));
  outcome = run(nodes);
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  EXPECT_EQ(at(pixels_of(outcome, "comp"), 0, 0), (Pixel{40, 50, 60, 128}));

  const std::string deep = source_file("deep.png", filled(8, 8, {32768, 32768, 32768, 65535}, 16));
  // The layer has no entry in the sources and takes the single wired image; the port is named
  // plainly as images, without a number.
  outcome = run(
      Json::array({test::graph_node("in", "image_source", {{"path", deep}}),
                   test::graph_node("comp", COMPOSITOR,
                                    {{"state", composition(Json::array({image_layer("l", {{"opacity", 0.999}})}))}})}),
      Json::array({test::graph_edge("in", "comp", "images")}));
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  const ImageResult result = result_of(outcome, "comp");
  EXPECT_EQ(result.bit_depth, 8);
  EXPECT_EQ(result.space, "srgb");
  EXPECT_FALSE(result.icc_path.has_value());
  // 32768 of 65535 scales to 127.502 of 255 and rounds to 128. The opacity of 0.999 gives an alpha
  // of 254.7, which rounds to 255.
  EXPECT_EQ(at(service_->store->load(result), 3, 3), (Pixel{128, 128, 128, 255}));
}

TEST_F(CompositorNodeRuns, TextsEmptyCompositionsAndFailures) {
  const Json text_layer = [] {
    return Json{{"layer_id", "t1"}, {"kind", "text"}, {"text", {{"input_driven", true}, {"font_size", 0.5}}}};
  }();
  // Both layers are driven by input but just one text is wired, so one of them is left unresolved
  // and counted in the warning, while the other must still be drawn.
  Json second = text_layer;
  second["layer_id"] = "t2";
  const Json state = composition(Json::array({text_layer, second}), Json::object(), 64);
  test::GraphRun outcome = run(Json::array({test::graph_node("p", "prompt", {{"text", "Wide"}}),
                                            test::graph_node("comp", COMPOSITOR, {{"state", state}})}),
                               Json::array({test::graph_edge("p", "comp", "texts", "text")}));
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  EXPECT_EQ(outcome.warnings["comp"], std::vector<std::string>{"Skipped 1 unresolved Compositor layer."});
  const PixelArray drawn = pixels_of(outcome, "comp");
  // The background is transparent, so any pixel with alpha above zero belongs to a glyph. The low
  // threshold of 20 keeps the test independent of the exact font and smoothing.
  int inked = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) inked += at(drawn, x, y)[3] > 0 ? 1 : 0;
  }
  EXPECT_GT(inked, 20);

  // Without a state there is nothing to draw and the node fails. The run after it also has no
  // usable image, but its opaque background is enough for a result, so that one succeeds.
  outcome = run(Json::array({test::graph_node("comp", COMPOSITOR)}));
  EXPECT_EQ(outcome.failures["comp"], "The Compositor has no usable layers");
  outcome = run(Json::array({test::graph_node(
      "comp", COMPOSITOR,
      {{"state", composition(Json::array({image_layer("x")}), Json::object(), 8, Json::array({1, 2, 3, 255}))}})}));
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  EXPECT_EQ(at(pixels_of(outcome, "comp"), 7, 7), (Pixel{1, 2, 3, 255}));

  // A linked file that is gone cannot key the node.
  const Json missing =
      composition(Json::array({image_layer("f")}),
                  {{"f", {{"kind", "linked"}, {"path", (service_->dir.path() / "gone.png").string()}}}});
  outcome = run(Json::array({test::graph_node("comp", COMPOSITOR, {{"state", missing}})}));
  // This differs from the "input" source with a missing file in the test above: there the layer is
  // skipped with a warning, while a missing "linked" file keeps the run from finishing and leaves
  // no preview.
  EXPECT_NE(outcome.status, "done");
  EXPECT_EQ(outcome.previews.count("comp"), 0u);
}

TEST_F(CompositorNodeRuns, ScribbleOverWhiteOrOverTheImage) {
  // With neither a state nor a wired image the node still gives a picture: plain white, 1024
  // pixels wide.
  test::GraphRun outcome = run(Json::array({test::graph_node("s", SCRIBBLE)}));
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  const PixelArray white = pixels_of(outcome, "s");
  EXPECT_EQ(white.width(), 1024);
  EXPECT_EQ(at(white, 512, 512), (Pixel{255, 255, 255, 255}));

  // A red stroke across the middle, drawn over a 640 x 480 blue picture.
  Json drawing = {
      {"version", 6},
      {"canvas", {{"width", 100}, {"height", 100}}},
      {"layers",
       Json::array({{{"layer_id", "scribble-paint"},
                     {"kind", "paint"},
                     {"paint",
                      {{"width", 100},
                       {"height", 100},
                       {"strokes", Json::array({{{"color", "#ff0000"},
                                                 {"size", 0.05},
                                                 {"opacity", 1},
                                                 {"points", Json::array({Json::array({0.1, 0.5, 1}),
                                                                         Json::array({0.9, 0.5, 1})})}}})}}}}})}};
  // The output takes the size of the wired picture, not the drawing's own 100 x 100 canvas. Stroke
  // positions are fractions, so the line runs from x = 64 to x = 576 at y = 240.
  outcome =
      run(Json::array({test::graph_node("bg", "solid_color", {{"color", "#0000ffff"}, {"width", 640}, {"height", 480}}),
                       test::graph_node("s", SCRIBBLE, {{"state", drawing}})}),
          Json::array({test::graph_edge("bg", "s")}));
  ASSERT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  const PixelArray over = pixels_of(outcome, "s");
  ASSERT_EQ(over.width(), 640);
  ASSERT_EQ(over.height(), 480);
  // This point is the middle of the stroke, so red must be high and blue low; the margins leave
  // room for smoothing and rounding. The point at y = 40 is far above the stroke and must be the
  // untouched blue.
  const Pixel stroke = at(over, 320, 240);
  EXPECT_GT(stroke[2], 200) << stroke[0] << " " << stroke[1];
  EXPECT_LT(stroke[0], 55);
  EXPECT_EQ(stroke[3], 255);
  EXPECT_EQ(at(over, 320, 40), (Pixel{255, 0, 0, 255}));
  EXPECT_FALSE(result_of(outcome, "s").has_alpha);

  // An image wider than any canvas is refused with the canvas message.
  const std::string wide = source_file("wide.png", filled(16385, 8, {0, 0, 0, 255}));
  // The scribble node has no state here, so its canvas width comes from the image: 16385 is one
  // past the largest width allowed.
  outcome =
      run(Json::array({test::graph_node("in", "image_source", {{"path", wide}}), test::graph_node("s", SCRIBBLE)}),
          Json::array({test::graph_edge("in", "s")}));
  EXPECT_EQ(outcome.failures["s"], "Canvas width must be between 8 and 16384");
}

// A paint layer of `strokes` strokes of `points` points each.
Json paint_layer(std::size_t strokes, std::size_t points, const std::string& member = "paint") {
  // The points all sit at the centre, since the callers that go past a limit care about counts
  // alone. With `points` at 0 the strokes have empty lists, which lets a test pass the stroke
  // limit without touching the point limits. `member` chooses whether the document is put under
  // "paint" or "mask".
  Json stroke_points = Json::array();
  for (std::size_t i = 0; i < points; ++i) stroke_points.push_back(Json::array({0.5, 0.5}));
  Json list = Json::array();
  for (std::size_t i = 0; i < strokes; ++i) list.push_back({{"points", stroke_points}});
  return {{"layer_id", "p"}, {"kind", "paint"}, {member, {{"strokes", std::move(list)}}}};
}

// A mask holding `depth` masks below it, one in each `base`.
Json nested_mask(int depth) {
  Json mask = {{"strokes", Json::array()}};
  // The right-hand side is built completely, taking over the old mask as its base, before it is
  // assigned back. Starting from one plain mask, nine turns give a chain of nine bases.
  for (int i = 0; i < depth; ++i) mask = {{"strokes", Json::array()}, {"base", std::move(mask)}};
  return mask;
}

// Admission holds a composition's paint and mask documents to the limits the
// nodes enforce, on every admitting route, before any job exists: the refusal
// is the one validation gives a parameter its node refuses.
TEST_F(CompositorNodeRuns, PaintOverItsLimitsIsRefusedBeforeAJobExists) {
  // Reads the job list from the service's own state, so the check itself sends no request.
  const auto jobs_now = [] { return service_->app->state().jobs.load()->list().size(); };
  const auto scribble = [](const Json& layer) {
    return test::graph_node("s", SCRIBBLE, {{"state", composition(Json::array({layer}), Json::object(), 16)}});
  };
  const auto compositor = [](const Json& layer) {
    return test::graph_node("c", COMPOSITOR, {{"state", composition(Json::array({layer}), Json::object(), 16)}});
  };
  // The node's own parameters hold no state, so the one thing that can be refused is the entry for
  // a.png. Its message carries the name of the override in front of the usual text.
  Json overridden = test::graph_node("c", COMPOSITOR);
  overridden["overrides"] = {{"a.png", {{"state", composition(Json::array({paint_layer(2001, 0)}))}}}};
  Json masked = image_layer("m");
  masked["mask"] = nested_mask(9);
  // The same node as an editor canvas writes it, with type and params under "data". The limits
  // must be found in this form too.
  Json in_canvas_form = {
      {"id", "s"},
      {"data", {{"type", SCRIBBLE}, {"params", {{"state", composition(Json::array({paint_layer(2001, 0)}))}}}}}};
  // The point cases sit just past their limits: 2,000 strokes of 126 points make 252,000, while
  // 2,000 of 125, or 250,000, are admitted below; a single stroke may hold 20,000. `run_only` has
  // a default, so the rows that go to each route can leave it out.
  const struct {
    const char* name;
    Json node;
    const char* code;
    std::string message;
    bool run_only = false;  // a body this large is sent to the run route alone
  } cases[] = {
      {"strokes one past", scribble(paint_layer(2001, 0)), "invalid_params",
       "Paint must contain at most 2,000 strokes"},
      {"a million strokes", scribble(paint_layer(1000000, 0)), "invalid_params",
       "Paint must contain at most 2,000 strokes", true},
      {"points one past", scribble(paint_layer(2000, 126)), "invalid_params", "Paint point limit exceeded"},
      {"one stroke's points one past", compositor(paint_layer(1, 20001)), "invalid_params", "Invalid brush stroke"},
      {"a mask nine bases deep", compositor(masked), "invalid_params",
       "A mask supports at most eight combined selections"},
      {"a mask as the layer's paint", compositor(paint_layer(2001, 0, "mask")), "invalid_params",
       "Paint must contain at most 2,000 strokes"},
      {"an override entry", overridden, "invalid_override",
       "Override a.png is invalid: Paint must contain at most 2,000 strokes"},
      {"the canvas form", in_canvas_form, "invalid_params", "Paint must contain at most 2,000 strokes"},
  };
  const std::size_t jobs_before = jobs_now();
  for (const auto& c : cases) {
    const Json graph = test::graph_document(Json::array({c.node}));
    const std::vector<const char*> routes =
        c.run_only ? std::vector<const char*>{"/api/run"}
                   : std::vector<const char*>{"/api/run", "/api/preview", "/api/live-preview", "/api/graph/estimate"};
    for (const char* route : routes) {
      // The routes expect different bodies: the estimate takes the bare graph, a run wraps it, and
      // the two preview routes also name the node to show.
      const Json body = std::string_view(route) == "/api/graph/estimate" ? graph
                        : std::string_view(route) == "/api/run"          ? Json{{"graph", graph}}
                                                                : Json{{"graph", graph}, {"node_id", c.node["id"]}};
      const test::JsonAnswer answer = test::post_json(service_->port, route, body);
      ASSERT_EQ(answer.status, 422) << c.name << " " << route << " " << core::to_compact_json(answer.body);
      EXPECT_EQ(answer.body.value("code", ""), "invalid_graph") << c.name << " " << route;
      EXPECT_EQ(answer.body.value("detail", ""), "The graph has validation errors") << c.name << " " << route;
      const Json& errors = answer.body["validation"]["errors"];
      // One error in total means the refusal is not reported twice. It is an ASSERT because the
      // lines below read errors[0].
      ASSERT_EQ(errors.size(), 1u) << c.name << " " << route << " " << core::to_compact_json(answer.body);
      EXPECT_EQ(errors[0]["code"], c.code) << c.name << " " << route;
      EXPECT_EQ(errors[0]["message"], c.message) << c.name << " " << route;
      EXPECT_EQ(errors[0]["node_id"], c.node["id"]) << c.name << " " << route;
    }
    if (c.run_only) continue;
    // Asking whether a graph is valid is not itself refused: this route answers 200 with valid set
    // to false, and puts the errors at the top level instead of under "validation".
    const test::JsonAnswer checked = test::post_json(service_->port, "/api/graph/validate", graph);
    EXPECT_EQ(checked.status, 200) << c.name;
    EXPECT_FALSE(checked.body.value("valid", true)) << c.name;
    EXPECT_EQ(checked.body["errors"][0]["message"], c.message) << c.name;
  }
  EXPECT_EQ(jobs_now(), jobs_before);

  // At the limits the documents are admitted and drawn.
  for (const Json& node : {scribble(paint_layer(2000, 125)), compositor(paint_layer(1, 20000))}) {
    // These two hold 250,000 points in 2,000 strokes and 20,000 points in one stroke, both exactly
    // at their limits, so they must pass admission and also finish.
    const test::GraphRun outcome = run(Json::array({node}));
    EXPECT_EQ(outcome.http_status, 200) << core::to_compact_json(outcome.answer);
    EXPECT_EQ(outcome.status, "done") << core::to_compact_json(outcome.terminal);
  }
  masked["mask"] = nested_mask(8);
  // Just the HTTP status is checked, because layer m has no image wired and the point here is that
  // eight nested bases are admitted.
  EXPECT_EQ(run(Json::array({compositor(masked)})).http_status, 200);
}

// A composition whose work passes the bound the editor's previews keep is
// refused when its node runs, before any tile is drawn or layer placed:
// a text tile over 1 GiB, and glows whose blurs pass 2^36 operations.
TEST_F(CompositorNodeRuns, WorkBeyondTheRenderBoundFailsBeforeDrawing) {
  // 900 lines at a quarter of the 1024-pixel canvas. With about 307 rows to a line, that is
  // roughly 276,000 rows of 1,024 pixels at 4 bytes, or 1.13 billion bytes, just over the
  // 1,073,741,824 of 1 GiB.
  std::string lines = "x";
  for (int i = 1; i < 900; ++i) lines += "\nx";
  const Json big_text = {
      {"layer_id", "big"}, {"kind", "text"}, {"text", {{"content", lines}, {"font_size", 0.25}, {"wrap_width", 1.0}}}};
  Json glows = Json::array();
  for (int i = 0; i < 3; ++i) {
    glows.push_back({{"layer_id", "g" + std::to_string(i)},
                     {"kind", "color"},
                     {"effects", {{"glow_enabled", true}, {"glow_radius", 0.05}}}});
  }
  const Json glow_state = composition(glows, Json::object(), 4096);
  // The expected figure comes from the same estimator on the same state, rounded up to whole
  // millions, so the test follows changes in the cost model. The limit is shown the same way: 2^36
  // is 68,719,476,736, which becomes 68720 million.
  const std::string glow_operations = std::to_string(static_cast<std::int64_t>(
      std::ceil(creative::estimate_render_cost(creative::CompositorState::from_dict(glow_state)).operations / 1e6)));
  // The message is checked from both ends, which leaves the exact number of megabytes in the text
  // case open.
  const struct {
    const char* name;
    Json state;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"a text tile over its bytes", composition(Json::array({big_text}), Json::object(), 1024),
       "The Compositor needs ",
       " MB for the text of layer big, above the safe 1024 MB for one text layer. Shorten its text or reduce its "
       "font size."},
      {"glows over the operations", glow_state, "The Compositor needs about " + glow_operations + " million",
       " pixel operations, above the safe 68720 million for one render. Hide or merge layers, reduce glow, shadow "
       "and brush sizes, or reduce the canvas size."},
  };
  for (const auto& c : cases) {
    const test::GraphRun outcome = run(Json::array({test::graph_node("comp", COMPOSITOR, {{"state", c.state}})}));
    EXPECT_NE(outcome.status, "done") << c.name;
    // If the node reported no failure the message stays empty, and the prefix check then fails
    // with the case's name.
    const std::string message = outcome.failures.count("comp") ? outcome.failures.at("comp") : "";
    EXPECT_TRUE(message.starts_with(c.prefix) && message.ends_with(c.suffix)) << c.name << ": " << message;
    EXPECT_EQ(outcome.previews.count("comp"), 0u) << c.name;
  }
}

// A run after which the process holds much more memory than after the last
// return, and a request with a large body, give the heap's freed memory back
// once nothing else runs.
TEST_F(CompositorNodeRuns, LargeWorkReturnsFreedHeapMemory) {
  // Freeing once up front gives the run below a fresh starting point. The counter belongs to the
  // whole process, which the test shares with the service, so just its growth is compared.
  core::return_freed_heap_memory();
  std::size_t before = core::heap_returns();
  {
    // 64 MiB more resident while the run goes, as a run's own caches would.
    std::vector<char> grown(std::size_t{64} << 20, 'x');
    EXPECT_EQ(run(Json::array({test::graph_node("s", SCRIBBLE)})).status, "done");
    // Checked while `grown` is still alive, so the return is due to the run and not to this block
    // being freed.
    EXPECT_GT(core::heap_returns(), before);
  }

  before = core::heap_returns();
  // The 2 MiB note makes the request body large. It goes to the validate route, so no job runs and
  // the return has to come from handling the request.
  const Json large =
      test::graph_document(Json::array({test::graph_node("s", SCRIBBLE, {{"note", std::string(2u << 20, 'x')}})}));
  EXPECT_EQ(test::post_json(service_->port, "/api/graph/validate", large).status, 200);
  EXPECT_GT(core::heap_returns(), before);
}

// A paint document that takes minutes to draw stops soon after the cancel.
TEST_F(CompositorNodeRuns, ACancelInsideHugePaintEndsTheRun) {
  Json strokes = Json::array();
  // Two legacy strokes of 20,000 points sweeping the width: about 13 million
  // dabs of radius 20, under the refusal limit.
  for (int s = 0; s < 2; ++s) {
    Json points = Json::array();
    // The points jump between 10% and 90% of the width, so each segment is about 1,638 pixels
    // long. Two strokes of 19,999 segments travel some 65 million pixels, and a dab about every 5
    // pixels gives the 13 million.
    for (int i = 0; i < 20000; ++i) points.push_back(Json::array({i % 2 ? 0.9 : 0.1, 0.3 + 0.4 * s, 1}));
    strokes.push_back({{"color", "#00ff00"}, {"size", 0.02}, {"opacity", 0.5}, {"points", points}});
  }
  const Json state = composition(Json::array({{{"layer_id", "p"},
                                               {"kind", "paint"},
                                               {"paint", {{"width", 2048}, {"height", 2048}, {"strokes", strokes}}}}}),
                                 Json::object(), 2048);
  const Json graph = test::graph_document(Json::array({test::graph_node("comp", COMPOSITOR, {{"state", state}})}));
  // Posted directly instead of through run(), because the test needs the job id while the job is
  // still going.
  auto client = test::loopback_client(service_->port);
  auto answer = client.Post("/api/run", core::to_compact_json(Json{{"graph", graph}}), "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const std::string job_id = core::parse_json(answer->body).at("job_id").get<std::string>();

  std::promise<void> started;
  // A promise may be set once; a second set_value would throw. This flag keeps later chunks of the
  // stream, and the line after the stream ends, from setting it again.
  std::atomic<bool> announced{false};
  std::string events;
  std::chrono::steady_clock::time_point ended;
  std::thread follower([&] {
    auto stream = test::loopback_client(service_->port);
    stream.Get("/api/jobs/" + job_id + "/events", [&](const char* data, std::size_t size) {
      events.append(data, size);
      // An event may be split across two chunks, so the search goes over the whole text received
      // so far.
      if (!announced && events.find("item_started") != std::string::npos) {
        announced = true;
        started.set_value();
      }
      return true;
    });
    ended = std::chrono::steady_clock::now();
    // If the stream ends before any item starts, the main thread is still waiting on the future.
    // This releases it, so the test fails at its checks instead of hanging.
    if (!announced) started.set_value();
  });
  started.get_future().wait();
  // A short pause lets the run get into the strokes, so the cancel arrives during drawing and not
  // while the node is being prepared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancel = test::loopback_client(service_->port).Post("/api/jobs/" + job_id + "/cancel", "", "application/json");
  // The join has to come before `events` and `ended` are read, since the follower writes both
  // without a lock. It also has to come before the first ASSERT, because leaving the test with a
  // running thread would end the process.
  follower.join();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200) << cancel->body;
  EXPECT_NE(events.find("cancelled"), std::string::npos) << events.substr(0, 2000);
  // No preview event means the cancelled drawing was not passed off as a result.
  EXPECT_EQ(events.find("node_preview"), std::string::npos);
  // Drawing the whole document takes minutes; the run ends within seconds.
  EXPECT_LT(std::chrono::duration<double>(ended - cancelled_at).count(), 20.0);
}

}  // namespace
}  // namespace tessary::server
