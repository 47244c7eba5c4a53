// Video graphs run through the real service: POST /api/run (or /api/preview)
// and the job's events, with the real ffmpeg on small lavfi clips.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "media/media_process.hpp"
#include "server/app_state.hpp"
#include "settings/config_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/logged_media_tools.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

class VideoService : public test::AppOnLoopback {
 public:
  VideoService() : AppOnLoopback("video-graphs") {
    fs::create_directories(sources);
    fs::create_directories(exports);
    app->state().config_store->patch(Json{{"default_output_dir", exports.string()}});
  }
  fs::path source(const std::string& name, const test::VideoSpec& spec) {
    const fs::path path = sources / name;
    test::write_mp4(path, spec);
    app->state().source_trust->authorize({path});
    return path;
  }
  std::vector<std::string> exported() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(exports)) {
      const std::string name = entry.path().filename().string();
      if (name != ".kiv-export.lock") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static Json stream_of(const fs::path& file) {
    const auto answer = media::run_media_process_checked(
        {test::LoggedMediaTools::real("ffprobe").string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height:format=duration", "-of", "json", file.string()});
    return core::parse_json(answer.output);
  }

  fs::path sources = dir.path() / "sources";
  fs::path exports = dir.path() / "exports";
};

Json video_edge(const std::string& from, const std::string& to) { return graph_edge(from, to, "video", "video"); }

TEST(VideoGraphsOverHttp, InputTrimExport) {
  VideoService service;
  const fs::path clip = service.source("harbour.mp4", {.width = 64, .height = 48, .seconds = "2", .audio = true});
  const Json nodes = Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                  graph_node("trim", "video_trim", {{"in_seconds", 0.5}, {"out_seconds", "1.5"}}),
                                  graph_node("out", "video_export", {{"filename", "{name}_cut"}})});
  const test::GraphRun run = test::run_graph_over_http(
      service.port, nodes, Json::array({video_edge("in", "trim"), video_edge("trim", "out")}));
  ASSERT_EQ(run.http_status, 200) << run.answer.dump();
  EXPECT_EQ(run.status, "done") << (run.failures.empty() ? "" : run.failures.begin()->second);
  ASSERT_EQ(service.exported(), (std::vector<std::string>{"harbour_cut.mp4"}));
  const Json probed = VideoService::stream_of(service.exports / "harbour_cut.mp4");
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.0, 0.1);
  // The node previews render the input's clip; the trimmed clip's preview is
  // the export's own render, not a second encode.
  std::size_t previews = 0;
  for (const auto& entry : fs::directory_iterator(service.app->state().paths->previews / "video")) {
    previews += entry.path().extension() == ".mp4" ? 1 : 0;
  }
  EXPECT_EQ(previews, 1u);
}

// An MP4 whose H.264 sample entry lost its picture size and parameter sets:
// ffprobe still reads it, with a size of 0 x 0.
void damage_picture_size(const fs::path& file) {
  std::string bytes = test::slurp(file);
  const auto entry = bytes.find("avc1", bytes.find("stsd"));
  ASSERT_NE(entry, std::string::npos);
  bytes.replace(entry + 4 + 24, 4, std::string(4, '\0'));
  const auto parameters = bytes.find("avcC", entry);
  ASSERT_NE(parameters, std::string::npos);
  bytes.replace(parameters + 4, 36, std::string(36, '\0'));
  test::spit(file, bytes);
}

