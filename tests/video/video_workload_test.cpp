// The video workload end to end on generated fixtures: the application's own
// video code paths (import, the render cache, a colour effect, trim and text
// overlay, the workflow in MP4, Scene Split, Compress Export in both codecs
// and both modes, cancellation of an atomic render), each followed by checks
// on what really ran: the ffmpeg commands the code started (through logging
// wrappers), this build's outside encoder policy (libx264 / libx265 with
// -crf and -preset, no hardware retry) and the decoded result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/digest.hpp"
#include "core/path_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "image_io/opencv_codecs.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/encoder_policy.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_process.hpp"
#include "scene_split_observer.hpp"
#include "settings/config_store.hpp"
#include "support/graph_run_support.hpp"
#include "support/logged_media_tools.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "support/workflow_persistence.hpp"
#include "video/core_video_nodes.hpp"
#include "video/export_nodes.hpp"
#include "video/overlay_nodes.hpp"
#include "video/scene_nodes.hpp"
#include "video/video_export.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using test::params_of;

using Command = std::vector<std::string>;

// The logged line is split at whitespace with no regard for quotes, so an argument containing a
// space would come back as several words. Checks that compare a whole argument, such as a path or
// a filter, rely on it having none.
Command words_of(const std::string& line) {
  Command words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The word after the first (or last) occurrence of `option`; "" when none.
std::string after(const Command& command, const std::string& option, bool last = false) {
  // The loop ends one word early because a match needs a word after it; an option standing last in
  // the command therefore counts as absent. With `last` set the search runs on and later matches
  // replace earlier ones, which suits ffmpeg options where a repeated one overrides the first.
  std::string found;
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] != option) continue;
    found = command[i + 1];
    if (!last) break;
  }
  return found;
}

bool holds(const Command& command, const std::string& word) {
  // Whole words are compared: "-b:v" does not match a longer option that merely begins with it.
  return std::find(command.begin(), command.end(), word) != command.end();
}

// The encodes among `commands`: those naming a video encoder other than copy.
std::vector<Command> encodes_of(const std::vector<Command>& commands) {
  // A command without -c:v, or one that copies the video stream, is dropped, so audio extraction
  // and remuxing do not disturb the encode counts in the test.
  std::vector<Command> encodes;
  for (const Command& command : commands) {
    const std::string codec = after(command, "-c:v");
    if (!codec.empty() && codec != "copy") encodes.push_back(command);
  }
  return encodes;
}

// This build's encoder policy on one encode: the outside encoder, its CRF
// and preset (quality) or bitrate (size target), yuv420p, no forced tag,
// never a Media Foundation encoder, its options or its colour translation.
void expect_policy(const Command& encode, const std::string& codec, const std::string& crf,
                   const std::string& bitrate = {}) {
  // The entire command is attached to each failure below. An empty `bitrate` selects the quality
  // checks; otherwise the encode must be rate controlled and `crf` is ignored.
  SCOPED_TRACE(::testing::PrintToString(encode));
  EXPECT_EQ(after(encode, "-c:v", true), codec == "hevc" ? "libx265" : "libx264");
  if (bitrate.empty()) {
    EXPECT_EQ(after(encode, "-crf", true), crf);
    // The preset's value is left open; what matters is that one was passed.
    EXPECT_FALSE(after(encode, "-preset", true).empty());
    EXPECT_FALSE(holds(encode, "-b:v"));
  } else {
    EXPECT_EQ(after(encode, "-b:v", true), bitrate);
    EXPECT_FALSE(holds(encode, "-crf"));
  }
  // A first pass writes no picture; every encode that writes one is yuv420p.
  if (after(encode, "-f", true) != "null") {
    EXPECT_EQ(after(encode, "-pix_fmt", true), "yuv420p");
  }
  // The outside HEVC encoder keeps its own sample entry: no tag is forced.
  EXPECT_FALSE(holds(encode, "-tag:v"));
  // These options belong to other encoders, and libx264 or libx265 arguments must not carry them.
  for (const char* foreign : {"-hw_encoding", "-rate_control", "-compression_level", "-quality", "-allow_sw"}) {
    EXPECT_FALSE(holds(encode, foreign)) << foreign;
  }
  // These are substring searches over each word, file paths included. A fixture or export whose
  // name contains "_mf" would therefore fail here although the encoder is right.
  for (const std::string& word : encode) {
    EXPECT_EQ(word.find("_mf"), std::string::npos) << word;
    EXPECT_EQ(word.find("lutyuv"), std::string::npos) << word;
  }
}

