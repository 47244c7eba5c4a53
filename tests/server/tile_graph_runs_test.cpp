// Tile Planner into Tile Stitcher on the real service: graphs posted to
// /api/run over a loopback port with Image Input fixtures in the profile's
// own folder, each job followed through its event stream, the stitched
// pixels read back from the image store. Small stand-in nodes sit between
// planner and stitcher where a provider would: one changes tiles, one keeps
// only some, one pans them.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "core/value_shapes.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/image_descriptors.hpp"
#include "support/executor_test_support.hpp"
#include "support/image_fixtures.hpp"
#include "support/service_runs.hpp"
#include "support/test_support.hpp"
#include "support/tile_fixtures.hpp"

namespace tessary::server::tile_graph_runs_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using image_io::ImageResult;
using image_io::PixelArray;
using namespace executor::testing;
using namespace server::testing;

std::string text_param(const Mapping& params, const char* name) {
  // A parameter that is absent or holds something other than text reads as an empty string. A
  // handler that then parses it as a number throws instead of falling back to zero.
  const Value* value = params.find(name);
  return value != nullptr && value->is_text() ? value->as_text() : std::string();
}

// Stand-ins for the providers a tile branch would hold.
void register_tile_branch_nodes(graph::NodeRegistry& registry) {
  // Brightens the tile named by "brighten" (every tile for "*") by "amount"
  // levels and names its result "label" (empty: unnamed, so the run names it
  // after its tile); the colour space, profile and alpha flag stay.
  registry.register_definition(define(
      "test_regen", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
      {param("brighten", ParamKind::TEXT, Value("")), param("amount", ParamKind::TEXT, Value("0")),
       param("label", ParamKind::TEXT, Value(""))},
      [](NodeDefinition::Fields& f) {
        // A tile that is not the target is persisted again with its pixels unchanged, so each tile
        // leaves as a new result under "label". That is how one label can take the plan's names
        // away from a whole grid.
        f.handler = [](graph::NodeContext& context, const Mapping& params, const Mapping& in) {
          const auto& store = context.services().image_store;
          const ImageResult tile = ImageResult::from_value(*in.find("image"));
          PixelArray pixels = store.load(tile);
          const std::string target = text_param(params, "brighten");
          if (target == "*" || target == tile.name) {
            // The view shares memory with pixels, so the addition in place is what gets persisted.
            // The factor of 0 in the fourth channel keeps alpha as it was, and cv::add saturates
            // instead of wrapping around.
            cv::Mat view = image_io::mat_view(pixels);
            cv::add(view, cv::Scalar::all(std::stoi(text_param(params, "amount"))).mul(cv::Scalar(1, 1, 1, 0)), view);
          }
          return store
              .persist(pixels, {.space = tile.space,
                                .icc = store.load_icc(tile),
                                .has_alpha = tile.has_alpha,
                                .name = text_param(params, "label")})
              .to_value();
        };
      }));
  // Passes on only the tiles whose names "keep" lists (comma separated).
  registry.register_definition(
      define("test_keep",
             {PortSchema(PortFields{.name = "tiles", .port_type = PortType::IMAGE, .label = "tiles", .many = true})},
             {PortSchema(PortFields{.name = "tiles", .port_type = PortType::IMAGE, .label = "tiles", .many = true})},
             {param("keep", ParamKind::TEXT, Value(""))}, [](NodeDefinition::Fields& f) {
               // As a reducing node it is called once with the whole list of tiles, which it needs
               // in order to hand on a shorter list.
               f.behavior = graph::Behavior::REDUCE;
               f.handler = [](graph::NodeContext&, const Mapping& params, const Mapping& in) {
                 // Commas around both the list and the name make the search match whole names:
                 // ",T002," is found in ",T002,T004,", while ",T00," is not. An empty list becomes
                 // ",," and passes only unnamed tiles.
                 const std::string keep = "," + text_param(params, "keep") + ",";
                 core::List out;
                 for (const Value& item : *core::list_items(*in.find("tiles"))) {
                   if (keep.find("," + ImageResult::from_value(item).name + ",") != std::string::npos)
                     out.push_back(item);
                 }
                 // The kept items are the incoming values themselves in their incoming order, so
                 // their names and stored pixels stay the same.
                 return Value(std::move(out));
               };
             }));
  // A plan text of the test's choosing.
  registry.register_definition(define("test_plan_text", {}, {port("text", PortType::TEXT)},
                                      {param("text", ParamKind::TEXT, Value(""))}, [](NodeDefinition::Fields& f) {
                                        f.handler = [](graph::NodeContext&, const Mapping& params, const Mapping&) {
                                          // The text goes out untouched, blanks included, because
                                          // one test depends on a plan of three spaces reaching
                                          // the stitcher.
                                          return *params.find("text");
                                        };
                                      }));
  // Pans the content of the tile named by "tile" by "dx" pixels to the right.
  registry.register_definition(
      define("test_pan", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
             {param("tile", ParamKind::TEXT, Value("")), param("dx", ParamKind::TEXT, Value("0"))},
             [](NodeDefinition::Fields& f) {
               f.handler = [](graph::NodeContext& context, const Mapping& params, const Mapping& in) {
                 const auto& store = context.services().image_store;
                 const ImageResult tile = ImageResult::from_value(*in.find("image"));
                 // Other tiles go on as the very value that came in, without a second copy in the
                 // store.
                 if (tile.name != text_param(params, "tile")) return *in.find("image");
                 const PixelArray pixels = store.load(tile);
                 // The warp needs a target apart from its source. Giving it the same size and
                 // depth lets warpAffine write into this array's own memory instead of allocating
                 // a new matrix that would be lost.
                 PixelArray panned(pixels.height(), pixels.width(), pixels.bit_depth());
                 cv::Mat target = image_io::mat_view(panned);
                 // The matrix maps source to target: with dx 5, target column 5 shows source
                 // column 0, and columns 0 to 4 repeat that edge column through BORDER_REPLICATE.
                 const cv::Matx23d shift(1, 0, std::stod(text_param(params, "dx")), 0, 1, 0);
                 cv::warpAffine(image_io::mat_view(pixels), target, shift, target.size(), cv::INTER_LINEAR,
                                cv::BORDER_REPLICATE);
                 // The tile's name is passed on so that the stitcher can still bind the panned
                 // tile to its place in the plan.
                 return store.persist(panned, {.has_alpha = tile.has_alpha, .name = tile.name}).to_value();
               };
             }));
}

