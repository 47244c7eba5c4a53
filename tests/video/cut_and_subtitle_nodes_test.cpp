// The cutting and subtitle nodes: the loudness envelope, Silence Cut and
// Filler Cut, Scene Split and Beat Cut, Video Transcribe and Video Subtitles,
// with the real ffmpeg on lavfi clips the tests make and logging wrappers.
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "image_io/opencv_codecs.hpp"
#include "media/clip.hpp"
#include "media/media_process.hpp"
#include "settings/config_store.hpp"
#include "support/graph_run_support.hpp"
#include "support/logged_media_tools.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/audio_envelope.hpp"
#include "video/core_video_nodes.hpp"
#include "video/scene_nodes.hpp"
#include "video/silence_nodes.hpp"
#include "video/subtitle_nodes.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using test::params_of;

using test::write_lavfi_clip;
using test::write_tone_gap_tone;

// Each test gets its own temporary stores, a folder for the clips it makes and logging wrappers
// round the media tools. A test writes a clip into sources, reads it back through input(), then
// calls a handler with a NodeContext from context() and checks the plan and metadata of the
// returned clip. The tool log shows what work was really done: envelope_runs() counts loudness
// measurements and renders() counts encodes, so a test can tell a cached answer from a fresh one.
class CutNodes : public ::testing::Test {
 protected:
  // Must stay above tools and sources: members are initialised in declaration order, and both of
  // those read stores.temp.
  executor::testing::TestServices stores;
  test::LoggedMediaTools tools{stores.temp / "tools"};
  fs::path sources = stores.temp / "sources";
  std::unique_ptr<executor::testing::RecordingContext> run;
  // Held while the emitter appends to events, so a handler may report from another thread than the
  // test's own.
  std::mutex events_lock;
  std::vector<executor::ExecutionEvent> events;

  void SetUp() override { fs::create_directories(sources); }

  // Builds a context for one handler call. The recording run is made on the first call and then
  // shared, so nodes called in one test see the same services and cache folder. The context keeps
  // a raw pointer to that run, and its callbacks capture this, so it must not outlive the fixture.
  executor::NodeContext context(const std::string& node_id = "node-1") {
    if (!run) run = std::make_unique<executor::testing::RecordingContext>(stores.services(true));
    executor::NodeContext::Setup setup;
    setup.job_context = run.get();
    setup.item = executor::EventItem{.node_id = node_id, .index = 0, .count = 1};
    // Handlers get the path of the logging wrapper, not of the tool itself. The counts below rest
    // on this: a tool run that went round the wrapper would not be seen.
    setup.resolve_tool = [this](std::string_view name, std::string_view) { return tools.path_of(name); };
    setup.emitter = [this](const executor::ExecutionEvent& event) {
      std::lock_guard lock(events_lock);
      events.push_back(event);
    };
    return executor::NodeContext(std::move(setup));
  }

  // Nodes with a single output return the list itself, so port stays null; nodes with several
  // return a mapping and the port picks the list. Either way the first clip is taken. The port
  // must exist, because the result of find() is dereferenced unchecked.
  static media::Clip clip_of(const Value& out, const char* port = nullptr) {
    const Value& list = port == nullptr ? out : *out.as_mapping().find(port);
    return media::Clip::from_value(core::list_items(list)->at(0));
  }
  static std::string text_of(const Value& out, const char* port) { return out.as_mapping().find(port)->as_text(); }

  // Goes through the real Video Input handler, so the clip carries the source facts read from the
  // file and not values made up by the test. Its node id, "input", keeps it apart from the node
  // under test.
  media::Clip input(const fs::path& path) {
    executor::NodeContext node = context("input");
    return clip_of(video_input_handler(node, params_of({{"path", path.string()}}), {}), "video");
  }

  static Mapping video_in(const media::Clip& clip) {
    Mapping inputs;
    inputs.set("video", clip.to_value());
    return inputs;
  }

  // Recognises a measurement by the astats filter text that envelope_arguments() puts on the
  // command line. If that text changes, this count falls to zero and has to change with it.
  std::size_t envelope_runs() const { return tools.count("ffmpeg", "astats=metadata=1"); }
  // Recognises an encode by the encoder's name. A count of 0 shows that a node only described its
  // edit as a plan and left the footage unencoded.
  std::size_t renders() const { return tools.count("ffmpeg", "libx264"); }
};

// Nodes leave a record of what they did in the clip's metadata, under the name of the operation.
// The key must be there, since the lookup is dereferenced without a check.
Json record_of(const media::Clip& clip, const char* operation) {
  return core::json_ready(*clip.meta().find(operation));
}

// ---- The envelope ------------------------------------------------------------------

TEST(AudioEnvelope, RecommendedThresholds) {
  // Spells out runs as single levels: {{5, -60}, {5, -20}} becomes five values of -60 followed by
  // five of -20.
  const auto levels = [](std::vector<std::pair<int, double>> runs) {
    std::vector<double> out;
    for (const auto& [count, level] : runs) out.insert(out.end(), count, level);
    return out;
  };
  // One steady level puts the threshold 3 dB above it, so -60 gives -57 and -40 gives -37. With a
  // quiet half at -60 and a loud half at -20 the result is -48, between the two and 12 dB over the
  // quiet one.
  EXPECT_EQ(recommended_silence_threshold(levels({{10, -60}})), -57.0);
  EXPECT_EQ(recommended_silence_threshold(levels({{5, -60}, {5, -20}})), -48.0);
  EXPECT_EQ(recommended_silence_threshold(levels({{5, -40}})), -37.0);
  EXPECT_EQ(recommended_silence_threshold(levels({{4, -200}, {2, 5}})), -72.0);  // clamped, then the floor
  // No measured points at all still yields a usable threshold, a fixed -36, and not an error.
  EXPECT_EQ(recommended_silence_threshold({}), -36.0);
}

