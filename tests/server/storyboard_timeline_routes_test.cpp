#include "server/storyboard_timeline_routes.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "creative/timeline_jobs.hpp"
#include "media/media_process_owner.hpp"
#include "settings/config_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/json_http.hpp"
#include "support/logged_media_tools.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

Json board(int frames = 1, double duration = 0.5) {
  Json list = Json::array();
  for (int i = 0; i < frames; ++i) list.push_back({{"frame_id", "f" + std::to_string(i)}, {"duration", duration}});
  return {{"version", 5},
          {"canvas", {{"width", 320}, {"height", 180}}},
          {"layers", Json::array({Json{{"layer_id", "board"},
                                       {"kind", "storyboard"},
                                       {"storyboard", {{"fps", 24}, {"heading", "Pier"}, {"frames", list}}}}})}};
}

class StoryboardTimelineRoutes : public ::testing::Test {
 protected:
  test::AppOnLoopback service{"tessary-timeline-routes"};
  test::ScopedEnvironment environment{"KIV_FFMPEG_DIR"};
  fs::path out = service.dir / "out";
  test::LoggedMediaTools tools{service.dir / "tools"};

  void SetUp() override {
    service.app->state().config_store->patch(Json{{"default_output_dir", out.string()}});
    environment.set("KIV_FFMPEG_DIR", tools.folder().string());
  }
  creative::TimelineExportJobs& jobs() { return *service.app->state().storyboard_timeline_jobs; }
  // Encoders that wait before reading, so an export stays busy.
  void slow_encoder() {
    tools.write_wrapper("ffmpeg", "case \"$*\" in *pipe:0*) sleep 60;; esac\nexec '" +
                                      test::LoggedMediaTools::real("ffmpeg").string() + "' \"$@\"\n");
  }
  Json wait_until_done(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const test::JsonAnswer answer = service.get("/api/storyboard/timeline/" + id);
      EXPECT_EQ(answer.status, 200);
      if (answer.body["status"] != "rendering") return answer.body;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the export did not end";
    return Json();
  }
  void expect_nothing_left() {
    const fs::path previews = service.app->state().paths->previews;
    for (const auto& entry : fs::directory_iterator(previews)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".timeline-")) << entry.path();
    }
    EXPECT_FALSE(media::owned_media_work_active());
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
  }
};

TEST_F(StoryboardTimelineRoutes, RefusalsAnswerTheirDetail) {
  const fs::path data = service.app->state().paths->root;
  const fs::path clip = data / "clip.mp4";
  test::write_mp4(clip, {.width = 64, .height = 48, .rate = "25", .seconds = "1"});
  const auto with_source = [&](const Json& source) {
    Json state = board();
    state["sources"] = {{"storyboard.board.f0.image", source}};
    return Json{{"state", state}};
  };
  const Json video_shot = {{"kind", "linked"},
                           {"path", clip.string()},
                           {"video", {{"path", clip.string()}, {"poster_path", clip.string()}, {"out_point", 0.098}}}};
  Json two_layers = board();
  two_layers["layers"].push_back({{"layer_id", "other"}, {"kind", "image"}});
  const struct {
    std::string name;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"no state", Json::object(), 422, "Field required: state"},
      {"two layers", {{"state", two_layers}}, 422, "Choose a dedicated Storyboard to export"},
      {"fps 29", {{"state", board()}, {"fps", 29}}, 422, "Invalid export resolution or frame rate"},
      {"fps true", {{"state", board()}, {"fps", true}}, 422, "Invalid export resolution or frame rate"},
      {"fps 30.0", {{"state", board()}, {"fps", 30.0}}, 422, "Invalid export resolution or frame rate"},
      {"resolution 2160", {{"state", board()}, {"resolution", 2160}}, 422, "Invalid export resolution or frame rate"},
      {"25 frames", {{"state", board(25)}}, 422, "Storyboards allow 1 to 24 frames"},
      {"outside source", with_source({{"kind", "linked"}, {"path", "/etc/hostname"}}), 422,
       "A shot source is unavailable or unauthorized"},
      {"path not text", with_source({{"kind", "linked"}, {"path", 7}}), 422,
       "A shot source is unavailable or unauthorized"},
      {"short trim", with_source(video_shot), 422, "Invalid video trim or volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::JsonAnswer answer = service.post("/api/storyboard/timeline", c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.name != "25 frames") {
      EXPECT_EQ(answer.body["detail"], c.detail) << answer.body.dump();
    }
  }
  EXPECT_EQ(service.get("/api/storyboard/timeline/0123456789abcdef0123456789abcdef").status, 404);
  const test::JsonAnswer missing = service.post("/api/storyboard/timeline/nope/cancel", Json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Export not found");
}

TEST_F(StoryboardTimelineRoutes, AnExportIsPublishedAndOfferedThroughAProxy) {
  const test::JsonAnswer started =
      service.post("/api/storyboard/timeline", {{"state", board()}, {"resolution", 1280}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["status"], "rendering");
  EXPECT_EQ(started.body["progress"], 0);
  const Json done = wait_until_done(started.body["id"]);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["error"], nullptr);
  const fs::path published(done["path"].get<std::string>());
  EXPECT_EQ(published.parent_path(), fs::canonical(out));
  EXPECT_TRUE(published.filename().string().starts_with("Pier_Storyboard_")) << published;
  EXPECT_TRUE(fs::is_regular_file(published));
  auto client = test::loopback_client(service.port);
  const auto proxied = client.Get(done["url"].get<std::string>());
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status, 200);
  EXPECT_EQ(proxied->body, test::slurp(published));
}

TEST_F(StoryboardTimelineRoutes, ABusyExportRefusesASecondAndACancelLeavesNothing) {
  slow_encoder();
  const test::JsonAnswer started = service.post("/api/storyboard/timeline", {{"state", board(1, 30)}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::string id = started.body["id"];
  const test::JsonAnswer second = service.post("/api/storyboard/timeline", {{"state", board()}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["detail"], creative::TIMELINE_BUSY_MESSAGE);

  const test::JsonAnswer cancelled = service.post("/api/storyboard/timeline/" + id + "/cancel", Json::object());
  EXPECT_EQ(cancelled.status, 200);
  const Json done = wait_until_done(id);
  EXPECT_EQ(done["status"], "cancelled");
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["path"], nullptr);
  EXPECT_EQ(done["url"], nullptr);
  expect_nothing_left();
}

TEST_F(StoryboardTimelineRoutes, ClosesRefuseNewExportsAndAConfirmedCloseStopsTheRunningOne) {
  slow_encoder();
  jobs().prepare_desktop_close();
  const test::JsonAnswer refused = service.post("/api/storyboard/timeline", {{"state", board()}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"], creative::TIMELINE_CLOSING_MESSAGE);
  EXPECT_TRUE(jobs().finish_desktop_close(false));

  const test::JsonAnswer started = service.post("/api/storyboard/timeline", {{"state", board(1, 30)}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(jobs().prepare_desktop_close());
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(jobs().finish_desktop_close(true));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_FALSE(jobs().has_active_work());
  EXPECT_EQ(service.get("/api/storyboard/timeline/" + started.body["id"].get<std::string>()).body["status"],
            "cancelled");
  expect_nothing_left();
}

}  // namespace
}  // namespace tessary::server
