// The compositor editor's routes over HTTP: draft previews (admission before
// any source is read, the 1K/2K/4K bounds, one file per draft and session, a
// rewritten source rendering anew, missing and unapproved sources, storyboard
// warnings, identical concurrent drafts), work admission, renders stopped by
// their client leaving, a newer draft, a release or the service stopping
// while other drafts go on, release (saved versions' files kept), text tiles
// with every refusal, and the WOFF faces they name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "creative/font_faces.hpp"
#include "creative/text_layout.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "server/compositor_previews.hpp"
#include "server/compositor_text_tiles.hpp"
#include "server/preview_render_gate.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/font_folders.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/png_chunks.hpp"
#include "support/test_support.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The same session as SESSION_HEX below. Requests may spell it in several ways, while the names of
// preview files carry the 32 lower-case digits without hyphens.
constexpr const char* SESSION = "0b8e4c1e-5d7a-4f3b-9c2d-1a2b3c4d5e6f";
constexpr const char* SESSION_HEX = "0b8e4c1e5d7a4f3b9c2d1a2b3c4d5e6f";
constexpr const char* OTHER_SESSION = "11111111-2222-4333-8444-555555555555";

// The background is opaque black, so a layer that is left out shows as {0, 0, 0, 255} at the
// sampled pixel.
Json draft_state(int width, int height, Json layers = Json::array(), Json sources = Json::object()) {
  return Json{{"version", 4},
              {"canvas", {{"width", width}, {"height", height}, {"background", Json::array({0, 0, 0, 255})}}},
              {"layers", std::move(layers)},
              {"sources", std::move(sources)}};
}

// update() lets `extra` replace the defaults as well as add to them.
Json draft_image_layer(const std::string& id, Json extra = Json::object()) {
  Json layer{{"layer_id", id}, {"kind", "image"}};
  layer.update(extra);
  return layer;
}

// An opaque BGR picture of one colour written as PNG.
void write_flat_picture(const fs::path& path, int width, int height, const cv::Scalar& colour) {
  // cv::Mat takes rows before columns, and the colour is in BGR order: {0, 0, 255} is red. The
  // function returns void, which is what allows the ASSERT below.
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tessary::image_io::imwrite(path.string(), cv::Mat(height, width, CV_8UC3, colour)));
}

// Each test builds its own service, so the previews folder starts without drafts and the tests can
// count files exactly. preview() posts under SESSION; tests that need a second editor post with
// OTHER_SESSION themselves.
class CompositorService : public test::AppOnLoopback {
 public:
  // `files` is initialised from the base class's folder before this body runs, so it already names
  // the directory to create.
  CompositorService() : AppOnLoopback("compositor-routes") { fs::create_directories(files); }

  test::JsonAnswer preview(const Json& state, const Json& extra = Json::object()) {
    Json body{{"state", state}, {"session_id", SESSION}};
    // `extra` is merged last, so a test can add the preview size or put another value in place of
    // the session.
    body.update(extra);
    return post("/api/compositor/preview", body);
  }
  // A draft whose sources declare gigabytes: each decode allocates its
  // buffers whole before it meets the damaged data, and the sanitizer build
  // fills every freed buffer, tens of seconds a draft on loaded cores.
  test::JsonAnswer preview_of_huge_sources(const Json& state) {
    auto client = test::loopback_client(port);
    client.set_read_timeout(std::chrono::minutes(10));
    return test::json_answer(client.Post("/api/compositor/preview",
                                         core::to_compact_json(Json{{"state", state}, {"session_id", SESSION}}),
                                         "application/json"));
  }
  // The PNG behind a proxy URL, decoded with its alpha.
  cv::Mat fetch(const std::string& url) {
    auto client = test::loopback_client(port);
    const test::HttpAnswer answer = test::answer_of(client.Get(url));
    EXPECT_EQ(answer.status, 200);
    // A PNG starts with the byte 0x89 followed by the letters PNG, hence the offset of 1. This
    // tells a real picture from an error body before decoding.
    EXPECT_EQ(answer.body.substr(1, 3), "PNG");
    return tessary::image_io::imdecode(std::vector<std::uint8_t>(answer.body.begin(), answer.body.end()),
                                       cv::IMREAD_UNCHANGED);
  }
  std::set<std::string> preview_files() const {
    std::set<std::string> out;
    const fs::path folder = app->state().paths->previews;
    // The folder may not exist before the first draft is written, and directory_iterator would
    // throw on it. An absent folder counts as no files.
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // The match is on the prefix alone, so links and files of other types count too; the release
      // test relies on that. The set keeps names sorted, which the same test uses to pick one.
      if (name.starts_with("compositor_live_")) out.insert(name);
    }
    return out;
  }
  // Returns the path it was given, so a test can write, approve and name a file in one expression.
  fs::path approved(const fs::path& path) {
    app->state().source_trust->authorize({path});
    return path;
  }
  fs::path files = dir.path() / "files";
};

// OpenCV takes the row first, so y comes before x. The image must have four 8-bit channels, as
// fetch() gives for a draft.
cv::Vec4b draft_pixel(const cv::Mat& image, int x, int y) { return image.at<cv::Vec4b>(y, x); }

TEST(CompositorPreviewRoute, AdmissionRefusesOversizedCanvasesBeforeReadingSourcesAndBoundsPreviews) {
  CompositorService service;
  // The file does not exist, and that is how the order of checks shows. If the source were read
  // before the size was checked, the answer would be about this file instead of the memory limit.
  const fs::path missing = service.files / "never-written.png";
  const Json sources{{"a", {{"kind", "linked"}, {"path", missing.string()}}}};
  const auto refused = service.preview(draft_state(9000, 4000, Json::array({draft_image_layer("a")}), sources));
  ASSERT_EQ(refused.status, 422) << refused.body.dump();
  EXPECT_EQ(refused.body["code"], "compositor_preview_memory_limit");
  EXPECT_EQ(refused.body["detail"],
            "Automatic Compositor preview needs 36,000,000 pixels at the full requested resolution, above the safe "
            "33,177,600-pixel limit for this layer structure. The preview was not downscaled. Reduce the canvas "
            "dimensions to preview it safely.");
  EXPECT_EQ(refused.body["width"], 9000);
  EXPECT_EQ(refused.body["height"], 4000);
  EXPECT_EQ(refused.body["pixel_count"], 36000000);
  EXPECT_EQ(refused.body["max_preview_pixels"], 33177600);

  // At 4K the same canvas is bounded first and renders; without a source it
  // still passes, and with its source missing it fails as a preview.
  const auto bounded = service.preview(draft_state(9000, 4000), {{"preview_max_edge", 4096}});
  ASSERT_EQ(bounded.status, 200) << bounded.body.dump();
  const cv::Mat png = service.fetch(bounded.body["preview_url"]);
  EXPECT_EQ(png.cols, 4096);
  // The long edge goes from 9000 to 4096, so the height becomes 4000 x 4096 / 9000 = 1820.4, cut
  // to 1820. That is about 7.5 million pixels, well within the limit.
  EXPECT_EQ(png.rows, 1820);
  EXPECT_EQ(png.channels(), 4);
  const auto failed = service.preview(draft_state(9000, 4000, Json::array({draft_image_layer("a")}), sources),
                                      {{"preview_max_edge", 4096}});
  ASSERT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body["code"], "compositor_preview_failed");
  // Now that the size passes, the source is looked for, and the error names the missing file. It
  // also carries the general failure code instead of the one for memory.
  EXPECT_NE(failed.body["detail"].get<std::string>().find("never-written.png"), std::string::npos);
}

