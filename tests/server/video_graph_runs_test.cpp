// Video graphs run through the real service: POST /api/run (or /api/preview)
// and the job's events, with the real ffmpeg on small lavfi clips.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "diagnostics/diagnostics_journal.hpp"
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

// Runs video graphs over HTTP on small generated clips and checks what reaches the disk, the event
// stream and the job journal. Each test builds its own service, with a folder for source clips and
// another set as the default export folder, so file lists can be compared exactly. A test first
// writes a clip and authorizes its path, then posts a graph and follows the job to its end before
// it looks at files. Export contents are probed with ffprobe, and cache folders are inspected to
// show which work was done or avoided.
class VideoService : public test::AppOnLoopback {
 public:
  VideoService() : AppOnLoopback("video-graphs") {
    fs::create_directories(sources);
    fs::create_directories(exports);
    // The export folder is created above and then made the default, so that export nodes without a
    // folder of their own write where `exported` looks.
    app->state().config_store->patch(Json{{"default_output_dir", exports.string()}});
  }
  // Makes a clip and registers its path with `source_trust`, which has to happen before a graph
  // names the path. A clip written by other means needs the same `authorize` call, as the silence
  // test shows.
  fs::path source(const std::string& name, const test::VideoSpec& spec) {
    const fs::path path = sources / name;
    test::write_mp4(path, spec);
    app->state().source_trust->authorize({path});
    return path;
  }
  // Lists the export folder by name. The lock file that exporting leaves there is skipped, and the
  // names are sorted because a directory iterator gives no fixed order, so callers can compare the
  // whole list.
  std::vector<std::string> exported() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(exports)) {
      const std::string name = entry.path().filename().string();
      if (name != ".kiv-export.lock") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Probes the first video stream for its size and the container for its duration. In the JSON,
  // width and height are numbers but the duration is a string, which is why callers pass it
  // through std::stod.
  static Json stream_of(const fs::path& file) {
    const auto answer = media::run_media_process_checked(
        {test::LoggedMediaTools::real("ffprobe").string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height:format=duration", "-of", "json", file.string()});
    return core::parse_json(answer.output);
  }

  // The job's record in the diagnostics' job journal once it is terminal
  // (the journal is written beside the event stream, so it is waited for).
  Json journal_record(const std::string& job_id) const {
    const fs::path journal = app->state().diagnostics.load()->root() / "jobs.json";
    // Gives up after 60 seconds. The steady clock keeps the limit right even if the system time is
    // changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // The journal may not exist yet when the job's event stream has already ended, so a missing
      // file means another round, not a failure.
      if (fs::exists(journal)) {
        // The file is read again on each round to see new records. `value` returns its own copy of
        // the array, so the loop does not refer to the parsed document, which is gone by then.
        for (const Json& job : core::parse_json(test::slurp(journal)).value("jobs", Json::array())) {
          const std::string status = job.value("status", "");
          // A matching record that is still running is passed over. A cancelled job is not among
          // the accepted states, so waiting for one would last until the deadline.
          if (job.value("job_id", "") == job_id && (status == "done" || status == "partial" || status == "failed"))
            return job;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Records a failure without leaving the test, because the function must return a value; the
    // caller then goes on with an empty object.
    ADD_FAILURE() << "no terminal record of " << job_id;
    return Json::object();
  }

  // Both paths are initialized before the constructor body runs, which is what lets the body
  // create the folders.
  fs::path sources = dir.path() / "sources";
  fs::path exports = dir.path() / "exports";
};

// Connects the "video" output of one node to the "video" input of the next. `graph_edge` takes the
// input handle of the target before the output handle of the source, which matters once the two
// differ.
Json video_edge(const std::string& from, const std::string& to) { return graph_edge(from, to, "video", "video"); }

// Trims a two-second clip from 0.5 to 1.5 and exports it. The two ends are given as a number and
// as a string on purpose of coverage: both forms must work. `{name}_cut` takes its name from
// harbour.mp4.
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
  // 1.5 - 0.5 leaves one second; the tolerance of 0.1 allows for cuts that fall on frame and audio
  // packet boundaries.
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.0, 0.1);
  // The written MP4 is the job's artifact in its journal record.
  EXPECT_EQ(service.journal_record(run.answer["job_id"].get<std::string>())["artifact_count"], 1);
  // The node previews render the input's clip; the trimmed clip's preview is
  // the export's own render, not a second encode.
  std::size_t previews = 0;
  // Only .mp4 files are counted, so anything else kept beside the previews does not affect the
  // result.
  for (const auto& entry : fs::directory_iterator(service.app->state().paths->previews / "video")) {
    previews += entry.path().extension() == ".mp4" ? 1 : 0;
  }
  EXPECT_EQ(previews, 1u);
  // Every node shows its preview, the export's render served by the proxy
  // too, with the digest of the bytes served.
  for (const char* node : {"in", "trim", "out"}) {
    SCOPED_TRACE(node);
    ASSERT_TRUE(run.previews.contains(node));
    const Json& preview = run.previews.at(node);
    auto client = test::loopback_client(service.port);
    const auto served = client.Get(preview["video_url"].get<std::string>());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    // Hashes the body actually received and compares it with the digest announced in the preview
    // event, so a stale URL or a file replaced after the event would show up.
    EXPECT_EQ(core::sha256_hex(served->body), preview["video_file_sha256"].get<std::string>());
    EXPECT_EQ(served->body.size(), preview["video_file_size"].get<std::size_t>());
  }
}

// Each video export's "artifact" names what it exported (the rendered clip,
// or an interchange file's own bytes), so the job counts it among its
// artifact ids as an image export is.
TEST(VideoGraphsOverHttp, AVideoExportGivesTheJobTheArtifactIdOfWhatItExported) {
  VideoService service;
  const fs::path clip = service.source("pier.mp4", {.width = 64, .height = 48, .seconds = "1", .audio = true});
  // All three exports run on one service, and the type in the file name keeps their outputs apart.
  for (const char* type : {"video_export", "video_compress_export", "video_edl_export"}) {
    SCOPED_TRACE(type);
    const Json graph =
        test::graph_document(Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                          graph_node("out", type, {{"filename", std::string("{name}_") + type}})}),
                             Json::array({video_edge("in", "out")}));
    // Aimed at the export, so one that runs only on its own runs too.
    const test::JsonAnswer answer = service.post("/api/run", Json{{"graph", graph}}, {{"X-Tessary-Stop-At", "out"}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    std::string rendered;
    for (const auto& frame : test::follow_job(service.port, answer.body["job_id"].get<std::string>())) {
      // Not every frame carries an object, and `value` throws on other JSON types, so the check
      // for an object has to come first.
      if (!frame.data.is_object() || frame.data.value("kind", "") != "node_preview") continue;
      const Json& data = frame.data["data"];
      // The input's preview is its clip rendered, served with its digest.
      if (data.value("node_id", "") == "in") rendered = data.value("video_file_sha256", "");
    }
    const std::string edl = std::string("pier_") + type + ".edl";
    // For both clip exports the id is the digest of the rendered input, even for the compressing
    // one, whose written file is not what gets hashed here. The EDL file is read only in its own
    // case, because the conditional evaluates just the chosen side.
    const std::string expected =
        std::string(type) == "video_edl_export" ? core::sha256_hex(test::slurp(service.exports / edl)) : rendered;
    // A SHA-256 digest has 64 hex digits. Without this check, a missing input preview would only
    // show later, as a confusing mismatch of ids.
    ASSERT_EQ(expected.size(), 64u);
    const Json record = service.journal_record(answer.body["job_id"].get<std::string>());
    EXPECT_EQ(record["artifact_count"], 1);
    // Compares the full list, so an extra id fails as well as a wrong one.
    EXPECT_EQ(record.value("artifact_ids", Json()), Json::array({expected})) << record.dump();
  }
}

// An MP4 whose H.264 sample entry lost its picture size and parameter sets:
// ffprobe still reads it, with a size of 0 x 0.
void damage_picture_size(const fs::path& file) {
  std::string bytes = test::slurp(file);
  // Searches from "stsd" onward because the letters "avc1" can also occur near the start of an
  // MP4, as a brand in its file type box. If "stsd" is absent, the search starts past the end and
  // finds nothing.
  const auto entry = bytes.find("avc1", bytes.find("stsd"));
  ASSERT_NE(entry, std::string::npos);
  // Skips the four letters and the 24 bytes of fixed fields after them, to reach the width and
  // height, two bytes each.
  bytes.replace(entry + 4 + 24, 4, std::string(4, '\0'));
  const auto parameters = bytes.find("avcC", entry);
  ASSERT_NE(parameters, std::string::npos);
  // Clears the start of the decoder configuration too. Otherwise the picture size could still be
  // recovered from the parameter sets held there.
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
  // Places the node under test between a good input and an export. Its id must be "step", since
  // the edges in `through` refer to that name.
  const auto from_clip = [&](const Json& node) {
    return Json::array({graph_node("in", "video_input", {{"path", clip.string()}}), node,
                        graph_node("out", "video_export", {{"filename", "{name}_out"}})});
  };
  const Json through = Json::array({video_edge("in", "step"), video_edge("step", "out")});
  // The text with a NUL is built with an explicit length of 3; from the bare literal the string
  // would end after "A". "nan" is worth a case because common number parsers accept it. The
  // damaged clip stands alone, as there the input node itself has to fail.
  const struct {
    const char* name;
    Json nodes;
    Json edges;
    const char* failing;
    std::string message;
  } cases[] = {
      {"text with a NUL", from_clip(graph_node("step", "video_text_overlay", {{"text", std::string("A\0B", 3)}})),
       through, "step", "Text Overlay text contains a NUL character, which cannot be drawn; remove it and run again"},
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
    // The request itself is accepted. The bad value is reported later, as the failure of one node
    // in the job.
    ASSERT_EQ(run.http_status, 200) << run.answer.dump();
    EXPECT_NE(run.status, "done");
    // Confirms that the expected node failed before `at` is called, which would throw for a
    // missing key.
    ASSERT_EQ(run.failures.count(c.failing), 1u) << run.status;
    EXPECT_EQ(run.failures.at(c.failing), c.message);
  }
  // Checked once after the loop: a single file from one of the cases would be enough to fail it.
  EXPECT_TRUE(service.exported().empty());
}

// Joins a wide clip with audio and a tall clip without, so differing sizes and a missing audio
// track are met in one run.
TEST(VideoGraphsOverHttp, ConcatOfTwoSizesTakesTheFirstSize) {
  VideoService service;
  const fs::path wide = service.source("wide.mp4", {.width = 64, .height = 48, .audio = true});
  const fs::path tall = service.source("tall.mp4", {.width = 48, .height = 64});
  const Json nodes = Json::array({graph_node("a", "video_input", {{"path", wide.string()}}),
                                  graph_node("b", "video_input", {{"path", tall.string()}}),
                                  graph_node("join", "video_concat", {{"name", "both"}}),
                                  graph_node("out", "video_export", {{"filename", "{name}"}})});
  // The handles video::0 and video::1 fix the order of the clips. Swapping them would make the
  // tall clip first, and the expected size would then be 48 x 64.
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
  // Both clips are about one second long, so a result near two seconds shows that neither was
  // dropped.
  EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 2.0, 0.1);
}

// The interchange exports run only when asked for: a whole-graph run leaves
// them out and says so; a run aimed at one writes its file.
TEST(VideoGraphsOverHttp, ManualOnlyExportsAreNamedWhenLeftOutAndRunWhenAskedFor) {
  VideoService service;
  const fs::path clip = service.source("pier.mp4", {.width = 64, .height = 48, .seconds = "1"});
  // The trim at the end is not manual-only itself. It is there to show what happens to an ordinary
  // node whose input comes from one that is left out.
  const Json graph = test::graph_document(
      Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                   graph_node("edl", "video_edl_export", Json::object()),
                   graph_node("after", "video_trim", {{"in_seconds", 0}, {"out_seconds", "0.5"}})}),
      Json::array({video_edge("in", "edl"), video_edge("edl", "after")}));
  // Posts the same graph with the given headers and follows the job to its end, so files can be
  // checked as soon as it returns.
  const auto run = [&](const httplib::Headers& headers) {
    const test::JsonAnswer answer = service.post("/api/run", Json{{"graph", graph}}, headers);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return test::follow_job(service.port, answer.body.value("job_id", ""));
  };

  std::map<std::string, std::string> left_out;
  Json ended;
  for (const auto& frame : run({})) {
    if (!frame.data.is_object()) continue;
    const std::string kind = frame.data.value("kind", "");
    const Json& data = frame.data["data"];
    if (kind == "node_not_run") left_out[data.value("node_id", "")] = data.value("message", "");
    if (kind == "done" || kind == "partial" || kind == "failed") ended = frame.data;
  }
  EXPECT_EQ(ended.value("kind", ""), "done") << ended.dump();
  // Compares the whole map, so a notice for the input node, which does run, would fail the test.
  // The second message also names the upstream node and its id.
  EXPECT_EQ(left_out, (std::map<std::string, std::string>{
                          {"edl", "Not run: Video EDL Export runs only when you run it on its own"},
                          {"after", "Not run: upstream Video EDL Export (edl) runs only when you run it on its own"}}));
  const Json& not_run = ended["data"]["result"]["not_run"];
  // Has to hold before the entries are read by index. The reasons tell a node that is manual-only
  // from one that merely depends on it, and only the latter is checked for `blocked_by`.
  ASSERT_EQ(not_run.size(), 2u) << ended.dump();
  EXPECT_EQ(not_run[0]["reason"], "manual_only");
  EXPECT_EQ(not_run[1]["reason"], "below_manual_only");
  EXPECT_EQ(not_run[1]["blocked_by"], "edl");
  EXPECT_TRUE(service.exported().empty());

  // Aimed at the export: it runs, and its text ends with one line break.
  run({{"X-Tessary-Stop-At", "edl"}});
  ASSERT_EQ(service.exported(), (std::vector<std::string>{"pier.edl"}));
  const std::string edl = test::slurp(service.exports / "pier.edl");
  // Guards the `substr` below: with fewer than two bytes, the unsigned subtraction would wrap
  // around and `substr` would throw.
  ASSERT_GE(edl.size(), 2u);
  EXPECT_EQ(edl.substr(edl.size() - 2), "4\n") << edl;  // "... FROM CLIP NAME: pier.mp4\n"
  EXPECT_NE(edl.find("* FROM CLIP NAME: pier.mp4\n"), std::string::npos) << edl;
}

