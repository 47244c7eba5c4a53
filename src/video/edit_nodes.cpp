#include "video/edit_nodes.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <span>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "media/clip_render.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_probe.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Mapping;
using core::Rational;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view CLIP_REQUIRED = "This node requires a video clip";

// The effect step of one node; its operation record becomes the metadata.
struct Step {
  std::string operation;
  std::vector<std::string> video_filters = {};
  std::vector<std::string> audio_filters = {};
  Rational duration_scale = Rational(1);
  std::optional<std::int64_t> width = std::nullopt;
  std::optional<std::int64_t> height = std::nullopt;
};

media::Clip effect(const media::Clip& clip, const Step& step, const Mapping& record) {
  media::EffectOptions options;
  options.operation = step.operation;
  options.video_filters = step.video_filters;
  options.audio_filters = step.audio_filters;
  options.duration_scale = step.duration_scale;
  options.width = step.width;
  options.height = step.height;
  options.metadata = operation_metadata(clip.meta(), step.operation, record);
  return media::effect_clip(clip, options);
}

// Half-to-even rounding of an exact value to a whole number.
Rational round_half_even(const Rational& value) { return Rational(rounded_half_even(value)); }

std::int64_t whole(const Rational& value) { return static_cast<std::int64_t>(boost::multiprecision::numerator(value)); }

// One whole number of a ratio text.
std::int64_t ratio_term(const std::string& text) {
  const std::string trimmed = core::strip_text(text);
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), out);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
    throw ValueError("invalid literal for int() with base 10: '" + text + "'");
  }
  return out;
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_plain_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool matches(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// The entries of one folder in listing order; an unreadable folder lists
// nothing.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    out.push_back(*it);
  }
  return out;
}

// Every folder below `folder`, links never followed, without recursion.
std::vector<fs::path> folders_below(const fs::path& folder) {
  std::vector<fs::path> out;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    for (const auto& entry : listing(current)) {
      if (is_plain_folder(entry.path())) {
        out.push_back(entry.path());
        pending.push_back(entry.path());
      }
    }
  }
  return out;
}

