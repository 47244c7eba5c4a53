// video_container.hpp — telling an MP4 file from a QuickTime one by its
// first box.
//
// Both containers begin with an "ftyp" box whose major brand follows at byte
// 8; "qt  " is QuickTime, every other brand is served as MP4. A file without
// that box is neither, whatever its name says; the video nodes also read
// other containers (AVI, Matroska …), named by ffprobe's format name, which
// also tells a still picture from a video. Reads 12 bytes; any thread may
// call it.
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

// The media type of a video the video nodes read: MP4 and QuickTime as
// `sniff_video_content_type` tells them apart; any other container by the
// format name ffprobe gave it ("avi" is "video/x-msvideo"), and
// "application/octet-stream" for a format without a registered type.
std::string video_content_type(const std::filesystem::path& path, std::string_view container_format);

// Whether ffprobe's format name is one of its still-image readers: "image2"
// (a picture file read by its name) and the "<codec>_pipe" readers it picks
// by content ("jpeg_pipe", "png_pipe", "webp_pipe" …). ffprobe reports such a
// picture as a one-frame video stream; a picture is still no video.
bool is_still_image_format(std::string_view container_format) noexcept;

}  // namespace tessary::media
