#include "media/video_workflow_comment.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value.hpp"
#include "media/media_process.hpp"

namespace tessary::media {

namespace fs = std::filesystem;
using core::Json;

namespace {

// ffprobe's answer holds the comment as JSON text: base64 of at most the
// largest workflow (compression may add a little), plus the few other members.
constexpr std::size_t MAX_COMMENT_PROBE_OUTPUT = MAX_EMBEDDED_WORKFLOW_BYTES / 3 * 4 + 4 * 1024 * 1024;

// ffprobe's JSON answer, capped at `limit` characters.
Json probe_format_tags(const fs::path& path, const fs::path& ffprobe, std::string_view entries, std::size_t limit,
                       std::string_view oversized_message, std::optional<std::chrono::milliseconds> timeout) {
  MediaProcessOptions options;
  options.output_limit = limit + 1;
  options.overflow = MediaProcessOptions::Overflow::TRUNCATE;
  options.timeout = timeout;
  const MediaProcessResult probe = run_media_process_checked(
      {ffprobe.string(), "-v", "error", "-show_entries", std::string(entries), "-of", "json", path.string()}, options);
  if (probe.output.size() > limit) throw ValueError(std::string(oversized_message));
  if (core::strip_text(probe.output).empty()) return Json::object();
  return core::parse_json(probe.output, core::JsonLimits{limit, core::MAX_VALUE_DEPTH});
}

const Json* format_tags(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  const auto format = answer.find("format");
  if (format == answer.end() || !format->is_object()) return nullptr;
  const auto tags = format->find("tags");
  return tags == format->end() || !tags->is_object() ? nullptr : &*tags;
}

}  // namespace

std::string video_workflow_comment(const Json& workflow) {
  const std::string text = core::to_canonical_json(workflow);
  if (text.size() > MAX_EMBEDDED_WORKFLOW_BYTES)
    throw ValueError(std::string(VIDEO_WORKFLOW_TOO_LARGE_TO_EMBED_MESSAGE));
  return std::string(WORKFLOW_COMMENT_PREFIX) + core::base64_encode(core::zlib_compress(text, 9));
}

std::optional<Json> workflow_from_video_comment(std::string_view comment) {
  if (!comment.starts_with(WORKFLOW_COMMENT_PREFIX)) return std::nullopt;
  const auto compressed = core::base64_decode_strict(comment.substr(WORKFLOW_COMMENT_PREFIX.size()));
  if (!compressed) throw ValueError("The embedded workflow is not valid base64.");
  core::InflateResult inflated = core::zlib_decompress_capped(*compressed, MAX_EMBEDDED_WORKFLOW_BYTES);
  if (inflated.status == core::InflateStatus::too_large) {
    throw ValueError(std::string(EMBEDDED_VIDEO_WORKFLOW_TOO_LARGE_MESSAGE));
  }
  if (inflated.status != core::InflateStatus::ok)
    throw ValueError("The embedded workflow's compressed data is damaged.");
  if (!core::is_valid_utf8(inflated.bytes)) throw ValueError("The embedded workflow is not valid UTF-8.");
  return core::parse_json(inflated.bytes, core::JsonLimits{MAX_EMBEDDED_WORKFLOW_BYTES, core::MAX_VALUE_DEPTH});
}

std::optional<Json> read_video_comment_workflow(const fs::path& path, const fs::path& ffprobe) {
  const Json answer = probe_format_tags(path, ffprobe, "format_tags=comment", MAX_COMMENT_PROBE_OUTPUT,
                                        EMBEDDED_VIDEO_WORKFLOW_TOO_LARGE_MESSAGE, std::nullopt);
  const Json* tags = format_tags(answer);
  std::string comment;
  if (tags != nullptr) {
    const auto found = tags->find("comment");
    if (found != tags->end() && found->is_string()) comment = found->get<std::string>();
  }
  std::optional<Json> workflow = workflow_from_video_comment(comment);
  if (!workflow || !workflow->is_object()) return std::nullopt;
  return workflow;
}

Json read_video_format_tags(const fs::path& path, const fs::path& ffprobe) {
  const Json answer = probe_format_tags(path, ffprobe, "format_tags", MAX_EMBEDDED_WORKFLOW_BYTES,
                                        VIDEO_METADATA_OVERSIZED_MESSAGE, std::chrono::seconds(30));
  Json tags = Json::object();
  if (const Json* found = format_tags(answer)) {
    for (const auto& [key, value] : found->items()) {
      if (value.is_string()) tags[key] = value;
    }
  }
  return tags;
}

}  // namespace tessary::media
