// video_tool_lookup.hpp — finding the ffmpeg and ffprobe executables.
//
// All local video work runs through two outside programs, ffmpeg and
// ffprobe. Every caller finds them the same way, first match wins:
//   1. a configured path, when the caller gives a non-blank one ("~"
//      expanded);
//   2. the folder named by KIV_FFMPEG_DIR (trimmed, "~" expanded);
//   3. "bin/" and then "ffmpeg/" under the application's tool root (the
//      packaged resource folder, or the source tree in a development build);
//   4. the absolute folders of the search path (PATH), in order; empty and
//      relative entries (the working folder) are passed over.
// A candidate qualifies when it resolves (links followed) to an existing,
// executable regular file; its resolved path is the answer. When none
// does, the lookup raises a RuntimeError that names the tool and says how to
// install it.
//
// The executor looks ffmpeg up before it renders the clips of the two
// provider video nodes whose reviewed plans hash rendered video, so a
// missing tool fails that item before anything else happens.
//
// Pure apart from reading the environment and the file system; any thread
// may call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::media {

// The sentence that follows "{name} is unavailable. This local video tool
// requires FFmpeg and FFprobe. " in the lookup's error.
extern const std::string_view FFMPEG_INSTALL_INSTRUCTIONS;

// Where the lookup searches; every member absent means the running process's
// own (KIV_FFMPEG_DIR, the resource root, PATH).
struct ToolLookupPlaces {
  std::optional<std::string> ffmpeg_dir = std::nullopt;  // the KIV_FFMPEG_DIR value; empty text: unset
  std::optional<std::filesystem::path> tool_root = std::nullopt;
  std::optional<std::string> search_path = std::nullopt;  // the PATH value
};

// The path of the tool named `name` ("ffmpeg" or "ffprobe"), see the header
// comment. RuntimeError "{name} is unavailable. This local video tool
// requires FFmpeg and FFprobe. {instructions}" when no candidate qualifies.
std::filesystem::path resolve_tool(std::string_view name, std::string_view configured_path = {},
                                   const ToolLookupPlaces& places = {});

}  // namespace tessary::media
