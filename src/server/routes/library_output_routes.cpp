/*
 * Shows the output folder as a gallery, turns exported images and videos back into workflows,
 * reads the settings behind a generated image, and moves removed exports aside and back. Each
 * route fetches the running services, reads its request and hands both to one function that
 * returns the JSON answer. The two imports share one path and differ only in a `WorkflowFileKind`;
 * they read through an open descriptor, check the graph, and approve the file only after that.
 * Removing and restoring share a lock and a record of moves, through which a restore finds what an
 * earlier removal moved.
 */
#include "server/routes/library_output_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/removed_generations.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "exports/export_naming.hpp"
#include "exports/export_provenance.hpp"
#include "graph/graph_payload.hpp"
#include "image_io/library_thumbnail.hpp"
#include "image_io/workflow_metadata.hpp"
#include "media/media_process.hpp"
#include "server/api_error.hpp"
#include "server/generation_export_moves.hpp"
#include "server/internal/route_failures.hpp"
#include "server/loaded_generation_sources.hpp"
#include "server/media_services.hpp"
#include "server/node_previews.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/legacy_migration.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;

namespace library_output_routes {

using Services = std::shared_ptr<const LibraryOutputRouteServices>;
using Source = FamilyServicesSource<LibraryOutputRouteServices>;

constexpr std::int64_t DEFAULT_PAGE = 50;
constexpr std::int64_t MAX_PAGE = 100;
// Counts distinct, non-empty paths; entries after the 200th are ignored without an error.
constexpr std::size_t MAX_OUTPUT_LINKS = 200;
// Side and quality are also part of the thumbnail key, so changing either makes new thumbnails
// instead of reusing files of the old size.
constexpr int THUMBNAIL_SIDE = 320;
constexpr int THUMBNAIL_QUALITY = 82;
constexpr const char* GALLERY_SUFFIXES[] = {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".webp"};

// ---- failures ------------------------------------------------------------------

constexpr FailureAnswer METADATA_INVALID{
    .status = 422, .code = "workflow_metadata_invalid", .expected = ExpectedFailures::any_error};
// The prefix goes in front of the parser's own message, so the user learns what is wrong with the
// graph.
constexpr FailureAnswer GRAPH_INVALID{.status = 422,
                                      .code = "workflow_graph_invalid",
                                      .expected = ExpectedFailures::any_error,
                                      .prefix = "The embedded workflow is invalid: "};
constexpr FailureAnswer GENERATION_UNAVAILABLE{.status = 404,
                                               .code = "generation_unavailable",
                                               .expected = ExpectedFailures::file,
                                               .message = "This generation is no longer available"};
constexpr FailureAnswer GENERATION_INVALID{
    .status = 422, .code = "generation_settings_invalid", .expected = ExpectedFailures::any_error};
// Shares its code with `GENERATION_INVALID`; only the prefix tells a bad graph from unreadable
// metadata.
constexpr FailureAnswer GENERATION_GRAPH_INVALID{.status = 422,
                                                 .code = "generation_settings_invalid",
                                                 .expected = ExpectedFailures::any_error,
                                                 .prefix = "The embedded workflow is invalid: "};

// What differs between the image and the video import.
struct WorkflowFileKind {
  const char* missing_code;
  const char* missing;
  const char* link_code;
  const char* link;
  // Answers a failed open, a file that is not regular, a file that changed while it was read, and
  // a failed approval.
  FailureAnswer unavailable;
  const char* not_authorized;
  const char* no_workflow;
  // Selects the reader: the media service for a video, `image_io` for an image.
  bool video;
};

const WorkflowFileKind IMAGE_IMPORT{
    .missing_code = "workflow_image_missing",
    .missing = "Choose an exported Tessary image",
    .link_code = "workflow_image_invalid",
    .link = "Workflow images cannot be symbolic links",
    .unavailable = {.status = 422,
                    .code = "workflow_image_unavailable",
                    .expected = ExpectedFailures::file_and_value,
                    .prefix = "Kiv could not access the selected workflow image: "},
    .not_authorized = "This workflow image is outside the approved output and source locations.",
    .no_workflow = "This image does not contain an Tessary workflow",
    .video = false,
};
const WorkflowFileKind VIDEO_IMPORT{
    .missing_code = "workflow_video_missing",
    .missing = "Choose an exported Tessary video",
    .link_code = "workflow_video_invalid",
    .link = "Workflow videos cannot be symbolic links",
    .unavailable = {.status = 422,
                    .code = "workflow_video_unavailable",
                    .expected = ExpectedFailures::file_and_value,
                    .prefix = "Kiv could not access the selected workflow video: "},
    .not_authorized = "This workflow video is outside the approved output and source locations.",
    .no_workflow = "This video does not contain an Tessary workflow",
    .video = true,
};

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

// ---- output items --------------------------------------------------------------

struct FileFacts {
  std::int64_t size = 0;
  // Nanoseconds since the epoch; used whole for the gallery order and the thumbnail key, so two
  // saves within one second still differ where the file system records it.
  std::int64_t mtime_ns = 0;
  // False for a symbolic link, because the facts describe the link and not its target.
  bool regular = false;
};

// A failed `lstat` gives nothing instead of an error, so a file that vanishes between listing and
// looking is simply left out.
std::optional<FileFacts> lstat_facts(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  // The time is joined into one 64-bit number: 12 s and 5 ns become 12,000,000,005.
  return FileFacts{static_cast<std::int64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                   S_ISREG(info.st_mode)};
}

fs::path output_folder(const settings::TessaryConfig& config) {
  return core::expand_user(fs::path(config->default_output_dir));
}

// The output folder resolved, or nothing when it is no folder.
std::optional<fs::path> resolved_folder(const fs::path& folder) {
  // The `error_code` forms do not throw for a missing or unreadable folder. The resolved form
  // matters to `library_output_item`, which compares it with the parent of a resolved file.
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error || !fs::is_directory(resolved, error)) return std::nullopt;
  return resolved;
}