TEST(CompositorPreviewRoute, OneOpaqueCanvasSizedImageTakesTheHigherLimitAndASecondLayerDoesNot) {
  CompositorService service;
  // 5000 x 5000 is 25,000,000 pixels, between the two limits: above 16,777,216 (4096 x 4096) and
  // below 33,177,600. Which limit applies therefore decides the outcome.
  image_io::PixelArray pixels(5000, 5000, 8);
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = i % 4 == 3 ? 255 : 200;  // opaque grey
  // The picture goes into the service's own image folder, and the draft uses it without a call to
  // approved().
  const image_io::ImageResult stored = image_io::ImageStore(service.app->state().paths->images).persist(pixels);
  const Json sources{{"photo", {{"kind", "linked"}, {"path", stored.path.string()}}}};

  const auto identity = service.preview(draft_state(5000, 5000, Json::array({draft_image_layer("photo")}), sources));
  ASSERT_EQ(identity.status, 200) << identity.body.dump();
  const cv::Mat png = service.fetch(identity.body["preview_url"]);
  EXPECT_EQ(png.cols, 5000);
  EXPECT_EQ(draft_pixel(png, 2500, 2500), cv::Vec4b(200, 200, 200, 255));

  // The caption is the one thing added. The canvas then no longer consists of a single opaque
  // image of its own size, and the lower limit applies to the same 25 million pixels.
  const Json text{{"layer_id", "caption"}, {"kind", "text"}, {"text", {{"content", "Hi"}}}};
  const auto layered =
      service.preview(draft_state(5000, 5000, Json::array({draft_image_layer("photo"), text}), sources));
  ASSERT_EQ(layered.status, 422);
  EXPECT_EQ(layered.body["code"], "compositor_preview_memory_limit");
  EXPECT_EQ(layered.body["pixel_count"], 25000000);
  EXPECT_EQ(layered.body["max_preview_pixels"], 16777216);
}

TEST(CompositorPreviewRoute, RefusesMalformedRequests) {
  CompositorService service;
  struct Case {
    const char* label;
    Json body;
    const char* code;
    const char* detail;
  };
  const Json state = draft_state(64, 64);
  // A wrong state, a wrong session and a wrong preview size or layer each have their own code. The
  // size must be a JSON number equal to one of the three edges: true is not read as 1, and "4096"
  // is not converted from text.
  const std::vector<Case> cases = {
      {"state not an object",
       {{"state", "x"}, {"session_id", SESSION}},
       "invalid_compositor_preview",
       "Compositor state must be an object"},
      {"state missing", {{"session_id", SESSION}}, "invalid_compositor_preview", "Compositor state must be an object"},
      {"no session",
       {{"state", state}},
       "invalid_compositor_preview_session",
       "Compositor preview session must be a UUID."},
      {"empty session",
       {{"state", state}, {"session_id", "  "}},
       "invalid_compositor_preview_session",
       "Compositor preview session must be a UUID."},
      {"short session",
       {{"state", state}, {"session_id", "0b8e4c1e-5d7a"}},
       "invalid_compositor_preview_session",
       "Compositor preview session must be a UUID."},
      {"path in session",
       {{"state", state}, {"session_id", "../../0b8e4c1e5d7a4f3b9c2d1a2b3c4d5e6f"}},
       "invalid_compositor_preview_session",
       "Compositor preview session must be a UUID."},
      {"numeric session",
       {{"state", state}, {"session_id", 12345}},
       "invalid_compositor_preview_session",
       "Compositor preview session must be a UUID."},
      {"edge true",
       {{"state", state}, {"session_id", SESSION}, {"preview_max_edge", true}},
       "compositor_preview_failed",
       "Preview size must be 1K, 2K or 4K"},
      {"edge 3000",
       {{"state", state}, {"session_id", SESSION}, {"preview_max_edge", 3000}},
       "compositor_preview_failed",
       "Preview size must be 1K, 2K or 4K"},
      {"edge as text",
       {{"state", state}, {"session_id", SESSION}, {"preview_max_edge", "4096"}},
       "compositor_preview_failed",
       "Preview size must be 1K, 2K or 4K"},
      {"bad layer",
       {{"state", draft_state(64, 64, Json::array({Json{{"kind", "image"}}}))}, {"session_id", SESSION}},
       "compositor_preview_failed",
       "Layer 0 has no layer_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = service.post("/api/compositor/preview", c.body);
    EXPECT_EQ(answer.status, 422) << answer.body.dump();
    EXPECT_EQ(answer.body["code"], c.code);
    EXPECT_EQ(answer.body["detail"], c.detail);
  }
  // Release checks its session as strictly as the preview route does, including a null.
  for (const Json& session : {Json(12345), Json("nope"), Json(nullptr)}) {
    const auto answer = service.post("/api/compositor/preview/release", {{"session_id", session}});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body["code"], "invalid_compositor_preview_session");
  }
  // None of the refused requests may leave a file behind.
  EXPECT_TRUE(service.preview_files().empty());
}