// `path` as a file the workload owns: no ".." segment, resolved (links
// followed) inside `root`, 1 to `max_bytes` bytes long.
fs::path owned_fixture_file(const fs::path& path, const fs::path& root, std::uintmax_t max_bytes = 16'777'216) {
  // The path is examined as written, before it is resolved, because canonical() would remove the
  // \"..\" segments. A path that leaves a directory and comes back into the root is refused too.
  for (const auto& part : path) {
    if (part == "..") throw RuntimeError("Workflow qualification refuses parent traversal");
  }
  // The error_code overloads turn a missing file into a set error instead of a filesystem
  // exception, so it ends in the same RuntimeError as the other refusals. The size is read only
  // when resolving succeeded.
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  const std::uintmax_t size = error ? 0 : fs::file_size(resolved, error);
  // The error test comes first so that the rest work on a path that was really resolved. Because
  // links have been followed, a link inside the root is judged by its target. The root itself is
  // not strictly within itself and is refused, as is a directory below it; a size equal to
  // `max_bytes` passes.
  if (error || !core::is_path_strictly_within(resolved, core::resolve_existing_path(root)) ||
      !fs::is_regular_file(resolved) || size == 0 || size > max_bytes) {
    throw RuntimeError("Workflow qualification asset is outside its bounded generated fixture");
  }
  return resolved;
}

// Going through text into nlohmann::json gives objects with sorted keys, so two documents compare
// equal whatever their key order. The order of arrays, and the difference between a number and a
// string, still count.
nlohmann::json as_unordered(const Json& document) { return nlohmann::json::parse(document.dump()); }

// The saved intent the workload carries: input, trim, text overlay and two
// Compress Export nodes (HEVC, and lossless H.264), saved but never run.
Json qualification_graph(const fs::path& input) {
  const auto node = [](const char* id, const char* type, int x, Json params) {
    return Json{{"id", id}, {"type", type}, {"position", {{"x", x}, {"y", 0}}}, {"params", std::move(params)}};
  };
  // The two exports differ in codec, CRF and file name. A CRF of 0 marks the lossless one, so a
  // carry that dropped zero as if it were unset would be noticed later.
  const auto export_params = [](const char* codec, int crf, const char* filename) {
    return Json{{"mode", "quality"},  {"effort", "balanced"},       {"audio_bitrate", "160k"},
                {"output_dir", ""},   {"on_existing", "overwrite"}, {"codec", codec},
                {"quality_crf", crf}, {"filename", filename}};
  };
  // The edge id is derived from the target alone. That stays unique because no node here has more
  // than one incoming edge, though the overlay feeds two exports.
  const auto edge = [](const char* source, const char* target) {
    return Json{{"id", std::string("edge-") + target},
                {"source", source},
                {"source_port", "video"},
                {"target", target},
                {"target_port", "video"}};
  };
  // The values are chosen to show damage in transit: non-ASCII text in the name and the overlay,
  // and a trim that mixes the number 0.5 with the string \"1.5\". Both types must come back as
  // they were.
  return Json{
      {"schema_version", 1},
      {"id", "windows-video-qualification"},
      {"name", "Windows caf\u00e9 video saved intent"},
      {"settings", Json::object()},
      {"nodes",
       Json::array(
           {node("input", "video_input", 0, {{"path", input.string()}}),
            node("trim", "video_trim", 200, {{"in_seconds", 0.5}, {"out_seconds", "1.5"}, {"loop_play", true}}),
            node("overlay", "video_text_overlay", 400, {{"text", "Kiv caf\u00e9"}, {"font", ""}, {"font_size", 24}}),
            node("saved-hevc", "video_compress_export", 600, export_params("hevc", 23, "saved-h265-intent")),
            node("saved-lossless", "video_compress_export", 800, export_params("h264", 0, "saved-lossless-intent"))})},
      {"edges", Json::array({edge("input", "trim"), edge("trim", "overlay"), edge("overlay", "saved-hevc"),
                             edge("overlay", "saved-lossless")})}};
}

// The fixture gives handlers and direct renders the same logging tools, so one log tells which
// ffmpeg commands ran. Each step takes the commands added since the previous step; a step that
// leaves some unread would hand them to the next step's encode count.
class VideoWorkload : public ::testing::Test {
 protected:
  // The members below are initialised in declaration order and build on one another: root needs
  // stores, tools and exports need root, and renders needs stores. Destruction runs in reverse, so
  // `run` goes before the stores it was built from.
  executor::testing::TestServices stores;
  // The temporary directory is resolved once here, so later comparisons with resolved paths also
  // hold where the system's temporary path passes through a link.
  fs::path root = core::resolve_path(stores.temp.path());
  test::LoggedMediaTools tools{root / "tools"};
  fs::path exports = root / "exports";
  fs::path renders = stores.paths.cache / "video" / "renders";
  std::unique_ptr<executor::testing::RecordingContext> run;
  // Guards `events`, which the emitter fills from whichever thread reports. The test reads the
  // list after the handler has returned.
  std::mutex events_lock;
  std::vector<executor::ExecutionEvent> events;
  // The number of ffmpeg log lines already handed out by new_commands().
  std::size_t mark = 0;

