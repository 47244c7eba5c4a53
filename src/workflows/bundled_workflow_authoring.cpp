// bundled_workflow_authoring.cpp — a Library workflow activated as a new
// catalogue revision.
#include "workflows/bundled_workflow_authoring.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/random_ids.hpp"
#include "core/regular_file.hpp"
#include "core/text_rules.hpp"
#include "workflows/bundled_workflow_build.hpp"
#include "workflows/bundled_workflow_catalog.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// A manifest larger than this (64 MiB) comes back flagged `too_large` and is refused, not cut
// short.
constexpr std::size_t AUTHORED_MANIFEST_LIMIT = 64u * 1024u * 1024u;
constexpr std::size_t SLUG_LIMIT = 48;

[[noreturn]] void refuse_authoring(std::string_view message) { throw BundledWorkflowError(std::string(message)); }

// The manifest's exact bytes (empty for an absent one) and its document.
struct ManifestRead {
  // Kept beside the parsed document because author_saved_workflow compares the raw bytes before
  // activating. An absent manifest has no value here, so one that appears in the meantime also
  // counts as a change.
  std::optional<std::string> bytes;
  Json document;
};

// An absent manifest yields an empty workflow list, so the first authoring can start from nothing.
// Every other problem is refused, because the caller later writes a whole new manifest built from
// this document.
ManifestRead read_authored_manifest(const fs::path& catalogue) {
  ManifestRead read;
  const auto file = core::read_regular_file(catalogue / "manifest.json", AUTHORED_MANIFEST_LIMIT);
  if (!file) {
    // No file was returned, yet the name may still be taken, for instance by a dangling link.
    // lstat tells this apart from true absence, so such an item is not treated as an empty
    // catalogue and then replaced.
    struct stat info {};
    if (::lstat((catalogue / "manifest.json").c_str(), &info) == 0)
      refuse_authoring("Bundled workflow manifest could not be read");
    read.document = {{"format", BUNDLED_WORKFLOW_FORMAT}, {"workflows", Json::array()}};
    return read;
  }
  if (file->too_large) refuse_authoring("Bundled workflow manifest could not be read");
  try {
    read.document = core::parse_json(file->bytes);
  } catch (const Error&) {
    refuse_authoring("Bundled workflow manifest could not be read");
  }
  // A document that is not an object gets its own end() here, so the one comparison below covers
  // both a wrong type and a missing `format`.
  const auto format = read.document.is_object() ? read.document.find("format") : read.document.end();
  if (format == read.document.end() || !format->is_number_integer() ||
      format->get<std::int64_t>() != BUNDLED_WORKFLOW_FORMAT)
    refuse_authoring("Bundled workflow manifest has an unsupported format");
  if (!read.document.contains("workflows") || !read.document["workflows"].is_array())
    refuse_authoring("Bundled workflow manifest has no workflow list");
  for (const Json& entry : read.document["workflows"])
    if (!entry.is_object()) refuse_authoring("Bundled workflow entry is invalid");
  read.bytes = file->bytes;
  return read;
}

