// The fal video nodes end to end on the real service: fal's queue, storage
// and media host answer from an HTTPS fake under the real host names
// (AppOptions::endpoints), the key in the service's environment. The
// unified Text and Image to Video nodes and FAL Video Upscale each submit
// once, store the result in the provider video store and spend their price
// once; a model of the fal execution profiles with a reviewed text route
// (the packaged documents have none, so the service reads a copy that adds
// one) is sent its profile's endpoint and arguments; a cancel before fal has
// the request sends and spends nothing; an answer without a video fails the
// item with its spend kept.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/digest.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/fal_3d_fake.hpp"
#include "support/fal_cancelled_run.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/paid_node_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace fal_video_runs_test {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

// Every run shares the same workflow id and name, so two runs in one test differ only in their
// nodes and edges. Each inner pair starts with a string key, which makes the JSON library build an
// object here rather than an array of arrays.
Json graph_of(const Json& nodes, const Json& edges) {
  return Json{{"schema_version", 1}, {"id", "wf-fal-video"}, {"name", "Clips"}, {"nodes", nodes}, {"edges", edges}};
}

// Counts over all frames of a run. A frame without a "kind" member reads as an empty string, so it
// is passed over instead of throwing.
long count_kind(const std::vector<test::Frame>& frames, const std::string& kind) {
  return std::count_if(frames.begin(), frames.end(),
                       [&](const test::Frame& frame) { return frame.data.value("kind", "") == kind; });
}

// A copy of the packaged documents under `root` whose fal execution
// profiles add "clip-four", a video model with a reviewed text route.
fs::path resources_with_profile_video(const fs::path& root) {
  const fs::path packaged = fs::path(tessary::test::source_root()) / "web";
  fs::create_directories(root / "web");
  // The walk is one level deep, and `copy_file` throws on a subdirectory or on a target that
  // already exists. The packaged folder must therefore hold plain files only, and `root` must be
  // fresh.
  for (const auto& entry : fs::directory_iterator(packaged)) {
    fs::copy_file(entry.path(), root / "web" / entry.path().filename());
  }
  Json profiles = Json::parse(test::slurp(packaged / "fal-expanded-execution-profiles.json"));
  // The tiers pair by position with the prices in billionths of a dollar: 720p costs 250000000, or
  // $0.25, and 1080p costs 500000000, or $0.50. The profile test picks 1080p against the 720p
  // default, so its expected price of 0.5 shows that the chosen tier was billed.
  profiles["models"]["clip-four"] = Json::parse(R"({"label": "Clip Four", "routes": {
    "text_to_video": {"endpoint": "fal-ai/clip-four/text-to-video",
      "input": {"properties": {
        "prompt": {"type": "string", "minLength": 1},
        "resolution": {"type": "string", "enum": ["720p", "1080p"], "default": "720p"},
        "camera": {"type": "string", "enum": ["still", "dolly"], "default": "still"},
        "generate_audio": {"type": "boolean", "default": true}},
        "required": ["prompt"]},
      "batch_one": {"task": "text_to_video", "operation_id": "fal_clip_four_text_v1", "operation_schema_version": 1,
        "defaults": {}, "constants": {}, "private_fields": ["prompt"], "auxiliary_settings": {},
        "media": {"minimum_images": 0, "maximum_images": 0, "content_types": ["image/png"]},
        "media_bindings": [],
        "billing": {"kind": "output_quality_tier", "setting": "resolution", "tiers": ["720p", "1080p"],
                    "nano_usd_per_output": [250000000, 500000000]}}}}})");
  // Overwrites the copy made above, while the profiles were parsed from the packaged file, so the
  // source tree stays unchanged.
  test::spit(root / "web" / "fal-expanded-execution-profiles.json", profiles.dump(2));
  return root;
}

class FalVideoRuns : public ::testing::Test {
 protected:
  FalVideoRuns()
      : environment({"FAL_KEY"}),
        authority(dir.path()),
        fal(authority, {"bytedance/seedance-2.5/text-to-video", "bytedance/seedance-2.5/image-to-video",
                        "fal-ai/video-upscaler", "fal-ai/clip-four/text-to-video"}),
        service("fal-video-runs", [this](AppOptions& options) {
          // The fake and the temporary folder are built before `service`, so both can be used here
          // whenever the service asks for its options.
          options.endpoints = fal.fake.endpoints();
          options.resource_root = resources_with_profile_video(dir.path() / "resources");
        }) {
    environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
    test::write_mp4(dir.path() / "result.mp4");
    // The same bytes are served by the media host, hashed by `stored_result()` and compared with
    // the stored file, so one string ties the three together.
    video = test::slurp(dir.path() / "result.mp4");
    // The default answer is a good one. A test that wants a bad answer replaces `fal.result`
    // before it starts the run.
    fal.result = R"({"video":{"url":"https://v3.fal.media/media/result.mp4"}})";
    fal.on_media = [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(video, "video/mp4");
    };
  }