// A textured picture: smooth shading with scattered discs and squares, so
// features can be found on every tile.
PixelArray textured(int width, int height) {
  PixelArray image = test::smooth_image(width, height, 5);
  // Drawing on the view changes image itself, which is what the function returns.
  cv::Mat view = image_io::mat_view(image);
  // The fixed seed gives the same picture on each run, so the drift measurements can be repeated.
  cv::RNG random(12345);
  // One shape for every 60 pixels: a 200 x 150 picture gets 30000 / 60 = 500, half discs and half
  // rectangles.
  for (int i = 0; i < width * height / 60; ++i) {
    const cv::Point at(random.uniform(0, width), random.uniform(0, height));
    const cv::Scalar colour(random.uniform(0, 255), random.uniform(0, 255), random.uniform(0, 255), 255);
    if (i % 2 == 0) {
      cv::circle(view, at, random.uniform(2, 6), colour, cv::FILLED);
    } else {
      cv::rectangle(view, at, at + cv::Point(random.uniform(3, 8), random.uniform(3, 8)), colour, cv::FILLED);
    }
  }
  return image;
}

class TileRuns : public ServiceRuns {
 protected:
  // Hands the registration function to the base fixture, so that graphs posted here may use the
  // test_ node types beside the service's own.
  TileRuns() : ServiceRuns(register_tile_branch_nodes) {}
};

// Tests patch the result by position, so the order is part of the contract. Nodes are 0 source, 1
// planner, 2 regen, 3 stitcher; edges are 0 source to planner, 1 planner to regen, 2 regen to
// stitcher.
Json tile_graph(const std::string& path, const Json& stitcher_params = Json::object(),
                const Json& regen_params = Json::object(), bool with_plan = true, bool with_original = false) {
  Json nodes =
      Json::array({node("src", "image_source", {{"path", path}}), node("plan", "tile_planner", {{"overlap", 16}}),
                   node("regen", "test_regen", regen_params), node("stitch", "tile_stitcher", stitcher_params)});
  Json edges = Json::array({edge("src", "image", "plan", "image"), edge("plan", "tiles", "regen", "image"),
                            edge("regen", "image", "stitch", "tiles")});
  // The optional edges follow in a fixed order: the plan is edge 3, and the original is edge 4
  // when both are asked for but edge 3 without the plan.
  if (with_plan) edges.push_back(edge("plan", "plan", "stitch", "plan"));
  if (with_original) edges.push_back(edge("src", "image", "stitch", "original"));
  return graph_of(nodes, edges);
}

