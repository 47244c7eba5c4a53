// storyboard_timeline_bench — storyboard films beside ffmpeg doing the same
// encoding work alone, side by side in every round on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp).
//
// Still shots: three still shots (10 s at 1920 x 1080 and 24 fps) beside
// ffmpeg encoding the same number of raw frames from a file with the same
// encoder arguments. Goal: at most 1.15.
//
// Video shot: one shot playing a 10 s 1080p30 video (H.264 with an AAC tone,
// made by ffmpeg's lavfi sources) with its number, title, description and
// timing drawn around it, beside ffmpeg decoding the same trim and encoding
// it at the same size and rate with the same encoder arguments into the same
// kind of file (AAC 48 kHz stereo, index at the front). Goal: at most 2.
//
// Each round runs both sides of a case, taking turns at going first; the
// printed figures are the medians over the rounds. Usage:
//   bench_storyboard_timeline [rounds]   (default 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "creative/compositor_state.hpp"
#include "creative/storyboard_timeline.hpp"
#include "creative/timeline_jobs.hpp"
#include "image_io/image_store.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A dedicated board of `frames` on a width x height canvas.
Json board_state(const Json& frames, int width, int height, int fps) {
  Json state = creative::CompositorState::from_dict(
                   {{"version", 5},
                    {"canvas", {{"width", width}, {"height", height}}},
                    {"layers", Json::array({Json{{"layer_id", "board"},
                                                 {"kind", "storyboard"},
                                                 {"storyboard", {{"fps", fps}, {"frames", frames}}}}})}})
                   .to_dict();
  state["sources"] = Json::object();
  state["text_inputs"] = Json::object();
  return state;
}

creative::ShotPlan plan_of(const Json& frames) {
  creative::ShotPlan plan;
  for (const Json& frame : frames) {
    plan.push_back({.key = "storyboard.board." + frame["frame_id"].get<std::string>() + ".image"});
  }
  return plan;
}

creative::TimelineRequest film_request(const Json& frames, int width, int height, int fps, const fs::path& ffmpeg,
                                       const fs::path& destination) {
  return {.export_state = board_state(frames, width, height, fps),
          .plan = plan_of(frames),
          .width = width,
          .height = height,
          .fps = fps,
          .ffmpeg = ffmpeg,
          .destination = destination};
}

std::vector<std::string> encoder_tail(const fs::path& ffmpeg) {
  std::vector<std::string> args = media::video_encoding_args(ffmpeg, {.preset = "fast"});
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  return args;
}

struct Case {
  std::string label;
  double goal = 0.0;
  std::function<void()> ours;
  std::function<void()> anchor;
};

void render(const fs::path& root, const creative::TimelineRequest& request) {
  const image_io::ImageStore store(root / "images");
  creative::TimelineJob job;
  creative::render_timeline(job, {.images = store, .images_folder = root / "images", .previews_folder = root / "previews"},
                            request);
  if (job.status() != creative::TimelineStatus::COMPLETE) {
    std::fprintf(stderr, "render failed: %s\n", job.error().value_or("").c_str());
    std::exit(1);
  }
}

Case still_shots(const fs::path& root, const fs::path& ffmpeg) {
  constexpr int width = 1920, height = 1080, fps = 24;
  Json frames = Json::array();
  for (const double duration : {3.0, 3.0, 4.0}) {
    frames.push_back({{"frame_id", "f" + std::to_string(frames.size())}, {"title", "Shot"}, {"duration", duration}});
  }
  const creative::TimelineRequest request = film_request(frames, width, height, fps, ffmpeg, root / "stills.mp4");
  // The anchor's input: the same number of frames, already raw on disk.
  const fs::path raw = root / "frames.bgra";
  {
    std::vector<char> frame(static_cast<std::size_t>(width) * height * 4, static_cast<char>(0xff));
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 10 * fps; ++i) out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  std::vector<std::string> anchor{ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                  "-pix_fmt", "bgra", "-s", std::to_string(width) + "x" + std::to_string(height), "-r",
                                  std::to_string(fps), "-i", raw.string(), "-an"};
  for (const auto& arg : encoder_tail(ffmpeg)) anchor.push_back(arg);
  anchor.push_back((root / "stills-anchor.mp4").string());
  return {"3 still shots, 10 s 1920x1080@24 vs ffmpeg encoding raw frames", 1.15,
          [root, request] { render(root, request); }, [anchor] { media::run_media_process_checked(anchor); }};
}

Case video_shot(const fs::path& root, const fs::path& ffmpeg) {
  constexpr int width = 1920, height = 1080, fps = 30;
  const fs::path source = root / "source.mp4";
  media::run_media_process_checked(bench::source_clip_command(ffmpeg, source));
  const Json frames = Json::array({Json{{"frame_id", "f0"},
                                        {"title", "Harbour at dawn"},
                                        {"description", "The ferry leaves as the fog lifts over the pier."},
                                        {"duration", 10.0}}});
  creative::TimelineRequest request = film_request(frames, width, height, fps, ffmpeg, root / "video.mp4");
  request.plan[0].video = creative::ShotVideo{
      .path = source, .width = width, .height = height, .has_audio = true, .range = {.start = 0, .end = 10, .volume = 1}};
  std::vector<std::string> anchor{ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y", "-ss", "0", "-i",
                                  source.string(), "-t", "10", "-vf",
                                  "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                      ",fps=" + std::to_string(fps)};
  for (const auto& arg : encoder_tail(ffmpeg)) anchor.push_back(arg);
  for (const char* arg : {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-movflags", "+faststart"}) anchor.emplace_back(arg);
  anchor.push_back((root / "video-anchor.mp4").string());
  return {"video shot, 10 s 1080p30 vs ffmpeg decoding and re-encoding", 2.0,
          [root, request] { render(root, request); }, [anchor] { media::run_media_process_checked(anchor); }};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = bench::work_folder(bench::disk_root(), "tessary-timeline-bench");
  fs::create_directories(root / "images");
  fs::create_directories(root / "previews");
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");

  for (const Case& c : {still_shots(root, ffmpeg), video_shot(root, ffmpeg)}) {
    std::vector<double> ours, anchor, ratios;
    for (int round = 0; round < rounds; ++round) {
      double mine = 0.0, theirs = 0.0;
      if (round % 2 == 1) theirs = bench::timed(c.anchor);
      mine = bench::timed(c.ours);
      if (round % 2 == 0) theirs = bench::timed(c.anchor);
      ours.push_back(mine);
      anchor.push_back(theirs);
      ratios.push_back(mine / theirs);
    }
    const double ratio = median(ratios);
    std::printf("%-66s ours %6.2f s  anchor %6.2f s  ratio %.2fx (goal at most %.2fx)%s\n", c.label.c_str(),
                median(ours), median(anchor), ratio, c.goal, ratio <= c.goal ? "" : "  ABOVE GOAL");
  }
  std::printf("%d rounds on %s; %s\n", rounds, bench::disk_root().c_str(), bench::load_average().c_str());
  bench::remove_work_folders();
  return 0;
}
