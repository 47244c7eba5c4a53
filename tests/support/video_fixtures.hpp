// video_fixtures.hpp — small real video files made with the installed ffmpeg.
//
// Each distinct clip is encoded once per test program and copied to every
// path that asks for it: an ffmpeg start costs about half a CPU-second
// (it maps some two hundred libraries), more than the encode of a clip this
// small, and the same arguments give the same bytes anyway.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"

namespace tessary::test {

namespace video_fixtures_detail {

// The program's encoded clips by their ffmpeg arguments, in a folder that
// goes when the program ends (never in a forked child).
class EncodedClips {
 public:
  EncodedClips() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-clips-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~EncodedClips() {
    std::error_code ignored;
    if (!folder_.empty() && ::getpid() == owner_) std::filesystem::remove_all(folder_, ignored);
  }
  EncodedClips(const EncodedClips&) = delete;
  EncodedClips& operator=(const EncodedClips&) = delete;

  // Writes to `path` what ffmpeg writes with `argv` (the output path left
  // off), encoding it only the first time; the file at `path` is always a
  // new copy.
  void write(const std::filesystem::path& path, std::vector<std::string> argv) {
    // The output's extension chooses the container.
    const std::filesystem::path extension = path.extension();
    std::string key = extension.string();
    for (const auto& arg : argv) key += '\n' + arg;
    std::lock_guard guard(lock_);
    auto found = clips_.find(key);
    if (found == clips_.end() || folder_.empty()) {
      if (folder_.empty()) {  // no folder to keep clips in: encode each time
        argv.push_back(path.string());
        media::run_media_process_checked(argv);
        return;
      }
      const std::filesystem::path encoded = folder_ / (std::to_string(clips_.size()) + extension.string());
      argv.push_back(encoded.string());
      media::run_media_process_checked(argv);
      found = clips_.emplace(key, encoded).first;
    }
    std::filesystem::copy_file(found->second, path, std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::mutex lock_;
  std::filesystem::path folder_;
  pid_t owner_ = ::getpid();
  std::map<std::string, std::filesystem::path> clips_;
};

inline EncodedClips& encoded_clips() {
  static EncodedClips clips;
  return clips;
}

}  // namespace video_fixtures_detail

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
  video_fixtures_detail::encoded_clips().write(path, std::move(argv));
}

// A clip file made by ffmpeg from lavfi inputs: `inputs` are the arguments
// before the codecs (several "-f lavfi -i ..." and filters); H.264 and AAC,
// as long as the shortest stream.
inline void write_lavfi_clip(const std::filesystem::path& path, const std::vector<std::string>& inputs) {
  std::vector<std::string> argv{media::resolve_tool("ffmpeg").string(), "-v", "error", "-y"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  for (const char* arg : {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}) argv.emplace_back(arg);
  video_fixtures_detail::encoded_clips().write(path, std::move(argv));
}

// `seconds` of the moving testsrc2 picture at `size` ("320x180"), 24 fps,
// with a 440 Hz tone at 48 kHz, lossless (FFV1 and PCM in Matroska).
inline void write_lossless_clip(const std::filesystem::path& path, const std::string& size, int seconds) {
  media::run_media_process_checked({media::resolve_tool("ffmpeg").string(),
                                    "-nostdin",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=size=" + size + ":rate=24",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=440:sample_rate=48000",
                                    "-t",
                                    std::to_string(seconds),
                                    "-c:v",
                                    "ffv1",
                                    "-c:a",
                                    "pcm_s16le",
                                    path.string()});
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
