/*
 * Checks the storyboard timeline from its pure helpers up to whole films. The value tests feed
 * trims, sizes and single shots to the helpers and compare results or error messages. The render
 * tests build a board as JSON, derive a plan with one slot per frame, run the job on the calling
 * thread, and then judge the MP4 by what ffprobe and ffmpeg read back from it. Where a tool or a
 * publication is meant to fail, shell wrappers or throwing callbacks stand in, and the folders and
 * the media layer are checked for leftovers. The last tests drive the job registry with small
 * lambdas instead of renders, so they need no media tools.
 */
#include "creative/storyboard_timeline.hpp"

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "creative/compositor_state.hpp"
#include "creative/timeline_jobs.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"
#include "media/media_process.hpp"
#include "media/media_process_owner.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/logged_media_tools.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::creative {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// A dedicated board on a `width` x `height` canvas, one frame per duration.
Json board_state(const std::vector<double>& durations, int width, int height, int fps = 24) {
  // Ids count up from f0. The plan keys and the single-shot test rely on them.
  Json frames = Json::array();
  for (std::size_t i = 0; i < durations.size(); ++i) {
    frames.push_back({{"frame_id", "f" + std::to_string(i)}, {"title", "Shot"}, {"duration", durations[i]}});
  }
  Json raw = {
      {"version", 5},
      {"canvas", {{"width", width}, {"height", height}}},
      {"layers",
       Json::array(
           {Json{{"layer_id", "board"}, {"kind", "storyboard"}, {"storyboard", {{"fps", fps}, {"frames", frames}}}}})}};
  // The round trip through CompositorState fills in the defaults, such as the style and layout
  // that tests later read or change. The two empty objects are added after it, so from_dict does
  // not see them.
  Json state = CompositorState::from_dict(raw).to_dict();
  state["sources"] = Json::object();
  state["text_inputs"] = Json::object();
  return state;
}

// Gives each frame one slot, in board order, keyed like "storyboard.board.f0.image". The middle
// part is the layer id set in board_state, so the two must change together. A slot starts with
// neither a path nor a video; tests that need a picture or clip fill in plan[0] themselves.
ShotPlan plan_of(const Json& state) {
  ShotPlan plan;
  for (const Json& frame : state["layers"][0]["storyboard"]["frames"]) {
    plan.push_back({.key = "storyboard.board." + frame["frame_id"].get<std::string>() + ".image"});
  }
  return plan;
}

Json probe_streams(const fs::path& file) {
  // With -count_frames ffprobe decodes the stream and reports nb_read_frames as counted, not as
  // the container claims. In its JSON the frame count, sample rate and durations are strings while
  // width, height and channels are numbers, which is why the expectations mix both types.
  const auto result = media::run_media_process_checked(
      {media::resolve_tool("ffprobe").string(), "-v", "error", "-count_frames", "-show_entries",
       "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels,duration:format=duration", "-of",
       "json", file.string()});
  return core::parse_json(result.output);
}

// The result points into `probe`, so it is valid only while that object lives. A null result means
// that no stream has the type.
const Json* stream_of(const Json& probe, const std::string& type) {
  for (const Json& stream : probe["streams"]) {
    if (stream["codec_type"] == type) return &stream;
  }
  return nullptr;
}

// The first decoded frame's top-left pixel, as BGRA.
std::string first_corner(const fs::path& file) {
  // The crop yields 2 x 2 pixels of four bytes, 16 in all, and the first four are the top-left
  // pixel. If ffmpeg writes less, the string is shorter, so callers check its size before
  // indexing.
  const auto result = media::run_media_process_checked({media::resolve_tool("ffmpeg").string(), "-v", "error", "-i",
                                                        file.string(), "-frames:v", "1", "-vf", "crop=2:2:0:0", "-f",
                                                        "rawvideo", "-pix_fmt", "bgra", "pipe:1"});
  return result.output.substr(0, 4);
}

