// The mask, Upscale and Skin nodes in the real service: ControlNet Outline's
// Canny masks and their inference cache, Skin on pictures from files, the
// published declarations, and the refusals of validation and live preview.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/mask_nodes.hpp"
#include "server/application_factory.hpp"
#include "server/image_descriptors.hpp"
#include "support/app_on_loopback.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/picture_models.hpp"
#include "support/skin_checks.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using image_io::ImageResult;
using test::graph_edge;
using test::graph_node;

// Runs small node graphs through a real service on loopback and compares the pixels, names,
// warnings and refusals that come back with values worked out here in OpenCV. A picture enters
// through source_file, which writes and authorizes it; run posts the graph, and result_pixels
// loads what a node published from the image store. The tests of the fixture share one service, so
// its mask cache outlives each test: the Canny test expects exactly one entry in it and would fail
// if an earlier test had cached another mask. Guided selection with models gets a service, and so
// a cache, of its own.
class MaskNodeRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns this through a raw pointer, from here to TearDownTestSuite, so the service
    // starts once and not for each test.
    service_ = new test::AppOnLoopback("mask-node-runs",
                                       [](AppOptions& options) { options.event_stream_heartbeat_seconds = 1.0; });
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Writes a BGRA picture as a PNG the service may read.
  static std::string source_file(const std::string& name, const cv::Mat& bgra) {
    const fs::path path = service_->dir.path() / name;
    const image_io::PixelArray pixels = image_io::to_bgra(bgra);
    // O_TRUNC makes a repeated name replace the earlier picture, which is why the tests sharing
    // this service each use names of their own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    ::close(fd);
    // The file lies in the test's own folder, so its path is authorized by hand before a graph
    // names it.
    service_->app->state().source_trust->authorize({path});
    return path.string();
  }

  // Without edges the graph is a set of unconnected nodes; the answer holds status, previews,
  // failures and warnings, the last three keyed by node id.
  static test::GraphRun run(const Json& nodes, const Json& edges = Json::array()) {
    return test::run_graph_over_http(service_->port, nodes, edges);
  }

  static cv::Mat result_pixels(const test::GraphRun& run, const std::string& node_id) {
    const auto found = run.previews.find(node_id);
    // A node that published no preview fails the test with the whole answer printed, and the empty
    // Mat lets the caller go on to its own checks.
    if (found == run.previews.end()) {
      ADD_FAILURE() << "no preview of " << node_id << " " << run.answer.dump();
      return {};
    }
    const ImageResult image = image_from_descriptor(found->second.at("result"), *service_->app->state().paths);
    // The store is a temporary of this statement, so the clone gives the caller a Mat that owns
    // its pixels.
    return image_io::mat_view(image_io::ImageStore(service_->app->state().paths->images).load(image)).clone();
  }

  static fs::path mask_cache() { return service_->app->state().paths->cache / "mask-inference"; }

  static std::vector<fs::path> cached_masks() {
    std::vector<fs::path> out;
    // The folder need not exist before a first mask is cached, and a directory iterator throws on
    // a missing folder, so that case counts as no masks.
    if (!fs::exists(mask_cache())) return out;
    // Recursive, because entries lie two folders below the cache root; files that are not PNGs are
    // left out of the count.
    for (const auto& entry : fs::recursive_directory_iterator(mask_cache())) {
      if (entry.is_regular_file() && entry.path().extension() == ".png") out.push_back(entry.path());
    }
    return out;
  }

  static test::AppOnLoopback* service_;
};

test::AppOnLoopback* MaskNodeRuns::service_ = nullptr;

cv::Mat shapes(int width, int height) {
  // Colours are in BGRA order and fully opaque. At 80 by 60 the rectangle covers columns 10 to 39
  // and rows 8 to 27 and the disc is centred on (60, 44), so the two do not touch and row 30,
  // column 40 is plain background.
  cv::Mat bgra(height, width, CV_8UC4, cv::Scalar(40, 60, 80, 255));
  cv::rectangle(bgra, cv::Rect(10, 8, 30, 20), cv::Scalar(220, 200, 30, 255), cv::FILLED);
  cv::circle(bgra, cv::Point(width - 20, height - 16), 10, cv::Scalar(10, 250, 250, 255), cv::FILLED);
  return bgra;
}