// Only the lines the ametadata filter prints are read: a file name that
// carries "pts_time:" or "RMS_level=" shifts nothing.
TEST(AudioEnvelope, ParserReadsOnlyTheFilterLines) {
  // The first two lines are decoys: the file name carries both keys and the title carries one. The
  // frame lines then come in pairs, a time followed by its level, and one of them ends in a
  // carriage return to show that this does not spoil the number.
  const std::string errors =
      "Input #0, mov,mp4, from '/clips/pts_time:9 RMS_level=-3.mp4':\n"
      "  title : pts_time:7\n"
      "[Parsed_ametadata_3 @ 0x55d0] frame:0    pts:0       pts_time:0\n"
      "[Parsed_ametadata_3 @ 0x55d0] lavfi.astats.Overall.RMS_level=-inf\n"
      "[Parsed_ametadata_3 @ 0x55d0] frame:1    pts:2048    pts_time:0.0928798\n"
      "[Parsed_ametadata_3 @ 0x55d0] lavfi.astats.Overall.RMS_level=-20.123456\n"
      "[Parsed_ametadata_3 @ 0x55d0] frame:2    pts:4096    pts_time:0.185759637\r\n"
      "[Parsed_ametadata_3 @ 0x55d0] lavfi.astats.Overall.RMS_level=INF\n"
      "[Parsed_ametadata_3 @ 0x55d0] frame:3    pts:6144    pts_time:0.2786\n"
      "[Parsed_ametadata_3 @ 0x55d0] lavfi.astats.Overall.RMS_level=-120\n";
  // Times are rounded to five places and levels to three: 0.0928798 becomes 0.09288 and -20.123456
  // becomes -20.123. Levels are held within -96 to 0, so -inf and -120 both give -96 and INF gives
  // 0.
  EXPECT_EQ(envelope_points(errors), Json::parse("[[0.0,-96.0],[0.09288,-20.123],[0.18576,0.0],[0.2786,-96.0]]"));
}

TEST(AudioEnvelope, ArgumentsAndSignature) {
  EnvelopeRequest request{.media_path = "/m/a b.mp4",
                          .media_identity = std::string(64, 'a'),
                          .duration = Rational(1001, 30),
                          .sample_rate = 8000};
  // The duration of 1001/30 s is written as a decimal with seven places, 33.3666667. Without a
  // start or a stream index there is no -ss and no stream choice. The path holds a blank and stays
  // one argument, so no quoting is needed.
  EXPECT_EQ(envelope_arguments(request),
            (std::vector<std::string>{"-hide_banner", "-nostats", "-i", "/m/a b.mp4", "-t", "33.3666667", "-vn", "-af",
                                      "aresample=8000,asetnsamples=n=2048,astats=metadata=1:reset=1,ametadata=print:"
                                      "key=lavfi.astats.Overall.RMS_level",
                                      "-f", "null", "-"}));
  // Taken before the request is changed, to compare with the signature of the changed one.
  const std::string plain = envelope_signature(request);
  request.start = Rational(1, 2);
  request.audio_stream_index = 1;
  const auto args = envelope_arguments(request);
  // With a start set, -ss takes the place where -i stood before. The order matters to ffmpeg:
  // options ahead of -i apply to the input, so the seek happens on reading.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 4), (std::vector<std::string>{"-ss", "0.5"}));
  EXPECT_NE(std::find(args.begin(), args.end(), "0:1"), args.end());
  // The signature names the cached analysis, so a request for another range or stream must not
  // share it. Otherwise one clip would be cut by the loudness of another.
  EXPECT_NE(envelope_signature(request), plain);
  EXPECT_EQ(plain.size(), 64u);
}

// ---- Segment rules -----------------------------------------------------------------

// An analysis of windows every 0.1 s with the given levels.
Json windows_analysis(const std::vector<double>& levels) {
  Json points = Json::array();
  for (std::size_t i = 0; i < levels.size(); ++i) points.push_back({static_cast<double>(i) / 10.0, levels[i]});
  // The duration is the window count over ten, so the last window ends exactly at the end of the
  // clip. Six levels make 0.6 s with windows starting at 0 to 0.5.
  return Json{{"duration", static_cast<double>(levels.size()) / 10.0}, {"points", points}, {"waveform", Json::array()}};
}

std::string segments_text(const Json& segments) {
  std::string out;
  for (const Json& segment : segments) {
    out += fmt::format("{}{}-{} ", segment["keep"].get<bool>() ? "+" : "-", segment["start"].get<double>(),
                       segment["end"].get<double>());
  }
  return out;
}

