/*
 * Implements the media work of the server in two forms: one refuses its operations with a
 * RuntimeError, the other does them on this machine. The local form looks up ffmpeg or ffprobe by
 * name through a replaceable resolver and hands the work to the media and video libraries, passing
 * on the cache folder and the cancellation check. Only the model check needs no tool.
 */
#include "server/media_services.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "media/clip_render.hpp"
#include "media/video_tool_lookup.hpp"
#include "video/audio_envelope.hpp"
#include "video/model3d_nodes.hpp"
#include "video/video_export.hpp"

namespace tessary::server {

namespace fs = std::filesystem;

// Throws before looking at its arguments, so a caller never receives an empty artifact that could
// pass for a render.
VideoArtifact UnavailableMediaServices::render_clip(const media::Clip&, const fs::path&, const CancelCheck&) {
  throw RuntimeError(std::string(VIDEO_SERVICES_UNAVAILABLE_MESSAGE));
}

// The default for services that cannot look up earlier renders. An empty answer is a normal result
// here, not a failure.
std::optional<VideoArtifact> MediaServices::existing_render(const media::Clip&, const fs::path&) {
  return std::nullopt;
}

fs::path UnavailableMediaServices::render_video_poster(const VideoArtifact&, const fs::path&, const CancelCheck&) {
  throw RuntimeError(std::string(VIDEO_SERVICES_UNAVAILABLE_MESSAGE));
}

void UnavailableMediaServices::write_video_with_workflow(const fs::path&, const fs::path&, const core::Json&,
                                                         const CancelCheck&) {
  throw RuntimeError(std::string(VIDEO_SERVICES_UNAVAILABLE_MESSAGE));
}

// Throws instead of answering nothing, so a caller can tell an unavailable service from an empty
// result.
std::optional<core::Json> UnavailableMediaServices::read_video_workflow(const fs::path&, PrivateKeys, const fs::path&) {
  throw RuntimeError(std::string(VIDEO_SERVICES_UNAVAILABLE_MESSAGE));
}

core::Json UnavailableMediaServices::video_audio_rms_analysis(const media::Clip&, const fs::path&, std::int64_t,
                                                              const CancelCheck&) {
  throw RuntimeError(std::string(VIDEO_SERVICES_UNAVAILABLE_MESSAGE));
}

// Uses the message for 3D services, unlike the video operations above.
image_io::Model3DResult UnavailableMediaServices::validated_model_result(const image_io::Model3DResult&,
                                                                         const fs::path&, std::int64_t) {
  throw RuntimeError(std::string(MODEL_3D_SERVICES_UNAVAILABLE_MESSAGE));
}

// An empty resolver is replaced by the standard lookup, so the methods below can call
// resolve_tool_ without testing it.
LocalMediaServices::LocalMediaServices(ToolResolver resolve_tool) : resolve_tool_(std::move(resolve_tool)) {
  if (!resolve_tool_) resolve_tool_ = [](std::string_view name) { return media::resolve_tool(name); };
}

VideoArtifact LocalMediaServices::render_clip(const media::Clip& clip, const fs::path& cache_folder,
                                              const CancelCheck& check_cancelled) {
  return media::render_clip(clip, cache_folder, resolve_tool_("ffmpeg"), check_cancelled);
}

// Answers a render only if its file is already in the cache, so a caller can ask without starting
// a new one. The tool is resolved once, because its path is part of the render key and the same
// path must reach render_clip.
std::optional<VideoArtifact> LocalMediaServices::existing_render(const media::Clip& clip,
                                                                 const fs::path& cache_folder) {
  const fs::path ffmpeg = resolve_tool_("ffmpeg");
  struct stat info {};
  // The name has to match the one render_clip uses for its cached file: a key of "ab12" gives
  // "ab12.mp4" in the cache folder.
  const fs::path file = cache_folder / (media::render_key(clip, ffmpeg) + ".mp4");
  // lstat does not follow links, so a symbolic link is not accepted as a render, and neither is a
  // folder or an empty file.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return std::nullopt;
  // With the file in place, render_clip is asked for the artifact that describes it. The empty
  // callback means this call cannot be cancelled.
  return media::render_clip(clip, cache_folder, ffmpeg, [] {});
}

fs::path LocalMediaServices::render_video_poster(const VideoArtifact& artifact, const fs::path& cache_folder,
                                                 const CancelCheck& check_cancelled) {
  return media::render_video_poster(artifact, cache_folder, resolve_tool_("ffmpeg"), check_cancelled);
}

void LocalMediaServices::write_video_with_workflow(const fs::path& source, const fs::path& destination,
                                                   const core::Json& workflow, const CancelCheck& check_cancelled) {
  video::write_video_with_workflow(source, destination, workflow, resolve_tool_("ffmpeg"), check_cancelled);
}

std::optional<core::Json> LocalMediaServices::read_video_workflow(const fs::path& video, PrivateKeys private_keys,
                                                                  const fs::path& portable_assets) {
  // The enum becomes a flag here: only PrivateKeys::keep gives true, and any other value gives
  // false.
  return video::read_video_workflow(video, resolve_tool_("ffprobe"), private_keys == PrivateKeys::keep,
                                    portable_assets);
}

image_io::Model3DResult LocalMediaServices::validated_model_result(const image_io::Model3DResult& model,
                                                                   const fs::path& cache_folder,
                                                                   std::int64_t maximum_bytes) {
  // The limit is clamped before the cast, because -1 converted to an unsigned 64-bit number would
  // be 18446744073709551615, in effect no limit. A negative limit therefore becomes 0.
  return video::validated_model_result(model, cache_folder,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, maximum_bytes)));
}

core::Json LocalMediaServices::video_audio_rms_analysis(const media::Clip& clip, const fs::path& cache_folder,
                                                        std::int64_t sample_rate, const CancelCheck& check_cancelled) {
  // Envelopes go into the given folder and renders into a folder beside it: "/cache/audio" gives
  // "/cache/analysis". A trailing slash would change that, since the parent of "/cache/audio/" is
  // "/cache/audio".
  return video::clip_audio_analysis({.ffmpeg = resolve_tool_("ffmpeg"),
                                     .envelope_cache = cache_folder,
                                     .render_cache = cache_folder.parent_path() / "analysis",
                                     .check_cancelled = check_cancelled},
                                    clip, sample_rate);
}

}  // namespace tessary::server
