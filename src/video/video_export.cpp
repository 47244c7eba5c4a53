#include "video/video_export.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/json_members.hpp"
#include "exports/export_naming.hpp"
#include "exports/portable_media.hpp"
#include "media/clip_render.hpp"
#include "media/media_process.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::string_view ffmetadata_header() { return ";FFMETADATA1\n"; }

bool name_taken(const fs::path& path) { return core::entry_exists(path) || core::is_symlink_entry(path); }

std::string text_of(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

}  // namespace

fs::path next_available_export_path(const fs::path& destination) {
  if (!name_taken(destination)) return destination;
  const std::string name = destination.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = destination.parent_path() / (stem + "_" + std::to_string(n) + extension);
    if (!name_taken(candidate)) return candidate;
  }
}

fs::path copy_export(const fs::path& source, const fs::path& destination) {
  media::atomic_render(destination, [&](const fs::path& temporary) {
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
  });
  return destination;
}

std::string ffmetadata_document(std::string_view comment) {
  std::string out(ffmetadata_header());
  out += "comment=";
  out.reserve(out.size() + comment.size() + 16);
  for (const char c : comment) {
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

fs::path write_video_with_workflow(const fs::path& source, const fs::path& destination, const Json& workflow,
                                   const fs::path& ffmpeg, const media::CancelCheck& check_cancelled) {
  const std::string comment = video_workflow_comment(workflow);
  const fs::path folder = destination.parent_path();
  fs::create_directories(folder);
  // The tags travel in a file of their own beside the destination: a
  // command-line argument of Linux holds at most 128 KiB.
  core::TemporaryFile metadata =
      core::create_temporary_file(folder, "." + destination.stem().string() + ".", ".ffmetadata");
  const std::string document = ffmetadata_document(comment);
  core::write_all(metadata.fd.get(), document);
  metadata.fd.close();
  media::atomic_render(destination, [&](const fs::path& temporary) {
    media::run_ffmpeg({ffmpeg.string(),
                       "-hide_banner",
                       "-loglevel",
                       "error",
                       "-y",
                       "-i",
                       source.string(),
                       "-f",
                       "ffmetadata",
                       "-i",
                       metadata.path.string(),
                       "-map",
                       "0",
                       "-map_metadata",
                       "1",
                       "-map_metadata",
                       "0",
                       "-c",
                       "copy",
                       "-movflags",
                       "+faststart+use_metadata_tags",
                       temporary.string()},
                      check_cancelled);
  });
  return destination;
}

std::optional<Json> read_video_workflow(const fs::path& path, const fs::path& ffprobe, bool include_private,
                                        const std::optional<fs::path>& portable_assets_root) {
  std::optional<Json> workflow = media::read_video_comment_workflow(path, ffprobe);
  if (!workflow) return std::nullopt;
  Json resolved = exports::resolve_embedded(*workflow, path, portable_assets_root);
  if (!include_private) resolved.erase(std::string(exports::EXPORT_PROVENANCE_KEY));
  return resolved;
}

bool embedded_video_identity_matches(const Json& workflow, const fs::path& path, std::string_view expected,
                                     std::string_view digest, bool portable,
                                     const std::function<bool(const fs::path&)>& authorized) {
  if (!workflow.is_object()) return false;
  if (const Json* record = core::find_member(workflow, VIDEO_EXPORT_KEY); record != nullptr && record->is_object()) {
    return text_of(core::find_member(*record, "content_sha256")) == expected;
  }
  const Json* nodes = core::find_member(workflow, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return false;
  for (const Json& node : *nodes) {
    const Json* generations = core::find_member(node, "generations");
    if (generations == nullptr || !generations->is_array()) continue;
    for (const Json& entry : *generations) {
      const Json* video = core::find_member(entry, "video_result");
      if (video == nullptr || !video->is_object()) continue;
      if (text_of(core::find_member(*video, "content_sha256")) != expected) continue;
      const Json* named = core::find_member(*video, "path");
      if (named == nullptr || !named->is_string()) continue;
      const fs::path candidate(named->get<std::string>());
      if (!authorized || !authorized(candidate)) continue;
      std::error_code error;
      const fs::path resolved = fs::canonical(core::expand_user(candidate), error);
      if (error) continue;
      if (resolved == path) return true;
      if (!portable) continue;
      try {
        if (core::digest_file(resolved).sha256 == digest) return true;
      } catch (const std::exception&) {
        // An unreadable file is skipped.
      }
    }
  }
  return false;
}

}  // namespace tessary::video