TEST(SilenceSegments, EdgeCases) {
  // A loud and a quiet level, one on each side of the threshold that SilenceRules has by default,
  // which none of the cases changes.
  const double L = -10, Q = -60;
  // Rules that a case does not name keep their defaults. In the merging case the quiet runs are
  // 0.3 to 0.6 and 0.8 to 1.1. The sound between them lasts 0.2 s, under the 0.21 s that min_kept
  // asks for, so it is dropped too and a single drop from 0.3 to 1.1 remains.
  const struct {
    const char* name;
    std::vector<double> levels;
    SilenceRules rules;
    const char* expected;
  } cases[] = {
      {"never quiet", {L, L, L, L}, {}, "+0-0.4 "},
      {"one quiet window, no minimum or padding",
       {L, Q, L, L},
       {.min_silence = 0, .padding_before = 0, .padding_after = 0, .min_kept = 0},
       "+0-0.1 -0.1-0.2 +0.2-0.4 "},
      {"0.2 s run eaten by its paddings", {L, L, Q, Q, L, L}, {.min_silence = Rational(1, 10)}, "+0-0.6 "},
      {"a short kept range between two drops merges them",
       {L, L, L, Q, Q, Q, L, L, Q, Q, Q, L, L, L},
       {.min_silence = Rational(1, 10), .padding_before = 0, .padding_after = 0, .min_kept = Rational(21, 100)},
       "+0-0.3 -0.3-1.1 +1.1-1.4 "},
      {"a run still open at the end ends at the duration",
       {L, L, Q, Q, Q, Q},
       {.padding_before = 0, .padding_after = 0},
       "+0-0.2 -0.2-0.6 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments_text(suggested_silence_segments(windows_analysis(c.levels), c.rules)), c.expected);
  }
}

TEST(SilenceSegments, ComplementAndUserPlans) {
  using Ranges = std::vector<TimeRange>;
  // The ranges may come unsorted and reach past the clip. Held to 0 to 10 they are 0 to 1, 2 to 3
  // and 9 to 10, which leaves the gaps 1 to 2 and 3 to 9.
  EXPECT_EQ(
      complement({{Rational(2), Rational(3)}, {Rational(-1), Rational(1)}, {Rational(9), Rational(20)}}, Rational(10)),
      (Ranges{{Rational(1), Rational(2)}, {Rational(3), Rational(9)}}));
  const auto plan = [](const char* text) { return core::value_from_json(Json::parse(text)); };
  // Times may be numbers or text. The second segment is not kept because its keep is the number 1
  // and not true, the third is cut back from 12 to the duration of 10, and the stray 7 is skipped
  // without harming the rest.
  EXPECT_EQ(kept_from_segment_plan(plan(R"([{"start":"0","end":"1.5","keep":true},{"start":1.5,"end":2,"keep":1},)"
                                        R"({"start":2,"end":12,"keep":true},7])"),
                                   Rational(10)),
            (Ranges{{Rational(0), Rational(3, 2)}, {Rational(2), Rational(10)}}));
  // These plans yield no kept range: a start that is no number, a plan that keeps nothing, and an
  // object where a list is expected.
  EXPECT_TRUE(kept_from_segment_plan(plan(R"([{"start":"abc","end":1,"keep":true}])"), Rational(10)).empty());
  EXPECT_TRUE(kept_from_segment_plan(plan(R"([{"start":0,"end":1,"keep":false}])"), Rational(10)).empty());
  EXPECT_TRUE(kept_from_segment_plan(plan(R"({"start":0})"), Rational(10)).empty());
}

// ---- Silence Cut and Filler Cut ------------------------------------------------------

TEST_F(CutNodes, SilenceCutOfToneGapToneAndItsCache) {
  const fs::path file = sources / "tone-gap-tone.mp4";
  write_tone_gap_tone(file);
  const media::Clip clip = input(file);
  executor::NodeContext node = context("silence");
  const Value out = video_silence_cut_handler(node, params_of(Json::object()), video_in(clip));
  const Json analysis = core::parse_json(text_of(out, "analysis"));
  EXPECT_EQ(analysis["schema"], 1);
  EXPECT_EQ(analysis["recommended_threshold_db"], -72.0);
  EXPECT_EQ(analysis["suggested_segments"].size(), 3u) << analysis["suggested_segments"].dump();
  // Without a plan from the user, the suggested segments are the ones applied.
  EXPECT_EQ(analysis["applied_segments"], analysis["suggested_segments"]);
  const media::Clip cut = clip_of(out, "video");
  EXPECT_NEAR(cut.duration_seconds().convert_to<double>(), 2.31, 0.01);
  // The two kept tones are joined by a plan over the source, not by writing a new file.
  EXPECT_TRUE(std::holds_alternative<media::ConcatPlan>(cut.plan()));
  const Json record = record_of(cut, "silence_cut");
  EXPECT_EQ(record["authored_segments"], false);
  // The record names the analysis the cut was made from. A segment plan has to quote the same
  // signature to be accepted, as the next steps show.
  EXPECT_EQ(record["analysis_signature"], analysis["signature"]);
  EXPECT_EQ(record["kept"].size(), 2u);
  EXPECT_EQ(envelope_runs(), 1u);
  EXPECT_EQ(renders(), 0u);  // one source range with sound is listened to in place

  // The same clip again reads the cached analysis; a plan made on it is used.
  const Json plan = Json::parse(R"([{"start":0,"end":1,"keep":true},{"start":1,"end":3,"keep":false}])");
  executor::NodeContext again = context("silence");
  // The plan keeps 0 to 1 and drops the rest, so the cut must last exactly one second. It is
  // accepted because the signature handed in is the one the first run returned.
  const Value authored = video_silence_cut_handler(
      again, params_of({{"segment_plan", plan}, {"analysis_signature", analysis["signature"]}}), video_in(clip));
  EXPECT_EQ(envelope_runs(), 1u);
  EXPECT_EQ(clip_of(authored, "video").duration_seconds(), Rational(1));
  // The applied segments are the user's own, returned unchanged, and no longer the suggested ones.
  EXPECT_EQ(core::parse_json(text_of(authored, "analysis"))["applied_segments"], plan);
  // A plan made on another analysis is ignored.
  executor::NodeContext other = context("silence");
  const Value stale = video_silence_cut_handler(other, params_of({{"segment_plan", plan}, {"analysis_signature", "x"}}),
                                                video_in(clip));
  EXPECT_EQ(record_of(clip_of(stale, "video"), "silence_cut")["authored_segments"], false);

  // A damaged cache file is measured again and replaced.
  const fs::path cached =
      stores.paths.cache / "video" / "audio-analysis" / (analysis["signature"].get<std::string>() + ".json");
  // Has to hold before the file is overwritten. If the cache path were wrong, the next step would
  // create a new file there and the damage would go unnoticed by the node.
  ASSERT_TRUE(fs::exists(cached));
  // JSON that breaks off in the middle, as after an interrupted write.
  test::spit(cached, "{\"signature\":");
  executor::NodeContext damaged = context("silence");
  video_silence_cut_handler(damaged, params_of(Json::object()), video_in(clip));
  // The second measurement shows that the damaged file was not used. The file is then readable
  // again under the same signature, since the request did not change.
  EXPECT_EQ(envelope_runs(), 2u);
  EXPECT_EQ(core::parse_json(test::slurp(cached))["signature"], analysis["signature"]);

  executor::NodeContext refused = context("silence");
  EXPECT_EQ(test::outcome_of([&] {
              video_silence_cut_handler(refused, params_of({{"threshold_db", 1}}), video_in(clip));
            }).message,
            "Silence threshold must be between -96 and 0");
  // A threshold of 0 is within the allowed range, but measured levels never rise above 0, so the
  // whole clip counts as quiet. The node reports that and does not return an empty clip.
  EXPECT_EQ(test::outcome_of([&] {
              video_silence_cut_handler(refused, params_of({{"threshold_db", 0}}), video_in(clip));
            }).message,
            "Silence Cut removed the entire clip");
}

TEST_F(CutNodes, FillerCutDropsFillerWordsOnly) {
  const fs::path file = sources / "talk.mp4";
  test::write_mp4(file, {.seconds = "3", .audio = true});
  media::Clip clip = input(file);
  executor::NodeContext node = context("filler");
  // The clip has sound but no transcript in its metadata yet, and the node refuses it; it does not
  // transcribe on its own.
  EXPECT_EQ(
      test::outcome_of([&] { video_filler_cut_handler(node, params_of(Json::object()), video_in(clip)); }).message,
      "Filler Cut requires a word-timestamp transcript upstream");

  // Built by hand in the place where Video Transcribe leaves its record, the "transcribe" key, so
  // the test needs no speech to text.
  Mapping transcript;
  transcript.set("words", core::value_from_json(Json::parse(
                              R"([{"text":" um,","start":0.5,"end":0.75},{"text":" hello","start":0.75,"end":1.0},)"
                              R"({"text":" UM!","start":2.0,"end":2.5},{"text":" umm","start":2.5,"end":2.75}])")));
  // The metadata is changed by copying the clip's fields, replacing meta and building a new clip
  // from them.
  media::Clip::Fields fields = clip.fields();
  Mapping meta;
  meta.set("transcribe", Value(transcript));
  fields.meta = core::FrozenDict(meta);
  clip = media::Clip(std::move(fields));
  // Words are compared without regard to case, outer blanks or punctuation, so "Um" matches " um,"
  // and " UM!" but not " umm". The blank entry matches nothing. The dropped words last 0.25 s and
  // 0.5 s, so 2.25 s of the 3 s remain, which is 9/4.
  const media::Clip cut = clip_of(video_filler_cut_handler(
      node, params_of({{"filler_words", Json::array({"Um", " ", "you know"})}}), video_in(clip)));
  EXPECT_EQ(cut.duration_seconds(), Rational(9, 4));
  EXPECT_TRUE(cut.meta().empty());  // joined: no record, no metadata
}

// ---- Scene Split ---------------------------------------------------------------------

TEST(SceneRules, AdaptiveNeedsHalfTheThresholdAndAJumpOverTheMean) {
  // A rule remembers the scores it has been given, so the order of calls matters and each scenario
  // starts with a new one.
  SceneCutRule first(SceneDetector::adaptive, 27);
  EXPECT_FALSE(first.cut(26.9));  // no earlier score: the content rule
  SceneCutRule rule(SceneDetector::adaptive, 27);
  EXPECT_FALSE(rule.cut(1));
  EXPECT_FALSE(rule.cut(13.4));  // below 13.5
  EXPECT_TRUE(rule.cut(13.5));   // mean 7.2 x 1.27 is below
  // Returns a fresh rule that has seen thirty scores of 20, none of them a cut. Each check needs
  // its own, because the score it tries would enter the mean and shift the limit for the next.
  const auto busy = [] {
    SceneCutRule rule(SceneDetector::adaptive, 27);
    for (int i = 0; i < 30; ++i) rule.cut(20);
    return rule;
  };
  EXPECT_FALSE(busy().cut(25.3));  // needs 20 x 1.27 = 25.4
  EXPECT_TRUE(busy().cut(25.4));
  // The content rule compares each score with the threshold alone, and a score equal to it cuts.
  // The 27 just before does not change the answer for 26.99.
  SceneCutRule content(SceneDetector::content, 27);
  EXPECT_TRUE(content.cut(27));
  EXPECT_FALSE(content.cut(26.99));
}

TEST_F(CutNodes, SceneSplitOfRedThenBlue) {
  const fs::path file = sources / "red-blue.mp4";
  // One second of red joined to one second of blue, with an unbroken tone from the third input.
  // The picture changes once, at 1 s, so two scenes of exactly one second are expected.
  write_lavfi_clip(file,
                   {"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                    "color=c=blue:size=64x48:rate=25:duration=1", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                    "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a"});
  const media::Clip clip = input(file);
  executor::NodeContext node = context("scenes");
  const Value out = video_scene_split_handler(node, params_of(Json::object()), video_in(clip));
  const auto* scenes = core::list_items(out);
  ASSERT_EQ(scenes->size(), 2u);
  for (const Value& scene : *scenes) EXPECT_EQ(media::Clip::from_value(scene).duration_seconds(), Rational(1));

  // No cut at all: the clip itself.
  const Value calm = video_scene_split_handler(node, params_of({{"threshold", 100}}), video_in(clip));
  ASSERT_EQ(core::list_items(calm)->size(), 1u);
  // The whole clip is compared, not just its length: with no cut found the node must return its
  // input unchanged.
  EXPECT_EQ(media::Clip::from_value(core::list_items(calm)->front()), clip);
  for (const auto& [params, message] : std::vector<std::pair<Json, std::string>>{
           {{{"detector", "smart"}}, "Scene detector must be content or adaptive"},
           {{{"threshold", 0.05}}, "Scene threshold must be between 0.1 and 100"}}) {
    EXPECT_EQ(test::outcome_of([&] { video_scene_split_handler(node, params_of(params), video_in(clip)); }).message,
              message);
  }
}

// ---- Beat Cut ------------------------------------------------------------------------

media::MediaSource beat_source(const std::string& digest, bool audio) {
  // A source that exists in memory alone. The snapping rules work on ticks and never open the
  // path. The time base of 1/1000 makes a tick one millisecond, so 10000 ticks are 10 s. The first
  // character of digest, repeated 64 times, stands in as the content hash, and audio decides
  // whether there is a sound stream.
  return media::MediaSource({.path = "/nowhere/" + digest + ".mp4",
                             .content_sha256 = std::string(64, digest[0]),
                             .video_time_base = Rational(1, 1000),
                             .duration_ticks = 10000,
                             .width = 64,
                             .height = 48,
                             .fps = Rational(25),
                             .audio_stream_index = audio ? std::optional<std::int64_t>(1) : std::nullopt,
                             .display_rotation = 0,
                             .container_format = std::nullopt,
                             .video_codec = std::nullopt,
                             .audio_codec = std::nullopt});
}

TEST(BeatSnapping, TiesCrossingsAndTolerance) {
  const media::MediaSource source = beat_source("a", true);
  // Beats are stored per source, in that source's ticks: 1.0, 1.2, 2.95 and 3.05 s. The tolerance
  // of 1/10 s used below is 100 ticks and includes its limit, so 1100 reaches both 1000 and 1200.
  // Of the range 1150 to 1190 both ends are nearest to 1200, which would leave it empty.
  const SourceBeats beats{{source.source_id(), {1000, 1200, 2950, 3050}}};
  // Flattens a plan to start, end, start, end, so that a single comparison covers every boundary.
  const auto ends = [](const media::SourcePlan& plan) {
    std::vector<std::int64_t> out;
    for (const auto& segment : plan.segments()) out.insert(out.end(), {segment.start_ticks(), segment.end_ticks()});
    return out;
  };
  // 1100 lies between two beats: the earlier wins.
  EXPECT_EQ(ends(snap_source_plan(media::SourcePlan({media::Segment(source, 0, 1100)}), beats, Rational(1, 10))),
            (std::vector<std::int64_t>{0, 1000}));
  // Tolerance 0 moves nothing that is not on a beat.
  EXPECT_EQ(ends(snap_source_plan(media::SourcePlan({media::Segment(source, 990, 3000)}), beats, Rational(0))),
            (std::vector<std::int64_t>{990, 3000}));
  // The second segment's start would fall before the first's end: both
  // stay; meeting at one beat is no crossing.
  const auto two = [&](std::int64_t first_end, std::int64_t second_start) {
    // The outer ends, 0 and 4000, have no beat within 100 ticks and stay put, so only the boundary
    // between the two segments is tested.
    return ends(snap_source_plan(
        media::SourcePlan({media::Segment(source, 0, first_end), media::Segment(source, second_start, 4000)}), beats,
        Rational(1, 10)));
  };
  // Alone, 3040 would move to 3050 and 2960 to 2950, putting the second start 100 ticks before the
  // first end.
  EXPECT_EQ(two(3040, 2960), (std::vector<std::int64_t>{0, 3040, 2960, 4000}));
  // Here 3040 and 3060 are each 10 ticks from 3050 and both move there.
  EXPECT_EQ(two(3040, 3060), (std::vector<std::int64_t>{0, 3050, 3050, 4000}));
  // A segment the snap would empty keeps its ends.
  EXPECT_EQ(ends(snap_source_plan(media::SourcePlan({media::Segment(source, 1150, 1190)}), beats, Rational(1, 10))),
            (std::vector<std::int64_t>{1150, 1190}));

  // A slice of a concatenation is left as it is; the concatenation itself
  // is searched.
  const media::Clip a = media::trim_clip(media::source_clip(source), Rational(0), Rational(11, 10));
  // Each part runs from 0 to 1.1 s. Its end moves to the beat at 1.0 s, so the snapped clip lasts
  // 2 s where the joined one lasted 2.2 s.
  const media::Clip joined = media::concat_clips({a, a});
  const media::Clip sliced = media::slice_clip(joined, Rational(1, 2), Rational(2));
  EXPECT_EQ(snap_clip_to_beats(sliced, beats, Rational(1, 10)), sliced);
  const media::Clip snapped = snap_clip_to_beats(joined, beats, Rational(1, 10));
  // Moved boundaries are a different edit and get a new identity. With a tolerance of 0 nothing
  // moves, and the identity has to stay.
  EXPECT_NE(snapped.item_id(), joined.item_id());
  EXPECT_EQ(snapped.duration_seconds(), Rational(2));
  EXPECT_EQ(snap_clip_to_beats(joined, beats, Rational(0)).item_id(), joined.item_id());
}

TEST(BeatSnapping, OnsetsOfAnEnvelope) {
  const Json points = Json::parse("[[0.0,-96],[0.1,-40],[0.2,-30],[0.3,-31],[0.4,-10],[0.5,-5],[0.6,-60],[0.7,-20]]");
  // 0.1 rises but the next is louder; 0.2 and 0.5 are onsets; the last never counts.
  EXPECT_EQ(beat_ticks(points, Rational(1, 1000), 10000), (std::vector<std::int64_t>{200, 500}));
  // The limit itself is outside: with a source of 500 ticks the onset at 500 is left out and the
  // one at 200 remains.
  EXPECT_EQ(beat_ticks(points, Rational(1, 1000), 500), (std::vector<std::int64_t>{200}));  // inside the source only
}

TEST_F(CutNodes, BeatCutSnapsToClicksAndKeepsASilentClip) {
  const fs::path file = sources / "clicks.mp4";
  // The sound is a 1000 Hz burst of 0.03 s at the start of each half second, silent in between.
  // The commas inside the expression are escaped because the filter syntax would otherwise read
  // them as separators between filters.
  write_lavfi_clip(file, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=3", "-f", "lavfi", "-i",
                          "aevalsrc=if(lt(mod(t\\,0.5)\\,0.03)\\,0.8*sin(2*PI*1000*t)\\,0):s=22050:d=3"});
  const media::Clip clip = input(file);
  // The ends lie 0.1 s from the clicks at 1.0 and 2.0 s, within the tolerance of 0.2 s passed
  // below, so both can move.
  const media::Clip trimmed = media::trim_clip(clip, Rational(9, 10), Rational(21, 10));
  executor::NodeContext node = context("beats");
  const media::Clip cut =
      clip_of(video_beat_cut_handler(node, params_of({{"tolerance_seconds", 0.2}}), video_in(trimmed)));
  const Json record = record_of(cut, "beat_cut");
  // The tolerance is recorded as an exact fraction in text, so 0.2 reads "1/5".
  EXPECT_EQ(record["tolerance_seconds"], "1/5");
  EXPECT_EQ(record["sample_rate"], 22050);
  // The beats are filed under the id of the source. Trimming keeps the source, so the untrimmed
  // clip leads to the same entry.
  const Json& ticks = record["sources"][media::iter_sources(clip)[0].source_id()]["ticks"];
  ASSERT_GE(ticks.size(), 4u) << record.dump();
  // Both ends must equal a listed beat to the tick; being close to one is not enough.
  const auto& segment = std::get<media::SourcePlan>(cut.plan()).segments().front();
  for (const std::int64_t end : {segment.start_ticks(), segment.end_ticks()}) {
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), Json(end)), ticks.end()) << end << " " << ticks.dump();
  }
  EXPECT_NE(cut.item_id(), trimmed.item_id());
  EXPECT_EQ(record["beats_seconds"].size(), ticks.size());

  // A source without sound: same identity, the record says so.
  const fs::path mute = sources / "mute.mp4";
  test::write_mp4(mute, {.seconds = "2"});
  const media::Clip silent = input(mute);
  // The earlier part of the test has already measured an envelope, so the count is compared with
  // this value and not with zero.
  const std::size_t before = envelope_runs();
  const media::Clip kept = clip_of(video_beat_cut_handler(node, params_of(Json::object()), video_in(silent)));
  // The clip gains a record in its metadata and still keeps its identity: metadata does not enter
  // into it.
  EXPECT_EQ(kept.item_id(), silent.item_id());
  EXPECT_EQ(record_of(kept, "beat_cut")["sources"], Json::object());
  EXPECT_EQ(envelope_runs(), before);
  // The tolerance is checked even for a clip without sound, where no snapping would take place.
  EXPECT_EQ(test::outcome_of([&] {
              video_beat_cut_handler(node, params_of({{"tolerance_seconds", 3}}), video_in(silent));
            }).message,
            "Snap tolerance must be between 0 and 2");
}

