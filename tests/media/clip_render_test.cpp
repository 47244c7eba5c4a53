/*
 * Runs real and scripted ffmpeg processes to check how a clip becomes a file in the render cache.
 * render_clip turns the clip's plan into a command and leaves an MP4 named by a key that depends
 * on the clip and the tool's version line; posters are cached under the digest of their video. The
 * fixture gives each test its own folder and logged tools, whose counts tell a call that ran
 * ffmpeg from one answered by the cache. The last tests take run_capture, run_ffmpeg and
 * atomic_render on their own.
 */
#include "media/clip_render.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "media/media_process_owner.hpp"
#include "media/video_tool_lookup.hpp"
#include "storage/cache_keys.hpp"
#include "support/logged_media_tools.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;
using core::Rational;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string render_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using RenderToolsFolder = test::LoggedMediaTools;

class ClipRender : public ::testing::Test {
 protected:
  // Declared first because tools and cache are built from its path; members are initialised in
  // order of declaration and destroyed in reverse.
  test::TempDir dir{"clip-render"};
  RenderToolsFolder tools{dir.path() / "tools"};
  fs::path cache = dir.path() / "renders";

  // Writes a real MP4 and probes it with the real ffprobe rather than the logged tool. The name
  // serves both as the file's stem and as the clip's name, and the clip's name is part of its
  // render key.
  Clip source_of(const std::string& name, const test::VideoSpec& spec) {
    const fs::path file = dir.path() / "sources" / (name + ".mp4");
    fs::create_directories(file.parent_path());
    test::write_mp4(file, spec);
    return source_clip(probe_source(file, RenderToolsFolder::real("ffprobe")), name);
  }

  // Renders with a cancellation check that never cancels. The cache folder is read at each call,
  // so a test may point it elsewhere before its first render.
  VideoArtifact render(const Clip& clip) {
    return render_clip(clip, cache, tools.ffmpeg(), [] {});
  }

  core::Json streams_of(const fs::path& file) {
    const auto answer =
        run_media_process_checked({RenderToolsFolder::real("ffprobe").string(), "-v", "error", "-print_format", "json",
                                   "-show_streams", "-show_format", file.string()});
    return core::parse_json(answer.output);
  }

  // A missing folder counts as empty, since the iterator would throw on it; tests can then ask
  // about a cache that no render has created yet. Links to folders are not followed, so files
  // behind one are not listed.
  std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }
};

