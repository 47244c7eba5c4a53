// encoder_policy.hpp — which video encoder an ffmpeg build is driven with.
//
// The application runs either an ffmpeg the user installed (expected to offer
// the x264 and x265 software encoders) or a packaged build that encodes only
// with the platform's encoders (VideoToolbox on macOS, Media Foundation on
// Windows) and lacks the `eq` colour filter. A packaged build carries the
// manifest "kiv-lgpl.json" beside its executable; without it the build is
// "external". The profile decides the encoder arguments of every ffmpeg
// command, the filter texts that build can run, the encoder fields of every
// render key, and how a failed encode is explained.
//
// On this platform a packaged manifest is always refused ("The bundled video
// tool profile is unsupported on this platform"): the packaged builds are
// made for macOS and Windows. The rules for those builds are still the pure
// functions below, taking the profile as a value.
//
// The manifest is read anew on every call (it is at most 64 KiB). Pure apart
// from that read; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::media {

inline constexpr std::string_view ENCODER_MANIFEST_NAME = "kiv-lgpl.json";
inline constexpr std::size_t ENCODER_MANIFEST_LIMIT = 65'536;

enum class EncoderProfile {
  EXTERNAL,         // "external": no manifest; libx264 / libx265 with CRF
  VIDEOTOOLBOX,     // "videotoolbox": the packaged macOS build
  MEDIAFOUNDATION,  // "mediafoundation": the packaged Windows build
};
std::string_view encoder_profile_name(EncoderProfile profile) noexcept;

// The operating system a manifest is judged for.
enum class HostPlatform {
  LINUX,
  MACOS,
  WINDOWS,
};
inline constexpr HostPlatform THIS_HOST_PLATFORM = HostPlatform::LINUX;

// The profile a manifest's parsed JSON names on `platform`. ValueError "The
// bundled video tool profile must be an object" / "... is unsupported on
// this platform".
EncoderProfile profile_from_manifest(const core::Json& manifest, HostPlatform platform);

// The profile of the ffmpeg at `tool`, from the manifest beside its resolved
// file. ValueError "The bundled video tool profile is invalid. Rebuild or
// reinstall the video tools." for a manifest that is not a regular file of at
// most 64 KiB of UTF-8 JSON, and the errors of `profile_from_manifest`.
EncoderProfile encoder_profile(const std::filesystem::path& tool, HostPlatform platform = THIS_HOST_PLATFORM);
bool uses_apple_encoder(const std::filesystem::path& tool);
bool uses_single_pass_encoder(const std::filesystem::path& tool);

// The fields every render key carries: {"apple_encoder": bool} and, for the
// Windows build, "encoder_profile": "windows-mediafoundation-v1".
core::Mapping encoder_cache_fields(EncoderProfile profile);
core::Mapping encoder_cache_fields(const std::filesystem::path& tool);

struct EncodingRequest {
  std::string codec = "h264";  // "h264" or "hevc"
  double quality = 18;         // CRF scale, 0 (best) to 51
  std::string preset = "veryfast";
  std::optional<std::string> bitrate = std::nullopt;  // ffmpeg bit-rate text ("2500k")
};

// The arguments that select and configure the video encoder. ValueError
// "Video codec must be h264 or hevc", "Video quality must be between 0 and
// 51" and the packaged builds' own refusals.
std::vector<std::string> video_encoding_args(EncoderProfile profile, const EncodingRequest& request = {});
std::vector<std::string> video_encoding_args(const std::filesystem::path& tool, const EncodingRequest& request = {});

// The filters as the build can run them: unchanged for an outside build; for
// a packaged one every "eq=" filter rewritten as the equivalent "lutyuv=".
// ValueError "This saved video colour adjustment is unsupported by the
// bundled tools" / "Invalid video colour adjustment".
std::vector<std::string> compatible_filters(EncoderProfile profile, const std::vector<std::string>& filters);
std::vector<std::string> compatible_filters(const std::filesystem::path& tool, const std::vector<std::string>& filters);

// The user-facing message of a failed ffmpeg command: ffmpeg's last error
// line ("FFmpeg failed" when it wrote none), explained when the Windows
// encoder is missing.
std::string encoding_failure_message(const std::vector<std::string>& command, std::string_view error_text);

// Whether ffmpeg holds a frame of `width` x `height` at all: its image code
// refuses one whose size with a 128-pixel margin, (width + 128) x (height +
// 128), reaches 2^31 / 8, whatever the encoder. A node that sets a frame
// size checks it, so the user reads which size is too large instead of
// ffmpeg's "Error initializing output stream".
bool encodable_frame_size(std::int64_t width, std::int64_t height) noexcept;

}  // namespace tessary::media