TEST_F(MaskNodeRuns, CannyOutlineIsCachedAndAnInvertedRerunIsServedFromTheCache) {
  const cv::Mat picture = shapes(80, 60);
  const std::string path = source_file("shapes.png", picture);
  // The low threshold is above the high one. The expected picture below uses 50 and 150, so a
  // reversed pair must give the same edges as the ordered one.
  const Json nodes = Json::array({graph_node("src", "image_source", {{"path", path}}),
                                  graph_node("edges", "outline_extractor", {{"canny_low", 150}, {"canny_high", 50}})});
  const Json edges = Json::array({graph_edge("src", "edges")});
  const test::GraphRun first = run(nodes, edges);
  ASSERT_EQ(first.status, "done") << first.answer.dump();
  cv::Mat bgr, expected;
  cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
  // Aperture 3 and the plain gradient are not set on the node, so this also pins what it does when
  // they are left out.
  cv::Canny(bgr, expected, 50, 150, 3, false);
  const cv::Mat out = result_pixels(first, "edges");
  std::vector<cv::Mat> planes;
  cv::split(out, planes);
  // The mask comes back as a four-channel picture: its first plane must equal the Canny result and
  // its alpha must be opaque throughout.
  EXPECT_EQ(cv::countNonZero(planes[0] != expected), 0);
  EXPECT_EQ(cv::countNonZero(planes[3] != 255), 0);

  const auto files = cached_masks();
  // An ASSERT, since the next lines read files[0].
  ASSERT_EQ(files.size(), 1u);
  const std::string key = files[0].stem().string();
  // Entries are spread over two folder levels by the first four characters of the key: a key
  // starting with abcd lies in ab/cd/ under its full name.
  EXPECT_EQ(files[0], mask_cache() / key.substr(0, 2) / key.substr(2, 2) / (key + ".png"));
  const cv::Mat stored = tessary::image_io::imread(files[0].string(), cv::IMREAD_UNCHANGED);
  // What is cached is the bare one-channel mask, before inversion or transparency, so one entry
  // can serve both runs of this test.
  EXPECT_EQ(stored.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(stored != expected), 0);

  // The entry is what a rerun reads: replace it, and the inverted rerun
  // shows the replacement inverted, without running Canny again.
  cv::Mat replaced(expected.size(), CV_8UC1, cv::Scalar(0));
  // The white corner patch is a picture Canny did not produce here, so seeing it in the second
  // result proves that the cache was read.
  replaced(cv::Rect(0, 0, 10, 10)).setTo(255);
  // Adds owner write and keeps the other bits, so overwriting the entry in place does not depend
  // on the mode the cache gave it.
  fs::permissions(files[0], fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(tessary::image_io::imwrite(files[0].string(), replaced));
  Json inverted = nodes;
  // Index 1 is the outline node in the array above. Only these two parameters change; the
  // thresholds and the source stay as they were.
  inverted[1]["params"]["invert"] = true;
  inverted[1]["params"]["convert_to_transparency"] = true;
  const test::GraphRun second = run(inverted, edges);
  ASSERT_EQ(second.status, "done") << second.answer.dump();
  const cv::Mat again = result_pixels(second, "edges");
  // at() takes row, then column: (5, 5) lies inside the 10 by 10 patch, (30, 40) well outside it.
  EXPECT_EQ(again.at<cv::Vec4b>(5, 5)[3], 0);                                   // 255 inverted: transparent
  EXPECT_EQ(again.at<cv::Vec4b>(30, 40)[3], 255);                               // 0 inverted: opaque
  EXPECT_EQ(again.at<cv::Vec4b>(30, 40)[0], picture.at<cv::Vec4b>(30, 40)[0]);  // the source's colour
  // Still one file: neither inversion nor transparency leads to a second entry.
  EXPECT_EQ(cached_masks().size(), 1u);
}

TEST_F(MaskNodeRuns, ModelNodesFailAsUnavailableAndCacheNothing) {
  const std::string path = source_file("models.png", shapes(40, 30));
  // Counted before the run and compared after it, because the cache is shared with the other tests
  // and may already hold masks.
  const auto before = cached_masks().size();
  const Json nodes =
      Json::array({graph_node("src", "image_source", {{"path", path}}), graph_node("depth", "depth_extractor"),
                   graph_node("select", "sectional_mask", {{"selection_mode", "Subject"}})});
  const test::GraphRun outcome = run(nodes, Json::array({graph_edge("src", "depth"), graph_edge("src", "select")}));
  // Both nodes hang on the same source and each must report its own failure, so one failing does
  // not hide the other.
  EXPECT_EQ(outcome.failures.at("depth"), "The local depth model is not available in this build.");
  EXPECT_EQ(outcome.failures.at("select"), "The local subject mask model is not available in this build.");
  EXPECT_EQ(cached_masks().size(), before);
}

TEST_F(MaskNodeRuns, SkinOnPicturesFromFiles) {
  cv::Mat face(96, 128, CV_8UC4);
  for (int y = 0; y < face.rows; ++y) {
    for (int x = 0; x < face.cols; ++x) {
      // The shade stays between 0.6 and 1.0, so the products fit a byte without clamping. At (0,
      // 0) it is 0.8, which gives blue 94, green 118 and red 163 after truncation. The first ten
      // columns get alpha 100, so a lost or flattened alpha shows.
      const double shade = 0.8 + 0.2 * std::sin(x * 0.07) * std::cos(y * 0.05);
      face.at<cv::Vec4b>(y, x) =
          cv::Vec4b(static_cast<std::uint8_t>(118 * shade), static_cast<std::uint8_t>(148 * shade),
                    static_cast<std::uint8_t>(204 * shade), x < 10 ? 100 : 255);
    }
  }
  const std::string path = source_file("skin.png", face);
  const std::string reference = source_file("pores.png", shapes(64, 48));
  test::spit(service_->dir.path() / "not-a-mask.png", "text");
  // The text file is authorized like a picture, so the warning expected below comes from reading
  // it and not from a refused path.
  service_->app->state().source_trust->authorize({service_->dir.path() / "not-a-mask.png"});
  const Json nodes = Json::array({
      graph_node("src", "image_source", {{"path", path}}),
      graph_node("ref", "image_source", {{"path", reference}}),
      graph_node("still", "skin", {{"amount", 0.0}}),
      graph_node("pores", "skin", {{"amount", 1.0}, {"texture", 1.5}}),
      graph_node("graft", "skin", {{"amount", 1.0}, {"coverage", "Plastic only"}}),
      graph_node("warned", "skin", {{"manual_mask_path", (service_->dir.path() / "not-a-mask.png").string()}}),
  });
  // The third argument names the input port: graft takes the second picture as its reference,
  // beside the source on its usual input.
  const Json edges = Json::array({graph_edge("src", "still"), graph_edge("src", "pores"), graph_edge("src", "graft"),
                                  graph_edge("ref", "graft", "reference"), graph_edge("src", "warned")});
  const test::GraphRun outcome = run(nodes, edges);
  ASSERT_EQ(outcome.status, "done") << outcome.answer.dump();
  // Amount 0: one YCrCb round trip of the colour, the alpha kept.
  cv::Mat bgr, ycrcb, round;
  // An 8-bit YCrCb round trip rounds, so the expected colour is computed by the same three
  // conversions and not taken from the face itself.
  cv::cvtColor(face, bgr, cv::COLOR_BGRA2BGR);
  cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  cv::cvtColor(ycrcb, round, cv::COLOR_YCrCb2BGR);
  const cv::Mat still = result_pixels(outcome, "still");
  cv::Mat still_bgr, still_alpha;
  cv::cvtColor(still, still_bgr, cv::COLOR_BGRA2BGR);
  cv::extractChannel(still, still_alpha, 3);
  // countNonZero accepts one channel only, so reshape(1) lays the three-channel comparison out
  // flat and a difference in any channel counts.
  EXPECT_EQ(cv::countNonZero(cv::Mat(still_bgr != round).reshape(1)), 0);
  // Column 5 is in the half-transparent strip, column 50 is beyond it.
  EXPECT_EQ(still_alpha.at<std::uint8_t>(5, 5), 100);
  EXPECT_EQ(still_alpha.at<std::uint8_t>(50, 50), 255);
  EXPECT_EQ(outcome.previews.at("still").at("result").value("name", ""), "skin_skin.png");
  // The textured results change the luma and keep the chroma within 2 levels.
  for (const char* id : {"pores", "graft"}) {
    SCOPED_TRACE(id);
    const cv::Mat textured = result_pixels(outcome, id);
    cv::Mat t_bgr, t_ycrcb, t_luma, luma;
    cv::cvtColor(textured, t_bgr, cv::COLOR_BGRA2BGR);
    cv::cvtColor(t_bgr, t_ycrcb, cv::COLOR_BGR2YCrCb);
    cv::extractChannel(t_ycrcb, t_luma, 0);
    cv::extractChannel(ycrcb, luma, 0);
    // Some luma must differ, otherwise a node that did nothing would pass the chroma check that
    // follows.
    EXPECT_GT(cv::countNonZero(t_luma != luma), 0);
    EXPECT_LE(fixtures::largest_chroma_change(bgr, t_bgr), 2.0);
  }
  // An unreadable painted mask is reported and the automatic mask used.
  ASSERT_EQ(outcome.warnings.count("warned"), 1u);
  EXPECT_EQ(outcome.warnings.at("warned").at(0),
            "The painted skin mask could not be read, so the automatic skin mask was used.");
  EXPECT_EQ(outcome.failures.count("warned"), 0u);
}

TEST_F(MaskNodeRuns, TheSchemaPublishesTheFiveDeclarations) {
  const test::JsonAnswer answer = test::get_json(service_->port, "/api/nodes");
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, Json> types;
  const Json& schema = answer.body;
  // Indexed by type id, so the checks do not depend on the order in which the service lists its
  // nodes.
  for (const Json& type : schema.at("nodes")) types[type.at("type").get<std::string>()] = type;
  const struct {
    const char* type_id;
    const char* label;
    const char* category;
    const char* version;
    bool slow;
  } declared[] = {
      {"depth_extractor", "Depth Extractor", "Mask", "3", true},
      {"outline_extractor", "ControlNet Outline", "Mask", "2", true},
      {"sectional_mask", "Guided Selection Mask", "Mask", "8", true},
      {"upscale", "Upscale", "Upscale", "1", false},
      {"skin", "Skin Texture, Local", "Generate Edits", "1", false},
  };
  for (const auto& d : declared) {
    SCOPED_TRACE(d.type_id);
    // Must precede the lookup: operator[] on the map would insert a null entry for a missing type.
    ASSERT_TRUE(types.contains(d.type_id));
    const Json& type = types[d.type_id];
    EXPECT_EQ(type.at("label"), d.label);
    EXPECT_EQ(type.at("category"), d.category);
    EXPECT_EQ(type.at("version"), d.version);
    EXPECT_EQ(type.at("slow"), d.slow);
  }
  // Returns a copy of the named parameter. A missing one is reported by name first, and at() on
  // the null value returned then throws and ends the test.
  auto param = [&](const std::string& type, const std::string& name) {
    for (const Json& p : types[type].at("params")) {
      if (p.at("name") == name) return p;
    }
    ADD_FAILURE() << type << "." << name;
    return Json();
  };
  // The default is published as text, not as a number; the aperture choices below are texts too,
  // and a refusal test further down relies on that.
  EXPECT_EQ(param("depth_extractor", "resolution").at("default"), "1036");
  EXPECT_EQ(param("outline_extractor", "canny_aperture").at("choices"), Json::array({"3", "5", "7"}));
  EXPECT_EQ(param("outline_extractor", "canny_low").at("visible_when"), "method");
  // Compared as serialized text, so the published form must be exactly 0.25.
  EXPECT_EQ(core::to_compact_json(param("sectional_mask", "context_padding").at("default")), "0.25");
  EXPECT_EQ(param("upscale", "model").at("default"), "upscayl-lite-4x");
  EXPECT_EQ(param("upscale", "model").at("disabled_choices").size(), 4u);
  EXPECT_EQ(param("skin", "mask_feather").at("default"), 8);
  EXPECT_EQ(types["upscale"].at("required_capabilities"), Json::array({"upscayl"}));
  EXPECT_EQ(types["sectional_mask"].at("outputs").at(0).at("name"), "transparent");
  EXPECT_EQ(types["skin"].at("palette_hidden"), true);
}

TEST_F(MaskNodeRuns, ValidationAndLivePreviewRefusals) {
  const std::string path = source_file("refusals.png", shapes(40, 30));
  const struct {
    Json node;
    const char* words;
  } cases[] = {
      {graph_node("m", "outline_extractor", {{"canny_low", 256}}), "above its maximum"},
      {graph_node("m", "sectional_mask", {{"feather", 30}}), "above its maximum"},
      {graph_node("m", "skin", {{"mask_grow", -41}}), "below its minimum"},
      // Choices written as digits are texts; the number is not one of them.
      {graph_node("m", "outline_extractor", {{"canny_aperture", 5}}), "canny_aperture"},
      {graph_node("m", "depth_extractor", {{"resolution", 770}}), "resolution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.dump());
    // Each case is wired up correctly from a readable source, so the one odd parameter is what is
    // left to refuse.
    const test::GraphRun outcome = run(Json::array({graph_node("src", "image_source", {{"path", path}}), c.node}),
                                       Json::array({graph_edge("src", "m")}));
    // The request itself is refused with 422. The words are looked for in the whole answer, so
    // their place in it does not matter.
    EXPECT_EQ(outcome.http_status, 422);
    EXPECT_NE(outcome.answer.dump().find(c.words), std::string::npos) << outcome.answer.dump();
  }
  // The three mask nodes are slow: never in a live preview.
  auto client = test::loopback_client(service_->port);
  for (const char* type : {"depth_extractor", "outline_extractor", "sectional_mask"}) {
    SCOPED_TRACE(type);
    const Json graph = {
        {"schema_version", 1},
        {"id", "wf"},
        {"name", "Live"},
        {"nodes", Json::array({graph_node("src", "image_source", {{"path", path}}), graph_node("m", type)})},
        {"edges", Json::array({graph_edge("src", "m")})}};
    // The nodes carry no parameters of their own and the graph is well formed, so the 409 is about
    // the node's type.
    auto answer = client.Post("/api/live-preview", core::to_compact_json(Json{{"graph", graph}, {"node_id", "m"}}),
                              "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 409);
    EXPECT_EQ(core::parse_json(answer->body).value("code", ""), "live_preview_slow");
  }
}

// With local models handed to the service, Guided Selection Mask runs in a
// job: both outputs are published, the node shows the one its Node Preview
// names, and the raw mask is cached once for both runs.
TEST(MaskNodeRunsWithModels, GuidedSelectionPublishesTheOutputItsPreviewNames) {
  // Shared with the service so that the test can read the call counter after the runs.
  auto models = std::make_shared<fixtures::PictureModels>();
  test::AppOnLoopback service("mask-node-models", [&](AppOptions& options) {
    options.event_stream_heartbeat_seconds = 1.0;
    options.local_models = models;
  });
  // Red is 51 outside the disc and 255 inside it; the alpha values checked at the end are the same
  // two numbers.
  cv::Mat picture(30, 40, CV_8UC4, cv::Scalar(10, 20, 51, 255));
  cv::circle(picture, cv::Point(20, 15), 8, cv::Scalar(10, 20, 255, 255), cv::FILLED);
  const fs::path path = service.dir.path() / "subject.png";
  {
    const image_io::PixelArray pixels = image_io::to_bgra(picture);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
    ::close(fd);
  }
  service.app->state().source_trust->authorize({path});
  // The two runs differ in node_preview alone, so a second model call could only come from that
  // parameter.
  const auto run_with = [&](const char* shown) {
    return test::run_graph_over_http(
        service.port,
        Json::array({graph_node("src", "image_source", {{"path", path.string()}}),
                     graph_node("sel", "sectional_mask", {{"selection_mode", "Subject"}, {"node_preview", shown}})}),
        Json::array({graph_edge("src", "sel")}));
  };
  const test::GraphRun transparent = run_with("Show Transparency");
  ASSERT_EQ(transparent.status, "done") << transparent.answer.dump();
  const test::GraphRun mask = run_with("Show Mask in Node");
  ASSERT_EQ(mask.status, "done") << mask.answer.dump();
  // One call for two finished runs: the second took its mask from the cache, although its preview
  // shows the other output.
  EXPECT_EQ(models->subject_calls, 1);
  EXPECT_EQ(transparent.previews.at("sel").at("result").value("name", ""), "sectional_transparent_subject.png");
  EXPECT_EQ(mask.previews.at("sel").at("result").value("name", ""), "sectional_mask_subject.png");
  const ImageResult shown =
      image_from_descriptor(transparent.previews.at("sel").at("result"), *service.app->state().paths);
  const cv::Mat pixels =
      image_io::mat_view(image_io::ImageStore(service.app->state().paths->images).load(shown)).clone();
  EXPECT_EQ(pixels.at<cv::Vec4b>(15, 20)[3], 255);  // the subject stays opaque
  // 0.2 of 255 is 51, so a soft mask value is kept as partial alpha and not cut to 0 or 255.
  EXPECT_EQ(pixels.at<cv::Vec4b>(1, 1)[3], 51);     // 0.2 of the way elsewhere
}

}  // namespace
}  // namespace tessary::server