// What a render killed mid-write left, in the cache folder and the folders
// directly inside it, is swept; a live render's temporary stays.
TEST_F(ClipRender, TemporariesOfKilledRendersAreSweptAndLiveOnesStay) {
  const fs::path root = dir.path() / "video";
  const std::vector<fs::path> folders = {root, root / "renders", root / "posters"};
  // One writer per folder is killed in the middle of its work, which leaves three orphaned
  // temporaries: one in the root and one in each folder directly inside it.
  for (const fs::path& folder : folders) {
    // The child sends one byte through this pipe once its temporary has content, so the kill
    // cannot come before there is something to sweep.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(ready[0]);
      try {
        atomic_render(folder / (std::string(64, 'b') + ".mp4"), [&](const fs::path& temporary) {
          // The unnamed stream is closed at the end of this statement, so the text is in the file
          // before the byte goes out.
          std::ofstream(temporary) << "half a render";
          if (::write(ready[1], "x", 1) != 1) std::_Exit(2);
          ::pause();
        });
      } catch (...) {
      }
      // _Exit keeps the child from returning into the test runner, where it would run the
      // remaining tests and the fixture's destructors on the parent's folder.
      std::_Exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  // Temporaries are the files whose names start with a dot. The folder is read afresh at each
  // call, so the same lambda serves before and after the sweep.
  const auto hidden = [&] {
    std::vector<std::string> names;
    for (const fs::path& file : files_in(root)) {
      if (file.filename().string().starts_with(".")) names.push_back(file.filename().string());
    }
    return names;
  };
  // Proves that SIGKILL left all three behind; without this the sweep below could pass with
  // nothing to do.
  ASSERT_EQ(hidden().size(), 3u);
  // A folder reached through a link is not the cache's own.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Any one of the three will do. Its copy keeps the same name, so a sweep that followed the link
  // would take it for a dead render's file and delete it.
  fs::path dead;
  for (const fs::path& file : files_in(root)) {
    if (file.filename().string().starts_with(".")) dead = file;
  }
  fs::copy_file(dead, elsewhere / dead.filename());
  fs::create_directory_symlink(elsewhere, root / "linked");
  // The sweep runs inside the writer, while this process's own temporary exists. It must report 3:
  // neither the live temporary nor the copy behind the link counts.
  atomic_render(root / "renders" / "live.mp4", [&](const fs::path& temporary) {
    std::ofstream(temporary) << "being written";
    EXPECT_EQ(remove_stale_render_temporaries(root), 3u);
    EXPECT_TRUE(fs::exists(temporary));
  });
  // By now the live temporary has become live.mp4, so no hidden name is left.
  EXPECT_TRUE(hidden().empty());
  EXPECT_EQ(render_test_read(root / "renders" / "live.mp4"), "being written");
  EXPECT_EQ(files_in(elsewhere).size(), 1u);
  // A cache that was never created is no error; there is just nothing to remove.
  EXPECT_EQ(remove_stale_render_temporaries(dir.path() / "missing"), 0u);
}

// A clip over a file that need not exist, at 1 tick per 1/3000 s.
Clip render_test_clip(const fs::path& file, std::int64_t ticks, bool audio) {
  MediaSource::Fields f;
  f.path = file;
  f.content_sha256 = std::string(64, 'a');
  f.video_time_base = Rational(1, 3000);
  f.duration_ticks = ticks;
  f.width = 64;
  f.height = 48;
  f.fps = Rational(30000, 1001);
  // Without an index the source counts as silent, and the command has to supply silence as a
  // second input.
  if (audio) f.audio_stream_index = 1;
  return source_clip(MediaSource(f), "take");
}

// Renders one clip of each plan kind, then checks the returned artifact against the file, and the
// file against what ffprobe sees in it.
TEST_F(ClipRender, EveryPlanKindRendersAnMp4WithSound) {
  // The two sources differ in shape and only this one has sound, so joining them makes the render
  // fit one picture size to the other and fill in missing audio.
  const Clip landscape = source_of("landscape", {.width = 64, .height = 48, .seconds = "1", .audio = true});
  const Clip portrait = source_of("portrait", {.width = 48, .height = 64, .seconds = "1", .audio = false});
  const Clip joined = concat_clips({landscape, portrait});
  // FFmpeg reads %d in an image path as a frame number pattern. Having it in both the folder and
  // the file name shows that the overlay is opened by its literal name.
  const fs::path image = dir.path() / "pictures %d" / "badge%d.png";
  fs::create_directories(image.parent_path());
  // -update 1 makes ffmpeg write a single picture to this exact name instead of expanding the
  // pattern.
  run_media_process_checked({RenderToolsFolder::real("ffmpeg").string(), "-v", "error", "-f", "lavfi", "-i",
                             "color=red:s=16x16", "-frames:v", "1", "-update", "1", image.string()});
  EffectOptions flipped;
  flipped.operation = "flip";
  flipped.video_filters = {"hflip"};
  flipped.audio_filters = {"highpass=f=200"};
  OverlayOptions badge;
  badge.operation = "badge";
  // Each source lasts 1 s, so the slice from 1/2 to 3/2 of the 2 s concatenation crosses the join
  // and takes half a second from each side.
  const struct {
    const char* name;
    Clip clip;
  } cases[] = {
      {"source with sound", landscape},
      {"source without sound", portrait},
      {"trimmed source", trim_clip(landscape, Rational(1, 4), Rational(3, 4))},
      {"landscape then portrait", joined},
      {"effect", effect_clip(landscape, flipped)},
      {"slice of a concatenation", slice_clip(joined, Rational(1, 2), Rational(3, 2))},
      {"overlay from a \"%d\" folder", overlay_clip(landscape, image, storage::sha256_file(image), badge)},
  };
  // Set before the first render, so that output paths contain the pattern too.
  cache = dir.path() / "renders %d";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoArtifact artifact = render(c.clip);
    EXPECT_EQ(artifact.path, cache / (render_key(c.clip, tools.ffmpeg()) + ".mp4"));
    EXPECT_EQ(artifact.content_sha256, storage::sha256_file(artifact.path));
    EXPECT_EQ(artifact.width, c.clip.width());
    EXPECT_EQ(artifact.height, c.clip.height());
    EXPECT_EQ(artifact.duration_seconds, c.clip.duration_seconds());
    EXPECT_TRUE(artifact.has_audio);
    // The mask 07777 keeps the special bits along with the permissions, so the file must be
    // readable and writable by its owner and nothing more.
    struct stat info {};
    ASSERT_EQ(::stat(artifact.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    // The index is at the front, so a browser plays it while it loads.
    const std::string bytes = render_test_read(artifact.path);
    ASSERT_NE(bytes.find("moov"), std::string::npos);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));

    const core::Json probed = streams_of(artifact.path);
    // Both point into probed, which outlives them within this round of the loop. They stay null
    // when a stream is absent, hence the ASSERT checks before they are used.
    const core::Json* video = nullptr;
    const core::Json* audio = nullptr;
    for (const auto& stream : probed["streams"]) {
      if (stream["codec_type"] == "video") video = &stream;
      if (stream["codec_type"] == "audio") audio = &stream;
    }
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ((*video)["codec_name"], "h264");
    EXPECT_EQ((*video)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*video)["width"], c.clip.width());
    EXPECT_EQ((*video)["height"], c.clip.height());
    EXPECT_EQ((*audio)["codec_name"], "aac");
    // ffprobe prints the container's duration as a string, not as a JSON number.
    const double seconds = std::stod(probed["format"]["duration"].get<std::string>());
    // The file cannot match the exact fraction: streams end on whole frames, and one AAC frame of
    // 1024 samples is about 21 ms at 48 kHz.
    EXPECT_NEAR(seconds, c.clip.duration_seconds().convert_to<double>(), 0.1);
  }
  // The children of the trees were rendered once, each under its own key.
  EXPECT_EQ(tools.count("ffmpeg", "+faststart"), files_in(cache).size());
  // Audio made up for a silent source is 48 kHz stereo.
  const core::Json silent = streams_of(render(portrait).path);
  for (const auto& stream : silent["streams"]) {
    if (stream["codec_type"] != "audio") continue;
    EXPECT_EQ(stream["sample_rate"], "48000");
    EXPECT_EQ(stream["channels"], 2);
  }
  // The overlay image is read by its exact name.
  EXPECT_EQ(tools.count("ffmpeg", "-f image2 -pattern_type none -i " + image.string()), 1U);
  // Finished renders must leave none of their hidden temporaries in the cache.
  for (const auto& file : files_in(cache)) EXPECT_FALSE(file.filename().string().starts_with(".")) << file;
}

