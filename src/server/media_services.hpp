// media_services.hpp — what the job worker's publication asks of the video
// and 3D media subsystem, behind one interface.
//
// Publishing a video result needs a render of its clip, a poster frame and a
// stream copy of the render with the workflow embedded; publishing or
// exporting a 3D model needs the stored GLB checked again. The service
// reaches them only through `MediaServices`. The factory installs
// `LocalMediaServices`: renders, posters and the workflow in an MP4's
// comment (written and read) run through ffmpeg and ffprobe here
// (media/clip_render.hpp, video/video_export.hpp), found by the service's
// tool lookup, and so does the audio analysis (video/audio_envelope.hpp);
// stored 3D models are re-validated by the video library's check
// (video/model3d_nodes.hpp). `UnavailableMediaServices` raises for every
// call.
//
// Tests install a double. Implementations are shared by every job: any
// thread may call them, and they lock for themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "media/ffmpeg_runner.hpp"

namespace tessary::server {

inline constexpr std::string_view VIDEO_SERVICES_UNAVAILABLE_MESSAGE = "Video rendering is not available in this build";
inline constexpr std::string_view MODEL_3D_SERVICES_UNAVAILABLE_MESSAGE =
    "3D model checks are not available in this build";

// The largest GLB file the service re-validates (bytes).
inline constexpr std::int64_t MAX_MODEL_3D_BYTES = 2'000'000'000;

using media::CancelCheck;
using media::VideoArtifact;

// Whether a workflow read back from a video keeps the members only this
// profile should see (the export provenance marker).
enum class PrivateKeys {
  drop,  // as shown to anyone who opens the file
  keep,  // for the profile's own integrity checks
};

class MediaServices {
 public:
  virtual ~MediaServices() = default;

  // The clip rendered once into `cache_folder` as "<render key>.mp4"; an
  // existing render is reused.
  virtual VideoArtifact render_clip(const media::Clip& clip, const std::filesystem::path& cache_folder,
                                    const CancelCheck& check_cancelled) = 0;
  // The render of `clip` already in `cache_folder`, or nothing; never
  // renders. The default finds none.
  virtual std::optional<VideoArtifact> existing_render(const media::Clip& clip,
                                                       const std::filesystem::path& cache_folder);
  // The JPEG of the artifact's first frame, "<content_sha256>.jpg" in
  // `cache_folder`, rendered once.
  virtual std::filesystem::path render_video_poster(const VideoArtifact& artifact,
                                                    const std::filesystem::path& cache_folder,
                                                    const CancelCheck& check_cancelled) = 0;
  // The streams of the MP4 `source` copied into `destination` (replacing
  // the file there) with `workflow` embedded in the container's comment.
  virtual void write_video_with_workflow(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         const core::Json& workflow, const CancelCheck& check_cancelled) = 0;
  // The workflow `write_video_with_workflow` embedded in `video`, or nothing
  // when the file carries none; portable references resolved against
  // `portable_assets`. ffprobe failures raise MediaProcessError.
  virtual std::optional<core::Json> read_video_workflow(const std::filesystem::path& video, PrivateKeys private_keys,
                                                        const std::filesystem::path& portable_assets) = 0;
  // The RMS loudness envelope of the clip's audio at `sample_rate`, cached
  // in `cache_folder` by its signature: {schema 3, signature, duration,
  // sample_rate, waveform (at most about 900 [seconds, dB] points), points
  // (all of them), recommended_threshold_db}, levels within -96..0 dB.
  virtual core::Json video_audio_rms_analysis(const media::Clip& clip, const std::filesystem::path& cache_folder,
                                              std::int64_t sample_rate, const CancelCheck& check_cancelled) = 0;
  // A fresh record of the model after re-validating its GLB inside the
  // `model3d` folder of `cache_folder` against the recorded digest (format
  // "glb", byte size, name defaulting to the file name); ValueError when the
  // file is not a valid, trusted GLB of at most `maximum_bytes`.
  virtual image_io::Model3DResult validated_model_result(const image_io::Model3DResult& model,
                                                         const std::filesystem::path& cache_folder,
                                                         std::int64_t maximum_bytes) = 0;
};

// Every call raises: the video calls raise
// RuntimeError VIDEO_SERVICES_UNAVAILABLE_MESSAGE, the 3D one
// MODEL_3D_SERVICES_UNAVAILABLE_MESSAGE.
class UnavailableMediaServices : public MediaServices {
 public:
  VideoArtifact render_clip(const media::Clip& clip, const std::filesystem::path& cache_folder,
                            const CancelCheck& check_cancelled) override;
  std::filesystem::path render_video_poster(const VideoArtifact& artifact, const std::filesystem::path& cache_folder,
                                            const CancelCheck& check_cancelled) override;
  void write_video_with_workflow(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const core::Json& workflow, const CancelCheck& check_cancelled) override;
  std::optional<core::Json> read_video_workflow(const std::filesystem::path& video, PrivateKeys private_keys,
                                                const std::filesystem::path& portable_assets) override;
  core::Json video_audio_rms_analysis(const media::Clip& clip, const std::filesystem::path& cache_folder,
                                      std::int64_t sample_rate, const CancelCheck& check_cancelled) override;
  image_io::Model3DResult validated_model_result(const image_io::Model3DResult& model,
                                                 const std::filesystem::path& cache_folder,
                                                 std::int64_t maximum_bytes) override;
};

// Renders, posters, the workflow comment and the audio analysis through the
// local ffmpeg and ffprobe, and the 3D re-check.
class LocalMediaServices final : public UnavailableMediaServices {
 public:
  // Finds "ffmpeg" / "ffprobe"; the default is media::resolve_tool.
  using ToolResolver = std::function<std::filesystem::path(std::string_view name)>;
  explicit LocalMediaServices(ToolResolver resolve_tool = {});

  VideoArtifact render_clip(const media::Clip& clip, const std::filesystem::path& cache_folder,
                            const CancelCheck& check_cancelled) override;
  std::optional<VideoArtifact> existing_render(const media::Clip& clip,
                                               const std::filesystem::path& cache_folder) override;
  std::filesystem::path render_video_poster(const VideoArtifact& artifact, const std::filesystem::path& cache_folder,
                                            const CancelCheck& check_cancelled) override;
  void write_video_with_workflow(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const core::Json& workflow, const CancelCheck& check_cancelled) override;
  std::optional<core::Json> read_video_workflow(const std::filesystem::path& video, PrivateKeys private_keys,
                                                const std::filesystem::path& portable_assets) override;
  image_io::Model3DResult validated_model_result(const image_io::Model3DResult& model,
                                                 const std::filesystem::path& cache_folder,
                                                 std::int64_t maximum_bytes) override;
  // A clip that must be rendered first is rendered into the "analysis"
  // folder beside `cache_folder`.
  core::Json video_audio_rms_analysis(const media::Clip& clip, const std::filesystem::path& cache_folder,
                                      std::int64_t sample_rate, const CancelCheck& check_cancelled) override;

 private:
  ToolResolver resolve_tool_;
};

}  // namespace tessary::server
