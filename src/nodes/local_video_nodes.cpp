#include "nodes/local_video_nodes.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "models/transcription.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/source_paths.hpp"
#include "video/colour_nodes.hpp"
#include "video/core_video_nodes.hpp"
#include "video/edit_nodes.hpp"
#include "video/export_nodes.hpp"
#include "video/interchange.hpp"
#include "video/overlay_nodes.hpp"
#include "video/reframe_nodes.hpp"
#include "video/scene_nodes.hpp"
#include "video/silence_nodes.hpp"
#include "video/subtitle_nodes.hpp"

namespace tessary::nodes {

namespace {

// The declaration with its handler.
graph::NodeDefinitionPtr with_handler(NodeBuilder& declaration, graph::NodeHandler handler) {
  return declaration.handler(std::move(handler)).build();
}

// The handler of a node that listens through this computer's speech to text.
graph::NodeHandler with_speech(core::Value (*handler)(graph::NodeContext&, const core::Mapping&, const core::Mapping&,
                                                      const video::SpeechToText&)) {
  static const video::SpeechToText speech{
      .require_available = models::require_transcription_available,
      .transcribe = [](const std::filesystem::path& media, const video::SpeechToText::Request& request) {
        return models::transcribe_audio(media, {.word_timestamps = true,
                                                .language = request.language,
                                                .initial_prompt = request.initial_prompt,
                                                .progress = request.progress});
      }};
  return [handler](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
    return handler(context, params, inputs, speech);
  };
}

// One entry per type in registration order; the interchange exports are made
// by their shared builder.
struct LocalVideoType {
  std::string_view type_id;
  graph::NodeDefinitionPtr (*build)();
};

const std::array<LocalVideoType, 28> LOCAL_VIDEO_TYPES{{
    {"video_input",
     [] {
       return with_handler(
           NodeBuilder("video_input", "Video Input", "Video")
               .version("2")
               .help("Link a video from disk and expose its video and optional audio streams.")
               .reactive()
               .outputs({Port("video", PortType::VIDEO, "Video"), Port("audio", PortType::AUDIO, "Audio").many()})
               .params({Param::path("path", "File")
                            .required()
                            .help("A linked video source read in place.")
                            .accept("video/*"),
                        Param::text("source_kind", "Source Kind", "linked").hidden()})
               .set(&NodeFields::asset_hasher, video_source_asset_hashes),
           video::video_input_handler);
     }},
    {"video_preview",
     [] {
       return with_handler(NodeBuilder("video_preview", "Video Preview", "Video")
                               .help("Render a cached browser preview while preserving the exact clip plan.")
                               .reactive()
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")}),
                           video::video_preview_handler);
     }},
    {"video_trim",
     [] {
       return with_handler(
           NodeBuilder("video_trim", "Video Trim", "Video")
               .help("Set a non-destructive exact-time range on each incoming clip.")
               .reactive()
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params(
                   {Param::number("in_seconds", "In", 0.0).min(0.0).step(0.001).help("Exact source time in seconds."),
                    Param::text("out_seconds", "Out", "")
                        .help("Exact source time in seconds. Blank keeps the current end."),
                    Param::boolean("loop_play", "Loop Play", true)
                        .help("Restart playback automatically at the end of the trimmed range.")}),
           video::video_trim_handler);
     }},
    {"video_concat",
     [] {
       return with_handler(NodeBuilder("video_concat", "Video Concat", "Video")
                               .behavior(Behavior::REDUCE)
                               .help("Join clips in connected order without changing the originals.")
                               .reactive()
                               .inputs({Port("video", PortType::VIDEO, "Videos").many().accepts_many().collect_many()})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::text("name", "Name", "joined")}),
                           video::video_concat_handler);
     }},
    {"video_export",
     [] {
       return with_handler(
           NodeBuilder("video_export", "Video Export", "Video")
               .help("Render a controlled delivery MP4 with codec, quality, colour range, encoder, and audio settings. "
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
                                      {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow",
                                       "slower", "veryslow"})
                            .help("Controls encoding time and compression efficiency, not the selected visual quality. "
                                  "The bundled computer encoder groups fast presets for speed and medium or slower "
                                  "presets for quality; external encoders use each preset."),
                        Param::select("audio_bitrate", "Audio bitrate", "192k",
                                      {"64k", "96k", "128k", "160k", "192k", "256k", "320k"})}),
           video::video_export_handler);
     }},
    {"video_folder_input",
     [] {
       return with_handler(NodeBuilder("video_folder_input", "Video Folder Input", "Video")
                               .behavior(Behavior::EXPAND)
                               .help("Link and probe matching videos in stable filename order.")
                               .reactive()
                               .outputs({Port("video", PortType::VIDEO, "Videos")})
                               .params({Param::path("path", "Video folder").required().accept("folder/"),
                                        Param::text("glob", "File pattern", "*.mp4").advanced(),
                                        Param::boolean("recurse", "Include subfolders", false)}),
                           video::video_folder_input_handler);
     }},
    {"video_speed",
     [] {
       return with_handler(NodeBuilder("video_speed", "Video Speed", "Video")
                               .help("Retime video and audio while preserving exact clip duration.")
                               .reactive()
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::number("rate", "Playback rate", 1.0).range(0.05, 20.0).step(0.05)}),
                           video::video_speed_handler);
     }},
    {"video_resize",
     [] {
       return with_handler(
           NodeBuilder("video_resize", "Video Resize", "Video")
               .help("Resize with contain, cover, or stretch using even output dimensions.")
               .reactive()
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params({Param::select("preset", "Size preset", "custom",
                                      {"custom", "square_1080", "vertical_1080", "landscape_1080", "landscape_4k"}),
                        Param::integer("width", "Width", 1080).range(2, 16384).step(2),
                        Param::integer("height", "Height", 1080).range(2, 16384).step(2),
                        Param::select("fit", "Fit", "contain", {"contain", "cover", "stretch"}),
                        Param::text("pad_color", "Pad colour", "black").control("color")}),
           video::video_resize_handler);
     }},
    {"video_crop_rotate",
     [] {
       return with_handler(
           NodeBuilder("video_crop_rotate", "Video Crop and Rotate", "Video")
               .help("Crop by aspect ratio or exact dimensions with quarter-turn rotation.")
               .reactive()
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params({Param::select("aspect", "Aspect ratio", "original",
                                      {"original", "1:1", "4:5", "3:4", "16:9", "9:16", "custom"}),
                        Param::select("rotation", "Rotation", "0", {"0", "90 clockwise", "180", "90 counterclockwise"}),
                        Param::integer("width", "Width", 1080).range(2, 16384).step(2),
                        Param::integer("height", "Height", 1080).range(2, 16384).step(2),
                        Param::integer("x", "X position", 0).range(0, 16384),
                        Param::integer("y", "Y position", 0).range(0, 16384)}),
           video::video_crop_rotate_handler);
     }},
    {"video_auto_reframe",
     [] {
       return with_handler(
           NodeBuilder("video_auto_reframe", "Video Auto Reframe", "Video")
               .help("Reframe to a social aspect with deliberate positional controls.")
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params(
                   {Param::select("aspect", "Aspect ratio", "9:16", {"1:1", "4:5", "3:4", "9:16"}),
                    Param::select("mode", "Reframe mode", "track", {"track", "center_horizontal", "center_vertical"}),
                    Param::select("subject", "Track subject", "face", {"face", "torso"}),
                    Param::number("offset_x", "Horizontal offset", 0.0).range(-1.0, 1.0).step(0.01),
                    Param::number("offset_y", "Vertical offset", 0.0).range(-1.0, 1.0).step(0.01),
                    Param::number("subject_margin", "Subject margin", 100.0).range(0.0, 300.0).step(5.0),
                    Param::number("follow_strength", "Follow strength", 100.0).range(0.0, 100.0),
                    Param::integer("samples", "Tracking samples", 24).range(3, 120).advanced(),
                    Param::number("smoothing", "Path smoothing", 0.82).range(0.0, 0.99).step(0.01).advanced()}),
           video::video_auto_reframe_handler);
     }},
    {"video_noise_reduction",
     [] {
       return with_handler(NodeBuilder("video_noise_reduction", "Video Noise Reduction", "Video")
                               .help("Reduce broadband noise locally without uploading the media.")
                               .reactive()
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::number("strength", "Reduction strength", 40.0).range(0.0, 100.0),
                                        Param::number("noise_floor", "Noise floor (dB)", -50.0).range(-80.0, -20.0),
                                        Param::number("adaptivity", "Noise tracking", 0.5).range(0.0, 1.0).advanced(),
                                        Param::integer("smoothing", "Artifact smoothing", 8).range(0, 50).advanced()}),
                           video::video_noise_reduction_handler);
     }},
    {"video_voice_isolation",
     [] {
       return with_handler(NodeBuilder("video_voice_isolation", "Video Voice Isolation", "Video")
                               .help("Focus centered dialogue locally while preserving synchronized video.")
                               .reactive()
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::number("isolation", "Isolation amount", 60.0).range(0.0, 100.0),
                                        Param::number("voice_focus", "Voice focus", 50.0).range(0.0, 100.0)}),
                           video::video_voice_isolation_handler);
     }},
    {"video_loudness_normalize",
     [] {
       return with_handler(NodeBuilder("video_loudness_normalize", "Video Loudness Normalize", "Video")
                               .help("Normalize perceived loudness to an EBU R128 target.")
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::number("target_lufs", "Target LUFS", -16.0).range(-70.0, -5.0).step(0.1),
                                        Param::number("true_peak", "True peak dB", -1.5).range(-9.0, 0.0).step(0.1),
                                        Param::number("lra", "Loudness range", 11.0).range(1.0, 50.0).step(0.1)}),
                           video::video_loudness_normalize_handler);
     }},
    {"video_auto_grade",
     [] {
       return with_handler(NodeBuilder("video_auto_grade", "Video Auto Grade", "Video")
                               .help("Apply a restrained local contrast and saturation normalization.")
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::integer("sample_frames", "Frames per shot", 12).range(1, 64),
                                        Param::number("intensity", "Intensity", 100.0).range(0.0, 100.0),
                                        Param::boolean("skin_only", "Correct skin only", false)}),
                           video::video_auto_grade_handler);
     }},
    {"video_exposure_normalize",
     [] {
       return with_handler(
           NodeBuilder("video_exposure_normalize", "Video Exposure Normalize", "Video")
               .help("Normalize exposure toward a controlled luminance target.")
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params({Param::number("target_luminance", "Target luminance", 0.5).range(0.001, 1.0).step(0.001),
                        Param::number("percentile", "Luminance percentile", 50.0).range(1.0, 99.0),
                        Param::integer("sample_frames", "Frames per shot", 8).range(1, 64),
                        Param::number("intensity", "Intensity", 100.0).range(0.0, 100.0)}),
           video::video_exposure_normalize_handler);
     }},
    {"video_shot_match",
     [] {
       return with_handler(NodeBuilder("video_shot_match", "Video Shot Match", "Video")
                               .help("Match average CIELAB color against a reference video or image.")
                               .inputs({Port("video", PortType::VIDEO, "Video"),
                                        Port("reference_video", PortType::VIDEO, "Reference video").optional(),
                                        Port("reference_image", PortType::IMAGE, "Reference image").optional()})
                               .outputs({Port("video", PortType::VIDEO, "Matched video")})
                               .params({Param::integer("sample_frames", "Frames per shot", 8).range(1, 64),
                                        Param::number("intensity", "Intensity", 100.0).range(0.0, 100.0)}),
                           video::video_shot_match_handler);
     }},
    {"video_silence_cut",
     [] {
       return with_handler(
           NodeBuilder("video_silence_cut", "Video Silence Cut", "Video")
               .help("Analyze local audio and remove sustained quiet ranges.")
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video"), Port("analysis", PortType::TEXT, "Analysis")})
               .params(
                   {Param::number("threshold_db", "RMS threshold dB", -36.0)
                        .range(-96.0, 0.0)
                        .step(0.5)
                        .help("Sets the quiet-volume cutoff; raising it treats louder audio as silence.")
                        .slider(),
                    Param::number("min_silence_seconds", "Minimum silence seconds", 0.4)
                        .range(0.0, 5.0)
                        .step(0.01)
                        .help("Sets how long audio must stay quiet before it is removed; raising it ignores shorter "
                              "pauses.")
                        .slider(),
                    Param::number("padding_before_seconds", "Padding before seconds", 0.12)
                        .range(0.0, 3.0)
                        .step(0.01)
                        .help("Keeps this much audio before each removed range; raising it preserves more lead-in.")
                        .slider(),
                    Param::number("padding_after_seconds", "Padding after seconds", 0.12)
                        .range(0.0, 3.0)
                        .step(0.01)
                        .help("Keeps this much audio after each removed range; raising it preserves more tail audio.")
                        .slider(),
                    Param::number("min_kept_seconds", "Minimum kept seconds", 0.2)
                        .range(0.0, 5.0)
                        .step(0.01)
                        .help(
                            "Sets the shortest segment retained between cuts; raising it removes more brief fragments.")
                        .slider(),
                    Param::json("segment_plan", "Segment plan", core::List()).hidden(),
                    Param::text("analysis_signature", "Analysis signature", "").hidden(),
                    Param::boolean("hide_removed", "Hide removed segments", true).hidden()}),
           video::video_silence_cut_handler);
     }},
    {"video_scene_split",
     [] {
       return with_handler(
           NodeBuilder("video_scene_split", "Video Scene Split", "Video")
               .behavior(Behavior::EXPAND)
               .help("Decode locally and expand the clip into detected scenes.")
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Scenes")})
               .params({Param::select("detector", "Detector", "content", {"content", "adaptive"}),
                        Param::number("threshold", "Detection threshold", 27.0).range(0.1, 100.0).step(0.1)}),
           video::video_scene_split_handler);
     }},
    {"video_beat_cut",
     [] {
       return with_handler(
           NodeBuilder("video_beat_cut", "Video Beat Cut", "Video")
               .help("Analyze local audio onsets and preserve beat timing in clip metadata.")
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params({Param::number("tolerance_seconds", "Snap tolerance seconds", 0.15).range(0.0, 2.0).step(0.01),
                        Param::integer("sample_rate", "Analysis sample rate", 22050).range(8000, 48000).advanced()}),
           video::video_beat_cut_handler);
     }},
    {"video_negative_space",
     [] {
       return with_handler(NodeBuilder("video_negative_space", "Video Negative Space", "Video")
                               .help("Find the calmest composition region for downstream text placement.")
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::integer("samples", "Sample frames", 12).range(2, 120),
                                        Param::integer("grid_columns", "Grid columns", 6).range(2, 20),
                                        Param::integer("grid_rows", "Grid rows", 6).range(2, 20)}),
                           video::video_negative_space_handler);
     }},
    {"video_transcribe",
     [] {
       return with_handler(NodeBuilder("video_transcribe", "Video Transcribe", "Video")
                               .version("3")
                               .help("Reuse Kiv's local transcription path and emit SRT plus plain text.")
                               .palette_hidden()
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video"), Port("srt", PortType::TEXT, "SRT"),
                                         Port("transcript", PortType::TEXT, "Transcript")})
                               .params({Param::text("language", "Language", ""),
                                        Param::text("initial_prompt", "Initial prompt", "").advanced().multiline()}),
                           with_speech(video::video_transcribe_handler));
     }},
    {"video_subtitles",
     [] {
       return with_handler(
           NodeBuilder("video_subtitles", "Video Subtitles", "Video")
               .version("3")
               .help("Generate or accept SRT transcription and burn it into the video with portable local styling.")
               .inputs({Port("video", PortType::VIDEO, "Video"), Port("srt", PortType::TEXT, "SRT").optional()})
               .outputs({Port("video", PortType::VIDEO, "Video"), Port("srt", PortType::TEXT, "SRT"),
                         Port("transcript", PortType::TEXT, "Transcript")})
               .params({Param::text("font", "Font", "Arial").control("system_font"),
                        Param::integer("font_size", "Font size", 54).range(12, 240).step(1).slider(),
                        Param::select("position", "Position", "bottom", {"top", "middle", "bottom"}),
                        Param::integer("safe_margin", "Safe margin", 48).range(0, 400).step(2).slider(),
                        Param::integer("outline", "Outline", 3).range(0, 16).step(1).slider(),
                        Param::boolean("background", "Background box", false),
                        Param::json("subtitle_cues", "Subtitle cues", core::List()).hidden(),
                        Param::text("subtitle_source_srt", "Subtitle source SRT", "").hidden()}),
           with_speech(video::video_subtitles_handler));
     }},
    {"video_filler_cut",
     [] {
       return with_handler(
           NodeBuilder("video_filler_cut", "Video Filler Cut", "Video")
               .help("Remove configured word ranges from timestamped transcription metadata.")
               .reactive()
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params({Param::json("filler_words", "Filler words",
                                    core::List{core::Value("um"), core::Value("uh"), core::Value("like"),
                                               core::Value("you know")}),
                        Param::number("padding_seconds", "Padding seconds", 0.0).range(0.0, 2.0).step(0.01)}),
           video::video_filler_cut_handler);
     }},
    {"video_text_overlay",
     [] {
       return with_handler(NodeBuilder("video_text_overlay", "Video Text Overlay", "Video")
                               .help("Render centered typography over the video using a portable local overlay.")
                               .reactive()
                               .inputs({Port("video", PortType::VIDEO, "Video")})
                               .outputs({Port("video", PortType::VIDEO, "Video")})
                               .params({Param::text("text", "Text").required().multiline(),
                                        Param::text("font", "Font name or file", ""),
                                        Param::integer("font_size", "Font size", 64).range(6, 1000)}),
                           video::video_text_overlay_handler);
     }},
    {"video_edl_export",
     [] {
       return video_interchange_export("video_edl_export", "Video EDL Export", ".edl", video::video_edl_export_handler,
                                       false);
     }},
    {"video_fcpxml_export",
     [] {
       return video_interchange_export("video_fcpxml_export", "Video FCPXML Export", ".fcpxml",
                                       video::video_fcpxml_export_handler, false);
     }},
    {"video_lut_export",
     [] {
       return video_interchange_export("video_lut_export", "Video LUT Export", ".cube", video::video_lut_export_handler,
                                       true);
     }},
    {"video_compress_export",
     [] {
       return with_handler(
           NodeBuilder("video_compress_export", "Video Compress Export", "Video")
               .help("Export by visual quality or approximate target file size. External encoders use two passes; the "
                     "bundled computer encoder uses Apple's bitrate control.")
               .not_cacheable()
               .manual_only()
               .inputs({Port("video", PortType::VIDEO, "Video")})
               .outputs({Port("video", PortType::VIDEO, "Video")})
               .params(
                   {Param::text("output_dir", "Output folder", "").help("Blank uses Settings → Default output folder."),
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
                    Param::select("on_existing", "If the file already exists", "rename", {"rename", "overwrite"})}),
           video::video_compress_export_handler);
     }},
}};

}  // namespace