TEST_F(ClipRender, OneEncodePerClipAndOneVersionReadPerTool) {
  const Clip clip = source_of("take", {.seconds = "0.4"});
  const VideoArtifact first = render(clip);
  // The second call finds the file of the first under the same key: same path, same digest, and
  // still one encode in the log.
  const VideoArtifact second = render(clip);
  EXPECT_EQ(first.path, second.path);
  EXPECT_EQ(first.content_sha256, second.content_sha256);
  EXPECT_EQ(first.content_sha256, storage::sha256_file(first.path));
  EXPECT_EQ(tools.count("ffmpeg", "+faststart"), 1U);
  // The digest of a hit is remembered for that file only: a render replaced
  // in the cache (same path, same size) is hashed again.
  {
    std::string bytes = test::slurp(first.path);
    // Flipping the lowest bit changes the content for certain while the size stays the same, so
    // size alone cannot reveal the change.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    const fs::path replacement = first.path.string() + ".new";
    test::spit(replacement, bytes);
    // The rename puts a different file under the old path, which is how a finished render replaces
    // one in the cache.
    fs::rename(replacement, first.path);
    EXPECT_EQ(render(clip).content_sha256, storage::sha256_file(first.path));
    // The altered bytes are served with their own digest; the hit does not start a new encode, as
    // the count of 2 below, one per clip name, confirms.
    EXPECT_NE(render(clip).content_sha256, first.content_sha256);
  }
  // Another name is another clip.
  const Clip renamed = source_clip(std::get<SourcePlan>(clip.plan()).segments().front().source(), "other");
  // The frames are identical, yet the name enters the key, so this clip gets a file and an encode
  // of its own.
  EXPECT_NE(render(renamed).path, first.path);
  EXPECT_EQ(tools.count("ffmpeg", "+faststart"), 2U);
  EXPECT_EQ(tools.count("ffmpeg", "-version"), 1U);
  // A replaced tool is asked again; the same release keeps the same key.
  tools.write_wrapper("ffmpeg", "exec '" + RenderToolsFolder::real("ffmpeg").string() + "' \"$@\"\n# upgraded\n");
  // The added line changes the tool's file but not its answer to -version, so the key and the
  // cached render stay valid: one more version read, no more encodes.
  EXPECT_EQ(render(clip).path, first.path);
  EXPECT_EQ(tools.count("ffmpeg", "-version"), 2U);
  EXPECT_EQ(tools.count("ffmpeg", "+faststart"), 2U);
  // A different version line is a different render.
  tools.write_wrapper("ffmpeg", "case \"$1\" in -version) echo 'ffmpeg version 99.0-test'; exit 0;; esac\nexec '" +
                                    RenderToolsFolder::real("ffmpeg").string() + "' \"$@\"\n");
  // The invented version line changes the key, so the old render is no longer found. The rest of
  // the script still calls the real ffmpeg, which makes this a full third encode.
  EXPECT_NE(render(clip).path, first.path);
  EXPECT_EQ(tools.count("ffmpeg", "+faststart"), 3U);
}

