// video_tool_report.hpp — whether the local video tools can be used.
//
// The capability report is the one answer the health route, run admission
// and the settings page read about ffmpeg and ffprobe. It is computed at most
// once per process (the first caller pays for it) and remembered, failures
// included, until `refresh_capability_report` forgets it after the user
// installed the tools:
//   {"available": true only when both tools were found and their releases
//    match, "ffmpeg", "ffprobe" (resolved paths), "version" (the ffmpeg
//    release), "matching_versions", and "error" "FFmpeg and FFprobe versions
//    do not match" when they differ}
// or, when a tool is missing or cannot be run,
//   {"available": false, "matching_versions": false, "error": <the reason>}.
// The report has no "status": this platform never reports "checking".
//
// `tool_version` runs "<tool> -version" through the media process owner
// (media_process.hpp). The child's output is capped and a child that hangs
// is killed after a time-out, so a broken tool cannot stall a request.
//
// Any thread may call these; the remembered report is guarded by one lock
// (two first callers may both compute it; the second answer wins, harmlessly).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "media/video_tool_lookup.hpp"

namespace tessary::media {

inline constexpr std::string_view VERSION_MISMATCH_MESSAGE = "FFmpeg and FFprobe versions do not match";
// Longest standard output kept from "<tool> -version".
inline constexpr std::size_t TOOL_VERSION_OUTPUT_LIMIT = 64 * 1024;
inline constexpr std::chrono::seconds TOOL_VERSION_TIMEOUT{30};

// The first line of "<tool> -version", trimmed. The answer is remembered per
// file (path, device, inode, size and modification time), so the render
// keys that include it cost no process, and a replaced tool is asked again. RuntimeError "<tool> -version
// failed with exit code N" (or "... was stopped by signal N" / "... did not
// finish in time"); OSError when the program cannot be started.
std::string tool_version(const std::filesystem::path& tool, std::chrono::milliseconds timeout = TOOL_VERSION_TIMEOUT);

// The word after the word "version", or the whole line when there is none.
std::string tool_release(std::string_view version_line);

// The report for tools found in `places`, computed now (see the header).
core::Json compute_capability_report(const ToolLookupPlaces& places = {});

// The remembered report of this process, computed on first use.
core::Json capability_report();
// Forgets the remembered report and computes it again.
core::Json refresh_capability_report();

}  // namespace tessary::media
