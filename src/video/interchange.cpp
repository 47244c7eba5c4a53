#include "video/interchange.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "core/xml_text.hpp"
#include "executor/run_services.hpp"
#include "exports/video_export_name.hpp"
#include "video/internal/export_delivery.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"
#include "video/video_export.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::BigInt;
using core::Mapping;
using core::Rational;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
constexpr std::string_view INTERCHANGE_CLIP_REQUIRED = "Interchange export requires a video clip";

// ---- flattening --------------------------------------------------------------------

std::vector<TimelineLeaf> source_leaves(const media::SourcePlan& plan) {
  std::vector<TimelineLeaf> out;
  out.reserve(plan.segments().size());
  for (const media::Segment& segment : plan.segments()) {
    const media::MediaSource& source = segment.source();
    const Rational& base = source.video_time_base();
    // Ticks of a 64-bit time base are counted without Rational's
    // normalisations where every product fits.
    const auto ticks = [&base](std::int64_t count) {
      const auto small = core::small_multiple(base, count);
      return small ? small->rational() : Rational(count) * base;
    };
    out.push_back(TimelineLeaf{.source_path = source.path(),
                               .source_id = source.source_id(),
                               .source_start = ticks(segment.start_ticks()),
                               .source_end = ticks(segment.end_ticks()),
                               .record_duration = ticks(segment.end_ticks() - segment.start_ticks()),
                               .fps = source.fps()});
  }
  return out;
}

// The part [start, end) of the timeline the leaves make, each cut leaf's
// source range cut in the same proportion.
std::vector<TimelineLeaf> sliced(std::vector<TimelineLeaf> leaves, const Rational& start, const Rational& end) {
  std::vector<TimelineLeaf> out;
  Rational cursor(0);
  for (TimelineLeaf& leaf : leaves) {
    const Rational next = cursor + leaf.record_duration;
    const Rational left = std::max(cursor, start);
    const Rational right = std::min(next, end);
    if (left < right) {
      const Rational span = leaf.source_end - leaf.source_start;
      const Rational from = leaf.source_start + span * (left - cursor) / leaf.record_duration;
      const Rational to = leaf.source_start + span * (right - cursor) / leaf.record_duration;
      leaf.source_start = from;
      leaf.source_end = to;
      leaf.record_duration = right - left;
      out.push_back(std::move(leaf));
    }
    cursor = next;
  }
  return out;
}

// The input clips of a plan step, in plan order.
std::vector<const media::Clip*> plan_inputs(const media::RenderPlan& plan) {
  return std::visit(
      [](const auto& step) -> std::vector<const media::Clip*> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, media::SourcePlan>) {
          return {};
        } else if constexpr (std::is_same_v<Step, media::ConcatPlan>) {
          std::vector<const media::Clip*> out;
          for (const media::ClipRef& input : step.inputs()) out.push_back(input.get());
          return out;
        } else {
          return {&step.input()};
        }
      },
      plan);
}

// The leaves of a step whose inputs gave `leaves`, in order.
std::vector<TimelineLeaf> step_leaves(const media::RenderPlan& plan, std::vector<TimelineLeaf> leaves) {
  if (const auto* source = std::get_if<media::SourcePlan>(&plan)) return source_leaves(*source);
  if (const auto* effect = std::get_if<media::EffectPlan>(&plan)) {
    if (effect->duration_scale() != 1) {
      for (TimelineLeaf& leaf : leaves) leaf.record_duration *= effect->duration_scale();
    }
    return leaves;
  }
  if (const auto* slice = std::get_if<media::SlicePlan>(&plan)) {
    return sliced(std::move(leaves), slice->start(), slice->end());
  }
  return leaves;  // concatenation and overlay keep their inputs' leaves
}

// ---- text rules ----------------------------------------------------------------------

// `text` as one line of UTF-8: malformed bytes become U+FFFD, control
// characters and line or paragraph separators a blank.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(text, i, code_point);
    if (code_point == U'\uFFFD' && length == 1) {
      out += REPLACEMENT_CHARACTER;
    } else if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == U'\u2028' ||
               code_point == U'\u2029') {
      out.push_back(' ');
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// The file name without its last suffix; a name whose only dot leads it or
// ends it keeps it.
std::string file_stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

std::string reel_of(const fs::path& source) {
  const std::string reel = core::cut_code_points(core::to_upper(one_line(file_stem(source.filename().string()))), 8);
  return reel.empty() ? "SOURCE" : reel;
}

// `text` followed by blanks up to `width` code points.
std::string left_aligned(const std::string& text, std::size_t width) {
  const std::size_t length = core::code_point_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

std::string two_digits(const BigInt& value) {
  std::string text = value.str();
  return text.size() < 2 ? std::string(2 - text.size(), '0') + text : text;
}

// "<n>s" or "<numerator>/<denominator>s".
std::string fcpxml_time(const Rational& seconds) { return fraction_text(seconds) + "s"; }
std::string fcpxml_time(const core::SmallFraction& seconds) { return core::fraction_text(seconds) + "s"; }

// "file://" and the path's bytes, percent-encoded but for letters, digits,
// "_", ".", "-", "~" and "/".
std::string file_uri(const fs::path& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_' ||
        byte == '.' || byte == '-' || byte == '~' || byte == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xF]);
    }
  }
  return out;
}