// The item of `resolved` (a regular file directly inside the resolved output
// folder, with `facts` taken by lstat), making its thumbnail when it has
// none; nothing for anything that cannot be shown.
std::optional<Json> output_item(const LibraryOutputRouteServices& services, const fs::path& resolved,
                                const FileFacts& facts) {
  // A failure with one file drops only that item; the rest of the listing still goes out.
  try {
    // The key changes with the path, size or modification time, so an edited file gets a new
    // thumbnail name and an old picture is not shown for it. Only the first 16 hex digits of the
    // digest are used.
    const std::string key = core::md5_hex(fmt::format("library|{}|{}|{}|{}|jpeg{}", resolved.string(), facts.size,
                                                      facts.mtime_ns, THUMBNAIL_SIDE, THUMBNAIL_QUALITY))
                                .substr(0, 16);
    const fs::path& previews = services.media.paths.previews;
    const fs::path thumbnail = previews / ("lib_" + key + ".jpg");
    const auto existing = lstat_facts(thumbnail);
    // A thumbnail a system crash left empty is made again.
    if (!existing || !existing->regular || existing->size == 0) {
      core::create_private_directories(previews);
      if (!image_io::write_library_thumbnail(resolved, thumbnail,
                                             {.max_side = THUMBNAIL_SIDE, .quality = THUMBNAIL_QUALITY})) {
        return std::nullopt;
      }
    }
    // The client gets a URL with a token for the thumbnail rather than the path of the preview
    // folder.
    const std::string token = services.media.proxies.add(thumbnail);
    // The time goes out in seconds as a double: 1,500,000,000 ns becomes 1.5. That can lose the
    // last digits, so the sorting uses the whole number instead.
    return Json{{"name", resolved.filename().string()},
                {"path", resolved.string()},
                {"size_bytes", facts.size},
                {"mtime", static_cast<double>(facts.mtime_ns) / 1e9},
                {"thumb_url", std::string(PROXY_URL_PREFIX) + token}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The item of any path: it must resolve to a regular file directly inside
// `folder` (resolved).
std::optional<Json> library_output_item(const LibraryOutputRouteServices& services, const fs::path& file,
                                        const fs::path& folder) {
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  // Links are resolved before the parent is compared: a link inside the folder that leads
  // elsewhere is refused, and so is a file in a subfolder, whose parent is not the folder itself.
  if (error || resolved.parent_path() != folder) return std::nullopt;
  const auto facts = lstat_facts(resolved);
  if (!facts || !facts->regular) return std::nullopt;
  return output_item(services, resolved, *facts);
}

// The comparison respects case: "a.png" is listed, "a.PNG" is not.
bool is_gallery_name(const std::string& name) {
  return std::any_of(std::begin(GALLERY_SUFFIXES), std::end(GALLERY_SUFFIXES),
                     [&](const char* suffix) { return name.ends_with(suffix); });
}

struct GalleryFile {
  fs::path path;  // inside the resolved folder
  // Taken once while listing and used again by `output_item`, so the sort order and the thumbnail
  // key rest on the same values.
  FileFacts facts;
};

// The gallery's files, newest first, then by name.
std::vector<GalleryFile> gallery_files(const fs::path& folder) {
  std::vector<GalleryFile> files;
  std::error_code error;
  // An error in the middle of the walk ends it and keeps the files found so far.
  for (fs::directory_iterator walk(folder, error); !error && walk != fs::directory_iterator(); walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (!is_gallery_name(name)) continue;
    const auto facts = lstat_facts(walk->path());
    // Only regular files count, so links and folders with a picture's name are skipped. Since
    // `folder` is resolved and the entry is no link, the joined path needs no further resolving.
    if (facts && facts->regular) files.push_back({folder / name, *facts});
  }
  std::sort(files.begin(), files.end(), [](const GalleryFile& a, const GalleryFile& b) {
    // Equal times fall back to the name. Each page is listed and sorted afresh, so without a fixed
    // order files could repeat or go missing between pages.
    if (a.facts.mtime_ns != b.facts.mtime_ns) return a.facts.mtime_ns > b.facts.mtime_ns;
    return a.path.filename() < b.path.filename();
  });
  return files;
}

Json library_outputs(const LibraryOutputRouteServices& services, const HttpRequest& request) {
  const std::int64_t limit = whole_number_query(request, "limit", {.min = 1, .max = MAX_PAGE}).value_or(DEFAULT_PAGE);
  const std::int64_t offset = whole_number_query(request, "offset", {.min = 0}).value_or(0);
  const fs::path folder = output_folder(services.media.config_store.load());
  const std::optional<fs::path> resolved = resolved_folder(folder);
  Json outputs = Json::array();
  // An output folder that does not exist yet answers as an empty gallery, not as an error.
  if (!resolved) {
    return Json{
        {"outputs", outputs}, {"folder", folder.string()}, {"total", 0}, {"next_offset", 0}, {"has_more", false}};
  }
  const std::vector<GalleryFile> files = gallery_files(*resolved);
  const auto total = static_cast<std::int64_t>(files.size());
  // Comparing with `total - limit` avoids adding to a very large offset, which could overflow.
  // With 120 files and a limit of 50, offset 50 gives 100, and offset 100 gives 120, the end. An
  // offset of 500 also gives 120, and the loop below does not run.
  const std::int64_t next_offset = offset >= total - limit ? total : offset + limit;
  for (std::int64_t index = offset; index < next_offset; ++index) {
    const GalleryFile& file = files[static_cast<std::size_t>(index)];
    // A file that cannot be shown is left out, so a page may hold fewer items than its limit.
    // `next_offset` counts files, not items, so the next page still starts at the right place.
    if (auto item = output_item(services, file.path, file.facts)) outputs.push_back(std::move(*item));
  }
  return Json{{"outputs", std::move(outputs)},
              {"folder", folder.string()},
              {"total", total},
              {"next_offset", next_offset},
              {"has_more", next_offset < total}};
}

Json library_output_links(const LibraryOutputRouteServices& services, const Json& body) {
  const Json* paths = find_member(body, "paths");
  if (paths == nullptr || !paths->is_array())
    throw APIError(422, "invalid_output_paths", "Output paths must be a list");
  std::vector<std::string> requested;
  std::set<std::string> seen;
  for (const Json& item : *paths) {
    if (requested.size() == MAX_OUTPUT_LINKS) break;
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
    // The set finds duplicates while the list keeps the order of the request. The comparison is on
    // the text as sent, so two spellings of one file both stay.
    if (seen.insert(item.get<std::string>()).second) requested.push_back(item.get<std::string>());
  }
  const std::optional<fs::path> folder = resolved_folder(output_folder(services.media.config_store.load()));
  Json outputs = Json::array();
  for (const std::string& path : requested) {
    // Without an output folder no path can lie inside it, so the answer is an empty list.
    if (!folder) break;
    const fs::path expanded = core::expand_user(fs::path(path));
    // The item's resolved path is replaced by the requested one with "~" expanded, so the client
    // can match it to what it asked for. Paths that do not qualify are left out without an error.
    if (auto item = library_output_item(services, expanded, *folder)) {
      (*item)["path"] = expanded.string();
      outputs.push_back(std::move(*item));
    }
  }
  return Json{{"outputs", std::move(outputs)}};
}

// ---- workflows from exported files ------------------------------------------------

// The file the request names: non-blank text, "~" expanded, not a link.
fs::path requested_file(const Json& body, const char* missing_code, const char* missing, const char* link_code,
                        const char* link) {
  const std::string* path = text_member(body, "path");
  if (path == nullptr || core::strip_text(*path).empty()) throw APIError(422, missing_code, missing);
  const fs::path expanded = core::expand_user(fs::path(*path));
  // This only looks at the path. The file could be swapped for a link afterwards, so
  // `open_workflow_file` checks again while opening.
  if (core::is_symlink_entry(expanded)) throw APIError(422, link_code, link);
  return expanded;
}

// The path through which the process (and the tools it starts) reads exactly
// the file behind `fd`.
fs::path descriptor_path(int fd) { return fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), fd)); }

