// video_export.hpp — exported videos: their names, their places, and the
// workflow they carry in the MP4 comment.
//
// An exported video is the user's file. It lands in an export folder under a
// name built from the workflow that made it and never replaces a file unless
// asked. It can carry that whole workflow in its container's "comment" tag,
// so opening the video later restores the graph:
//
//   "KivWorkflowZlib64:" + base64(zlib level 9 (canonical compact JSON))
//
// where the JSON has its members sorted by code point at every level and
// non-ASCII characters written as themselves. The comment is set by a stream
// copy (nothing is re-encoded). It may be far larger than one command-line
// argument may be (128 KiB on Linux), so it reaches ffmpeg through an
// FFMETADATA file, read as the second input and mapped before the source's
// own tags, which keeps every other tag of the source.
//
// The comment codec and its capped reader live in media/video_workflow_comment;
// `read_video_workflow` resolves portable package references on top.
//
// No state; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "media/clip.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/video_workflow_comment.hpp"

namespace tessary::video {

// The comment codec lives with the media tools; these names keep their
// video-side spelling for the export code.
using media::EMBEDDED_VIDEO_WORKFLOW_TOO_LARGE_MESSAGE;
using media::MAX_EMBEDDED_WORKFLOW_BYTES;
using media::VIDEO_WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE;
using media::WORKFLOW_COMMENT_PREFIX;
using media::video_workflow_comment;
using media::workflow_from_video_comment;

// The workflow member the service adds to a published generated video.
inline constexpr std::string_view VIDEO_EXPORT_KEY = "_kiv_video_export";


// `destination` when nothing (not even a dangling link) is there, else the
// first free "<stem>_<n><extension>" beside it, n = 1, 2, ... (split at the
// last dot of the file name). Never fails.
std::filesystem::path next_available_export_path(const std::filesystem::path& destination);

// Copies `source` to `destination` (folders created) through an atomic
// write: the copy appears whole or not at all, owner-only. RuntimeError
// "FFmpeg produced no video" for an empty source.
std::filesystem::path copy_export(const std::filesystem::path& source, const std::filesystem::path& destination);

// The FFMETADATA document that sets the container comment to `comment`.
std::string ffmetadata_document(std::string_view comment);

// Writes `destination` as a stream copy of `source` whose container comment
// is the workflow's comment; the index moves to the front and the source's
// other tags stay. Atomic: a failure or cancellation leaves the destination
// as it was. The errors of `run_ffmpeg` and the cancellation error.
std::filesystem::path write_video_with_workflow(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, const core::Json& workflow,
                                                const std::filesystem::path& ffmpeg,
                                                const media::CancelCheck& check_cancelled);

// The workflow embedded in the video at `path`, or nothing when it carries
// none (or a JSON value that is not an object). Portable references are
// resolved against `portable_assets_root`; unless `include_private`, the
// private provenance member is removed. ffprobe failures raise
// MediaProcessError; damaged comments ValueError.
std::optional<core::Json> read_video_workflow(const std::filesystem::path& path, const std::filesystem::path& ffprobe,
                                              bool include_private = false,
                                              const std::optional<std::filesystem::path>& portable_assets_root = {});

// Whether the workflow embedded in the video at `path` (whose SHA-256 is
// `digest`) names the pre-embedding digest `expected` as its own export:
// its VIDEO_EXPORT_KEY record decides when it has one; otherwise a node's
// generation whose video result has that digest and an `authorized` path
// that is this very file (or, when `portable`, any file of the same digest).
bool embedded_video_identity_matches(const core::Json& workflow, const std::filesystem::path& path,
                                     std::string_view expected, std::string_view digest, bool portable,
                                     const std::function<bool(const std::filesystem::path&)>& authorized);

}  // namespace tessary::video