  // Each call overwrites `price` with the amount admitted for that run, so checks against it must
  // come before the next `run`.
  std::vector<test::Frame> run(const Json& graph, const std::string& target) {
    auto frames = jobs.run_to(graph, target);
    price = jobs.admitted_usd;
    return frames;
  }

  Json text_to_video() {
    return graph_of(Json::array({graph_node("p", "prompt", {{"text", "a harbour at dawn"}}),
                                 graph_node("gen", "text_to_video",
                                            {{"provider", "seedance"}, {"model", "seedance-2.5"}, {"duration", 8.6}})}),
                    Json::array({graph_edge("p", "gen", "prompt", "text")}));
  }

  // The store is addressed by content: a digest starting "ab12" gives ab/12/, then the full digest
  // with .mp4. The path depends only on the bytes, so runs that return the same video share one
  // file.
  fs::path stored_result() const {
    const std::string digest = core::sha256_hex(video);
    return service.app->state().paths->cache / "video" / "providers" / digest.substr(0, 2) / digest.substr(2, 2) /
           (digest + ".mp4");
  }

  // Members are built in this order and destroyed in reverse. `authority` needs the path of `dir`,
  // `fal` needs `authority`, `service` needs `fal` and `dir`, and `jobs` needs `service`, so
  // reordering them would hand out objects not yet built.
  test::ScopedEnvironment environment;
  test::TempDir dir{"fal-video-runs-ca"};
  test::TestAuthority authority;
  test::Fal3dFake fal;
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
  std::string video;
  // Stays at -1 until `run` sets it, so it can't be mistaken for a price of zero.
  double price = -1;
};

TEST_F(FalVideoRuns, UnifiedGeneratorsAndTheUpscaleSubmitOnceStoreTheVideoAndSpendOnce) {
  const auto frames = run(text_to_video(), "gen");
  // Stops the test here, because calling `back()` on an empty vector is undefined. The size
  // assertions before indexing `submitted` serve the same purpose.
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().event, "done") << frames.back().data.dump();
  // 8.6 s priced as it is, sent as 8.
  EXPECT_NEAR(price, 8.6 * 0.4730, 1e-9);
  ASSERT_EQ(fal.submitted.size(), 1u);
  EXPECT_EQ(fal.submitted[0].endpoint, "bytedance/seedance-2.5/text-to-video");
  // The duration travels as a string and is cut, not rounded, since 8.6 would round to 9. The
  // price still covers the full 8.6 s: 4.0678 rather than the 3.784 that 8 s would cost.
  EXPECT_EQ(Json::parse(fal.submitted[0].body)["duration"], "8");
  EXPECT_EQ(Json::parse(fal.submitted[0].body)["prompt"], "a harbour at dawn");
  EXPECT_EQ(count_kind(frames, "submitted"), 1);
  EXPECT_GE(count_kind(frames, "progress"), 3);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_EQ(test::slurp(stored_result()), video);

  // Image to Video through the unified node, its start image uploaded first.
  const std::string start = jobs.fixture("start.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(30, 60, 90)));
  const auto image_frames =
      run(graph_of(
              Json::array({graph_node("src", "image_source", {{"path", start}}),
                           graph_node("p", "prompt", {{"text", "waves"}}),
                           graph_node("gen", "image_to_video", {{"provider", "seedance"}, {"model", "seedance-2.5"}})}),
              Json::array({graph_edge("src", "gen", "image", "image"), graph_edge("p", "gen", "prompt", "text")})),
          "gen");
  ASSERT_FALSE(image_frames.empty());
  ASSERT_EQ(image_frames.back().event, "done") << image_frames.back().data.dump();
  // `submitted` keeps growing across the runs of a test, so this run's request is the second
  // entry.
  ASSERT_EQ(fal.submitted.size(), 2u);
  // The request carries the hosted address of the uploaded image, not the local path given to the
  // source node.
  EXPECT_EQ(Json::parse(fal.submitted[1].body)["image_url"], "https://v3.fal.media/files/in-1.png");
  EXPECT_EQ(count_kind(image_frames, "submitted"), 1);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);

  // The upscale of a linked clip.
  const fs::path clip = dir.path() / "source.mp4";
  test::write_mp4(clip);
  // This clip is written straight into the temporary folder rather than through `jobs.fixture`, so
  // its path is authorized by hand before the graph names it.
  service.app->state().source_trust->authorize({clip});
  const auto upscaled =
      run(graph_of(Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                graph_node("up", "video_fal_upscale", {{"output_megapixels", 12.5}})}),
                   Json::array({graph_edge("in", "up", "video", "video")})),
          "up");
  ASSERT_FALSE(upscaled.empty());
  ASSERT_EQ(upscaled.back().event, "done") << upscaled.back().data.dump();
  EXPECT_DOUBLE_EQ(price, 0.01);
  ASSERT_EQ(fal.submitted.size(), 3u);
  EXPECT_EQ(fal.submitted[2].endpoint, "fal-ai/video-upscaler");
  // The record holds the spend of the latest run, not a total: the two generator runs before it
  // are not included.
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), 0.01);
}