// ---- the grade -----------------------------------------------------------------------

struct Grade {
  double contrast = 1.0;
  double saturation = 1.0;
  double gains[3] = {1.0, 1.0, 1.0};
};

// A gain as a number; NaN for a value that is none.
double gain_value(const Value& gain) {
  if (gain.is_bool()) return gain.as_bool() ? 1.0 : 0.0;
  if (gain.is_number()) return gain.as_number();
  if (gain.is_text()) return core::float_from_text(gain.as_text()).value_or(NAN);
  return NAN;
}

Grade grade_of(const media::Clip& clip) {
  const Value* record = clip.meta().find("video_grade");
  if (record == nullptr || !core::is_mapping_value(*record)) throw ValueError("LUT Export requires a graded clip");
  Mapping grade_params;
  for (const auto& [key, value] : *core::object_pairs(*record)) grade_params.set(key, value);
  Grade grade;
  grade.contrast = param_number(grade_params, "contrast", 1.0);
  grade.saturation = param_number(grade_params, "saturation", 1.0);
  if (!std::isfinite(grade.contrast) || !std::isfinite(grade.saturation)) {
    throw ValueError("LUT Export requires a graded clip");
  }
  const Value* gains = grade_params.find("gains");
  if (gains != nullptr && !gains->is_null()) {
    const std::vector<Value>* items = core::list_items(*gains);
    if (items == nullptr || items->size() != 3) throw ValueError("Graded clip contains invalid RGB gains");
    for (std::size_t c = 0; c < 3; ++c) {
      grade.gains[c] = gain_value((*items)[c]);
      if (!std::isfinite(grade.gains[c])) throw ValueError("Graded clip contains invalid RGB gains");
    }
  }
  return grade;
}

void check_cube_size(std::int64_t size) {
  if (size < 2 || size > 129) throw ValueError("Cube size must be between 2 and 129");
}

double unit_clamp(double value) { return std::max(0.0, std::min(1.0, value)); }

// ---- the export step -----------------------------------------------------------------

Value export_interchange(executor::NodeContext& context, const Mapping& params, const Mapping& inputs,
                         std::string_view extension, const std::function<std::string(const media::Clip&)>& payload) {
  const media::Clip clip = input_clip(inputs, "video", INTERCHANGE_CLIP_REQUIRED);
  // The clip leaves as it came: its record is handed on, not written anew.
  const Value& given = *inputs.find("video");
  const Value unchanged = media::is_clip_value(given) ? Value(core::List{given}) : given;
  if (!context.services().allow_side_effects) return unchanged;
  const Value& filename = param(params, "filename");
  const std::optional<std::string> pattern =
      filename.is_null() ? std::nullopt : std::optional<std::string>(param_text(params, "filename"));
  const fs::path folder = export_folder(context, param_text(params, "output_dir"));
  const ExportPlace place{.folder = folder,
                          .requested = folder / interchange_file_name(pattern, clip.name(), extension),
                          .overwrite = core::strip_text(param_text(params, "on_existing", "rename")) == "overwrite"};
  const std::string bytes = payload(clip);
  core::TemporaryFile temporary = export_temporary(place, extension);
  core::write_all(temporary.fd.get(), bytes);
  temporary.fd.close();
  // The written text is the export: its digest is its identity.
  publish_export(context, place, temporary, core::sha256_hex(bytes));
  return unchanged;
}

}  // namespace