// Path.glob over pattern components; "**" is any number of folders. The
// depth of the walk is the number of components, the folders below a "**"
// are gathered by a loop.
void glob_walk(const fs::path& folder, const std::vector<std::string>& components, std::size_t index,
               std::vector<fs::path>& found) {
  if (index == components.size()) {
    found.push_back(folder);
    return;
  }
  const std::string& component = components[index];
  if (component == "**") {
    glob_walk(folder, components, index + 1, found);
    for (const fs::path& below : folders_below(folder)) glob_walk(below, components, index + 1, found);
    return;
  }
  const bool last = index + 1 == components.size();
  for (const auto& entry : listing(folder)) {
    if (!matches(component, entry.path().filename().string())) continue;
    if (last) {
      found.push_back(entry.path());
    } else if (is_plain_folder(entry.path())) {
      glob_walk(entry.path(), components, index + 1, found);
    }
  }
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------

std::int64_t even_size(const Rational& size) { return std::max<std::int64_t>(2, whole(round_half_even(size / 2)) * 2); }

std::vector<Rational> atempo_factors(const Rational& rate) {
  std::vector<Rational> out;
  Rational rest = rate;
  while (rest > 2) {
    out.emplace_back(2);
    rest /= 2;
  }
  while (rest < Rational(1, 2)) {
    out.emplace_back(1, 2);
    rest *= 2;
  }
  out.push_back(rest);
  return out;
}

std::vector<std::string> atempo_filters(const Rational& rate) {
  std::vector<std::string> out;
  for (const Rational& factor : atempo_factors(rate)) {
    out.push_back("atempo=" + core::general_text(seconds_float(factor), 9));
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> crop_size(std::string_view aspect, std::int64_t frame_width,
                                                std::int64_t frame_height, std::int64_t width, std::int64_t height) {
  if (aspect == "original") return {frame_width, frame_height};
  if (aspect == "custom") {
    return {std::min(even_size(Rational(width)), frame_width), std::min(even_size(Rational(height)), frame_height)};
  }
  const std::string text(aspect);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw ValueError("Aspect ratio must be two whole numbers such as 16:9");
  const std::int64_t left = ratio_term(text.substr(0, colon));
  const std::int64_t right = ratio_term(text.substr(colon + 1));
  if (left <= 0 || right <= 0) throw ValueError("Aspect ratio terms must be whole numbers above zero");
  if (Rational(frame_width, frame_height) > Rational(left, right)) {
    return {even_size(Rational(frame_height) * left / right), frame_height};
  }
  return {frame_width, even_size(Rational(frame_width) * right / left)};
}

// ---- Effect nodes -----------------------------------------------------------------

Value video_speed_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CLIP_REQUIRED);
  const double bounded_rate = bounded(params, "rate", 1.0, "Playback rate", 0.05, 20);
  // The exact rate the user typed: 0.3 is 3/10, not the nearest double.
  const Rational rate = *media::exact_decimal(core::shortest_text(bounded_rate));
  Mapping record;
  record.set("rate", Value(fraction_text(rate)));
  return clip_output(effect(clip,
                            {.operation = "speed",
                             .video_filters = {"setpts=PTS/" + core::general_text(bounded_rate, 12)},
                             .audio_filters = atempo_filters(rate),
                             .duration_scale = 1 / rate},
                            record));
}

Value video_resize_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CLIP_REQUIRED);
  const std::string preset = param_text(params, "preset", "custom");
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (preset == "square_1080") {
    width = height = 1080;
  } else if (preset == "vertical_1080") {
    width = 1080, height = 1920;
  } else if (preset == "landscape_1080") {
    width = 1920, height = 1080;
  } else if (preset == "landscape_4k") {
    width = 3840, height = 2160;
  } else {
    width = even_size(Rational(param_integer(params, "width", 1080)));
    height = even_size(Rational(param_integer(params, "height", 1080)));
  }
  if (!media::encodable_frame_size(width, height)) {
    throw ValueError("Video Resize cannot make a " + std::to_string(width) + " x " + std::to_string(height) +
                     " video: frames that large cannot be encoded. Choose a smaller width or height.");
  }
  const std::string fit = param_text(params, "fit", "contain");
  std::string colour = param_text(params, "pad_color", "black");
  std::erase(colour, '\'');
  const std::string size = std::to_string(width) + ":" + std::to_string(height);
  std::vector<std::string> filters;
  if (fit == "stretch") {
    filters = {"scale=" + size, "setsar=1"};
  } else if (fit == "cover") {
    filters = {"scale=" + size + ":force_original_aspect_ratio=increase", "crop=" + size, "setsar=1"};
  } else {
    filters = {"scale=" + size + ":force_original_aspect_ratio=decrease",
               "pad=" + size + ":(ow-iw)/2:(oh-ih)/2:color=" + colour, "setsar=1"};
  }
  Mapping record;
  record.set("width", Value(width));
  record.set("height", Value(height));
  record.set("fit", Value(fit));
  return clip_output(
      effect(clip, {.operation = "resize", .video_filters = filters, .width = width, .height = height}, record));
}

Value video_crop_rotate_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CLIP_REQUIRED);
  const std::string aspect = param_text(params, "aspect", "original");
  const std::string rotation = param_text(params, "rotation", "0");
  std::vector<std::string> filters;
  std::int64_t frame_width = clip.width();
  std::int64_t frame_height = clip.height();
  if (rotation == "90 clockwise" || rotation == "90 counterclockwise") {
    filters.push_back(rotation == "90 clockwise" ? "transpose=clock" : "transpose=cclock");
    std::swap(frame_width, frame_height);
  } else if (rotation == "180") {
    filters.insert(filters.end(), {"hflip", "vflip"});
  }
  const auto [width, height] = crop_size(aspect, frame_width, frame_height, param_integer(params, "width", 1080),
                                         param_integer(params, "height", 1080));
  const std::int64_t x = std::max<std::int64_t>(0, std::min(param_integer(params, "x", 0), frame_width - width));
  const std::int64_t y = std::max<std::int64_t>(0, std::min(param_integer(params, "y", 0), frame_height - height));
  if (width != frame_width || height != frame_height || x != 0 || y != 0) {
    filters.push_back("crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" + std::to_string(x) + ":" +
                      std::to_string(y));
  }
  if (filters.empty()) filters.emplace_back("null");
  Mapping record;
  record.set("aspect", Value(aspect));
  record.set("rotation", Value(rotation));
  record.set("width", Value(width));
  record.set("height", Value(height));
  record.set("x", Value(x));
  record.set("y", Value(y));
  return clip_output(
      effect(clip, {.operation = "crop_rotate", .video_filters = filters, .width = width, .height = height}, record));
}

