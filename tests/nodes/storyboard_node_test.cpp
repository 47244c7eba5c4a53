/*
 * Runs the storyboard handler and its asset hashing against small pictures and clips written by
 * the tests. board_state builds a board with one shot; a test then wires media to that shot
 * through the inputs, or links files in the state's sources table. run returns the handler's
 * outputs, and timeline_of probes the rendered video file itself. The hashing tests skip the
 * render and call storyboard_asset_hashes with parameters alone, some of them changing files
 * between calls while the paths stay the same.
 */
#include "nodes/storyboard_node.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "media/media_probe.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;

// Joins the ids that board_state gives its layer and frame, board and f0. The same key names the
// wired input and the entry in the sources table, so a changed id has to be changed here too.
constexpr const char* SHOT = "storyboard.board.f0.image";

Json board_state(int width = 320, int height = 180, double duration = 0.5) {
  return {{"version", 5},
          {"canvas", {{"width", width}, {"height", height}}},
          {"layers",
           Json::array(
               {Json{{"layer_id", "board"},
                     {"kind", "storyboard"},
                     {"storyboard",
                      {{"fps", 24}, {"frames", Json::array({Json{{"frame_id", "f0"}, {"duration", duration}}})}}}}})},
          {"sources", Json::object()}};
}

class StoryboardNode : public test::NodeHandlerFixture {
 protected:
  Value image(const std::string& name) {
    const fs::path path = file(name + ".png");
    test::write_picture(path, test::solid_picture(32, 18, 0, 0, 255));
    return reference(path).to_value();
  }
  // The clip lasts 2 seconds, which leaves room to trim. Building the value probes the file, so
  // ffprobe must be found before the handler runs.
  Value clip(const std::string& name, bool audio = false) {
    const fs::path path = file(name + ".mp4");
    test::write_mp4(path, {.width = 64, .height = 48, .rate = "25", .seconds = "2", .audio = audio});
    return media::source_clip(media::probe_source(path, media::resolve_tool("ffprobe")), name).to_value();
  }
  core::Mapping run(const Json& state, const core::Mapping& inputs) {
    auto ctx = context();
    return storyboard_handler(ctx, test::params_of({{"state", state}}), inputs).as_mapping();
  }
  // Goes from the one-item video list to the clip and on to its first source file, then reads
  // size, length and audio from that file rather than from what the handler reports. The outputs
  // must hold a non-empty video list, since both lookups are dereferenced at once.
  static media::MediaSource timeline_of(const core::Mapping& out) {
    const Value& video = *out.find("video");
    const std::vector<Value>& items = *core::list_items(video);
    EXPECT_EQ(items.size(), 1u);
    const media::Clip clip = media::Clip::from_value(items.front());
    EXPECT_EQ(clip.name(), STORYBOARD_TIMELINE_NAME);
    return media::probe_source(media::iter_sources(clip).front().path(), media::resolve_tool("ffprobe"));
  }
};

