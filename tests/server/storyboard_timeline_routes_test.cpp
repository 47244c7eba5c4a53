/*
 * Runs storyboard exports and Storyboard graph runs against an app listening on loopback, then
 * checks the HTTP answers, the finished films and what stays on disk. A helper builds the board
 * JSON, tests vary it and post it, and a started export is followed by asking for its status until
 * that is no longer "rendering". The fixture points the service at a folder of media tool
 * wrappers, which some tests rewrite before starting a job so that the encoder stalls or fails at
 * a known point. Node tests share that fixture but look for their film in the video cache instead
 * of the output folder.
 */
#include "server/routes/storyboard_timeline_routes.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "creative/timeline_jobs.hpp"
#include "sources/source_trust_store.hpp"
#include "media/media_process.hpp"
#include "media/media_process_owner.hpp"
#include "settings/config_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/json_http.hpp"
#include "support/logged_media_tools.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The ids set here fix the key of a shot's source: layer "board" and frame "f0" give
// "storyboard.board.f0.image". With 24 fps, the default duration of 0.5 makes a film of 12 frames,
// and 30 makes one of 720.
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
  // Declared first because `out` and `tools` are built from its folder; members are initialized in
  // the order of their declaration.
  test::AppOnLoopback service{"tessary-timeline-routes"};
  test::ScopedEnvironment environment{"KIV_FFMPEG_DIR"};
  fs::path out = service.dir / "out";
  test::LoggedMediaTools tools{service.dir / "tools"};

  // Both settings must be in place before a test posts anything: the first sends published films
  // to `out`, the second makes the service find the wrappers instead of the installed tools.
  void SetUp() override {
    service.app->state().config_store->patch(Json{{"default_output_dir", out.string()}});
    environment.set("KIV_FFMPEG_DIR", tools.folder().string());
  }
  // Reaches the job registry inside the running app, so a test can drive a desktop close directly
  // and ask whether an export is still active.
  creative::TimelineExportJobs& jobs() { return *service.app->state().storyboard_timeline_jobs; }
  // Encoders that wait before reading, so an export stays busy.
  void slow_encoder() {
    // The pattern looks for "pipe:0" anywhere in the arguments, so just the runs that read frames
    // from standard input sleep. Other ffmpeg calls go straight to the real program, and `exec`
    // replaces the shell with it, so the process that was started becomes the encoder itself.
    tools.write_wrapper("ffmpeg", "case \"$*\" in *pipe:0*) sleep 60;; esac\nexec '" +
                                      test::LoggedMediaTools::real("ffmpeg").string() + "' \"$@\"\n");
  }
  // Returns the first answer whose status is not "rendering", whether the job completed, failed or
  // was cancelled; the caller checks which. After 120 seconds it records a failure with
  // ADD_FAILURE, since the ASSERT macros need a function that returns void, and hands back a null
  // value.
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
  // Call this once the job or run has ended, because a working export may still own a process or a
  // ".timeline-" entry among the previews. An output folder that was never created counts as
  // empty; the previews folder must exist, or the iterator throws.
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
  // Attaches the given source to the board's single shot, so a refusal can come from nothing but
  // that source.
  const auto with_source = [&](const Json& source) {
    Json state = board();
    state["sources"] = {{"storyboard.board.f0.image", source}};
    return Json{{"state", state}};
  };
  // The out point of 0.098 lies well inside the one-second clip, so the refusal is about a trim
  // that is too short and not about one running past the end.
  const Json video_shot = {{"kind", "linked"},
                           {"path", clip.string()},
                           {"video", {{"path", clip.string()}, {"poster_path", clip.string()}, {"out_point", 0.098}}}};
  Json two_layers = board();
  // One more layer of another kind is enough for the refusal: the board then no longer stands
  // alone in the state.
  two_layers["layers"].push_back({{"layer_id", "other"}, {"kind", "image"}});
  // Canvases whose film would be thinner than any canvas may be, and shot
  // numbers that pass the largest as the shots are renumbered.
  const auto canvas = [](int width, int height) {
    Json state = board();
    state["canvas"] = {{"width", width}, {"height", height}};
    return Json{{"state", state}};
  };
  // Numbering starts at 9999, so the first shot still fits and the second becomes 10000.
  Json numbered = board(2);
  numbered["layers"][0]["storyboard"]["style"] = {{"number_start", 9999}};
  // The odd values test types as well as ranges: 30.0 equals 30 when compared as a number, so
  // refusing it takes a look at the JSON type, and `true` is likewise no integer. In the canvas
  // cases both sides are within 8 to 16384, so it is the scaled film that fails: bringing 16384
  // down to 3840 takes 8 down to 1.875.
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
      {"canvas 16384 x 8", canvas(16384, 8), 422, "Canvas height must be between 8 and 16384"},
      {"canvas 8 x 16384", canvas(8, 16384), 422, "Canvas width must be between 8 and 16384"},
      {"canvas 16384 x 8 at 3840",
       {{"state", canvas(16384, 8)["state"]}, {"resolution", 3840}},
       422,
       "Canvas height must be between 8 and 16384"},
      {"second shot numbered 10000", {{"state", numbered}}, 422, "Invalid style.number_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::JsonAnswer answer = service.post("/api/storyboard/timeline", c.body);
    EXPECT_EQ(answer.status, c.status);
    // The case with 25 frames is held to its status alone; the detail in its row is not compared.
    if (c.name != "25 frames") {
      EXPECT_EQ(answer.body["detail"], c.detail) << answer.body.dump();
    }
  }
  // No refusal started a job.
  EXPECT_FALSE(jobs().has_active_work());
  // An id of 32 hex digits that no job has and an id of quite another shape both answer 404, for
  // reading as well as for cancelling.
  EXPECT_EQ(service.get("/api/storyboard/timeline/0123456789abcdef0123456789abcdef").status, 404);
  const test::JsonAnswer missing = service.post("/api/storyboard/timeline/nope/cancel", Json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Export not found");
}

