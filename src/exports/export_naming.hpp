// export_naming.hpp — the file names of exports and the export folders a
// workflow carries.
//
// Every exporter (images, 3D models, video, storyboards, the automatic exports
// of a finished run) names its file from a pattern of tokens, by default
// "{workflow}_{node}_{model}_{quality}_{hash8}", whose values come from the
// workflow that produced the result: the workflow's name, the producing node's
// type, model and quality settings, and the result's content digest. A name
// therefore says which workflow, node type, model and quality made the file.
//
// A rendered stem always fits a file name: when the tokens make it longer than
// `MAX_EXPORT_STEM_BYTES` bytes, the free-text tokens (workflow, source, node,
// model, quality) are cut on UTF-8 boundaries, longest first, so the digest
// tokens survive; the room left under the 255-byte name limit takes the
// extension, a collision number and a writer's temporary-name decoration.
//
// The helpers for the export folders stored in a workflow ("output_dir" of the
// export node types) serve the workflow import, which keeps, resets or asks
// about them depending on where the imported file came from.
//
// Everything here is a pure function on its arguments; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::exports {

inline constexpr std::string_view DEFAULT_EXPORT_FILENAME_PATTERN = "{workflow}_{node}_{model}_{quality}_{hash8}";

// Node types whose parameter "output_dir" names an export folder.
inline constexpr std::array<std::string_view, 6> EXPORT_NODE_TYPES = {
    "export", "video_export", "video_edl_export", "video_lut_export", "video_fcpxml_export", "video_compress_export"};

// Allowed values and default of the setting `imported_export_destination_policy`.
inline constexpr std::array<std::string_view, 3> IMPORT_EXPORT_POLICIES = {"ask", "preserve", "reset_external"};
inline constexpr std::string_view DEFAULT_IMPORT_EXPORT_POLICY = "reset_external";

// The workflow member that carries an export's provenance marker.
inline constexpr std::string_view EXPORT_PROVENANCE_KEY = "_kiv_export_provenance";

// The longest stem `render_export_name` returns, in bytes.
inline constexpr std::size_t MAX_EXPORT_STEM_BYTES = 200;

// What naming reads of the exported value (an image handle, a clip or a 3D
// model). Empty text and zero sizes stand for "absent".
struct ExportSubject {
  std::string content_sha256;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Token name -> value: source, workflow, node, model, quality, hash, hash8,
// width, height. "source" is the subject's name without the text from its
// last dot on, cleaned for a file name; "image" when nothing is left (".hidden").
using ExportNameTokens = std::map<std::string, std::string>;

ExportNameTokens export_name_tokens(const core::Json& workflow, std::string_view requested_node_id,
                                    const ExportSubject& result);

// Fills `pattern` (blank or absent: the default pattern) with the tokens and
// returns the file stem, at most `max_stem_bytes` bytes. The stem is always one
// path component: "/", "\\" and control characters (NUL included), whether
// from a token or the pattern's own text, become "_". "{{" and "}}" stand for
// single braces. An unknown token, an empty or numbered placeholder, a format
// spec, conversion, index or attribute, an unclosed "{" and a lone
// "}" raise ValueError "Invalid export filename token: ...".
std::string render_export_name(std::optional<std::string_view> pattern, const ExportNameTokens& tokens,
                               std::size_t max_stem_bytes = MAX_EXPORT_STEM_BYTES);

// The configured folder trimmed when non-empty, else the default trimmed;
// "~" expanded, made absolute with links resolved. Both blank: ValueError
// "An export folder is required".
std::filesystem::path resolve_export_root(std::string_view configured_folder, std::string_view default_folder);

struct ExportDestination {
  std::string node_id;
  std::string node_type;
  std::string destination;
  bool operator==(const ExportDestination&) const = default;
};

// One entry per export node (in "nodes" order) with a non-blank "output_dir".
std::vector<ExportDestination> stored_export_destinations(const core::Json& workflow);
// {"node_id", "node_type", "destination"} objects, in the same order.
core::Json export_destinations_to_json(const std::vector<ExportDestination>& destinations);
// A deep copy in which every such "output_dir" is "".
core::Json reset_export_destinations(const core::Json& workflow);
// A copy without the provenance marker member.
core::Json strip_export_provenance(const core::Json& workflow);

// The two value rules naming applies, exposed for the exporters that build
// their own names from the same parts.
// File-cleaning: characters unsafe in file names become spaces, white space
// collapses, spaces, dots and underscores are stripped from both ends; an
// empty result gives `fallback`.
std::string file_clean(std::string_view text, std::string_view fallback);
// Display form: words split at "-", "_" and white space, acronyms, versions and
// sizes upper-cased, dimensions lower-cased, other words capitalised, joined by
// "-" ("gpt-image-1" -> "GPT-Image-1", "square_hd" -> "Square-HD").
std::string display_form(std::string_view text);

}  // namespace tessary::exports
