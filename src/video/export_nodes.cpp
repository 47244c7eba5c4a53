#include "video/export_nodes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/logging.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "exports/video_export_name.hpp"
#include "media/clip_render.hpp"
#include "media/video_tool_report.hpp"
#include "storage/storage_locations.hpp"
#include "video/internal/export_delivery.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"
#include "video/video_export.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view PASS_LOG_PREFIX = "kiv-video-pass-";

bool one_of(const std::string& value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

bool has_argument(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

exports::ExportSubject export_subject(const media::Clip& clip) {
  return exports::ExportSubject{
      .content_sha256 = clip.content_sha256(), .name = clip.name(), .width = clip.width(), .height = clip.height()};
}

ExportPlace export_place(executor::NodeContext& context, const media::Clip& clip, const Mapping& params,
                         bool compressed, bool overwrite) {
  const executor::RunServices& services = context.services();
  const fs::path folder = export_folder(context, param_text(params, "output_dir"));
  const core::Json workflow =
      services.workflow_graph && services.workflow_graph->is_object() ? *services.workflow_graph : core::Json::object();
  const Value& filename = param(params, "filename");
  const std::optional<std::string> pattern =
      filename.is_null() ? std::nullopt : std::optional<std::string>(param_text(params, "filename"));
  const std::string name =
      exports::video_export_filename(workflow, context.node_id(), export_subject(clip), pattern, compressed);
  return ExportPlace{.folder = folder, .requested = folder / name, .overwrite = overwrite};
}

bool is_nonempty_regular_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// Encodes through `writer` into a hidden temporary file of the export folder
// and publishes it through the run's gate as the export of `rendered`;
// returns the final path.
fs::path deliver(executor::NodeContext& context, const ExportPlace& place, const media::VideoArtifact& rendered,
                 const std::function<void(const fs::path& temporary)>& writer) {
  core::TemporaryFile temporary = export_temporary(place, ".mp4");
  temporary.fd.close();
  writer(temporary.path);
  if (!is_nonempty_regular_file(temporary.path)) throw RuntimeError("FFmpeg produced no video");
  return publish_export(context, place, temporary, rendered.content_sha256);
}

// Publishes a copy of the kept encode `encoded` of `rendered`, written
// through the temporary file's own descriptor and synced through it.
fs::path deliver_copy(executor::NodeContext& context, const ExportPlace& place, const media::VideoArtifact& rendered,
                      const fs::path& encoded) {
  core::TemporaryFile temporary = export_temporary(place, ".mp4");
  copy_into_export(encoded, temporary.fd.get());
  struct stat info {};
  if (::fstat(temporary.fd.get(), &info) != 0 || info.st_size == 0) throw RuntimeError("FFmpeg produced no video");
  return publish_export(context, place, temporary, rendered.content_sha256);
}

// The encode of `rendered` by `command` (the argument list writing the file
// it is given), kept in "<cache>/video/exports" under the digest of what
// decides its bytes: the render's content, ffmpeg's version and the
// arguments apart from the two file names. ffmpeg writes the same bytes for
// the same input and arguments, so a re-run of an unchanged export copies
// the file the earlier run encoded instead of encoding again. An entry
// appears whole or not at all (`atomic_render`), so a failed or cancelled
// encode leaves none.
fs::path encoded_export(executor::NodeContext& context, const fs::path& ffmpeg, const media::VideoArtifact& rendered,
                        const std::function<std::vector<std::string>(const fs::path& output)>& command) {
  const std::vector<std::string> arguments = command(fs::path());
  std::string identity = "kiv_video_export_v1";
  identity.push_back('\0');
  identity += rendered.content_sha256;
  identity.push_back('\0');
  identity += media::tool_version(ffmpeg);
  // The program's own path, the input's and the (empty) output's are left
  // out: neither changes what is written.
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    identity.push_back('\0');
    identity += arguments[i] == rendered.path.string() ? std::string("<rendered>") : arguments[i];
  }
  const fs::path entry = video_cache_folder(context, "exports") / (core::sha256_hex(identity) + ".mp4");
  if (!is_nonempty_regular_file(entry)) {
    media::atomic_render(
        entry, [&](const fs::path& temporary) { media::run_ffmpeg(command(temporary), cancel_check(context)); });
  }
  return entry;
}

std::string preset_of_effort(const std::string& effort) {
  if (effort == "fast") return "veryfast";
  if (effort == "best") return "slow";
  return "medium";
}

// The whole number before the "k" of a bit-rate text.
std::int64_t kilobits(const std::string& bitrate) {
  const std::string number = bitrate.substr(0, bitrate.find('k'));
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
    throw ValueError("invalid literal for int() with base 10: '" + number + "'");
  }
  return out;
}