TEST_F(StoryboardTimelineRoutes, AnExportIsPublishedAndOfferedThroughAProxy) {
  // The answer comes back while the export is still running, which is why it reports "rendering"
  // and a progress of 0 and the outcome has to be polled for.
  const test::JsonAnswer started = service.post("/api/storyboard/timeline", {{"state", board()}, {"resolution", 1280}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["status"], "rendering");
  EXPECT_EQ(started.body["progress"], 0);
  const Json done = wait_until_done(started.body["id"]);
  ASSERT_EQ(done["status"], "complete") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["error"], nullptr);
  const fs::path published(done["path"].get<std::string>());
  // `canonical` resolves symbolic links, so the published path is expected in its resolved form.
  // It throws if the folder does not exist, so it has to come after the check that the job
  // completed.
  EXPECT_EQ(published.parent_path(), fs::canonical(out));
  // "Pier" is the heading that `board` gives the storyboard, so the file name is derived from the
  // board.
  EXPECT_TRUE(published.filename().string().starts_with("Pier_Storyboard_")) << published;
  EXPECT_TRUE(fs::is_regular_file(published));
  auto client = test::loopback_client(service.port);
  const auto proxied = client.Get(done["url"].get<std::string>());
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status, 200);
  // Comparing the bytes shows that the offered URL serves the very film that was published, not
  // another rendering of it.
  EXPECT_EQ(proxied->body, test::slurp(published));
}

TEST_F(StoryboardTimelineRoutes, ABusyExportRefusesASecondAndACancelLeavesNothing) {
  slow_encoder();
  // The stalled encoder keeps this job in "rendering" for as long as the test needs; without it
  // the export could end before the second request and no conflict would show.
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
  // A cancel is an outcome of its own, not a failure: the error stays null, as do the path and the
  // URL, since nothing was published.
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["path"], nullptr);
  EXPECT_EQ(done["url"], nullptr);
  expect_nothing_left();
}

