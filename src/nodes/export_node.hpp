// export_node.hpp — the Export node, and the one path by which every image
// file a user gets is written.
//
// An export writes an image into a folder of the user's choice with the
// producing workflow embedded (image_io/workflow_metadata.hpp), so dropping
// the file back on the canvas restores the recipe. The Export node calls it
// for each image that reaches it; the job worker calls `export_image` for
// the automatic export of a run's results, the generation history calls
// `rewrite_export_workflow` once the history embedded in its files is final,
// and the result export route calls `export_image` with the interface's
// options. This file decides the format, the folder and file name, the PNG
// fallback and the provenance record and events of every export; encoding,
// naming tokens and the provenance register belong to image_io and exports.
//
// One export:
// - format: a transparent image keeps its alpha (PNG, unless TIFF or WebP was
//   asked for); otherwise an explicit format wins; "auto" gives PNG for a
//   lossless image, else the provider's format when the
//   `preserve_provider_format` setting is on, else JPEG;
// - destination: `output_dir`, else the `default_output_dir` setting ("An
//   export folder is required" when both are blank), and a stem rendered
//   from the file name pattern and the workflow, node and image
//   (exports/export_naming.hpp; always one path component);
// - the workflow embedded carries a fresh provenance token, and the finished
//   file is recorded under it in the profile's provenance register;
// - "rename" (the default) never replaces a file, the export takes the first
//   free "<stem>_<n>"; "overwrite" replaces the file at the destination;
// - a workflow too large for one XMP packet (JPEG, WebP, TIFF) is written as
//   PNG instead, beside the requested name;
// - "artifact" {path, name, content_sha256} and "export_complete" {path} are
//   emitted, unless the caller turns events off.
// A failure raises before anything is visible: the encoder writes a
// temporary file in the folder and publishes it by one rename, so no partial
// file is ever left at the destination. A cancelled run stops the export
// between parts of the encode, and the publication (rename, provenance
// record, events) passes the run's gate (`ExecutionContext::publish`): once
// a cancel was answered no file appears, and a file that appeared was
// announced before it.
//
// The Export node is cacheable: an item served from the node cache writes
// nothing, as long as the file it wrote is still there (the item names it,
// `NodeContext::record_exported_file`); once the user moved or deleted it,
// the item runs and exports again. It exports only when the run allows side
// effects; a preview passes the image on without writing, and the executor
// does not store such an item (`exports_files`), so the next real run still
// exports.
//
// Threads: every function may be called from any thread; exports of several
// jobs may run at once. Free names are chosen under a process-wide lock and a
// lock file in the folder (exports/export_publication.hpp), and the
// provenance register serialises its own updates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"

namespace tessary::executor {
class ExecutionContext;
class NodeContext;
}  // namespace tessary::executor

namespace tessary::nodes {

inline constexpr std::string_view EXPORT_TYPE_ID = "export";
inline constexpr std::string_view EXPORT_WORKFLOW_REQUIRED_MESSAGE =
    "Export requires the complete producing workflow metadata.";
// The JPEG quality of an export that names none.
inline constexpr std::int64_t DEFAULT_EXPORT_QUALITY = 97;

// What one export is asked for. Absent members take the defaults given;
// callers set only what they choose.
struct ExportParams {
  // Blank or absent: the `default_output_dir` setting.
  std::optional<std::string> output_dir = std::nullopt;
  // "overwrite" replaces an existing file; anything else takes a free name.
  // Absent: "rename" (a rewrite: "overwrite").
  std::optional<std::string> on_existing = std::nullopt;
  // Blank or absent: `filename`, else the default pattern.
  std::optional<std::string> filename_pattern = std::nullopt;
  // "auto", "png", "jpg", "jpeg", "tiff", "tif" or "webp", trimmed, any
  // case; blank or absent: "auto"; anything else means PNG.
  std::optional<std::string> format = std::nullopt;
  // The JPEG quality (clamped to 1..100 by the encoder); absent: 97.
  std::optional<std::int64_t> quality = std::nullopt;
  // The workflow to embed and to take names from when it is an object;
  // otherwise the run's workflow graph.
  std::shared_ptr<const core::Json> workflow = nullptr;
  // The node whose result is exported, for naming; absent: the calling
  // node's id (none for a run context).
  std::optional<std::string> node_id = std::nullopt;
  // The file name pattern used when `filename_pattern` is blank.
  std::optional<std::string> filename = std::nullopt;
  // Emit "artifact" and "export_complete" (never for a rewrite).
  bool emit_events = true;
};

// The export members of `params` laid over the defaults: the texts
// "output_dir", "on_existing", "filename_pattern", "format", "node_id" and
// "filename", the integer "quality", the boolean "emit_events" (null counts
// as absent for each) and "workflow" when it is an object. Other members are
// ignored. TypeError "Export parameter <name> must be text" / "... must be an
// integer" / "... must be a boolean" for a value of another kind.
ExportParams export_params_from(const core::Json& params);
ExportParams export_params_from(const core::Mapping& params);

// The format an image is written in ("png", "jpg", "tiff" or "webp") for a
// requested format (trimmed and lower-cased here; blank means "auto").
std::string resolve_export_format(const image_io::ImageResult& image, std::string_view requested,
                                  bool preserve_provider_format);
// The file extension of a resolved format: ".png", ".jpg", ".tiff", ".webp".
std::string_view export_extension(std::string_view format);

// The `export` declaration: ports, parameters, flags and handler.
graph::NodeDefinitionPtr export_definition();

// Returns the `image` input unchanged; exports it first when the run allows
// side effects, naming the file to the item. Fails the item with the
// export's error.
core::Value export_handler(executor::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// Exports `image` and returns the final path. The context is a node context
// (names default to its node, events are its item's) or a run context such as
// an `ImageRuntime`, with or without a job (events go to the job, if any).
// Needs the context's run services (RunServicesUnavailable without them).
// Errors: "An export folder is required", "Invalid export filename token:
// ...", EXPORT_WORKFLOW_REQUIRED_MESSAGE, the encoder's refusals (16-bit
// pixels with a workflow in any format but PNG, the size limit, the
// metadata check) and a changed source image.
std::filesystem::path export_image(const executor::NodeContext& context, const image_io::ImageResult& image,
                                   const ExportParams& params = {});
std::filesystem::path export_image(const executor::ExecutionContext& context, const image_io::ImageResult& image,
                                   const ExportParams& params = {});

// Writes `image` again at `destination` with the context's current workflow
// graph (or the `workflow` given), replacing the file there, without events,
// and returns the final path. When the file must move — the workflow no
// longer fits the format's XMP packet and becomes a PNG beside it, or the
// format resolved now is another than the destination's extension names —
// it takes a free name (never replacing another file) and the file at
// `destination` is deleted. Same errors as `export_image`, without the
// folder and name ones.
std::filesystem::path rewrite_export_workflow(const executor::ExecutionContext& context,
                                              const image_io::ImageResult& image,
                                              const std::filesystem::path& destination,
                                              const ExportParams& params = {});

// A cache-hit hook: exports the `image` entry of the cached outputs when the
// run allows side effects, with the node's parameters. The built-in Export
// declaration does not install it (a cached Export item writes nothing); a
// declaration that should export on every run may.
void export_on_cache_hit(executor::NodeContext& context, const core::Mapping& params, const core::Mapping& outputs);

}  // namespace tessary::nodes