Value video_noise_reduction_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CLIP_REQUIRED);
  Value strength_given, floor_given, adaptivity_given;
  const double strength = bounded(params, "strength", 40, "Reduction strength", 0, 100, &strength_given);
  const double noise_floor = bounded(params, "noise_floor", -50, "Noise floor", -80, -20, &floor_given);
  const double adaptivity = bounded(params, "adaptivity", 0.5, "Noise tracking", 0, 1, &adaptivity_given);
  const auto smoothing =
      static_cast<std::int64_t>(std::trunc(bounded(params, "smoothing", 8, "Artifact smoothing", 0, 50)));
  const double reduction = std::max(0.01, strength / 100 * std::fabs(noise_floor));
  const std::string filter = "afftdn=nr=" + core::general_text(reduction, 4) +
                             ":nf=" + core::general_text(noise_floor, 4) +
                             ":tn=1:ad=" + core::general_text(adaptivity, 4) + ":gs=" + std::to_string(smoothing);
  Mapping record;
  record.set("strength", strength_given);
  record.set("noise_floor", floor_given);
  record.set("adaptivity", adaptivity_given);
  record.set("smoothing", Value(smoothing));
  return clip_output(effect(clip, {.operation = "noise_reduction", .audio_filters = {filter}}, record));
}

Value video_voice_isolation_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CLIP_REQUIRED);
  Value isolation_given, focus_given;
  const double amount = bounded(params, "isolation", 60, "Isolation amount", 0, 100, &isolation_given) / 100;
  const double focus = bounded(params, "voice_focus", 50, "Voice focus", 0, 100, &focus_given) / 100;
  const std::vector<std::string> filters{"highpass=f=" + core::general_text(70 + 80 * focus, 3),
                                         "lowpass=f=" + core::general_text(9000 - 2500 * focus, 3),
                                         "acompressor=threshold=" + core::general_text(-18 - 12 * amount, 3) +
                                             "dB:ratio=" + core::general_text(2 + 4 * amount, 3)};
  Mapping record;
  record.set("isolation", isolation_given);
  record.set("voice_focus", focus_given);
  return clip_output(effect(clip, {.operation = "voice_isolation", .audio_filters = filters}, record));
}

Value video_loudness_normalize_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CLIP_REQUIRED);
  Value target_given, peak_given, range_given;
  const double target = bounded(params, "target_lufs", -16, "Target LUFS", -70, -5, &target_given);
  const double peak = bounded(params, "true_peak", -1.5, "True peak", -9, 0, &peak_given);
  const double range = bounded(params, "lra", 11, "Loudness range", 1, 50, &range_given);
  const std::string filter = "loudnorm=I=" + core::shortest_text(target) + ":TP=" + core::shortest_text(peak) +
                             ":LRA=" + core::shortest_text(range);
  Mapping record;
  record.set("target_lufs", target_given);
  record.set("true_peak", peak_given);
  record.set("lra", range_given);
  return clip_output(effect(clip, {.operation = "loudness_normalize", .audio_filters = {filter}}, record));
}

// ---- Folder input ---------------------------------------------------------------------

std::vector<fs::path> matching_video_files(const fs::path& folder, std::string_view pattern, bool recursive) {
  const fs::path resolved = core::resolve_existing_path(core::expand_user(folder));
  if (!fs::is_directory(resolved)) throw ValueError("Video Folder Input requires a regular folder");
  const std::string glob = core::strip_text(pattern);
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= glob.size();) {
    const std::size_t slash = std::min(glob.find('/', start), glob.size());
    const std::string component = glob.substr(start, slash - start);
    if (component == "..") throw ValueError("File pattern must stay inside the selected folder");
    // "**/**" is "**": collapsing repeats keeps a crafted pattern from
    // walking the tree once per repeat, nested.
    const bool repeated_any = component == "**" && !components.empty() && components.back() == "**";
    if (!component.empty() && component != "." && !repeated_any) components.push_back(component);
    start = slash + 1;
  }
  if (glob.starts_with('/')) {
    throw ValueError("File pattern must stay inside the selected folder");
  }
  if (components.empty()) throw ValueError("Video Folder Input found no matching videos");
  if (recursive && components.front() != "**") components.insert(components.begin(), "**");
  std::vector<fs::path> found;
  glob_walk(resolved, components, 0, found);
  std::vector<fs::path> files;
  std::set<fs::path> seen;
  for (const fs::path& path : found) {
    if (!is_plain_file(path)) continue;
    fs::path real = fs::canonical(path);
    if (seen.insert(real).second) files.push_back(std::move(real));
  }
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(files.size());
  for (fs::path& path : files) keyed.emplace_back(core::casefold(path.filename().string()), std::move(path));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  for (auto& [key, path] : keyed) out.push_back(std::move(path));
  return out;
}