// Compares against an 8-bit, four-channel picture. cv::norm demands equal types, so a 16-bit image
// raises an error here rather than answering false.
bool flat(const PixelArray& image, std::array<int, 4> colour) {
  const cv::Mat expected(image.height(), image.width(), CV_8UC4,
                         cv::Scalar(colour[0], colour[1], colour[2], colour[3]));
  // NORM_INF is the largest difference in any channel of any pixel, so a single level of error
  // anywhere makes the answer false.
  return cv::norm(image_io::mat_view(image), expected, cv::NORM_INF) == 0.0;
}

TEST_F(TileRuns, FlatImagesStitchBackExactlyWithTheirProgress) {
  const std::string path = fixture("flat.png", test::flat_image(60, 40, {40, 99, 201, 255}));
  const auto events = run(tile_graph(path));
  EXPECT_EQ(result()["status"], "done") << result().dump();
  const PixelArray stitched = stitched_pixels(events);
  // The graph sets only the overlap, so the doubling from 60 x 40 to 120 x 80 comes from the
  // planner's default scale.
  EXPECT_EQ(stitched.width(), 120);
  EXPECT_EQ(stitched.height(), 80);
  EXPECT_TRUE(flat(stitched, {40, 99, 201, 255}));
  EXPECT_EQ(messages(events, "progress", "plan").front(), "Tile Planner: 2x2 = 4 tiles -> 120x80");
  // One step at the start and one after each of the four tiles: 0.1 + 0.85 * k / 4, so k = 1 gives
  // 0.3125 and k = 4 gives 0.95.
  const std::vector<double> expected = {0.1, 0.3125, 0.525, 0.7375, 0.95};
  const std::vector<double> seen = fractions(events, "plan");
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-12);
  // Tiles cut from one flat colour agree wherever they overlap, so the disagreement is zero even
  // at two decimals.
  EXPECT_EQ(text_output(events, "stitch", "seam_score"), "0.00");
}

// Cutting keeps 16 bits, the alpha flag and the profile; stitching reads the
// high byte, so a deep picture stitches to its own colour instead of white.
TEST_F(TileRuns, DeepTilesKeepTheirDepthAndStitchAtEightBits) {
  const std::string icc = fixtures::icc_profile();
  const std::string path = fixture("deep.png", test::flat_image(60, 40, {40, 99, 201, 128}, 16), true, icc);
  const auto events = run(tile_graph(path));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const Json tile = preview_of(events, "plan");
  EXPECT_EQ(tile["name"], "T001");
  EXPECT_EQ(tile["bit_depth"], 16);
  EXPECT_EQ(tile["has_alpha"], true);
  ASSERT_TRUE(tile["icc_path"].is_string());
  const Json stitched = preview_of(events, "stitch");
  ASSERT_TRUE(stitched["icc_path"].is_string());
  // Follows both descriptors back to the store and compares the profile bytes, since a path alone
  // would not show that the right profile was kept. The assertions above stop the test first if a
  // path is null.
  for (const Json* descriptor : {&tile, &stitched}) {
    const ImageResult handle = image_from_descriptor(*descriptor, *app_->state().paths);
    EXPECT_EQ(image_store().load_icc(handle), icc);
  }
  EXPECT_EQ(stitched["name"], "Stitched");
  EXPECT_EQ(stitched["bit_depth"], 8);
  EXPECT_EQ(stitched["has_alpha"], true);
  EXPECT_TRUE(flat(stitched_pixels(events), {40, 99, 201, 128}));
}

TEST_F(TileRuns, PlanTextsAreCheckedBeforeAnyTileIsUsed) {
  const std::string path = fixture("flat.png", test::flat_image(60, 40, {1, 2, 3, 255}));
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"   ", "Connect the Tile Planner's plan output to the stitcher."},
      {R"({"schema":2,"tiles":[]})",
       "This tile plan uses schema 2, but this build reads schema 1. Re-run the Tile Planner."},
      {R"({"schema":1,"tiles":[{"name":"T001"}]})", "This tile plan is damaged. Re-run the Tile Planner."},
  };
  for (const Case& c : cases) {
    // Built without the planner's plan edge, which leaves the stitcher's plan input free for the
    // text node added below.
    Json graph = tile_graph(path, Json::object(), Json::object(), false, false);
    graph["nodes"].push_back(node("text", "test_plan_text", {{"text", c.text}}));
    graph["edges"].push_back(edge("text", "text", "stitch", "plan"));
    // Comparing the whole list also proves that the stitcher failed exactly once, with no second
    // message after the first.
    EXPECT_EQ(messages(run(graph), "item_failed", "stitch"), std::vector<std::string>{c.message}) << c.text;
  }
}

