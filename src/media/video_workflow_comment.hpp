// video_workflow_comment.hpp — the workflow a video carries in its container
// comment, and the container's format-level tags.
//
// An exported MP4 or QuickTime file carries the workflow that made it in its
// format-level "comment" tag:
//
//   "KivWorkflowZlib64:" + base64(zlib level 9 (canonical compact JSON))
//
// where the JSON has its members sorted by code point at every level and
// non-ASCII characters written as themselves. Reading trusts nothing in the
// file: ffprobe's answer is capped, the inflated text may hold at most
// MAX_EMBEDDED_WORKFLOW_BYTES, and base64 is decoded strictly. A comment of
// another program reads as no workflow; a damaged one of ours is a
// ValueError, never "no workflow".
//
// This layer only decodes. A workflow read here may still hold the references
// of a portable package; callers that open media for a workflow resolve them
// (`exports::resolve_embedded`) on top.
//
// No state; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::media {

inline constexpr std::string_view WORKFLOW_COMMENT_PREFIX = "KivWorkflowZlib64:";
// The largest workflow text embedded or read back (50 MiB).
inline constexpr std::size_t MAX_EMBEDDED_WORKFLOW_BYTES = 52'428'800;

inline constexpr std::string_view EMBEDDED_VIDEO_WORKFLOW_TOO_LARGE_MESSAGE =
    "The embedded workflow is too large to read (the limit is 50 MiB).";
inline constexpr std::string_view VIDEO_WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE =
    "The workflow is too large to embed in a video (the limit is 50 MiB).";
inline constexpr std::string_view VIDEO_METADATA_OVERSIZED_MESSAGE = "Video metadata is oversized";

// The comment text of a workflow (see the header). ValueError
// VIDEO_WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE above the limit.
std::string video_workflow_comment(const core::Json& workflow);

// The workflow a comment holds: nothing when it lacks the prefix; ValueError
// for damaged base64, zlib data, UTF-8 or JSON, and above the size limit.
std::optional<core::Json> workflow_from_video_comment(std::string_view comment);

// The workflow object in the comment of the video at `path`, as stored
// (private members and package references kept), or nothing when it carries
// none or a value that is not an object. ffprobe failures raise
// MediaProcessError; damaged comments ValueError.
std::optional<core::Json> read_video_comment_workflow(const std::filesystem::path& path,
                                                      const std::filesystem::path& ffprobe);

// Every format-level tag of the video at `path`, in ffprobe's order, as an
// object of texts (an empty object when it has none). ffprobe's answer is
// capped at MAX_EMBEDDED_WORKFLOW_BYTES characters, past which it is
// ValueError VIDEO_METADATA_OVERSIZED_MESSAGE; 30 s at most.
core::Json read_video_format_tags(const std::filesystem::path& path, const std::filesystem::path& ffprobe);

}  // namespace tessary::media