TEST_F(FalVideoRuns, AProfileModelSendsItsRoutesArgumentsInOrderAndStoresTheVideo) {
  const auto graph = [](const std::string& prompt) {
    return graph_of(Json::array({graph_node("p", "prompt", {{"text", prompt}}),
                                 graph_node("gen", "text_to_video",
                                            {{"provider", "fal"}, {"model", "clip-four"}, {"resolution", "1080p"}})}),
                    Json::array({graph_edge("p", "gen", "prompt", "text")}));
  };
  // The blanks around the prompt are deliberate. The request is expected to carry the text without
  // them.
  const auto frames = run(graph("  a harbour at dawn "), "gen");
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().event, "done") << frames.back().data.dump();
  // Priced by the profile's billing rule at the chosen tier.
  EXPECT_DOUBLE_EQ(price, 0.5);
  ASSERT_EQ(fal.submitted.size(), 1u);
  EXPECT_EQ(fal.submitted[0].endpoint, "fal-ai/clip-four/text-to-video");
  // The schema's order; the defaults the schema gives are filled in.
  const Json arguments = Json::parse(fal.submitted[0].body);
  // Order matters in this comparison. Sorted names would start with "camera", so it passes only if
  // the schema's order survives into the request body and through parsing.
  EXPECT_EQ(test::member_names(arguments),
            (std::vector<std::string>{"prompt", "resolution", "camera", "generate_audio"}));
  EXPECT_EQ(arguments["prompt"], "a harbour at dawn");
  EXPECT_EQ(arguments["resolution"], "1080p");
  EXPECT_EQ(arguments["camera"], "still");
  EXPECT_EQ(count_kind(frames, "submitted"), 1);
  // The route takes no images, so nothing should have been uploaded.
  EXPECT_EQ(fal.uploads.load(), 0);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_EQ(test::slurp(stored_result()), video);
  EXPECT_NE(frames.back().data.dump().find("fal-text-to-video"), std::string::npos) << frames.back().data.dump();

  // fal answers without a video: the item fails and its spend stays.
  fal.result = R"({"video":{"file_name":"clip.mp4"}})";
  // The first run has already fetched its video, so the counter is compared with this snapshot
  // rather than with zero.
  const int media_before = fal.media_gets.load();
  const auto failed = run(graph("a harbour at dusk"), "gen");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.back().event, "done");
  EXPECT_NE(failed.back().data.dump().find("FAL result does not contain video.url"), std::string::npos)
      << failed.back().data.dump();
  EXPECT_EQ(fal.submitted.size(), 2u);
  // Fal had accepted the second request, so its $0.50 stays spent. The figure is for this run
  // alone; both together would be 1.0.
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), 0.5);
  EXPECT_EQ(fal.media_gets.load(), media_before);
}

TEST_F(FalVideoRuns, ACancelBeforeFalHasTheRequestSendsAndSpendsNothing) {
  const std::string start = jobs.fixture("start.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(30, 60, 90)));
  const Json graph = graph_of(
      Json::array({graph_node("src", "image_source", {{"path", start}}), graph_node("p", "prompt", {{"text", "waves"}}),
                   graph_node("gen", "image_to_video", {{"provider", "seedance"}, {"model", "seedance-2.5"}})}),
      Json::array({graph_edge("src", "gen", "image", "image"), graph_edge("p", "gen", "prompt", "text")}));
  // The hold is on the upload of the start image, which comes before the submit, so the cancel
  // lands while fal has no request. A text graph uploads nothing and would never reach this point.
  // The local `run` hides the fixture's method, so `price` is not set here.
  const auto run = test::run_cancelled_at(fal.upload_hold, service, jobs, graph, "gen");
  const auto& frames = run.frames;
  EXPECT_EQ(run.cancelled(), true) << run.cancel.body.dump();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "cancelled") << frames.back().data.dump();
  EXPECT_TRUE(fal.submitted.empty());
  // The default of 0.0 lets a record without a "spend_usd" member count as nothing spent.
  EXPECT_DOUBLE_EQ(jobs.record().value("spend_usd", 0.0), 0.0);
}

TEST_F(FalVideoRuns, AMalformedAnswerFailsTheItemWithItsSpendKept) {
  // The answer is well formed and uses HTTPS, but its host is not fal's media host, and that alone
  // must fail the item.
  fal.result = R"({"video":{"url":"https://elsewhere.example/clip.mp4"}})";
  const auto frames = run(text_to_video(), "gen");
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  EXPECT_NE(frames.back().data.dump().find("FAL returned a video outside its reviewed HTTPS delivery origin."),
            std::string::npos)
      << frames.back().data.dump();
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_EQ(fal.submitted.size(), 1u);
  // Each test gets a new fixture, so zero means that the media host was never asked for a file:
  // the address is refused before any download from it.
  EXPECT_EQ(fal.media_gets.load(), 0);
}

}  // namespace fal_video_runs_test
}  // namespace tessary::server
