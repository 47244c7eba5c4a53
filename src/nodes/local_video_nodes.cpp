#include "nodes/local_video_nodes.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "nodes/internal/declaration_table.hpp"
#include "nodes/source_paths.hpp"

namespace tessary::nodes {

namespace {

using core::Json;

// One entry per type in registration order. Ports default to one required
// Video input and one Video output, both named "video" and labelled "Video";
// the interchange exports are made by their shared builder.
constexpr std::string_view VIDEO_DECLARATIONS = R"json(
[
{"type_id": "video_input", "label": "Video Input", "version": "2", "flags": ["reactive"],
 "help": "Link a video from disk and expose its video and optional audio streams.",
 "inputs": [], "outputs": [["video", "Video", "Video"], ["audio", "Audio", "Audio", {"many": true}]],
 "params": [
  {"name": "path", "label": "File", "kind": "path", "required": true, "accept": "video/*", "help_text": "A linked video source read in place."},
  {"name": "source_kind", "label": "Source Kind", "kind": "text", "default": "linked", "hidden": true}]},
{"type_id": "video_preview", "label": "Video Preview", "flags": ["reactive"],
 "help": "Render a cached browser preview while preserving the exact clip plan."},
{"type_id": "video_trim", "label": "Video Trim", "flags": ["reactive"],
 "help": "Set a non-destructive exact-time range on each incoming clip.",
 "params": [
  {"name": "in_seconds", "label": "In", "kind": "number", "default": 0.0, "minimum": 0.0, "step": 0.001, "help_text": "Exact source time in seconds."},
  {"name": "out_seconds", "label": "Out", "kind": "text", "default": "", "help_text": "Exact source time in seconds. Blank keeps the current end."},
  {"name": "loop_play", "label": "Loop Play", "kind": "boolean", "default": true, "help_text": "Restart playback automatically at the end of the trimmed range."}]},
{"type_id": "video_concat", "label": "Video Concat", "behavior": "reduce", "flags": ["reactive"],
 "help": "Join clips in connected order without changing the originals.",
 "inputs": [["video", "Video", "Videos", {"many": true, "accepts_many": true, "collect_many": true}]],
 "params": [{"name": "name", "label": "Name", "kind": "text", "default": "joined"}]},
{"type_id": "video_export", "label": "Video Export", "flags": ["not_cacheable"],
 "help": "Render a controlled delivery MP4 with codec, quality, colour range, encoder, and audio settings. Exports are never cache-purged.",
 "params": [
  {"name": "output_dir", "label": "Output folder", "kind": "path", "default": "", "accept": "folder/", "help_text": "Blank uses Settings → Default output folder."},
  {"name": "filename", "label": "Filename", "kind": "text", "default": "{workflow}_{node}_{model}_{quality}_{hash8}.mp4", "help_text": "Uses workflow, node, model, quality and hash. {name} keeps the clip name. MP4 is added when omitted."},
  {"name": "on_existing", "label": "If the file already exists", "kind": "select", "default": "rename", "choices": ["rename", "overwrite"], "help_text": "Rename adds an incrementing suffix so existing exports are preserved. Overwrite replaces the existing file."},
  {"name": "codec", "label": "Video codec", "kind": "select", "default": "h264", "choices": ["h264", "hevc"], "help_text": "H.264 is the most compatible. HEVC makes smaller files at similar quality and uses the Apple-compatible hvc1 tag."},
  {"name": "dynamic_range", "label": "Dynamic range", "kind": "select", "default": "match_source", "choices": ["match_source", "sdr"], "help_text": "Match source retains available colour-range metadata. SDR writes a standard Rec.709 8-bit file."},
  {"name": "quality_crf", "label": "Quality", "kind": "integer", "default": 18, "minimum": 0, "maximum": 51, "step": 1, "control": "slider", "help_text": "Lower values preserve more detail and create larger files. The bundled computer encoder uses a mapped quality scale, not CRF, and does not support lossless export at 0. Use 1 or higher."},
  {"name": "encoder_preset", "label": "Encoder preset", "kind": "select", "default": "medium", "choices": ["ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"], "help_text": "Controls encoding time and compression efficiency, not the selected visual quality. The bundled computer encoder groups fast presets for speed and medium or slower presets for quality; external encoders use each preset."},
  {"name": "audio_bitrate", "label": "Audio bitrate", "kind": "select", "default": "192k", "choices": ["64k", "96k", "128k", "160k", "192k", "256k", "320k"]}]},
{"type_id": "video_folder_input", "label": "Video Folder Input", "behavior": "expand", "flags": ["reactive"],
 "help": "Link and probe matching videos in stable filename order.",
 "inputs": [], "outputs": [["video", "Video", "Videos"]],
 "params": [
  {"name": "path", "label": "Video folder", "kind": "path", "required": true, "accept": "folder/"},
  {"name": "glob", "label": "File pattern", "kind": "text", "default": "*.mp4", "advanced": true},
  {"name": "recurse", "label": "Include subfolders", "kind": "boolean", "default": false}]},
{"type_id": "video_speed", "label": "Video Speed", "flags": ["reactive"],
 "help": "Retime video and audio while preserving exact clip duration.",
 "params": [{"name": "rate", "label": "Playback rate", "kind": "number", "default": 1.0, "minimum": 0.05, "maximum": 20.0, "step": 0.05}]},
{"type_id": "video_resize", "label": "Video Resize", "flags": ["reactive"],
 "help": "Resize with contain, cover, or stretch using even output dimensions.",
 "params": [
  {"name": "preset", "label": "Size preset", "kind": "select", "default": "custom", "choices": ["custom", "square_1080", "vertical_1080", "landscape_1080", "landscape_4k"]},
  {"name": "width", "label": "Width", "kind": "integer", "default": 1080, "minimum": 2, "maximum": 16384, "step": 2},
  {"name": "height", "label": "Height", "kind": "integer", "default": 1080, "minimum": 2, "maximum": 16384, "step": 2},
  {"name": "fit", "label": "Fit", "kind": "select", "default": "contain", "choices": ["contain", "cover", "stretch"]},
  {"name": "pad_color", "label": "Pad colour", "kind": "text", "default": "black", "control": "color"}]},
{"type_id": "video_crop_rotate", "label": "Video Crop and Rotate", "flags": ["reactive"],
 "help": "Crop by aspect ratio or exact dimensions with quarter-turn rotation.",
 "params": [
  {"name": "aspect", "label": "Aspect ratio", "kind": "select", "default": "original", "choices": ["original", "1:1", "4:5", "3:4", "16:9", "9:16", "custom"]},
  {"name": "rotation", "label": "Rotation", "kind": "select", "default": "0", "choices": ["0", "90 clockwise", "180", "90 counterclockwise"]},
  {"name": "width", "label": "Width", "kind": "integer", "default": 1080, "minimum": 2, "maximum": 16384, "step": 2},
  {"name": "height", "label": "Height", "kind": "integer", "default": 1080, "minimum": 2, "maximum": 16384, "step": 2},
  {"name": "x", "label": "X position", "kind": "integer", "default": 0, "minimum": 0, "maximum": 16384},
  {"name": "y", "label": "Y position", "kind": "integer", "default": 0, "minimum": 0, "maximum": 16384}]},
{"type_id": "video_auto_reframe", "label": "Video Auto Reframe",
 "help": "Reframe to a social aspect with deliberate positional controls.",
 "params": [
  {"name": "aspect", "label": "Aspect ratio", "kind": "select", "default": "9:16", "choices": ["1:1", "4:5", "3:4", "9:16"]},
  {"name": "mode", "label": "Reframe mode", "kind": "select", "default": "track", "choices": ["track", "center_horizontal", "center_vertical"]},
  {"name": "subject", "label": "Track subject", "kind": "select", "default": "face", "choices": ["face", "torso"]},
  {"name": "offset_x", "label": "Horizontal offset", "kind": "number", "default": 0.0, "minimum": -1.0, "maximum": 1.0, "step": 0.01},
  {"name": "offset_y", "label": "Vertical offset", "kind": "number", "default": 0.0, "minimum": -1.0, "maximum": 1.0, "step": 0.01},
  {"name": "subject_margin", "label": "Subject margin", "kind": "number", "default": 100.0, "minimum": 0.0, "maximum": 300.0, "step": 5.0},
  {"name": "follow_strength", "label": "Follow strength", "kind": "number", "default": 100.0, "minimum": 0.0, "maximum": 100.0},
  {"name": "samples", "label": "Tracking samples", "kind": "integer", "default": 24, "minimum": 3, "maximum": 120, "advanced": true},
  {"name": "smoothing", "label": "Path smoothing", "kind": "number", "default": 0.82, "minimum": 0.0, "maximum": 0.99, "step": 0.01, "advanced": true}]},
{"type_id": "video_noise_reduction", "label": "Video Noise Reduction", "flags": ["reactive"],
 "help": "Reduce broadband noise locally without uploading the media.",
 "params": [
  {"name": "strength", "label": "Reduction strength", "kind": "number", "default": 40.0, "minimum": 0.0, "maximum": 100.0},
  {"name": "noise_floor", "label": "Noise floor (dB)", "kind": "number", "default": -50.0, "minimum": -80.0, "maximum": -20.0},
  {"name": "adaptivity", "label": "Noise tracking", "kind": "number", "default": 0.5, "minimum": 0.0, "maximum": 1.0, "advanced": true},
  {"name": "smoothing", "label": "Artifact smoothing", "kind": "integer", "default": 8, "minimum": 0, "maximum": 50, "advanced": true}]},
{"type_id": "video_voice_isolation", "label": "Video Voice Isolation", "flags": ["reactive"],
 "help": "Focus centered dialogue locally while preserving synchronized video.",
 "params": [
  {"name": "isolation", "label": "Isolation amount", "kind": "number", "default": 60.0, "minimum": 0.0, "maximum": 100.0},
  {"name": "voice_focus", "label": "Voice focus", "kind": "number", "default": 50.0, "minimum": 0.0, "maximum": 100.0}]},
{"type_id": "video_loudness_normalize", "label": "Video Loudness Normalize",
 "help": "Normalize perceived loudness to an EBU R128 target.",
 "params": [
  {"name": "target_lufs", "label": "Target LUFS", "kind": "number", "default": -16.0, "minimum": -70.0, "maximum": -5.0, "step": 0.1},
  {"name": "true_peak", "label": "True peak dB", "kind": "number", "default": -1.5, "minimum": -9.0, "maximum": 0.0, "step": 0.1},
  {"name": "lra", "label": "Loudness range", "kind": "number", "default": 11.0, "minimum": 1.0, "maximum": 50.0, "step": 0.1}]},
{"type_id": "video_auto_grade", "label": "Video Auto Grade",
 "help": "Apply a restrained local contrast and saturation normalization.",
 "params": [
  {"name": "sample_frames", "label": "Frames per shot", "kind": "integer", "default": 12, "minimum": 1, "maximum": 64},
  {"name": "intensity", "label": "Intensity", "kind": "number", "default": 100.0, "minimum": 0.0, "maximum": 100.0},
  {"name": "skin_only", "label": "Correct skin only", "kind": "boolean", "default": false}]},
{"type_id": "video_exposure_normalize", "label": "Video Exposure Normalize",
 "help": "Normalize exposure toward a controlled luminance target.",
 "params": [
  {"name": "target_luminance", "label": "Target luminance", "kind": "number", "default": 0.5, "minimum": 0.001, "maximum": 1.0, "step": 0.001},
  {"name": "percentile", "label": "Luminance percentile", "kind": "number", "default": 50.0, "minimum": 1.0, "maximum": 99.0},
  {"name": "sample_frames", "label": "Frames per shot", "kind": "integer", "default": 8, "minimum": 1, "maximum": 64},
  {"name": "intensity", "label": "Intensity", "kind": "number", "default": 100.0, "minimum": 0.0, "maximum": 100.0}]},
{"type_id": "video_shot_match", "label": "Video Shot Match",
 "help": "Match average CIELAB color against a reference video or image.",
 "inputs": [["video", "Video", "Video"], ["reference_video", "Video", "Reference video", {"required": false}],
            ["reference_image", "Image", "Reference image", {"required": false}]],
 "outputs": [["video", "Video", "Matched video"]],
 "params": [
  {"name": "sample_frames", "label": "Frames per shot", "kind": "integer", "default": 8, "minimum": 1, "maximum": 64},
  {"name": "intensity", "label": "Intensity", "kind": "number", "default": 100.0, "minimum": 0.0, "maximum": 100.0}]},
{"type_id": "video_silence_cut", "label": "Video Silence Cut",
 "help": "Analyze local audio and remove sustained quiet ranges.",
 "outputs": [["video", "Video", "Video"], ["analysis", "Text", "Analysis"]],
 "params": [
  {"name": "threshold_db", "label": "RMS threshold dB", "kind": "number", "default": -36.0, "minimum": -96.0, "maximum": 0.0, "step": 0.5, "control": "slider", "help_text": "Sets the quiet-volume cutoff; raising it treats louder audio as silence."},
  {"name": "min_silence_seconds", "label": "Minimum silence seconds", "kind": "number", "default": 0.4, "minimum": 0.0, "maximum": 5.0, "step": 0.01, "control": "slider", "help_text": "Sets how long audio must stay quiet before it is removed; raising it ignores shorter pauses."},
  {"name": "padding_before_seconds", "label": "Padding before seconds", "kind": "number", "default": 0.12, "minimum": 0.0, "maximum": 3.0, "step": 0.01, "control": "slider", "help_text": "Keeps this much audio before each removed range; raising it preserves more lead-in."},
  {"name": "padding_after_seconds", "label": "Padding after seconds", "kind": "number", "default": 0.12, "minimum": 0.0, "maximum": 3.0, "step": 0.01, "control": "slider", "help_text": "Keeps this much audio after each removed range; raising it preserves more tail audio."},
  {"name": "min_kept_seconds", "label": "Minimum kept seconds", "kind": "number", "default": 0.2, "minimum": 0.0, "maximum": 5.0, "step": 0.01, "control": "slider", "help_text": "Sets the shortest segment retained between cuts; raising it removes more brief fragments."},
  {"name": "segment_plan", "label": "Segment plan", "kind": "json", "default": [], "hidden": true},
  {"name": "analysis_signature", "label": "Analysis signature", "kind": "text", "default": "", "hidden": true},
  {"name": "hide_removed", "label": "Hide removed segments", "kind": "boolean", "default": true, "hidden": true}]},
{"type_id": "video_scene_split", "label": "Video Scene Split", "behavior": "expand",
 "help": "Decode locally and expand the clip into detected scenes.",
 "outputs": [["video", "Video", "Scenes"]],
 "params": [
  {"name": "detector", "label": "Detector", "kind": "select", "default": "content", "choices": ["content", "adaptive"]},
  {"name": "threshold", "label": "Detection threshold", "kind": "number", "default": 27.0, "minimum": 0.1, "maximum": 100.0, "step": 0.1}]},
{"type_id": "video_beat_cut", "label": "Video Beat Cut",
 "help": "Analyze local audio onsets and preserve beat timing in clip metadata.",
 "params": [
  {"name": "tolerance_seconds", "label": "Snap tolerance seconds", "kind": "number", "default": 0.15, "minimum": 0.0, "maximum": 2.0, "step": 0.01},
  {"name": "sample_rate", "label": "Analysis sample rate", "kind": "integer", "default": 22050, "minimum": 8000, "maximum": 48000, "advanced": true}]},
{"type_id": "video_negative_space", "label": "Video Negative Space",
 "help": "Find the calmest composition region for downstream text placement.",
 "params": [
  {"name": "samples", "label": "Sample frames", "kind": "integer", "default": 12, "minimum": 2, "maximum": 120},
  {"name": "grid_columns", "label": "Grid columns", "kind": "integer", "default": 6, "minimum": 2, "maximum": 20},
  {"name": "grid_rows", "label": "Grid rows", "kind": "integer", "default": 6, "minimum": 2, "maximum": 20}]},
{"type_id": "video_transcribe", "label": "Video Transcribe", "version": "3", "flags": ["palette_hidden"],
 "help": "Reuse Kiv's local transcription path and emit SRT plus plain text.",
 "outputs": [["video", "Video", "Video"], ["srt", "Text", "SRT"], ["transcript", "Text", "Transcript"]],
 "params": [
  {"name": "language", "label": "Language", "kind": "text", "default": ""},
  {"name": "initial_prompt", "label": "Initial prompt", "kind": "text", "default": "", "advanced": true, "multiline": true}]},
{"type_id": "video_subtitles", "label": "Video Subtitles", "version": "3",
 "help": "Generate or accept SRT transcription and burn it into the video with portable local styling.",
 "inputs": [["video", "Video", "Video"], ["srt", "Text", "SRT", {"required": false}]],
 "outputs": [["video", "Video", "Video"], ["srt", "Text", "SRT"], ["transcript", "Text", "Transcript"]],
 "params": [
  {"name": "font", "label": "Font", "kind": "text", "default": "Arial", "control": "system_font"},
  {"name": "font_size", "label": "Font size", "kind": "integer", "default": 54, "minimum": 12, "maximum": 240, "step": 1, "control": "slider"},
  {"name": "position", "label": "Position", "kind": "select", "default": "bottom", "choices": ["top", "middle", "bottom"]},
  {"name": "safe_margin", "label": "Safe margin", "kind": "integer", "default": 48, "minimum": 0, "maximum": 400, "step": 2, "control": "slider"},
  {"name": "outline", "label": "Outline", "kind": "integer", "default": 3, "minimum": 0, "maximum": 16, "step": 1, "control": "slider"},
  {"name": "background", "label": "Background box", "kind": "boolean", "default": false},
  {"name": "subtitle_cues", "label": "Subtitle cues", "kind": "json", "default": [], "hidden": true},
  {"name": "subtitle_source_srt", "label": "Subtitle source SRT", "kind": "text", "default": "", "hidden": true}]},
{"type_id": "video_filler_cut", "label": "Video Filler Cut", "flags": ["reactive"],
 "help": "Remove configured word ranges from timestamped transcription metadata.",
 "params": [
  {"name": "filler_words", "label": "Filler words", "kind": "json", "default": ["um", "uh", "like", "you know"]},
  {"name": "padding_seconds", "label": "Padding seconds", "kind": "number", "default": 0.0, "minimum": 0.0, "maximum": 2.0, "step": 0.01}]},
{"type_id": "video_text_overlay", "label": "Video Text Overlay", "flags": ["reactive"],
 "help": "Render centered typography over the video using a portable local overlay.",
 "params": [
  {"name": "text", "label": "Text", "kind": "text", "required": true, "multiline": true},
  {"name": "font", "label": "Font name or file", "kind": "text", "default": ""},
  {"name": "font_size", "label": "Font size", "kind": "integer", "default": 64, "minimum": 6, "maximum": 1000}]},
{"interchange": ["video_edl_export", "Video EDL Export", ".edl", false]},
{"interchange": ["video_fcpxml_export", "Video FCPXML Export", ".fcpxml", false]},
{"interchange": ["video_lut_export", "Video LUT Export", ".cube", true]},
{"type_id": "video_compress_export", "label": "Video Compress Export", "flags": ["not_cacheable", "manual_only"],
 "help": "Export by visual quality or approximate target file size. External encoders use two passes; the bundled computer encoder uses Apple's bitrate control.",
 "params": [
  {"name": "output_dir", "label": "Output folder", "kind": "text", "default": "", "help_text": "Blank uses Settings → Default output folder."},
  {"name": "filename", "label": "Filename", "kind": "text", "default": "{workflow}_{node}_{model}_{quality}_{hash8}_compressed.mp4"},
  {"name": "mode", "label": "Compression mode", "kind": "select", "default": "target_size", "choices": ["target_size", "quality"]},
  {"name": "target_size_mb", "label": "Target size (MB)", "kind": "number", "default": 25.0, "minimum": 1.0, "maximum": 100000.0, "help_text": "Approximate target, not a guaranteed maximum. Apple's encoder uses bitrate control."},
  {"name": "quality_crf", "label": "Quality", "kind": "integer", "default": 23, "minimum": 0, "maximum": 51, "help_text": "Lower is higher quality. Bundled computer encoding maps this scale and requires 1 or higher; 0 lossless is unsupported."},
  {"name": "codec", "label": "Video codec", "kind": "select", "default": "hevc", "choices": ["h264", "hevc"]},
  {"name": "audio_bitrate", "label": "Audio bitrate", "kind": "select", "default": "160k", "choices": ["64k", "96k", "128k", "160k", "192k", "256k", "320k"]},
  {"name": "effort", "label": "Compression effort", "kind": "select", "default": "balanced", "choices": ["fast", "balanced", "best"]},
  {"name": "on_existing", "label": "If the file already exists", "kind": "select", "default": "rename", "choices": ["rename", "overwrite"]}]}
]
)json";

const Json& declarations() {
  static const Json table = core::parse_json(VIDEO_DECLARATIONS);
  return table;
}

// The named stand-in of a handler whose clip rendering is not in this build.
graph::NodeHandler unavailable_handler(const std::string& label) {
  return [message = label + " is not available in this build yet."](graph::NodeContext&, const core::Mapping&,
                                                                    const core::Mapping&) -> core::Value {
    throw RuntimeError(message);
  };
}

graph::NodeDefinitionPtr build(const Json& entry) {
  if (const auto interchange = entry.find("interchange"); interchange != entry.end()) {
    const std::string label = (*interchange)[1].get<std::string>();
    return video_interchange_export((*interchange)[0].get<std::string>(), label, (*interchange)[2].get<std::string>(),
                                    unavailable_handler(label), (*interchange)[3].get<bool>());
  }
  Json declaration = entry;
  declaration["category"] = "Video";
  const Json standard = Json::array({Json::array({"video", "Video", "Video"})});
  if (!declaration.contains("inputs")) declaration["inputs"] = standard;
  if (!declaration.contains("outputs")) declaration["outputs"] = standard;
  auto f = internal::declared_fields_of(declaration);
  f.handler = unavailable_handler(f.label);
  if (f.type_id == "video_input") f.asset_hasher = video_source_asset_hashes;
  return graph::NodeDefinition::create(std::move(f));
}

}  // namespace