// A value inside -x265-params: its separators and quotes escaped, so a
// folder name holding ":" or "=" stays one value.
std::string x265_param_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ':' || c == '=' || c == '\\' || c == '\'' || c == ',') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The pass statistics base: a fresh unique name in `folder`.
fs::path pass_log_base(const fs::path& folder) {
  fs::create_directories(folder);
  core::TemporaryFile probe = core::create_temporary_file(folder, PASS_LOG_PREFIX, "");
  probe.fd.close();
  return probe.path;  // removed when `probe` goes; the name stays unique to this run
}

// Removes every file of the base's folder whose name starts with the base's
// name. Never raises.
void remove_pass_logs(const fs::path& base) noexcept {
  if (base.empty()) return;
  try {
    const std::string stem = base.filename().string();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base.parent_path(), error)) {
      if (entry.path().filename().string().starts_with(stem)) core::remove_file_quietly(entry.path());
    }
  } catch (const std::exception& failure) {
    core::log_warning(std::string("video pass logs could not be removed: ") + failure.what());
  }
}

struct PassLogs {
  fs::path base;
  ~PassLogs() { remove_pass_logs(base); }
};

}  // namespace

// ---- Video Export ------------------------------------------------------------

ExportEncoding export_encoding(const Mapping& params) {
  ExportEncoding out;
  out.codec = param_text(params, "codec", "h264");
  if (!one_of(out.codec, {"h264", "hevc"})) throw ValueError("Video codec must be h264 or hevc");
  out.quality_crf = param_integer(params, "quality_crf", 18);
  if (out.quality_crf < 0 || out.quality_crf > 51) throw ValueError("Export quality CRF must be between 0 and 51");
  out.encoder_preset = param_text(params, "encoder_preset", "medium");
  if (!one_of(out.encoder_preset,
              {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"})) {
    throw ValueError("Video encoder preset is unsupported");
  }
  out.audio_bitrate = param_text(params, "audio_bitrate", "192k");
  if (!one_of(out.audio_bitrate, {"64k", "96k", "128k", "160k", "192k", "256k", "320k"})) {
    throw ValueError("Video audio bitrate is unsupported");
  }
  const std::string range = param_text(params, "dynamic_range", "match_source");
  if (!one_of(range, {"sdr", "match_source"})) throw ValueError("Video dynamic range must be match_source or sdr");
  out.sdr = range == "sdr";
  return out;
}

std::vector<std::string> video_export_command(const fs::path& ffmpeg, media::EncoderProfile profile,
                                              const ExportEncoding& encoding, const fs::path& rendered,
                                              const fs::path& output) {
  std::vector<std::string> command{
      ffmpeg.string(), "-hide_banner", "-loglevel", "error",         "-y", "-i", rendered.string(), "-map",
      "0:v:0",         "-map",         "0:a:0?",    "-map_metadata", "0"};
  const std::vector<std::string> encoder =
      media::video_encoding_args(profile, {.codec = encoding.codec,
                                           .quality = static_cast<double>(encoding.quality_crf),
                                           .preset = encoding.encoder_preset});
  append(command, encoder);
  if (encoding.codec == "hevc" && !has_argument(encoder, "-tag:v")) append(command, {"-tag:v", "hvc1"});
  if (encoding.sdr) {
    append(command, {"-vf", "format=yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                     "bt709", "-color_range", "tv"});
  }
  append(command, {"-c:a", "aac", "-b:a", encoding.audio_bitrate, "-movflags", "+faststart", output.string()});
  return command;
}

Value video_export_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "Video Export requires a video clip");
  if (!context.services().allow_side_effects) return clip_output(clip);
  const fs::path ffmpeg = context.tool("ffmpeg");
  const media::VideoArtifact rendered =
      media::render_clip(clip, video_cache_folder(context, "renders"), ffmpeg, cancel_check(context));
  const std::string on_existing = core::strip_text(param_text(params, "on_existing", "rename"));
  const ExportPlace place =
      export_place(context, clip, params, false, !(on_existing.empty() || on_existing == "rename"));
  const ExportEncoding encoding = export_encoding(params);
  const media::EncoderProfile profile = media::encoder_profile(ffmpeg);
  const fs::path encoded = encoded_export(context, ffmpeg, rendered, [&](const fs::path& output) {
    return video_export_command(ffmpeg, profile, encoding, rendered.path, output);
  });
  deliver_copy(context, place, rendered, encoded);
  return clip_output(clip);
}

// ---- Video Compress Export -----------------------------------------------------

std::string target_video_bitrate(double target_size_mb, const std::string& audio_bitrate, double duration_seconds) {
  const double target = std::max(1.0, target_size_mb);
  const auto audio = static_cast<double>(kilobits(audio_bitrate));
  const double total = target * 8192.0 / std::max(0.001, duration_seconds);
  const double video = std::max(100.0, std::floor(total - audio));
  return std::to_string(static_cast<std::int64_t>(video)) + "k";
}

CompressSettings compress_settings(const Mapping& params) {
  CompressSettings out;
  out.quality_mode = param_text(params, "mode", "target_size") == "quality";
  out.target_size_mb = std::max(1.0, param_number(params, "target_size_mb", 25.0));
  if (!std::isfinite(out.target_size_mb)) throw ValueError("Target size must be a finite number");
  out.quality_crf = param_integer(params, "quality_crf", 23);
  out.codec = param_text(params, "codec", "hevc") == "hevc" ? "hevc" : "h264";
  out.audio_bitrate = param_text(params, "audio_bitrate", "160k");
  out.preset = preset_of_effort(param_text(params, "effort", "balanced"));
  return out;
}

std::vector<std::vector<std::string>> compress_commands(const fs::path& ffmpeg, media::EncoderProfile profile,
                                                        const CompressSettings& settings, const fs::path& rendered,
                                                        double duration_seconds, const fs::path& pass_base,
                                                        const fs::path& output) {
  const std::vector<std::string> head{ffmpeg.string(),  "-hide_banner", "-loglevel", "error", "-y", "-i",
                                      rendered.string()};
  std::vector<std::string> common = head;
  append(common, {"-map", "0:v:0", "-map", "0:a:0?", "-c:a", "aac", "-b:a", settings.audio_bitrate, "-pix_fmt",
                  "yuv420p", "-movflags", "+faststart"});
  if (settings.quality_mode) {
    std::vector<std::string> command = common;
    append(command, media::video_encoding_args(profile, {.codec = settings.codec,
                                                         .quality = static_cast<double>(settings.quality_crf),
                                                         .preset = settings.preset}));
    command.push_back(output.string());
    return {command};
  }
  const std::string bitrate = target_video_bitrate(settings.target_size_mb, settings.audio_bitrate, duration_seconds);
  const std::vector<std::string> encoder =
      media::video_encoding_args(profile, {.codec = settings.codec, .preset = settings.preset, .bitrate = bitrate});
  if (profile != media::EncoderProfile::EXTERNAL) {
    std::vector<std::string> command = common;
    append(command, encoder);
    command.push_back(output.string());
    return {command};
  }
  const auto pass_args = [&](int pass) -> std::vector<std::string> {
    if (settings.codec == "hevc") {
      return {"-x265-params",
              "pass=" + std::to_string(pass) + ":stats=" + x265_param_value(pass_base.string() + ".log")};
    }
    return {"-pass", std::to_string(pass), "-passlogfile", pass_base.string()};
  };
  std::vector<std::string> first = head;
  append(first, {"-map", "0:v:0"});
  append(first, encoder);
  append(first, pass_args(1));
  append(first, {"-an", "-f", "null", "/dev/null"});
  std::vector<std::string> second = common;
  append(second, encoder);
  append(second, pass_args(2));
  second.push_back(output.string());
  return {first, second};
}

Value video_compress_export_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "Compress Export requires a video clip");
  if (!context.services().allow_side_effects) return clip_output(clip);
  const fs::path ffmpeg = context.tool("ffmpeg");
  const media::VideoArtifact rendered =
      media::render_clip(clip, video_cache_folder(context, "renders"), ffmpeg, cancel_check(context));
  const ExportPlace place =
      export_place(context, clip, params, true, core::strip_text(param_text(params, "on_existing")) == "overwrite");
  const CompressSettings settings = compress_settings(params);
  const media::EncoderProfile profile = media::encoder_profile(ffmpeg);
  const bool two_pass = !settings.quality_mode && profile == media::EncoderProfile::EXTERNAL;
  deliver(context, place, rendered, [&](const fs::path& temporary) {
    PassLogs logs;
    if (two_pass) logs.base = pass_log_base(context.services().work_dir);
    const auto commands = compress_commands(ffmpeg, profile, settings, rendered.path,
                                            seconds_float(clip.duration_seconds()), logs.base, temporary);
    for (const auto& command : commands) {
      context.check_cancelled();
      media::run_ffmpeg(command, cancel_check(context));
    }
  });
  return clip_output(clip);
}

