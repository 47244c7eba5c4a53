// storyboard_timeline_bench — a storyboard film of three still shots (10 s at
// 1920 x 1080 and 24 fps) beside ffmpeg encoding the same raw frames from a
// file with the same encoder arguments, measured side by side in one run on
// the disk under TMPDIR. Prints both times and their ratio (goal: at most
// 1.15).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / "tessary-timeline-bench";
  fs::remove_all(root);
  fs::create_directories(root / "images");
  fs::create_directories(root / "previews");
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  constexpr int width = 1920, height = 1080, fps = 24;

  Json frames = Json::array();
  for (const double duration : {3.0, 3.0, 4.0}) {
    frames.push_back({{"frame_id", "f" + std::to_string(frames.size())}, {"title", "Shot"}, {"duration", duration}});
  }
  Json state = creative::CompositorState::from_dict(
                   {{"version", 5},
                    {"canvas", {{"width", width}, {"height", height}}},
                    {"layers", Json::array({Json{{"layer_id", "board"},
                                                 {"kind", "storyboard"},
                                                 {"storyboard", {{"fps", fps}, {"frames", frames}}}}})}})
                   .to_dict();
  state["sources"] = Json::object();
  state["text_inputs"] = Json::object();
  creative::ShotPlan plan;
  for (const Json& frame : frames) plan.push_back({.key = "storyboard.board." + frame["frame_id"].get<std::string>() + ".image"});

  const image_io::ImageStore store(root / "images");
  creative::TimelineJob job;
  const auto ours_start = std::chrono::steady_clock::now();
  creative::render_timeline(job,
                            {.images = store, .images_folder = root / "images", .previews_folder = root / "previews"},
                            {.export_state = state, .plan = plan, .width = width, .height = height, .fps = fps,
                             .ffmpeg = ffmpeg, .destination = root / "ours.mp4"});
  const double ours = seconds_since(ours_start);
  if (job.status() != creative::TimelineStatus::COMPLETE) {
    std::fprintf(stderr, "render failed: %s\n", job.error().value_or("").c_str());
    return 1;
  }

  // The anchor: the same number of frames, already raw on disk.
  const fs::path raw = root / "frames.bgra";
  {
    std::vector<char> frame(static_cast<std::size_t>(width) * height * 4, static_cast<char>(0xff));
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 10 * fps; ++i) out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  std::vector<std::string> anchor{ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                  "-pix_fmt", "bgra", "-s", std::to_string(width) + "x" + std::to_string(height), "-r",
                                  std::to_string(fps), "-i", raw.string(), "-an"};
  for (const auto& arg : media::video_encoding_args(ffmpeg, {.preset = "fast"})) anchor.push_back(arg);
  for (const char* arg : {"-pix_fmt", "yuv420p"}) anchor.emplace_back(arg);
  anchor.push_back((root / "anchor.mp4").string());
  const auto anchor_start = std::chrono::steady_clock::now();
  media::run_media_process_checked(anchor);
  const double reference = seconds_since(anchor_start);

  std::printf("storyboard timeline, 3 still shots, 10 s 1920x1080@24: %.2f s\n", ours);
  std::printf("ffmpeg encoding the raw frames from a file:             %.2f s\n", reference);
  std::printf("ratio: %.2fx (goal at most 1.15x)\n", ours / reference);
  fs::remove_all(root);
  return 0;
}
