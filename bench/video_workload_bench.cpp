// The video workload's costs side by side, in alternating rounds (so a
// machine busy with other work slows both alike), each figure the sum over
// its rounds, all files on a real disk ($TESSARY_BENCH_DISK_DIR, default
// /var/tmp), on the workload's fixture (2 s of 320 x 180 at 24 fps, lossless):
// - the workload's renders through the render cache (the default render, the
//   colour effect over it, the 1 s trim), a fresh cache each round, against
//   the same ffmpeg commands run bare;
// - Scene Split over its 48-frame analysis render (rendered before the
//   rounds, as a second run finds it) against a bare cv::VideoCapture loop
//   making the same 64 x 36 resizes.
//
//   build/bench/bench_video_workload [rounds]   (default 5)
//
// Prints ratio = ours / reference with the load average beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench_support.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/graph_run_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/scene_nodes.hpp"
#include "video_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;

// Every frame decoded and shrunk to Scene Split's scoring size.
std::size_t decode_and_resize(const fs::path& file) {
  cv::VideoCapture reader(file.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  cv::Mat small;
  std::size_t frames = 0;
  while (reader.grab()) {
    if (!reader.retrieve(frame) || frame.empty()) continue;
    cv::resize(frame, small, cv::Size(64, 36));
    ++frames;
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  const fs::path folder = bench::work_folder(bench::disk_root(), "tessary-video-workload-bench");
  ::setenv("TMPDIR", folder.c_str(), 1);
  executor::testing::TestServices stores;

  const fs::path input = folder / "generated-lossless.mkv";
  test::write_lossless_clip(input, "320x180", 2);
  const media::Clip clip = media::source_clip(media::probe_source(input, media::resolve_tool("ffprobe")));
  const media::Clip coloured = media::effect_clip(
      clip, media::EffectOptions{.operation = "qualification-colour",
                                 .video_filters = {"eq=brightness=0.1:contrast=1.05:saturation=1.04"},
                                 .audio_filters = {},
                                 .duration_scale = core::Rational(1),
                                 .width = std::nullopt,
                                 .height = std::nullopt,
                                 .fps = std::nullopt,
                                 .metadata = {}});
  const media::Clip trimmed = media::trim_clip(clip, core::Rational(1, 2), core::Rational(3, 2));

  // ---- Renders ----
  const fs::path cache = folder / "renders";
  const fs::path bare = folder / "bare";
  fs::create_directories(bare);
  double ours = 0;
  double reference = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(cache);
    ours += bench::timed([&] {
      media::render_clip(clip, cache, ffmpeg, [] {});
      media::render_clip(coloured, cache, ffmpeg, [] {});
      media::render_clip(trimmed, cache, ffmpeg, [] {});
    });
    reference += bench::timed([&] {
      const fs::path base = bare / "default.mp4";
      media::run_media_process_checked(media::render_command(clip, {}, ffmpeg, base));
      media::run_media_process_checked(media::render_command(coloured, {base}, ffmpeg, bare / "effect.mp4"));
      media::run_media_process_checked(media::render_command(trimmed, {}, ffmpeg, bare / "trim.mp4"));
    });
  }
  bench::report_ratio("Workload renders (default, effect, trim) / bare ffmpeg", ours, reference, 1.1);

  // ---- Scene Split ----
  executor::testing::RecordingContext run(stores.services(true));
  const auto scene_split = [&] { return bench::scene_split_of(run, clip); };
  scene_split();  // renders the analysis copy once
  const media::VideoArtifact analysis =
      media::render_clip(clip, stores.paths.cache / "video" / "analysis", ffmpeg, [] {});
  if (decode_and_resize(analysis.path) != 48) {
    std::fprintf(stderr, "the analysis render does not hold 48 frames\n");
    return 1;
  }
  constexpr int REPEATS = 20;  // per round: one decode of 48 small frames is short
  ours = 0;
  reference = 0;
  for (int round = 0; round < rounds; ++round) {
    ours += bench::timed([&] {
      for (int i = 0; i < REPEATS; ++i) scene_split();
    });
    reference += bench::timed([&] {
      for (int i = 0; i < REPEATS; ++i) decode_and_resize(analysis.path);
    });
  }
  bench::report_ratio("Scene Split of 48 frames / cv::VideoCapture loop with resizes", ours, reference, 1.1);

  bench::remove_work_folders();
  return 0;
}
