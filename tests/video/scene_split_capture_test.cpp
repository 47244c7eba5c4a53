// Scene Split watched through its OpenCV calls: the handler decodes the
// analysis render of a 2 s, 24 fps, 320 x 180 lossless fixture with one
// capture on FFmpeg's backend, in software, 48 frames shrunk to 64 x 36, and
// releases the capture; the observer refuses a 49th frame, a second capture,
// other pixels and a render outside its fixture root.
#include <filesystem>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_shapes.hpp"
#include "media/clip.hpp"
#include "media/media_process.hpp"
#include "scene_split_observer.hpp"
#include "support/graph_run_support.hpp"
#include "support/logged_media_tools.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/core_video_nodes.hpp"
#include "video/scene_nodes.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using test::params_of;
using test::SceneSplitObserver;

class SceneSplitCapture : public ::testing::Test {
 protected:
  executor::testing::TestServices stores;
  test::LoggedMediaTools tools{stores.temp / "tools"};
  std::unique_ptr<executor::testing::RecordingContext> run;

  executor::NodeContext context(const std::string& node_id) {
    if (!run) run = std::make_unique<executor::testing::RecordingContext>(stores.services(true));
    executor::NodeContext::Setup setup;
    setup.job_context = run.get();
    setup.item = executor::EventItem{.node_id = node_id, .index = 0, .count = 1};
    setup.resolve_tool = [this](std::string_view name, std::string_view) { return tools.path_of(name); };
    return executor::NodeContext(std::move(setup));
  }

  // A lossless testsrc2 clip with a tone, imported as the video input does.
  media::Clip lossless_clip(const std::string& name, const std::string& size, int seconds) {
    const fs::path path = stores.temp / (name + ".mkv");
    test::write_lossless_clip(path, size, seconds);
    executor::NodeContext node = context("input");
    const Value out = video_input_handler(node, params_of({{"path", path.string()}}), {});
    return media::Clip::from_value(core::list_items(*out.as_mapping().find("video"))->at(0));
  }

  Value split(const media::Clip& clip) {
    Mapping inputs;
    inputs.set("video", clip.to_value());
    executor::NodeContext node = context("scenes");
    return video_scene_split_handler(node, params_of({{"detector", "content"}, {"threshold", 27}}), inputs);
  }

  std::string split_failure(const media::Clip& clip) {
    return test::outcome_of([&] { split(clip); }).message;
  }
};

TEST_F(SceneSplitCapture, DecodesTheFixtureRenderOnceInSoftwareAndReleasesIt) {
  const media::Clip clip = lossless_clip("fixture", "320x180", 2);
  SceneSplitObserver observer(stores.temp.path());
  Value scenes;
  {
    video::internal::ScopedSceneSplitCalls watched(observer);
    scenes = split(clip);
  }
  ASSERT_EQ(observer.captures.size(), 1u);
  const SceneSplitObserver::Capture& capture = observer.captures.front();
  EXPECT_TRUE(capture.opened);
  EXPECT_EQ(capture.backend, "FFMPEG");
  EXPECT_EQ(capture.reported_frames, 48);
  EXPECT_EQ(capture.reported_hw_acceleration, cv::VIDEO_ACCELERATION_NONE);
  EXPECT_TRUE(*capture.released);
  // The analysis render, inside the profile's cache.
  EXPECT_EQ(*capture.path.begin(), "profile");
  EXPECT_EQ(observer.frame_sha256.size(), 48u);
  EXPECT_EQ(observer.all_frames.size(), 48u * 180 * 320 * 3);
  // testsrc2 moves in every frame: 48 different pictures were decoded.
  EXPECT_EQ(std::set<std::string>(observer.frame_sha256.begin(), observer.frame_sha256.end()).size(), 48u);

  const auto* list = core::list_items(scenes);
  ASSERT_FALSE(list->empty());
  Rational total(0);
  for (const Value& scene : *list) total += media::Clip::from_value(scene).duration_seconds();
  EXPECT_EQ(total, Rational(48, 24));

  // Out of its scope the handler makes the real calls again.
  split(clip);
  EXPECT_EQ(observer.captures.size(), 1u);
  EXPECT_EQ(observer.frame_sha256.size(), 48u);
}

TEST_F(SceneSplitCapture, RefusesMoreFramesOtherPixelsASecondCaptureAndAnEscape) {
  const media::Clip fixture = lossless_clip("fixture", "320x180", 2);
  {
    // A second capture within one observation.
    SceneSplitObserver observer(stores.temp.path());
    video::internal::ScopedSceneSplitCalls watched(observer);
    split(fixture);
    EXPECT_EQ(split_failure(fixture), "OpenCV Scene Split opened a second capture");
    EXPECT_EQ(observer.captures.size(), 1u);
  }
  struct Case {
    const char* name;
    std::string size;
    int seconds;
    fs::path root;
    const char* message;
    std::size_t frames;  // decoded before the refusal
  };
  const fs::path elsewhere = stores.temp / "elsewhere";
  fs::create_directories(elsewhere);
  for (const Case& c : std::vector<Case>{
           {"longer", "320x180", 3, stores.temp.path(), "OpenCV Scene Split exceeded the fixed frame fixture", 48},
           {"smaller", "160x90", 2, stores.temp.path(), "OpenCV Scene Split decoded pixels or resize call differs", 0},
           {"escaped", "320x180", 2, elsewhere, "OpenCV capture resolved input escaped isolation", 0}}) {
    SCOPED_TRACE(c.name);
    const media::Clip clip = lossless_clip(c.name, c.size, c.seconds);
    SceneSplitObserver observer(c.root);
    {
      video::internal::ScopedSceneSplitCalls watched(observer);
      EXPECT_EQ(split_failure(clip), c.message);
    }
    EXPECT_EQ(observer.frame_sha256.size(), c.frames);
    // Whatever was refused, a capture that was opened is released.
    for (const auto& capture : observer.captures) EXPECT_TRUE(*capture.released);
  }
}

}  // namespace
}  // namespace tessary::video
