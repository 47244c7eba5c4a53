/*
 * Calls the video editing handlers and the folder input handler directly and compares what they
 * return with expected FFmpeg filter strings, sizes, durations, records and error messages. An
 * editing test builds a clip in memory, passes it to a handler under the "video" input and reads a
 * new clip back from the returned list; no FFmpeg process takes part, because the result is a plan
 * of filters. Most of these tests are tables whose rows pair parameters with the exact expected
 * output, so a change in number formatting or rounding shows up as a failure. The folder tests
 * share a fixture that creates a fresh directory, and only the last of them probes real video
 * files.
 */
#include "video/edit_nodes.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "media/clip.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::video {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using test::params_of;

// A clip over a file that need not exist, with a sound track.
media::Clip frame_clip(std::int64_t width, std::int64_t height) {
  // The length is 6000 ticks of 1/3000 second, so 2 seconds. The durations expected in the speed
  // table are derived from this, and changing either value changes them.
  media::MediaSource source({.path = "/nowhere/source.mp4",
                             .content_sha256 = std::string(64, 'b'),
                             .video_time_base = Rational(1, 3000),
                             .duration_ticks = 6000,
                             .width = width,
                             .height = height,
                             .fps = Rational(25),
                             .audio_stream_index = 1,
                             .display_rotation = 0,
                             .container_format = std::nullopt,
                             .video_codec = std::nullopt,
                             .audio_codec = std::nullopt});
  return media::source_clip(source, "source");
}

using Handler = Value (*)(executor::NodeContext&, const Mapping&, const Mapping&);

// The editing nodes read no media: they run with a context that has no
// tools and no services at all.
struct Edited {
  // The clip is held by value, so what the accessors below read stays available as long as the
  // Edited object does.
  media::Clip clip;
  // std::get throws when the clip's plan is of another kind, so calling this also checks that the
  // handler produced an effect plan.
  const media::EffectPlan& plan() const { return std::get<media::EffectPlan>(clip.plan()); }
  // find returns a null pointer for a key that is not there, and it is dereferenced unchecked. Ask
  // only for an operation that the handler under test has recorded.
  Json record(const std::string& operation) const { return core::json_ready(*clip.meta().find(operation)); }
};

// Runs a handler that is expected to succeed. The clip goes in as a Value and comes out through
// from_value, so the conversion in both directions is exercised too. Only the first item of the
// returned list is looked at.
Edited edit(Handler handler, const Json& params, const media::Clip& input = frame_clip(1920, 1080)) {
  executor::NodeContext context(executor::NodeContext::Setup{.item = {.node_id = "edit", .index = 0, .count = 1}});
  Mapping inputs;
  inputs.set("video", input.to_value());
  const Value out = handler(context, params_of(params), inputs);
  return Edited{media::Clip::from_value(core::list_items(out)->at(0))};
}

// Runs a handler that is expected to fail and returns the error text. It takes the whole input
// mapping rather than a clip, so a test can also leave the "video" entry out.
std::string run_message(Handler handler, const Json& params, const Mapping& inputs) {
  executor::NodeContext context(executor::NodeContext::Setup{.item = {.node_id = "edit", .index = 0, .count = 1}});
  return test::outcome_of([&] { handler(context, params_of(params), inputs); }).message;
}

Mapping inputs_of(const media::Clip& clip) {
  Mapping inputs;
  inputs.set("video", clip.to_value());
  return inputs;
}

TEST(VideoEditHelpers, EvenSizesAndTempoChains) {
  for (const auto& [in, out] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1080, 1080}, {1081, 1080}, {1083, 1084}, {1, 2}, {0, 2}, {3, 4}, {5, 4}, {7, 8}}) {
    EXPECT_EQ(even_size(Rational(in)), out) << in;
  }
  const auto filters = [](Rational rate) { return atempo_filters(rate); };
  using Filters = std::vector<std::string>;
  // A rate of 1 still gives one filter, not an empty list.
  EXPECT_EQ(filters(Rational(1)), (Filters{"atempo=1"}));
  // Each step stays between 0.5 and 2, and the product of the steps is the rate. For 3 that is 2 *
  // 1.5, and for 20 it is 2 four times, making 16, and then 1.25.
  EXPECT_EQ(filters(Rational(3)), (Filters{"atempo=2", "atempo=1.5"}));
  EXPECT_EQ(filters(Rational(2)), (Filters{"atempo=2"}));
  // A rate exactly on a limit needs a single step, with no trailing "atempo=1".
  EXPECT_EQ(filters(Rational(1, 2)), (Filters{"atempo=0.5"}));
  EXPECT_EQ(filters(Rational(20)), (Filters{"atempo=2", "atempo=2", "atempo=2", "atempo=2", "atempo=1.25"}));
  EXPECT_EQ(filters(Rational(1, 20)), (Filters{"atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.8"}));
  // 1/3 has no finite decimal form, so the last step is written rounded, here to nine digits.
  EXPECT_EQ(filters(Rational(1, 3)), (Filters{"atempo=0.5", "atempo=0.666666667"}));
}

