// video_fixtures.hpp — small real video files made with the installed ffmpeg.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"

namespace tessary::test {

struct VideoSpec {
  int width = 64;
  int height = 48;
  std::string rate = "25";
  std::string seconds = "1";
  bool audio = false;
};

// Writes an H.264 MP4 (with a sine tone when asked) to `path`.
inline void write_mp4(const std::filesystem::path& path, const VideoSpec& spec = {}) {
  std::vector<std::string> argv{media::resolve_tool("ffmpeg").string(),
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                                    ":rate=" + spec.rate + ":duration=" + spec.seconds};
  if (spec.audio) {
    for (const char* arg : {"-f", "lavfi", "-i"}) argv.emplace_back(arg);
    argv.push_back("sine=frequency=440:duration=" + spec.seconds);
  }
  for (const char* arg : {"-c:v", "libx264", "-pix_fmt", "yuv420p"}) argv.emplace_back(arg);
  if (spec.audio) {
    for (const char* arg : {"-c:a", "aac", "-shortest"}) argv.emplace_back(arg);
  }
  argv.push_back(path.string());
  media::run_media_process_checked(argv);
}

}  // namespace tessary::test