// A list of two and a list of none get the same message, while a value of the wrong type gets the
// other. A list of exactly one passes, as the next test shows.
TEST_F(StoryboardNode, WiringErrorsNameTheShot) {
  const struct {
    std::string name;
    Value value;
    std::string message;
  } cases[] = {
      {"two images", Value(core::List{image("a"), image("b")}), "Connect one image or video to each shot"},
      {"empty list", Value(core::List{}), "Connect one image or video to each shot"},
      {"text", Value(std::string("words")), "Storyboard shots accept images and videos only"},
      {"number", Value(std::int64_t{3}), "Storyboard shots accept images and videos only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Mapping inputs;
    inputs.set(SHOT, c.value);
    EXPECT_EQ(test::outcome_of([&] { run(board_state(), inputs); }).message, c.message);
  }
}

TEST_F(StoryboardNode, AnOddCanvasRendersEvenAndAListOfOneImageWorks) {
  core::Mapping inputs;
  inputs.set(SHOT, Value(core::List{image("a")}));
  inputs.set("storyboard.board.f0.title", Value(std::string("Dock")));
  const core::Mapping out = run(board_state(1001, 563), inputs);
  const image_io::ImageResult board = image_io::ImageResult::from_value(*out.find("image"));
  EXPECT_EQ(board.width, 1001);
  EXPECT_EQ(board.height, 563);
  // The still keeps the canvas size, but the video is even on both sides. The numbers fit halving,
  // rounding a tie to the even number and doubling: 500.5 gives 500 and so 1000, 281.5 gives 282
  // and so 564.
  const media::MediaSource timeline = timeline_of(out);
  EXPECT_EQ(timeline.width(), 1000);
  EXPECT_EQ(timeline.height(), 564);
}

TEST_F(StoryboardNode, AWiredVideoKeepsItsEarlierTrimAndALinkedShotWinsOverItsWire) {
  Json state = board_state(320, 180, 1.0);
  // An entry of kind input takes its media from the wire, and the trim stored beside it still
  // applies. Starting at 1 in a clip of 2 seconds leaves 1 second, as long as the shot itself.
  state["sources"][SHOT] = {{"kind", "input"}, {"video", {{"in_point", 1}, {"volume", 0.5}}}};
  core::Mapping inputs;
  inputs.set(SHOT, clip("harbour", true));
  const core::Mapping out = run(state, inputs);
  const media::MediaSource timeline = timeline_of(out);
  EXPECT_TRUE(timeline.has_audio());
  EXPECT_NEAR(timeline.duration_seconds().convert_to<double>(), 1.0, 0.1);

  // A linked still keeps its file whatever is wired.
  const fs::path still = file("linked.png");
  test::write_picture(still, test::solid_picture(32, 18, 255, 0, 0));
  Json linked = board_state();
  linked["sources"][SHOT] = {{"kind", "linked"}, {"path", still.string()}};
  // Replaces the clip under the same key. This text would be refused on an unlinked shot, as the
  // wiring test shows, so a run without an exception means the wire was not validated.
  inputs.set(SHOT, Value(std::string("not media, but ignored")));
  EXPECT_NO_THROW(run(linked, inputs));
}

TEST_F(StoryboardNode, AssetHashesFollowALinkedShotVideo) {
  const fs::path video = file("linked.mp4");
  test::write_mp4(video, {.width = 64, .height = 48, .rate = "25", .seconds = "1"});
  test::write_picture(file("poster.jpg"), test::solid_picture(8, 6, 0, 0, 0), "jpeg");
  Json state = board_state();
  state["sources"][SHOT] = {{"kind", "linked"},
                            {"path", file("poster.jpg").string()},
                            {"video", {{"path", video.string()}, {"poster_path", file("poster.jpg").string()}}}};
  const core::Mapping params = test::params_of({{"state", state}});
  const std::vector<std::string> first = storyboard_asset_hashes(params, {});
  // The linked poster's fingerprint, then the video's digest.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.back(), core::digest_file(video).sha256);
  EXPECT_EQ(first, storyboard_asset_hashes(params, {}));
  // Writes a longer clip to the same path, so the parameters stay the same while the bytes differ.
  // The poster's hash must hold and the video's must change.
  test::write_mp4(video, {.width = 64, .height = 48, .rate = "25", .seconds = "2"});
  const std::vector<std::string> second = storyboard_asset_hashes(params, {});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first.front(), second.front());
  EXPECT_EQ(second.back(), core::digest_file(video).sha256);
  EXPECT_NE(first.back(), second.back());
}

// Keying reads the sources table where it lies when the state is a mapping
// and through JSON when it is frozen, to the same hashes: linked files'
// fingerprints in order, then each video shot's digest (its poster is the
// entry's own path), wherever the video lies; any other entry adds nothing.
TEST_F(StoryboardNode, KeyingReadsTheSourcesTableInEitherForm) {
  const fs::path poster = file("poster.jpg");
  const fs::path video = file("shot.mp4");
  const fs::path elsewhere = file("videos") / "far.mp4";
  fs::create_directories(elsewhere.parent_path());
  test::spit(poster, "poster");
  test::spit(video, "near video");
  test::spit(elsewhere, "far video");
  const auto shot = [&](const char* kind, const fs::path& clip, const fs::path& poster_path) {
    return Json{{"kind", kind},
                {"path", poster.string()},
                {"video", {{"path", clip.string()}, {"poster_path", poster_path.string()}}}};
  };
  Json state = board_state();
  // Entry a adds the poster's fingerprint and the near video's digest, b just the far video's
  // digest. c adds nothing because its poster_path differs from its path, d is no mapping, and e
  // has a number for a path. f adds the poster again, its video being mere text. With fingerprints
  // first the order is a, f, then a, b, and the repeated poster is kept.
  state["sources"] = {{"a", shot("linked", video, poster)},
                      {"b", shot("input", elsewhere, poster)},
                      {"c", shot("input", video, file("another.jpg"))},
                      {"d", "not an entry"},
                      {"e", {{"kind", "linked"}, {"path", 5}}},
                      {"f", {{"kind", "linked"}, {"path", poster.string()}, {"video", "no video"}}}};
  const std::vector<std::string> expected = {image_io::source_fingerprint(poster).digest,
                                             image_io::source_fingerprint(poster).digest,
                                             core::digest_file(video).sha256, core::digest_file(elsewhere).sha256};
  EXPECT_EQ(storyboard_asset_hashes(test::params_of({{"state", state}}), {}), expected);
  EXPECT_EQ(storyboard_asset_hashes(core::Mapping{{{"state", core::frozen_from_json(state)}}}, {}), expected);

  // What converting the table would refuse, keying refuses alike.
  core::Mapping params = test::params_of({{"state", state}});
  Value deep(std::int64_t{1});
  // The bound is inclusive, so the integer ends up inside MAX_VALUE_DEPTH + 1 lists.
  for (std::size_t i = 0; i <= core::MAX_VALUE_DEPTH; ++i) deep = Value(core::List{std::move(deep)});
  params.find("state")->as_mapping().find("sources")->as_mapping().set("g", deep);
  EXPECT_EQ(test::outcome_of([&] { storyboard_asset_hashes(params, {}); }).message, "Value is nested too deeply");
}

