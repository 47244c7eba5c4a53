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

// A clip file made by ffmpeg from lavfi inputs: `inputs` are the arguments
// before the codecs (several "-f lavfi -i ..." and filters); H.264 and AAC,
// as long as the shortest stream.
inline void write_lavfi_clip(const std::filesystem::path& path, const std::vector<std::string>& inputs) {
  std::vector<std::string> argv{media::resolve_tool("ffmpeg").string(), "-v", "error", "-y"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  for (const char* arg : {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}) argv.emplace_back(arg);
  argv.push_back(path.string());
  media::run_media_process_checked(argv);
}

// 3 s of a 64 x 48 test picture over 1 s of tone, 1 s of digital silence
// and 1 s of tone.
inline void write_tone_gap_tone(const std::filesystem::path& path) {
  write_lavfi_clip(path, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=3", "-filter_complex",
                          "sine=frequency=440:duration=1:sample_rate=44100[a];"
                          "anullsrc=r=44100:cl=mono,atrim=duration=1[b];"
                          "sine=frequency=440:duration=1:sample_rate=44100[c];"
                          "[a][b][c]concat=n=3:v=0:a=1[sound]",
                          "-map", "0:v", "-map", "[sound]"});
}

}  // namespace tessary::test