const std::vector<std::string>& local_video_type_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& entry : declarations()) {
      const auto interchange = entry.find("interchange");
      out.push_back(interchange != entry.end() ? (*interchange)[0].get<std::string>()
                                               : entry.at("type_id").get<std::string>());
    }
    return out;
  }();
  return ids;
}

graph::NodeDefinitionPtr local_video_definition(std::string_view type_id) {
  const auto& ids = local_video_type_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == type_id) return build(declarations()[i]);
  }
  throw KeyError(std::string(type_id));
}

graph::NodeDefinitionPtr video_interchange_export(std::string_view type_id, std::string_view label,
                                                  std::string_view suffix, graph::NodeHandler handler, bool lut) {
  Json declaration = Json::object();
  declaration["type_id"] = type_id;
  declaration["label"] = label;
  declaration["category"] = "Video";
  declaration["flags"] = Json::array({"not_cacheable", "manual_only"});
  declaration["help"] = "Write a " + core::ascii_upper(suffix.substr(suffix.starts_with('.') ? 1 : 0)) +
                        " interchange file without changing the clip.";
  declaration["inputs"] = Json::array({Json::array({"video", "Video", "Video"})});
  declaration["outputs"] = declaration["inputs"];
  Json params = Json::array();
  params.push_back({{"name", "output_dir"},
                    {"label", "Output folder"},
                    {"kind", "text"},
                    {"default", ""},
                    {"help_text", "Blank uses Settings \u2192 Default output folder."}});
  params.push_back(
      {{"name", "filename"}, {"label", "Filename"}, {"kind", "text"}, {"default", "{name}" + std::string(suffix)}});
  params.push_back({{"name", "on_existing"},
                    {"label", "If the file already exists"},
                    {"kind", "select"},
                    {"default", "rename"},
                    {"choices", Json::array({"rename", "overwrite"})}});
  if (lut) {
    params.push_back({{"name", "cube_size"},
                      {"label", "Cube size"},
                      {"kind", "integer"},
                      {"default", 33},
                      {"minimum", 2},
                      {"maximum", 129},
                      {"advanced", true}});
  }
  declaration["params"] = std::move(params);
  auto f = internal::declared_fields_of(declaration);
  f.handler = std::move(handler);
  return graph::NodeDefinition::create(std::move(f));
}

std::vector<std::string> video_source_asset_hashes(const core::Mapping& params, const core::Mapping&) {
  const auto path = optional_user_file(params, "path");
  if (!path) return {};
  return {core::digest_file(core::resolve_existing_path(*path)).sha256};
}

}  // namespace tessary::nodes