TEST(CompositorPreviewRoute, OneFilePerDraftAndSessionWhateverTheSessionSpelling) {
  CompositorService service;
  const Json state = draft_state(1000, 800);
  std::set<std::string> urls;
  // Plain, bare digits, upper case in braces, the urn form, and one with blanks and a line break
  // around it. They all name the same UUID, so the set of URLs must end with one member.
  const std::vector<std::string> spellings = {SESSION, SESSION_HEX, "{0B8E4C1E-5D7A-4F3B-9C2D-1A2B3C4D5E6F}",
                                              "urn:uuid:" + std::string(SESSION), "  " + std::string(SESSION) + "\n"};
  for (const std::string& spelling : spellings) {
    const auto answer = service.post("/api/compositor/preview", {{"state", state}, {"session_id", spelling}});
    ASSERT_EQ(answer.status, 200) << spelling << " " << answer.body.dump();
    urls.insert(answer.body["preview_url"].get<std::string>());
    EXPECT_EQ(answer.body["storyboard_warnings"], Json::array());
  }
  EXPECT_EQ(urls.size(), 1u);
  // A canvas within 4K is not scaled.
  const auto at_4k = service.preview(state, {{"preview_max_edge", 4096}});
  ASSERT_EQ(at_4k.status, 200);
  // Each edge of the 1000 x 800 canvas is below 4096, so the bound changes nothing and the draft
  // keeps its URL.
  EXPECT_EQ(at_4k.body["preview_url"], *urls.begin());
  const cv::Mat png = service.fetch(*urls.begin());
  EXPECT_EQ(png.cols, 1000);
  EXPECT_EQ(png.rows, 800);

  const auto other = service.post("/api/compositor/preview", {{"state", state}, {"session_id", OTHER_SESSION}});
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(other.body["preview_url"], *urls.begin());
  const auto at_1k = service.preview(state, {{"preview_max_edge", 1024}});
  ASSERT_EQ(at_1k.status, 200);
  EXPECT_EQ(service.fetch(at_1k.body["preview_url"]).cols, 1000);  // 1000 fits 1K too: the same draft

  const std::set<std::string> files = service.preview_files();
  // Seven successful posts leave two files: one for each session, since the drafts are otherwise
  // the same.
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& name : files) {
    EXPECT_TRUE(name.starts_with("compositor_live_" + std::string(SESSION_HEX) + "_") ||
                name.starts_with("compositor_live_11111111222243338444555555555555_"))
        << name;
    // 16 characters of prefix, 32 of session, an underscore, 24 that tell one draft from another,
    // and a four-character extension: 77 in all.
    EXPECT_EQ(name.size(), std::string("compositor_live_").size() + 32 + 1 + 24 + 4) << name;
  }
}

TEST(CompositorPreviewRoute, ARewrittenSourceRendersAnewAndUnapprovedOrOddSourcesAreLeftOut) {
  CompositorService service;
  const fs::path photo = service.files / "photo.png";
  write_flat_picture(photo, 64, 48, {0, 0, 255});
  service.approved(photo);
  const Json sources{{"a", {{"kind", "linked"}, {"path", photo.string()}}}};
  const Json state = draft_state(64, 48, Json::array({draft_image_layer("a")}), sources);
  const auto first = service.preview(state);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(draft_pixel(service.fetch(first.body["preview_url"]), 10, 10), cv::Vec4b(0, 0, 255, 255));
  // Posted again with nothing changed, the draft keeps its URL. This gives the next step its
  // meaning, where the same state must get a different one.
  EXPECT_EQ(service.preview(state).body["preview_url"], first.body["preview_url"]);

  // The same path, new contents: a new file with the new pixels.
  write_flat_picture(service.files / "rewrite.png", 64, 48, {0, 255, 0});
  // The rename replaces the old picture in one step under the same path. The state that is posted
  // stays the same, so the new URL has to come from the file itself.
  fs::rename(service.files / "rewrite.png", photo);
  // The path now holds a different file, so it is approved anew, as it was after the first write.
  service.approved(photo);
  const auto second = service.preview(state);
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_NE(second.body["preview_url"], first.body["preview_url"]);
  EXPECT_EQ(draft_pixel(service.fetch(second.body["preview_url"]), 10, 10), cv::Vec4b(0, 255, 0, 255));

  // An unapproved file, a folder and a blank path are left out: the
  // background shows.
  write_flat_picture(service.files / "stranger.png", 64, 48, {255, 0, 0});
  // These sources do not fail the draft. The answer is 200 and the sampled pixel shows the black
  // background, so the layer is dropped without its picture being read into the result.
  for (const std::string& path :
       std::vector<std::string>{(service.files / "stranger.png").string(), service.files.string(), "  "}) {
    SCOPED_TRACE(path);
    const Json odd{{"a", {{"kind", "linked"}, {"path", path}}}};
    const auto answer = service.preview(draft_state(64, 48, Json::array({draft_image_layer("a")}), odd));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(draft_pixel(service.fetch(answer.body["preview_url"]), 10, 10), cv::Vec4b(0, 0, 0, 255));
  }
  // A stored record that is no BGRA array.
  const fs::path bogus = service.app->state().paths->images / "ab" / "cd" / "bogus.npy";
  fs::create_directories(bogus.parent_path());
  // The file begins with the signature of NumPy's array format, but what follows is no header. It
  // lies in the service's image folder, so unlike the files above it is opened, and the draft is
  // refused when its layout proves wrong.
  std::ofstream(bogus) << "\x93NUMPY not really";
  const Json stored{{"a", {{"kind", "linked"}, {"path", bogus.string()}}}};
  const auto refused = service.preview(draft_state(64, 48, Json::array({draft_image_layer("a")}), stored));
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["detail"], "Stored Compositor preview source has an invalid pixel layout");
}

TEST(CompositorPreviewRoute, TextInputsAndStoryboardWarnings) {
  CompositorService service;
  const Json text{{"layer_id", "t"},
                  {"kind", "text"},
                  {"text", {{"content", ""}, {"font_size", 0.5}, {"color", "#ff0000ff"}, {"wrap_width", 1.0}}}};
  Json state = draft_state(200, 100, Json::array({text}));
  const auto empty = service.preview(state);
  ASSERT_EQ(empty.status, 200);
  // The connected text is keyed by layer id and takes the place of the layer's own content, which
  // is empty here. The URL must differ, so the text counts as part of what identifies a draft.
  state["text_inputs"] = {{"t", {{"text", "WWWW"}}}};
  const auto filled = service.preview(state);
  ASSERT_EQ(filled.status, 200);
  EXPECT_NE(filled.body["preview_url"], empty.body["preview_url"]);
  const cv::Mat drawn = service.fetch(filled.body["preview_url"]);
  // Looks for one clearly red pixel instead of a fixed position, because where the glyphs fall
  // depends on the font. Smoothed edges are mixed with black, hence thresholds and not exact
  // values.
  bool red = false;
  for (int y = 0; y < drawn.rows && !red; ++y) {
    for (int x = 0; x < drawn.cols && !red; ++x)
      red = draft_pixel(drawn, x, y)[2] > 200 && draft_pixel(drawn, x, y)[1] < 50;
  }
  EXPECT_TRUE(red);

  const Json board{{"frames", Json::array({Json{{"frame_id", "a"}, {"title", "Opening"}}})},
                   {"style", {{"title_font", "Nowhere Grotesk"}}}};
  // The board asks for a font that is not installed. The draft still renders, with a warning that
  // names the group and the frame where it was met.
  const Json storyboard{{"layer_id", "g1"}, {"kind", "storyboard"}, {"storyboard", board}};
  const auto warned = service.preview(draft_state(640, 360, Json::array({storyboard})));
  ASSERT_EQ(warned.status, 200) << warned.body.dump();
  // An ASSERT, because the next line reads the first warning.
  ASSERT_FALSE(warned.body["storyboard_warnings"].empty());
  const Json& first = warned.body["storyboard_warnings"][0];
  EXPECT_EQ(first["group_id"], "g1");
  EXPECT_EQ(first["frame_id"], "a");
  EXPECT_NE(first["message"].get<std::string>().find("Missing font Nowhere Grotesk"), std::string::npos);
}

