// video_container.hpp — telling an MP4 file from a QuickTime one by its
// first box.
//
// Both containers begin with an "ftyp" box whose major brand follows at byte
// 8; "qt  " is QuickTime, every other brand is served as MP4. A file without
// that box is neither, whatever its name says. Reads 12 bytes; any thread
// may call it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::media {

inline constexpr std::string_view VIDEO_CONTAINER_MESSAGE = "The video container is not MP4 or QuickTime.";

// "video/quicktime" or "video/mp4"; ValueError VIDEO_CONTAINER_MESSAGE for a
// file shorter than 12 bytes or without "ftyp" at byte 4; the system's error
// when the file cannot be read.
std::string sniff_video_content_type(const std::filesystem::path& path);

}  // namespace tessary::media
