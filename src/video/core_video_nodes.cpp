#include "video/core_video_nodes.hpp"

#include <array>
#include <span>

#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "media/clip_render.hpp"
#include "media/file_digest_memory.hpp"
#include "media/media_probe.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view VIDEO_UNAVAILABLE = "The saved video is unavailable.";

Value text(std::string value) { return Value(std::move(value)); }

// A parameter's text as an exact decimal: 0.1 is one tenth exactly.
core::Rational exact_seconds(const Value& value, std::string_view label) {
  const std::string form = value.is_text() ? value.as_text() : core::text_form(value);
  const auto exact = media::exact_decimal(core::strip_text(form));
  if (!exact) throw ValueError(std::string(label) + " must be a number of seconds, such as 1.5");
  return *exact;
}

// The WAV of the source's first audio stream, written once per content.
fs::path extracted_audio(executor::NodeContext& context, const media::MediaSource& source) {
  const fs::path folder = video_cache_folder(context, "audio-inputs");
  fs::create_directories(folder);
  const fs::path wav = folder / (source.content_sha256() + ".wav");
  if (core::entry_exists(wav)) return wav;
  const fs::path ffmpeg = context.tool("ffmpeg");
  media::atomic_render(wav, [&](const fs::path& temporary) {
    media::run_ffmpeg(
        {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y", "-i", source.path().string(), "-map",
         "0:" + std::to_string(*source.audio_stream_index()), "-vn", "-c:a", "pcm_s16le", temporary.string()},
        cancel_check(context));
  });
  return wav;
}

}  // namespace

Value video_input_handler(executor::NodeContext& context, const Mapping& params, const Mapping&) {
  const std::string path = core::strip_text(param_text(params, "path"));
  if (path.empty()) throw ValueError("Video Input requires a file path");
  const fs::path resolved = core::resolve_existing_path(core::expand_user(fs::path(path)));
  const media::MediaSource source = media::probe_source(resolved, context.tool("ffprobe"), cancel_check(context));
  std::string source_kind = param_text(params, "source_kind", "linked");
  if (core::strip_text(source_kind).empty()) source_kind = "linked";
  Mapping input;
  input.set("kind", text("linked"));
  input.set("original_path", text(source.path().string()));
  input.set("source_kind", text(source_kind));
  Mapping meta;
  meta.set("input", Value(std::move(input)));
  const media::Clip clip = media::source_clip(source, source.path().stem().string(), core::FrozenDict(meta));
  core::List audio;
  if (source.has_audio()) audio.push_back(Value(core::Path{extracted_audio(context, source).string()}));
  Mapping out;
  out.set("video", clip_output(clip));
  out.set("audio", Value(std::move(audio)));
  return Value(std::move(out));
}

std::vector<fs::path> session_video_roots(const storage::TessaryPaths& paths) {
  return {paths.previews / "video", paths.cache / "video", paths.portable_assets};
}

Value session_video_handler(executor::NodeContext& context, const Mapping& params,
                            const std::function<bool(const fs::path&)>& authorized) {
  const Value& result = param(params, "result");
  const Value* named = core::mapping_entry(result, "path");
  const std::string path = named != nullptr && named->is_text() ? named->as_text() : std::string();
  if (!core::is_mapping_value(result) || core::strip_text(path).empty()) {
    throw ValueError(std::string(VIDEO_UNAVAILABLE));
  }
  const fs::path resolved = core::resolve_existing_path(core::expand_user(fs::path(path)));
  // A saved descriptor is data from a document: it may name any file. Only
  // the profile's own video stores and what the source trust approves open.
  bool trusted = false;
  for (const fs::path& root : session_video_roots(context.services().paths)) {
    std::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (!error && core::is_path_strictly_within(resolved, real_root)) trusted = true;
  }
  if (!trusted && !(authorized && authorized(resolved))) throw ValueError(std::string(VIDEO_UNAVAILABLE));
  const media::MediaSource source = media::probe_source(resolved, context.tool("ffprobe"), cancel_check(context));
  const Value* name_value = core::mapping_entry(result, "name");
  const std::string name = name_value != nullptr && name_value->is_text() ? name_value->as_text() : std::string();
  Mapping input;
  input.set("kind", text("generated"));
  input.set("original_path", text(source.path().string()));
  Mapping meta;
  meta.set("input", Value(std::move(input)));
  return clip_output(
      media::source_clip(source, name.empty() ? source.path().stem().string() : name, core::FrozenDict(meta)));
}

Value video_trim_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "Video Trim requires a video clip");
  const core::Rational start = exact_seconds(
      param(params, "in_seconds").is_null() ? Value(std::int64_t{0}) : param(params, "in_seconds"), "Video Trim's In");
  const Value& out_value = param(params, "out_seconds");
  const bool open_end = out_value.is_null() || (out_value.is_text() && core::strip_text(out_value.as_text()).empty());
  const core::Rational end = open_end ? clip.duration_seconds() : exact_seconds(out_value, "Video Trim's Out");
  const media::Clip trimmed = media::trim_clip(clip, start, end);

  // The tick-exact times used, relative to the input clip.
  const auto& before = std::get<media::SourcePlan>(clip.plan()).segments().front();
  const auto& after = std::get<media::SourcePlan>(trimmed.plan()).segments().front();
  const core::Rational& time_base = after.source().video_time_base();
  Mapping trim_ui;
  trim_ui.set("source_duration_seconds", Value(seconds_float(clip.duration_seconds())));
  trim_ui.set("in_seconds", Value(seconds_float((after.start_ticks() - before.start_ticks()) * time_base)));
  trim_ui.set("out_seconds", Value(seconds_float((after.end_ticks() - before.start_ticks()) * time_base)));
  return clip_output(with_metadata(trimmed, metadata_with(trimmed.meta(), "trim_ui", Value(std::move(trim_ui)))));
}