// Members are initialised in the order they are declared: `dir` has to come first because the
// paths and the store are built from it. The previews folder is only named here, not created.
class TimelineRender : public ::testing::Test {
 protected:
  test::TempDir dir{"tessary-timeline"};
  fs::path images = dir / "images";
  fs::path previews = dir / "previews";
  // The comma expression creates the folder before the store is given its path.
  image_io::ImageStore store{(fs::create_directories(dir / "images"), dir / "images")};

  TimelineServices services() const {
    return TimelineServices{.images = store, .images_folder = images, .previews_folder = previews};
  }
  // Width and height are the size of the film, not of the board: a 320 x 180 board can be exported
  // at 64 x 36 to keep the encoding quick. Tests change the returned request for a clip, a wrapped
  // ffmpeg or a destination.
  TimelineRequest request(const Json& state, int width, int height, int fps) const {
    return TimelineRequest{.export_state = state,
                           .plan = plan_of(state),
                           .width = width,
                           .height = height,
                           .fps = fps,
                           .ffmpeg = media::resolve_tool("ffmpeg")};
  }
  // Nothing of a failed render may stay behind.
  void expect_nothing_left(const TimelineJob& job) const {
    EXPECT_FALSE(fs::exists(previews / ("storyboard_timeline_" + job.id() + ".mp4")));
    // A render may fail before it creates the folder, and directory_iterator throws on a missing
    // one.
    if (fs::exists(previews)) {
      for (const auto& entry : fs::directory_iterator(previews)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".timeline-")) << entry.path();
      }
    }
    EXPECT_FALSE(job.url());
    EXPECT_FALSE(job.path());
    // Files alone do not show that a child process is gone, so the media layer is asked too.
    EXPECT_FALSE(media::owned_media_work_active());
  }
};