// Missing and non-text members both read as "", so callers need no type checks but cannot tell
// these cases from an empty text.
std::string authored_text(const Json& object, const char* name) {
  const auto* found = core::find_member(object, name);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// Lower case, runs outside a-z and 0-9 become "-", trimmed of "-", at most
// 48 characters, "workflow" when nothing is left.
std::string slug(std::string_view name) {
  // For example "My  Flow (2)!" becomes "my-flow-2": the second space and the "(" add nothing
  // because a "-" is already last, and the "-" left by ")" is trimmed. Nothing is added while the
  // result is empty, so it cannot start with "-".
  std::string out;
  for (const char raw : name) {
    const char c = core::ascii_lower(raw);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (kept) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The cut can fall right after a "-": 47 letters, a space and more letters leave 47 letters and
  // "-". Hence the second trim after it.
  if (out.size() > SLUG_LIMIT) out.resize(SLUG_LIMIT);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "workflow" : out;
}

// Refuses a graph whose reroutes or connections name missing nodes.
void check_references(const Json& graph) {
  // All ids are gathered before any reference is checked, so a node may refer to one that comes
  // later in the list.
  std::set<std::string> ids;
  for (const Json& node : graph["nodes"])
    if (node.is_object() && node.contains("id") && node["id"].is_string()) ids.insert(node["id"].get<std::string>());
  for (const Json& node : graph["nodes"]) {
    if (!node.is_object() || authored_text(node, "type") != "virtual_reroute") continue;
    const auto params = node.find("params");
    // A reroute with no referenced id passes; only an id that names no node is refused.
    const std::string referenced =
        params != node.end() && params->is_object() ? authored_text(*params, "referenced_node_id") : "";
    if (!referenced.empty() && !ids.count(referenced))
      refuse_authoring("A Virtual Reroute refers to a missing node. Reconnect it before packaging.");
  }
  for (const Json& edge : graph["edges"]) {
    if (!edge.is_object() || !ids.count(authored_text(edge, "source")) || !ids.count(authored_text(edge, "target")))
      refuse_authoring("A connection refers to a missing node. Repair it before packaging.");
  }
}

// Every object whose `path` names no existing file is re-located through the
// service's descriptor reader; the result must be a file the service may read.
void repair_missing_media(Json& graph, const BundledAuthoringServices& services) {
  // The explicit stack holds pointers into the graph itself. They stay valid because a repair only
  // overwrites the `path` member that was just read and never adds one.
  std::vector<Json*> pending{&graph};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      const std::string path = authored_text(*value, "path");
      std::error_code error;
      if (!path.empty() && !fs::is_regular_file(fs::path(path), error)) {
        constexpr std::string_view unavailable =
            "A required image is unavailable or unapproved. Relink it before packaging.";
        fs::path found;
        // A missing resolver and a resolver that raises an Error end in the same message, so the
        // user sees one instruction whatever the cause.
        try {
          if (!services.resolve_missing) refuse_authoring(unavailable);
          found = services.resolve_missing(*value);
        } catch (const Error&) {
          refuse_authoring(unavailable);
        }
        // Without an authorisation callback the relocated file is refused, so leaving the service
        // unset cannot let a path through.
        if (!services.is_authorized || !services.is_authorized(found)) refuse_authoring(unavailable);
        (*value)["path"] = found.string();
      }
    }
    if (value->is_structured())
      for (Json& child : *value) pending.push_back(&child);
  }
}

// A folder made with mkdtemp (mode 0700), removed with its contents when
// the object goes.
struct ScratchFolder {
  explicit ScratchFolder(const fs::path& pattern_base) {
    // mkdtemp overwrites the six X in this buffer, so afterwards it holds the real folder name.
    std::string pattern = pattern_base.string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, "Could not create a temporary folder", pattern);
    path = pattern;
  }
  ~ScratchFolder() {
    // The error code overload keeps the destructor from throwing, also while another exception is
    // unwinding.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  fs::path path;
};

void write_synced(const fs::path& path, std::string_view text) {
  // O_EXCL makes an existing file an error instead of overwriting it. The sync comes before the
  // caller renames the file, so the new name does not point at contents still waiting to be
  // written.
  core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  core::write_all(fd.get(), text);
  core::fsync_descriptor(fd.get());
}

}  // namespace

Json authored_workflows(const fs::path& catalogue) {
  Json rows = Json::array();
  const ManifestRead manifest = read_authored_manifest(catalogue);
  for (const Json& entry : manifest.document["workflows"])
    rows.push_back({{"id", authored_text(entry, "id")},
                    {"name", authored_text(entry, "name")},
                    {"graph_sha256", authored_text(entry, "graph_sha256")}});
  return rows;
}

