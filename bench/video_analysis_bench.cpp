// Side by side, in alternating rounds (so a machine busy with other work
// slows both alike), each figure the sum over its rounds, all files on a real
// disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - Video Scene Split of a 60 s 1280 x 720 clip (its analysis render made
//   before the rounds, as a second run finds it) against decoding that
//   analysis file frame by frame with cv::VideoCapture;
// - the loudness envelope of a 10-minute source, its cache emptied before
//   each round, against the same astats command run directly;
// - the envelope read from its cache against parsing the cache file's JSON.
//
//   build/bench/bench_video_analysis [rounds]   (default 3)
//
// Prints ratio = ours / reference with the load average beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/graph_run_support.hpp"
#include "video/audio_envelope.hpp"
#include "video/scene_nodes.hpp"
#include "video_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;

std::size_t decode_all(const fs::path& file) {
  cv::VideoCapture reader(file.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  std::size_t frames = 0;
  while (reader.read(frame)) ++frames;
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  const fs::path folder = bench::work_folder(bench::disk_root(), "tessary-video-analysis-bench");
  // The profile (and the analysis render in its cache) on the same disk.
  ::setenv("TMPDIR", folder.c_str(), 1);
  executor::testing::TestServices stores;

  // ---- Scene Split ----
  const fs::path scenes_source = folder / "scenes.mp4";
  media::run_media_process_checked(bench::source_clip_command(ffmpeg, scenes_source, "1280x720", 60));
  const media::Clip clip = media::source_clip(media::probe_source(scenes_source, media::resolve_tool("ffprobe")));
  executor::testing::RecordingContext run(stores.services(true));
  const auto scene_split = [&] { return bench::scene_split_of(run, clip); };
  scene_split();  // renders the analysis copy once
  const media::VideoArtifact analysis =
      media::render_clip(clip, stores.paths.cache / "video" / "analysis", ffmpeg, [] {});
  double ours = 0;
  double reference = 0;
  for (int round = 0; round < rounds; ++round) {
    ours += bench::timed(scene_split);
    reference += bench::timed([&] { decode_all(analysis.path); });
  }
  bench::report_ratio("Scene Split 60 s 720p / cv::VideoCapture decode", ours, reference, 1.15);

  // ---- Envelope ----
  const fs::path long_source = folder / "ten-minutes.m4a";
  media::run_media_process_checked({ffmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=220:beep_factor=4:duration=600:sample_rate=44100", "-c:a", "aac",
                                    long_source.string()});
  const fs::path cache = folder / "audio-analysis";
  const video::AudioAnalysisTools tools{.ffmpeg = ffmpeg, .envelope_cache = cache, .render_cache = folder / "renders"};
  const video::EnvelopeRequest request{.media_path = long_source,
                                       .media_identity = std::string(64, 'e'),
                                       .duration = core::Rational(600),
                                       .sample_rate = 22050};
  std::vector<std::string> plain{ffmpeg.string()};
  for (auto& arg : video::envelope_arguments(request)) plain.push_back(std::move(arg));
  ours = 0;
  reference = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(cache);
    ours += bench::timed([&] { video::rms_envelope(tools, request); });
    reference += bench::timed([&] { media::run_capture(plain, [] {}); });
  }
  bench::report_ratio("Envelope of 10 min / the plain astats command", ours, reference, 1.05);

  const fs::path cached = cache / (video::envelope_signature(request) + ".json");
  const int reads = 50 * rounds;
  ours = 0;
  reference = 0;
  for (int round = 0; round < reads; ++round) {
    ours += bench::timed([&] { video::rms_envelope(tools, request); });
    reference += bench::timed([&] { core::parse_json(core::read_file(cached)); });
  }
  bench::report_ratio("Cached envelope / parsing its JSON", ours, reference, 1.5);

  bench::remove_work_folders();
  return 0;
}
