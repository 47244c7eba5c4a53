/*
 * Moves workflows and the whole Library in and out of .kiv packages over HTTP, as a download, as a
 * file in a folder the user chose, or as an upload. An export is gathered into an ExportRequest,
 * estimated, held back with a 409 when it is large and unconfirmed, and then written through a
 * temporary file. An import is staged in the work folder, read and validated by the package
 * reader, and then either returned as a graph or merged into the Library. The Library merge notes
 * its changes in a pending record before making them, so a failure or a kill can be taken back.
 * Two desktop routes hand over a package opened from the system and share a token table for
 * packages that need a password.
 */
#include "server/routes/portable_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/file_primitives.hpp"
#include "core/free_name.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "graph/node_registry.hpp"
#include "packages/portable_import.hpp"
#include "packages/portable_package.hpp"
#include "packages/protected_package.hpp"
#include "server/api_error.hpp"
#include "server/asset_catalog_answers.hpp"
#include "server/internal/file_response.hpp"
#include "server/internal/route_failures.hpp"
#include "server/multipart_reader.hpp"
#include "server/native_desktop.hpp"
#include "server/pending_operations.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"
#include "settings/config_store.hpp"
#include "settings/export_folder.hpp"
#include "settings/settings_document.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

using internal::ExpectedFailures;
using internal::FailureAnswer;
using internal::FailureRow;

constexpr std::string_view INVALID = "portable_package_invalid";
constexpr std::string_view FAILED = "portable_package_failed";
// Counted in code points, not bytes, and without the ".kiv" that is appended after the cut.
constexpr std::size_t FILENAME_CHARACTERS = 120;
// The import form: the package and its password.
constexpr MultipartLimits IMPORT_FORM{.max_parts = 8, .max_header_bytes = 8 * 1024, .max_field_bytes = 64 * 1024};
// Names tried for a folder export before giving up: "<base> 2" and on.
constexpr int MAX_EXPORT_NUMBER = 10'000;

// Being noreturn, it can end a function that has to return a value, as in the catch block of
// portable_intent.
[[noreturn]] void refuse(int status, std::string_view code, const std::string& message) {
  throw APIError(status, std::string(code), message);
}

// Writing or estimating a package: every expected failure is the one answer.
constexpr FailureAnswer PACKAGE_FAILED{
    .status = 422, .code = FAILED, .expected = ExpectedFailures::file | ExpectedFailures::value};
// Wider than PACKAGE_FAILED because the folder export also checks a file name, opens a dialog and
// renames inside the same guarded block, so runtime and type failures get this answer too.
constexpr FailureAnswer EXPORT_FAILED{
    .status = 422,
    .code = FAILED,
    .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime | ExpectedFailures::type};

// Reading a package: the family's one failure table (narrower kinds first).
constexpr FailureRow IMPORT_FAILURES[] = {
    {internal::is_failure<packages::PortablePackagePasswordRequired>,
     {.status = 409, .code = "portable_password_required", .expected = ExpectedFailures::any_error}},
    {internal::is_failure<packages::PortablePackageUnlockError>,
     {.status = 422, .code = "portable_package_unlock_failed", .expected = ExpectedFailures::any_error}},
    {internal::is_failure<ValueError>, {.status = 422, .code = INVALID, .expected = ExpectedFailures::value}},
    {internal::is_failure<OSError>, {.status = 422, .code = INVALID, .expected = ExpectedFailures::file}},
    {internal::is_failure<KeyError>, {.status = 422, .code = INVALID, .expected = ExpectedFailures::key}},
    {internal::is_failure<nlohmann::json::exception>,
     {.status = 422, .code = INVALID, .expected = ExpectedFailures::any_exception}},
};

// The Library import answers type failures the same way.
constexpr FailureRow IMPORT_FAILURES_WITH_TYPES[] = {
    IMPORT_FAILURES[0],
    IMPORT_FAILURES[1],
    IMPORT_FAILURES[2],
    IMPORT_FAILURES[3],
    IMPORT_FAILURES[4],
    IMPORT_FAILURES[5],
    {internal::is_failure<TypeError>, {.status = 422, .code = INVALID, .expected = ExpectedFailures::type}},
};

bool is_reserved_name_character(char c) { return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos; }
// The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
// negative there, count as below 32 and be dropped from names.
bool is_control(char c) { return static_cast<unsigned char>(c) < 32 || c == 0x7f; }

// Each caller chooses what a missing parameter means: include_compare_images defaults to true,
// confirm_large and protected to false.
bool query_flag(const HttpRequest& request, std::string_view name, bool absent) {
  if (!query_value(request.query, name)) return absent;
  return boolean_query(request, name);
}

// The media a package may take: only files the user approved, others none.
packages::MediaResolver resolver_of(const PortableRouteServices& services) {
  // The lambda holds `services` by reference, so it must not outlive the request's services. The
  // settings are loaded at each call, not when the resolver is made.
  return [&services](const std::vector<std::string>& paths) {
    return services.source_trust.resolve_authorized_many(paths, services.paths, services.config_store.load());
  };
}

// Which node types of the exported workflows hold a frozen result (a Cache
// node), by the definitions the export looked up.
packages::CheckpointRole checkpoint_role_of(const AdmittedDefinitions& definitions) {
  // The definitions are captured by value, so the role stays usable after the ExportRequest is
  // gone. A type without a definition counts as not freezing anything.
  return [definitions](std::string_view type) {
    const graph::NodeDefinition* definition = definitions.of_type(type);
    return definition != nullptr && definition->fields().freezes_checkpoint;
  };
}

// A workflow read with the registry, or 422 "invalid_graph".
graph::GraphPayload parsed_graph(const PortableRouteServices& services, const Json& graph) {
  return graph_from_body(graph, services.registry);
}