  // The exports in the test pass no output directory, so this setting decides where they are
  // written and makes their full paths predictable.
  void SetUp() override {
    fs::create_directories(exports);
    stores.settings.patch(Json{{"default_output_dir", exports.string()}});
  }

  executor::NodeContext context(const std::string& node_id = "qualification-compress") {
    // The recording context is created on the first call and serves each later node of the test as
    // well. Its workflow graph is empty, since the handlers are called directly and no graph is
    // run.
    if (!run) {
      executor::RunServices services = stores.services(true);
      services.workflow_graph = std::make_shared<const Json>(Json{{"nodes", Json::array()}, {"edges", Json::array()}});
      run = std::make_unique<executor::testing::RecordingContext>(std::move(services));
    }
    executor::NodeContext::Setup setup;
    setup.job_context = run.get();
    setup.item = executor::EventItem{.node_id = node_id, .index = 0, .count = 1};
    // Handlers receive the logging wrappers in place of the real tools. Without this their ffmpeg
    // runs would be missing from the log and the encode checks would have nothing to look at.
    setup.resolve_tool = [this](std::string_view name, std::string_view) { return tools.path_of(name); };
    setup.emitter = [this](const executor::ExecutionEvent& event) {
      std::lock_guard lock(events_lock);
      events.push_back(event);
    };
    return executor::NodeContext(std::move(setup));
  }

  // The ffmpeg commands started since the last call.
  std::vector<Command> new_commands() {
    // The log is read whole and the part before `mark` is skipped: with 3 lines already seen and 5
    // in the log, the last two are returned and mark becomes 5. Calling it and dropping the result
    // clears the commands of a step that is not checked.
    const std::vector<std::string> lines = tools.calls("ffmpeg");
    std::vector<Command> out;
    for (std::size_t i = mark; i < lines.size(); ++i) out.push_back(words_of(lines[i]));
    mark = lines.size();
    return out;
  }

  // A render or export checked as delivered: inside the fixture root, one
  // 320 x 180 yuv420p video stream of `frames` decoded frames in `codec`,
  // one AAC stream at 48 kHz, the duration within a frame, a full decode.
  void inspect(const fs::path& file, const std::string& codec, int frames = 48) {
    SCOPED_TRACE(file.string());
    // The source holds 2 s at 24 frames per second, so 48 is the most a result can have. A failed
    // ASSERT leaves inspect() but not the calling test.
    ASSERT_TRUE(frames >= 1 && frames <= 48);
    owned_fixture_file(file, root);
    // The real ffprobe and ffmpeg are used here, not the wrappers, so that inspecting a file adds
    // no commands to the log being checked. The -count_frames option makes ffprobe decode the
    // stream to fill nb_read_frames, instead of trusting the container's figure.
    const std::string out = media::run_media_process_checked({test::LoggedMediaTools::real("ffprobe").string(), "-v",
                                                              "error", "-count_frames", "-show_streams", "-show_format",
                                                              "-of", "json", file.string()})
                                .output;
    const Json probe = Json::parse(out);
    std::vector<Json> video, audio;
    for (const Json& stream : probe["streams"]) {
      (stream["codec_type"] == "video" ? video : audio).push_back(stream);
    }
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0]["codec_name"], codec);
    EXPECT_EQ(video[0]["width"], 320);
    EXPECT_EQ(video[0]["height"], 180);
    // ffprobe reports this count as a string, hence the conversion of the expected number.
    EXPECT_EQ(video[0]["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(video[0]["pix_fmt"], "yuv420p");
    EXPECT_EQ(audio[0]["codec_name"], "aac");
    EXPECT_EQ(audio[0]["sample_rate"], "48000");
    // 48 frames should last 2.0 s and 24 frames 1.0 s. One frame of 1/24 s is allowed either way,
    // and the tiny extra term keeps a difference of exactly one frame from failing through
    // rounding.
    EXPECT_LE(std::abs(std::stod(video[0]["duration"].get<std::string>()) - frames / 24.0), 1.0 / 24 + 1e-9);
    // Decoding both streams into the null output reaches damage further into the file that reading
    // the stream headers would not show.
    media::run_media_process_checked({test::LoggedMediaTools::real("ffmpeg").string(), "-nostdin", "-v", "error", "-i",
                                      file.string(), "-map", "0:v:0", "-map", "0:a:0", "-f", "null", "-"});
  }

  // Returns the first decoded frame as raw RGB bytes, row after row without padding: 320 x 180 x 3
  // = 172,800 bytes for these fixtures. It also uses the real ffmpeg and so stays out of the log.
  std::string first_rgb(const fs::path& file) {
    return media::run_media_process_checked({test::LoggedMediaTools::real("ffmpeg").string(), "-nostdin", "-v", "error",
                                             "-i", file.string(), "-map", "0:v:0", "-frames:v", "1", "-pix_fmt",
                                             "rgb24", "-f", "rawvideo", "-"})
        .output;
  }

  media::VideoArtifact render(const media::Clip& clip) {
    // The empty callback never interrupts the render. Because each call shares the same `renders`
    // directory, rendering an equal clip again can be answered from there.
    return media::render_clip(clip, renders, tools.ffmpeg(), [] {});
  }

  static Mapping video_in(const media::Clip& clip) {
    Mapping inputs;
    inputs.set("video", clip.to_value());
    return inputs;
  }
  // Without a port, `out` itself is the list of clips, as the trim and overlay handlers return it;
  // with one, the list is looked up in a mapping, as for the import. The port must exist and the
  // list must not be empty, and the first clip is the one returned.
  static media::Clip clip_of(const Value& out, const char* port = nullptr) {
    const Value& list = port == nullptr ? out : *out.as_mapping().find(port);
    return media::Clip::from_value(core::list_items(list)->at(0));
  }
};