std::vector<TimelineLeaf> timeline_leaves(const media::Clip& clip) {
  // Each frame gathers its inputs' leaves, then makes its own of them.
  struct Frame {
    const media::Clip* clip;
    std::vector<const media::Clip*> inputs;
    std::size_t next = 0;
    std::vector<TimelineLeaf> leaves;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{.clip = &clip, .inputs = plan_inputs(clip.plan()), .next = 0, .leaves = {}});
  while (true) {
    Frame& top = stack.back();
    if (top.next < top.inputs.size()) {
      const media::Clip* input = top.inputs[top.next++];
      stack.push_back(Frame{.clip = input, .inputs = plan_inputs(input->plan()), .next = 0, .leaves = {}});
      continue;
    }
    std::vector<TimelineLeaf> made = step_leaves(top.clip->plan(), std::move(top.leaves));
    stack.pop_back();
    if (stack.empty()) return made;
    std::vector<TimelineLeaf>& parent = stack.back().leaves;
    if (parent.empty()) {
      parent = std::move(made);
    } else {
      parent.insert(parent.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    }
  }
}

BigInt frame_at(const Rational& seconds, const Rational& rate) {
  const Rational scaled = seconds * rate + Rational(1, 2);
  const BigInt numerator = boost::multiprecision::numerator(scaled);
  const BigInt denominator = boost::multiprecision::denominator(scaled);
  BigInt floor = numerator / denominator;
  if (numerator % denominator != 0 && numerator < 0) floor -= 1;
  return floor;
}

std::string timecode(const BigInt& frame, const Rational& rate) {
  const BigInt nominal = std::max(BigInt(1), rounded_half_even(rate));
  const BigInt hour = 3600 * nominal;
  const BigInt minute = 60 * nominal;
  const BigInt in_hour = frame % hour;
  const BigInt in_minute = in_hour % minute;
  return two_digits(frame / hour) + ":" + two_digits(in_hour / minute) + ":" + two_digits(in_minute / nominal) + ":" +
         two_digits(in_minute % nominal);
}

std::string cmx3600_text(const media::Clip& clip, const std::optional<std::string>& title) {
  const std::vector<TimelineLeaf> leaves = timeline_leaves(clip);
  if (leaves.empty()) throw ValueError("EDL Export requires a nonempty timeline");
  std::string out = "TITLE: " + core::to_upper(one_line(title.value_or(clip.name()))) + "\nFCM: NON-DROP FRAME\n\n";
  Rational record(0);
  std::size_t number = 0;
  for (const TimelineLeaf& leaf : leaves) {
    const std::string record_in = timecode(frame_at(record, leaf.fps), leaf.fps);
    record += leaf.record_duration;
    out += fmt::format("{:03}  {} V     C        {} {} {} {}\n", ++number, left_aligned(reel_of(leaf.source_path), 8),
                       timecode(frame_at(leaf.source_start, leaf.fps), leaf.fps),
                       timecode(frame_at(leaf.source_end, leaf.fps), leaf.fps), record_in,
                       timecode(frame_at(record, leaf.fps), leaf.fps));
    out += "* FROM CLIP NAME: " + one_line(leaf.source_path.filename().string()) + "\n\n";
  }
  // The lines are joined with line breaks and the last one is the empty line
  // after the final event, so the text ends with a single break.
  out.pop_back();
  return out;
}

std::string fcpxml_bytes(const media::Clip& clip, const std::optional<std::string>& project_name) {
  const std::vector<TimelineLeaf> leaves = timeline_leaves(clip);
  if (leaves.empty()) throw ValueError("FCPXML Export requires a nonempty timeline");
  // The assets in order of first use; each leaf's asset id.
  std::unordered_map<std::string_view, std::string> asset_ids;
  std::vector<const TimelineLeaf*> first_uses;
  std::vector<const std::string*> leaf_assets;
  leaf_assets.reserve(leaves.size());
  for (const TimelineLeaf& leaf : leaves) {
    auto [entry, added] = asset_ids.try_emplace(leaf.source_id);
    if (added) {
      entry->second = "r" + std::to_string(first_uses.size() + 2);
      first_uses.push_back(&leaf);
    }
    leaf_assets.push_back(&entry->second);
  }

  core::XmlWriter xml;
  xml.open("fcpxml", {{"version", "1.10"}});
  xml.open("resources");
  for (const TimelineLeaf* leaf : first_uses) {
    const std::string name = leaf->source_path.filename().string();
    const std::string duration = fcpxml_time(leaf->source_end);
    xml.open("asset", {{"id", asset_ids.at(leaf->source_id)}, {"name", name}, {"start", "0s"}, {"duration", duration}});
    xml.empty("media-rep", {{"kind", "original-media"}, {"src", file_uri(leaf->source_path)}});
    xml.close();
  }
  const std::string frame_duration = fcpxml_time(Rational(1) / clip.fps());
  const std::string width = std::to_string(clip.width());
  const std::string height = std::to_string(clip.height());
  xml.empty(
      "format",
      {{"id", "r1"}, {"name", "Kiv Video"}, {"frameDuration", frame_duration}, {"width", width}, {"height", height}});
  xml.close();
  xml.open("library");
  xml.open("event", {{"name", "Kiv"}});
  xml.open("project", {{"name", project_name.value_or(clip.name())}});
  const std::string duration = fcpxml_time(clip.duration_seconds());
  xml.open("sequence", {{"duration", duration}, {"format", "r1"}, {"tcStart", "0s"}, {"tcFormat", "NDF"}});
  xml.open("spine");
  // The offset is summed in 64-bit parts until a sum would not fit.
  std::optional<core::SmallFraction> small_offset = core::SmallFraction{};
  Rational offset(0);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const TimelineLeaf& leaf = leaves[i];
    const std::string name = leaf.source_path.filename().string();
    const std::string at = small_offset ? fcpxml_time(*small_offset) : fcpxml_time(offset);
    const std::string start = fcpxml_time(leaf.source_start);
    const std::string length = fcpxml_time(leaf.record_duration);
    xml.empty("asset-clip",
              {{"ref", *leaf_assets[i]}, {"name", name}, {"offset", at}, {"start", start}, {"duration", length}});
    if (small_offset) {
      const auto duration = core::SmallFraction::of(leaf.record_duration);
      const auto sum = duration ? core::add(*small_offset, *duration) : std::nullopt;
      if (!sum) offset = small_offset->rational() + leaf.record_duration;
      small_offset = sum;
    } else {
      offset += leaf.record_duration;
    }
  }
  for (int level = 0; level < 6; ++level) xml.close();
  return std::move(xml).finish();
}