// ---- Subtitles -----------------------------------------------------------------------

TEST(SubtitleText, TimestampsCuesAndWords) {
  // 3723.4567 s is 1 h, 2 min and 3.4567 s, and 456.7 ms rounds to 457. A half goes to the even
  // neighbour, so 0.5 ms gives 0 and 2.5 ms gives 2. Negative times become zero, and hours grow
  // past two digits when they have to.
  EXPECT_EQ(srt_timestamp(Rational(37234567, 10000)), "01:02:03,457");
  EXPECT_EQ(srt_timestamp(Rational(5, 10000)), "00:00:00,000");
  EXPECT_EQ(srt_timestamp(Rational(25, 10000)), "00:00:00,002");
  EXPECT_EQ(srt_timestamp(Rational(-3)), "00:00:00,000");
  EXPECT_EQ(srt_timestamp(Rational(360000)), "100:00:00,000");

  // The text mixes both kinds of line ending, both millisecond separators and cues out of order. A
  // blank line ends a block, so "line two" is a block without timing and is skipped, as is "no
  // timing here". What follows the end time is ignored, and the cue that ends where it starts is
  // dropped.
  const auto cues = subtitle_cues(
      "\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n  second  \r\n \r\n"
      "1\n00:00:01.500 --> 00:00:02,000 align:start\nfirst\n\nline two\n\n"
      "no timing here\n\n9\n00:00:05,000 --> 00:00:05,000\nempty range\n");
  ASSERT_EQ(cues.size(), 2u);
  // Cues come back in order of time, not in the order of the text or of its numbers, and with
  // their text trimmed.
  EXPECT_EQ(cues[0], (SubtitleCue{Rational(3, 2), Rational(2), "first"}));
  EXPECT_EQ(cues[1], (SubtitleCue{Rational(3), Rational(4), "second"}));
  // Writing numbers the cues anew from 1 and uses the comma, whatever the text that was read had.
  EXPECT_EQ(srt_text(cues), "1\n00:00:01,500 --> 00:00:02,000\nfirst\n\n2\n00:00:03,000 --> 00:00:04,000\nsecond\n");
  // A block with an arrow but a bad time is an error that names the faulty part, which is empty
  // when nothing follows the arrow. Text without any cue is an error as well.
  for (const auto& [srt, message] : std::vector<std::pair<std::string, std::string>>{
           {"1\n00:00:01,5 --> 00:00:02,000\nx", "Invalid SRT timestamp: 00:00:01,5"},
           {"1\n00:00:01,500 -->\nx", "Invalid SRT timestamp: "},
           {"just words", "Video Subtitles could not find any timed SRT cues"}}) {
    EXPECT_EQ(test::outcome_of([&] { subtitle_cues(srt); }).message, message);
  }

  const auto authored = [](const char* text) {
    return authored_subtitle_cues(core::value_from_json(Json::parse(text)));
  };
  // The first entry ends before it starts and the last has no times, so neither gives a cue. The
  // middle one is kept: its start of -1 is raised to 0 and its end may be text.
  EXPECT_EQ(authored(R"([{"start":"2","end":1,"text":" b "},{"start":-1,"end":"0.5","text":"a"},{"text":"x"}])"),
            (std::vector<SubtitleCue>{{Rational(0), Rational(1, 2), "a"}}));
  // An unreadable time, or an entry that is no object, voids the whole list, including the good
  // cue before it. This is stricter than the skipping above.
  EXPECT_TRUE(authored(R"([{"start":0,"end":1,"text":"a"},{"start":"abc","end":2,"text":"b"}])").empty());
  EXPECT_TRUE(authored(R"([{"start":0,"end":1,"text":"a"},"b"])").empty());

  // Twelve words start 0.25 s apart and last 0.2 s each. They are too many for one cue and split
  // after the ninth. The leading blank of each word is dropped, and the words are joined by single
  // blanks.
  Json words = Json::array();
  for (int i = 0; i < 12; ++i)
    words.push_back({{"text", " w" + std::to_string(i)}, {"start", i * 0.25}, {"end", i * 0.25 + 0.2}});
  const auto grouped = transcript_cues(words, "", Rational(5));
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].text, "w0 w1 w2 w3 w4 w5 w6 w7 w8");
  EXPECT_EQ(grouped[1].text, "w9 w10 w11");
  const auto asked = transcript_cues(
      Json::parse(R"([{"text":" Why? ","start":0,"end":0.5},{"text":" now","start":1,"end":2}])"), "", Rational(5));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].text, "Why?");
  // Without word times the whole text becomes one cue that covers the full duration, here 0 to 3.5
  // s.
  EXPECT_EQ(transcript_cues(Json::array(), "all of it", Rational(7, 2)),
            (std::vector<SubtitleCue>{{Rational(0), Rational(7, 2), "all of it"}}));
}

