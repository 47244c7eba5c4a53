/*
 * Runs the video node handlers from input through trim, concat and preview to export, compressed
 * export and session replay, with real media files and ffmpeg wrappers that log their arguments. A
 * clip mostly starts at the input handler, is passed on as a value under "video", and ends as a
 * file in the export folder. The tests then check files, clip records, emitted events and the
 * logged command lines, whose counts tell a reused encode from a new one. The fixture builds one
 * run context on first use and keeps it, so switches such as side_effects must be set before that
 * or be followed by run.reset(). Cancellation tests set a flag from a second thread while a
 * wrapper holds ffmpeg asleep.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_process.hpp"
#include "settings/config_store.hpp"
#include "support/graph_run_support.hpp"
#include "support/logged_media_tools.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/core_video_nodes.hpp"
#include "video/export_nodes.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Value;
using test::params_of;

// Calls the video handlers with a fresh profile, ffmpeg wrappers that log
// their arguments, an export folder and a recording run context.
class VideoNodes : public ::testing::Test {
 protected:
  // Owns the temporary profile that the next three members take their paths from, so it has to
  // stay declared ahead of them.
  executor::testing::TestServices stores;
  test::LoggedMediaTools tools{stores.temp / "tools"};
  fs::path exports = stores.temp / "exports";
  fs::path sources = stores.temp / "sources";
  // Copied into the run services when the context is built; changing it later has no effect until
  // run.reset().
  bool side_effects = true;
  // Taken over at the same moment as side_effects and bound by the same rule. It stays empty
  // unless a test sets an approval.
  std::function<bool(const fs::path&)> authorized;
  std::unique_ptr<executor::testing::RecordingContext> run;
  // Guards events, since the emitter takes this lock on whatever thread an event arrives.
  std::mutex events_lock;
  std::vector<executor::ExecutionEvent> events;

  void SetUp() override {
    fs::create_directories(sources);
    // Exports without a folder of their own land here through the setting. The folder itself is
    // not created, so a test can see whether a handler made it.
    stores.settings.patch(Json{{"default_output_dir", exports.string()}});
  }

  // Builds the context on the first call and returns the same one afterwards. Node contexts keep
  // its address, so one made before run.reset() must not be used after it. The first call must
  // also come before a second thread starts, as creation is not locked.
  executor::testing::RecordingContext& run_context() {
    if (!run) {
      executor::RunServices services = stores.services(side_effects);
      services.workflow_graph = std::make_shared<const Json>(Json{{"name", "Launch"}, {"nodes", Json::array()}});
      services.source_authorized = authorized;
      run = std::make_unique<executor::testing::RecordingContext>(std::move(services));
    }
    return *run;
  }

  // Makes a new node context on the shared run, as the single item of its node. Tools resolve to
  // the logging wrappers by name alone; the resolver's second argument is ignored.
  executor::NodeContext context(const std::string& node_id = "node-1") {
    executor::NodeContext::Setup setup;
    setup.job_context = &run_context();
    setup.item = executor::EventItem{.node_id = node_id, .index = 0, .count = 1};
    setup.resolve_tool = [this](std::string_view name, std::string_view) { return tools.path_of(name); };
    setup.emitter = [this](const executor::ExecutionEvent& event) {
      std::lock_guard lock(events_lock);
      events.push_back(event);
    };
    return executor::NodeContext(std::move(setup));
  }

  // Writes the clip under the sources folder, which lies outside the stores. That is why the
  // session test can use such a file as one that needs approval.
  fs::path source(const std::string& name, const test::VideoSpec& spec = {}) {
    const fs::path path = sources / name;
    test::write_mp4(path, spec);
    return path;
  }

  // The one clip a handler returned on its Video port (or under `port`).
  static media::Clip clip_of(const Value& out, const char* port = nullptr) {
    // Without a port the value itself is the list. With one, that port must exist and its list
    // must hold at least one clip.
    const Value& list = port == nullptr ? out : *out.as_mapping().find(port);
    return media::Clip::from_value(core::list_items(list)->at(0));
  }

  // Goes through the real input handler, so the clip carries its "input" record, and the shared
  // run context exists once this returns.
  media::Clip input(const fs::path& path) {
    executor::NodeContext node = context("input");
    return clip_of(video_input_handler(node, params_of({{"path", path.string()}}), {}), "video");
  }

  // Passes the bare clip, not a list; the concat tests build a list because they need several
  // clips on one port.
  static Mapping video_in(const media::Clip& clip) {
    Mapping inputs;
    inputs.set("video", clip.to_value());
    return inputs;
  }

  Value export_with(const media::Clip& clip, const Json& params, const std::string& node_id = "export-1") {
    executor::NodeContext node = context(node_id);
    return video_export_handler(node, params_of(params), video_in(clip));
  }

  // A folder that does not exist counts as no exports. The lock file is left out because it is not
  // an export, and the names are sorted since directory order is unspecified.
  std::vector<std::string> exported_names() const {
    std::vector<std::string> out;
    if (!fs::exists(exports)) return out;
    for (const auto& entry : fs::directory_iterator(exports)) {
      const std::string name = entry.path().filename().string();
      if (name != ".kiv-export.lock") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Joins message and path into one text, such as "Exported clip.mp4 @ " followed by the full
  // path, so one comparison covers both as well as the order of events.
  std::vector<std::string> exported_messages() {
    std::vector<std::string> out;
    std::lock_guard lock(events_lock);
    for (const auto& event : events) {
      if (event.kind() != "exported") continue;
      const Value* path = event.data().find("path");
      out.push_back(event.message() + " @ " + (path != nullptr ? path->as_text() : std::string()));
    }
    return out;
  }

  // Asks the real ffprobe about the first video stream. The answer describes the written file and
  // not the arguments that were meant to produce it.
  static Json stream_of(const fs::path& file) {
    const auto answer =
        media::run_media_process_checked({test::LoggedMediaTools::real("ffprobe").string(), "-v", "error",
                                          "-select_streams", "v:0", "-show_streams", "-of", "json", file.string()});
    return core::parse_json(answer.output)["streams"][0];
  }
};

// ---- Video Input ---------------------------------------------------------------------

TEST_F(VideoNodes, InputExtractsAudioOncePerContent) {
  const fs::path with_sound = source("sound.mp4", {.audio = true});
  const fs::path copy = sources / "copy.mp4";
  fs::copy_file(with_sound, copy);
  executor::NodeContext node = context("input");
  const Value first = video_input_handler(node, params_of({{"path", with_sound.string()}}), {});
  const Value second = video_input_handler(node, params_of({{"path", copy.string()}}), {});
  // The cached sound is named by the digest of the whole video file, so two files with the same
  // bytes share one WAV whatever they are called.
  const fs::path wav = stores.paths.cache / "video" / "audio-inputs" / (core::digest_file(with_sound).sha256 + ".wav");
  ASSERT_TRUE(fs::exists(wav));
  EXPECT_EQ(test::slurp(wav).substr(0, 4), "RIFF");
  for (const Value* out : {&first, &second}) {
    const auto* audio = core::list_items(*out->as_mapping().find("audio"));
    ASSERT_EQ(audio->size(), 1u);
    EXPECT_EQ(audio->at(0).as_path().text, wav.string());
  }
  // One extraction serves both inputs. The count is taken before the silent clip is opened.
  EXPECT_EQ(tools.count("ffmpeg", "pcm_s16le"), 1u);

  const media::Clip clip = clip_of(first, "video");
  EXPECT_EQ(clip.name(), "sound");
  const Value* record = clip.meta().find("input");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(core::json_ready(*record),
            (Json{{"kind", "linked"}, {"original_path", with_sound.string()}, {"source_kind", "linked"}}));

  // A clip without sound still has an "audio" port, but with an empty list, and no WAV is written
  // for it.
  const Value silent = video_input_handler(node, params_of({{"path", source("silent.mp4").string()}}), {});
  EXPECT_TRUE(core::list_items(*silent.as_mapping().find("audio"))->empty());
  EXPECT_EQ(fs::exists(stores.paths.cache / "video" / "audio-inputs" /
                       (core::digest_file(sources / "silent.mp4").sha256 + ".wav")),
            false);
}

// ---- Trim, Concat, Preview ---------------------------------------------------------------

TEST_F(VideoNodes, TrimUsesExactDecimalsAndRecordsTheTicksUsed) {
  // At 30000/1001 frames a second with a time base of 1/30000, one frame lasts 1001 ticks. A cut
  // at 0.1 s is 3000 ticks, just short of three frames (3003), so rounding to frames or drifting
  // through binary fractions would show.
  const media::Clip clip = input(source("ntsc.mp4", {.rate = "30000/1001", .seconds = "1"}));
  const auto& segment = std::get<media::SourcePlan>(clip.plan()).segments().front();
  ASSERT_EQ(segment.source().video_time_base(), core::Rational(1, 30000));
  executor::NodeContext node = context("trim");
  const media::Clip trimmed =
      clip_of(video_trim_handler(node, params_of({{"in_seconds", 0.1}, {"out_seconds", ""}}), video_in(clip)));
  // An empty out_seconds means the end of the clip, so the end tick does not move.
  const auto& cut = std::get<media::SourcePlan>(trimmed.plan()).segments().front();
  EXPECT_EQ(cut.start_ticks() - segment.start_ticks(), 3000);
  EXPECT_EQ(cut.end_ticks(), segment.end_ticks());
  // The record holds the numbers a user sees: the start as typed, and the clip's full duration in
  // place of the empty end.
  const Json trim_ui = core::json_ready(*trimmed.meta().find("trim_ui"));
  EXPECT_EQ(trim_ui["in_seconds"], 0.1);
  EXPECT_EQ(trim_ui["source_duration_seconds"].get<double>(), clip.duration_seconds().convert_to<double>());
  EXPECT_EQ(trim_ui["out_seconds"].get<double>(), clip.duration_seconds().convert_to<double>());
  // The input record stays.
  EXPECT_NE(trimmed.meta().find("input"), nullptr);

  // A second trim is relative to the first.
  const media::Clip again =
      clip_of(video_trim_handler(node, params_of({{"in_seconds", "0.2"}, {"out_seconds", "0.5"}}), video_in(trimmed)));
  // The first trim left about 0.9 s, so 0.2 to 0.5 fits. The record keeps 0.2, counted from the
  // start of the trimmed clip and not of the source.
  EXPECT_EQ(core::json_ready(*again.meta().find("trim_ui"))["in_seconds"], 0.2);

  const struct {
    const char* name;
    Mapping inputs;
    Json params;
    std::string message;
  } refusals[] = {
      {"no clip", Mapping(), Json::object(), "Video Trim requires a video clip"},
      {"past the end", video_in(clip), {{"in_seconds", 0}, {"out_seconds", "5"}}, ""},
      {"not a number", video_in(clip), {{"in_seconds", 0}, {"out_seconds", "soon"}}, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto outcome = test::outcome_of([&] { video_trim_handler(node, params_of(c.params), c.inputs); });
    // Where the table has no message, it is enough that some error was raised; the wording is left
    // open for times past the end and for text that is no number.
    EXPECT_FALSE(outcome.kind.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message, c.message);
    }
  }
}

TEST_F(VideoNodes, ConcatNeedsTwoClipsAndTrimNeedsOneSource) {
  // The two clips differ in shape, so the joined width of 64 shows that the first clip sets the
  // frame size.
  const media::Clip wide = input(source("wide.mp4", {.width = 64, .height = 48}));
  const media::Clip tall = input(source("tall.mp4", {.width = 48, .height = 64}));
  executor::NodeContext node = context("concat");
  Mapping one;
  one.set("video", Value(core::List{wide.to_value()}));
  EXPECT_EQ(test::outcome_of([&] { video_concat_handler(node, {}, one); }).message,
            "Concat plans require at least two clips");
  Mapping two;
  two.set("video", Value(core::List{wide.to_value(), tall.to_value()}));
  const media::Clip joined = clip_of(video_concat_handler(node, {}, two));
  EXPECT_EQ(joined.name(), "joined");
  EXPECT_EQ(joined.width(), 64);
  // The joined clip has two sources, and the trim handler accepts a clip of one only, so trimming
  // has to come before joining.
  EXPECT_EQ(test::outcome_of([&] {
              video_trim_handler(node, params_of({{"in_seconds", 0.1}}), video_in(joined));
            }).message,
            "Trim currently requires one source clip");
}

TEST_F(VideoNodes, PreviewRendersIntoThePreviewsAndKeepsThePlan) {
  const media::Clip clip = input(source("clip.mp4"));
  executor::NodeContext node = context("preview");
  const media::Clip shown = clip_of(video_preview_handler(node, {}, video_in(clip)));
  // Previewing adds a record to the clip's metadata and leaves the plan equal, so a later export
  // still works from the sources and not from the preview file.
  EXPECT_TRUE(media::plan_to_value(shown.plan()) == media::plan_to_value(clip.plan()));
  const Json preview = core::json_ready(*shown.meta().find("preview"));
  const fs::path file = preview["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), stores.paths.previews / "video");
  EXPECT_EQ(preview["content_sha256"], core::digest_file(file).sha256);
  // The tolerance of 0.05 s is a little more than one frame at 25 frames a second.
  EXPECT_NEAR(preview["duration_seconds"].get<double>(), 1.0, 0.05);
  EXPECT_EQ(test::outcome_of([&] { video_preview_handler(node, {}, {}); }).message,
            "Video Preview requires a video clip");
}

// ---- Video Export ------------------------------------------------------------------------

TEST_F(VideoNodes, ExportDefaultArgumentListRenameThenOverwrite) {
  const media::Clip clip = input(source("clip.mp4", {.audio = true}));
  const Json params = {{"filename", "clip"}};
  export_with(clip, params);
  export_with(clip, params);
  // With no on_existing setting a taken name is not replaced; the second export gets the next free
  // one.
  EXPECT_EQ(exported_names(), (std::vector<std::string>{"clip.mp4", "clip_1.mp4"}));
  EXPECT_EQ(exported_messages(),
            (std::vector<std::string>{"Exported clip.mp4 @ " + (exports / "clip.mp4").string(),
                                      "Exported clip_1.mp4 @ " + (exports / "clip_1.mp4").string()}));
  // One render serves both exports, and one encode with the default argument
  // list: the second export is a copy of the first one's bytes.
  EXPECT_EQ(fs::exists(stores.paths.cache / "video" / "renders"), true);
  // The text starts and ends with a blank and is matched as a whole, so it fixes the order of the
  // arguments as well as their values. The question mark in 0:a:0? lets a clip without sound
  // through.
  EXPECT_EQ(tools.count("ffmpeg",
                        " -map 0:v:0 -map 0:a:0? -map_metadata 0 -c:v libx264 -preset medium -crf 18 "
                        "-c:a aac -b:a 192k -movflags +faststart "),
            1u);
  EXPECT_EQ(test::slurp(exports / "clip_1.mp4"), test::slurp(exports / "clip.mp4"));
  // Colour tags are not added by default; the HEVC test below asks for sdr and gets them.
  EXPECT_EQ(tools.count("ffmpeg", "-color_primaries"), 0u);

  struct stat before {};
  ASSERT_EQ(::stat((exports / "clip.mp4").c_str(), &before), 0);
  // Overwriting replaces clip.mp4 alone and makes no clip_2.mp4. The new file must again have mode
  // 0600, which a rename does not take over from the file it replaces.
  export_with(clip, {{"filename", "clip"}, {"on_existing", "overwrite"}});
  EXPECT_EQ(exported_names(), (std::vector<std::string>{"clip.mp4", "clip_1.mp4"}));
  struct stat after {};
  ASSERT_EQ(::stat((exports / "clip.mp4").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a rename, never written in place
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

// A re-run of an unchanged export, alone or after a Concat, writes a new file
// with exactly the bytes a fresh encode writes, without encoding; other
// settings or another render encode again.
TEST_F(VideoNodes, UnchangedExportCopiesTheEarlierEncodeByteForByte) {
  const media::Clip first = input(source("first.mp4", {.seconds = "0.2", .audio = true}));
  const media::Clip second = input(source("second.mp4", {.width = 48, .height = 64, .seconds = "0.2", .audio = true}));
  executor::NodeContext node = context("concat");
  Mapping both;
  both.set("video", Value(core::List{first.to_value(), second.to_value()}));
  const media::Clip joined = clip_of(video_concat_handler(node, {}, both));
  // This argument marks the export encode and does not occur in the render. That is why the count
  // may rise by just one in the loop below, although the first export of a clip needs a render
  // too.
  const auto encodes = [&] { return tools.count("ffmpeg", "-map_metadata 0"); };

  // The single clip and the joined one take the same path. Names come from the clips, so the
  // exports are first.mp4 and joined.mp4, each followed by a _1 copy.
  for (const media::Clip& clip : {first, joined}) {
    SCOPED_TRACE(clip.name());
    const std::string stem = clip.name();
    const std::size_t before = encodes();
    export_with(clip, {{"filename", stem}});
    export_with(clip, {{"filename", stem}});
    EXPECT_EQ(encodes(), before + 1);
    ASSERT_TRUE(fs::exists(exports / (stem + "_1.mp4")));
    // A fresh encode of the same render with the same arguments.
    const fs::path fresh = stores.temp / ("fresh-" + stem + ".mp4");
    const fs::path ffmpeg = test::LoggedMediaTools::real("ffmpeg");
    // Asks for the clip's render in the same cache folder the exports used, so the fresh encode
    // starts from the same input.
    const media::VideoArtifact rendered =
        media::render_clip(clip, stores.paths.cache / "video" / "renders", tools.path_of("ffmpeg"), {});
    // The exports above set a filename and nothing else, so a default ExportEncoding gives the
    // same arguments. The real ffmpeg is used, which keeps this encode out of the count.
    media::run_media_process_checked(
        video_export_command(ffmpeg, media::encoder_profile(ffmpeg), ExportEncoding{}, rendered.path, fresh));
    EXPECT_EQ(test::slurp(exports / (stem + "_1.mp4")), test::slurp(fresh));
    EXPECT_EQ(test::slurp(exports / (stem + ".mp4")), test::slurp(fresh));
  }
  // Another quality is another encode, kept apart from the default one.
  const std::size_t before = encodes();
  // Same render, other CRF: the kept encode may not be reused, so settings have to be part of what
  // identifies it.
  export_with(first, {{"filename", "crf"}, {"quality_crf", 30}});
  EXPECT_EQ(encodes(), before + 1);
  EXPECT_NE(test::slurp(exports / "crf.mp4"), test::slurp(exports / "first.mp4"));
}

// Three clips of one size in bytes and different pictures: a flat colour
// each, padded at the end with an MP4 "free" box (which readers skip) to one
// length.
std::vector<fs::path> same_size_clips(const fs::path& folder, const std::vector<std::string>& colours) {
  std::vector<fs::path> out;
  std::uintmax_t longest = 0;
  for (const std::string& colour : colours) {
    out.push_back(folder / (colour + ".mp4"));
    // The colour is the one argument that differs between the clips; size, rate, length and tone
    // are equal.
    test::write_lavfi_clip(out.back(), {"-f", "lavfi", "-i", "color=c=" + colour + ":s=64x48:r=25:d=0.2", "-f",
                                        "lavfi", "-i", "sine=frequency=440:duration=0.2"});
    longest = std::max(longest, fs::file_size(out.back()));
  }
  for (const fs::path& clip : out) {
    // The extra 16 bytes leave room for the 8-byte box header even in the longest clip. If the
    // longest has 5000 bytes and this one 4900, the pad is 116 and the file ends at 5016 like the
    // others.
    const std::uintmax_t pad = longest + 16 - fs::file_size(clip);
    std::string box(pad, '\0');
    // An MP4 box begins with its whole length, header included, as four bytes with the highest
    // first: a pad of 116 gives 0, 0, 0, 116.
    for (int i = 0; i < 4; ++i) box[i] = static_cast<char>((pad >> (8 * (3 - i))) & 0xff);
    box.replace(4, 4, "free");
    // The temporary stream is closed at the end of this statement, so the full size is on disk
    // before a caller measures it.
    std::ofstream(clip, std::ios::binary | std::ios::app) << box;
  }
  return out;
}

// A source changed under its name is exported from a new encode, never from
// the one kept for its earlier version, even with the same size and its
// modification time put back; the same bytes written again, or a touch,
// reuse the kept encode. Each case has its own source, first hashed once its
// creation has settled, so the change meets a remembered digest.
TEST_F(VideoNodes, AChangedSourceNeverReusesTheEncodeOfItsEarlierVersion) {
  const fs::path folder = stores.temp / "colours";
  fs::create_directories(folder);
  const std::vector<fs::path> colours = same_size_clips(folder, {"red", "blue", "green"});
  // Writing in place does not cut the file, so with unequal sizes the first case would leave a
  // tail of the old clip or change the length.
  ASSERT_EQ(fs::file_size(colours[0]), fs::file_size(colours[1]));
  // Puts access and modification time back after the change. Size and modification time then look
  // the same as before, and a check built on those two alone would take the file for unchanged.
  // The inode change time cannot be set this way and still moves on.
  const auto keeping_times = [](const fs::path& file, const std::function<void()>& change) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    change();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  const auto write_in_place = [](const fs::path& file, const std::string& bytes) {
    // Opening with both in and out keeps the file and its inode and does not empty it first, so
    // the bytes are replaced where they lie.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& source)> change;
    bool encodes_again;
  };
  const std::vector<Case> cases = {
      {"other pictures written in place, same size, modification time put back",
       [&](const fs::path& source) {
         keeping_times(source, [&] { write_in_place(source, test::slurp(colours[1])); });
       },
       true},
      {"another file of the same size renamed over it, modification time put back",
       [&](const fs::path& source) {
         const fs::path other = stores.temp / "other.mp4";
         fs::copy_file(colours[2], other, fs::copy_options::overwrite_existing);
         // The rename puts another inode under the name, and the old times are then set on that
         // new file.
         keeping_times(source, [&] { fs::rename(other, source); });
       },
       true},
      {"the same bytes written again, modification time put back",
       [&](const fs::path& source) {
         // The bytes are read completely before the file is opened for writing, so it gets back
         // exactly what it held.
         keeping_times(source, [&] { write_in_place(source, test::slurp(source)); });
       },
       false},
      {"only touched", [](const fs::path& source) { fs::last_write_time(source, fs::file_time_type::clock::now()); },
       false},
  };
  const auto source_of = [&](std::size_t i) { return sources / ("take-" + std::to_string(i) + ".mp4"); };
  // Every case starts from its own copy of the red clip. The copies are made together so that a
  // single wait ages them all.
  for (std::size_t i = 0; i < cases.size(); ++i) fs::copy_file(colours[0], source_of(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto encodes = [&] { return tools.count("ffmpeg", "-map_metadata 0"); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string stem = "take-" + std::to_string(i);
    // The first export fills the store of kept encodes. After the change the source goes through
    // input() again, so the second export works from a clip made from the file as it is then.
    export_with(input(source_of(i)), {{"filename", stem}});
    cases[i].change(source_of(i));
    // Read after the first export and the change, so the difference belongs to the second export
    // alone.
    const std::size_t before = encodes();
    export_with(input(source_of(i)), {{"filename", stem}});
    EXPECT_EQ(encodes(), before + (cases[i].encodes_again ? 1 : 0));
    const bool same = test::slurp(exports / (stem + ".mp4")) == test::slurp(exports / (stem + "_1.mp4"));
    // Counting commands is not enough: the second file must differ from the first when the
    // pictures changed and equal it byte for byte when they did not.
    EXPECT_EQ(same, !cases[i].encodes_again);
  }
}

TEST_F(VideoNodes, HevcSdrExportIsTaggedHvc1AndRec709) {
  const media::Clip clip = input(source("clip.mp4"));
  // A fast preset keeps the test short; the tags checked below come from the codec and the dynamic
  // range.
  export_with(clip,
              {{"filename", "hevc"}, {"codec", "hevc"}, {"dynamic_range", "sdr"}, {"encoder_preset", "ultrafast"}});
  const Json stream = stream_of(exports / "hevc.mp4");
  EXPECT_EQ(stream["codec_name"], "hevc");
  EXPECT_EQ(stream["codec_tag_string"], "hvc1");
  EXPECT_EQ(stream["color_primaries"], "bt709");
  EXPECT_EQ(stream["color_transfer"], "bt709");
  EXPECT_EQ(stream["color_space"], "bt709");
  // "tv" is ffprobe's word for limited range.
  EXPECT_EQ(stream["color_range"], "tv");
  EXPECT_EQ(tools.count("ffmpeg", "-tag:v hvc1"), 1u);
}

TEST_F(VideoNodes, ExportParameterRefusalsLeaveNothing) {
  const media::Clip clip = input(source("clip.mp4"));
  // The CRF values 52 and -1 lie just outside the accepted range of 0 to 51. Each case spoils one
  // parameter, so its message can only come from that one.
  const struct {
    Json params;
    const char* message;
  } cases[] = {
      {{{"codec", "vp9"}}, "Video codec must be h264 or hevc"},
      {{{"quality_crf", 52}}, "Export quality CRF must be between 0 and 51"},
      {{{"quality_crf", -1}}, "Export quality CRF must be between 0 and 51"},
      {{{"encoder_preset", "placebo"}}, "Video encoder preset is unsupported"},
      {{{"audio_bitrate", "1000k"}}, "Video audio bitrate is unsupported"},
      {{{"dynamic_range", "hdr"}}, "Video dynamic range must be match_source or sdr"},
      {{{"filename", "{bogus}"}}, "Invalid export filename token: 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(test::outcome_of([&] { export_with(clip, c.params); }).message, c.message);
  }
  // Asked before the export with default settings below, which does write a file.
  EXPECT_TRUE(exported_names().empty());
  EXPECT_EQ(test::outcome_of([&] { export_with(clip, Json::object(), "x"); }).kind, "");  // the defaults export
  executor::NodeContext node = context();
  EXPECT_EQ(test::outcome_of([&] { video_export_handler(node, {}, {}); }).message,
            "Video Export requires a video clip");
}

TEST_F(VideoNodes, PreviewJobsRenderAndWriteNothing) {
  const media::Clip clip = input(source("clip.mp4"));
  // Taken after the input handler has run, so whatever it called is not held against the exports.
  const std::size_t calls = tools.calls("ffmpeg").size();
  side_effects = false;
  // The input above already built a run with side effects on; without the reset the handlers would
  // still see that one.
  run.reset();
  const Value out = export_with(clip, {{"filename", "clip"}});
  // The export node passes its clip on unchanged even when it writes nothing, so nodes behind it
  // still get their input.
  EXPECT_EQ(clip_of(out), clip);
  executor::NodeContext node = context();
  video_compress_export_handler(node, {}, video_in(clip));
  EXPECT_EQ(tools.calls("ffmpeg").size(), calls);
  // Even the render is skipped, not just the final file.
  EXPECT_FALSE(fs::exists(stores.paths.cache / "video" / "renders"));
  EXPECT_TRUE(exported_names().empty());
}

TEST_F(VideoNodes, CancelMidEncodeLeavesNoFile) {
  const media::Clip clip = input(source("clip.mp4"));
  // The encode of the export never ends by itself.
  tools.write_wrapper("ffmpeg", "case \"$*\" in *map_metadata*) sleep 30;; esac\nexec '" +
                                    tools.real("ffmpeg").string() + "' \"$@\"\n");
  // The run context already exists because input() made it, so the two threads do not race to
  // create it. The loop waits at most 600 x 50 ms, or 30 s, for the encode to show up in the log.
  std::thread canceller([&] {
    for (int i = 0; i < 600 && tools.count("ffmpeg", "-map_metadata") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run_context().cancel_flag = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = test::outcome_of([&] { export_with(clip, {{"filename", "clip"}}); });
  canceller.join();
  EXPECT_EQ(outcome.kind, "ExecutionCancelled") << outcome;
  // The limit lies below the wrapper's sleep of 30 s, so it holds only if the running process was
  // stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_TRUE(exported_names().empty());
  EXPECT_TRUE(exported_messages().empty());
  // Nothing of the stopped encode is kept for a later run.
  const fs::path kept = stores.paths.cache / "video" / "exports";
  // An encode that was cut short must not be copied by a later export of the same clip. The folder
  // may be absent or empty.
  EXPECT_TRUE(!fs::exists(kept) || fs::is_empty(kept));
}

// ---- Compress Export -----------------------------------------------------------------------

TEST(CompressExportArguments, BothModesAndTheSizeTarget) {
  // The rate is the size in kilobits spread over the length, less the sound: 25 x 8192 / 60 is
  // 3413, minus 160 gives 3253. For one hour at 1 MB the result would be negative, so the floor of
  // 100k applies. In the third case 8192 / 8.192 is 1000, minus 160 leaves 840.
  EXPECT_EQ(target_video_bitrate(25, "160k", 60), "3253k");
  EXPECT_EQ(target_video_bitrate(1, "160k", 3600), "100k");
  EXPECT_EQ(target_video_bitrate(0.2, "160k", 8192.0 / 1000), "840k");  // raised to 1 MB
  // A bitrate needs digits before its k; a bare "k" and a word are both refused.
  EXPECT_EQ(test::outcome_of([] { target_video_bitrate(25, "k", 60); }).kind, "ValueError");
  EXPECT_EQ(test::outcome_of([] { target_video_bitrate(25, "fast", 60); }).kind, "ValueError");

  const fs::path ffmpeg = "/opt/ff/ffmpeg";
  CompressSettings quality;
  quality.quality_mode = true;
  quality.codec = "h264";
  // Quality mode takes one pass with a CRF and no video bitrate. The pass file path may therefore
  // be empty, and the duration of 10 does not appear in the command.
  const auto one = compress_commands(ffmpeg, media::EncoderProfile::EXTERNAL, quality, "/r.mp4", 10, {}, "/o/T.mp4");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (std::vector<std::string>{
                        "/opt/ff/ffmpeg", "-hide_banner", "-loglevel", "error",     "-y",         "-i",   "/r.mp4",
                        "-map",           "0:v:0",        "-map",      "0:a:0?",    "-c:a",       "aac",  "-b:a",
                        "160k",           "-pix_fmt",     "yuv420p",   "-movflags", "+faststart", "-c:v", "libx264",
                        "-preset",        "medium",       "-crf",      "23",        "/o/T.mp4"}));

  CompressSettings size;  // hevc, 25 MB, 160k
  // With the VideoToolbox profile a size target is met in one command at the computed bitrate, so
  // it needs no pass file either.
  const auto packaged =
      compress_commands(ffmpeg, media::EncoderProfile::VIDEOTOOLBOX, size, "/r.mp4", 60, {}, "/o/T.mp4");
  ASSERT_EQ(packaged.size(), 1u);
  EXPECT_NE(std::find(packaged[0].begin(), packaged[0].end(), "3253k"), packaged[0].end());

  // The folder name contains a colon and an equals sign on purpose. Both separate entries inside
  // -x265-params, so they must be escaped there or the statistics path would be cut apart.
  const auto hevc = compress_commands(ffmpeg, media::EncoderProfile::EXTERNAL, size, "/r.mp4", 60,
                                      "/w:o=rk/kiv-video-pass-1", "/o/T.mp4");
  ASSERT_EQ(hevc.size(), 2u);
  // The first pass exists for its statistics: no sound, and pictures sent to the null format. Its
  // bitrate is the one computed for the size target.
  EXPECT_EQ(hevc[0], (std::vector<std::string>{"/opt/ff/ffmpeg",
                                               "-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-y",
                                               "-i",
                                               "/r.mp4",
                                               "-map",
                                               "0:v:0",
                                               "-c:v",
                                               "libx265",
                                               "-preset",
                                               "medium",
                                               "-b:v",
                                               "3253k",
                                               "-x265-params",
                                               "pass=1:stats=/w\\:o\\=rk/kiv-video-pass-1.log",
                                               "-an",
                                               "-f",
                                               "null",
                                               "/dev/null"}));
  EXPECT_EQ(hevc[1].back(), "/o/T.mp4");
  // For HEVC the pass number travels inside -x265-params, so ffmpeg's own -pass option stays out
  // of the command.
  EXPECT_EQ(std::count(hevc[1].begin(), hevc[1].end(), "-pass"), 0);
  EXPECT_EQ(std::count(hevc[1].begin(), hevc[1].end(), "-tag:v"), 0);

  size.codec = "h264";
  const auto x264 = compress_commands(ffmpeg, media::EncoderProfile::EXTERNAL, size, "/r.mp4", 60, "/w/b", "/o/T.mp4");
  ASSERT_EQ(x264.size(), 2u);
  // H.264 uses ffmpeg's -pass and -passlogfile, where the path is an argument of its own and needs
  // no escaping. The output comes last.
  const std::vector<std::string> second_tail(x264[1].end() - 5, x264[1].end());
  EXPECT_EQ(second_tail, (std::vector<std::string>{"-pass", "2", "-passlogfile", "/w/b", "/o/T.mp4"}));

  // Unlike Video Export, which refuses an unknown codec, these settings fall back: av1 becomes
  // h264, and a size of 0.5 is raised to 1.
  const CompressSettings read = compress_settings(
      params_of({{"mode", "quality"}, {"codec", "av1"}, {"effort", "best"}, {"target_size_mb", 0.5}}));
  EXPECT_TRUE(read.quality_mode);
  EXPECT_EQ(read.codec, "h264");
  EXPECT_EQ(read.preset, "slow");
  EXPECT_EQ(read.target_size_mb, 1.0);
}

// Two passes of each outside encoder: the statistics are there for the
// second pass and gone afterwards, and the file is about the asked size.
TEST_F(VideoNodes, TwoPassStatisticsAppearThenVanish) {
  const media::Clip clip = input(source("clip.mp4", {.width = 96, .height = 64, .seconds = "0.4", .audio = true}));
  const fs::path seen = stores.temp / "seen.txt";
  // Before each ffmpeg run the wrapper appends a listing of the work folder to seen.txt. When the
  // second pass starts, that listing contains the statistics of the first, which are gone again by
  // the time the handler returns.
  tools.write_wrapper("ffmpeg", "ls '" + stores.work_dir.string() + "' >> '" + seen.string() + "'\nexec '" +
                                    tools.real("ffmpeg").string() + "' \"$@\"\n");
  for (const char* codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    // Emptied for each codec, so the HEVC round cannot pass on names that H.264 left in the
    // listing.
    test::spit(seen, "");
    executor::NodeContext node = context();
    video_compress_export_handler(
        node,
        params_of({{"codec", codec}, {"target_size_mb", 1}, {"effort", "fast"}, {"filename", std::string(codec)}}),
        video_in(clip));
    EXPECT_NE(test::slurp(seen).find("kiv-video-pass-"), std::string::npos);
    // The export folder is searched as well, in case the statistics were written next to the
    // output.
    for (const fs::path& folder : {stores.work_dir, exports}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("kiv-video-pass-")) << entry.path();
      }
    }
    const fs::path file = exports / (std::string(codec) + ".mp4");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(stream_of(file)["codec_name"], codec);
  }
  // Each pattern fits one encoder's way of naming the second pass, so each codec must have run
  // exactly one.
  EXPECT_EQ(tools.count("ffmpeg", "-x265-params pass=2"), 1u);
  EXPECT_EQ(tools.count("ffmpeg", "-pass 2 -passlogfile"), 1u);
}

TEST_F(VideoNodes, CancelBetweenPassesLeavesNoStatisticsAndNoFile) {
  const media::Clip clip = input(source("clip.mp4"));
  const fs::path marker = stores.temp / "first-pass-done";
  // No exec here, because the shell has to go on after ffmpeg ends. A failure is passed on at
  // once. After a good first pass the marker appears and the shell sleeps, so the handler is still
  // waiting on that command when the flag is set. The pattern pass=1 relies on the default codec
  // being HEVC, as H.264 writes "-pass 1".
  tools.write_wrapper("ffmpeg", "'" + tools.real("ffmpeg").string() +
                                    "' \"$@\" || exit $?\ncase \"$*\" in *pass=1*) touch '" + marker.string() +
                                    "'; sleep 30;; esac\n");
  std::thread canceller([&] {
    // Gives up after 1200 x 50 ms, or 60 s, so a first pass that fails cannot hang the test.
    for (int i = 0; i < 1200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run_context().cancel_flag = true;
  });
  executor::NodeContext node = context();
  const auto outcome = test::outcome_of([&] { video_compress_export_handler(node, {}, video_in(clip)); });
  canceller.join();
  EXPECT_EQ(outcome.kind, "ExecutionCancelled") << outcome;
  // Shows that the first pass really ended; without it, the missing statistics below would prove
  // nothing.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(tools.count("ffmpeg", "pass=2"), 0u);
  for (const auto& entry : fs::directory_iterator(stores.work_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kiv-video-pass-")) << entry.path();
  }
  EXPECT_TRUE(exported_names().empty());
}

// ---- Session Video ------------------------------------------------------------------------

TEST_F(VideoNodes, SessionVideoOpensOnlyTheStoresAndApprovedFiles) {
  const fs::path stored = stores.paths.previews / "video" / "stored.mp4";
  fs::create_directories(stored.parent_path());
  test::write_mp4(stored);
  const fs::path outside = source("outside.mp4");
  // The link lies inside the previews folder but leads outside, so a check of the written path
  // alone would let it through.
  const fs::path linked = stores.paths.previews / "video" / "linked.mp4";
  fs::create_symlink(outside, linked);
  // Replays through a new node context and hands over the approval function held by the run, so a
  // change of approval needs a new run as well.
  const auto replay = [&](const fs::path& path, const std::string& name = "") {
    executor::NodeContext node = context("session");
    Json result = {{"path", path.string()}};
    if (!name.empty()) result["name"] = name;
    return session_video_handler(node, params_of({{"result", result}}), run_context().services()->source_authorized);
  };
  const media::Clip clip = clip_of(replay(stored, "Sunrise"));
  EXPECT_EQ(clip.name(), "Sunrise");
  // The record names the canonical path and the kind "generated", unlike the "linked" record of
  // Video Input.
  EXPECT_EQ(core::json_ready(*clip.meta().find("input")),
            (Json{{"kind", "generated"}, {"original_path", fs::canonical(stored).string()}}));

  const std::size_t probes = tools.calls("ffprobe").size();
  // A file outside, a link leading outside and an empty path get the same message, so the answer
  // does not tell them apart.
  for (const fs::path& path : {outside, linked, fs::path("")}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(test::outcome_of([&] { replay(path); }).message, "The saved video is unavailable.");
  }
  // A path that does not exist is reported as missing and not as unavailable, although it lies
  // outside the stores too.
  EXPECT_EQ(test::outcome_of([&] { replay(stores.temp / "gone.mp4"); }).kind, "FileNotFoundError");
  EXPECT_EQ(tools.calls("ffprobe").size(), probes);  // nothing outside was even probed

  // Approval is asked with the canonical path. A comparison with the link's own path would not
  // match.
  authorized = [&](const fs::path& path) { return path == fs::canonical(outside); };
  run.reset();
  EXPECT_EQ(clip_of(replay(outside)).name(), "outside");
  // Once its target is approved the link opens as well, and the clip is named after the target,
  // "outside", and not after the link.
  EXPECT_EQ(clip_of(replay(linked)).name(), "outside");
}

}  // namespace
}  // namespace tessary::video