// Between two keyings, the folder of a linked shot is replaced by a link to
// another folder, and then a folder above it by a link to itself moved: each
// keying names the files where they lie now, with their own digests.
TEST_F(StoryboardNode, KeyingSeesFoldersReplacedByLinksSinceTheLastKeying) {
  const fs::path top = file("top");
  const fs::path shots = top / "shots";
  const fs::path other = file("other");
  test::spit_with_parents(shots / "poster.jpg", "poster");
  test::spit_with_parents(shots / "shot.mp4", "shot video");
  test::spit_with_parents(other / "poster.jpg", "another poster");
  test::spit_with_parents(other / "shot.mp4", "another shot video");
  Json state = board_state();
  state["sources"][SHOT] = {
      {"kind", "linked"},
      {"path", (shots / "poster.jpg").string()},
      {"video", {{"path", (shots / "shot.mp4").string()}, {"poster_path", (shots / "poster.jpg").string()}}}};
  const core::Mapping params = test::params_of({{"state", state}});
  // Compares the hashes with those of the files read straight from folder, then checks that a
  // fingerprint taken through shots reports the resolved path. The parameters name shots
  // throughout, so a resolution remembered from an earlier call would fail here.
  const auto expect_where = [&](const fs::path& folder) {
    const std::vector<std::string> hashes = storyboard_asset_hashes(params, {});
    EXPECT_EQ(hashes, (std::vector<std::string>{image_io::source_fingerprint(folder / "poster.jpg").digest,
                                                core::digest_file(folder / "shot.mp4").sha256}))
        << folder;
    EXPECT_EQ(image_io::source_fingerprint(shots / "poster.jpg").path, folder / "poster.jpg");
    return hashes;
  };
  const std::vector<std::string> first = expect_where(shots);

  fs::rename(shots, top / "shots-old");
  fs::create_directory_symlink(other, shots);
  const std::vector<std::string> swapped = expect_where(other);
  EXPECT_NE(swapped.front(), first.front());
  EXPECT_NE(swapped.back(), first.back());

  // Removes the link and not the folder it points to, which frees the name for the real folder to
  // move back.
  fs::remove(shots);
  fs::rename(top / "shots-old", shots);
  EXPECT_EQ(expect_where(shots), first);
  fs::rename(top, file("top-moved"));
  fs::create_directory_symlink(file("top-moved"), top);
  const std::vector<std::string> moved = expect_where(file("top-moved") / "shots");
  // The files are the same, yet the poster's hash changes because its fingerprint depends on where
  // the file lies. The video's digest covers contents alone and stays.
  EXPECT_NE(moved.front(), first.front());
  EXPECT_EQ(moved.back(), first.back());
}

TEST_F(StoryboardNode, AMissingFfmpegFailsEvenABoardOfStills) {
  test::ScopedEnvironment environment;
  // Both variables point at a folder this test does not create, so an installed ffmpeg is not
  // picked up from them. The shot is a still because clip would itself need ffprobe by now.
  environment.set("KIV_FFMPEG_DIR", file("no-tools").string());
  environment.set("PATH", file("no-tools").string());
  core::Mapping inputs;
  inputs.set(SHOT, image("a"));
  EXPECT_FALSE(test::outcome_of([&] { run(board_state(), inputs); }).message.empty());
}

}  // namespace
}  // namespace tessary::nodes
