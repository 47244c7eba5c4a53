#include "media/media_probe.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Rational;

const std::string DIGEST(64, 'a');

Json answer(const std::string& streams_text, const std::string& format_text = "{}") {
  return core::parse_json(R"({"streams": )" + streams_text + R"(, "format": )" + format_text + "}");
}

TEST(ExactNumbers, DecimalAndFractionTexts) {
  EXPECT_EQ(exact_decimal("12.5"), Rational(25, 2));
  EXPECT_EQ(exact_decimal("-0.001"), Rational(-1, 1000));
  EXPECT_EQ(exact_decimal("1e-3"), Rational(1, 1000));
  EXPECT_EQ(exact_decimal("3"), Rational(3));
  for (const char* bad : {"", ".", "1.2.3", "abc", "1e", "1e99999", "--1", "N/A"}) {
    EXPECT_FALSE(exact_decimal(bad)) << bad;
  }
  EXPECT_EQ(exact_fraction("30000/1001"), Rational(30000, 1001));
  EXPECT_EQ(exact_fraction("25"), Rational(25));
  for (const char* bad : {"0/0", "1/0", "a/b", "", "1/", "/2"}) EXPECT_FALSE(exact_fraction(bad)) << bad;
}

TEST(ProbeAnswers, StreamRulesTable) {
  const std::string video = R"({"index": 1, "codec_type": "video", "codec_name": "h264", "width": 640,
      "height": 480, "time_base": "1/12800", "duration_ts": 12800, "avg_frame_rate": "25/1"})";
  const struct {
    const char* name;
    Json answer;
    std::string error;
    std::int64_t width = 0, height = 0, rotation = 0, ticks = 0;
    Rational fps = 0;
  } cases[] = {
      {"plain", answer("[" + video + "]"), "", 640, 480, 0, 12800, 25},
      {"cover art first",
       answer(R"([{"index": 0, "codec_type": "video", "width": 10, "height": 10,
          "disposition": {"attached_pic": 1}, "time_base": "1/1", "duration_ts": 1, "avg_frame_rate": "1/1"}, )" +
              video + "]"),
       "", 640, 480, 0, 12800, 25},
      {"display matrix -90", answer(R"([{"codec_type": "video", "width": 640, "height": 480, "time_base": "1/25",
          "duration_ts": 25, "r_frame_rate": "25/1", "avg_frame_rate": "0/0",
          "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}]}])"),
       "", 480, 640, 270, 25, 25},
      {"rotate tag", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "1/25",
          "duration_ts": 25, "avg_frame_rate": "25/1", "tags": {"rotate": "180"}}])"),
       "", 8, 6, 180, 25, 25},
      {"quarter turns only", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "1/25",
          "duration_ts": 25, "avg_frame_rate": "25/1", "side_data_list": [{"rotation": 45}]}])"),
       "Video rotation must be a quarter turn"},
      {"seconds on the ticks", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "1/1000",
          "duration": "2.040", "avg_frame_rate": "25/1"}])"),
       "", 8, 6, 0, 2040, 25},
      {"format duration",
       answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "1/1000",
          "duration_ts": "N/A", "avg_frame_rate": "25/1"}])",
              R"({"duration": "1.5"})"),
       "", 8, 6, 0, 1500, 25},
      {"seconds between ticks", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "1/25",
          "duration": "1.001", "avg_frame_rate": "25/1"}])"),
       "Video duration does not land on an exact stream tick"},
      {"no frame rate", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "1/25",
          "duration_ts": 25, "avg_frame_rate": "0/0", "r_frame_rate": "0/0"}])"),
       "The video has no usable frame rate"},
      {"bad time base", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "x",
          "duration_ts": 25, "avg_frame_rate": "25/1"}])"),
       "Invalid video time base"},
      {"negative time base", answer(R"([{"codec_type": "video", "width": 8, "height": 6, "time_base": "-1/25",
          "duration_ts": 25, "avg_frame_rate": "25/1"}])"),
       "video time base must be positive"},
      {"audio only", answer(R"([{"codec_type": "audio"}])"), "The selected file has no video stream"},
      {"no streams", core::parse_json(R"({"format": {}})"), "ffprobe returned no streams"},
      {"streams not a list", core::parse_json(R"({"streams": {}})"), "ffprobe returned no streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(test::outcome_of([&] { source_from_probe(c.answer, "/v.mp4", DIGEST); }).message, c.error);
      continue;
    }
    const MediaSource source = source_from_probe(c.answer, "/v.mp4", DIGEST);
    EXPECT_EQ(source.width(), c.width);
    EXPECT_EQ(source.height(), c.height);
    EXPECT_EQ(source.display_rotation(), c.rotation);
    EXPECT_EQ(source.duration_ticks(), c.ticks);
    EXPECT_EQ(source.fps(), c.fps);
  }
}