std::string cube_bytes(const media::Clip& clip, std::int64_t size) {
  check_cube_size(size);
  const Grade grade = grade_of(clip);
  std::string out =
      "TITLE \"Kiv Video Grade\"\nLUT_3D_SIZE " + std::to_string(size) + "\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n";
  const double last = static_cast<double>(size - 1);
  auto line = fmt::memory_buffer();
  for (std::int64_t b = 0; b < size; ++b) {
    for (std::int64_t g = 0; g < size; ++g) {
      for (std::int64_t r = 0; r < size; ++r) {
        double values[3] = {static_cast<double>(r) / last * grade.gains[0],
                            static_cast<double>(g) / last * grade.gains[1],
                            static_cast<double>(b) / last * grade.gains[2]};
        for (double& v : values) v = unit_clamp((v - 0.5) * grade.contrast + 0.5);
        const double luma = 0.2126 * values[0] + 0.7152 * values[1] + 0.0722 * values[2];
        for (double& v : values) v = unit_clamp(luma + (v - luma) * grade.saturation);
        line.clear();
        fmt::format_to(std::back_inserter(line), "{:.8f} {:.8f} {:.8f}\n", values[0], values[1], values[2]);
        out.append(line.data(), line.size());
      }
    }
  }
  return out;
}

std::string interchange_file_name(const std::optional<std::string>& pattern, std::string_view clip_name,
                                  std::string_view extension) {
  std::string name = pattern && !pattern->empty() ? *pattern : "{name}" + std::string(extension);
  for (std::size_t at = name.find("{name}"); at != std::string::npos; at = name.find("{name}", at + clip_name.size())) {
    name.replace(at, 6, clip_name);
  }
  std::string kept = exports::file_safe(core::last_path_component(name));
  const std::size_t first = kept.find_first_not_of(" .");
  kept = first == std::string::npos ? std::string() : kept.substr(first, kept.find_last_not_of(" .") - first + 1);
  if (!core::to_lower(kept).ends_with(core::ascii_lower(extension))) kept += extension;
  return kept;
}

Value video_edl_export_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  return export_interchange(context, params, inputs, ".edl",
                            [](const media::Clip& clip) { return cmx3600_text(clip); });
}

Value video_fcpxml_export_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  return export_interchange(context, params, inputs, ".fcpxml",
                            [](const media::Clip& clip) { return fcpxml_bytes(clip); });
}

Value video_lut_export_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const std::int64_t size = param_integer(params, "cube_size", 33);
  check_cube_size(size);
  return export_interchange(context, params, inputs, ".cube",
                            [size](const media::Clip& clip) { return cube_bytes(clip, size); });
}

namespace {

// The shared declaration of the three interchange exports: `output_dir`,
// `filename` ("{name}" + suffix), `on_existing`, and `cube_size` for the
// LUT; not cacheable, manual-only.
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

const std::array<VideoNodeType, 3> INTERCHANGE_NODE_TYPES{{
    {"video_edl_export",
     [](const SpeechToText&) {
       return video_interchange_export("video_edl_export", "Video EDL Export", ".edl", video_edl_export_handler, false);
     }},
    {"video_fcpxml_export",
     [](const SpeechToText&) {
       return video_interchange_export("video_fcpxml_export", "Video FCPXML Export", ".fcpxml",
                                       video_fcpxml_export_handler, false);
     }},
    {"video_lut_export",
     [](const SpeechToText&) {
       return video_interchange_export("video_lut_export", "Video LUT Export", ".cube", video_lut_export_handler, true);
     }},
}};

}  // namespace

std::span<const VideoNodeType> interchange_node_types() { return INTERCHANGE_NODE_TYPES; }

}  // namespace tessary::video
