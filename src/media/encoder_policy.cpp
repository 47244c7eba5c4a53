#include "media/encoder_policy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"

namespace tessary::media {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view INVALID_MANIFEST =
    "The bundled video tool profile is invalid. Rebuild or reinstall the video tools.";

bool is_fast_preset(std::string_view preset) {
  return preset == "ultrafast" || preset == "superfast" || preset == "veryfast" || preset == "faster" ||
         preset == "fast";
}

// A quality as ffmpeg reads it: whole numbers without a point.
std::string quality_text(double quality) {
  if (quality == std::floor(quality) && std::fabs(quality) < 1e15) {
    return std::to_string(static_cast<long long>(quality));
  }
  return core::shortest_text(quality);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string translate_eq(std::string_view arguments) {
  double brightness = 0;
  double contrast = 1;
  double saturation = 1;
  for (std::string_view pair : split(arguments, ':')) {
    const auto equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (equals == std::string_view::npos || (key != "contrast" && key != "brightness" && key != "saturation")) {
      throw ValueError("This saved video colour adjustment is unsupported by the bundled tools");
    }
    const std::optional<double> value = core::float_from_text(pair.substr(equals + 1));
    if (!value || !std::isfinite(*value)) throw ValueError("Invalid video colour adjustment");
    (key == "contrast" ? contrast : key == "brightness" ? brightness : saturation) = *value;
  }
  const std::string c = core::shortest_text(contrast);
  const std::string b = core::shortest_text(brightness);
  const std::string s = core::shortest_text(saturation);
  return "lutyuv=y='clip((val-128)*" + c + "+128+" + b + "*255,0,255)':u='clip((val-128)*" + s +
         "+128,0,255)':v='clip((val-128)*" + s + "+128,0,255)'";
}

}  // namespace

std::string_view encoder_profile_name(EncoderProfile profile) noexcept {
  switch (profile) {
    case EncoderProfile::VIDEOTOOLBOX: return "videotoolbox";
    case EncoderProfile::MEDIAFOUNDATION: return "mediafoundation";
    case EncoderProfile::EXTERNAL: break;
  }
  return "external";
}

EncoderProfile profile_from_manifest(const Json& manifest, HostPlatform platform) {
  if (!manifest.is_object()) throw ValueError("The bundled video tool profile must be an object");
  const auto text_member = [&](const char* key) -> std::optional<std::string> {
    const auto found = manifest.find(key);
    if (found == manifest.end()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : std::string("\x01");  // present but no text
  };
  const auto encoder = text_member("encoder");
  const auto target = text_member("platform");
  if (encoder == "videotoolbox" && (!target || target == "darwin") && platform == HostPlatform::MACOS) {
    return EncoderProfile::VIDEOTOOLBOX;
  }
  if (encoder == "mediafoundation" && target == "windows-x64" && platform == HostPlatform::WINDOWS) {
    return EncoderProfile::MEDIAFOUNDATION;
  }
  throw ValueError("The bundled video tool profile is unsupported on this platform");
}

EncoderProfile encoder_profile(const fs::path& tool, HostPlatform platform) {
  std::error_code error;
  fs::path resolved = fs::canonical(tool, error);
  if (error) resolved = fs::absolute(tool);
  const fs::path manifest = resolved.parent_path() / std::string(ENCODER_MANIFEST_NAME);
  struct stat link_info {};
  if (::lstat(manifest.c_str(), &link_info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EncoderProfile::EXTERNAL;
    throw ValueError(std::string(INVALID_MANIFEST));
  }
  struct stat info {};
  if (::stat(manifest.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > ENCODER_MANIFEST_LIMIT) {
    throw ValueError(std::string(INVALID_MANIFEST));
  }
  std::ifstream in(manifest, std::ios::binary);
  std::string bytes;
  bytes.resize(ENCODER_MANIFEST_LIMIT + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw ValueError(std::string(INVALID_MANIFEST));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The file may have grown since it was examined.
  if (bytes.size() > ENCODER_MANIFEST_LIMIT) throw ValueError(std::string(INVALID_MANIFEST));
  Json parsed;
  try {
    parsed = core::parse_json(bytes);
  } catch (const Error&) {
    throw ValueError(std::string(INVALID_MANIFEST));
  }
  return profile_from_manifest(parsed, platform);
}

bool uses_apple_encoder(const fs::path& tool) { return encoder_profile(tool) == EncoderProfile::VIDEOTOOLBOX; }

bool uses_single_pass_encoder(const fs::path& tool) { return encoder_profile(tool) != EncoderProfile::EXTERNAL; }

core::Mapping encoder_cache_fields(EncoderProfile profile) {
  core::Mapping fields;
  fields.set("apple_encoder", core::Value(profile == EncoderProfile::VIDEOTOOLBOX));
  if (profile == EncoderProfile::MEDIAFOUNDATION) {
    fields.set("encoder_profile", core::Value(std::string("windows-mediafoundation-v1")));
  }
  return fields;
}

core::Mapping encoder_cache_fields(const fs::path& tool) { return encoder_cache_fields(encoder_profile(tool)); }

std::vector<std::string> video_encoding_args(EncoderProfile profile, const EncodingRequest& request) {
  if (request.codec != "h264" && request.codec != "hevc") throw ValueError("Video codec must be h264 or hevc");
  if (!(request.quality >= 0 && request.quality <= 51)) throw ValueError("Video quality must be between 0 and 51");
  const bool hevc = request.codec == "hevc";
  std::vector<std::string> args;
  switch (profile) {
    case EncoderProfile::EXTERNAL:
      args = {"-c:v", hevc ? "libx265" : "libx264", "-preset", request.preset};
      if (request.bitrate) {
        args.insert(args.end(), {"-b:v", *request.bitrate});
      } else {
        args.insert(args.end(), {"-crf", quality_text(request.quality)});
      }
      return args;
    case EncoderProfile::VIDEOTOOLBOX:
      if (request.quality == 0 && !request.bitrate) {
        throw ValueError(
            "Lossless H.264/HEVC export is not supported by the bundled Apple encoder. Choose a quality value of 1 "
            "or higher.");
      }
      args = {"-c:v",        request.codec + "_videotoolbox",           "-allow_sw", "1",
              "-prio_speed", is_fast_preset(request.preset) ? "1" : "0"};
      if (request.bitrate) {
        args.insert(args.end(), {"-b:v", *request.bitrate});
      } else {
        args.insert(args.end(), {"-q:v", quality_text(100 - request.quality)});
      }
      break;
    case EncoderProfile::MEDIAFOUNDATION: {
      if (request.quality == 0 && !request.bitrate) {
        throw ValueError(
            "Lossless H.264/HEVC export is not supported by the bundled Windows encoder. Choose a quality value of 1 "
            "or higher.");
      }
      if (request.quality != std::floor(request.quality)) {
        throw ValueError("Windows video quality must be a whole number");
      }
      std::string effort;
      if (is_fast_preset(request.preset)) {
        effort = "0";
      } else if (request.preset == "medium") {
        effort = "50";
      } else if (request.preset == "slow" || request.preset == "slower" || request.preset == "veryslow") {
        effort = "100";
      } else {
        throw ValueError("Video encoder preset is unsupported");
      }
      args = {"-c:v", request.codec + "_mf", "-hw_encoding", "0", "-compression_level", effort};
      if (request.bitrate) {
        args.insert(args.end(), {"-rate_control", "cbr", "-b:v", *request.bitrate});
      } else {
        args.insert(args.end(), {"-rate_control", "quality", "-quality", quality_text(100 - request.quality)});
      }
      break;
    }
  }
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  return args;
}

std::vector<std::string> video_encoding_args(const fs::path& tool, const EncodingRequest& request) {
  return video_encoding_args(encoder_profile(tool), request);
}

std::vector<std::string> compatible_filters(EncoderProfile profile, const std::vector<std::string>& filters) {
  if (profile == EncoderProfile::EXTERNAL) return filters;
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (const std::string& filter : filters) {
    out.push_back(filter.starts_with("eq=") ? translate_eq(std::string_view(filter).substr(3)) : filter);
  }
  return out;
}

std::vector<std::string> compatible_filters(const fs::path& tool, const std::vector<std::string>& filters) {
  return compatible_filters(encoder_profile(tool), filters);
}

std::string encoding_failure_message(const std::vector<std::string>& command, std::string_view error_text) {
  const std::string trimmed = core::strip_text(error_text);
  const auto newline = trimmed.rfind('\n');
  std::string message = newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
  if (message.empty()) message = "FFmpeg failed";
  std::string encoder;
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] == "-c:v") {
      encoder = command[i + 1];
      break;
    }
  }
  if (encoder != "h264_mf" && encoder != "hevc_mf") return message;
  bool missing = false;
  for (std::string_view line : split(error_text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto close = line.find(']');
    if (close == std::string_view::npos) continue;
    const std::string_view head = line.substr(0, close);
    if (head != "[" + encoder && !head.starts_with("[" + encoder + " @ ")) continue;
    const std::string rest = core::ascii_lower(core::strip_text(line.substr(close + 1)));
    if (rest == "could not find any mft for the given media type" || rest == "could not create mft") {
      missing = true;
      break;
    }
  }
  if (!missing) return message;
  if (encoder == "hevc_mf") {
    return "HEVC encoding is unavailable on this Windows system. Choose H.264 or configure another video encoder. " +
           message;
  }
  return "H.264 encoding is unavailable on this Windows system. Configure another video encoder. " + message;
}

bool encodable_frame_size(std::int64_t width, std::int64_t height) noexcept {
  constexpr std::int64_t LIMIT = 2147483647 / 8;
  return width > 0 && height > 0 && width < LIMIT && height < LIMIT && (width + 128) * (height + 128) < LIMIT;
}

}  // namespace tessary::media