// Cancels a render that has started its output, then checks three things: the caller's own error
// comes back, the child is stopped quickly, and no partial file or process remains.
TEST_F(ClipRender, ACancelMidRenderLeavesNoChildAndNoFile) {
  // The source need not exist, because the scripted tool never opens it. The script's loop leaves
  // its last argument, the output path, in $last.
  const Clip clip = render_test_clip(dir.path() / "absent.mp4", 3000, true);
  // Past its version read, this "ffmpeg" starts its output and then stalls.
  tools.write_wrapper("ffmpeg", "case \"$1\" in -version) exec '" + RenderToolsFolder::real("ffmpeg").string() +
                                    "' \"$@\";; esac\nfor last; do :; done\necho partial > \"$last\"\nexec sleep 30\n");
  // The job is cancelled once ffmpeg has begun its output (or after 20 s
  // on a machine too busy to get there).
  const auto started = std::chrono::steady_clock::now();
  // Unset until the check throws, so the assertion further down can tell a cancellation from a
  // render that ended for some other reason.
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  const auto outcome = test::outcome_of([&] {
    // The check is asked again and again while ffmpeg runs, which lets it watch the cache folder
    // and pick its moment.
    render_clip(clip, cache, tools.ffmpeg(), [&] {
      const auto begun = files_in(cache);
      const bool writing = std::any_of(begun.begin(), begun.end(), [](const fs::path& file) {
        std::error_code ignored;
        return fs::file_size(file, ignored) > 0;
      });
      // The 20 s limit is shorter than the script's 30 s sleep, so even without output the render
      // ends by cancellation and not by the script finishing.
      if (writing || std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
        cancelled_at = std::chrono::steady_clock::now();
        throw RuntimeError("Job was cancelled");
      }
    });
  });
  EXPECT_EQ(outcome.message, "Job was cancelled");
  // Needed before the value is read in the timing check; reading an empty optional is undefined.
  ASSERT_TRUE(cancelled_at);
  // SIGTERM stops it at once: no wait for the 2 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - *cancelled_at, std::chrono::seconds(2));
  // Shows that the cancellation hit a running encode and not the steps before it.
  EXPECT_EQ(tools.count("ffmpeg", "+faststart"), 1U);
  EXPECT_TRUE(files_in(cache).empty());
  EXPECT_FALSE(owned_media_work_active());
}