// What one export asks for, read from the request.
struct ExportRequest {
  // The default suits both workflow exports; library_export_request is the one that sets
  // "library".
  std::string kind = "workflow";
  std::vector<Json> workflows;
  std::vector<fs::path> extra_paths;
  std::optional<Json> asset_catalog;  // a Library's
  std::string filename;
  // Empty means an unprotected package. It also decides the content type and the protected flag
  // that the client is told.
  std::optional<std::string> password;
  std::string intent;
  bool include_compare_images = true;
  // The definitions of the workflows' node types, looked up once for both
  // the estimate and the write.
  AdmittedDefinitions definitions;
};

// The one workflow of a workflow export, parsed once: its definitions are
// the parse's node types and the types its JSON names (what the package
// writer asks about).
void set_exported_workflow(const PortableRouteServices& services, ExportRequest& request, Json workflow) {
  // The parse and the definitions both read `workflow`, so they have to come before the move in
  // the last statement. A graph that cannot be parsed throws here and leaves the request
  // unchanged.
  const graph::GraphPayload graph = parsed_graph(services, workflow);
  request.definitions = definitions_of(services.registry, graph, &workflow);
  request.workflows = {std::move(workflow)};
}

// Used by both the estimate and the write, so the size the user confirms is worked out with the
// same intent, password and image choices as the package itself.
packages::PackageOptions package_options(const PortableRouteServices& services, const ExportRequest& request) {
  packages::PackageOptions options;
  options.intent = request.intent;
  options.include_compare_images = request.include_compare_images;
  options.password = request.password;
  options.portable_assets_root = services.paths.portable_assets;
  options.work_folder = services.paths.work;
  options.freezes_checkpoint = checkpoint_role_of(request.definitions);
  options.asset_catalog = request.asset_catalog;
  return options;
}

// The workflow body: {graph, protection} or the graph itself.
ExportRequest workflow_export_request(const PortableRouteServices& services, const Json& body,
                                      const HttpRequest& request) {
  ExportRequest exported;
  const Json* graph = find_member(body, "graph");
  // A body counts as the wrapper only if "graph" is an object and there is no "nodes" beside it. A
  // bare workflow that happens to carry a "graph" member is therefore still exported whole. Only
  // the wrapper form can carry a password.
  if (graph != nullptr && graph->is_object() && find_member(body, "nodes") == nullptr) {
    exported.password = portable_password(body);
    set_exported_workflow(services, exported, *graph);
  } else {
    set_exported_workflow(services, exported, body);
  }
  // front() is valid because set_exported_workflow leaves exactly one workflow in the list.
  exported.filename = portable_filename(find_member(exported.workflows.front(), "name"), false);
  exported.intent = portable_intent(Json(query_value(request.query, "intent").value_or("handoff")));
  // The query flag is only the wish; include_compare_for_intent has the last word, given the
  // intent. The intent must therefore be normalized first.
  exported.include_compare_images =
      packages::include_compare_for_intent(exported.intent, query_flag(request, "include_compare_images", true));
  return exported;
}

std::uint64_t estimate(const PortableRouteServices& services, const ExportRequest& request) {
  return internal::answer_failures_as(PACKAGE_FAILED, [&] {
    return packages::estimate_package_bytes(request.workflows, resolver_of(services), request.extra_paths,
                                            package_options(services, request));
  });
}