// `file` opened without following a link; a regular file only.
core::OutsideFile open_workflow_file(const fs::path& file, const WorkflowFileKind& kind) {
  core::OutsideFile opened = core::open_outside_file(file);
  // Handled before the wrapper below, because a link has its own code and message.
  if (opened.status == core::OutsideFileStatus::link) throw APIError(422, kind.link_code, kind.link);
  internal::answer_failures_as(kind.unavailable, [&] {
    core::raise_open_failure(opened, file);
    // Covers what opened without a system error but is still unusable, such as a folder.
    if (!opened) throw ValueError("Linked source is not a regular file: " + file.string());
  });
  return opened;
}

// Approves the file the user chose once its workflow proved valid.
void authorize_chosen_file(const LibraryOutputRouteServices& services, const fs::path& file,
                           const WorkflowFileKind& kind) {
  const MediaRequestServices& media = services.media;
  const auto config = media.config_store.load();
  // A file that is already approved leaves the trust store untouched.
  if (media.source_trust.is_authorized(file, media.paths, config)) return;
  internal::answer_failures_as(kind.unavailable, [&] { media.source_trust.authorize({file}); });
  // Asked again with the same settings, because recording an approval does not by itself prove
  // that the file now counts as authorized.
  if (!media.source_trust.is_authorized(file, media.paths, config)) {
    throw APIError(422, "source_not_authorized", kind.not_authorized);
  }
}