// Input a node cannot use fails that node with a message naming what is
// wrong, never with the text of a library or a tool, and never by doing part
// of the work.
TEST(VideoGraphsOverHttp, BadInputFailsItsNodeInPlainWords) {
  VideoService service;
  const fs::path clip = service.source("clip.mp4", {});
  const fs::path damaged = service.source("damaged.mp4", {});
  damage_picture_size(damaged);
  const auto from_clip = [&](const Json& node) {
    return Json::array({graph_node("in", "video_input", {{"path", clip.string()}}), node,
                        graph_node("out", "video_export", {{"filename", "{name}_out"}})});
  };
  const Json through = Json::array({video_edge("in", "step"), video_edge("step", "out")});
  const struct {
    const char* name;
    Json nodes;
    Json edges;
    const char* failing;
    std::string message;
  } cases[] = {
      {"text with a NUL", from_clip(graph_node("step", "video_text_overlay", {{"text", std::string("A\0B", 3)}})),
       through, "step",
       "Text Overlay text contains a NUL character, which cannot be drawn; remove it and run again"},
      {"a trim end that is no number", from_clip(graph_node("step", "video_trim", {{"out_seconds", "nan"}})), through,
       "step", "Video Trim's Out must be a number of seconds, such as 1.5"},
      {"a frame too large to encode",
       from_clip(graph_node("step", "video_resize", {{"width", 16384}, {"height", 16384}, {"fit", "stretch"}})),
       through, "step",
       "Video Resize cannot make a 16384 x 16384 video: frames that large cannot be encoded. Choose a smaller width "
       "or height."},
      {"a damaged MP4", Json::array({graph_node("in", "video_input", {{"path", damaged.string()}})}), Json::array(),
       "in", "The video damaged.mp4 has no readable picture size; the file may be damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::GraphRun run = test::run_graph_over_http(service.port, c.nodes, c.edges);
    ASSERT_EQ(run.http_status, 200) << run.answer.dump();
    EXPECT_NE(run.status, "done");
    ASSERT_EQ(run.failures.count(c.failing), 1u) << run.status;
    EXPECT_EQ(run.failures.at(c.failing), c.message);
  }
  EXPECT_TRUE(service.exported().empty());
}

TEST(VideoGraphsOverHttp, ConcatOfTwoSizesTakesTheFirstSize) {
  VideoService service;
  const fs::path wide = service.source("wide.mp4", {.width = 64, .height = 48, .audio = true});
  const fs::path tall = service.source("tall.mp4", {.width = 48, .height = 64});
  const Json nodes = Json::array({graph_node("a", "video_input", {{"path", wide.string()}}),
                                  graph_node("b", "video_input", {{"path", tall.string()}}),
                                  graph_node("join", "video_concat", {{"name", "both"}}),
                                  graph_node("out", "video_export", {{"filename", "{name}"}})});
  const test::GraphRun run =
      test::run_graph_over_http(service.port, nodes,
                                Json::array({graph_edge("a", "join", "video::0", "video"),
                                             graph_edge("b", "join", "video::1", "video"), video_edge("join", "out")}));
  ASSERT_EQ(run.http_status, 200) << run.answer.dump();
  EXPECT_EQ(run.status, "done") << (run.failures.empty() ? "" : run.failures.begin()->second);
  ASSERT_EQ(service.exported(), (std::vector<std::string>{"both.mp4"}));
  const Json probed = VideoService::stream_of(service.exports / "both.mp4");
  EXPECT_EQ(probed["streams"][0]["width"], 64);
  EXPECT_EQ(probed["streams"][0]["height"], 48);
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 2.0, 0.1);
}