// The text overlay's white letters, found in the PNG, appear in the decoded
// overlay render where they are placed: brighter than the trim's pixels and
// nearly white.
void expect_overlay_pixels(const std::string& trim_rgb, const std::string& overlay_rgb, const fs::path& png) {
  // The size checks protect the direct indexing below, which assumes tightly packed rows of 320
  // RGB pixels.
  ASSERT_EQ(trim_rgb.size(), 320u * 180 * 3);
  ASSERT_EQ(overlay_rgb.size(), 320u * 180 * 3);
  const cv::Mat text = tessary::image_io::imread(png.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(text.type(), CV_8UC4);
  ASSERT_LE(text.cols, 320);
  ASSERT_LE(text.rows, 180);
  // Horizontal centring, cut to an even number: a text 101 pixels wide gives 219 / 2 = 109 and
  // then 108. The even position follows the 2 x 2 chroma blocks of yuv420p.
  const int x = static_cast<int>((320 - text.cols) / 2) / 2 * 2;
  // The bottom margin is 8% of 180, or 14.4. A text 30 pixels high gives 135.6, floored to 135 and
  // then cut to the even row 134. This must stay in step with the overlay expressions checked in
  // the test.
  const int y = static_cast<int>(std::floor(180 - text.rows - 14.4)) / 2 * 2;
  int count = 0, white = 0;
  double gain = 0;
  // The outermost rows and columns of the PNG are left out of the sample.
  for (int row = 1; row + 1 < text.rows; ++row) {
    for (int column = 1; column + 1 < text.cols; ++column) {
      // Only fully opaque, pure white pixels count. The antialiased edges of letters blend with
      // the picture and would have no fixed expected colour.
      if (text.at<cv::Vec4b>(row, column) != cv::Vec4b(255, 255, 255, 255)) continue;
      const std::size_t at = (static_cast<std::size_t>(y + row) * 320 + (x + column)) * 3;
      int before = 0, seen = 0, smallest = 255;
      for (int c = 0; c < 3; ++c) {
        before += static_cast<unsigned char>(trim_rgb[at + c]);
        const int value = static_cast<unsigned char>(overlay_rgb[at + c]);
        seen += value;
        smallest = std::min(smallest, value);
      }
      gain += (seen - before) / 3.0;
      // The darkest of the three channels decides, so a bright but tinted pixel does not pass as
      // nearly white. The limit of 190 leaves room for what lossy encoding and chroma subsampling
      // change.
      white += smallest >= 190 ? 1 : 0;
      ++count;
    }
  }
  // This also protects the divisions below from a count of zero, as when the PNG holds no opaque
  // white text at all.
  ASSERT_GE(count, 20) << "too few opaque white pixels";
  // The letters must be more than 20 levels brighter on average than the same pixels of the trim,
  // and at least half of them nearly white. The first check alone could be met by a general
  // brightening.
  EXPECT_GT(gain / count, 20);
  EXPECT_GE(static_cast<double>(white) / count, 0.5);
}

// The sections build on one another and cannot be reordered freely: the effect reads the first
// render, the overlay takes the trimmed clip, and the workflow is written into the effect render.
TEST_F(VideoWorkload, ApplicationVideoPathsOnGeneratedFixtures) {
  // Input: 2 s of testsrc2 with a tone, lossless.
  const fs::path input = root / "generated-lossless.mkv";
  test::write_lossless_clip(input, "320x180", 2);

  // Import: the exact duration and the extracted sound.
  executor::NodeContext importer = context("input");
  const Value imported = video_input_handler(importer, params_of({{"path", input.string()}}), {});
  const media::Clip clip = clip_of(imported, "video");
  ASSERT_EQ(clip.duration_seconds(), Rational(48, 24));
  const auto* audio = core::list_items(*imported.as_mapping().find("audio"));
  // An empty list would let the loop below pass without checking a single file.
  ASSERT_FALSE(audio->empty());
  for (const Value& file : *audio) {
    EXPECT_TRUE(core::is_path_strictly_within(core::resolve_existing_path(file.as_path().text), root));
  }
  // Drops the commands the import started, so the next call returns those of the first render
  // alone.
  new_commands();

  // Default render, then the render cache.
  const media::VideoArtifact first = render(clip);
  {
    const auto encodes = encodes_of(new_commands());
    ASSERT_EQ(encodes.size(), 1u);
    expect_policy(encodes[0], "h264", "18");
  }
  inspect(first.path, "h264");
  // The second render of the same clip must return the same file and hash with no new encode,
  // which shows that the cache answered.
  const media::VideoArtifact again = render(clip);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(again.content_sha256, first.content_sha256);
  EXPECT_TRUE(encodes_of(new_commands()).empty());

  // A colour effect: one encode from the cached input, the eq filter as
  // saved (no translation), the plan unchanged.
  const std::string eq = "eq=brightness=0.1:contrast=1.05:saturation=1.04";
  // A duration scale of 1 keeps the length, and no new size or frame rate is given, so the result
  // must still pass inspect() with 48 frames at 320 x 180.
  const media::Clip coloured = media::effect_clip(clip, media::EffectOptions{.operation = "qualification-colour",
                                                                             .video_filters = {eq},
                                                                             .audio_filters = {},
                                                                             .duration_scale = Rational(1),
                                                                             .width = std::nullopt,
                                                                             .height = std::nullopt,
                                                                             .fps = std::nullopt,
                                                                             .metadata = {}});
  const media::VideoArtifact effect = render(coloured);
  {
    const auto encodes = encodes_of(new_commands());
    ASSERT_EQ(encodes.size(), 1u);
    expect_policy(encodes[0], "h264", "18");
    // The command must name the earlier render as a word of its own: the effect starts from the
    // cached file and does not render its input a second time.
    EXPECT_TRUE(holds(encodes[0], first.path.string()));
    // The filter is searched for inside the -vf value because other filters may stand beside it in
    // the same chain.
    EXPECT_NE(after(encodes[0], "-vf").find(eq), std::string::npos);
  }
  EXPECT_EQ(std::get<media::EffectPlan>(coloured.plan()).video_filters(), std::vector<std::string>{eq});
  inspect(effect.path, "h264");

  // Trim: the saved trim UI and the exact source range that ran.
  executor::NodeContext trimmer = context("trim");
  // One bound is a number and the other a string. Both are accepted, and the saved trim UI below
  // must hold them as the numbers 0.5 and 1.5.
  const media::Clip trimmed =
      clip_of(video_trim_handler(trimmer, params_of({{"in_seconds", 0.5}, {"out_seconds", "1.5"}}), video_in(clip)));
  ASSERT_TRUE(std::holds_alternative<media::SourcePlan>(trimmed.plan()));
  EXPECT_EQ(trimmed.duration_seconds(), Rational(1));
  EXPECT_EQ(nlohmann::json::parse(core::json_ready(*trimmed.meta().find("trim_ui")).dump()),
            (nlohmann::json{{"source_duration_seconds", 2.0}, {"in_seconds", 0.5}, {"out_seconds", 1.5}}));
  const media::VideoArtifact trim_render = render(trimmed);
  {
    const auto encodes = encodes_of(new_commands());
    ASSERT_EQ(encodes.size(), 1u);
    expect_policy(encodes[0], "h264", "18");
    // The range reaches ffmpeg as a start and a length, not as a start and an end: 1.5 - 0.5 = 1.
    EXPECT_EQ(after(encodes[0], "-ss"), "0.5");
    EXPECT_EQ(after(encodes[0], "-t"), "1");
  }
  inspect(trim_render.path, "h264", 24);

  // Text overlay: the overlay plan on exactly the trimmed clip, its PNG in
  // the fixture, the composite that ran and its pixels.
  executor::NodeContext overlayer = context("overlay");
  const media::Clip titled = clip_of(video_text_overlay_handler(
      overlayer, params_of({{"text", "Kiv caf\u00e9"}, {"font", ""}, {"font_size", 24}}), video_in(trimmed)));
  ASSERT_TRUE(std::holds_alternative<media::OverlayPlan>(titled.plan()));
  const auto& overlay = std::get<media::OverlayPlan>(titled.plan());
  // The overlay must hold the trimmed clip itself as its input, so the title covers one second and
  // not the full source.
  EXPECT_EQ(overlay.input(), trimmed);
  EXPECT_EQ(overlay.x(), "(main_w-overlay_w)/2");
  EXPECT_EQ(overlay.y(), "main_h-overlay_h-main_h*0.08");
  // The returned path is resolved and lies inside the root; the PNG may take up to 65,536 bytes.
  const fs::path png = owned_fixture_file(overlay.image_path(), root, 65'536);
  const media::VideoArtifact title_render = render(titled);
  {
    const auto encodes = encodes_of(new_commands());
    ASSERT_EQ(encodes.size(), 1u);
    expect_policy(encodes[0], "h264", "18");
    EXPECT_TRUE(holds(encodes[0], overlay.image_path().string()));
    // The expected filter is built from the plan's own expressions and compared whole, which works
    // because it contains no spaces.
    EXPECT_EQ(after(encodes[0], "-filter_complex"),
              "[0:v][1:v]overlay=x=" + overlay.x() + ":y=" + overlay.y() + ":shortest=1[v]");
  }
  inspect(title_render.path, "h264", 24);
  // Both frames come from the start of the same trimmed range, so a difference at the letters
  // comes from the overlay and not from motion in the picture.
  expect_overlay_pixels(first_rgb(trim_render.path), first_rgb(title_render.path), png);

  // The workflow in MP4, read back with its private fields.
  // The workflow saved, packaged with its input and imported again: the
  // imported graph differs only in its input, a copy of the same bytes.
  const Json graph = qualification_graph(input);
  // The helper returns the graph reopened after saving, the package, the result of importing it,
  // and the imported graph reopened, so each stage can be compared on its own.
  const test::CarriedWorkflow carried = test::carry_workflow(graph, input, root, stores.work_dir);
  EXPECT_EQ(as_unordered(carried.original_reopened), as_unordered(graph));
  EXPECT_EQ(carried.imported.export_intent, "full_archive");
  ASSERT_EQ(carried.imported.graphs.size(), 1u);
  owned_fixture_file(carried.package, root);
  const Json& imported_graph = carried.imported.graphs[0];
  const fs::path imported_input = imported_graph["nodes"][0]["params"]["path"].get<std::string>();
  ASSERT_EQ(imported_graph["nodes"][0]["id"], "input");
  // A path equal to the original input would mean the import still points at the source file. It
  // must be a different file, inside imported-assets, with the same bytes.
  EXPECT_NE(owned_fixture_file(imported_input, root), input);
  EXPECT_TRUE(core::is_path_strictly_within(core::resolve_existing_path(imported_input), root / "imported-assets"));
  EXPECT_EQ(test::slurp(imported_input), test::slurp(input));
  // The expected graph is the original with one path replaced, so a change to any other node, edge
  // or setting makes the comparison fail.
  Json expected = graph;
  expected["nodes"][0]["params"]["path"] = imported_input.string();
  EXPECT_EQ(as_unordered(imported_graph), as_unordered(expected));
  EXPECT_EQ(as_unordered(carried.imported_reopened), as_unordered(expected));
  new_commands();

  const fs::path roundtrip = exports / "workflow-roundtrip.mp4";
  // The workflow goes into a new file made from the effect render. The inspection further down
  // confirms that the picture and sound are still complete.
  write_video_with_workflow(effect.path, roundtrip, carried.imported_reopened, tools.ffmpeg(), [] {});
  const std::optional<Json> embedded = read_video_workflow(roundtrip, tools.ffprobe(), true);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(as_unordered(*embedded), as_unordered(carried.imported_reopened));
  // The saved H.265 and lossless intent survived every carry.
  std::map<std::string, nlohmann::json> exports_saved;
  const nlohmann::json embedded_graph = as_unordered(*embedded);
  for (const auto& node : embedded_graph["nodes"]) {
    if (node["type"] == "video_compress_export") exports_saved[node["id"]] = node["params"];
  }
  // Stopping here matters because operator[] on a missing id would insert an empty entry, and the
  // checks below would then fail for a misleading reason.
  ASSERT_EQ(exports_saved.size(), 2u);
  EXPECT_EQ(exports_saved["saved-hevc"]["codec"], "hevc");
  EXPECT_EQ(exports_saved["saved-lossless"]["quality_crf"], 0);
  inspect(roundtrip, "h264");
  new_commands();

  // Scene Split decodes its analysis render through OpenCV's FFmpeg reader.
  test::SceneSplitObserver observer(root);
  Value scenes;
  {
    // The observer is installed for this block alone, so captures opened elsewhere are not
    // recorded.
    video::internal::ScopedSceneSplitCalls watched(observer);
    executor::NodeContext splitter = context("scenes");
    scenes =
        video_scene_split_handler(splitter, params_of({{"detector", "content"}, {"threshold", 27}}), video_in(clip));
  }
  ASSERT_EQ(observer.captures.size(), 1u);
  EXPECT_EQ(observer.captures[0].backend, "FFMPEG");
  EXPECT_TRUE(*observer.captures[0].released);
  // One hash per decoded frame: 2 s at 24 frames per second means the reader got through the whole
  // render.
  EXPECT_EQ(observer.frame_sha256.size(), 48u);
  Rational total(0);
  // Rational durations add up without rounding, so the sum can be compared exactly: the scenes
  // together must last as long as the source.
  for (const Value& scene : *core::list_items(scenes)) total += media::Clip::from_value(scene).duration_seconds();
  EXPECT_EQ(total, Rational(2));
  // The number of encodes is left open here, but each one that ran must follow the policy.
  for (const Command& encode : encodes_of(new_commands())) expect_policy(encode, "h264", "18");

  // Compress Export in both codecs and both modes, each published under its
  // exact name.
  for (const std::string codec : {"h264", "hevc"}) {
    for (const std::string mode : {"quality", "target_size"}) {
      SCOPED_TRACE(codec + " " + mode);
      const std::string name = codec + "_" + mode;
      // Events of the previous pass are cleared, so the event found below was sent by this export.
      events.clear();
      executor::NodeContext exporter = context();
      video_compress_export_handler(exporter,
                                    params_of({{"mode", mode},
                                               {"codec", codec},
                                               {"effort", "balanced"},
                                               {"quality_crf", 23},
                                               {"target_size_mb", 1},
                                               {"audio_bitrate", "160k"},
                                               {"filename", name},
                                               {"on_existing", "overwrite"}}),
                                    video_in(clip));
      const fs::path expected = exports / (name + ".mp4");
      // Writing the file is not enough: an \"exported\" event must carry exactly the expected
      // path, with no suffix added to the name.
      const bool published = std::any_of(events.begin(), events.end(), [&](const executor::ExecutionEvent& event) {
        const Value* path = event.data().find("path");
        return event.kind() == "exported" && path != nullptr && path->as_text() == expected.string();
      });
      EXPECT_TRUE(published);
      const auto encodes = encodes_of(new_commands());
      ASSERT_FALSE(encodes.empty());
      // The size target: 1 MB x 8192 / 2 s less 160 kbit/s of sound.
      for (const Command& encode : encodes) expect_policy(encode, codec, "23", mode == "quality" ? "" : "3936k");
      // The size target takes two passes, the first of which writes no picture and is excused from
      // the pixel format check. Quality mode takes a single encode.
      EXPECT_EQ(encodes.size(), mode == "quality" ? 1u : 2u);
      inspect(expected, codec);
    }
  }

  // An explicit SDR HEVC encode with this build's encoder arguments.
  {
    Command sdr{tools.ffmpeg().string(),
                "-nostdin",
                "-v",
                "error",
                "-y",
                "-i",
                input.string(),
                "-map",
                "0:v:0",
                "-map",
                "0:a:0",
                "-vf",
                "format=yuv420p",
                "-c:a",
                "aac",
                "-b:a",
                "160k",
                "-pix_fmt",
                "yuv420p"};
    // The arguments added next are those of the external profile, so the tool must really be
    // classed as such before they are used with it.
    ASSERT_EQ(media::encoder_profile(tools.ffmpeg()), media::EncoderProfile::EXTERNAL);
    for (std::string& word : media::video_encoding_args(
             media::EncoderProfile::EXTERNAL, {.codec = "hevc", .quality = 23, .preset = "medium", .bitrate = {}})) {
      sdr.push_back(std::move(word));
    }
    const fs::path file = exports / "hevc-sdr-format.mp4";
    // ffmpeg applies options to the output that follows them, so the encoder arguments have to be
    // in place before the file name is appended.
    sdr.push_back(file.string());
    media::run_ffmpeg(sdr, [] {});
    const auto encodes = encodes_of(new_commands());
    ASSERT_EQ(encodes.size(), 1u);
    expect_policy(encodes[0], "hevc", "23");
    inspect(file, "hevc");
  }

  // Cancellation of an atomic render: the child stops, the destination keeps
  // its bytes and no temporary stays.
  const fs::path preserved = root / "atomic-preserved.mkv";
  const std::string kept = "owned qualification destination must survive cancellation";
  test::spit(preserved, kept);
  const auto began = std::chrono::steady_clock::now();
  fs::path temporary_seen;
  const auto outcome = test::outcome_of([&] {
    media::atomic_render(preserved, [&](const fs::path& temporary) {
      temporary_seen = temporary;
      // The source would run for 60 s, and -re reads it at its natural speed, so the encode is
      // still going when the callback throws. Flushing each packet makes bytes appear in the
      // temporary file early.
      media::run_ffmpeg({tools.ffmpeg().string(), "-nostdin", "-v", "error", "-y", "-re", "-f", "lavfi", "-i",
                         "testsrc2=size=320x180:rate=24", "-t", "60", "-c:v", "ffv1", "-threads", "1", "-flush_packets",
                         "1", temporary.string()},
                        [&] {
                          std::error_code error;
                          // Before the file exists, file_size() sets the error and returns the
                          // largest unsigned value, which is greater than zero. The test of
                          // `error` after it is what keeps that from counting as started.
                          const bool started = fs::file_size(temporary, error) > 0 && !error;
                          // Both conditions are needed to interrupt a child that is really at
                          // work: bytes have been written, and at least 350 ms have passed.
                          if (started && std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(350)) {
                            throw RuntimeError("cancelled by the workload");
                          }
                        });
    });
  });
  EXPECT_EQ(outcome.message, "cancelled by the workload");
  EXPECT_EQ(test::slurp(preserved), kept);
  // Shows that the render callback ran at all; with an empty path the check below would pass
  // without meaning anything.
  ASSERT_FALSE(temporary_seen.empty());
  EXPECT_FALSE(fs::exists(temporary_seen));
  // The whole root is searched by name prefix as well, which would catch a leftover other than the
  // one path the callback was given.
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".atomic-preserved")) << entry.path();
  }

  // Everything the workload wrote stays inside its fixture root.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_TRUE(core::is_path_strictly_within(core::resolve_path(entry.path()), root)) << entry.path();
  }
}