Json imported_workflow_response(const LibraryOutputRouteServices& services, const fs::path& file, const Json& workflow,
                                const Json& body) {
  // Destinations and provenance come from the workflow as it was read. The graph for the client is
  // built from a copy that `strip_export_provenance` has gone over, so this order must stay.
  const std::vector<exports::ExportDestination> destinations = exports::stored_export_destinations(workflow);
  const std::string provenance(services.media.export_provenance.classify(file, workflow));
  const MediaRequestServices& media = services.media;
  const Json graph = loaded_generation_sources(
      GenerationSourceStores{
          .paths = media.paths, .config_store = media.config_store, .source_trust = media.source_trust},
      exports::strip_export_provenance(workflow));
  const auto safety = [&](const char* action, std::size_t affected) {
    return Json{{"action", action}, {"provenance", provenance}, {"affected_nodes", affected}};
  };
  // With no stored destinations there is nothing to decide, so a decision in the request is not
  // even looked at.
  if (destinations.empty()) return Json{{"graph", graph}, {"import_safety", safety("unchanged", 0)}};
  const Json* given = find_member(body, "export_destination_decision");
  std::string decision;
  if (given != nullptr && given->is_string()) {
    // Blank text ends up empty and counts as no decision, just like null or a missing member.
    decision = core::strip_text(given->get_ref<const std::string&>());
  } else if (given != nullptr && !given->is_null()) {
    decision = "?";  // anything but text is no decision the interface makes
  }
  if (!decision.empty() && decision != "reset" && decision != "preserve") {
    throw APIError(422, "invalid_import_export_decision",
                   "Choose whether to reset or preserve the imported export destinations.");
  }
  // A workflow classified as "local" keeps its destinations whichever valid decision was sent, and
  // also when none was.
  if (provenance == "local" || decision == "preserve") {
    return Json{{"graph", graph}, {"import_safety", safety("preserved", destinations.size())}};
  }
  if (decision == "reset") {
    return Json{{"graph", exports::reset_export_destinations(graph)},
                {"import_safety", safety("reset", destinations.size())}};
  }
  // Reached only when the workflow is not "local" and no decision was given. The details carry the
  // destinations, so the client can show them, ask the user and send the request again with a
  // decision.
  throw APIError(
      409, "import_export_confirmation_required",
      "Choose whether to use your current export folder or the destinations stored in this workflow.",
      Json{{"provenance", provenance}, {"destinations", exports::export_destinations_to_json(destinations)}});
}

