// clip_render.hpp — clips rendered once into a content-addressed cache.
//
// Video values are immutable plans (clip.hpp); pixels are produced here, when
// a preview, an export or a provider input needs a real file. `render_clip`
// renders the plan tree bottom-up through ffmpeg into "<key>.mp4" files of
// one flat cache folder, reusing every node of the tree rendered before. The
// key (`render_key`) is the semantic digest of {clip, renderer
// "kiv_video_v3", ffmpeg's version line, the encoder profile's fields}, so
// another name, other metadata, another ffmpeg or another encoder renders
// again; a file in place is never checked or rewritten.
//
// Every render is H.264 in yuv420p (the encoder profile's defaults: quality
// 18, preset "veryfast") with AAC audio at 192 kb/s (silent stereo 48 kHz
// for a source without sound) and its index at the front ("+faststart").
// Each is written by `atomic_render`: ffmpeg fills a temporary file beside
// the destination (keeping its extension, which chooses the container); it
// is then synced, made owner-only (0600) and renamed into place, and removed
// on every other path, so a failure or a cancellation leaves no partial
// file. Two renders of one key may run at once; the last rename wins and
// readers never see a partial file. A temporary names its writer process, so
// what a killed service left is swept at the next start
// (`remove_stale_render_temporaries`).
//
// `render_video_poster` writes the first frame, at most 1280 pixels wide, as
// "<content_sha256>.jpg". Paths are never read as ffmpeg patterns: a "%d" in
// a cache folder stays a "%d".
//
// No state; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "media/clip.hpp"
#include "media/ffmpeg_runner.hpp"

namespace tessary::media {

inline constexpr std::string_view RENDERER_VERSION = "kiv_video_v3";

// The cache key of `clip` rendered by the ffmpeg at `ffmpeg`.
std::string render_key(const Clip& clip, const std::filesystem::path& ffmpeg);

// The artifact of the rendered clip (its file hashed on every call).
// ValueError "This phase supports one source range per clip"; the runtime
// errors of `run_ffmpeg`; the cancellation error (also after a cache hit).
VideoArtifact render_clip(const Clip& clip, const std::filesystem::path& cache_root,
                          const std::filesystem::path& ffmpeg, const CancelCheck& check_cancelled);

// The path of the artifact's poster JPEG in `cache_root`.
std::filesystem::path render_video_poster(const VideoArtifact& artifact, const std::filesystem::path& cache_root,
                                          const std::filesystem::path& ffmpeg, const CancelCheck& check_cancelled);

// Writes `destination` through `writer`, which fills the temporary path it is
// given (see the header). RuntimeError "FFmpeg produced no video" when the
// writer left no file or an empty one.
void atomic_render(const std::filesystem::path& destination,
                   const std::function<void(const std::filesystem::path& temporary)>& writer);

// Removes the temporaries of `atomic_render` (and of core's atomic writes,
// which name theirs the same way beside their targets) that writers no
// longer running left in `folder` and in the real folders directly inside it
// (a render cache and its poster folder, say): the files of a service killed
// mid-render. Those of a live writer stay. Never fails; returns how many
// went.
std::size_t remove_stale_render_temporaries(const std::filesystem::path& folder) noexcept;

// The argument list `render_clip` runs for the top step of `clip`, once its
// inputs are rendered as `inputs` (in plan order), writing `output`.
std::vector<std::string> render_command(const Clip& clip, const std::vector<std::filesystem::path>& inputs,
                                        const std::filesystem::path& ffmpeg, const std::filesystem::path& output);

}  // namespace tessary::media