// Checks come first, then `build` packages the graph in a temporary folder, then the result is
// staged inside the catalogue and renamed into place. Both scratch folders clean up after
// themselves on return or exception.
Json author_saved_workflow(const fs::path& catalogue, const Json& workflow, const BundledAuthoringRequest& request,
                           const BundledAuthoringServices& services) {
  const ManifestRead before = read_authored_manifest(catalogue);
  Json manifest = before.document;
  Json& entries = manifest["workflows"];

  // Points into `entries`, so that array must not grow or be overwritten until the last use of
  // `target`, which is the version step. Null means a new workflow.
  const Json* target = nullptr;
  if (request.target_id) {
    for (const Json& entry : entries)
      if (core::strip_text(authored_text(entry, "id")) == core::strip_text(*request.target_id)) target = &entry;
    if (target == nullptr) refuse_authoring("The packaged workflow is no longer available. Reopen the Library.");
    if (authored_text(*target, "graph_sha256") != request.expected_digest)
      refuse_authoring("The packaged workflow changed. Reopen the Library before replacing it.");
  }
  std::string name = core::strip_text(workflow.is_object() && workflow.contains("name") && workflow["name"].is_string()
                                          ? workflow["name"].get<std::string>()
                                          : std::string("Workflow"));
  if (target == nullptr) {
    const std::string folded = core::casefold(name);
    for (const Json& entry : entries)
      if (core::casefold(core::strip_text(authored_text(entry, "name"))) == folded)
        refuse_authoring("A packaged workflow already has this name. Use Replace Packaged Workflow.");
  }
  // A replacement keeps its id. A new one gets eight random hex digits, for example
  // "my-flow-2-1a2b3c4d", so that names with the same slug, such as "A b" and "A-b", stay apart.
  const std::string id = target != nullptr ? core::strip_text(authored_text(*target, "id"))
                                           : slug(name) + "-" + core::random_uuid4_hex().substr(0, 8);

  if (!workflow.is_object() || !workflow.contains("nodes") || !workflow["nodes"].is_array() ||
      !workflow.contains("edges") || !workflow["edges"].is_array())
    refuse_authoring("Source workflow is invalid");
  Json graph = workflow;
  check_references(graph);
  // A replacement keeps the packaged name, whatever the Library document is called. Writing it
  // into the graph makes `build` record the same name in the entry.
  if (target != nullptr) name = core::strip_text(authored_text(*target, "name"));
  graph["name"] = name;
  repair_missing_media(graph, services);

  // `build` refuses a destination that exists, so "result" is only named here and not created.
  const ScratchFolder scratch(fs::temp_directory_path() / "kiv-bundle-author-");
  write_synced(scratch.path / "selected.json", core::to_compact_json(graph));
  const bool first_run = target != nullptr && target->contains("first_run") && (*target)["first_run"] == true;
  Json entry = build(scratch.path / "selected.json", scratch.path / "result", id,
                     {.keep_image_history = true, .first_run = first_run});

  // A new workflow starts at 1. Replacing version 3 gives 4, and replacing an entry without an
  // integer version counts it as 1 and gives 2.
  std::int64_t version = 1;
  if (target != nullptr) {
    const auto previous = target->find("version");
    version = (previous != target->end() && previous->is_number_integer() ? previous->get<std::int64_t>() : 1) + 1;
  }
  const std::string digest = entry["graph_sha256"].get<std::string>();
  const std::string revision = id + "-v" + std::to_string(version) + "-" + digest.substr(0, 12);
  struct stat info {};
  // lstat also notices a dangling link. This stops early, before any copying; the no-replace
  // rename below still decides if the name is taken in between.
  if (::lstat((catalogue / revision).c_str(), &info) == 0)
    refuse_authoring("This package revision already exists. Reopen the Library.");

  core::create_private_directories(catalogue);
  // Staging lies inside the catalogue so that the final steps are renames within one folder tree;
  // the system's temporary folder may be on another file system.
  const ScratchFolder staging(catalogue / ".bundle-author-");
  fs::copy(scratch.path / "result" / id, staging.path / "resources", fs::copy_options::recursive);
  // `build` wrote paths that start with the bare id; they must now start with the revision folder,
  // as in "x/assets/a.png" to "x-v2-<12 digits>/assets/a.png". Only the entry changes: the tokens
  // used as keys and the hashed graph.json stay as they are.
  entry["version"] = version;
  entry["graph"] = revision + "/graph.json";
  for (auto& [token, record] : entry["assets"].items())
    record["path"] = revision + "/assets/" + fs::path(record["path"].get<std::string>()).filename().string();

  if (read_authored_manifest(catalogue).bytes != before.bytes)
    refuse_authoring("The package catalogue changed while preparing this workflow. Nothing was activated.");
  bool replaced = false;
  // Overwriting in place keeps the workflow's position in the list. The whole entry is replaced,
  // so members of the old one that `build` does not write are dropped.
  for (Json& existing : entries) {
    if (core::strip_text(authored_text(existing, "id")) == id) {
      existing = entry;
      replaced = true;
    }
  }
  if (!replaced) entries.push_back(entry);
  write_synced(staging.path / "manifest.json", bundled_document_text(manifest, true));
  if (::chmod(staging.path.c_str(), 0755) != 0 || ::chmod((staging.path / "resources").c_str(), 0755) != 0)
    raise_os_error(errno, "Could not stage the bundled workflow", staging.path.string());
  // The folder must be in place before the manifest that names it, otherwise a reader could find
  // an entry whose files do not exist yet.
  if (!core::rename_no_replace(staging.path / "resources", catalogue / revision))
    refuse_authoring("This package revision already exists. Reopen the Library.");
  core::rename_file(staging.path / "manifest.json", catalogue / "manifest.json");
  // The files were synced one by one, but their new names live in the directory, which needs its
  // own sync.
  core::sync_directory_if_supported(catalogue);
  return {{"id", id}, {"name", name}, {"version", version}, {"graph_sha256", digest}};
}

}  // namespace tessary::workflows