// Columns and rows at their cap: 1024 tiles through a node that runs once
// per tile, bound by name and stitched back exactly.
TEST_F(TileRuns, TheLargestGridRunsThroughATileBranch) {
  const std::string path = fixture("flat.png", test::flat_image(64, 48, {5, 50, 150, 255}));
  Json graph = tile_graph(path);
  // Replaces the planner's whole parameter object, including the overlap of 16 set by tile_graph.
  // A scale of 1.5 turns 64 x 48 into 96 x 72, so a column covers only 3 pixels and the overlap of
  // 8 reaches over several neighbours.
  graph["nodes"][1]["params"] = {{"columns", 32}, {"rows", 32}, {"overlap", 8}, {"feather", 4}, {"scale", 1.5}};
  const auto events = run(graph);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_EQ(messages(events, "progress", "plan").front(), "Tile Planner: 32x32 = 1024 tiles -> 96x72");
  EXPECT_TRUE(flat(stitched_pixels(events), {5, 50, 150, 255}));
  EXPECT_EQ(text_output(events, "stitch", "seam_score"), "0.00");
}

TEST_F(TileRuns, TilesNamedOtherwiseBindByPositionAndAShortListFails) {
  const std::string path = fixture("flat.png", test::flat_image(60, 40, {10, 20, 30, 255}));
  // Every tile leaves regen with the same name, which matches no tile of the plan, so only the
  // order of the list can place them.
  const auto events = run(tile_graph(path, Json::object(), {{"label", "regenerated"}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_TRUE(flat(stitched_pixels(events), {10, 20, 30, 255}));

  // Three tiles named after no plan tile, the original connected: no fill-in.
  Json graph = tile_graph(path, Json::object(), {{"label", "regenerated"}}, true, true);
  graph["nodes"].push_back(node("keep", "test_keep", {{"keep", "T001,T002,T003"}}));
  // The filter goes in front of regen because it needs the planner's names; behind regen all the
  // tiles would be called "regenerated" and none would pass.
  graph["edges"][1] = edge("plan", "tiles", "keep", "tiles");
  graph["edges"].push_back(edge("keep", "tiles", "regen", "image"));
  EXPECT_NE(all_text(run(graph)).find("The stitcher received 3 tiles but the plan describes 4."), std::string::npos);
}

TEST_F(TileRuns, MissingNamedTilesAreFilledInFromTheOriginalWithAWarning) {
  const std::string path = fixture("flat.png", test::flat_image(60, 40, {10, 20, 30, 255}));
  // Colour alignment is off so that the 50 added levels survive and show which tiles came from
  // regen and which from the original.
  Json graph = tile_graph(path, {{"colour_alignment", 0}}, {{"brighten", "*"}, {"amount", "50"}}, true, true);
  graph["nodes"].push_back(node("keep", "test_keep", {{"keep", "T002,T004"}}));
  // Here the filter sits behind regen. With no label set, the results are named after their tiles,
  // so T002 and T004 can still be picked out.
  graph["edges"][2] = edge("regen", "image", "keep", "tiles");
  graph["edges"].push_back(edge("keep", "tiles", "stitch", "tiles"));
  const auto events = run(graph);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_EQ(
      messages(events, "node_warning", "stitch"),
      std::vector<std::string>{"2 of 4 tiles did not reach the stitcher and were taken from the enlarged Original."});
  const PixelArray stitched = stitched_pixels(events);
  // The samples lie near the four corners of the 120 x 80 result, well away from the seams around
  // x = 60 and y = 40, so no blending mixes the values. Regenerated tiles read 10 + 50 = 60 and 30
  // + 50 = 80.
  EXPECT_EQ(test::sample_at(stitched, 2, 2, 0), 10);     // T001, from the original
  EXPECT_EQ(test::sample_at(stitched, 117, 2, 0), 60);   // T002, regenerated
  EXPECT_EQ(test::sample_at(stitched, 2, 77, 2), 30);    // T003, from the original
  EXPECT_EQ(test::sample_at(stitched, 117, 77, 2), 80);  // T004, regenerated

  // Without the original the same tiles fail with the count message.
  graph["edges"].erase(graph["edges"].begin() + 4);
  EXPECT_NE(all_text(run(graph)).find("The stitcher received 2 tiles but the plan describes 4."), std::string::npos);
}

TEST_F(TileRuns, ColourAlignmentNarrowsTheSeams) {
  const std::string path = fixture("flat.png", test::flat_image(60, 40, {100, 100, 100, 255}));
  // Only T001 changes, to 140 against 100. It differs by 40 on two of the four seams and the other
  // two agree, which averages to the 20.00 expected below.
  const Json brighter = {{"brighten", "T001"}, {"amount", "40"}};
  const auto aligned = run(tile_graph(path, Json::object(), brighter));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const auto seams = messages(aligned, "progress", "stitch");
  ASSERT_EQ(seams.size(), 1u);
  EXPECT_TRUE(seams[0].starts_with("Tile Stitcher: seam disagreement 20.00 -> ")) << seams[0];
  const double after = std::stod(text_output(aligned, "stitch", "seam_score"));
  EXPECT_LT(after, 20.0);

  // With colour alignment at 0 the stitcher reports no seam progress, and its score is the
  // disagreement as it arrived.
  const auto plain = run(tile_graph(path, {{"colour_alignment", 0}}, brighter));
  EXPECT_TRUE(messages(plain, "progress", "stitch").empty());
  EXPECT_EQ(text_output(plain, "stitch", "seam_score"), "20.00");
  // 100 + 40 at the corner of T001, which shows that the brighter tile was left as it was.
  EXPECT_EQ(test::sample_at(stitched_pixels(plain), 1, 1, 0), 140);
}

TEST_F(TileRuns, DriftIsCorrectedAgainstTheOriginal) {
  const PixelArray picture = textured(200, 150);
  const std::string path = fixture("textured.png", picture);
  const Json no_colour = {{"colour_alignment", 0}};
  const auto reference = run(tile_graph(path, no_colour));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const PixelArray expected = stitched_pixels(reference);

  // The original is connected in both drifted runs, so the two graphs differ in nothing but the
  // stitcher's position_alignment.
  Json drifted = tile_graph(path, no_colour, Json::object(), true, true);
  drifted["nodes"].push_back(node("pan", "test_pan", {{"tile", "T002"}, {"dx", "5"}}));
  // Puts the pan node between regen and stitcher; it moves T002 by 5 pixels and lets the other
  // three tiles through.
  drifted["edges"][2] = edge("regen", "image", "pan", "image");
  drifted["edges"].push_back(edge("pan", "image", "stitch", "tiles"));
  const auto uncorrected = run(drifted);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const PixelArray off = stitched_pixels(uncorrected);

  drifted["nodes"][3]["params"]["position_alignment"] = "shift";
  const auto corrected_events = run(drifted);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const auto progress = messages(corrected_events, "progress", "stitch");
  // Just the matching and the correction report: colour alignment is off, so no seam message joins
  // them.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], "Tile Stitcher: matching tiles to the original");
  EXPECT_TRUE(progress[1].starts_with("Tile Stitcher: corrected ")) << progress[1];
  const PixelArray corrected = stitched_pixels(corrected_events);
  // T002's core: the corrected tile is much nearer the undisturbed stitch.
  const cv::Rect core(250, 20, 120, 100);
  // The enlarged picture is 400 x 300 and T002 holds its top right quarter. The rectangle spans x
  // 250 to 369 and y 20 to 119, clear of the seams at x = 200 and y = 150.
  const double before = cv::norm(image_io::mat_view(off)(core), image_io::mat_view(expected)(core), cv::NORM_L1);
  const double now = cv::norm(image_io::mat_view(corrected)(core), image_io::mat_view(expected)(core), cv::NORM_L1);
  // The strict comparison also guards the set-up: if the pan had changed nothing, before would be
  // 0 and this could not pass.
  EXPECT_LT(now, before / 2) << progress[1];

  // Without the original, drift correction is skipped with a warning.
  Json alone = tile_graph(path, {{"position_alignment", "shift"}});
  // Although the correction was asked for, the run still finishes; only the warning tells that it
  // did not happen.
  const auto skipped = run(alone);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_EQ(messages(skipped, "node_warning", "stitch"),
            std::vector<std::string>{"Correct Tile Drift was skipped because Original is not connected."});
}

TEST_F(TileRuns, OriginalWithoutPlanNeedsBothGridValues) {
  const std::string path = fixture("flat.png", test::flat_image(60, 40, {1, 2, 3, 255}));
  const std::string needed =
      "Tile Stitcher needs Columns and Rows when Original is connected without a Plan. Connect the Tile Planner's "
      "Plan output, or set both grid values in Advanced settings.";
  const auto refused = run(tile_graph(path, Json::object(), Json::object(), false, true));
  // The same text is expected twice, once as a warning and once as the failure of the item.
  EXPECT_EQ(messages(refused, "node_warning", "stitch"), std::vector<std::string>{needed});
  EXPECT_EQ(messages(refused, "item_failed", "stitch"), std::vector<std::string>{needed});

  // With both grid values the plan is rebuilt from the original.
  const auto rebuilt =
      run(tile_graph(path, {{"grid_columns", 2}, {"grid_rows", 2}, {"grid_overlap", 16}}, Json::object(), false, true));
  // The grid values repeat what the planner used, 2 x 2 with an overlap of 16, so the rebuilt plan
  // fits the tiles and the picture comes back exactly.
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_TRUE(flat(stitched_pixels(rebuilt), {1, 2, 3, 255}));

  // Neither plan nor original: the grid is inferred from the tiles.
  const auto inferred = run(tile_graph(path, {{"grid_overlap", 0}}, Json::object(), false, false));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  // Four tiles are taken as 2 x 2. With an overlap of 0 nothing is trimmed, so two tiles of 80
  // pixels stand side by side and give 160 instead of the planned 120.
  EXPECT_EQ(stitched_pixels(inferred).width(), 2 * 80);
}

TEST_F(TileRuns, NodeSchemaAndValidation) {
  const auto answer = get("/api/nodes");
  ASSERT_EQ(answer.status, 200);
  const Json nodes = core::parse_json(answer.body)["nodes"];
  Json planner;
  Json stitcher;
  // A type that is not listed leaves its variable null, and the assertions below then stop the
  // test before any field is read.
  for (const auto& n : nodes) {
    if (n["type"] == "tile_planner") planner = n;
    if (n["type"] == "tile_stitcher") stitcher = n;
  }
  ASSERT_TRUE(planner.is_object());
  ASSERT_TRUE(stitcher.is_object());
  EXPECT_EQ(planner["label"], "Tile Planner");
  EXPECT_EQ(planner["category"], "Transform");
  EXPECT_EQ(planner["behavior"], "expand");
  std::vector<std::string> names;
  for (const auto& p : planner["params"]) names.push_back(p["name"]);
  // The vectors are compared in order, so moving a parameter in the schema fails here just as
  // adding or removing one does.
  EXPECT_EQ(names, (std::vector<std::string>{"scale", "columns", "rows", "overlap", "feather", "divisible_by",
                                             "generate_selected_only", "selected_tiles"}));
  EXPECT_EQ(stitcher["behavior"], "reduce");
  EXPECT_EQ(stitcher["cache_retention"], "latest_per_node");
  EXPECT_EQ(stitcher["reactive"], true);
  names.clear();
  for (const auto& p : stitcher["params"]) names.push_back(p["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"grid_columns", "grid_rows", "grid_overlap", "grid_feather", "grid_divisible_by",
                                      "scale", "colour_alignment", "position_alignment", "alignment_strength"}));

  const std::string path = fixture("flat.png", test::flat_image(60, 40, {1, 2, 3, 255}));
  const auto validate = [&](const Json& graph) { return core::parse_json(post("/api/graph/validate", graph).body); };
  EXPECT_EQ(validate(tile_graph(path))["valid"], true) << validate(tile_graph(path)).dump();
  Json graph = tile_graph(path);
  graph["nodes"][1]["params"]["overlap"] = 100;  // not a multiple of the step, still accepted
  EXPECT_EQ(validate(graph)["valid"], true);
  // One fault each: a column count that is not whole, a row count below the minimum, and a column
  // count one above the cap of 32.
  for (const Json& bad : {Json{{"columns", 2.5}}, Json{{"rows", 0}}, Json{{"columns", 33}}}) {
    Json refused = tile_graph(path);
    // update merges the bad value into the planner's parameters and leaves the overlap in place,
    // so only that value can cause the refusal.
    refused["nodes"][1]["params"].update(bad);
    EXPECT_EQ(validate(refused)["valid"], false) << bad.dump();
  }
  Json feather = tile_graph(path, {{"grid_feather", 513}});
  EXPECT_EQ(validate(feather)["valid"], false);
}

}  // namespace
}  // namespace tessary::server::tile_graph_runs_test