TEST(VideoGraphsOverHttp, APreviewJobWritesNothing) {
  VideoService service;
  const fs::path clip = service.source("clip.mp4", {});
  const Json graph = {{"schema_version", 1},
                      {"id", "wf"},
                      {"name", "Graph"},
                      {"nodes", Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                             graph_node("out", "video_export", Json::object())})},
                      {"edges", Json::array({video_edge("in", "out")})}};
  const auto answer = service.post("/api/preview", Json{{"graph", graph}, {"node_id", "out"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const auto frames = test::follow_job(service.port, answer.body["job_id"].get<std::string>());
  std::string status;
  for (const auto& frame : frames) {
    const std::string kind = frame.data.is_object() ? frame.data.value("kind", "") : "";
    if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") status = kind;
  }
  EXPECT_EQ(status, "done");
  EXPECT_TRUE(service.exported().empty());
  EXPECT_FALSE(fs::exists(service.app->state().paths->cache / "video" / "renders"));
}

TEST(VideoGraphsOverHttp, ReframeColourOverlayAndSpaceRunInOneGraph) {
  VideoService service;
  const fs::path clip = service.source("street.mp4", {.width = 64, .height = 48, .seconds = "1", .audio = true});
  const Json nodes =
      Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                   graph_node("frame", "video_auto_reframe", {{"samples", 3}}),
                   graph_node("title", "video_text_overlay", {{"text", "Harbour\nat dusk"}, {"font_size", 12}}),
                   graph_node("grade", "video_auto_grade", {{"sample_frames", 2}}),
                   graph_node("expose", "video_exposure_normalize", {{"sample_frames", 2}}),
                   graph_node("match", "video_shot_match", {{"sample_frames", 2}}),
                   graph_node("space", "video_negative_space", {{"samples", 2}}),
                   graph_node("out", "video_export", {{"filename", "{name}_social"}})});
  const test::GraphRun run = test::run_graph_over_http(
      service.port, nodes,
      Json::array({video_edge("in", "frame"), video_edge("frame", "title"), video_edge("title", "grade"),
                   video_edge("grade", "expose"), video_edge("expose", "match"),
                   graph_edge("in", "match", "reference_video", "video"), video_edge("match", "space"),
                   video_edge("space", "out")}));
  ASSERT_EQ(run.http_status, 200) << run.answer.dump();
  EXPECT_EQ(run.status, "done") << (run.failures.empty()
                                        ? ""
                                        : run.failures.begin()->first + ": " + run.failures.begin()->second);
  ASSERT_EQ(service.exported(), (std::vector<std::string>{"street_social.mp4"}));
  // 9:16 of a 64 x 48 frame without faces: 28 x 48, centred.
  const Json probed = VideoService::stream_of(service.exports / "street_social.mp4");
  EXPECT_EQ(probed["streams"][0]["width"], 28);
  EXPECT_EQ(probed["streams"][0]["height"], 48);
  std::size_t captions = 0;
  for (const auto& entry : fs::directory_iterator(service.app->state().paths->cache / "video" / "overlays")) {
    captions += entry.path().extension() == ".png" ? 1 : 0;
  }
  EXPECT_EQ(captions, 1u);
}

// Silence Cut through /api/run listens once: a second run with other
// padding reads the cached envelope, and the audio-analysis route answers
// from the same cache. Video Transcribe fails before anything is rendered
// on a computer without speech to text.
TEST(VideoGraphsOverHttp, SilenceCutAnalysisAndTranscriptionRefusal) {
  VideoService service;
  const fs::path clip = service.sources / "tone-gap-tone.mp4";
  test::write_tone_gap_tone(clip);
  service.app->state().source_trust->authorize({clip});
  const auto run_cut = [&](double padding) {
    const Json nodes = Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                    graph_node("cut", "video_silence_cut", {{"padding_before_seconds", padding}})});
    return test::run_graph_over_http(service.port, nodes, Json::array({video_edge("in", "cut")}));
  };
  const fs::path envelopes = service.app->state().paths->cache / "video" / "audio-analysis";
  const test::GraphRun first = run_cut(0.12);
  ASSERT_EQ(first.http_status, 200) << first.answer.dump();
  EXPECT_EQ(first.status, "done") << (first.failures.empty() ? "" : first.failures.begin()->second);
  ASSERT_EQ(std::distance(fs::directory_iterator(envelopes), fs::directory_iterator()), 1);
  const fs::path cached = fs::directory_iterator(envelopes)->path();
  const auto written = fs::last_write_time(cached);
  const test::GraphRun second = run_cut(0.2);
  EXPECT_EQ(second.status, "done") << (second.failures.empty() ? "" : second.failures.begin()->second);
  EXPECT_EQ(fs::last_write_time(cached), written);

  const auto analysed = service.post("/api/video/audio-analysis", Json{{"result", {{"path", clip.string()}}}});
  ASSERT_EQ(analysed.status, 200) << analysed.body.dump();
  EXPECT_EQ(analysed.body["recommended_threshold_db"], -72.0);
  EXPECT_EQ(analysed.body["signature"], cached.stem().string());
  EXPECT_FALSE(analysed.body.contains("points"));
  EXPECT_EQ(fs::last_write_time(cached), written);

  const Json nodes = Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                  graph_node("words", "video_transcribe", Json::object())});
  const test::GraphRun refused =
      test::run_graph_over_http(service.port, nodes, Json::array({video_edge("in", "words")}));
  ASSERT_EQ(refused.failures.count("words"), 1u) << refused.status;
  EXPECT_NE(refused.failures.at("words").find("Automatic transcription is not available on this computer yet."),
            std::string::npos)
      << refused.failures.at("words");
  EXPECT_FALSE(fs::exists(service.app->state().paths->cache / "video" / "analysis"));
}

}  // namespace
}  // namespace tessary::server
