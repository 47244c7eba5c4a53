#include "video/subtitle_nodes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "media/clip.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"
#include "video/subtitle_image.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view SUBTITLE_CLIP_REQUIRED = "This node requires a video clip";
constexpr std::size_t CUE_MAX_WORDS = 9;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(std::string_view text) { return core::strip_text(text).empty(); }

// One SRT time: hours, two-digit minutes and seconds, "," or "." and three
// millisecond digits, blanks around allowed.
Rational srt_time(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view rest = text;
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  // The next `most` digits or fewer, at least `least` of them, as a number.
  const auto number = [&](std::size_t least, std::size_t most) -> std::optional<long long> {
    std::size_t length = 0;
    while (length < rest.size() && length < most && rest[length] >= '0' && rest[length] <= '9') ++length;
    if (length < least) return std::nullopt;
    long long value = 0;
    std::from_chars(rest.data(), rest.data() + length, value);
    rest.remove_prefix(length);
    return value;
  };
  const auto separator = [&](std::string_view allowed) {
    if (rest.empty() || allowed.find(rest.front()) == std::string_view::npos) return false;
    rest.remove_prefix(1);
    return true;
  };
  // One to twelve hour digits: after a thirteenth digit no ":" follows.
  const auto hours = number(1, 12);
  const auto minutes = hours && separator(":") ? number(2, 2) : std::nullopt;
  const auto seconds = minutes && separator(":") ? number(2, 2) : std::nullopt;
  const auto milliseconds = seconds && separator(",.") ? number(3, 3) : std::nullopt;
  if (!milliseconds || !rest.empty()) throw ValueError("Invalid SRT timestamp: " + core::strip_text(text));
  return Rational(*hours * 3600 + *minutes * 60 + *seconds) + Rational(*milliseconds, 1000);
}

bool sort_cues(const SubtitleCue& a, const SubtitleCue& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// A text port's value: the text, or the text of a one-item list.
std::string text_input(const Mapping& inputs, std::string_view port) {
  const Value* value = inputs.find(port);
  if (value == nullptr) return {};
  if (const auto* items = core::list_items(*value); items != nullptr && items->size() == 1) value = &items->front();
  return value->is_text() ? value->as_text() : std::string();
}

std::int64_t truncated_param(const Mapping& params, std::string_view name, double fallback, std::string_view label,
                             double low, double high) {
  return static_cast<std::int64_t>(std::trunc(bounded(params, name, fallback, label, low, high)));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

struct Style {
  SubtitleStyle drawing;
  std::string position;
  std::int64_t safe_margin = 48;
};

Style subtitle_style(const Mapping& params) {
  Style style;
  std::string font = param_text(params, "font", "Arial");
  std::replace(font.begin(), font.end(), ',', ' ');
  std::erase(font, '\'');
  font = core::strip_text(font);
  style.drawing.font = font.empty() ? "Arial" : font;
  style.drawing.font_size = truncated_param(params, "font_size", 54, "Font size", 12, 240);
  style.safe_margin = truncated_param(params, "safe_margin", 48, "Safe margin", 0, 400);
  style.drawing.outline = truncated_param(params, "outline", 3, "Outline", 0, 16);
  style.drawing.background = core::truth_value(param(params, "background"));
  style.position = core::ascii_lower(core::strip_text(param_text(params, "position", "bottom")));
  if (style.position != "top" && style.position != "middle" && style.position != "bottom") {
    throw ValueError("Subtitle position must be top, middle, or bottom");
  }
  return style;
}

std::string overlay_y(const Style& style) {
  if (style.position == "top") return std::to_string(style.safe_margin);
  if (style.position == "middle") return "(main_h-overlay_h)/2";
  return "main_h-overlay_h-" + std::to_string(style.safe_margin);
}

// A cached image is drawn again when it goes missing: no sync needed.
core::AtomicWriteOptions redrawn_when_missing() {
  core::AtomicWriteOptions options;
  options.durable = false;
  return options;
}

bool is_stored_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The cached PNG of one wrapped cue text, drawn when missing.
fs::path subtitle_png(const fs::path& folder, const std::string& wrapped, const OverlayFont& font,
                      const SubtitleStyle& style, std::int64_t max_width) {
  Mapping key;
  key.set("text", Value(wrapped));
  key.set("font", Value(style.font));
  key.set("font_size", Value(style.font_size));
  key.set("outline", Value(style.outline));
  key.set("background", Value(style.background));
  const fs::path file = folder / (core::semantic_digest(Value(std::move(key))) + ".png");
  if (!is_stored_file(file)) {
    core::create_private_directories(folder);
    core::write_file_atomic_from(
        file, [&](const fs::path& temporary) { write_subtitle_png(temporary, wrapped, font, style, max_width); },
        redrawn_when_missing());
  }
  return file;
}

}  // namespace

std::string srt_timestamp(const Rational& seconds) {
  const core::BigInt total = seconds < 0 ? core::BigInt(0) : rounded_half_even(seconds * 1000);
  const core::BigInt milliseconds = total % 1000;
  const core::BigInt whole = total / 1000;
  return fmt::format("{:0>2}:{:02}:{:02},{:03}", core::BigInt(whole / 3600).str(),
                     static_cast<int>(core::BigInt(whole / 60 % 60)), static_cast<int>(core::BigInt(whole % 60)),
                     static_cast<int>(milliseconds));
}

std::string srt_text(const std::vector<SubtitleCue>& cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + "\n" + srt_timestamp(cues[i].start) + " --> " + srt_timestamp(cues[i].end) + "\n" +
           cues[i].text + "\n";
  }
  return out;
}