// Each case ends in an error with its exact kind and message, and afterwards the cache must hold
// neither a render nor a temporary.
TEST_F(ClipRender, FailuresLeaveNoFile) {
  const Clip missing = render_test_clip(dir.path() / "gone.mp4", 3000, true);
  const MediaSource source = std::get<SourcePlan>(missing.plan()).segments().front().source();
  Clip::Fields two = missing.fields();
  // The ranges meet at tick 1500 and together cover the whole second, but they are still two
  // segments, and the render refuses them without merging.
  two.plan = SourcePlan({Segment(source, 0, 1500), Segment(source, 1500, 3000)});
  const Clip two_ranges{two};
  // With the real tool, the message is what ffmpeg itself prints about the absent file. A tool
  // that exits with 0 and writes nothing is a failure as well, and one that fails silently gets a
  // general message.
  const struct {
    const char* name;
    std::string wrapper;  // empty: the real ffmpeg
    Clip clip;
    const char* kind;
    std::string message;
  } cases[] = {
      {"a missing source", "", missing, "RuntimeError",
       (dir.path() / "gone.mp4").string() + ": No such file or directory"},
      {"two source ranges", "", two_ranges, "ValueError", "This phase supports one source range per clip"},
      {"nothing written", "exit 0\n", missing, "RuntimeError", "FFmpeg produced no video"},
      {"a failure without words", "exit 1\n", missing, "RuntimeError", "FFmpeg failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run =
        c.wrapper.empty() ? "exec '" + RenderToolsFolder::real("ffmpeg").string() + "' \"$@\"\n" : c.wrapper;
    // The version question is answered apart from the case's own script, because the render key
    // needs a version line before the encode starts; otherwise "exit 1" would fail too early.
    tools.write_wrapper("ffmpeg", "case \"$1\" in -version) echo 'ffmpeg version 5-test'; exit 0;; esac\n" + run);
    const auto outcome = test::outcome_of([&] { render(c.clip); });
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(files_in(cache).empty());
  }
}

TEST_F(ClipRender, CommandsSeekOnTheSourceAndWriteSecondsExactly) {
  // No such file is needed, since render_command only builds the argument list and runs nothing.
  const Clip clip = render_test_clip("/videos/take.mp4", 3000, false);
  // Comparing JSON text checks the arguments and their order together, and a failure prints the
  // whole command.
  const auto command = [&](const Clip& c) {
    return core::to_compact_json(core::Json(render_command(c, {}, tools.ffmpeg(), "/tmp/out.mp4")));
  };
  const std::string ffmpeg = tools.ffmpeg().string();
  // The clip is silent, so endless silence from anullsrc comes in as a second input and is mapped
  // as the audio. The -t after the last input limits the output to the clip's length: 3000 ticks
  // of 1/3000 s are 1 s.
  EXPECT_EQ(command(clip), core::to_compact_json(core::Json{ffmpeg,
                                                            "-hide_banner",
                                                            "-loglevel",
                                                            "error",
                                                            "-y",
                                                            "-i",
                                                            "/videos/take.mp4",
                                                            "-f",
                                                            "lavfi",
                                                            "-i",
                                                            "anullsrc=r=48000:cl=stereo",
                                                            "-t",
                                                            "1",
                                                            "-map",
                                                            "0:0",
                                                            "-map",
                                                            "1:a:0",
                                                            "-shortest",
                                                            "-c:v",
                                                            "libx264",
                                                            "-preset",
                                                            "veryfast",
                                                            "-crf",
                                                            "18",
                                                            "-pix_fmt",
                                                            "yuv420p",
                                                            "-c:a",
                                                            "aac",
                                                            "-b:a",
                                                            "192k",
                                                            "-movflags",
                                                            "+faststart",
                                                            "/tmp/out.mp4"}));
  // Trimming from 1/3 s to 1 s leaves 2/3 s. Both are written with 12 decimals, the length rounded
  // up in its last digit. Standing before -i, -ss seeks in the source instead of decoding and
  // dropping the start.
  const Clip third = trim_clip(clip, Rational(1, 3), Rational(1));
  EXPECT_NE(command(third).find("\"-ss\",\"0.333333333333\",\"-i\""), std::string::npos) << command(third);
  EXPECT_NE(command(third).find("\"-t\",\"0.666666666667\""), std::string::npos);
  const Clip joined = concat_clips({clip, render_test_clip("/videos/b.mp4", 1500, true)});
  // The paths are the children's finished renders, in the order of the concatenation. The graph
  // reads [0:a] although the first clip is silent, because a rendered child has an audio track in
  // any case.
  const auto graph = render_command(joined, {"/r/a.mp4", "/r/b.mp4"}, tools.ffmpeg(), "/tmp/out.mp4");
  const auto at = std::find(graph.begin(), graph.end(), "-filter_complex");
  // The next line reads the element after this one, which is valid only if the option was found.
  ASSERT_NE(at, graph.end());
  // Each child is scaled to fit 64x48, padded to the centre, and given a common frame rate, pixel
  // shape and audio rate with clocks starting at zero, since concat needs its inputs to agree.
  EXPECT_EQ(*(at + 1),
            "[0:v]scale=64:48:force_original_aspect_ratio=decrease,pad=64:48:(ow-iw)/2:(oh-ih)/2,fps=30000/1001,"
            "setsar=1,setpts=PTS-STARTPTS[v0];[0:a]aresample=48000,asetpts=PTS-STARTPTS[a0];"
            "[1:v]scale=64:48:force_original_aspect_ratio=decrease,pad=64:48:(ow-iw)/2:(oh-ih)/2,fps=30000/1001,"
            "setsar=1,setpts=PTS-STARTPTS[v1];[1:a]aresample=48000,asetpts=PTS-STARTPTS[a1];"
            "[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]");
}

// A poster is one JPEG named by the digest of its video, so a second request for the same video
// must return the file without running ffmpeg.
TEST_F(ClipRender, PostersAreAtMost1280WideAndMadeOnce) {
  cache = dir.path() / "posters %d";
  // A 3840 wide frame is reduced by 3 to 1280x720, keeping its proportions; a 640 wide one is
  // below the limit and is not enlarged.
  const struct {
    int width;
    int height;
    std::int64_t poster_width;
    std::int64_t poster_height;
  } cases[] = {{3840, 2160, 1280, 720}, {640, 360, 640, 360}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const fs::path file = dir.path() / ("frame" + std::to_string(c.width) + ".mp4");
    test::write_mp4(file, {.width = c.width, .height = c.height, .seconds = "0.04"});
    const VideoArtifact artifact{
        .path = file, .content_sha256 = storage::sha256_file(file), .width = c.width, .height = c.height};
    const fs::path poster = render_video_poster(artifact, cache, tools.ffmpeg(), [] {});
    EXPECT_EQ(poster, cache / (artifact.content_sha256 + ".jpg"));
    // The repeated call must be a hit: two videos asked for twice still make only the two poster
    // runs counted at the end.
    EXPECT_EQ(render_video_poster(artifact, cache, tools.ffmpeg(), [] {}), poster);
    // Read from a plain name: a "%d" in a picture's path is a frame pattern to ffprobe.
    const fs::path copy = dir.path() / "poster.jpg";
    fs::copy_file(poster, copy, fs::copy_options::overwrite_existing);
    const core::Json probed = streams_of(copy);
    // ffprobe reports a JPEG picture as a video stream with the codec mjpeg.
    EXPECT_EQ(probed["streams"][0]["codec_name"], "mjpeg");
    EXPECT_EQ(probed["streams"][0]["width"], c.poster_width);
    EXPECT_EQ(probed["streams"][0]["height"], c.poster_height);
  }
  EXPECT_EQ(tools.count("ffmpeg", "-update 1"), 2U);
}

// Runs small shell scripts in place of ffmpeg to pin down which text becomes the error message,
// for run_capture, which returns both outputs, and run_ffmpeg, which returns none.
TEST(FfmpegRuns, OutcomesTable) {
  // The message is the last line of the error output without its surrounding blanks, so ' b '
  // gives "b". When that output is empty, a fixed text is used, and words on standard output do
  // not count.
  const struct {
    const char* name;
    bool capture;
    std::vector<std::string> command;
    const char* message;  // empty: success
  } cases[] = {
      {"analysis answered", true, {"/bin/sh", "-c", "echo out; echo err >&2"}, ""},
      {"analysis failure keeps the last error line",
       true,
       {"/bin/sh", "-c", "echo a >&2; echo ' b ' >&2; exit 1"},
       "b"},
      {"silent analysis failure", true, {"/bin/sh", "-c", "exit 3"}, "FFmpeg analysis failed"},
      {"silent encode failure", false, {"/bin/sh", "-c", "echo ignored; exit 1"}, "FFmpeg failed"},
      {"encode stopped by a signal", false, {"/bin/sh", "-c", "echo dying >&2; kill -9 $$"}, "dying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<std::string, std::string> captured;
    const auto outcome = test::outcome_of([&] {
      if (c.capture) {
        captured = run_capture(c.command, [] {});
      } else {
        run_ffmpeg(c.command, [] {});
      }
    });
    if (std::string(c.message).empty()) {
      EXPECT_EQ(outcome.kind, "") << outcome.message;
      // The first string is the standard output and the second the error output, kept apart. The
      // one success in the table is a captured run; an encode would leave this pair empty.
      EXPECT_EQ(captured, (std::pair<std::string, std::string>{"out\n", "err\n"}));
    } else {
      EXPECT_EQ(outcome.kind, "RuntimeError");
      EXPECT_EQ(outcome.message, c.message);
    }
  }
  // A tool that exited with a failure refused its input; one stopped by a
  // signal did not say so.
  for (const auto& [capture, script, refusal] : {std::tuple{true, "echo bad >&2; exit 1", true},
                                                 std::tuple{false, "echo bad >&2; exit 1", true},
                                                 std::tuple{true, "kill -9 $$", false},
                                                 std::tuple{false, "kill -9 $$", false}}) {
    bool refused = false;
    try {
      const std::vector<std::string> command{"/bin/sh", "-c", script};
      if (capture) {
        run_capture(command, [] {});
      } else {
        run_ffmpeg(command, [] {});
      }
    } catch (const MediaToolFailure&) {
      // This handler comes first because the same kind of failure is reported as a RuntimeError in
      // the table above. Reaching it means the tool exited with a failure of its own; a killed
      // tool must end in the general handler.
      refused = true;
    } catch (const RuntimeError&) {
    }
    EXPECT_EQ(refused, refusal) << script << (capture ? " captured" : " encoded");
  }
  // A cancellation raises its own error, not a run failure, and leaves no child.
  for (const bool capture : {true, false}) {
    // The first question passes and the second throws, so the check has to be asked repeatedly
    // during the run, not just once before it.
    int asked = 0;
    const auto cancel = [&] {
      if (++asked == 2) throw RuntimeError("Job was cancelled");
    };
    // Far longer than the test should take: without the cancellation the call would wait for the
    // full 30 s.
    const std::vector<std::string> endless{"/bin/sleep", "30"};
    const auto outcome = test::outcome_of([&] {
      if (capture) {
        run_capture(endless, cancel);
      } else {
        run_ffmpeg(endless, cancel);
      }
    });
    EXPECT_EQ(outcome.message, "Job was cancelled");
    EXPECT_FALSE(owned_media_work_active());
  }
}

// Follows one good write through atomic_render, then the ways it can fail: writers that leave no
// content, and a folder that allows no new files.
TEST(AtomicRender, WritersThatLeaveNothingAndFoldersThatRefuse) {
  test::TempDir dir{"atomic-render"};
  const fs::path destination = dir.path() / "renders" / "take.mp4";
  std::string temporary_name;
  // The renders folder does not exist yet; atomic_render creates it, hands the writer a temporary
  // in it and gives the result its final name once the writer returns.
  atomic_render(destination, [&](const fs::path& temporary) {
    // Noted inside the writer, because the temporary no longer exists under this name after the
    // call.
    temporary_name = temporary.filename().string();
    std::ofstream(temporary) << "video";
  });
  // "." + stem + "." + unique part + the extension, which chooses ffmpeg's container.
  EXPECT_TRUE(temporary_name.starts_with(".take.")) << temporary_name;
  EXPECT_TRUE(temporary_name.ends_with(".mp4")) << temporary_name;
  EXPECT_EQ(render_test_read(destination), "video");
  // The finished file keeps access for its owner alone, whatever the folder around it allows.
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path other = dir.path() / "renders" / "other.mp4";
  // One writer leaves the temporary untouched and the other deletes it. Both count as no video, so
  // a writer need not throw for the render to fail.
  for (const auto& writer : std::vector<std::function<void(const fs::path&)>>{
           [](const fs::path&) {}, [](const fs::path& temporary) { fs::remove(temporary); }}) {
    EXPECT_EQ(test::message_of([&] { atomic_render(other, writer); }), "FFmpeg produced no video");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "renders")) ++entries;
  // Only take.mp4 may be there: neither failed write left other.mp4 or a temporary behind.
  EXPECT_EQ(entries, 1U);

  // A cache folder this user may not write to.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Others may enter the folder and read it but not create files in it, so the attempt fails on
  // the write and not on reaching the path.
  fs::permissions(dir.path() / "renders", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Root ignores permission bits, so the write is tried as an unprivileged user, and its outcome
  // is brought back here for the checks.
  const auto refused = test::outcome_as_unprivileged(
      [&] { atomic_render(other, [](const fs::path& temporary) { std::ofstream(temporary) << "video"; }); });
  EXPECT_EQ(refused.kind, "PermissionError") << refused.message;
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace tessary::media