// Video and audio must change speed together: the picture gets one setpts division, the sound a
// chain of atempo steps. The new duration is the 2 seconds of the input divided by the rate, so
// 1.5 gives 4/3 and 0.05 gives 40.
TEST(VideoEditNodes, SpeedTable) {
  const media::Clip input = frame_clip(64, 48);
  const struct {
    Json rate;
    std::string video;
    std::vector<std::string> audio;
    std::string record;
    Rational duration;
  } cases[] = {
      {1, "setpts=PTS/1", {"atempo=1"}, "1", Rational(2)},
      {1.5, "setpts=PTS/1.5", {"atempo=1.5"}, "3/2", Rational(4, 3)},
      {0.3, "setpts=PTS/0.3", {"atempo=0.5", "atempo=0.6"}, "3/10", Rational(20, 3)},
      {0.05,
       "setpts=PTS/0.05",
       {"atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.5", "atempo=0.8"},
       "1/20",
       Rational(40)},
      {20, "setpts=PTS/20", {"atempo=2", "atempo=2", "atempo=2", "atempo=2", "atempo=1.25"}, "20", Rational(1, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.dump());
    const Edited out = edit(video_speed_handler, {{"rate", c.rate}}, input);
    EXPECT_EQ(out.plan().video_filters(), std::vector<std::string>{c.video});
    EXPECT_EQ(out.plan().audio_filters(), c.audio);
    // The record holds the rate as an exact fraction in text. A JSON 0.3 must come out as "3/10",
    // not as the long fraction of its binary floating-point value.
    EXPECT_EQ(out.record("speed"), (Json{{"rate", c.record}}));
    EXPECT_EQ(out.clip.duration_seconds(), c.duration);
  }
  // Just below the range, just above it, not a number in kind, and NaN. NaN needs its own case
  // because every ordered comparison with it is false, so a check written as "below minimum or
  // above maximum" would let it through.
  for (const Json& rate : {Json(0.04), Json(21), Json("fast"), Json(std::nan(""))}) {
    SCOPED_TRACE(rate.dump());
    EXPECT_EQ(test::outcome_of([&] { edit(video_speed_handler, {{"rate", rate}}, input); }).kind.empty(), false);
  }
  EXPECT_EQ(run_message(video_speed_handler, {{"rate", 21}}, inputs_of(input)),
            "Playback rate must be between 0.05 and 20");
  // With no "video" input the complaint is about the missing clip, although the rate is missing
  // too.
  EXPECT_EQ(run_message(video_speed_handler, Json::object(), {}), "This node requires a video clip");
}

// The noise reduction rows fit nr = strength / 100 * |noise_floor|: 40 and -50 give 20, and
// 33.3333 and -21.5 give 7.167 after rounding. Strength 0 gives 0.01 instead of 0. Smoothing is
// cut to a whole number, so 12.9 becomes 12 in both filter and record. The loudness filter writes
// whole numbers with a decimal, -23 as "-23.0", while its record keeps the integer.
TEST(VideoEditNodes, AudioFilterTables) {
  const struct {
    Handler handler;
    Json params;
    std::vector<std::string> filters;
    const char* operation;
    Json record;
  } cases[] = {
      {video_noise_reduction_handler,
       Json::object(),
       {"afftdn=nr=20:nf=-50:tn=1:ad=0.5:gs=8"},
       "noise_reduction",
       {{"strength", 40.0}, {"noise_floor", -50.0}, {"adaptivity", 0.5}, {"smoothing", 8}}},
      // The record keeps the kind each value was given in.
      {video_noise_reduction_handler,
       {{"strength", 0}, {"noise_floor", -80}, {"adaptivity", 1}, {"smoothing", 12.9}},
       {"afftdn=nr=0.01:nf=-80:tn=1:ad=1:gs=12"},
       "noise_reduction",
       {{"strength", 0}, {"noise_floor", -80}, {"adaptivity", 1}, {"smoothing", 12}}},
      {video_noise_reduction_handler,
       {{"strength", 33.3333}, {"noise_floor", -21.5}},
       {"afftdn=nr=7.167:nf=-21.5:tn=1:ad=0.5:gs=8"},
       "noise_reduction",
       {{"strength", 33.3333}, {"noise_floor", -21.5}, {"adaptivity", 0.5}, {"smoothing", 8}}},
      {video_voice_isolation_handler,
       Json::object(),
       {"highpass=f=110", "lowpass=f=7.75e+03", "acompressor=threshold=-25.2dB:ratio=4.4"},
       "voice_isolation",
       {{"isolation", 60.0}, {"voice_focus", 50.0}}},
      {video_voice_isolation_handler,
       {{"isolation", 0}, {"voice_focus", 0}},
       {"highpass=f=70", "lowpass=f=9e+03", "acompressor=threshold=-18dB:ratio=2"},
       "voice_isolation",
       {{"isolation", 0}, {"voice_focus", 0}}},
      {video_loudness_normalize_handler,
       Json::object(),
       {"loudnorm=I=-16.0:TP=-1.5:LRA=11.0"},
       "loudness_normalize",
       {{"target_lufs", -16.0}, {"true_peak", -1.5}, {"lra", 11.0}}},
      {video_loudness_normalize_handler,
       {{"target_lufs", -23}, {"true_peak", 0}, {"lra", 7.25}},
       {"loudnorm=I=-23.0:TP=0.0:LRA=7.25"},
       "loudness_normalize",
       {{"target_lufs", -23}, {"true_peak", 0}, {"lra", 7.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.params.dump());
    const Edited out = edit(c.handler, c.params);
    EXPECT_TRUE(out.plan().video_filters().empty());
    EXPECT_EQ(out.plan().audio_filters(), c.filters);
    // The comparison is made on text because the JSON library's == treats 0 and 0.0 as equal,
    // which would hide a value whose kind had changed.
    const Json record = out.record(c.operation);
    // Sorted members, and each value of the kind it was given in.
    EXPECT_EQ(core::to_compact_json(record), core::to_canonical_json(c.record));
    // The same parameters are stored twice: under the operation's own name, and as an entry of the
    // "video_operations" list. Both have to agree.
    const Json operations = core::json_ready(*out.clip.meta().find("video_operations"));
    EXPECT_EQ(core::to_compact_json(operations),
              core::to_canonical_json(Json::array({{{"operation", c.operation}, {"params", c.record}}})));
  }
  const Mapping inputs = inputs_of(frame_clip(64, 48));
  EXPECT_EQ(run_message(video_noise_reduction_handler, {{"noise_floor", -10}}, inputs),
            "Noise floor must be between -80 and -20");
  EXPECT_EQ(run_message(video_noise_reduction_handler, {{"smoothing", 51}}, inputs),
            "Artifact smoothing must be between 0 and 50");
  EXPECT_EQ(run_message(video_voice_isolation_handler, {{"voice_focus", 100.5}}, inputs),
            "Voice focus must be between 0 and 100");
  EXPECT_EQ(run_message(video_loudness_normalize_handler, {{"true_peak", 0.5}}, inputs),
            "True peak must be between -9 and 0");
}

// Running loudness twice with another edit in between shows how the two stores differ. The list
// grows to three entries and its first still says -20, while the entry under the operation's own
// name is overwritten and holds the latest value, -14.
TEST(VideoEditNodes, OperationRecordsAccumulateAndReplaceTheirOwnEntry) {
  const Edited first = edit(video_loudness_normalize_handler, {{"target_lufs", -20}});
  const Edited second = edit(video_voice_isolation_handler, Json::object(), first.clip);
  const Edited third = edit(video_loudness_normalize_handler, {{"target_lufs", -14}}, second.clip);
  const Json operations = core::json_ready(*third.clip.meta().find("video_operations"));
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(operations[0]["params"]["target_lufs"], -20);
  EXPECT_EQ(operations[1]["operation"], "voice_isolation");
  EXPECT_EQ(third.record("loudness_normalize")["target_lufs"], -14);
}

// Covers the three ways to fit a frame: the default scales down and pads, "cover" scales up and
// crops, and "stretch" scales without keeping the shape. A preset wins over an explicit width, as
// the row with width 10 shows. Odd sizes are made even before they reach the filter, and quotes
// around a colour are dropped.
TEST(VideoEditNodes, ResizeTable) {
  const struct {
    Json params;
    std::vector<std::string> filters;
    std::int64_t width;
    std::int64_t height;
  } cases[] = {
      {Json::object(),
       {"scale=1080:1080:force_original_aspect_ratio=decrease", "pad=1080:1080:(ow-iw)/2:(oh-ih)/2:color=black",
        "setsar=1"},
       1080,
       1080},
      {{{"width", 1081}, {"height", 1083}, {"fit", "stretch"}}, {"scale=1080:1084", "setsar=1"}, 1080, 1084},
      {{{"preset", "landscape_4k"}, {"width", 10}, {"fit", "cover"}},
       {"scale=3840:2160:force_original_aspect_ratio=increase", "crop=3840:2160", "setsar=1"},
       3840,
       2160},
      {{{"preset", "vertical_1080"}, {"pad_color", "'red'"}},
       {"scale=1080:1920:force_original_aspect_ratio=decrease", "pad=1080:1920:(ow-iw)/2:(oh-ih)/2:color=red",
        "setsar=1"},
       1080,
       1920},
      {{{"preset", "square_1080"}, {"fit", "stretch"}}, {"scale=1080:1080", "setsar=1"}, 1080, 1080},
      {{{"preset", "landscape_1080"}, {"pad_color", "#102030"}},
       {"scale=1920:1080:force_original_aspect_ratio=decrease", "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=#102030",
        "setsar=1"},
       1920,
       1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Edited out = edit(video_resize_handler, c.params);
    EXPECT_EQ(out.plan().video_filters(), c.filters);
    EXPECT_EQ(out.clip.width(), c.width);
    EXPECT_EQ(out.clip.height(), c.height);
    // The record must hold the resolved size, so a requested width of 1081 is recorded as 1080.
    EXPECT_EQ(out.record("resize")["width"], c.width);
    EXPECT_EQ(out.record("resize")["height"], c.height);
  }
}

// A pad colour carrying filter syntax is refused when the plan is built:
// nothing runs and nothing is written.
TEST(VideoEditNodes, CraftedPadColourRunsNothing) {
  test::TempDir dir("crafted-pad");
  const fs::path before = fs::current_path();
  // In FFmpeg's filter syntax a colon starts another option, a comma another filter, a semicolon
  // another chain, and brackets name links. Each colour here would therefore alter the graph if it
  // were pasted in as it stands.
  const struct {
    const char* colour;
  } cases[] = {{"black:x=0:enable=1"},
               {"black:eval=frame"},
               {"black:x=0,drawtext=text=owned"},
               {"red[out];movie=/etc/passwd"},
               {"black\ncolor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    // The context has no tool lookup: any ffmpeg would fail differently.
    const std::string message =
        run_message(video_resize_handler, {{"pad_color", c.colour}}, inputs_of(frame_clip(64, 48)));
    // Either of two checks may refuse the colour, depending on which piece of syntax it carries,
    // so both messages are accepted.
    EXPECT_TRUE(message == "Unsupported arguments for the video filter pad" ||
                message == "Effect filters must be nonempty single FFmpeg filters")
        << message;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(fs::current_path(), before);
}

// Rotation comes before the crop: 1920x1080 turned clockwise is 1080x1920, already 9:16, so no
// crop follows. Sizes are made even, as with 1080 * 9 / 16 = 607.5 giving 608. Offsets are held
// inside the frame: a 1080 wide crop of 1920 can start at 840 at most, so x = 5000 becomes 840. An
// edit that changes nothing yields the "null" filter.
TEST(VideoEditNodes, CropAndRotateTable) {
  const struct {
    std::int64_t width;
    std::int64_t height;
    Json params;
    std::vector<std::string> filters;
    std::int64_t out_width;
    std::int64_t out_height;
  } cases[] = {
      {1920, 1080, Json::object(), {"null"}, 1920, 1080},
      {1920, 1080, {{"rotation", "90 clockwise"}, {"aspect", "9:16"}}, {"transpose=clock"}, 1080, 1920},
      {1920, 1080, {{"rotation", "90 counterclockwise"}}, {"transpose=cclock"}, 1080, 1920},
      {1920, 1080, {{"rotation", "180"}}, {"hflip", "vflip"}, 1920, 1080},
      {1920, 1080, {{"aspect", "1:1"}, {"x", 5000}}, {"crop=1080:1080:840:0"}, 1080, 1080},
      {1920, 1080, {{"aspect", "16:9"}}, {"null"}, 1920, 1080},
      {1920, 1080, {{"aspect", "9:16"}}, {"crop=608:1080:0:0"}, 608, 1080},
      {1080, 1920, {{"aspect", "4:5"}, {"y", 77}}, {"crop=1080:1350:0:77"}, 1080, 1350},
      {1920,
       1080,
       {{"aspect", "custom"}, {"width", 4001}, {"height", 501}, {"y", 9999}},
       {"crop=1920:500:0:580"},
       1920,
       500},
      {1920, 1080, {{"x", 3}, {"y", 4}}, {"null"}, 1920, 1080},  // clamped to the full frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Edited out = edit(video_crop_rotate_handler, c.params, frame_clip(c.width, c.height));
    EXPECT_EQ(out.plan().video_filters(), c.filters);
    EXPECT_EQ(out.clip.width(), c.out_width);
    EXPECT_EQ(out.clip.height(), c.out_height);
  }
  // The record keeps the offset that was used, 840, and not the 5000 that was asked for.
  const Edited clamped = edit(video_crop_rotate_handler, {{"aspect", "1:1"}, {"x", 5000}});
  EXPECT_EQ(core::to_compact_json(clamped.record("crop_rotate")),
            R"({"aspect":"1:1","height":1080,"rotation":"0","width":1080,"x":840,"y":0})");

  const Mapping inputs = inputs_of(frame_clip(1920, 1080));
  // Zero or negative terms, text, a missing colon, a decimal and a number too large for 64 bits
  // must all end as the same kind of error.
  for (const char* aspect : {"0:1", "16:0", "0:0", "-4:3", "a:b", "16", "1.5:1", "99999999999999999999:1"}) {
    SCOPED_TRACE(aspect);
    executor::NodeContext context(executor::NodeContext::Setup{.item = {.node_id = "c", .index = 0, .count = 1}});
    EXPECT_EQ(test::outcome_of([&] {
                video_crop_rotate_handler(context, params_of({{"aspect", aspect}}), inputs);
              }).kind,
              "ValueError");
  }
  // The size helper must refuse a zero term itself, since it would otherwise divide by it.
  EXPECT_EQ(test::outcome_of([] { crop_size("3:0", 1920, 1080, 2, 2); }).kind, "ValueError");
}

// ---- Folder input ---------------------------------------------------------------------------

class VideoFolderInput : public ::testing::Test {
 protected:
  test::TempDir dir{"video-folder"};
  fs::path folder = dir.path() / "videos";
  void SetUp() override { fs::create_directories(folder); }
  std::vector<std::string> names(std::string_view pattern, bool recursive = false) {
    std::vector<std::string> out;
    for (const fs::path& path : matching_video_files(folder, pattern, recursive)) {
      // fs::relative resolves symbolic links, so a returned link appears under its target's name.
      // If link.mp4 were matched, "c.mp4" would be listed twice.
      out.push_back(fs::relative(path, fs::canonical(folder)).string());
    }
    return out;
  }
};

// Checks which files a pattern selects and in what order. Hidden files count, while directories
// and symbolic links, to files or to folders, are left out. Matching respects case although the
// ordering does not.
TEST_F(VideoFolderInput, OrderPatternsAndLinks) {
  for (const char* name : {"b.MP4", "A.mp4", ".hidden.mp4", "c.mp4", "notes.txt"}) test::spit(folder / name, "x");
  fs::create_directories(folder / "sub" / "deeper");
  test::spit(folder / "sub" / "B2.mp4", "x");
  test::spit(folder / "sub" / "deeper" / "a0.mp4", "x");
  fs::create_symlink(folder / "c.mp4", folder / "link.mp4");
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::spit(elsewhere / "outside.mp4", "x");
  fs::create_symlink(elsewhere, folder / "linked-folder");

  using Names = std::vector<std::string>;
  EXPECT_EQ(names("*"), (Names{".hidden.mp4", "A.mp4", "b.MP4", "c.mp4", "notes.txt"}));
  EXPECT_EQ(names("*.mp4"), (Names{".hidden.mp4", "A.mp4", "c.mp4"}));  // case-sensitive
  // Blanks around the pattern are trimmed before matching.
  EXPECT_EQ(names("  *.MP4 "), (Names{"b.MP4"}));
  // The order follows the file name without regard to case, not the whole path: a.mp4, a0.mp4,
  // b2.mp4, c.mp4. Sorted by path, c.mp4 would come before everything under sub.
  EXPECT_EQ(names("*.mp4", true), (Names{".hidden.mp4", "A.mp4", "sub/deeper/a0.mp4", "sub/B2.mp4", "c.mp4"}));
  EXPECT_EQ(names("sub/*.mp4"), (Names{"sub/B2.mp4"}));
  // "**" reaches into nested folders even when the recursive flag is off.
  EXPECT_EQ(names("**/a0.mp4"), (Names{"sub/deeper/a0.mp4"}));
  EXPECT_TRUE(names("linked-folder/*.mp4").empty());

  // A ".." component is refused wherever it stands, even in "a/..", which would lead back to the
  // folder itself. Absolute patterns are refused as well.
  for (const char* pattern : {"../*.mp4", "/tmp/*.mp4", "sub/../../*.mp4", "a/.."}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(test::outcome_of([&] { names(pattern); }).message, "File pattern must stay inside the selected folder");
  }
  // Patterns 100,000 components long end at once: fixed components stop where
  // the folders do, and repeated "**" collapse into one walk.
  std::string fixed;
  std::string any;
  for (int i = 0; i < 100'000; ++i) {
    fixed += "sub/";
    any += "**/";
  }
  EXPECT_TRUE(names(fixed + "*.mp4").empty());
  EXPECT_EQ(names(any + "a0.mp4"), (Names{"sub/deeper/a0.mp4"}));
  // Combining "**" with the recursive flag must not list the same file twice.
  EXPECT_EQ(names(any + "a0.mp4", true), (Names{"sub/deeper/a0.mp4"}));
  EXPECT_EQ(test::outcome_of([&] { matching_video_files(folder / "A.mp4", "*", false); }).message,
            "Video Folder Input requires a regular folder");
  EXPECT_EQ(test::outcome_of([&] { matching_video_files(folder / "absent", "*", false); }).kind, "FileNotFoundError");
}

TEST_F(VideoFolderInput, HandlerProbesInOrderAndRefusesEmptyMatches) {
  test::write_mp4(folder / "b.MP4");
  // A size of its own lets the test tell this clip from the other, so the order is checked on the
  // probed data and not just on the names.
  test::write_mp4(folder / "A.mp4", {.width = 32, .height = 32});
  test::spit(folder / "broken.mp4", "not a video");
  // Unlike the editing tests, this one supplies a tool lookup, because the handler has to run a
  // probe on each matched file.
  executor::NodeContext context(
      executor::NodeContext::Setup{.item = {.node_id = "folder", .index = 0, .count = 1},
                                   .resolve_tool = [](std::string_view name, std::string_view configured) {
                                     return media::resolve_tool(name, configured);
                                   }});
  const auto run = [&](const Json& params) { return video_folder_input_handler(context, params_of(params), {}); };
  // "?.*" matches names with a single character before the dot, which picks A.mp4 and b.MP4 and
  // leaves broken.mp4 out.
  const Value out = run({{"path", folder.string()}, {"glob", "?.*"}});
  const auto* clips = core::list_items(out);
  ASSERT_EQ(clips->size(), 2u);
  EXPECT_EQ(media::Clip::from_value(clips->at(0)).name(), "A");
  EXPECT_EQ(media::Clip::from_value(clips->at(0)).width(), 32);
  EXPECT_EQ(media::Clip::from_value(clips->at(1)).name(), "b");
  // A freshly loaded clip carries no operation list; the key appears once an editing node has run.
  EXPECT_EQ(media::Clip::from_value(clips->at(1)).meta().find("video_operations"), nullptr);
  // A file ffprobe cannot read fails the node with the probe's error.
  EXPECT_FALSE(test::outcome_of([&] { run({{"path", folder.string()}, {"glob", "*"}}); }).kind.empty());
  // A pattern that matches nothing is an error, not an empty list of clips.
  EXPECT_EQ(test::outcome_of([&] {
              run({{"path", folder.string()}, {"glob", "*.mov"}});
            }).message,
            "Video Folder Input found no matching videos");
}

}  // namespace
}  // namespace tessary::video