std::vector<SubtitleCue> subtitle_cues(std::string_view srt) {
  const std::string trimmed = core::strip_text(srt);
  std::vector<std::vector<std::string_view>> blocks(1);
  for (const std::string_view line : split_lines(trimmed)) {
    if (is_blank(line)) {
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  std::vector<SubtitleCue> cues;
  for (const auto& block : blocks) {
    const auto timing =
        std::find_if(block.begin(), block.end(), [](std::string_view line) { return line.find("-->") != line.npos; });
    if (timing == block.end()) continue;
    const std::size_t arrow = timing->find("-->");
    const Rational start = srt_time(timing->substr(0, arrow));
    const std::string after = core::strip_text(timing->substr(arrow + 3));
    const Rational end = srt_time(std::string_view(after).substr(0, after.find_first_of(" \t")));
    std::vector<std::string> text_lines;
    for (auto line = std::next(timing); line != block.end(); ++line) {
      std::string text = core::strip_text(*line);
      if (!text.empty()) text_lines.push_back(std::move(text));
    }
    std::string text = joined(text_lines);
    if (!text.empty() && end > start) cues.push_back({start, end, std::move(text)});
  }
  if (cues.empty()) throw ValueError("Video Subtitles could not find any timed SRT cues");
  std::stable_sort(cues.begin(), cues.end(), sort_cues);
  return cues;
}

std::vector<SubtitleCue> authored_subtitle_cues(const Value& value) {
  const auto* entries = core::list_items(value);
  if (entries == nullptr) return {};
  std::vector<SubtitleCue> cues;
  for (const Value& entry : *entries) {
    if (!core::is_mapping_value(entry)) return {};
    const auto time = [&](std::string_view key) -> std::optional<Rational> {
      const Value* found = core::mapping_entry(entry, key);
      return found == nullptr ? std::optional<Rational>(Rational(0)) : exact_of_text(*found);
    };
    const auto start = time("start");
    const auto end = time("end");
    if (!start || !end) return {};
    const Value* text_value = core::mapping_entry(entry, "text");
    std::string text = text_value == nullptr   ? std::string()
                       : text_value->is_text() ? core::strip_text(text_value->as_text())
                                               : core::strip_text(core::text_form(*text_value));
    const Rational first = std::max(*start, Rational(0));
    const Rational last = std::max(*end, first);
    if (!text.empty() && last > first) cues.push_back({first, last, std::move(text)});
  }
  std::stable_sort(cues.begin(), cues.end(), sort_cues);
  return cues;
}

std::vector<SubtitleCue> transcript_cues(const Json& words, const std::string& transcript, const Rational& duration) {
  struct Word {
    std::string text;
    Rational start;
    Rational end;
  };
  std::vector<Word> current;
  std::vector<SubtitleCue> cues;
  const auto close = [&] {
    std::string text;
    for (const Word& word : current) text += word.text;
    cues.push_back({current.front().start, current.back().end, core::strip_text(text)});
    current.clear();
  };
  bool any = false;
  if (words.is_array()) {
    for (const Json& entry : words) {
      if (!entry.is_object()) continue;
      const auto start = entry.contains("start") ? exact_of_text(entry["start"]) : std::nullopt;
      const auto end = entry.contains("end") ? exact_of_text(entry["end"]) : std::nullopt;
      if (!start || !end) continue;
      any = true;
      const std::string text =
          entry.contains("text") && entry["text"].is_string() ? entry["text"].get<std::string>() : std::string();
      current.push_back({text, *start, *end});
      const std::string bare = core::rstrip_text(text);
      if (current.size() >= CUE_MAX_WORDS || current.back().end - current.front().start >= 4 || bare.ends_with('.') ||
          bare.ends_with('?') || bare.ends_with('!')) {
        close();
      }
    }
  }
  if (!current.empty()) close();
  if (!any) cues = {{Rational(0), duration, transcript}};
  return cues;
}

Value video_transcribe_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs,
                               const SpeechToText& speech) {
  const media::Clip clip = input_clip(inputs, "video", SUBTITLE_CLIP_REQUIRED);
  speech.require_available();
  const media::VideoArtifact rendered = analysis_artifact(context, clip);
  report_progress(context, 0, "Preparing transcription");
  SpeechToText::Request request{.language = param_text(params, "language"),
                                .initial_prompt = param_text(params, "initial_prompt"),
                                .progress = {}};
  request.progress = [&context](std::int64_t completed, std::int64_t total, const std::string& item) {
    const std::int64_t whole = std::max<std::int64_t>(1, total);
    const double share = static_cast<double>(std::clamp<std::int64_t>(completed, 0, whole)) / whole;
    report_progress(context, whole_half_even(share * 82.0), item.empty() ? "Transcribing audio" : item);
  };
  const Json result = speech.transcribe(rendered.path, request);
  const std::string transcript = result.value("text", "");
  const Json words = result.contains("words") && result["words"].is_array() ? result["words"] : Json::array();
  const std::string srt = srt_text(transcript_cues(words, transcript, clip.duration_seconds()));

  Mapping record;
  record.set("text", Value(transcript));
  record.set("words", core::value_from_json(words));
  record.set("srt", Value(srt));
  record.set("model", Value(result.value("model", "")));
  const media::Clip transcribed = with_metadata(clip, operation_metadata(clip.meta(), "transcribe", record));
  report_progress(context, 100, "Transcription ready");

  Mapping out;
  out.set("video", clip_output(transcribed));
  out.set("srt", Value(srt));
  out.set("transcript", Value(transcript));
  return Value(std::move(out));
}

Value video_subtitles_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs,
                              const SpeechToText& speech) {
  media::Clip clip = input_clip(inputs, "video", SUBTITLE_CLIP_REQUIRED);
  // The style is checked before anything is rendered or transcribed.
  const Style style = subtitle_style(params);

  std::vector<SubtitleCue> cues = authored_subtitle_cues(param(params, "subtitle_cues"));
  std::string srt;
  if (cues.empty()) {
    srt = text_input(inputs, "srt");
    if (is_blank(srt)) srt = param_text(params, "subtitle_source_srt");
    if (is_blank(srt)) {
      const Value* record = clip.meta().find("transcribe");
      const Value* recorded = record != nullptr ? core::mapping_entry(*record, "srt") : nullptr;
      srt = recorded != nullptr && recorded->is_text() ? recorded->as_text() : std::string();
    }
    if (is_blank(srt)) {
      report_progress(context, 0, "Transcribing subtitles");
      Mapping transcribe_inputs;
      transcribe_inputs.set("video", clip.to_value());
      const Value transcribed = video_transcribe_handler(context, Mapping(), transcribe_inputs, speech);
      clip = input_clip(transcribed.as_mapping(), "video", SUBTITLE_CLIP_REQUIRED);
      srt = transcribed.as_mapping().find("srt")->as_text();
    }
    cues = subtitle_cues(srt);
  }
  const std::string normalised = srt_text(cues);
  std::string transcript;
  for (const SubtitleCue& cue : cues) {
    std::string flat = cue.text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    flat = core::strip_text(flat);
    if (!transcript.empty()) transcript += ' ';
    transcript += flat;
  }

  report_progress(context, 84, "Laying out subtitles");
  const Rational duration = clip.duration_seconds();
  const std::int64_t font_size = style.drawing.font_size;
  const OverlayFont font = overlay_font(style.drawing.font, static_cast<int>(font_size));
  const std::int64_t padding = std::max<std::int64_t>(6, whole_half_even(static_cast<double>(font_size) * 0.24));
  const std::int64_t max_text_width =
      std::max<std::int64_t>(32, clip.width() - 2 * std::max(style.safe_margin, padding));
  const fs::path folder = video_cache_folder(context, "subtitles");
  const std::string y = overlay_y(style);

  std::vector<media::Clip> pieces;
  Rational cursor(0);
  for (std::size_t index = 0; index < cues.size(); ++index) {
    if (index % 5 == 0) {
      report_progress(context,
                      84 + whole_half_even(12.0 * static_cast<double>(index) / static_cast<double>(cues.size())),
                      "Laying out subtitles");
    }
    context.check_cancelled();
    const SubtitleCue& cue = cues[index];
    const Rational start = std::clamp(cue.start, cursor, duration);
    const Rational end = std::clamp(cue.end, start, duration);
    if (start > cursor) {
      pieces.push_back(media::slice_clip(clip, cursor, start));
      // The plain footage before the cue is placed once, even when nothing
      // of the cue is left to show.
      cursor = start;
    }
    if (end <= start) continue;
    const std::string wrapped = joined(wrapped_subtitle_lines(cue.text, font, style.drawing, max_text_width));
    const fs::path png = subtitle_png(folder, wrapped, font, style.drawing, clip.width());
    pieces.push_back(media::overlay_clip(media::slice_clip(clip, start, end), png, core::digest_file(png).sha256,
                                         {.operation = "subtitles", .y = y, .metadata = {}}));
    cursor = end;
  }
  if (cursor < duration) pieces.push_back(media::slice_clip(clip, cursor, duration));
  if (pieces.empty()) throw ValueError("Video Subtitles has no cues inside the video duration");
  media::Clip result = pieces.size() == 1 ? pieces.front() : media::concat_clips(pieces, clip.name());

  Mapping srt_identity;
  srt_identity.set("srt", Value(normalised));
  Mapping record;
  record.set("srt_sha256", Value(core::semantic_digest(Value(std::move(srt_identity)))));
  record.set("cue_count", Value(static_cast<std::int64_t>(cues.size())));
  record.set("font", Value(style.drawing.font));
  record.set("font_size", Value(font_size));
  record.set("position", Value(style.position));
  record.set("safe_margin", Value(style.safe_margin));
  record.set("outline", Value(style.drawing.outline));
  record.set("background", Value(style.drawing.background));
  result = with_metadata(result, operation_metadata(clip.meta(), "subtitles", record));
  report_progress(context, 100, "Subtitles ready");

  Mapping out;
  out.set("video", clip_output(result));
  out.set("srt", Value(normalised));
  out.set("transcript", Value(transcript));
  return Value(std::move(out));
}

