#include "video/release_smoke.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "image_io/image_decode.hpp"
#include "media/clip.hpp"
#include "media/clip_render.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "video/video_export.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;

const std::array<HeicFixtureDigest, 3> RELEASE_HEIC_FIXTURES{{
    {"alpha", "0a54ea6a43566c7bbf8e1839bd1cb4802c8252a4f8ee45f8de6ec0ec6f97dd6e",
     "b75ed72f4c5810ad35b9220b76e7726b3eaef8f6ec7d731dd8d1bfff07743823"},
    {"depth", "166ce5dc8010651f8d779e9d6147893cfcce646853bebac3972c95c1f76cfe8e", ""},
    {"rotated", "2d9a5be4855e0d998b58bb64adfe81ddf640debe33ccba6afd8b1b4e513658f5", ""},
}};

namespace {

constexpr std::string_view TEMPORARY_PREFIX = "kiv-bundled-video-";
// A second of 1080p video takes a few seconds to make and render; a child
// past this is stuck.
constexpr std::chrono::minutes CHILD_TIMEOUT{5};
constexpr std::size_t SPEECH_SAMPLES = 16'000;

// A fresh private folder, removed with everything in it on every path out.
class SmokeFolder {
 public:
  SmokeFolder() {
    std::error_code error;
    fs::path root = fs::temp_directory_path(error);
    if (error) root = "/tmp";
    std::string pattern = (root / (std::string(TEMPORARY_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, "Could not create a temporary folder", pattern);
    path_ = pattern;
  }
  ~SmokeFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  SmokeFolder(const SmokeFolder&) = delete;
  SmokeFolder& operator=(const SmokeFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

media::MediaProcessResult run_child(const std::vector<std::string>& command, bool keep_output = false) {
  media::MediaProcessOptions options;
  options.timeout = CHILD_TIMEOUT;
  options.discard_output = !keep_output;
  options.overflow = media::MediaProcessOptions::Overflow::FAIL;
  return media::run_media_process_checked(command, options);
}

// The samples the speech runtime's audio loader gives: the first audio
// stream decoded to 16 kHz mono 16-bit samples.
std::size_t speech_samples(const fs::path& ffmpeg, const fs::path& media) {
  const auto decoded = run_child({ffmpeg.string(), "-nostdin", "-v", "error", "-threads", "0", "-i", media.string(),
                                  "-f", "s16le", "-ac", "1", "-acodec", "pcm_s16le", "-ar", "16000", "-"},
                                 true);
  return decoded.output.size() % 2 == 0 ? decoded.output.size() / 2 : 0;
}

}  // namespace

void verify_heic_imports(const fs::path& folder) {
  for (const HeicFixtureDigest& fixture : RELEASE_HEIC_FIXTURES) {
    const std::string changed = "Bundled HEIC decoding changed: " + std::string(fixture.name);
    image_io::DecodedSource decoded;
    try {
      decoded = image_io::read_source(folder / (std::string(fixture.name) + ".heic"));
    } catch (const Error&) {
      throw RuntimeError(changed);
    }
    const std::string_view pixels(reinterpret_cast<const char*>(decoded.pixels.data()), decoded.pixels.size_bytes());
    if (core::sha256_hex(pixels) != fixture.pixels_sha256) throw RuntimeError(changed);
    if (!fixture.icc_sha256.empty() &&
        (!decoded.had_alpha || core::sha256_hex(decoded.icc_profile.value_or("")) != fixture.icc_sha256)) {
      throw RuntimeError("Bundled HEIC alpha or colour profile changed");
    }
  }
}

Json bundled_video_smoke(const fs::path& root, const media::ToolLookupPlaces& places) {
  verify_heic_imports(root / "release-fixtures" / "heic");
  const fs::path ffmpeg = media::resolve_tool("ffmpeg", {}, places);
  const fs::path ffprobe = media::resolve_tool("ffprobe", {}, places);
  const SmokeFolder folder;
  const fs::path input = folder.path() / "input.mkv";
  run_child({ffmpeg.string(), "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f",
             "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "ffv1", "-c:a", "pcm_s16le",
             input.string()});
  if (speech_samples(ffmpeg, input) != SPEECH_SAMPLES) {
    throw RuntimeError("Bundled transcription audio decoding failed");
  }

  const media::MediaSource source = media::probe_source(input, ffprobe);
  const media::VideoArtifact rendered =
      media::render_clip(media::source_clip(source), folder.path() / "cache", ffmpeg, [] {});
  const Json workflow = {
      {"schema_version", 1}, {"name", "Video smoke"}, {"nodes", Json::array()}, {"edges", Json::array()}};
  const fs::path exported = folder.path() / "Kiv-video-smoke.mp4";
  write_video_with_workflow(rendered.path, exported, workflow, ffmpeg, [] {});

  const media::MediaSource probed = media::probe_source(exported, ffprobe);
  if (probed.width() != 1920 || probed.height() != 1080 || !probed.has_audio()) {
    throw RuntimeError("Bundled video export lost dimensions or audio");
  }
  const std::optional<Json> read_back = read_video_workflow(exported, ffprobe, true);
  if (!read_back || !core::json_equal(*read_back, workflow))
    throw RuntimeError("Bundled video workflow roundtrip failed");

  return Json{{"ok", true},
              {"width", probed.width()},
              {"height", probed.height()},
              {"duration_seconds", probed.duration_seconds().convert_to<double>()},
              {"bytes", static_cast<std::int64_t>(fs::file_size(exported))},
              {"ffmpeg", ffmpeg.string()},
              {"ffprobe", ffprobe.string()},
              {"workflow_roundtrip", true},
              {"transcription_audio_decode", true},
              {"heic_import", true}};
}

}  // namespace tessary::video