Json workflow_from_file(const LibraryOutputRouteServices& services, const Json& body, const WorkflowFileKind& kind) {
  const fs::path file = requested_file(body, kind.missing_code, kind.missing, kind.link_code, kind.link);
  // Must live until the end of the function: `opened` names this descriptor and is still used in
  // the last call.
  const core::OutsideFile file_read = open_workflow_file(file, kind);
  const fs::path opened = descriptor_path(file_read.fd.get());
  const MediaRequestServices& media = services.media;
  // Reading through the descriptor ties the result to the file opened above, even if another one
  // takes its name meanwhile.
  const std::optional<Json> read = internal::answer_failures_as(METADATA_INVALID, [&] {
    return kind.video ? media.media.read_video_workflow(opened, PrivateKeys::keep, media.paths.portable_assets)
                      : image_io::read_workflow_metadata(opened, true, media.paths.portable_assets);
  });
  if (!read) throw APIError(422, "workflow_metadata_missing", kind.no_workflow);
  // Old paths are remapped before the selection is repaired, and both work on a copy. A failure in
  // either answers as invalid metadata, not as an invalid graph.
  Json workflow = internal::answer_failures_as(METADATA_INVALID, [&] {
    Json remapped = sources::remap_legacy_workflow_paths(*read, media.paths);
    repair_embedded_generation_selection(remapped);
    return remapped;
  });
  // The parsed graph is thrown away; parsing serves as the check that must pass before the file
  // may be approved.
  internal::answer_failures_as(GRAPH_INVALID, [&] { graph::GraphPayload::from_payload(workflow); });
  // What is approved is the file whose workflow was read.
  internal::answer_failures_as(kind.unavailable, [&] {
    // Compares the open file with what the path names now. Without this, a file swapped in during
    // the read would be approved in place of the one that was checked.
    if (!core::unchanged(file_read, file)) throw ValueError("The file changed while it was read: " + file.string());
  });
  // Comes after every check on the file and its workflow, because approval is recorded in the
  // trust store and a refused import should leave nothing there.
  authorize_chosen_file(services, file, kind);
  // Passes the descriptor path, so provenance is judged on the same file the workflow was read
  // from.
  return imported_workflow_response(services, opened, workflow, body);
}

// ---- generation records ---------------------------------------------------------

Json generation_settings(const LibraryOutputRouteServices& services, const Json& body) {
  const std::string* path = text_member(body, "path");
  // Stripped here, so a blank id counts as missing and spaces around an id do not stop it from
  // matching.
  const std::string node_id = core::strip_text(core::text_or_empty(body, "node_id"));
  if (path == nullptr || core::strip_text(*path).empty() || node_id.empty()) {
    throw APIError(422, "generation_settings_missing", "A generated image and producing node are required");
  }
  const fs::path file = core::expand_user(fs::path(*path));
  if (core::is_symlink_entry(file)) {
    throw APIError(422, "generation_settings_invalid", "Generated images cannot be symbolic links");
  }
  const MediaRequestServices& media = services.media;
  // Unlike the imports, this route never approves a file; one outside the authorized locations is
  // refused before its contents are read.
  if (!media.source_trust.is_authorized(file, media.paths, media.config_store.load())) {
    throw APIError(422, "source_not_authorized",
                   "This generated image is outside the approved output and source locations.");
  }
  // Two answers are nested: the inner one turns a vanished file into 404, the outer one turns
  // other failures into 422.
  const std::optional<Json> workflow = internal::answer_failures_as(GENERATION_INVALID, [&] {
    return internal::answer_failures_as(GENERATION_UNAVAILABLE, [&] {
      try {
        return image_io::read_workflow_metadata(file, false, media.paths.portable_assets);
      } catch (const FileNotFoundError&) {
        // Rethrown as it is, so the inner wrapper sees a file failure. This handler must stay
        // ahead of the `OSError` one, which would turn it into a `RuntimeError`.
        throw;
      } catch (const OSError& error) {
        // Only a vanished file is "no longer available"; other file failures
        // are unreadable metadata.
        throw RuntimeError(error.what());
      }
    });
  });
  // A picture without an embedded workflow is a normal case and answers null settings. This answer
  // has no `node_type`, while an unknown node below gets both members as null.
  if (!workflow) return Json{{"params", nullptr}};
  const graph::GraphPayload graph = internal::answer_failures_as(
      GENERATION_GRAPH_INVALID, [&] { return graph::GraphPayload::from_payload(*workflow); });
  for (const graph::GraphNode& node : graph.nodes()) {
    if (node.node_id() != node_id) continue;
    return Json{{"params", node.to_public_dict()["params"]}, {"node_type", node.type_id()}};
  }
  return Json{{"params", nullptr}, {"node_type", nullptr}};
}