namespace {

const std::array<VideoNodeType, 2> EXPORT_NODE_TYPES{{
    {"video_export",
     [](const SpeechToText&) {
       return NodeBuilder("video_export", "Video Export", "Video")
           .help(
               "Render a controlled delivery MP4 with codec, quality, colour range, encoder, and audio settings. "
               "Exports are never cache-purged.")
           .not_cacheable()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::path("output_dir", "Output folder", "")
                        .help("Blank uses Settings → Default output folder.")
                        .accept("folder/"),
                    Param::text("filename", "Filename", "{workflow}_{node}_{model}_{quality}_{hash8}.mp4")
                        .help("Uses workflow, node, model, quality and hash. {name} keeps the clip name. MP4 is "
                              "added when omitted."),
                    Param::select("on_existing", "If the file already exists", "rename", {"rename", "overwrite"})
                        .help("Rename adds an incrementing suffix so existing exports are preserved. Overwrite "
                              "replaces the existing file."),
                    Param::select("codec", "Video codec", "h264", {"h264", "hevc"})
                        .help("H.264 is the most compatible. HEVC makes smaller files at similar quality and uses "
                              "the Apple-compatible hvc1 tag."),
                    Param::select("dynamic_range", "Dynamic range", "match_source", {"match_source", "sdr"})
                        .help("Match source retains available colour-range metadata. SDR writes a standard Rec.709 "
                              "8-bit file."),
                    Param::integer("quality_crf", "Quality", 18)
                        .range(0, 51)
                        .step(1)
                        .help("Lower values preserve more detail and create larger files. The bundled computer "
                              "encoder uses a mapped quality scale, not CRF, and does not support lossless export "
                              "at 0. Use 1 or higher.")
                        .slider(),
                    Param::select("encoder_preset", "Encoder preset", "medium",
                                  {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower",
                                   "veryslow"})
                        .help("Controls encoding time and compression efficiency, not the selected visual quality. "
                              "The bundled computer encoder groups fast presets for speed and medium or slower "
                              "presets for quality; external encoders use each preset."),
                    Param::select("audio_bitrate", "Audio bitrate", "192k",
                                  {"64k", "96k", "128k", "160k", "192k", "256k", "320k"})})
           .handler(video_export_handler)
           .build();
     }},
    {"video_compress_export",
     [](const SpeechToText&) {
       return NodeBuilder("video_compress_export", "Video Compress Export", "Video")
           .help(
               "Export by visual quality or approximate target file size. External encoders use two passes; the "
               "bundled computer encoder uses Apple's bitrate control.")
           .not_cacheable()
           .manual_only()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::text("output_dir", "Output folder", "").help("Blank uses Settings → Default output folder."),
                    Param::text("filename", "Filename", "{workflow}_{node}_{model}_{quality}_{hash8}_compressed.mp4"),
                    Param::select("mode", "Compression mode", "target_size", {"target_size", "quality"}),
                    Param::number("target_size_mb", "Target size (MB)", 25.0)
                        .range(1.0, 100000.0)
                        .help("Approximate target, not a guaranteed maximum. Apple's encoder uses bitrate control."),
                    Param::integer("quality_crf", "Quality", 23)
                        .range(0, 51)
                        .help("Lower is higher quality. Bundled computer encoding maps this scale and requires 1 or "
                              "higher; 0 lossless is unsupported."),
                    Param::select("codec", "Video codec", "hevc", {"h264", "hevc"}),
                    Param::select("audio_bitrate", "Audio bitrate", "160k",
                                  {"64k", "96k", "128k", "160k", "192k", "256k", "320k"}),
                    Param::select("effort", "Compression effort", "balanced", {"fast", "balanced", "best"}),
                    Param::select("on_existing", "If the file already exists", "rename", {"rename", "overwrite"})})
           .handler(video_compress_export_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> export_node_types() { return EXPORT_NODE_TYPES; }

}  // namespace tessary::video
