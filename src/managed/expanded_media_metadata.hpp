// expanded_media_metadata.hpp — the facts of a prepared audio or video file,
// read from its bytes.
//
// A managed generation with expanded media inputs is priced from the
// duration of its WAV files and the picture size, frame count and duration of
// its MP4/QuickTime files. These parsers read those facts from the container
// structure alone (nothing is decoded), accept only the narrow forms the
// local normalisation writes (PCM or float WAV; one H.264 "avc1" video track,
// not fragmented) and round the way the account service does, so both sides
// price the same bytes alike.
//
// They are written for hostile input: every integer is read explicitly in
// its byte order, a declared size is compared with the bytes that remain
// (never added to a position first, so sizes near 2^64 cannot wrap), and
// every loop is bounded (10,000 boxes per list, 10,000 samples, 10,000 table
// entries). Every refusal is ValueError EXPANDED_MEDIA_INVALID. Pure
// functions; any thread may call them.
#pragma once

#include <string_view>

#include "core/json_text.hpp"

namespace tessary::managed {

inline constexpr std::string_view EXPANDED_MEDIA_INVALID = "The prepared reference media is invalid.";
// The largest WAV and MP4 files the parsers read.
inline constexpr std::size_t EXPANDED_AUDIO_MAX_BYTES = 15'000'000;
inline constexpr std::size_t EXPANDED_VIDEO_MAX_BYTES = 16'777'216;

// {"duration_milliseconds": "<whole milliseconds, rounded up>"} of a WAV file
// ("audio/wav" or "audio/x-wav").
core::Json expanded_audio_metadata(std::string_view bytes, std::string_view content_type = "audio/wav");

// {"width", "height", "frame_count", "duration_milliseconds"} of the video
// track of an MP4 or QuickTime file ("video/mp4" or "video/quicktime").
core::Json expanded_video_metadata(std::string_view bytes, std::string_view content_type = "video/mp4");

}  // namespace tessary::managed