// Divides by 2^30, so 1610612736 bytes become "1.50". The largest 64-bit count gives 14
// characters, well within the buffer.
std::string gigabytes_text(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

// The estimate runs before any file is created, so an unconfirmed large export costs no disk
// space. The 409 carries estimated_bytes for the client to show, and the same request with
// confirm_large then passes. An estimate exactly at the threshold needs no confirmation.
HttpResponse package_download(const PortableRouteServices& services, const ExportRequest& request, bool confirm_large) {
  const std::uint64_t estimated = estimate(services, request);
  if (estimated > PORTABLE_CONFIRM_BYTES && !confirm_large) {
    throw APIError(
        409, "portable_package_large",
        "This package is approximately " + gigabytes_text(estimated) + " GB. Confirm to export it as one file.",
        Json{{"estimated_bytes", estimated}});
  }
  HttpResponse response = internal::answer_failures_as(PACKAGE_FAILED, [&] {
    core::create_private_directories(services.paths.work);
    // Removed on every path out until the download has it: opened, then
    // unlinked, so nothing of it stays once the answer ends.
    core::TemporaryFile target = core::create_temporary_file(services.paths.work, ".kiv-package.", ".part");
    packages::write_package_to(request.kind, request.workflows, resolver_of(services), target.fd.get(),
                               request.extra_paths, package_options(services, request));
    // Gives up the writing descriptor before the file is handed on by its path to become the
    // download.
    target.fd = core::UniqueFd();
    HttpResponse download = temporary_file_download(
        target.path, request.password ? "application/vnd.kiv.package" : "application/vnd.kiv.package+zip",
        request.filename);
    // Comes after the download was made: if making it throws, `target` still owns the file and
    // removes it.
    target.commit();
    return download;
  });
  response.set_header("X-Kiv-Export-Intent", request.intent);
  // The length of the finished file, unlike the estimate made earlier; 0 if the response has no
  // stream.
  response.set_header("X-Kiv-Package-Bytes", std::to_string(response.stream ? response.stream->length : 0));
  response.set_header("X-Kiv-Package-Protected", request.password ? "true" : "false");
  return response;
}

// `protected_flag` is passed in rather than taken from request.password, because the estimate
// routes learn it from the query; the Library estimate reads no body and so has no password at
// all.
Json estimate_answer(const ExportRequest& request, std::uint64_t estimated, bool protected_flag) {
  Json answer = Json::object();
  answer["estimated_bytes"] = estimated;
  answer["filename"] = request.filename;
  answer["requires_confirmation"] = estimated > PORTABLE_CONFIRM_BYTES;
  answer["export_intent"] = request.intent;
  answer["include_compare_images"] = request.include_compare_images;
  answer["protected"] = protected_flag;
  return answer;
}

// ---- folder exports -----------------------------------------------------------

// "My.Project.kiv" → ("My", ".Project.kiv"); leading dots belong to the base.
std::pair<std::string, std::string> base_and_suffixes(const std::string& name) {
  // Skipping the leading dots keeps a hidden name whole: ".hidden.kiv" gives (".hidden", ".kiv"),
  // not an empty base. A name without a further dot, or whose first such dot is its last
  // character, is returned as the base with no suffix.
  std::size_t start = 0;
  while (start < name.size() && name[start] == '.') ++start;
  const auto dot = name.find('.', start);
  if (dot == std::string::npos || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The path a home folder holds as "~/...", others absolute.
std::string portable_path_text(const fs::path& path) {
  const fs::path home = core::home_directory();
  const std::string text = path.string();
  // The trailing slash keeps a sibling folder from matching: with the home "/home/ann", the path
  // "/home/ann2/x" stays absolute.
  const std::string prefix = home.string() + "/";
  if (!home.empty() && text.starts_with(prefix)) return "~/" + text.substr(prefix.size());
  return text;
}

// Renames the written `temporary` to `destination` (over it when `replace`),
// else to the first free name "<base> 2<suffixes>" and on; the name taken.
fs::path publish_export(const fs::path& temporary, const fs::path& destination, bool replace) {
  if (replace) {
    core::rename_file(temporary, destination);
    return destination;
  }
  // When "Plan.kiv" is taken the file becomes "Plan 2.kiv", so the caller must use the returned
  // path and not the one it asked for.
  const fs::path folder = destination.parent_path();
  const auto [base, suffixes] = base_and_suffixes(destination.filename().string());
  const auto written = core::move_to_free_name(
      temporary, folder,
      {.stem = base, .extension = suffixes, .separator = " ", .first_number = 2, .last_number = MAX_EXPORT_NUMBER});
  if (written) return *written;
  // Reached when no number up to MAX_EXPORT_NUMBER is free. EXPORT_FAILED turns it into a 422, and
  // the caller removes the temporary.
  throw ValueError("Choose another name for the project export");
}

// What exports killed mid-write left in `folder`: their temporaries name
// their writer, and only a writer that has ended leaves one for good. Older
// builds made a second temporary beside the first, "." + its name + "." +
// the writer's unique part + ".part"; those go too.
void remove_stale_exports(const fs::path& folder) {
  const core::TemporaryNamePattern exports{.prefix = ".kiv-project.", .suffix = ".part"};
  core::remove_stale_temporaries(folder, exports, core::StaleTemporaryRule::owner_ended);
  // The names are collected first and removed after the walk, so the folder is not changed while
  // it is being iterated. A folder that cannot be read ends the loop through `error` and is no
  // failure of the export.
  std::vector<std::string> doubled;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto first_end = name.find(".part.");
    if (!name.starts_with("..kiv-project.") || first_end == std::string::npos) continue;
    // Drops the extra leading dot and keeps the text through the first ".part". For
    // "..kiv-project.U.part.V.part" the match is at 15, so 19 characters from index 1 give
    // ".kiv-project.U.part".
    const std::string first = name.substr(1, first_end + 4);
    // Only a name that fits the writer's own pattern becomes a prefix for removal, so a user's
    // file that merely looks similar adds nothing to the list.
    if (core::match_temporary_name(first, exports)) doubled.push_back(first);
  }
  for (const std::string& first : doubled) {
    core::remove_stale_temporaries(folder, {.prefix = "." + first + ".", .suffix = ".part"},
                                   core::StaleTemporaryRule::owner_ended);
  }
}

// Writes the package next to `destination` and gives it that name: over it
// when the user consented in the Save dialog, else only a free name ("<base>
// 2<suffixes>" and on). The destination actually written.
fs::path write_into_folder(const PortableRouteServices& services, const ExportRequest& request,
                           const fs::path& destination, bool replace) {
  const fs::path folder = destination.parent_path();
  remove_stale_exports(folder);
  // The temporary is written in the user's folder (the package may be larger
  // than any other place holds), so the profile remembers it until it is
  // renamed or removed: after a kill, the next start removes it.
  PendingOperation pending(pending_operations_folder(services.paths.root));
  // Being in the destination's own folder also keeps the final rename within one file system,
  // where it can replace the name in a single step.
  const fs::path temporary = folder / (".kiv-project." + core::temporary_name_unique_part() + ".part");
  // Noted before the file exists. In the other order, a kill between creating and noting would
  // leave a file the record does not name.
  pending.note_file(temporary);
  try {
    {
      // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has this name.
      // The inner block closes the descriptor before the file is renamed.
      const core::UniqueFd fd =
          core::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      packages::write_package_to(request.kind, request.workflows, resolver_of(services), fd.get(),
                                 request.extra_paths, package_options(services, request));
    }
    const fs::path written = publish_export(temporary, destination, replace);
    // Syncs the folder and not the file, because the new name is an entry of the folder and could
    // otherwise be lost in a crash.
    core::sync_directory_if_supported(folder);
    pending.discard();
    return written;
  } catch (...) {
    // Remove first, then discard: while the temporary may still exist, the record has to go on
    // naming it.
    core::remove_file_quietly(temporary);
    pending.discard();
    throw;
  }
}

// Checks the whole request and the size before any dialog opens, so the user is not asked for a
// place that a later refusal would waste. The file name is the exception: it is checked inside the
// guarded block, just before the destination is chosen.
Json export_to_folder(const PortableRouteServices& services, const Json& body, bool confirm_large) {
  const Json* graph = find_member(body, "graph");
  if (graph == nullptr || !graph->is_object()) refuse(422, INVALID, "Workflow data is missing");
  ExportRequest request;
  set_exported_workflow(services, request, *graph);
  const Json* intent = find_member(body, "intent");
  request.intent = portable_intent(intent != nullptr && !intent->is_null() ? *intent : Json("handoff"));
  const Json* compare = find_member(body, "include_compare_images");
  // Only a literal false switches the images off; a missing member, null or another type leaves
  // them on. reveal_after_export is read the same way.
  request.include_compare_images =
      packages::include_compare_for_intent(request.intent, !(compare != nullptr && *compare == false));
  const Json* reveal_member = find_member(body, "reveal_after_export");
  const bool reveal = !(reveal_member != nullptr && *reveal_member == false);
  request.password = portable_password(body);
  const Json* native_member = find_member(body, "native_save");
  // The opposite default: only a literal true opens the Save dialog. A non-string folder_path
  // counts as missing, so without native_save it is refused below.
  const bool native_save = native_member != nullptr && *native_member == true;
  const Json* folder_member = find_member(body, "folder_path");
  std::string folder_text;
  if (folder_member != nullptr && folder_member->is_string())
    folder_text = core::strip_text(folder_member->get<std::string>());
  if (!native_save && folder_text.empty()) {
    refuse(422, "portable_destination_missing", "Choose a folder for the project export");
  }
  const std::uint64_t estimated = estimate(services, request);
  if (estimated > PORTABLE_CONFIRM_BYTES && !confirm_large) {
    refuse(409, "portable_package_large", "Confirm this large project export before writing it");
  }
  return internal::answer_failures_as(EXPORT_FAILED, [&]() -> Json {
    const Json* filename_member = find_member(body, "filename");
    // A name the client sends is validated and refused if bad, while a name derived from the
    // workflow is cleaned up, since the user did not type it as a file name.
    const std::string filename = filename_member != nullptr && !filename_member->is_null()
                                     ? portable_export_filename(*filename_member)
                                     : portable_filename(find_member(*graph, "name"), false);
    fs::path destination;
    if (native_save) {
      try {
        destination = services.native_desktop.choose_export_file(filename);
      } catch (const PickerCancelled&) {
        // Closing the dialog is a normal outcome: the route answers 200 with "cancelled", and
        // nothing has been written yet.
        return Json{{"cancelled", true}};
      }
    } else {
      destination = services.native_desktop.validated_directory(core::expand_user(folder_text)) / filename;
    }
    // native_save doubles as the permission to overwrite, because the user picked that exact file
    // in the dialog. An export to a plain folder path takes a free name instead.
    const fs::path written = write_into_folder(services, request, destination, native_save);
    std::string warning;
    if (reveal) {
      // The package is already in place here, so a failure to show it becomes a warning in the
      // answer and does not turn a finished export into an error.
      try {
        services.native_desktop.reveal_in_finder(written);
      } catch (const std::exception&) {
        warning = "Project exported, but the file manager could not reveal the file.";
      }
    }
    Json answer = Json::object();
    answer["exported"] = true;
    answer["path"] = portable_path_text(written);
    // Taken from the written path, since a numbered name may have replaced the requested one.
    answer["filename"] = written.filename().string();
    answer["exact_bytes"] = static_cast<std::uint64_t>(fs::file_size(written));
    answer["export_intent"] = request.intent;
    answer["protected"] = request.password.has_value();
    answer["reveal_warning"] = warning;
    return answer;
  });
}

// ---- imports --------------------------------------------------------------------

// An uploaded package staged in the work folder, removed with this object.
struct StagedPackage {
  core::TemporaryFile file;
  // Bytes written so far. It stays at or below PORTABLE_UPLOAD_BYTES, which the limit check in
  // receive_package relies on.
  std::uint64_t size = 0;
  std::optional<std::string> password;
};

// Streams the "file" part straight to disk, so a large package is not held in memory. The request
// may exceed the package limit by 64 KiB, which leaves room for the multipart framing and the
// password field.
StagedPackage receive_package(const PortableRouteServices& services, HttpRequest& request) {
  StagedPackage staged;
  bool received = false;
  const MultipartForm form = read_multipart_form(
      request, PORTABLE_UPLOAD_BYTES + 64 * 1024, IMPORT_FORM, [&](const MultipartPart& part) -> MultipartFileSink {
        // Parts other than the first "file" get an empty sink. The password is one of them and is
        // read from form.fields afterwards.
        if (part.name != "file" || received) return {};
        received = true;
        core::create_private_directories(services.paths.work);
        staged.file = core::create_temporary_file(services.paths.work, ".kiv-import.", ".part");
        return MultipartFileSink{
            .data =
                [&staged](std::string_view bytes) {
                  // Compares with the room left, which cannot wrap because `size` never passes the
                  // limit. With 10 bytes left, a chunk of 10 is written and one of 11 is refused
                  // before any of it reaches the disk.
                  if (bytes.size() > PORTABLE_UPLOAD_BYTES - staged.size) {
                    refuse(413, "portable_package_too_large", "Kiv package exceeds the 8 GB safety limit");
                  }
                  core::write_all(staged.file.fd.get(), bytes);
                  staged.size += bytes.size();
                },
            .end = [] {},
        };
      });
  if (!received) {
    // A form without the part is a validation error of the request; a part that is there but holds
    // no bytes gets the package's own 422 below.
    throw RequestValidationError({ValidationIssue{{"body", "file"}, "Field required", "missing"}});
  }
  if (staged.size == 0) refuse(422, INVALID, "Kiv package is empty");
  core::fsync_descriptor(staged.file.fd.get());
  staged.file.fd.close();  // written only: the reader opens it afresh
  // An empty field counts as no password, so a form can send it blank for an unprotected package.
  if (const auto found = form.fields.find("password"); found != form.fields.end() && !found->second.empty()) {
    staged.password =
        internal::answer_failures_as(FailureAnswer{.status = 422, .code = INVALID, .expected = ExpectedFailures::value},
                                     [&] { return packages::check_package_password(found->second); });
  }
  return staged;
}

// `parsed`, when given, receives each workflow's parse in the package's order.
packages::ImportOptions import_options(const PortableRouteServices& services, std::optional<std::string> password,
                                       std::string_view kind = "workflow",
                                       std::vector<graph::GraphPayload>* parsed = nullptr) {
  packages::ImportOptions options;
  options.asset_root = services.paths.portable_assets;
  options.resolver = resolver_of(services);
  // Called by the reader for the workflows in the package. parsed_graph throws on a workflow the
  // registry cannot accept, which stops the import. Keeping the parse spares import_library a
  // second one; the vector behind `parsed` must outlive these options.
  options.workflow_validator = [&services, parsed](const Json& graph) {
    graph::GraphPayload parse = parsed_graph(services, graph);
    if (parsed != nullptr) parsed->push_back(std::move(parse));
  };
  options.expected_kind = std::string(kind);
  // The catalogue check is set just for a Library; a workflow import leaves it unset.
  if (kind == "library") {
    options.catalog_validator = [&services](const Json& catalog) { services.assets.validate_payload(catalog); };
  }
  options.password = std::move(password);
  options.work_folder = services.paths.work;
  return options;
}

// One workflow read from a package (by path or descriptor), checked by the
// reader.
template <typename Source>
Json read_workflow(const PortableRouteServices& services, const Source& source, std::optional<std::string> password) {
  return internal::answer_failures_from(IMPORT_FAILURES, [&] {
    core::create_private_directories(services.paths.work);
    packages::ImportedPackage imported = packages::read_package(source, import_options(services, std::move(password)));
    // The count matters as much as the kind: the function returns the first graph, which needs
    // exactly one to be there.
    if (imported.kind != "workflow" || imported.graphs.size() != 1) {
      refuse(422, INVALID, "Choose an Kiv workflow package");
    }
    return std::move(imported.graphs.front());
  });
}

// ---- the Library ------------------------------------------------------------------

bool is_library_image(const fs::path& path) {
  // Lower-casing makes the match ignore case, so "Photo.JPG" is included.
  const std::string suffix = core::ascii_lower(path.extension().string());
  for (const char* image : {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".webp"}) {
    if (suffix == image) return true;
  }
  return false;
}

// Loads the settings at each call, so a changed output folder is used from the next request on.
fs::path output_folder(const PortableRouteServices& services) {
  return core::expand_user(services.config_store.load()->default_output_dir);
}

// Every saved workflow, the asset catalogue and the images directly inside
// the output folder (regular files, no links).
ExportRequest library_export_request(const PortableRouteServices& services, const std::optional<Json>& body,
                                     const HttpRequest& request) {
  // Has to run before the catalogue is exported below, so that presets brought over from older
  // data can be part of it.
  services.legacy_presets->ensure();
  ExportRequest exported;
  exported.kind = "library";
  exported.filename = portable_filename(nullptr, true);
  if (body) exported.password = portable_password(*body);
  exported.workflows = services.library.artifacts();
  exported.asset_catalog = services.assets.export_payload();
  std::error_code error;
  // With the error_code form, a folder that is missing or cannot be opened gives an empty range,
  // and the Library is exported without images.
  for (const auto& entry : fs::directory_iterator(output_folder(services), error)) {
    std::error_code status_error;
    // The link test is needed as well, because is_regular_file follows links and would accept one
    // that points to a regular file.
    if (entry.is_symlink(status_error) || !entry.is_regular_file(status_error)) continue;
    if (is_library_image(entry.path())) exported.extra_paths.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives the same order for the same set of files.
  std::sort(exported.extra_paths.begin(), exported.extra_paths.end());
  exported.intent = portable_intent(Json(query_value(request.query, "intent").value_or("handoff")));
  exported.include_compare_images =
      packages::include_compare_for_intent(exported.intent, query_flag(request, "include_compare_images", true));
  return exported;
}

// Copies `source` into `folder` under `name`, or "<stem>_<N><suffix>" when
// that is taken; never through a link, never over a file. The copy is
// written as a hidden temporary, noted in `pending` before it exists and
// again once written, then renamed to the free name: a kill at any moment
// leaves nothing the next start cannot find. The path made.
fs::path copy_output(const fs::path& source, const fs::path& folder, const std::string& name,
                     PendingOperation& pending) {
  // O_NOFOLLOW makes the open fail if the source itself is a link, so nothing is created in the
  // output folder for it.
  const core::UniqueFd input = core::open_file(source, O_RDONLY | O_NOFOLLOW);
  const fs::path temporary = folder / (".kiv-import." + core::temporary_name_unique_part() + ".part");
  pending.note_file(temporary);
  try {
    {
      // Mode 0644, unlike the 0600 of an export: this file becomes an ordinary image in the output
      // folder. O_EXCL keeps it from reusing an existing name.
      const core::UniqueFd output =
          core::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      core::copy_descriptor_contents(input.get(), output.get(), source.string());
      // The contents are flushed before the rename, so the final name does not appear for a file
      // whose data could still be lost.
      core::fsync_descriptor(output.get());
      pending.note_written_file(temporary, output.get());
    }
    // With "cat.png" taken, the copy becomes "cat_1.png", and so on up to MAX_EXPORT_NUMBER.
    const auto target = core::move_to_free_name(temporary, folder, core::FreeNames::of(name, "_", 1, MAX_EXPORT_NUMBER));
    if (target) return *target;
    throw ValueError("The output folder has no free name for " + name);
  } catch (...) {
    core::remove_file_quietly(temporary);
    throw;
  }
}

// What a Library import added, taken back when a later step fails. Each
// change is noted in the import's pending record before it lands, so what a
// kill leaves is taken back at the next start; the record goes once the
// import completed or was taken back in full.
struct LibraryImportUndo {
  const PortableRouteServices& services;
  PendingOperation pending;
  // Filled by the save_all callback, so it holds the workflows that were really stored, while the
  // pending record holds all those planned.
  std::vector<std::string> saved_ids{};
  std::vector<fs::path> copied{};
  // Set as the last step of the import, after the record is finished; until then every way out
  // runs the removal.
  bool done = false;

  explicit LibraryImportUndo(const PortableRouteServices& running)
      : services(running), pending(pending_operations_folder(running.paths.root)) {}

  // Runs while an exception may already be unwinding, so nothing may leave it: another exception
  // here would end the process. The failures are gathered in `complete` instead.
  ~LibraryImportUndo() {
    if (done) return;
    bool complete = true;
    for (auto id = saved_ids.rbegin(); id != saved_ids.rend(); ++id) {
      try {
        std::lock_guard sweep(services.storage_sweep_lock);
        services.library.remove(*id);
      } catch (const std::exception&) {
        // Left for the next start: the answer still reports the failure.
        complete = false;
      }
    }
    for (const auto& path : copied) {
      std::error_code error;
      // A file that is already gone sets no error and counts as taken back; only a real failure
      // keeps the record.
      fs::remove(path, error);
      complete = complete && !error;
    }
    // Returning without finish() leaves the record on disk, and the next start uses it to remove
    // the rest.
    if (!complete) return;
    try {
      pending.finish();
    } catch (const std::exception&) {
      // The next start finds nothing left to take back.
    }
  }
};

Json import_library(const PortableRouteServices& services, const StagedPackage& staged) {
  packages::ImportedPackage imported;
  std::vector<graph::GraphPayload> parsed;
  try {
    imported = packages::read_package(staged.file.path, import_options(services, staged.password, "library", &parsed));
  } catch (const packages::PortablePackageError& error) {
    // The reader names the kind it expected in lower case.
    if (std::string_view(error.what()) == "Choose an Kiv library package")
      imported.kind.clear();
    else
      throw;
  }
  if (imported.kind != "library") refuse(422, INVALID, "Choose an Kiv Library package");
  // The loop below pairs parsed[index] with graphs[index], which is right only if the validator
  // ran once for each graph, in order.
  TESSARY_ASSERT(parsed.size() == imported.graphs.size(), "the reader checks every workflow once");

  // Declared before the lock guards in this function, so during unwinding a guard is released
  // first and the destructor can take the sweep lock itself.
  LibraryImportUndo undo(services);
  std::set<std::string> reserved;
  // Names are compared casefolded, so "Plan" and "plan" count as the same name.
  for (const auto& summary : services.library.list()) reserved.insert(core::casefold(summary.name));
  std::vector<workflows::ParsedWorkflow> saves;
  std::vector<std::string> ids;
  saves.reserve(imported.graphs.size());
  ids.reserve(imported.graphs.size());
  for (std::size_t index = 0; index < imported.graphs.size(); ++index) {
    Json graph = std::move(imported.graphs[index]);
    // A new workflow under an id chosen here, so the pending record names it
    // before the save lands.
    const std::string id = services.library.new_id();
    graph["id"] = id;
    const std::string name = imported_workflow_name(core::text_or_empty(graph, "name"), reserved);
    graph["name"] = name;
    // The parsed graph and the JSON document describe the same workflow and are saved together, so
    // both must get the new id and name.
    saves.push_back({.graph = parsed.at(index).replaced([&](graph::GraphPayload::Fields& fields) {
                       fields.graph_id = id;
                       fields.name = name;
                     }),
                     .document = std::move(graph)});
    ids.push_back(id);
    // Reserves the name for the rest of this package too. With "Portrait" in the Library, two
    // imported "Portrait" workflows become "Portrait Imported" and "Portrait Imported 2".
    reserved.insert(core::casefold(name));
  }
  if (!saves.empty()) {
    // Must precede save_all: a kill during the save then leaves workflows the record already
    // names.
    undo.pending.note_workflows(ids);
    // One save of them all: the Library is examined once and its journal
    // opened once, instead of once per workflow.
    std::lock_guard sweep(services.storage_sweep_lock);
    services.library.save_all(saves,
                              [&](const Json& stored) { undo.saved_ids.push_back(core::text_or_empty(stored, "id")); });
  }
  if (!imported.library_outputs.empty()) {
    const fs::path folder = output_folder(services);
    core::create_missing_directories(folder);
    for (const auto& output : imported.library_outputs) {
      // A copy enters the list only once it is complete. If copy_output fails, it removes its own
      // temporary and the undo removes the earlier copies.
      undo.copied.push_back(copy_output(output.path, folder, packaged_output_name(output.original), undo.pending));
    }
  }
  std::size_t assets_added = 0;
  {
    // The catalogue is merged after the workflows and images, because LibraryImportUndo tracks
    // just those two; a failure in either stops the import before the catalogue is touched.
    std::lock_guard sweep(services.storage_sweep_lock);
    if (imported.asset_catalog) assets_added += services.assets.merge_payload(*imported.asset_catalog);
    const Json presets = normalize_presets(imported.presets);
    bool any = false;
    // Empty lists alone do not count, so a package without presets causes no merge.
    for (const auto& [tool, list] : presets.items()) any = any || (list.is_array() && !list.empty());
    if (any) assets_added += services.assets.merge_presets(presets);
  }
  // Answered as imported only once no start can take it back.
  undo.pending.finish();
  // If finish() throws, this line is not reached and the destructor takes back the workflows and
  // the copied images.
  undo.done = true;
  Json answer = Json::object();
  // The graphs were moved out one by one, but the vector keeps its size, so this is still the
  // number imported.
  answer["graphs_imported"] = imported.graphs.size();
  answer["outputs_imported"] = undo.copied.size();
  answer["assets_imported"] = assets_added;
  answer["presets"] = services.assets.presets();
  return answer;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------

std::string portable_filename(const Json* workflow_name, bool library) {
  // Turns any workflow name into a usable file name instead of refusing it. "..a/:b." becomes "..a
  // b.", loses its outer dots and ends as "a b.kiv".
  if (library) return "Kiv Library.kiv";
  std::string name = workflow_name != nullptr && workflow_name->is_string() ? workflow_name->get<std::string>() : "";
  if (name.empty()) name = "Kiv Workflow";
  std::string cleaned;
  bool in_run = false;
  for (const char c : name) {
    if (is_control(c)) continue;  // never into a header or a file name
    if (is_reserved_name_character(c)) {
      // A run of reserved characters gives one space. A control character between them does not
      // end the run, because it is skipped before in_run is reset.
      if (!in_run) cleaned.push_back(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    cleaned.push_back(c);
  }
  cleaned = core::strip_text(cleaned);
  // A name of dots alone has no first position and becomes empty. Trimming leading dots also keeps
  // the file from being hidden.
  const auto first = cleaned.find_first_not_of('.');
  cleaned = first == std::string::npos ? "" : cleaned.substr(first, cleaned.find_last_not_of('.') - first + 1);
  cleaned = core::cut_code_points(cleaned, FILENAME_CHARACTERS);
  // Checked again because trimming can leave only blanks: ". ." loses its dots and becomes a
  // single space, so the default name is used.
  if (core::strip_text(cleaned).empty()) cleaned = "Kiv Workflow";
  return cleaned + ".kiv";
}

std::string portable_intent(const Json& value) {
  try {
    return packages::normalize_export_intent(value);
  } catch (const packages::PortablePackageError&) {
    // Gives an unknown intent one 422 for the routes, whether it came from the query or the body.
    refuse(422, INVALID, "Unknown Kiv export intent");
  }
}

std::optional<std::string> portable_password(const Json& body) {
  const Json* protection = find_member(body, "protection");
  // Absent or null means no protection. Once "protection" is there, a missing or empty password is
  // refused, so a client that asked for protection does not get an open package.
  if (protection == nullptr || protection->is_null()) return std::nullopt;
  if (!protection->is_object()) refuse(422, INVALID, "Password protection settings are invalid");
  const Json* password = find_member(*protection, "password");
  if (password == nullptr || !password->is_string() || password->get<std::string>().empty()) {
    refuse(422, INVALID, "Enter and confirm a password for this Kiv package");
  }
  const std::string& text = password->get_ref<const std::string&>();
  // Measured in bytes, not characters, so a password of non-ASCII text reaches the limit sooner.
  if (text.size() > packages::MAX_PASSWORD_BYTES) {
    refuse(422, INVALID, "Keep the Kiv package password under 4096 bytes");
  }
  if (!core::is_valid_utf8(text)) refuse(422, INVALID, "Enter and confirm a password for this Kiv package");
  return text;
}

// Throws ValueError and leaves the HTTP answer to the caller's failure table. " Plan " becomes
// "Plan.kiv", "Plan.KIV" is kept as it is, and "a/b" is refused. As no separator gets through,
// joining the name to a folder stays in that folder.
std::string portable_export_filename(const Json& filename) {
  if (!filename.is_string()) throw ValueError("Enter a valid export filename");
  const std::string name = core::strip_text(filename.get<std::string>());
  if (name.empty() || name == "." || name == "..") throw ValueError("Enter a valid export filename");
  if (std::any_of(name.begin(), name.end(), [](char c) { return is_reserved_name_character(c) || is_control(c); })) {
    throw ValueError("The export filename cannot contain path separators or reserved characters");
  }
  if (name.size() >= 4 && core::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".kiv") return name;
  return name + ".kiv";
}

DesktopPackageUnlocks::DesktopPackageUnlocks(Clock clock) : clock_(std::move(clock)) {
  // The steady clock does not follow changes to the system time, so setting the clock neither
  // expires a token nor prolongs it.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string DesktopPackageUnlocks::remember(const fs::path& package) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Tokens that were never used are dropped here, at the next package remembered, so the table
  // needs no timer.
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.second > DESKTOP_UNLOCK_LIFETIME; });
  std::string token = core::random_hex(16);
  entries_.insert_or_assign(token, std::make_pair(package, now));
  return token;
}

// Unknown and expired tokens get the same 410. A token whose age equals the lifetime still works,
// and finding it does not restart its time, so repeated password attempts do not extend it.
fs::path DesktopPackageUnlocks::find(const std::string& token) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(token);
  if (found == entries_.end() || now - found->second.second > DESKTOP_UNLOCK_LIFETIME) {
    if (found != entries_.end()) entries_.erase(found);
    refuse(410, "portable_package_expired", "Choose the Kiv package again");
  }
  return found->second.first;
}

void DesktopPackageUnlocks::forget(const std::string& token) {
  std::lock_guard lock(mutex_);
  // Erasing a token that is already gone does nothing, so two unlocks finishing together do no
  // harm here.
  entries_.erase(token);
}

std::string imported_workflow_name(const std::string& name, const std::set<std::string>& reserved) {
  constexpr std::size_t LIMIT = 200;
  std::string base = core::strip_text(name);
  if (base.empty()) base = "Imported Workflow";
  // A free name is returned as it is, without the cut to LIMIT; the limit applies to the names
  // built below.
  if (!reserved.contains(core::casefold(base))) return base;
  for (int number = 1;; ++number) {
    const std::string ending = number == 1 ? " Imported" : " Imported " + std::to_string(number);
    // Shortens the base, not the ending, so the number survives. For a base of 200 characters, "
    // Imported" takes 9 and leaves 191, and " Imported 2" takes 11 and leaves 189.
    const std::size_t room = LIMIT > core::code_point_length(ending) ? LIMIT - core::code_point_length(ending) : 1;
    const std::string candidate = core::cut_code_points(base, std::max<std::size_t>(room, 1)) + ending;
    if (!reserved.contains(core::casefold(candidate))) return candidate;
  }
}

// Cuts at both kinds of slash, since a package may come from another system: "set/a\\cat.png"
// gives "cat.png". A name that ends in a slash leaves nothing and is refused, so the result cannot
// lead out of the output folder.
std::string packaged_output_name(std::string_view packaged) {
  const auto slash = packaged.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? packaged : packaged.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || std::any_of(last.begin(), last.end(), is_control)) {
    throw ValueError("The package holds an output with an invalid name");
  }
  return std::string(last);
}

PortableRouteServices portable_route_services_of(AppState& state) {
  return {.paths = required_service(state.paths, "profile paths"),
          .config_store = required_service(state.config_store, "settings store"),
          .source_trust = required_service(state.source_trust, "source trust store"),
          .registry = required_service(state.registry, "node registry"),
          .native_desktop = required_service(state.native_desktop, "native desktop"),
          .library = required_service(state.library, "workflow library"),
          .assets = required_service(state.reusable_assets, "asset catalogue"),
          .legacy_presets = std::make_shared<NativePresetImport>(
              *state.reusable_assets, LegacyPresetSource{.data_file = state.paths->presets,
                                                         .isolated = state.isolated_data_root,
                                                         .downloads = settings::downloads_folder()}),
          .storage_sweep_lock = state.storage_sweep_lock};
}

void register_portable_routes(Router& router, const RouteServicesSlot& route_services_slot,
                              PortableRouteOptions options) {
  // Each handler asks this for the running services at the start of a request and keeps the result
  // until it ends, instead of holding one set from registration.
  const auto services = route_services_slot.family(&portable_route_services_of);
  // One table shared by the two desktop routes: open-package stores a token and unlock looks it
  // up. The handlers' copies of the pointer keep it alive after this function returns.
  auto unlocks = std::make_shared<DesktopPackageUnlocks>(options.clock);

  router.post("/api/portable/workflow/estimate", [services](HttpRequest& request) {
    const auto running = services->running();
    const ExportRequest exported = workflow_export_request(*running, json_object_body(request), request);
    const std::uint64_t estimated = estimate(*running, exported);
    return json_response(
        200, core::to_compact_json(estimate_answer(exported, estimated, query_flag(request, "protected", false))));
  });
  router.post("/api/portable/workflow/export", [services](HttpRequest& request) {
    const auto running = services->running();
    const ExportRequest exported = workflow_export_request(*running, json_object_body(request), request);
    return package_download(*running, exported, query_flag(request, "confirm_large", false));
  });
  router.post("/api/portable/workflow/export-to-folder", [services](HttpRequest& request) {
    const auto running = services->running();
    const Json answer =
        export_to_folder(*running, json_object_body(request), query_flag(request, "confirm_large", false));
    return json_response(200, core::to_compact_json(answer));
  });
  router.post("/api/portable/workflow/import", [services](HttpRequest& request) {
    const auto running = services->running();
    // Lives until the handler returns, so the temporary file is there for the whole read and is
    // removed on success and failure alike.
    StagedPackage staged =
        internal::answer_failures_from(IMPORT_FAILURES, [&] { return receive_package(*running, request); });
    const Json graph = read_workflow(*running, staged.file.path, staged.password);
    return json_response(200, core::to_compact_json(Json{{"graph", graph}}));
  });
  router.post("/api/portable/library/estimate", [services](HttpRequest& request) {
    const auto running = services->running();
    const ExportRequest exported = library_export_request(*running, std::nullopt, request);
    const std::uint64_t estimated = estimate(*running, exported);
    return json_response(
        200, core::to_compact_json(estimate_answer(exported, estimated, query_flag(request, "protected", false))));
  });
  router.post("/api/portable/library/export", [services](HttpRequest& request) {
    const auto running = services->running();
    // The body may be left out, which means a Library package without a password.
    const Json body = json_object_body(request, {.optional = true});
    const ExportRequest exported = library_export_request(*running, body, request);
    return package_download(*running, exported, query_flag(request, "confirm_large", false));
  });
  router.post("/api/portable/library/import", [services](HttpRequest& request) {
    const auto running = services->running();
    // Done before the upload is received, so the older presets are dealt with before the merge and
    // the answer lists the presets after both.
    running->legacy_presets->ensure();
    StagedPackage staged =
        internal::answer_failures_from(IMPORT_FAILURES, [&] { return receive_package(*running, request); });
    const Json answer = internal::answer_failures_from(IMPORT_FAILURES_WITH_TYPES, [&] {
      core::create_private_directories(running->paths.work);
      return import_library(*running, staged);
    });
    return json_response(200, core::to_compact_json(answer));
  });
  router.post("/api/desktop/open-package", [services, open_files = options.open_files, unlocks](HttpRequest&) {
    const auto running = services->running();
    // Tells the client that this host does not hand over opened packages at all, which differs
    // from "enabled" with nothing pending.
    if (!open_files) return json_response(200, R"({"enabled":false,"pending":false})");
    const std::optional<fs::path> package = open_files->take();
    if (!package) return json_response(200, R"({"enabled":true,"pending":false})");
    Json answer{{"enabled", true}, {"pending", true}};
    // A protected package is not read yet. Its path stays on the server, and the client gets a
    // token and the file name to ask the user for the password.
    if (packages::is_protected_package(*package)) {
      answer["protected"] = true;
      answer["filename"] = package->filename().string();
      answer["unlock_token"] = unlocks->remember(*package);
    } else {
      answer["filename"] = package->filename().string();
      answer["graph"] = read_workflow(*running, *package, std::nullopt);
    }
    return json_response(200, core::to_compact_json(answer));
  });
  router.post("/api/desktop/open-package/unlock", [services, unlocks](HttpRequest& request) {
    const auto running = services->running();
    const Json body = json_object_body(request);
    const std::string token = core::strip_text(core::text_or_empty(body, "unlock_token"));
    const Json* password = find_member(body, "password");
    if (token.empty() || password == nullptr || !password->is_string() || password->get<std::string>().empty()) {
      refuse(422, INVALID, "Enter the password for this Kiv package");
    }
    // Looked up before the password is tried, so an expired token answers 410 without the package
    // being read.
    const fs::path package = unlocks->find(token);
    // A wrong password keeps the token: the user may try another.
    Json graph = read_workflow(*running, package, password->get<std::string>());
    unlocks->forget(token);
    Json answer{{"enabled", true}, {"pending", true}};
    answer["filename"] = package.filename().string();
    answer["graph"] = std::move(graph);
    return json_response(200, core::to_compact_json(answer));
  });
}

}  // namespace tessary::server