TEST(VideoWorkloadFixture, OwnsOnlyBoundedFilesInsideItsRoot) {
  test::TempDir temp{"workload-fixture"};
  // The root is a subdirectory of the temporary directory, which leaves room beside it for a file
  // that exists but lies outside.
  const fs::path root = temp / "video-application";
  fs::create_directories(root / "exports");
  test::spit(root / "exports" / "at-cap.mp4", std::string(64, 'x'));
  test::spit(root / "empty.mp4", "");
  test::spit(temp / "outside.mp4", "bytes");
  fs::create_symlink(temp / "outside.mp4", root / "link.mp4");
  // A file of exactly 64 bytes is accepted at a limit of 64; the first row of the table lowers the
  // limit to 63 and the same file is refused.
  EXPECT_EQ(owned_fixture_file(root / "exports" / "at-cap.mp4", root, 64), root / "exports" / "at-cap.mp4");
  const std::string outside = "Workflow qualification asset is outside its bounded generated fixture";
  // Each row breaks a single rule and states its message. The traversal row names a file that is
  // otherwise acceptable, so the refusal can come from the \"..\" segment alone, and the last two
  // rows cover a directory inside the root and the root itself.
  for (const auto& [path, max, message] : std::vector<std::tuple<fs::path, std::uintmax_t, std::string>>{
           {root / "exports" / "at-cap.mp4", 63, outside},
           {root / "exports" / ".." / "exports" / "at-cap.mp4", 64, "Workflow qualification refuses parent traversal"},
           {temp / "outside.mp4", 64, outside},
           {root / "link.mp4", 64, outside},
           {root / "empty.mp4", 64, outside},
           {root / "missing.mp4", 64, outside},
           {root / "exports", 64, outside},
           {root, 64, outside}}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(test::outcome_of([&] { owned_fixture_file(path, root, max); }).message, message);
  }
}

}  // namespace
}  // namespace tessary::video