class ProbeFiles : public ::testing::Test {
 protected:
  fs::path ffprobe = resolve_tool("ffprobe");
  test::TempDir dir{"probe-files"};
};

TEST_F(ProbeFiles, ARealFileProbesExactly) {
  const fs::path file = dir.path() / "clip.mp4";
  test::write_mp4(file, {.width = 64, .height = 48, .rate = "25", .seconds = "1", .audio = true});
  const MediaSource source = probe_source(file, ffprobe);
  EXPECT_EQ(source.path(), fs::canonical(file));
  EXPECT_EQ(source.width(), 64);
  EXPECT_EQ(source.height(), 48);
  EXPECT_EQ(source.fps(), Rational(25));
  EXPECT_TRUE(source.has_audio());
  EXPECT_EQ(source.duration_seconds(), Rational(1));
  EXPECT_EQ(source.content_sha256().size(), 64u);
}

TEST_F(ProbeFiles, NamesAndLinksTable) {
  const fs::path real = dir.path() / "-v error.mp4";  // a name that looks like options
  test::write_mp4(real);
  fs::create_symlink(real, dir.path() / "link.mp4");
  fs::create_directories(dir.path() / "folder.mp4");
  fs::create_symlink(dir.path() / "folder.mp4", dir.path() / "to-folder.mp4");
  fs::create_symlink(dir.path() / "gone.mp4", dir.path() / "dangling.mp4");
  fs::create_symlink(dir.path() / "loop-b.mp4", dir.path() / "loop-a.mp4");
  fs::create_symlink(dir.path() / "loop-a.mp4", dir.path() / "loop-b.mp4");
  const struct {
    const char* name;
    std::string kind;
    std::string message;
  } cases[] = {
      {"-v error.mp4", "", ""},
      {"link.mp4", "", ""},
      {"to-folder.mp4", "ValueError", "Video Input requires a regular file"},
      {"dangling.mp4", "FileNotFoundError", ""},
      {"loop-a.mp4", "OSError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome =
        test::outcome_of([&] { EXPECT_EQ(probe_source(dir.path() / c.name, ffprobe).path(), fs::canonical(real)); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.message, c.message);
    }
  }
  const fs::path text = dir.path() / "notes.mp4";
  test::spit(text, "not a video");
  EXPECT_EQ(test::outcome_of([&] { probe_source(text, ffprobe); }).kind, "MediaProcessError");
}

TEST_F(ProbeFiles, AnUnreadableFileFailsWithPermissionError) {
  const fs::path file = dir.path() / "private.mp4";
  test::write_mp4(file);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(file.c_str(), 0);
  const auto outcome = test::outcome_as_unprivileged([&] { probe_source(file, ffprobe); });
  EXPECT_EQ(outcome.kind, "PermissionError") << outcome.message;
}

TEST_F(ProbeFiles, TheMemoryProbesAnUnchangedFileOnce) {
  const fs::path file = dir.path() / "memo.mp4";
  test::write_mp4(file);
  RememberedProbes memory(2);
  const MediaSource first = memory.probe(file, ffprobe);
  EXPECT_EQ(memory.probe(file, ffprobe), first);
  EXPECT_EQ(memory.probes_run(), 1u);
  // A new file at the same path is probed again.
  test::write_mp4(file, {.width = 32, .height = 32});
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  EXPECT_EQ(memory.probe(file, ffprobe).width(), 32);
  EXPECT_EQ(memory.probes_run(), 2u);
  // Capacity 2: a third file pushes out the least recently used.
  const fs::path other = dir.path() / "other.mp4";
  const fs::path third = dir.path() / "third.mp4";
  test::write_mp4(other);
  test::write_mp4(third);
  memory.probe(other, ffprobe);
  memory.probe(third, ffprobe);
  EXPECT_EQ(memory.size(), 2u);
  memory.probe(file, ffprobe);
  EXPECT_EQ(memory.probes_run(), 5u);
}

TEST_F(ProbeFiles, AStuckProbeIsStoppedAtItsTimeOut) {
  EXPECT_EQ(PROBE_TIMEOUT, std::chrono::seconds(60));
  const fs::path file = dir.path() / "clip.mp4";
  test::write_mp4(file, {.seconds = "0.2"});
  const fs::path stuck = dir.path() / "ffprobe";
  {
    std::ofstream out(stuck);
    out << "#!/bin/sh\necho '{\"streams\"'\nexec sleep 30\n";
  }
  fs::permissions(stuck, fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  try {
    probe_source(file, stuck, {}, std::chrono::milliseconds(200));
    ADD_FAILURE() << "no time-out";
  } catch (const MediaProcessTimeout& error) {
    EXPECT_STREQ(error.what(), "ffprobe did not finish in time");
    EXPECT_EQ(error.output(), "{\"streams\"\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tessary::media
