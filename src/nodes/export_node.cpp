#include "nodes/export_node.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "executor/execution_context.hpp"
#include "executor/executor_errors.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "image_io/workflow_metadata.hpp"
#include "nodes/node_builder.hpp"
#include "settings/config_store.hpp"

namespace tessary::nodes {

namespace fs = std::filesystem;
using core::Json;
using core::Mapping;
using core::Value;
using image_io::ImageResult;

namespace {

// ---- Declaration ----------------------------------------------------------

core::List texts(std::initializer_list<const char*> items) {
  core::List out;
  for (const char* item : items) out.emplace_back(std::string(item));
  return out;
}

// ---- Options --------------------------------------------------------------

[[noreturn]] void wrong_kind(std::string_view name, std::string_view kind) {
  throw TypeError(fmt::format("Export parameter {} must be {}", name, kind));
}

std::optional<std::string> text_member(const Json& params, const char* name) {
  const Json* found = core::find_member(params, name);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (!found->is_string()) wrong_kind(name, "text");
  return found->get<std::string>();
}

bool blank(const std::optional<std::string>& text) { return !text || core::strip_text(*text).empty(); }

// ---- Format ---------------------------------------------------------------

// The provider's format as the exporter counts it, or nothing.
std::optional<std::string> provider_export_format(const std::optional<std::string>& provider) {
  if (!provider) return std::nullopt;
  std::string format = core::ascii_lower(core::strip_text(*provider));
  if (format == "jpe" || format == "jpeg") format = "jpg";
  if (format == "tif") format = "tiff";
  if (format == "jpg" || format == "png" || format == "webp" || format == "tiff") return format;
  return std::nullopt;
}

// The format a file extension names, or nothing.
std::optional<std::string> extension_format(const fs::path& path) {
  const std::string extension = core::ascii_lower(path.extension().string());
  if (extension == ".png") return "png";
  if (extension == ".jpg" || extension == ".jpeg") return "jpg";
  if (extension == ".tif" || extension == ".tiff") return "tiff";
  if (extension == ".webp") return "webp";
  return std::nullopt;
}

// ---- Writing --------------------------------------------------------------

// What an export needs of its caller.
struct ExportCaller {
  const executor::RunServices& services;
  // The calling node's id; empty for a run context.
  std::string node_id;
  // Hands one event (kind, fields) on.
  std::function<void(std::string_view, const Json&)> emit;
  // The run's cancellation check and publication gate.
  std::function<void()> check_cancelled;
  std::function<void(const std::function<void()>&)> publish;
  // Names the file written to the run (a node's item keeps it with its
  // cache entry); empty for a run context.
  std::function<void(const fs::path&)> exported;
};

// What distinguishes a rewrite of an earlier export.
struct Rewrite {
  fs::path destination;
};

const Json& empty_workflow() {
  static const Json value = Json::object();
  return value;
}

int encoder_quality(const ExportParams& params) {
  const std::int64_t quality = params.quality.value_or(DEFAULT_EXPORT_QUALITY);
  return static_cast<int>(
      std::clamp<std::int64_t>(quality, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

fs::path with_extension(fs::path path, std::string_view extension) {
  path.replace_extension(fs::path(std::string(extension)));
  return path;
}

// Removes the file a rewrite moved away from; a failure leaves the old file
// beside the new one and is only logged, since the export itself succeeded.
void remove_moved_export(const fs::path& old_path) {
  if (::unlink(old_path.c_str()) == 0 || errno == ENOENT) return;
  core::log_warning(fmt::format("a rewritten export could not remove the file it replaced (errno {})", errno));
}

fs::path export_with(const ExportCaller& caller, const ImageResult& image, const ExportParams& params,
                     const std::optional<Rewrite>& rewrite) {
  const executor::RunServices& services = caller.services;
  const settings::TessaryConfig config = services.settings.load();

  const std::string format = resolve_export_format(image, params.format.value_or(""), config->preserve_provider_format);

  const Json* workflow = params.workflow != nullptr && params.workflow->is_object() ? params.workflow.get()
                                                                                    : services.workflow_graph.get();
  const bool have_workflow = workflow != nullptr && workflow->is_object();

  // Where the file goes: named from the workflow, or given by the rewrite.
  fs::path destination;
  if (rewrite) {
    destination = rewrite->destination;
    // The content must match the name: a file that is to hold another format
    // than its extension names moves to the name with the right extension.
    if (const auto named = extension_format(destination); named && *named != format) {
      destination = with_extension(destination, export_extension(format));
    }
  } else {
    const fs::path folder = exports::resolve_export_root(params.output_dir.value_or(""), config->default_output_dir);
    const std::string node_id = params.node_id.value_or(caller.node_id);
    const exports::ExportNameTokens tokens = exports::export_name_tokens(
        have_workflow ? *workflow : empty_workflow(), node_id,
        exports::ExportSubject{
            .content_sha256 = image.content_sha256, .name = image.name, .width = image.width, .height = image.height});
    std::optional<std::string> pattern;
    if (!blank(params.filename_pattern)) {
      pattern = params.filename_pattern;
    } else if (!blank(params.filename)) {
      pattern = params.filename;
    }
    const std::string stem = exports::render_export_name(pattern, tokens);
    destination = folder / (stem + std::string(export_extension(format)));
  }

  if (!have_workflow) throw ValueError(std::string(EXPORT_WORKFLOW_REQUIRED_MESSAGE));
  auto [embedded, token] = services.export_provenance.tagged_workflow(*workflow);

  // Decoding a source-backed image can take a while: a cancel that came
  // meanwhile stops the export before it writes anything.
  caller.check_cancelled();
  // Pixels the run decoded already reach the encoder as they are in memory;
  // others are read from their record as the encoder goes. A source decoded
  // here reaches it as its rows arrive, and has its record written while the
  // encoder runs: the export waits for it before its file appears (a record
  // that cannot be stored fails the export, as it did when the record came
  // first) and before it returns.
  const image_io::StoredPixels pixels = services.image_store.stored_pixels(image);
  struct RecordWait {
    const std::shared_ptr<const image_io::PendingRecord>& record;
    void operator()() const {
      if (record) record->wait();
    }
    ~RecordWait() {
      try {
        (*this)();
      } catch (...) {
        // Raised again where the export waits for it; here it only ends.
      }
    }
  } const record_written{pixels.stored};
  const auto write = [&](const fs::path& path, const image_io::ExportOptions& options) {
    if (pixels.held) return image_io::write_export(*pixels.held, path, options);
    if (pixels.arriving) return image_io::write_export(*pixels.arriving, path, options);
    return image_io::write_export(*pixels.record, path, options);
  };
  std::optional<std::string> icc;
  if (config->preserve_icc) icc = services.image_store.load_icc(image);

  const bool overwrite = params.on_existing.value_or(rewrite ? "overwrite" : "rename") == "overwrite";
  // A rewrite that moves never replaces whatever holds the new name.
  const bool moved = rewrite && destination != rewrite->destination;
  // The file, its provenance record and its announcement are published as
  // one step through the run's gate: a cancel is answered either before the
  // file appears (and none does) or after the announcement.
  // The file's digest is taken while the encoder writes it, so recording
  // its provenance does not read it back.
  core::FileDigest written;
  const auto announce = [&](const fs::path& placed) {
    if (!services.export_provenance.record(placed, token, written)) {
      core::log_warning("an export was written but its provenance could not be recorded");
    }
    if (!params.emit_events || rewrite) return;
    Json artifact = Json::object();
    artifact["path"] = placed.string();
    artifact["name"] = placed.filename().string();
    artifact["content_sha256"] = image.content_sha256;
    caller.emit("artifact", artifact);
    Json complete = Json::object();
    complete["path"] = placed.string();
    caller.emit("export_complete", complete);
  };
  image_io::ExportOptions options{.image_format = format,
                                  .icc = icc,
                                  .quality = encoder_quality(params),
                                  .workflow = &embedded,
                                  .rename_on_existing = !overwrite || moved,
                                  .check_cancelled = caller.check_cancelled,
                                  .publish =
                                      [&](const image_io::PlaceExport& place) {
                                        record_written();
                                        caller.publish([&] { announce(place()); });
                                      },
                                  .digest = &written};
  fs::path final_path;
  try {
    final_path = write(destination, options);
  } catch (const image_io::WorkflowXmpTooLargeError&) {
    // The workflow only fits a PNG text chunk: keep the complete recipe and
    // give up the requested format.
    const fs::path png = with_extension(destination, ".png");
    options.image_format = "png";
    options.rename_on_existing = !overwrite || (rewrite && png != rewrite->destination);
    final_path = write(png, options);
  }
  if (caller.exported) caller.exported(final_path);
  if (rewrite && final_path != rewrite->destination) remove_moved_export(rewrite->destination);
  return final_path;
}

ExportCaller caller_of(const executor::NodeContext& context) {
  return ExportCaller{
      .services = context.services(),
      .node_id = context.node_id(),
      .emit = [&context](std::string_view kind,
                         const Json& fields) { context.emit(kind, core::value_from_json(fields).as_mapping()); },
      .check_cancelled = [&context] { context.check_cancelled(); },
      .publish = [&context](const std::function<void()>& step) { context.publish(step); },
      .exported = [&context](const fs::path& file) { context.record_exported_file(file); }};
}

ExportCaller caller_of(const executor::ExecutionContext& context) {
  const executor::RunServices* services = context.services();
  if (services == nullptr) throw executor::RunServicesUnavailable("This run has no run services");
  return ExportCaller{.services = *services,
                      .node_id = {},
                      .emit = [&context](std::string_view kind, const Json& fields) { context.emit(kind, fields); },
                      .check_cancelled = [&context] { context.check_cancelled(); },
                      .publish = [&context](const std::function<void()>& step) { context.publish(step); },
                      .exported = {}};
}

}  // namespace

// ---- Options --------------------------------------------------------------

ExportParams export_params_from(const Json& params) {
  ExportParams out;
  if (!params.is_object()) return out;
  out.output_dir = text_member(params, "output_dir");
  out.on_existing = text_member(params, "on_existing");
  out.filename_pattern = text_member(params, "filename_pattern");
  out.format = text_member(params, "format");
  out.node_id = text_member(params, "node_id");
  out.filename = text_member(params, "filename");
  if (const auto quality = params.find("quality"); quality != params.end() && !quality->is_null()) {
    if (!quality->is_number_integer()) wrong_kind("quality", "an integer");
    if (quality->is_number_unsigned() && quality->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
      out.quality = INT64_MAX;
    } else {
      out.quality = quality->get<std::int64_t>();
    }
  }
  if (const auto events = params.find("emit_events"); events != params.end() && !events->is_null()) {
    if (!events->is_boolean()) wrong_kind("emit_events", "a boolean");
    out.emit_events = events->get<bool>();
  }
  if (const auto workflow = params.find("workflow"); workflow != params.end() && workflow->is_object()) {
    out.workflow = std::make_shared<const Json>(*workflow);
  }
  return out;
}

ExportParams export_params_from(const Mapping& params) { return export_params_from(core::json_ready(Value(params))); }

// ---- Format ---------------------------------------------------------------

std::string resolve_export_format(const ImageResult& image, std::string_view requested, bool preserve_provider_format) {
  std::string request = core::ascii_lower(core::strip_text(requested));
  if (request.empty()) request = "auto";
  if (image.uses_alpha) {
    if (request == "tif" || request == "tiff") return "tiff";
    if (request == "webp") return "webp";
    return "png";
  }
  if (request != "auto") {
    if (request == "jpg" || request == "jpeg") return "jpg";
    if (request == "tif" || request == "tiff") return "tiff";
    if (request == "webp") return "webp";
    return "png";
  }
  if (image.lossless) return "png";
  if (preserve_provider_format) {
    if (auto provider = provider_export_format(image.provider_format)) return *provider;
  }
  return "jpg";
}

std::string_view export_extension(std::string_view format) {
  if (format == "jpg") return ".jpg";
  if (format == "tiff") return ".tiff";
  if (format == "webp") return ".webp";
  TESSARY_ASSERT(format == "png", "export formats are resolved to png, jpg, tiff or webp");
  return ".png";
}

// ---- Declaration ----------------------------------------------------------

graph::NodeDefinitionPtr export_definition() {
  using graph::ParamKind;
  using graph::ParamSchema;
  using graph::PortSchema;
  using graph::PortType;

  return NodeBuilder(std::string(EXPORT_TYPE_ID), "Export", "IO")
      // Each image that arrives is its own item row.
      .inputs({Port("image", PortType::IMAGE, "Image").many().accepts_many().map_many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::path("output_dir", "Output folder", "")
              .help("Where to write the file. Blank uses the default output folder.")
              .accept("folder/"),
          Param("on_existing", "If the file already exists", ParamKind::SELECT)
              .default_to(Value("rename"))
              .choices(texts({"rename", "overwrite"}))
              .help("Rename preserves existing exports with an incrementing suffix. Overwrite "
                    "replaces the existing file."),
          Param("filename_pattern", "Filename pattern", ParamKind::TEXT)
              .default_to(Value(exports::DEFAULT_EXPORT_FILENAME_PATTERN))
              .help("Tokens: {workflow}, {node}, {model}, {quality}, {source}, {hash8}, {hash}, "
                    "{width}, {height}. Hash8 is the first eight characters of the image "
                    "content hash."),
          Param("format", "Format", ParamKind::SELECT)
              .default_to(Value("auto"))
              .choices(texts({"auto", "png", "tiff", "jpg", "webp"}))
              .help("Auto follows the provider format when enabled in Settings. Explicit "
                    "formats always win. PNG and TIFF keep alpha; PNG, TIFF and WebP keep "
                    "ICC."),
          Param::integer("quality", "JPEG quality", DEFAULT_EXPORT_QUALITY)
              .min(Value(std::int64_t{70}))
              .max(Value(std::int64_t{100})),
      })
      .handler(export_handler)
      .help("Write the incoming image to disk.")
      .set(&NodeFields::cacheable, true)
      .set(&NodeFields::exports_files, true)
      .build();
}

// ---- Operations -----------------------------------------------------------

Value export_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const Value* image = inputs.find("image");
  TESSARY_ASSERT(image != nullptr, "the executor gives an Export row its required image");
  if (context.services().allow_side_effects) {
    export_image(context, ImageResult::from_value(*image), export_params_from(params));
  }
  return *image;
}

fs::path export_image(const executor::NodeContext& context, const ImageResult& image, const ExportParams& params) {
  return export_with(caller_of(context), image, params, std::nullopt);
}

fs::path export_image(const executor::ExecutionContext& context, const ImageResult& image, const ExportParams& params) {
  return export_with(caller_of(context), image, params, std::nullopt);
}

fs::path rewrite_export_workflow(const executor::ExecutionContext& context, const ImageResult& image,
                                 const fs::path& destination, const ExportParams& params) {
  return export_with(caller_of(context), image, params, Rewrite{destination});
}

void export_on_cache_hit(executor::NodeContext& context, const Mapping& params, const Mapping& outputs) {
  const Value* image = outputs.find("image");
  if (image == nullptr || !context.services().allow_side_effects) return;
  export_image(context, ImageResult::from_value(*image), export_params_from(params));
}

}  // namespace tessary::nodes