// A speech to text that answers with fixed words, or none at all.
SpeechToText fake_speech(bool available, const Json& words, int* calls) {
  // With available false the first callback throws, as a machine without a speech engine would.
  // The second counts its calls through the pointer, which must outlive the returned object, while
  // the words are copied into it.
  return SpeechToText{.require_available =
                          [available] {
                            if (!available) throw RuntimeError("Automatic transcription is not available here");
                          },
                      .transcribe =
                          [words, calls](const fs::path& media, const SpeechToText::Request& request) {
                            ++*calls;
                            // The handler must pass a file that is on disk at the time of the
                            // call.
                            EXPECT_TRUE(fs::exists(media));
                            if (request.progress) request.progress(1, 2, "");
                            return Json{{"text", "hello there"}, {"model", "fake"}, {"words", words}};
                          }};
}

TEST(SubtitleText, CueTimesAreReadWhole) {
  // Blanks around, one to twelve hour digits, two-digit minutes and seconds,
  // "," or "." and three millisecond digits; anything else is refused.
  const std::string rest = " --> 999999999999:59:59,999\nx";
  // The first is 3600 + 120 + 3.004 s, and the second is 12 h and half a second, 43200.5 or
  // 86401/2. The largest has twelve hour digits. The end time they share is later than each start,
  // so no cue is dropped as an empty range.
  const std::vector<std::pair<std::string, Rational>> accepted = {
      {" \t1:02:03,004", Rational(3723004, 1000)},
      {"\v\f000000000012:00:00.500\r", Rational(86401, 2)},
      {"999999999999:00:00,000", Rational(999'999'999'999LL * 3600)},
  };
  for (const auto& [start, seconds] : accepted) {
    const auto cues = subtitle_cues("1\n" + start + rest);
    ASSERT_EQ(cues.size(), 1u) << start;
    EXPECT_EQ(cues[0].start, seconds) << start;
  }
  for (const std::string start : {"1000000000000:00:00,000", ":00:00,000", "00:0:00,000", "00:00:0,000", "00:00:00,00",
                                  "00:00:00,0000", "00:00:00;000", "00.00:00,000", "00:00:00,0x0", "00:00:00,000x",
                                  "x00:00:00,000", "-1:00:00,000", "+1:00:00,000", "\u00a000:00:00,000"}) {
    // The no-break space takes two bytes in UTF-8. It is not accepted as a blank before a time,
    // yet the message shows the time without it, so the expected text leaves those two bytes out.
    const std::string shown = start.starts_with("\u00a0") ? start.substr(2) : start;
    EXPECT_EQ(test::outcome_of([&] { subtitle_cues("1\n" + start + rest); }).message,
              "Invalid SRT timestamp: " + shown);
  }
}

TEST_F(CutNodes, SubtitlesFromEachSourceAndTheirPlan) {
  const fs::path file = sources / "three.mp4";
  test::write_mp4(file, {.width = 320, .height = 240, .seconds = "3", .audio = true});
  const media::Clip clip = input(file);
  int calls = 0;
  // The speech to text that must not be needed: a path that falls back on transcription ends in an
  // error and does not pass by chance.
  const SpeechToText unavailable = fake_speech(false, Json::array(), &calls);
  executor::NodeContext node = context("subs");
  const auto subtitles = [&](const Json& params, const Mapping& inputs, const SpeechToText& speech) {
    return video_subtitles_handler(node, params_of(params), inputs, speech);
  };
  // Describes a joined clip piece by piece as position and length: the overlay's vertical
  // expression, or "plain" for bare footage, followed by the seconds. A plan that is no
  // concatenation gives an empty list.
  const auto overlays = [](const media::Clip& result) {
    std::vector<std::string> out;
    const auto* concat = std::get_if<media::ConcatPlan>(&result.plan());
    if (concat == nullptr) return out;
    for (const auto& piece : concat->inputs()) {
      const auto* overlay = std::get_if<media::OverlayPlan>(&piece->plan());
      out.push_back(overlay != nullptr ? overlay->y() + "@" + piece->duration_seconds().str()
                                       : "plain@" + piece->duration_seconds().str());
    }
    return out;
  };

  // A cue past the clip's end is dropped and the footage is not doubled.
  Mapping with_srt = video_in(clip);
  with_srt.set("srt", Value("1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:05,000 --> 00:00:06,000\nLate\n"));
  const Value late = subtitles({{"position", "middle"}, {"safe_margin", 0}}, with_srt, unavailable);
  const media::Clip late_clip = clip_of(late, "video");
  EXPECT_EQ(late_clip.duration_seconds(), Rational(3));
  // Half a second of footage, the cue from 0.5 to 1 s, then the remaining 2 s. The pieces add up
  // to the 3 s of the clip.
  EXPECT_EQ(overlays(late_clip), (std::vector<std::string>{"plain@1/2", "(main_h-overlay_h)/2@1/2", "plain@2"}));
  // The transcript and the cue count cover both cues, including the late one that is never drawn.
  EXPECT_EQ(text_of(late, "transcript"), "Hello Late");
  const Json record = record_of(late_clip, "subtitles");
  EXPECT_EQ(record["cue_count"], 2);
  EXPECT_EQ(record["position"], "middle");
  EXPECT_EQ(renders(), 0u);

  // Overlapping cues: the second starts where the first ends. Edited cues
  // win over the srt input; the SRT kept with the node serves when no
  // input is connected.
  const Json edited = Json::parse(R"([{"start":1,"end":3,"text":"one"},{"start":2,"end":2.5,"text":"two"},)"
                                  R"({"start":2,"end":4,"text":"three"}])");
  // The first cue fills 1 to 3 s. The second, 2 to 2.5 s, lies wholly inside it, and the third
  // could start no earlier than 3 s, where the clip ends. One overlay of 2 s is left, at the
  // default bottom position with its margin of 48.
  const media::Clip overlapped = clip_of(subtitles({{"subtitle_cues", edited}}, with_srt, unavailable), "video");
  EXPECT_EQ(overlays(overlapped), (std::vector<std::string>{"plain@1", "main_h-overlay_h-48@2"}));
  const Value kept = subtitles(
      {{"position", "top"}, {"safe_margin", 20}, {"subtitle_source_srt", "1\n00:00:00,000 --> 00:00:03,000\nAll\n"}},
      video_in(clip), unavailable);
  const media::Clip kept_clip = clip_of(kept, "video");
  // A cue that spans the whole clip needs no joining, so the plan is the overlay itself. At the
  // top, the vertical position is just the margin.
  const auto& whole = std::get<media::OverlayPlan>(kept_clip.plan());
  EXPECT_EQ(whole.y(), "20");
  // The plan carries the hash of the drawn image, which must match the file lying in the cache
  // folder.
  EXPECT_EQ(core::digest_file(whole.image_path()).sha256, whole.content_sha256());
  EXPECT_EQ(whole.image_path().parent_path(), stores.paths.cache / "video" / "subtitles");

  // Nothing to show inside the clip leaves the footage as it was. A bad
  // position; no cue source at all and no speech to text: refused before
  // anything is rendered.
  Mapping outside = video_in(clip);
  outside.set("srt", Value("1\n00:00:04,000 --> 00:00:05,000\nGone\n"));
  const media::Clip untouched = clip_of(subtitles(Json::object(), outside, unavailable), "video");
  // The footage keeps its plan, but the record is still written and counts the cue that was not
  // shown.
  EXPECT_EQ(untouched.plan(), clip.plan());
  EXPECT_EQ(record_of(untouched, "subtitles")["cue_count"], 1);
  EXPECT_EQ(test::outcome_of([&] {
              subtitles({{"position", "left"}}, with_srt, unavailable);
            }).message,
            "Subtitle position must be top, middle, or bottom");
  EXPECT_EQ(test::outcome_of([&] { subtitles(Json::object(), video_in(clip), unavailable); }).message,
            "Automatic transcription is not available here");
  executor::NodeContext transcribe_node = context("transcribe");
  EXPECT_EQ(test::outcome_of([&] {
              video_transcribe_handler(transcribe_node, params_of(Json::object()), video_in(clip), unavailable);
            }).message,
            "Automatic transcription is not available here");
  EXPECT_EQ(renders(), 0u);
  // The refusals above come from the availability check, before a transcription is attempted.
  EXPECT_EQ(calls, 0);

  // With speech to text: Subtitles transcribes first and records both steps.
  const SpeechToText speech = fake_speech(
      true, Json::parse(R"([{"text":" hello","start":0.25,"end":0.5},{"text":" there.","start":0.5,"end":1}])"),
      &calls);
  // No cues are given, so the node transcribes. The two words follow each other without a gap and
  // become one cue from 0.25 to 1 s.
  const Value transcribed = subtitles(Json::object(), video_in(clip), speech);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text_of(transcribed, "srt"), "1\n00:00:00,250 --> 00:00:01,000\nhello there.\n");
  const media::Clip burned = clip_of(transcribed, "video");
  EXPECT_EQ(record_of(burned, "transcribe")["model"], "fake");
  EXPECT_EQ(record_of(burned, "subtitles")["cue_count"], 1);
  // The transcription recorded on the clip is reused downstream.
  executor::NodeContext transcriber = context("transcribe");
  // The input clip has no transcription of its own, so this is the second call. The result then
  // goes to Subtitles with speech to text unavailable: it succeeds only by reading the recorded
  // words, and the count stays at 2.
  const Value alone = video_transcribe_handler(transcriber, params_of({{"language", " en "}}), video_in(clip), speech);
  subtitles(Json::object(), video_in(clip_of(alone, "video")), unavailable);
  EXPECT_EQ(calls, 2);
}

TEST_F(CutNodes, SubtitlesFindTheirFontAsTextOverlayDoes) {
  const fs::path file = sources / "fonts.mp4";
  test::write_mp4(file, {.width = 320, .height = 240, .seconds = "1", .audio = true});
  int calls = 0;
  const SpeechToText unavailable = fake_speech(false, Json::array(), &calls);
  executor::NodeContext node = context("fonts");
  Mapping with_srt = video_in(input(file));
  // The cue covers the full second of the clip, so the result is a bare overlay plan, which
  // drawn_with relies on when it asks for one.
  with_srt.set("srt", Value("1\n00:00:00,000 --> 00:00:01,000\nHamburgefonts\n"));
  // Returns the subtitle image drawn for a font name. It is read unchanged, so that an alpha
  // channel would be kept and compared as well.
  const auto drawn_with = [&](const std::string& font) {
    const media::Clip out =
        clip_of(video_subtitles_handler(node, params_of({{"font", font}}), with_srt, unavailable), "video");
    return tessary::image_io::imread(std::get<media::OverlayPlan>(out.plan()).image_path().string(),
                                     cv::IMREAD_UNCHANGED);
  };
  // Size and type are compared first because cv::norm needs them to agree. Two empty images do not
  // count as the same, so a failed read cannot pass for a match.
  const auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return !a.empty() && a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
  };
  // A name that loads nothing falls back to the DejaVu Sans Bold file; a
  // font file is found by its name in the system's font folders.
  const cv::Mat fallback = drawn_with("No Such Family 123");
  // Without this check a failed read would satisfy the last expectation, since an empty image is
  // never the same as another.
  ASSERT_FALSE(fallback.empty());
  EXPECT_TRUE(same(fallback, drawn_with("DejaVuSans-Bold.ttf")));
  // The serif font must change the picture. If its file were not found, the fallback would be
  // drawn and the images would agree, so this needs the DejaVu fonts installed.
  EXPECT_FALSE(same(fallback, drawn_with("DejaVuSerif.ttf")));
}

}  // namespace
}  // namespace tessary::video