TEST(CompositorPreviewRoute, BoundedStateScalesPixelStylesOfBoards) {
  const Json board{
      {"frames", Json::array({Json{{"frame_id", "a"}, {"overrides", {{"border_width", 8}, {"radius", 40}}}}})},
      {"layout", {{"row_distance", 100}}},
      {"style",
       {{"border_width", 4},
        {"title_size", 1},
        {"radius", 20},
        {"image_radius", 30},
        {"image_radius_mode", "percent"}}}};
  // The canvas is 8192 wide and the bound 4096, so the factor is 0.5.
  const Json raw =
      draft_state(8192, 4096, Json::array({Json{{"layer_id", "g1"}, {"kind", "storyboard"}, {"storyboard", board}}}));
  const Json edge = 4096;
  // Called directly, without a service. Lengths given in pixels are halved: the row distance goes
  // from 100 to 50, the border from 4 to 2, the radius from 20 to 10, and a frame's own overrides
  // from 8 to 4 and from 40 to 20. A title size of 1 would become 0.5 and is held at 1.
  const Json bounded = bounded_preview_state(raw, &edge);
  EXPECT_EQ(bounded["canvas"]["width"], 4096);
  EXPECT_EQ(bounded["canvas"]["height"], 2048);
  const Json& scaled = bounded["layers"][0]["storyboard"];
  EXPECT_DOUBLE_EQ(scaled["layout"]["row_distance"].get<double>(), 50);
  EXPECT_DOUBLE_EQ(scaled["style"]["border_width"].get<double>(), 2);
  EXPECT_DOUBLE_EQ(scaled["style"]["title_size"].get<double>(), 1);  // at least 1
  EXPECT_DOUBLE_EQ(scaled["style"]["radius"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(scaled["style"]["image_radius"].get<double>(), 30);  // a percentage
  EXPECT_DOUBLE_EQ(scaled["frames"][0]["overrides"]["border_width"].get<double>(), 4);
  EXPECT_DOUBLE_EQ(scaled["frames"][0]["overrides"]["radius"].get<double>(), 20);
  EXPECT_EQ(raw["layers"][0]["storyboard"]["style"]["border_width"], 4);  // a copy
  // Without an edge there is no bound, and the state comes back equal to what was given.
  EXPECT_EQ(bounded_preview_state(raw, nullptr), raw);
}

TEST(CompositorPreviewRoute, TwentyIdenticalConcurrentDraftsShareOneFile) {
  CompositorService service;
  const Json state = draft_state(1500, 1500, Json::array({Json{{"layer_id", "box"}, {"kind", "color"}}}));
  // Each thread writes to its own slot and the vector does not grow afterwards, so no lock is
  // needed; the results are read after the joins.
  std::vector<std::string> urls(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto answer =
          test::post_json(service.port, "/api/compositor/preview", {{"state", state}, {"session_id", SESSION}});
      // A failed request leaves its slot empty. A few failures would add an empty string to the
      // set below and spoil its size of one.
      if (answer.status == 200) urls[i] = answer.body["preview_url"].get<std::string>();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 1u);
  // If all twenty requests had failed, the set would also hold a single value, the empty string.
  // This line rules that out.
  EXPECT_FALSE(urls.front().empty());
  EXPECT_EQ(service.preview_files().size(), 1u);
}

TEST(CompositorPreviewRoute, ReleaseDeletesTheSessionsFilesButThoseSavedVersionsOwn) {
  CompositorService service;
  // Three widths make three different drafts, and so three files for the session.
  for (int width : {64, 65, 66}) ASSERT_EQ(service.preview(draft_state(width, 64)).status, 200);
  ASSERT_EQ(
      service.post("/api/compositor/preview", {{"state", draft_state(64, 64)}, {"session_id", OTHER_SESSION}}).status,
      200);
  const fs::path previews = service.app->state().paths->previews;
  // Two entries that carry the session's prefix but are no previews: a text file, and a link to a
  // folder outside the previews. Release must pass over both, and must not follow the link.
  std::ofstream(previews / ("compositor_live_" + std::string(SESSION_HEX) + "_note.txt")) << "not a preview";
  fs::create_symlink(service.files, previews / ("compositor_live_" + std::string(SESSION_HEX) + "_link.png"));
  // Three drafts of this session, one of the other, the text file and the link.
  ASSERT_EQ(service.preview_files().size(), 6u);

  // One of the session's files belongs to a saved version.
  const std::string owned = (previews / *service.preview_files().begin()).string();
  // The set is sorted and "0b8e" comes before "1111", so the first name belongs to the session
  // about to be released. The check guards that assumption.
  ASSERT_NE(owned.find(SESSION_HEX), std::string::npos);
  // A saved workflow whose image node points at the file is what makes the file owned.
  service.app->state().library->save(workflows::parsed_workflow(
      Json{{"name", "Kept"},
           {"nodes", Json::array({Json{{"id", "n"}, {"type", "image_source"}, {"params", {{"path", owned}}}}})},
           {"edges", Json::array()}}));

  const auto released = service.post("/api/compositor/preview/release", {{"session_id", SESSION}});
  ASSERT_EQ(released.status, 200) << released.body.dump();
  // Of the session's three drafts one is owned, so two are deleted and counted.
  EXPECT_EQ(released.body, Json({{"released", 2}}));
  EXPECT_TRUE(fs::exists(owned));
  // is_symlink looks at the link itself, so this holds just if the link was left in place; the
  // next line checks the folder it points to.
  EXPECT_TRUE(fs::is_symlink(previews / ("compositor_live_" + std::string(SESSION_HEX) + "_link.png")));
  EXPECT_TRUE(fs::exists(service.files));
  EXPECT_EQ(service.preview_files().size(), 4u);  // the owned one, the text file, the link, the other session's
  // The session is spelled without hyphens this time. Nothing deletable remains, and the owned
  // file is not counted.
  EXPECT_EQ(service.post("/api/compositor/preview/release", {{"session_id", SESSION_HEX}}).body["released"], 0);
  // A released draft posted again renders again, under a URL that serves it.
  for (int width : {64, 65, 66}) {
    const auto again = service.preview(draft_state(width, 64));
    ASSERT_EQ(again.status, 200) << again.body.dump();
    // Fetching the picture shows that its file is really on disk again, which the URL in the
    // answer alone would not prove.
    EXPECT_EQ(service.fetch(again.body["preview_url"]).cols, width);
  }
}

// A colour box with the widest glow on a 2048-square canvas: admitted, and
// seconds of blurring, long enough to be stopped in the middle. `salt`
// moves the box so no two tests share a blur.
Json long_glow_draft(double salt) {
  // The tests below pass the salts 1 to 4, which put x at 0.31 to 0.34. Without that, a blur kept
  // from an earlier test could make the render too short to interrupt.
  return draft_state(2048, 2048,
                     Json::array({Json{{"layer_id", "glow"},
                                       {"kind", "color"},
                                       {"x", 0.3 + salt / 100.0},
                                       {"scale", 0.5},
                                       {"effects", {{"glow_enabled", true}, {"glow_radius", 0.25}}}}}));
}

// Waits (at most a couple of minutes) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  // Returns false once the time is up, so a caller's ASSERT fails instead of the test hanging. The
  // steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The gate is reached without naming a service, and the test shares a process with the one it
// started. It can therefore see a render in progress directly, without a request that might itself
// disturb the drafts.
bool rendering() { return compositor_preview_render_gate().inside() > 0; }

TEST(CompositorPreviewRoute, WorkIsAdmittedBeforeAnythingIsRenderedOrAllocated) {
  CompositorService service;
  Json boxes = Json::array();
  for (int i = 0; i < 3000; ++i) boxes.push_back({{"layer_id", "c" + std::to_string(i)}, {"kind", "color"}});
  Json soft = Json::array();
  // Each stroke is wide, with no hard core, and starts a little lower than the one before. Just
  // 200 of them are meant to cost too much, which shows that size counts and not just number.
  for (int i = 0; i < 200; ++i) {
    soft.push_back({{"points", Json::array({Json::array({0.1, 0.1 + i * 0.004, 1.0}), Json::array({0.9, 0.5, 1.0})})},
                    {"size", 2.0},
                    {"hardness", 0.0},
                    {"render_version", 4}});
  }
  // The most strokes a document may hold, each crossing the surface.
  Json crossing = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // The points go from the left edge to the right in 124 steps, swinging by 0.02 in height.
    // 2,000 strokes of 125 points make 250,000, still a valid document, so its refusal must come
    // from the cost.
    Json points = Json::array();
    for (int k = 0; k < 125; ++k) points.push_back(Json::array({k / 124.0, (i % 50) / 50.0 + (k % 2) * 0.02, 1.0}));
    crossing.push_back({{"points", points}, {"size", 0.1}, {"hardness", 0.5}, {"render_version", 4}});
  }
  const auto paint_layer = [](const Json& strokes) {
    return Json::array(
        {{{"layer_id", "p"}, {"kind", "paint"}, {"paint", {{"width", 1024}, {"height", 1024}, {"strokes", strokes}}}}});
  };
  struct Case {
    const char* name;
    Json state;
  };
  // Each state breaks the bound in another way: many layers, one wide blur, a few large soft
  // strokes, and many strokes on a large canvas.
  const std::vector<Case> refused = {
      {"3,000 colour boxes", draft_state(1024, 1024, boxes)},
      {"the widest glow at 4096",
       draft_state(
           4096, 4096,
           Json::array({Json{
               {"layer_id", "g"}, {"kind", "color"}, {"effects", {{"glow_enabled", true}, {"glow_radius", 0.25}}}}}))},
      {"200 soft strokes as wide as the canvas", draft_state(1024, 1024, paint_layer(soft))},
      {"2,000 strokes at 4096", draft_state(4096, 4096, paint_layer(crossing))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = service.preview(c.state);
    ASSERT_EQ(answer.status, 422) << answer.body.dump();
    EXPECT_EQ(answer.body["code"], "compositor_preview_failed");
    const std::string detail = answer.body["detail"];
    EXPECT_TRUE(detail.starts_with("Automatic Compositor preview needs about ")) << detail;
    // The limit is 2^36 operations, shown as whole millions rounded up: 68,720. The needed figure
    // in front of it is left open, since it differs from case to case.
    EXPECT_NE(detail.find(" million pixel operations, above the safe 68,720 million for one preview."),
              std::string::npos)
        << detail;
    // The answer also carries both numbers as fields. Comparing with the constant keeps the test
    // in step if the limit is changed, although the sentence above would then need its new figure.
    EXPECT_GT(answer.body["operations"].get<double>(), COMPOSITOR_PREVIEW_MAX_OPERATIONS);
    EXPECT_EQ(answer.body["max_operations"].get<double>(), COMPOSITOR_PREVIEW_MAX_OPERATIONS);
  }
  // Refused drafts leave no files, as fits a check made before rendering.
  EXPECT_TRUE(service.preview_files().empty());

  // Far fewer boxes on a smaller canvas are admitted and render, each tile
  // drawn as the render reaches it.
  Json fewer = Json::array();
  // The boxes are a tenth of the canvas, about 26 pixels, and each lies less than a pixel to the
  // right of the last. Together they form a band across the middle, so the pixel at (128, 128) is
  // the white of a colour layer with no colour given.
  for (int i = 0; i < 300; ++i) {
    fewer.push_back({{"layer_id", "c" + std::to_string(i)}, {"kind", "color"}, {"x", i / 300.0}, {"scale", 0.1}});
  }
  const auto admitted = service.preview(draft_state(256, 256, fewer));
  ASSERT_EQ(admitted.status, 200) << admitted.body.dump();
  const cv::Mat png = service.fetch(admitted.body["preview_url"]);
  EXPECT_EQ(draft_pixel(png, 128, 128), cv::Vec4b(255, 255, 255, 255));
}

// A PNG whose header declares an RGBA image of width x height, with a
// damaged data chunk: its size is read without decoding, its decode fails.
void write_declared_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  std::string header;
  for (const std::uint32_t value : {width, height}) {
    // PNG stores these numbers with the highest byte first: 16384 is 00 00 40 00.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((value >> shift) & 0xff);
  }
  // The length is given because the literal contains zero bytes, and a plain conversion to
  // std::string would stop at the first of them. With the two sizes before it, the header chunk
  // has its full 13 bytes.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << test::png_chunk("IHDR", header)
                                        << test::png_chunk("IDAT", "not deflate") << test::png_chunk("IEND", "");
}

TEST(CompositorPreviewRoute, DecodedSourcesAreAdmittedByTheirDeclaredSizeAtTheCapAndOnePast) {
  CompositorService service;
  // Two sources of 16,384 x 21,845 RGBA pixels and one of 16,384 x 21,846
  // are exactly the cap; one more pixel passes it.
  const auto declared = [&](const char* name, std::uint32_t width, std::uint32_t height) {
    // The file itself is tiny however large the picture it declares, so the test can reach
    // gigabytes on paper without writing them. It must be approved, or its layer would be left out
    // and its size not counted.
    write_declared_png(service.files / name, width, height);
    return service.approved(service.files / name);
  };
  // At 4 bytes a pixel, one row of 16,384 pixels takes 65,536 bytes. The three pictures have
  // 21,845 + 21,845 + 21,846 = 65,536 rows between them, so together they need exactly 2^32 bytes,
  // or 4 GiB.
  const fs::path first = declared("first.png", 16384, 21845);
  const fs::path second = declared("second.png", 16384, 21845);
  const fs::path taller = declared("taller.png", 16384, 21846);
  const fs::path pixel = declared("pixel.png", 1, 1);
  // There are four layers from the start, but "d" has no source until the pixel is added. The
  // layers thus stay the same between the two drafts and just the sources differ.
  const Json layers =
      Json::array({draft_image_layer("a"), draft_image_layer("b"), draft_image_layer("c"), draft_image_layer("d")});
  Json sources{{"a", {{"kind", "linked"}, {"path", first.string()}}},
               {"b", {{"kind", "linked"}, {"path", second.string()}}},
               {"c", {{"kind", "linked"}, {"path", taller.string()}}}};
  // At the cap the sources are read, and the damaged files fail as a decode.
  const auto at_cap = service.preview_of_huge_sources(draft_state(64, 64, layers, sources));
  ASSERT_EQ(at_cap.status, 422) << at_cap.body.dump();
  EXPECT_EQ(at_cap.body["code"], "compositor_preview_failed");
  // The draft fails either way, since the files cannot be decoded. What matters is that the
  // message is not the one about the cap, which shows that admission let it through.
  EXPECT_EQ(at_cap.body["detail"].get<std::string>().find("decoded source images"), std::string::npos);

  // The single pixel adds 4 bytes to the 4 GiB. In the message the need is rounded up to whole
  // megabytes, so this small excess already reads as 4,097.
  sources["d"] = {{"kind", "linked"}, {"path", pixel.string()}};
  const auto past = service.preview_of_huge_sources(draft_state(64, 64, layers, sources));
  ASSERT_EQ(past.status, 422) << past.body.dump();
  EXPECT_EQ(past.body["code"], "compositor_preview_failed");
  EXPECT_EQ(past.body["detail"],
            "Automatic Compositor preview needs 4,097 MB for its decoded source images, above the safe 4,096 MB for "
            "one preview. The preview was not rendered. Hide layers or use smaller source images.");
  EXPECT_EQ(past.body["source_bytes"], (4LL << 30) + 4);
  EXPECT_EQ(past.body["max_source_bytes"], 4LL << 30);

  // A file used by two layers counts once.
  const Json shared{{"a", {{"kind", "linked"}, {"path", taller.string()}}},
                    {"b", {{"kind", "linked"}, {"path", taller.string()}}},
                    {"c", {{"kind", "linked"}, {"path", first.string()}}},
                    {"d", {{"kind", "linked"}, {"path", second.string()}}}};
  // The tall picture is used by two layers. Counted twice it would push the total some 1.4 GB past
  // the cap; counted once, the three files are exactly at the cap again, and the failure is once
  // more about decoding.
  const auto once = service.preview_of_huge_sources(draft_state(64, 64, layers, shared));
  EXPECT_EQ(once.status, 422);
  EXPECT_EQ(once.body["detail"].get<std::string>().find("decoded source images"), std::string::npos)
      << once.body.dump();
  EXPECT_TRUE(service.preview_files().empty());
}

TEST(CompositorPreviewRoute, ATextLayersTileIsMeasuredBeforeItIsDrawn) {
  CompositorService service;
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "line\n";
  const Json text_layer{{"layer_id", "t"}, {"kind", "text"}, {"text", {{"content", "short"}, {"font_size", 0.5}}}};
  // The connected text is the one measured: 3,000 lines of 614 pixels.
  Json state = draft_state(1024, 1024, Json::array({text_layer}));
  // The layer's own content is the single word "short", which would pass. A refusal therefore
  // shows that the connected text is what was measured.
  state["text_inputs"] = {{"t", {{"text", lines}}}};
  const auto refused = service.preview(state);
  ASSERT_EQ(refused.status, 422) << refused.body.dump();
  EXPECT_EQ(refused.body["code"], "compositor_preview_failed");
  const std::string detail = refused.body["detail"];
  EXPECT_TRUE(detail.starts_with("Automatic Compositor preview needs ")) << detail;
  EXPECT_NE(detail.find(" MB for the text of layer t, above the safe 1,024 MB for one text layer. The preview was not "
                        "rendered. Shorten its text or reduce its font size."),
            std::string::npos)
      << detail;
  EXPECT_EQ(refused.body["layer_id"], "t");
  // The default wrap width of 0.65 gives 0.65 x 1024 = 665.6, rounded up to 666. At 614 x 3,000 =
  // 1,842,000 rows and 4 bytes a pixel, the tile would take about 4.9 billion bytes, far above the
  // limit of 1,024 MB.
  EXPECT_EQ(refused.body["tile_width"], 666);
  // A lower bound and not an exact height: the text ends with a line break, and rounding can add
  // rows as well.
  EXPECT_GE(refused.body["tile_height"].get<std::int64_t>(), 614 * 3000);
  EXPECT_TRUE(service.preview_files().empty());

  // Hidden, it is neither measured nor drawn; its own short text renders.
  Json hidden = state;
  // The long connected text is still in the state; just the visibility differs from the refused
  // draft.
  hidden["layers"][0]["visible"] = false;
  EXPECT_EQ(service.preview(hidden).status, 200);
  EXPECT_EQ(service.preview(draft_state(1024, 1024, Json::array({text_layer}))).status, 200);
}

TEST(CompositorPreviewRoute, ALongRenderStopsWhenItsClientLeaves) {
  CompositorService service;
  const std::string body = core::to_compact_json(Json{{"state", long_glow_draft(1)}, {"session_id", SESSION}});
  // The request is written by hand on a plain socket, so that the test can hang up while the
  // answer is still being made. A client library would wait for its response.
  const std::string request =
      "POST /api/compositor/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address have to be in network byte order.
  address.sin_port = htons(static_cast<std::uint16_t>(service.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return, where a SIGPIPE
  // would end the whole test process. The count shows that the entire body was sent; otherwise the
  // service would still be waiting for the rest.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Closing earlier could end the request before it reached the renderer, and the test would then
  // say nothing about stopping a render.
  ASSERT_TRUE(eventually(rendering));
  ::close(fd);
  // Had it rendered to the end, its file would be there once it left.
  ASSERT_TRUE(eventually([] { return !rendering(); }));
  EXPECT_TRUE(service.preview_files().empty());
}

TEST(CompositorPreviewRoute, ANewerDraftStopsTheSessionsOlderOneAndNoDraftWaitsForALongOne) {
  CompositorService service;
  // Atomic because the main thread reads it while the render thread may be setting it.
  // `long_answer` has no such protection and is read after the join.
  std::atomic<bool> long_done{false};
  test::JsonAnswer long_answer;
  std::thread long_render([&] {
    long_answer = service.preview(long_glow_draft(2));
    long_done = true;
  });
  ASSERT_TRUE(eventually(rendering));

  // Another editor's small draft is answered while the long one renders.
  const auto other =
      service.post("/api/compositor/preview", {{"state", draft_state(64, 64)}, {"session_id", OTHER_SESSION}});
  EXPECT_EQ(other.status, 200) << other.body.dump();
  // Read after the small draft has been answered: the long one is still unfinished, so the small
  // one cannot have waited for it. The next line confirms that the render is really going on and
  // has not failed early.
  EXPECT_FALSE(long_done.load());
  EXPECT_TRUE(rendering());

  // The session's next draft replaces its long one, which stops unwritten.
  const auto newer = service.preview(draft_state(64, 64, Json::array(), Json::object()));
  EXPECT_EQ(newer.status, 200) << newer.body.dump();
  // The superseded request still gets an answer, so its thread ends and can be joined before its
  // result is read.
  long_render.join();
  EXPECT_EQ(long_answer.status, 409) << long_answer.body.dump();
  EXPECT_EQ(long_answer.body["code"], "compositor_preview_superseded");
  EXPECT_EQ(long_answer.body["detail"], "A newer preview of this draft replaced this one.");
  // One file for the other session and one for the newer draft. The stopped render has written
  // none.
  EXPECT_EQ(service.preview_files().size(), 2u);
}

TEST(CompositorPreviewRoute, ReleasingASessionStopsItsRenderBeforeDeletingItsFiles) {
  CompositorService service;
  // A finished draft gives the release something to delete. It is the single file counted below,
  // since the long draft is stopped before it has one.
  ASSERT_EQ(service.preview(draft_state(64, 64)).status, 200);
  test::JsonAnswer long_answer;
  std::thread long_render([&] { long_answer = service.preview(long_glow_draft(3)); });
  ASSERT_TRUE(eventually(rendering));
  const auto released = service.post("/api/compositor/preview/release", {{"session_id", SESSION}});
  // The join comes before the checks, both because the thread writes `long_answer` and because a
  // failing ASSERT must not leave a thread running.
  long_render.join();
  EXPECT_EQ(released.body, Json({{"released", 1}}));
  // The status is the same 409 a newer draft causes; the wording of the detail tells the two
  // reasons apart.
  EXPECT_EQ(long_answer.status, 409) << long_answer.body.dump();
  EXPECT_EQ(long_answer.body["detail"], "The preview session was released.");
  EXPECT_TRUE(service.preview_files().empty());
}

TEST(CompositorPreviewRoute, StoppingTheServiceStopsARenderInProgress) {
  CompositorService service;
  test::JsonAnswer long_answer;
  std::thread long_render([&] { long_answer = service.preview(long_glow_draft(4)); });
  ASSERT_TRUE(eventually(rendering));
  // What SIGTERM does first: the server stops, joining its request threads.
  service.http->stop();
  long_render.join();
  // After the stop no render may be left inside the gate, as it would go on using a service that
  // is about to be destroyed.
  EXPECT_FALSE(rendering());
  // The waiting client gets a proper answer with its own code, and not a broken connection.
  EXPECT_EQ(long_answer.status, 503) << long_answer.body.dump();
  EXPECT_EQ(long_answer.body["code"], "compositor_preview_stopped");
  EXPECT_TRUE(service.preview_files().empty());
}

TEST(CompositorTextPreviewRoute, TileMatchesTheRendererAndNamesItsFace) {
  CompositorService service;
  const Json body{{"text",
                   {{"content", "Hello tiles"},
                    {"font_family", "DejaVu Sans"},
                    {"weight", 700},
                    {"font_size", 0.1},
                    {"line_height", 1.5}}},
                  {"width", 800},
                  {"height", 400}};
  const auto answer = service.post("/api/compositor/text-preview", body);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const std::string url = answer.body["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix "data:image/png;base64," is 22 characters long; the encoded picture starts right
  // after it.
  const std::string png = core::base64_decode_lenient(url.substr(22));
  const cv::Mat tile =
      tessary::image_io::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(tile.channels(), 4);
  // The sizes in the answer must be those of the actual picture, since the editor places the tile
  // by them.
  EXPECT_EQ(tile.cols, answer.body["width"]);
  EXPECT_EQ(tile.rows, answer.body["height"]);
  EXPECT_EQ(answer.body["width"], 520);  // 0.65 of the canvas
  const Json& font = answer.body["font"];
  EXPECT_EQ(font["family"], "DejaVu Sans");
  EXPECT_EQ(font["weight"], 700);
  EXPECT_EQ(font["italic"], false);
  // The font size is a fraction of the canvas height: 0.1 x 400 = 40. The line advance is that
  // times the line height: 40 x 1.5 = 60.
  EXPECT_EQ(font["size"], 40);
  EXPECT_EQ(font["line_advance"], 60);
  EXPECT_GT(font["ascent"].get<double>(), 30);
  EXPECT_EQ(service.post("/api/compositor/text-preview", body).body, answer.body);  // from the cache

  const std::string face_url = font["face_url"];
  auto client = test::loopback_client(service.port);
  const test::HttpAnswer face = test::answer_of(client.Get(face_url));
  ASSERT_EQ(face.status, 200);
  EXPECT_EQ(face.header("Content-Type"), "font/woff");
  EXPECT_EQ(face.header("Cache-Control"), "private, max-age=86400");
  // A WOFF file begins with a header of 44 bytes, so the bytes read below are sure to exist.
  ASSERT_GE(face.body.size(), 44u);
  EXPECT_EQ(face.body.substr(0, 4), "wOFF");
  // Bytes 8 to 11 of the header hold the length of the whole file, highest byte first. The casts
  // through unsigned char keep bytes above 127 from turning negative and spoiling the sum. A match
  // with the body shows that nothing was cut off.
  const auto declared = (static_cast<std::uint32_t>(static_cast<unsigned char>(face.body[8])) << 24) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(face.body[9])) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(face.body[10])) << 8) |
                        static_cast<unsigned char>(face.body[11]);
  EXPECT_EQ(declared, face.body.size());

  // A well-formed key that no tile has named, a known key without its extension, a path that tries
  // to leave the folder, and a key in upper case. The answers are the same, so nothing shows which
  // part was wrong. The key is the 64 characters after the 26 of the route.
  for (const std::string& path :
       std::vector<std::string>{"/api/compositor/font-face/" + std::string(64, 'a') + ".woff",
                                "/api/compositor/font-face/" + face_url.substr(26, 64),
                                "/api/compositor/font-face/..%2F..%2Fetc%2Fpasswd.woff",
                                "/api/compositor/font-face/" + std::string(64, 'A') + ".woff"}) {
    SCOPED_TRACE(path);
    const test::HttpAnswer missing = test::answer_of(client.Get(path));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Font face unavailable"})");
  }
  const auto fonts = service.get("/api/compositor/fonts");
  ASSERT_EQ(fonts.status, 200);
  ASSERT_FALSE(fonts.body["fonts"].empty());
  // The fallback must be an entry of the list itself, here the first one, so an editor can select
  // it directly.
  EXPECT_EQ(fonts.body["fallback"], fonts.body["fonts"][0]);
}