Value video_folder_input_handler(executor::NodeContext& context, const Mapping& params, const Mapping&) {
  const std::string folder = core::strip_text(param_text(params, "path"));
  if (folder.empty()) throw ValueError("Video Folder Input requires a folder path");
  const std::vector<fs::path> files = matching_video_files(fs::path(folder), param_text(params, "glob", "*.mp4"),
                                                           core::truth_value(param(params, "recurse")));
  if (files.empty()) throw ValueError("Video Folder Input found no matching videos");
  const fs::path ffprobe = context.tool("ffprobe");
  core::List clips;
  clips.reserve(files.size());
  for (const fs::path& file : files) {
    const media::MediaSource source = media::probe_source(file, ffprobe, cancel_check(context));
    clips.push_back(media::source_clip(source, file.stem().string()).to_value());
  }
  return Value(std::move(clips));
}

namespace {

const std::array<VideoNodeType, 7> EDIT_NODE_TYPES{{
    {"video_folder_input",
     [](const SpeechToText&) {
       return NodeBuilder("video_folder_input", "Video Folder Input", "Video")
           .behavior(Behavior::EXPAND)
           .help("Link and probe matching videos in stable filename order.")
           .reactive()
           .outputs({Port("video", PortType::VIDEO, "Videos")})
           .params({Param::path("path", "Video folder").required().accept("folder/"),
                    Param::text("glob", "File pattern", "*.mp4").advanced(),
                    Param::boolean("recurse", "Include subfolders", false)})
           .handler(video_folder_input_handler)
           .build();
     }},
    {"video_speed",
     [](const SpeechToText&) {
       return NodeBuilder("video_speed", "Video Speed", "Video")
           .help("Retime video and audio while preserving exact clip duration.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("rate", "Playback rate", 1.0).range(0.05, 20.0).step(0.05)})
           .handler(video_speed_handler)
           .build();
     }},
    {"video_resize",
     [](const SpeechToText&) {
       return NodeBuilder("video_resize", "Video Resize", "Video")
           .help("Resize with contain, cover, or stretch using even output dimensions.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::select("preset", "Size preset", "custom",
                                  {"custom", "square_1080", "vertical_1080", "landscape_1080", "landscape_4k"}),
                    Param::integer("width", "Width", 1080).range(2, 16384).step(2),
                    Param::integer("height", "Height", 1080).range(2, 16384).step(2),
                    Param::select("fit", "Fit", "contain", {"contain", "cover", "stretch"}),
                    Param::text("pad_color", "Pad colour", "black").control("color")})
           .handler(video_resize_handler)
           .build();
     }},
    {"video_crop_rotate",
     [](const SpeechToText&) {
       return NodeBuilder("video_crop_rotate", "Video Crop and Rotate", "Video")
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
                    Param::integer("y", "Y position", 0).range(0, 16384)})
           .handler(video_crop_rotate_handler)
           .build();
     }},
    {"video_noise_reduction",
     [](const SpeechToText&) {
       return NodeBuilder("video_noise_reduction", "Video Noise Reduction", "Video")
           .help("Reduce broadband noise locally without uploading the media.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("strength", "Reduction strength", 40.0).range(0.0, 100.0),
                    Param::number("noise_floor", "Noise floor (dB)", -50.0).range(-80.0, -20.0),
                    Param::number("adaptivity", "Noise tracking", 0.5).range(0.0, 1.0).advanced(),
                    Param::integer("smoothing", "Artifact smoothing", 8).range(0, 50).advanced()})
           .handler(video_noise_reduction_handler)
           .build();
     }},
    {"video_voice_isolation",
     [](const SpeechToText&) {
       return NodeBuilder("video_voice_isolation", "Video Voice Isolation", "Video")
           .help("Focus centered dialogue locally while preserving synchronized video.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("isolation", "Isolation amount", 60.0).range(0.0, 100.0),
                    Param::number("voice_focus", "Voice focus", 50.0).range(0.0, 100.0)})
           .handler(video_voice_isolation_handler)
           .build();
     }},
    {"video_loudness_normalize",
     [](const SpeechToText&) {
       return NodeBuilder("video_loudness_normalize", "Video Loudness Normalize", "Video")
           .help("Normalize perceived loudness to an EBU R128 target.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("target_lufs", "Target LUFS", -16.0).range(-70.0, -5.0).step(0.1),
                    Param::number("true_peak", "True peak dB", -1.5).range(-9.0, 0.0).step(0.1),
                    Param::number("lra", "Loudness range", 11.0).range(1.0, 50.0).step(0.1)})
           .handler(video_loudness_normalize_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> edit_node_types() { return EDIT_NODE_TYPES; }

}  // namespace tessary::video