const std::vector<std::string>& local_video_type_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& type : LOCAL_VIDEO_TYPES) out.emplace_back(type.type_id);
    return out;
  }();
  return ids;
}

graph::NodeDefinitionPtr local_video_definition(std::string_view type_id) {
  for (const auto& type : LOCAL_VIDEO_TYPES) {
    if (type.type_id == type_id) return type.build();
  }
  throw KeyError(std::string(type_id));
}

graph::NodeDefinitionPtr video_interchange_export(std::string_view type_id, std::string_view label,
                                                  std::string_view suffix, graph::NodeHandler handler, bool lut) {
  const Port video("video", PortType::VIDEO, "Video");
  NodeBuilder declaration(std::string(type_id), std::string(label), "Video");
  declaration
      .help("Write a " + core::ascii_upper(suffix.substr(suffix.starts_with('.') ? 1 : 0)) +
            " interchange file without changing the clip.")
      .not_cacheable()
      .manual_only()
      .inputs({video})
      .outputs({video})
      .params({Param::text("output_dir", "Output folder", "").help("Blank uses Settings \u2192 Default output folder."),
               Param::text("filename", "Filename", "{name}" + std::string(suffix)),
               Param::select("on_existing", "If the file already exists", "rename", {"rename", "overwrite"})});
  if (lut) declaration.param(Param::integer("cube_size", "Cube size", 33).range(2, 129).advanced());
  return declaration.handler(std::move(handler)).build();
}

std::vector<std::string> video_source_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  const auto path = optional_user_file(params, "path");
  if (!path) return {};
  return {core::digest_file(core::resolve_existing_path(*path)).sha256};
}

}  // namespace tessary::nodes