TEST(CompositorTextPreviewRoute, RefusesEveryMalformedRequestWithAPlainDetail) {
  CompositorService service;
  const Json text{{"content", "Hi"}};
  struct Case {
    const char* label;
    Json body;
    const char* detail;
  };
  // The limit has two parts. 8192 x 2049 is one row past 16,777,216 pixels, while 8193 x 1 has few
  // pixels but too long an edge. In the case of the huge integers the product would not fit in 64
  // bits, and it must still be refused as too large. 2,000 line breaks pass the length check and
  // fail on the height of the tile they would need.
  const std::vector<Case> cases = {
      {"extra key", {{"text", text}, {"width", 100}, {"height", 100}, {"more", 1}}, "Invalid text preview request"},
      {"missing key", {{"text", text}, {"width", 100}}, "Invalid text preview request"},
      {"text not an object", {{"text", "Hi"}, {"width", 100}, {"height", 100}}, "Invalid text preview request"},
      {"float width", {{"text", text}, {"width", 10.0}, {"height", 100}}, "Text preview dimensions must be integers"},
      {"boolean height",
       {{"text", text}, {"width", 100}, {"height", true}},
       "Text preview dimensions must be integers"},
      {"text width", {{"text", text}, {"width", "100"}, {"height", 100}}, "Text preview dimensions must be integers"},
      {"8192 x 2049",
       {{"text", text}, {"width", 8192}, {"height", 2049}},
       "Text preview dimensions exceed the local preview limit"},
      {"8193 wide",
       {{"text", text}, {"width", 8193}, {"height", 1}},
       "Text preview dimensions exceed the local preview limit"},
      {"zero",
       {{"text", text}, {"width", 0}, {"height", 100}},
       "Text preview dimensions exceed the local preview limit"},
      {"huge integer",
       {{"text", text}, {"width", 9223372036854775807LL}, {"height", 9223372036854775807LL}},
       "Text preview dimensions exceed the local preview limit"},
      {"16385 characters",
       {{"text", {{"content", std::string(16385, 'x')}}}, {"width", 100}, {"height", 100}},
       "Text preview content is too large"},
      {"many lines",
       {{"text", {{"content", std::string(2000, '\n')}, {"font_size", 0.5}}}, {"width", 100}, {"height", 100}},
       "Text preview output exceeds the local preview limit"},
      {"bad settings",
       {{"text", {{"weight", 50}}}, {"width", 100}, {"height", 100}},
       "Layer text weight must be between 100 and 900"},
      {"unknown setting", {{"text", {{"shadow", 1}}}, {"width", 100}, {"height", 100}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = service.post("/api/compositor/text-preview", c.body);
    EXPECT_EQ(answer.status, 422) << answer.body.dump();
    ASSERT_TRUE(answer.body.is_object());
    ASSERT_TRUE(answer.body.contains("detail"));
    // This route answers with a detail alone, unlike the preview route, whose refusals also carry
    // a code.
    EXPECT_FALSE(answer.body.contains("code"));
    // The case with an unknown setting has no expected text: it must be refused with some detail,
    // but the wording is left open.
    if (c.detail != nullptr) {
      EXPECT_EQ(answer.body["detail"], c.detail);
    }
  }
  // 16,384 characters are still a tile.
  const auto longest =
      service.post("/api/compositor/text-preview",
                   {{"text", {{"content", std::string(16384, 'x')}, {"wrap_mode", "anywhere"}, {"font_size", 0.01}}},
                    {"width", 2000},
                    {"height", 2000}});
  // The answer holds a whole picture as text, so a failure message shows just its first 300
  // characters.
  EXPECT_EQ(longest.status, 200) << longest.body.dump().substr(0, 300);
}

TEST(CompositorTextTiles, CachesAreBoundedByBytesAndTheBuiltInFaceHasNoUrl) {
  // Room for either DejaVu face, not for both.
  const std::string sans_path = test::installed_font("DejaVuSans.ttf").string();
  const std::string bold_path = test::installed_font("DejaVuSans-Bold.ttf").string();
  // One byte more than the larger of the two files: either fits alone, both together do not.
  // Measuring the installed files keeps this true whichever version of the font is present.
  const std::size_t budget =
      std::max(creative::woff_font_file(sans_path)->size(), creative::woff_font_file(bold_path)->size()) + 1;
  // 64 entries are far more than the test adds, so it is the limit on bytes that pushes a face
  // out.
  FontFaceCache faces(64, budget);
  EXPECT_FALSE(faces.font_face_url(creative::TextFont("", 20)));
  const auto sans = faces.font_face_url(creative::TextFont(sans_path, 20));
  ASSERT_TRUE(sans);
  const auto bold = faces.font_face_url(creative::TextFont(bold_path, 20));
  ASSERT_TRUE(bold);
  EXPECT_NE(*sans, *bold);
  EXPECT_LE(faces.bytes(), budget);
  // Adding the bold face must have removed the older one, not refused the new one; the two lookups
  // below show which is left.
  EXPECT_EQ(faces.size(), 1u);
  EXPECT_FALSE(faces.find(sans->substr(26, 64)));  // the older face left
  EXPECT_TRUE(faces.find(bold->substr(26, 64)));
  test::TempDir dir("faces");
  std::ofstream(dir.path() / "junk.ttf") << "not a font";
  // A file that cannot be turned into a web font gives no URL. It is not an error, because the
  // tile itself can still be shown.
  EXPECT_FALSE(faces.font_face_url(creative::TextFont((dir.path() / "junk.ttf").string(), 20)));

  TextTileCache tiles(faces, 64, 40'000);
  // The size is taken after each tile and the largest value kept, so going over the budget in the
  // middle would be noticed even if a later tile brought it down again.
  std::size_t most = 0;
  for (int i = 0; i < 12; ++i) {
    tiles.render_text_tile(Json{
        {"text", {{"content", "tile " + std::to_string(i)}, {"font_size", 0.2}}}, {"width", 600}, {"height", 300}});
    most = std::max(most, tiles.bytes());
  }
  EXPECT_LE(most, 40'000u);
  EXPECT_GE(tiles.size(), 1u);
  // Twelve tiles are well under the 64 entries allowed, so fewer than twelve left means some were
  // dropped for their bytes. At least one left means that tiles are kept at all.
  EXPECT_LT(tiles.size(), 12u);
}

}  // namespace
}  // namespace tessary::server