namespace {

// The handler of a node that listens through `speech`.
graph::NodeHandler with_speech(core::Value (*handler)(executor::NodeContext&, const core::Mapping&,
                                                      const core::Mapping&, const SpeechToText&),
                               const SpeechToText& speech) {
  return [handler, speech](executor::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
    return handler(context, params, inputs, speech);
  };
}

const std::array<VideoNodeType, 2> SUBTITLE_NODE_TYPES{{
    {"video_transcribe",
     [](const SpeechToText& speech) {
       return NodeBuilder("video_transcribe", "Video Transcribe", "Video")
           .version("3")
           .help("Reuse Kiv's local transcription path and emit SRT plus plain text.")
           .palette_hidden()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video"), Port("srt", PortType::TEXT, "SRT"),
                     Port("transcript", PortType::TEXT, "Transcript")})
           .params({Param::text("language", "Language", ""),
                    Param::text("initial_prompt", "Initial prompt", "").advanced().multiline()})
           .handler(with_speech(video_transcribe_handler, speech))
           .build();
     }},
    {"video_subtitles",
     [](const SpeechToText& speech) {
       return NodeBuilder("video_subtitles", "Video Subtitles", "Video")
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
                    Param::text("subtitle_source_srt", "Subtitle source SRT", "").hidden()})
           .handler(with_speech(video_subtitles_handler, speech))
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> subtitle_node_types() { return SUBTITLE_NODE_TYPES; }

}  // namespace tessary::video