TEST(VideoRange, TrimsVolumesAndMutesAreCheckedAgainstTheDuration) {
  const std::string bad_range(INVALID_VIDEO_RANGE_MESSAGE);
  const std::string bad_mute(INVALID_AUDIO_MUTE_MESSAGE);
  // An empty message marks input that must be accepted. For refused input the range is left empty
  // and is not compared.
  const struct {
    const char* video;
    double duration;
    VideoRange range;
    std::string message;
  } cases[] = {
      {"{}", 4.0, {0, 4, 1}, ""},
      {R"({"in_point": 1, "out_point": 1.099, "volume": 0.5})", 4.0, {1, 1.099, 0.5}, ""},
      {R"({"in_point": 1, "out_point": 1.098})", 4.0, {}, bad_range},
      {R"({"in_point": 0, "out_point": 4.05})", 4.0, {0, 4, 1}, ""},
      {R"({"out_point": 4.06})", 4.0, {}, bad_range},
      {R"({"in_point": 2, "out_point": 2})", 4.0, {}, bad_range},
      {R"({"in_point": -0.1})", 4.0, {}, bad_range},
      {R"({"in_point": true})", 4.0, {}, bad_range},
      {R"({"out_point": "3"})", 4.0, {}, bad_range},
      {R"({"volume": 1.01})", 4.0, {}, bad_range},
      {R"({"volume": -0.01})", 4.0, {}, bad_range},
      {R"({"volume": false})", 4.0, {}, bad_range},
      {R"({"muted": true, "volume": 0.7})", 4.0, {0, 4, 0}, ""},
      {R"({"muted": 1})", 4.0, {}, bad_mute},
      {R"({"muted": "yes"})", 4.0, {}, bad_mute},
      {R"({"in_point": null, "out_point": null, "muted": null})", 4.0, {0, 4, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    const Json video = core::parse_json(c.video);
    if (c.message.empty()) {
      const VideoRange range = video_range(video, c.duration);
      EXPECT_DOUBLE_EQ(range.start, c.range.start);
      EXPECT_DOUBLE_EQ(range.end, c.range.end);
      EXPECT_DOUBLE_EQ(range.volume, c.range.volume);
    } else {
      EXPECT_EQ(test::outcome_of([&] { video_range(video, c.duration); }).message, c.message);
    }
  }
}

TEST(TimelineExportSize, TheLongEdgeTakesTheResolutionAndBothSidesStayEven) {
  const struct {
    int width, height, resolution, out_width, out_height;
  } cases[] = {
      {1000, 1000, 1280, 1280, 1280}, {1920, 1081, 1280, 1280, 720}, {1080, 1920, 3840, 2160, 3840},
      {16384, 8, 1280, 1280, 2},      {1001, 563, 1920, 1920, 1080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeline_export_size(c.width, c.height, c.resolution), std::make_pair(c.out_width, c.out_height))
        << c.width << "x" << c.height << "@" << c.resolution;
  }
}

TEST(TimelineShot, KeepsOneFrameItsNumberAndScalesPixelStyles) {
  Json state = board_state(std::vector<double>(24, 0.5), 960, 540);
  // A reference into `state`, so the later writes through `style` change what the next
  // timeline_shot call sees.
  Json& style = state["layers"][0]["storyboard"]["style"];
  style["number_start"] = 5;
  style["radius_mode"] = "percent";
  state["layers"][0]["storyboard"]["frames"][23]["overrides"] = {{"border_width", 3}, {"image_radius", 4}};
  // From 960 x 540 to 1920 x 1080 the scale is 2, so a border of 3 becomes 6 and an image radius
  // of 4 becomes 8.
  const CompositorState shot = timeline_shot(state, 23, 1920, 1080);
  EXPECT_EQ(shot.width, 1920);
  EXPECT_EQ(shot.height, 1080);
  const Json& board = *shot.layers[0].storyboard;
  ASSERT_EQ(board["frames"].size(), 1u);
  EXPECT_EQ(board["frames"][0]["frame_id"], "f23");
  // The frame keeps the number it had on the full board: start 5 plus index 23 is 28.
  EXPECT_EQ(board["style"]["number_start"], 28);
  EXPECT_EQ(board["style"]["heading_visible"], false);
  EXPECT_EQ(board["layout"]["columns"], 1);
  EXPECT_DOUBLE_EQ(board["style"]["title_size"].get<double>(), 48.0);
  EXPECT_DOUBLE_EQ(board["style"]["radius"].get<double>(), 12.0);  // a percentage stays
  EXPECT_DOUBLE_EQ(board["frames"][0]["overrides"]["border_width"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(board["frames"][0]["overrides"]["image_radius"].get<double>(), 8.0);

  // Renumbering or scaling past a field's bound fails with its message.
  style["number_start"] = 9999;
  // Index 1 would be numbered 9999 + 1 = 10000. The size is unchanged here, so only the
  // renumbering can fail.
  EXPECT_EQ(test::outcome_of([&] { timeline_shot(state, 1, 960, 540); }).message, "Invalid style.number_start");
  style["number_start"] = 1;
  style["title_size"] = 2048;
  // Index 0 keeps the number at 1, so the failure comes from scaling alone: 2048 doubled is 4096.
  EXPECT_EQ(test::outcome_of([&] { timeline_shot(state, 0, 1920, 1080); }).message, "Invalid style.title_size");
}

TEST_F(TimelineRender, ShotsLandOnTheNearestFrameWithSilentStereoAacAndTheIndexFirst) {
  const struct {
    std::vector<double> durations;
    int fps;
    int frames;
  } cases[] = {{{1, 1.5, 2}, 24, 108}, {{0.5, 0.5, 0.5}, 25, 38}};
  // Shot ends are rounded on the running time, not shot by shot. Three shots of 0.5 s at 25 fps
  // end at 37.5 frames, which gives 38; rounding each 12.5 up by itself would give 39 and let the
  // film drift. The other case is exact: 24 + 36 + 48 = 108.
  for (const auto& c : cases) {
    TimelineJob job;
    render_timeline(job, services(), request(board_state(c.durations, 320, 180, c.fps), 64, 36, c.fps));
    ASSERT_EQ(job.status(), TimelineStatus::COMPLETE) << job.error().value_or("");
    EXPECT_EQ(job.progress(), 1.0);
    ASSERT_TRUE(job.path());
    const fs::path out(*job.path());
    const Json probe = probe_streams(out);
    const Json* video = stream_of(probe, "video");
    const Json* audio = stream_of(probe, "audio");
    ASSERT_TRUE(video && audio) << probe.dump();
    EXPECT_EQ((*video)["nb_read_frames"], std::to_string(c.frames));
    EXPECT_EQ((*video)["width"], 64);
    EXPECT_EQ((*video)["height"], 36);
    EXPECT_EQ((*audio)["codec_name"], "aac");
    EXPECT_EQ((*audio)["sample_rate"], "48000");
    EXPECT_EQ((*audio)["channels"], 2);
    const std::string bytes = test::slurp(out);
    ASSERT_NE(bytes.find("moov"), std::string::npos);
    // An index ahead of the media data lets a player start before it has the whole file.
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    // The board's margin is flattened onto white.
    const std::string corner = first_corner(out);
    ASSERT_EQ(corner.size(), 4u);
    // Only blue, green and red are compared. The bound is 240 rather than 255 because lossy
    // encoding may shift white a little.
    for (int k = 0; k < 3; ++k) EXPECT_GE(static_cast<unsigned char>(corner[k]), 240) << k;
    fs::remove(out);
  }
  EXPECT_FALSE(media::owned_media_work_active());
}

// While frames go to the encoder, nothing stands under the film's name: the
// encoder fills a temporary beside it that names this process, so a service
// killed mid-export leaves only what the next start sweeps.
TEST_F(TimelineRender, TheFilmTakesItsNameOnlyWhenWholeAndIsWrittenUnderATemporaryNamingItsWriter) {
  const fs::path destination = dir / "films" / "board.mp4";
  bool destination_seen = false;
  std::set<std::string> writers;
  // The job calls this back while it renders, so it samples the folder in mid-export. Early calls
  // may come before the films folder exists, hence the return.
  TimelineJob job([&] {
    destination_seen = destination_seen || fs::exists(destination);
    if (!fs::exists(destination.parent_path())) return;
    for (const std::string& name : test::entry_names(destination.parent_path())) {
      const auto owner = core::match_temporary_name(name, {.prefix = {}, .suffix = {}, .beside_any_file = true});
      if (owner && name.starts_with(".board.") && name.ends_with(".mp4")) writers.insert(std::to_string(owner->pid));
    }
  });
  TimelineRequest timeline = request(board_state({2, 2}, 320, 180, 24), 64, 36, 24);
  timeline.destination = destination;
  render_timeline(job, services(), timeline);
  ASSERT_EQ(job.status(), TimelineStatus::COMPLETE) << job.error().value_or("");
  EXPECT_FALSE(destination_seen);
  // Equality also proves that the callback ran while a temporary stood there. Without it,
  // `destination_seen` would stay false even if nothing had been observed.
  EXPECT_EQ(writers, std::set<std::string>{std::to_string(::getpid())});
  EXPECT_TRUE(fs::is_regular_file(destination));
  EXPECT_EQ(test::entry_names(destination.parent_path()), std::vector<std::string>{"board.mp4"});
}

TEST_F(TimelineRender, AShortTrimHoldsItsLastFrameAndPadsItsAudio) {
  // The clip's tone is mono at 44.1 kHz; the still shot after it is silent
  // stereo at 48 kHz: the film's one audio track joins both.
  const fs::path clip = dir / "clip.mp4";
  test::write_mp4(clip, {.width = 64, .height = 48, .rate = "25", .seconds = "1", .audio = true});
  Json state = board_state({2, 1}, 640, 480, 25);
  TimelineRequest timeline = request(state, 64, 48, 25);
  // The trim holds 0.5 s of material for a 2 s shot, so the last picture and silence must fill the
  // other 1.5 s. The film still has (2 + 1) * 25 = 75 frames.
  timeline.plan[0].video = ShotVideo{
      .path = clip, .width = 64, .height = 48, .has_audio = true, .range = {.start = 0.2, .end = 0.7, .volume = 0.5}};
  TimelineJob job;
  render_timeline(job, services(), timeline);
  ASSERT_EQ(job.status(), TimelineStatus::COMPLETE) << job.error().value_or("");
  const Json probe = probe_streams(*job.path());
  EXPECT_EQ((*stream_of(probe, "video"))["nb_read_frames"], "75");
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 3.0, 0.1);
  const Json* audio = stream_of(probe, "audio");
  ASSERT_TRUE(audio) << probe.dump();
  EXPECT_EQ((*audio)["sample_rate"], "48000");
  EXPECT_EQ((*audio)["channels"], 2);
  EXPECT_NEAR(std::stod((*audio)["duration"].get<std::string>()), 3.0, 0.1);
}

// What a broken tool does to the render: the job fails with the message,
// the test program (the service) lives on, and nothing is left behind.
TEST_F(TimelineRender, ToolFailuresFailTheJobWithoutKillingTheService) {
  const fs::path clip = dir / "clip.mp4";
  test::write_mp4(clip, {.width = 64, .height = 48, .rate = "25", .seconds = "1"});
  // Wrappers tell the two roles of ffmpeg apart by its arguments: pipe:0 marks the encoder, which
  // reads frames from standard input, and pipe:1 the decoder, which writes them to standard
  // output. Calls that match neither pattern run the real program.
  const test::LoggedMediaTools tools(dir / "tools");
  const std::string real = test::LoggedMediaTools::real("ffmpeg").string();
  // The 9216 bytes in the first wrapper are one frame of 64 x 36 pixels at four bytes each. A
  // change to the export size in the loop below must change that number as well. The shot lasts 48
  // frames, so there are more writes to come after the encoder has gone.
  const struct {
    std::string name;
    std::string wrapper;
    bool video;
    std::string message;
  } cases[] = {
      // Takes one frame and dies: the next frame write meets a closed pipe.
      {"encoder dies", "case \"$*\" in *pipe:0*) head -c 9216 >/dev/null; exit 1;; esac\nexec '" + real + "' \"$@\"\n",
       false, std::string(ENCODER_FAILED_MESSAGE)},
      // The decoder writes nothing.
      {"no frames", "case \"$*\" in *pipe:1*) exit 0;; esac\nexec '" + real + "' \"$@\"\n", true,
       std::string(NO_READABLE_FRAMES_MESSAGE)},
      // The decoder is killed outright.
      {"decoder killed", "case \"$*\" in *pipe:1*) kill -9 $$;; esac\nexec '" + real + "' \"$@\"\n", true,
       std::string(NO_READABLE_FRAMES_MESSAGE)},
      // Takes every frame, then cannot finish the file.
      {"encoder fails at the end",
       "case \"$*\" in *pipe:0*) cat >/dev/null; exit 3;; esac\nexec '" + real + "' \"$@\"\n", false,
       std::string(ENCODER_FAILED_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.write_wrapper("ffmpeg", c.wrapper);
    TimelineRequest timeline = request(board_state({2}, 640, 360, 24), 64, 36, 24);
    timeline.ffmpeg = tools.ffmpeg();
    // Only the decoder cases need a clip; without one the shot is a still and no pipe:1 command is
    // wanted.
    if (c.video) timeline.plan[0].video = ShotVideo{.path = clip, .width = 64, .height = 48, .range = {0, 1, 1}};
    TimelineJob job;
    render_timeline(job, services(), timeline);
    EXPECT_EQ(job.status(), TimelineStatus::FAILED);
    EXPECT_EQ(job.error().value_or(""), c.message);
    expect_nothing_left(job);
  }
}

TEST_F(TimelineRender, AStoredStillOfTheWrongLayoutIsAnInvalidStoredImage) {
  // A 2 x 2 x 3 array where four channels belong.
  const fs::path record = images / "aa" / "bb" / "broken.npy";
  fs::create_directories(record.parent_path());
  // Built from a C string, which ends at the first zero byte, so the zeros of the preamble are
  // pushed one by one further down.
  std::string npy = "\x93NUMPY\x01";
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (2, 2, 3), }";
  // Magic, version and length take 10 bytes, so a header of 118 bytes, newline included, makes
  // 128. The length fits in the low byte of the two-byte little-endian field. With the file
  // otherwise well formed, the shape is what the render has to object to.
  header.append(128 - 10 - header.size() - 1, ' ');
  header += '\n';
  npy.push_back('\0');
  npy.push_back(static_cast<char>(header.size()));
  npy.push_back('\0');
  // The 12 data bytes match the declared shape, 2 * 2 * 3, so the file is not refused for being
  // cut short.
  npy += header + std::string(12, '\x7f');
  test::spit(record, npy);
  TimelineRequest timeline = request(board_state({1}, 640, 360, 24), 64, 36, 24);
  timeline.plan[0].path = record;
  TimelineJob job;
  render_timeline(job, services(), timeline);
  EXPECT_EQ(job.status(), TimelineStatus::FAILED);
  EXPECT_EQ(job.error().value_or(""), INVALID_STORED_IMAGE_MESSAGE);
  expect_nothing_left(job);
}

TEST_F(TimelineRender, AFailedPublicationLeavesNoUrlOrPathBehind) {
  TimelineRequest timeline = request(board_state({0.5}, 640, 360, 24), 64, 36, 24);
  // The preview callback is able to hand out a URL, yet the job must end with neither URL nor path
  // once publishing throws. The text of the exception becomes the error of the job.
  timeline.publication =
      TimelinePublication{.register_preview = [](const fs::path&) { return std::string("/api/proxy/0123"); },
                          .publish = [](const fs::path&, const std::string&, const std::function<void()>&) -> fs::path {
                            throw ValueError("An export folder is required");
                          }};
  TimelineJob job;
  render_timeline(job, services(), timeline);
  EXPECT_EQ(job.status(), TimelineStatus::FAILED);
  EXPECT_EQ(job.error().value_or(""), "An export folder is required");
  expect_nothing_left(job);
}

TEST_F(TimelineRender, PublicationNamesTheFileAfterTheHeadingAndChecksBeforePublishing) {
  Json state = board_state({0.5}, 640, 360, 24);
  state["layers"][0]["storyboard"]["heading"] = "Harbour Cut";
  TimelineRequest timeline = request(state, 64, 36, 24);
  timeline.node_type = "plugin.storyboard.storyboard";
  std::string published_name;
  int checks = 0;
  timeline.publication =
      TimelinePublication{.register_preview = [](const fs::path&) { return std::string("/api/proxy/token"); },
                          .publish =
                              [&](const fs::path& file, const std::string& name, const std::function<void()>& before) {
                                published_name = name;
                                // Publishing code is handed this check to run just before it puts
                                // the file in place. The counter rises only if the check returns
                                // normally, so 1 means one publication whose check passed.
                                before();
                                ++checks;
                                return file;
                              }};
  TimelineJob job;
  render_timeline(job, services(), timeline);
  ASSERT_EQ(job.status(), TimelineStatus::COMPLETE) << job.error().value_or("");
  EXPECT_EQ(job.url().value_or(""), "/api/proxy/token");
  EXPECT_TRUE(published_name.starts_with("Harbour Cut_Storyboard_")) << published_name;
  EXPECT_TRUE(published_name.ends_with(".mp4")) << published_name;
  EXPECT_EQ(checks, 1);
}

TEST_F(TimelineRender, StoppingARenderCancelsItWithoutAnError) {
  const test::LoggedMediaTools tools(dir / "tools");
  // An encoder that takes its time before reading anything.
  tools.write_wrapper("ffmpeg", "case \"$*\" in *pipe:0*) sleep 30;; esac\nexec '" +
                                    test::LoggedMediaTools::real("ffmpeg").string() + "' \"$@\"\n");
  // One frame is 1920 * 1080 * 4 = 8294400 bytes, far more than a pipe buffers, so the write
  // blocks while the encoder sleeps. The stop has to reach a render stuck in that write.
  TimelineRequest timeline = request(board_state({60}, 1920, 1080, 24), 1920, 1080, 24);
  timeline.ffmpeg = tools.ffmpeg();
  TimelineJob job;
  std::thread stopper([&job] {
    std::this_thread::sleep_for(500ms);
    job.stop();
  });
  const auto started = std::chrono::steady_clock::now();
  render_timeline(job, services(), timeline);
  // Joined before the assertions, since the thread holds a reference to `job` and destroying a
  // joinable std::thread ends the program.
  stopper.join();
  // Well below the 30 s sleep, so a render that waited for the encoder to wake would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(job.status(), TimelineStatus::CANCELLED);
  EXPECT_FALSE(job.error());
  expect_nothing_left(job);
}

TEST(TimelineExportJobs, OneActiveJobSixteenRememberedAndClosesThatWaitForTheWorker) {
  TimelineExportJobs jobs;
  // Stands in for a render that ends only when asked to, which keeps the job active for as long as
  // the test needs.
  const auto until_stopped = [](TimelineJob& job) {
    while (!job.cancel_requested()) std::this_thread::sleep_for(5ms);
    job.set_status(TimelineStatus::CANCELLED);
  };
  const TimelineJobRef first = jobs.start(until_stopped);
  EXPECT_TRUE(jobs.has_active_work());
  EXPECT_EQ(test::outcome_of([&] { jobs.start(until_stopped); }).message, TIMELINE_BUSY_MESSAGE);
  EXPECT_TRUE(first->stop());
  first->join();
  EXPECT_FALSE(jobs.has_active_work());
  // Comparing the text is stricter than comparing the values: JSON equality takes 0 and 0.0 as the
  // same, their dumps differ.
  EXPECT_EQ(first->public_form().dump(), Json({{"id", first->id()},
                                               {"status", "cancelled"},
                                               {"progress", 0.0},
                                               {"url", nullptr},
                                               {"path", nullptr},
                                               {"error", nullptr}})
                                             .dump());

  // The seventeenth job pushes the first out.
  std::vector<TimelineJobRef> later;
  for (int i = 0; i < 16; ++i) {
    later.push_back(jobs.start([](TimelineJob& job) { job.set_status(TimelineStatus::COMPLETE); }));
    // Each job must end before the next starts, because a second active job is refused.
    later.back()->join();
  }
  EXPECT_EQ(jobs.find(first->id()), nullptr);
  EXPECT_EQ(jobs.find(later.front()->id()), later.front());

  // An abandoned close lets exports start again; a confirmed one stops the
  // running export and joins its worker within the time.
  EXPECT_FALSE(jobs.prepare_desktop_close());
  EXPECT_EQ(test::outcome_of([&] { jobs.start(until_stopped); }).message, TIMELINE_CLOSING_MESSAGE);
  EXPECT_TRUE(jobs.finish_desktop_close(false));
  const TimelineJobRef running = jobs.start(until_stopped);
  EXPECT_TRUE(jobs.prepare_desktop_close());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(jobs.finish_desktop_close(true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(running->active());
  // A confirmed close stays pending, unlike the abandoned one above.
  EXPECT_TRUE(jobs.close_pending());
}

TEST(TimelineExportJobs, ShutdownJoinsTheWorkerWhetherOrNotTheDesktopStoppedIt) {
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop);
    TimelineExportJobs jobs;
    if (desktop) jobs.attach_desktop();
    std::atomic<bool> ended{false};
    // The worker leaves its loop only on a cancel request. Without a desktop nothing but shutdown
    // can send one; with a desktop the job has been stopped beforehand and shutdown must still
    // wait for it.
    const TimelineJobRef job = jobs.start([&ended](TimelineJob& job) {
      while (!job.cancel_requested()) std::this_thread::sleep_for(5ms);
      // The delay keeps the worker busy after the request, so a shutdown that returned without
      // joining would find `ended` still false. The join matters for lifetime too: `ended` is
      // destroyed before `jobs`.
      std::this_thread::sleep_for(50ms);
      ended = true;
    });
    if (desktop) job->stop();
    EXPECT_TRUE(jobs.shutdown());
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(jobs.has_active_work());
    EXPECT_EQ(test::outcome_of([&] { jobs.start([](TimelineJob&) {}); }).message, TIMELINE_CLOSING_MESSAGE);
  }
}

}  // namespace
}  // namespace tessary::creative