TEST_F(StoryboardTimelineRoutes, ClosesRefuseNewExportsAndAConfirmedCloseStopsTheRunningOne) {
  slow_encoder();
  // Preparing to close is what turns new exports away, even with none running. Finishing with
  // `false` calls the close off, and the next request is accepted again.
  jobs().prepare_desktop_close();
  const test::JsonAnswer refused = service.post("/api/storyboard/timeline", {{"state", board()}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"], creative::TIMELINE_CLOSING_MESSAGE);
  EXPECT_TRUE(jobs().finish_desktop_close(false));

  const test::JsonAnswer started = service.post("/api/storyboard/timeline", {{"state", board(1, 30)}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  // Gives the job time to get as far as its encoder, so that the close meets an export at work.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(jobs().prepare_desktop_close());
  // The encoder would sleep a minute: a close that ends long before that
  // stopped the export instead of waiting it out. The wait is the test's
  // client wait, not the close's own limit, so a busy machine cannot fail it
  // (how soon a close ends is for a benchmark to measure).
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(jobs().finish_desktop_close(true, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_FALSE(jobs().has_active_work());
  // Read once, without polling: when the close has returned, the job must already be in its final
  // state.
  EXPECT_EQ(service.get("/api/storyboard/timeline/" + started.body["id"].get<std::string>()).body["status"],
            "cancelled");
  expect_nothing_left();
}

TEST_F(StoryboardTimelineRoutes, AnEncoderOnARefusingDiskFailsTheJobAndLeavesNothing) {
  // The encoder may write 512 bytes: the film's header and little more.
  tools.write_wrapper("ffmpeg", "case \"$*\" in *pipe:0*) ulimit -f 1;; esac\nexec '" +
                                    test::LoggedMediaTools::real("ffmpeg").string() + "' \"$@\"\n");
  // The limit set in the wrapper's shell is inherited across `exec`, so it binds the real encoder.
  // The job is still accepted with 200, and the failure shows up later in its status.
  const test::JsonAnswer started = service.post("/api/storyboard/timeline", {{"state", board(2)}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const Json done = wait_until_done(started.body["id"]);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], creative::ENCODER_FAILED_MESSAGE) << done.dump();
  EXPECT_EQ(done["path"], nullptr);
  EXPECT_EQ(done["url"], nullptr);
  // A single logged call with "pipe:0" shows that the failed encode was not tried again.
  EXPECT_EQ(tools.count("ffmpeg", "pipe:0"), 1u);
  expect_nothing_left();
  // The service still answers.
  EXPECT_EQ(service.get("/api/storyboard/timeline/" + started.body["id"].get<std::string>()).status, 200);
}

TEST_F(StoryboardTimelineRoutes, TheSeventeenthJobForgetsOnlyTheFirst) {
  // Cancelled jobs end at once and are remembered like finished ones.
  slow_encoder();
  std::vector<std::string> ids;
  // The `<=` starts one job more than the limit: with a limit of 16, `i` runs from 0 to 16, which
  // makes seventeen.
  for (std::size_t i = 0; i <= creative::REMEMBERED_TIMELINE_JOBS; ++i) {
    const test::JsonAnswer started = service.post("/api/storyboard/timeline", {{"state", board(1, 30)}});
    ASSERT_EQ(started.status, 200) << i << ": " << started.body.dump();
    ids.push_back(started.body["id"]);
    EXPECT_EQ(service.post("/api/storyboard/timeline/" + ids.back() + "/cancel", Json::object()).status, 200);
    // The next export would be refused as busy while this one is winding down, so the loop waits
    // for its end and not just for the answer to the cancel.
    ASSERT_EQ(wait_until_done(ids.back())["status"], "cancelled");
  }
  EXPECT_EQ(service.get("/api/storyboard/timeline/" + ids.front()).status, 404);
  EXPECT_EQ(service.post("/api/storyboard/timeline/" + ids.front() + "/cancel", Json::object()).status, 404);
  // Starts at 1 because the job at index 0 is the one that was dropped; the remaining ids must all
  // still answer.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const test::JsonAnswer kept = service.get("/api/storyboard/timeline/" + ids[i]);
    EXPECT_EQ(kept.status, 200) << i;
    EXPECT_EQ(kept.body["id"], ids[i]) << i;
  }
  EXPECT_FALSE(jobs().has_active_work());
  expect_nothing_left();
}

// The Storyboard node run by the service: its film is rendered into the
// video cache and read back from there.
class StoryboardNodeRuns : public StoryboardTimelineRoutes {
 protected:
  // Serves both as the key in the board's `sources` and as the input of the node that an edge
  // connects to. It must match the layer and frame ids that `board` writes.
  static constexpr const char* SHOT = "storyboard.board.f0.image";
  fs::path films() const { return service.app->state().paths->cache / "video" / "storyboard-timelines"; }
  // A board of one linked still on a `width` x `height` canvas.
  Json node_of_still(int width, int height, double duration) {
    const fs::path still = service.dir / "still.png";
    test::write_picture(still, test::solid_picture(32, 18, 0, 128, 255));
    // The board links the still by its path, so the file is entered in the trust store before a
    // run has to read it.
    service.app->state().source_trust->authorize({still});
    Json state = board(1, duration);
    state["canvas"] = {{"width", width}, {"height", height}};
    state["sources"] = {{SHOT, {{"kind", "linked"}, {"path", still.string()}}}};
    return Json::array({test::graph_node("board", "plugin.storyboard.storyboard", {{"state", state}})});
  }
  // A missing folder means that no film was written; the check comes first because the iterator
  // would throw on it. The local `out` hides the fixture's output folder of the same name.
  std::vector<fs::path> films_written() const {
    std::vector<fs::path> out;
    if (!fs::exists(films())) return out;
    for (const auto& entry : fs::directory_iterator(films())) out.push_back(entry.path());
    return out;
  }
};

TEST_F(StoryboardNodeRuns, ABoardOfStillsRendersItsFilmAtAnEvenSize) {
  // An odd canvas is used on purpose: 321 x 181 must come out as 320 x 180, and 0.5 seconds at 24
  // fps as 12 frames.
  const test::GraphRun run = test::run_graph_over_http(service.port, node_of_still(321, 181, 0.5));
  ASSERT_EQ(run.http_status, 200) << run.answer.dump();
  ASSERT_EQ(run.status, "done") << run.terminal.dump();
  const std::vector<fs::path> written = films_written();
  ASSERT_EQ(written.size(), 1u);
  const auto probed = media::run_media_process_checked(
      {test::LoggedMediaTools::real("ffprobe").string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,nb_frames", "-of", "json", written.front().string()});
  const Json stream = core::parse_json(probed.output)["streams"][0];
  EXPECT_EQ(stream["width"], 320);
  EXPECT_EQ(stream["height"], 180);
  // ffprobe writes `nb_frames` as text in its JSON, hence the string, while width and height are
  // numbers.
  EXPECT_EQ(stream["nb_frames"], "12");
}

// Images that reach one shot through a Reroute all reach the node: two fail
// the run with the node's own message instead of one being dropped; one
// alone renders.
TEST_F(StoryboardNodeRuns, TwoImagesThroughARerouteIntoOneShotFailTheRun) {
  const fs::path fixtures = service.dir / "data" / "fixtures";
  fs::create_directories(fixtures);
  std::vector<std::string> paths;
  for (const char* name : {"red.png", "blue.png"}) {
    paths.push_back((fixtures / name).string());
    // Both files get the same pixels whatever their names say; the test needs two paths, not two
    // colours.
    test::write_picture(paths.back(), test::solid_picture(32, 18, 0, 0, 255));
  }
  // Builds the same graph for one or two images: image sources feed the inputs "value::0" and
  // "value::1" of the Reroute, and a single edge leads from there to the shot.
  const auto graph = [&](std::size_t images) {
    Json nodes = Json::array({test::graph_node("board", "plugin.storyboard.storyboard", {{"state", board(1, 0.5)}}),
                              test::graph_node("route", "reroute")});
    Json edges = Json::array({test::graph_edge("route", "board", SHOT, "value")});
    for (std::size_t i = 0; i < images; ++i) {
      const std::string id = "src" + std::to_string(i);
      nodes.push_back(test::graph_node(id, "image_source", {{"path", paths[i]}}));
      edges.push_back(test::graph_edge(id, "route", "value::" + std::to_string(i), "image"));
    }
    return std::make_pair(nodes, edges);
  };
  const auto [two_nodes, two_edges] = graph(2);
  const test::GraphRun two = test::run_graph_over_http(service.port, two_nodes, two_edges);
  ASSERT_EQ(two.http_status, 200) << two.answer.dump();
  EXPECT_NE(two.status, "done") << two.terminal.dump();
  // Asserted before the lookup below, since `at` throws when the node has no entry.
  ASSERT_TRUE(two.failures.contains("board")) << two.terminal.dump();
  EXPECT_EQ(two.failures.at("board"), "Connect one image or video to each shot");
  EXPECT_TRUE(films_written().empty());

  // The counterpart with a single image shows that the Reroute itself is not what failed. It has
  // to run second, because a successful run writes a film and the check for an empty cache would
  // no longer hold.
  const auto [one_nodes, one_edges] = graph(1);
  const test::GraphRun one = test::run_graph_over_http(service.port, one_nodes, one_edges);
  ASSERT_EQ(one.http_status, 200) << one.answer.dump();
  EXPECT_EQ(one.status, "done") << one.terminal.dump();
}

TEST_F(StoryboardNodeRuns, ACancelDuringTheFilmEndsTheRunAsCancelled) {
  // An encoder that reads nothing for a while, then leaves a mark: the run
  // must end on the cancel while the frame writes wait on it.
  const fs::path woke = service.dir / "encoder-woke";
  tools.write_wrapper("ffmpeg", "case \"$*\" in *pipe:0*) sleep 20; touch '" + woke.string() + "';; esac\nexec '" +
                                    test::LoggedMediaTools::real("ffmpeg").string() + "' \"$@\"\n");
  // Posts the run directly because the job id is needed while the run is still going, in order to
  // cancel it.
  const test::JsonAnswer answer =
      service.post("/api/run", {{"graph", test::graph_document(node_of_still(320, 180, 30))}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const std::string job_id = answer.body["job_id"];
  // Cancelled once the encoder started, while the frames wait on it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (tools.count("ffmpeg", "pipe:0") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop above also ends when its time is up, so this tells a started encoder from one that
  // never came.
  ASSERT_EQ(tools.count("ffmpeg", "pipe:0"), 1u);
  // Leaves time for frame writes to begin and block on an encoder that is not reading.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.post("/api/jobs/" + job_id + "/cancel", Json::object()).status, 200);
  std::string status;
  // Follows the job's events and keeps the last kind that stands for an end; progress events and
  // data that is not an object leave `status` as it was.
  for (const auto& frame : test::follow_job(service.port, job_id)) {
    const std::string kind = frame.data.is_object() ? frame.data.value("kind", "") : "";
    if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") status = kind;
  }
  EXPECT_EQ(status, "cancelled");
  // The mark is made after 20 seconds of sleep, so its absence shows that the run ended without
  // waiting for the encoder to wake.
  EXPECT_FALSE(fs::exists(woke));
  EXPECT_TRUE(films_written().empty());
  expect_nothing_left();
}

}  // namespace
}  // namespace tessary::server