// Previews the export node itself, the one that would write a file if it were run, and checks that
// neither an export nor a rendered clip appears.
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
    // Cancelled is included here so that a job ending that way is reported by name in the failed
    // comparison.
    if (kind == "done" || kind == "failed" || kind == "partial" || kind == "cancelled") status = kind;
  }
  EXPECT_EQ(status, "done");
  EXPECT_TRUE(service.exported().empty());
  // The folder must not exist at all, which is stricter than being empty: nothing on the way to
  // the preview prepared a render.
  EXPECT_FALSE(fs::exists(service.app->state().paths->cache / "video" / "renders"));
}

// Chains the nodes so that each works on the result of the one before. The shot match has a second
// input, the untouched source clip as its reference. Small sample counts keep the analysis short.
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
  // 48 x 9 / 16 is 27, an odd width; the exported frame is 28 wide, the next even number, and
  // keeps the full height.
  EXPECT_EQ(probed["streams"][0]["width"], 28);
  EXPECT_EQ(probed["streams"][0]["height"], 48);
  std::size_t captions = 0;
  for (const auto& entry : fs::directory_iterator(service.app->state().paths->cache / "video" / "overlays")) {
    captions += entry.path().extension() == ".png" ? 1 : 0;
  }
  // The caption has a line break in its text, yet it is drawn as one image, not one per line.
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
  // The graph ends at the cut, without an export, since the test is about the analysis. Only the
  // padding varies between calls; it changes where the cuts fall, not the audio that is measured.
  const auto run_cut = [&](double padding) {
    const Json nodes = Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                    graph_node("cut", "video_silence_cut", {{"padding_before_seconds", padding}})});
    return test::run_graph_over_http(service.port, nodes, Json::array({video_edge("in", "cut")}));
  };
  const fs::path envelopes = service.app->state().paths->cache / "video" / "audio-analysis";
  const test::GraphRun first = run_cut(0.12);
  ASSERT_EQ(first.http_status, 200) << first.answer.dump();
  EXPECT_EQ(first.status, "done") << (first.failures.empty() ? "" : first.failures.begin()->second);
  // Must hold before the first entry is read on the next line, because dereferencing the iterator
  // of an empty folder is undefined.
  ASSERT_EQ(std::distance(fs::directory_iterator(envelopes), fs::directory_iterator()), 1);
  const fs::path cached = fs::directory_iterator(envelopes)->path();
  const auto written = fs::last_write_time(cached);
  const test::GraphRun second = run_cut(0.2);
  EXPECT_EQ(second.status, "done") << (second.failures.empty() ? "" : second.failures.begin()->second);
  // An unchanged write time shows that the second run did not write the envelope again.
  EXPECT_EQ(fs::last_write_time(cached), written);

  const auto analysed = service.post("/api/video/audio-analysis", Json{{"result", {{"path", clip.string()}}}});
  ASSERT_EQ(analysed.status, 200) << analysed.body.dump();
  EXPECT_EQ(analysed.body["recommended_threshold_db"], -72.0);
  // The signature equals the file name of the cached envelope without its extension, which ties
  // the route's answer to the same cache entry the graph runs used.
  EXPECT_EQ(analysed.body["signature"], cached.stem().string());
  EXPECT_FALSE(analysed.body.contains("points"));
  EXPECT_EQ(fs::last_write_time(cached), written);

  const Json nodes = Json::array({graph_node("in", "video_input", {{"path", clip.string()}}),
                                  graph_node("words", "video_transcribe", Json::object()),
                                  graph_node("out", "video_export", Json::object())});
  const test::GraphRun refused = test::run_graph_over_http(
      service.port, nodes, Json::array({video_edge("in", "words"), video_edge("words", "out")}));
  // Requires the transcribe node to be among the failures before its message is read. The message
  // is searched for the cause, so it may carry other words around it.
  ASSERT_EQ(refused.failures.count("words"), 1u) << refused.status;
  const std::string cause = "Automatic transcription is not available on this computer yet.";
  EXPECT_NE(refused.failures.at("words").find(cause), std::string::npos) << refused.failures.at("words");
  // The export below has nothing to read, which ends the job: its terminal
  // event names the real cause, not the empty connection.
  EXPECT_EQ(refused.status, "failed");
  const Json& ended = refused.terminal["data"];
  EXPECT_NE(ended.value("error", "").find(cause), std::string::npos) << refused.terminal.dump();
  // Looks through the whole terminal event, so the secondary error of the export may not appear in
  // any of its fields.
  EXPECT_EQ(refused.terminal.dump().find("Upstream output is unavailable"), std::string::npos)
      << refused.terminal.dump();
  EXPECT_TRUE(service.exported().empty());
  // This is a different folder from "audio-analysis", which the earlier runs did create.
  EXPECT_FALSE(fs::exists(service.app->state().paths->cache / "video" / "analysis"));
}

}  // namespace
}  // namespace tessary::server