Value video_concat_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  std::vector<media::Clip> clips;
  if (const Value* packet = inputs.find("video")) {
    if (media::is_clip_value(*packet)) {
      clips.push_back(media::Clip::from_value(*packet));
    } else if (const auto* items = core::list_items(*packet)) {
      for (const Value& item : *items) {
        if (media::is_clip_value(item)) {
          clips.push_back(media::Clip::from_value(item));
        } else if (const auto* nested = core::list_items(item)) {
          for (const Value& clip : *nested) {
            if (!media::is_clip_value(clip)) throw TypeError("Video Concat requires video clips");
            clips.push_back(media::Clip::from_value(clip));
          }
        } else {
          throw TypeError("Video Concat requires video clips");
        }
      }
    }
  }
  std::string name = param_text(params, "name", "joined");
  if (name.empty()) name = "joined";
  return clip_output(media::concat_clips(clips, name));
}

Value video_preview_handler(executor::NodeContext& context, const Mapping&, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "Video Preview requires a video clip");
  const media::VideoArtifact artifact = media::render_clip(clip, context.services().paths.previews / "video",
                                                           context.tool("ffmpeg"), cancel_check(context));
  Mapping preview;
  preview.set("path", text(artifact.path.string()));
  preview.set("content_sha256", text(artifact.content_sha256));
  preview.set("duration_seconds", Value(seconds_float(artifact.duration_seconds)));
  return clip_output(with_metadata(clip, metadata_with(clip.meta(), "preview", Value(std::move(preview)))));
}

namespace {

// The SHA-256 of the file Video Input links, so a changed file is a new
// result; nothing for a blank path.
std::vector<std::string> linked_video_digests(const Mapping& params, const Mapping&) {
  const std::string path = core::strip_text(param_text(params, "path"));
  if (path.empty()) return {};
  const fs::path expanded = core::expand_user(fs::path(path));
  if (!expanded.is_absolute()) throw ValueError("File paths must be absolute: " + path);
  return {media::remembered_file_digest(core::resolve_existing_path(expanded)).sha256};
}

const std::array<VideoNodeType, 4> CORE_VIDEO_NODE_TYPES{{
    {"video_input",
     [](const SpeechToText&) {
       return NodeBuilder("video_input", "Video Input", "Video")
           .version("2")
           .help("Link a video from disk and expose its video and optional audio streams.")
           .reactive()
           .outputs({Port("video", PortType::VIDEO, "Video"), Port("audio", PortType::AUDIO, "Audio").many()})
           .params(
               {Param::path("path", "File").required().help("A linked video source read in place.").accept("video/*"),
                Param::text("source_kind", "Source Kind", "linked").hidden()})
           .set(&NodeFields::asset_hasher, linked_video_digests)
           .handler(video_input_handler)
           .build();
     }},
    {"video_preview",
     [](const SpeechToText&) {
       return NodeBuilder("video_preview", "Video Preview", "Video")
           .help("Render a cached browser preview while preserving the exact clip plan.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .handler(video_preview_handler)
           .build();
     }},
    {"video_trim",
     [](const SpeechToText&) {
       return NodeBuilder("video_trim", "Video Trim", "Video")
           .help("Set a non-destructive exact-time range on each incoming clip.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("in_seconds", "In", 0.0).min(0.0).step(0.001).help("Exact source time in seconds."),
                    Param::text("out_seconds", "Out", "")
                        .help("Exact source time in seconds. Blank keeps the current end."),
                    Param::boolean("loop_play", "Loop Play", true)
                        .help("Restart playback automatically at the end of the trimmed range.")})
           .handler(video_trim_handler)
           .build();
     }},
    {"video_concat",
     [](const SpeechToText&) {
       return NodeBuilder("video_concat", "Video Concat", "Video")
           .behavior(Behavior::REDUCE)
           .help("Join clips in connected order without changing the originals.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Videos").many().accepts_many().collect_many()})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::text("name", "Name", "joined")})
           .handler(video_concat_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> core_video_node_types() { return CORE_VIDEO_NODE_TYPES; }

graph::NodeDefinitionPtr session_video_definition() {
  return NodeBuilder("session_video", "Session Video", "Video")
      .help("A generated video already stored by this Kiv session.")
      .not_cacheable()
      .outputs({Port("video", PortType::VIDEO, "Video")})
      .params({Param::json("result", "Cached result", core::Mapping())})
      .handler([](executor::NodeContext& context, const Mapping& params, const Mapping&) {
        return session_video_handler(context, params, context.services().source_authorized);
      })
      .build();
}

}  // namespace tessary::video