Json remove_generation_export(const LibraryOutputRouteServices& services, const Json& body) {
  const auto config = services.media.config_store.load();
  const Json nothing{{"moved", false}, {"token", ""}};
  // With the setting off, the answer is the same as when no matching export was found, and no file
  // is touched.
  if (!config->move_removed_generation_exports) return nothing;
  const std::string digest = core::text_or_empty(body, "content_sha256");
  const std::string node_id = core::strip_text(core::text_or_empty(body, "node_id"));
  // Held over both the move and its record, so a restore cannot run between them and miss a file
  // that has already moved.
  std::lock_guard hold(services.generation_export_move_lock);
  const auto moved = cleanup::move_generation_export(output_folder(config), digest, node_id);
  if (!moved) return nothing;
  // Keeps where the file is now and what it was called, the two things a restore needs. The client
  // only ever holds the token.
  services.generation_export_moves.remember(
      moved->token, {.destination = moved->new_path, .original_name = moved->old_path.filename().string()});
  return Json{{"moved", true}, {"token", moved->token}};
}

Json restore_generation_export(const LibraryOutputRouteServices& services, const Json& body) {
  const std::string token = core::text_or_empty(body, "token");
  const auto config = services.media.config_store.load();
  // The same lock as in the removal, so looking up the record and moving the file back happen as
  // one step.
  std::lock_guard hold(services.generation_export_move_lock);
  const auto record = services.generation_export_moves.take(token);
  // A token without a record answers `restored: false` rather than an error, the same as a move
  // back that did not succeed.
  if (!record) return Json{{"restored", false}};
  // The output folder comes from the current settings; it is not stored with the move.
  const auto restored =
      cleanup::restore_generation_export(output_folder(config), record->destination, record->original_name);
  return Json{{"restored", restored.has_value()}};
}

// Each handler holds its services pointer until the answer is built, so the bundle outlives the
// work done with it. It is fetched before the body is read.
void register_routes(Router& router, const Source& source) {
  router.get("/api/library/outputs", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(library_outputs(*services, request));
  });
  router.post("/api/library/output-links", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(library_output_links(*services, json_object_body(request)));
  });
  router.post("/api/workflow/from-image", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(workflow_from_file(*services, json_object_body(request), IMAGE_IMPORT));
  });
  router.post("/api/workflow/from-video", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(workflow_from_file(*services, json_object_body(request), VIDEO_IMPORT));
  });
  router.post("/api/generation/settings", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(generation_settings(*services, json_object_body(request)));
  });
  router.post("/api/generation/export/remove", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(remove_generation_export(*services, json_object_body(request)));
  });
  router.post("/api/generation/export/restore", [source](HttpRequest& request) {
    const Services services = source->running();
    return answer(restore_generation_export(*services, json_object_body(request)));
  });
}

}  // namespace library_output_routes

// The bundle refers to the state's own lock. A lock per bundle would not keep a removal and a
// restore apart.
LibraryOutputRouteServices library_output_route_services_of(AppState& state) {
  return LibraryOutputRouteServices{
      .media = media_request_services_of(state),
      .generation_export_move_lock = state.generation_export_move_lock,
      .generation_export_moves = required_service(state.generation_export_moves, "generation export moves"),
  };
}

void register_library_output_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  library_output_routes::register_routes(router, route_services_slot.family(&library_output_route_services_of));
}

}  // namespace tessary::server
