// bundled_workflow_catalog.cpp — reading, verifying and opening the shipped
// workflows.
#include "workflows/bundled_workflow_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/outside_file.hpp"
#include "core/regular_file.hpp"
#include "core/text_rules.hpp"
#include "settings/settings_document.hpp"
#include "workflows/graph_library.hpp"
#include "workflows/internal/json_texts.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Byte limits for what is read into memory: 64 MiB for the manifest, 256 MiB for a graph, 16 MiB
// for the dismissal file. A manifest or graph past its limit is refused with an error, while an
// oversized dismissal file counts as having no dismissals.
constexpr std::size_t MANIFEST_LIMIT = 64u * 1024u * 1024u;
constexpr std::size_t GRAPH_LIMIT = 256u * 1024u * 1024u;
constexpr std::size_t DISMISSAL_LIMIT = 16u * 1024u * 1024u;
constexpr std::size_t HASH_CHUNK = 1u << 20;

// Since it cannot return, a caller may end any branch with it without producing a value.
[[noreturn]] void fail(const char* message) { throw BundledWorkflowError(message); }

// Size and SHA-256 of an open descriptor read from its start, 1 MiB at a time.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
// pread takes its own offset, so the hash covers the file from byte 0 whatever was read from the
// descriptor before, and the descriptor's position stays where it was. The final offset is the
// byte count: full reads of a 2.5 MiB file advance it by 1, 1 and 0.5 MiB, then a read of 0 ends
// the loop.
FileDigest digest_descriptor(int fd) {
  core::Sha256 hash;
  std::vector<char> buffer(HASH_CHUNK);
  FileDigest result;
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      // An interrupted read is repeated at the same offset; nothing was hashed yet, so no byte is
      // lost or counted twice.
      if (errno == EINTR) continue;
      fail("Bundled workflow asset checksum failed");
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  result.size = static_cast<std::uint64_t>(offset);
  result.sha256 = hash.hex_digest();
  return result;
}

// Opens a regular file without following a final link; invalid when it is
// missing, a link or anything but a regular file.
core::UniqueFd open_regular(const fs::path& path) { return std::move(core::open_outside_file(path).fd); }

// Whether `path` lies inside `root` (both already resolved).
bool is_inside(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not characters: "/a/bc" is not inside "/a/b", though its text
  // starts with it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  // A path equal to the root has no component left here and does not count as inside, so
  // resolve_resource tests equality on its own.
  return p != path.end();
}

}  // namespace

// Entries that read_manifest puts here are objects with a non-empty text id and name, which is why
// the other methods read entry["id"] and entry["name"] without checking them again.
struct BundledWorkflowCatalog::Manifest {
  std::vector<Json> entries;  // manifest order
  // The answer points into `entries`, so the Manifest must outlive it. `id` has to be trimmed by
  // the caller; the stored id is trimmed here.
  const Json* find(const std::string& id) const {
    for (const Json& entry : entries)
      if (core::strip_text(entry["id"].get<std::string>()) == id) return &entry;
    return nullptr;
  }
};

// Nothing is opened or checked here. A root without a manifest.json shows up later as an empty
// catalogue, not as a failure to construct.
BundledWorkflowCatalog::BundledWorkflowCatalog(fs::path root, fs::path dismissal_file, fs::path owned_asset_root)
    : root_(std::move(root)),
      dismissal_file_(std::move(dismissal_file)),
      owned_asset_root_(std::move(owned_asset_root)) {}

// Answers an empty manifest when there is no file, and throws for one that is present but
// unusable. Entries are checked one by one before anything is returned, so a single bad entry
// refuses the whole catalogue.
BundledWorkflowCatalog::Manifest BundledWorkflowCatalog::read_manifest() const {
  Manifest manifest;
  std::optional<core::RegularFile> file;
  try {
    file = core::read_regular_file(root_ / "manifest.json", MANIFEST_LIMIT);
  } catch (const FileNotFoundError&) {
    return manifest;
  } catch (const Error&) {
    fail("Bundled workflow manifest could not be read");
  }
  if (!file) {
    // A link or missing file is an empty catalogue; anything else present is not.
    struct stat info {};
    const fs::path path = root_ / "manifest.json";
    // lstat describes the entry itself and not a link's target, so a link is recognised here,
    // while a folder in this place goes on to the error below.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return manifest;
    fail("Bundled workflow manifest could not be read");
  }
  if (file->too_large) fail("Bundled workflow manifest could not be read");
  Json document;
  try {
    document = core::parse_json(file->bytes);
  } catch (const Error&) {
    fail("Bundled workflow manifest could not be read");
  }
  // A missing format reads as 0 and fails the first test, so document["format"] is reached only
  // when the member exists. The type test then refuses a value such as 1.0, which is a float in
  // the parsed document.
  if (!document.is_object() || core::integer_member(document, "format").value_or(0) != BUNDLED_WORKFLOW_FORMAT ||
      !document["format"].is_number_integer())
    fail("Bundled workflow manifest has an unsupported format");
  const auto workflows = document.find("workflows");
  if (workflows == document.end() || !workflows->is_array()) fail("Bundled workflow manifest has no workflow list");
  std::set<std::string> seen;
  for (Json& entry : *workflows) {
    if (!entry.is_object()) fail("Bundled workflow entry is invalid");
    // Identity is judged on the trimmed text, so " demo " and "demo" count as the same id and the
    // second one is refused.
    const std::string id = core::strip_text(core::text_or_empty(entry, "id"));
    const std::string name = core::strip_text(core::text_or_empty(entry, "name"));
    // The id names the owned-asset folder and the tokens: it must be a
    // Library id so that it cannot climb out of that folder.
    if (id.empty() || name.empty() || !is_graph_id(id) || !seen.insert(id).second)
      fail("Bundled workflow identity is invalid");
    // The entry is stored as written, with any spaces around its id and name, so every later
    // reader has to strip them again.
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

// A file that is missing, too large or malformed means that nothing is dismissed: a hidden
// workflow shows up again, but the catalogue stays usable. This takes no lock itself, because
// dismiss calls it while holding the non-recursive mutex.
std::set<std::string> BundledWorkflowCatalog::read_dismissed() const {
  std::set<std::string> dismissed;
  if (dismissal_file_.empty()) return dismissed;
  try {
    const auto file = core::read_regular_file(dismissal_file_, DISMISSAL_LIMIT);
    if (!file || file->too_large) return dismissed;
    const Json document = core::parse_json(file->bytes);
    // For a document that is not an object, end() stands for "no list", so the next test covers
    // both cases.
    const auto list = document.is_object() ? document.find("dismissed") : document.end();
    if (list == document.end() || !list->is_array()) return dismissed;
    for (const Json& id : *list)
      if (id.is_string()) dismissed.insert(id.get<std::string>());
  } catch (const Error&) {
    return {};  // unreadable or malformed: nothing is dismissed
  }
  return dismissed;
}

namespace {

// The packaged file a manifest path names, checked to stay a regular file
// inside the catalogue folder.
fs::path resolve_resource(const fs::path& root, const Json& value) {
  // Anything but a text, including the null passed for a missing member, becomes an empty text and
  // is refused below as an unsafe path.
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  const fs::path relative(text);
  // A NUL byte would end the path early in system calls, so the file opened would not be the one
  // whose path was checked.
  if (text.empty() || relative.is_absolute() || text.front() == '/' || text.find('\0') != std::string::npos)
    fail("Bundled workflow contains an unsafe resource path");
  // Only a whole component ".." is refused; a file name such as "a..b.png" passes.
  for (const fs::path& part : relative)
    if (part == "..") fail("Bundled workflow contains an unsafe resource path");
  std::error_code error;
  const fs::path base = fs::canonical(root, error);
  if (error) fail("Bundled workflow resource is missing");
  const fs::path joined = base / relative;
  // Links among the folders are resolved here so that the next test sees where the path really
  // leads. The last component is left out on purpose: resolving it would hide a final link from
  // the lstat below.
  const fs::path parent = fs::canonical(joined.parent_path(), error);
  if (error) fail("Bundled workflow resource is missing");
  // A file directly in the catalogue folder has the base itself as parent, which is_inside alone
  // would reject.
  if (parent != base && !is_inside(parent, base)) fail("Bundled workflow resource escapes its package");
  const fs::path resolved = parent / joined.filename();
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) fail("Bundled workflow resource is missing");
  return resolved;
}

}  // namespace

bool BundledWorkflowCatalog::is_bundled(const std::string& id) const {
  // The manifest is a temporary that ends with this statement, so the pointer may be tested for
  // null but not kept.
  return read_manifest().find(core::strip_text(id)) != nullptr;
}

bool BundledWorkflowCatalog::has(const std::string& id) const {
  const std::string key = core::strip_text(id);
  return read_manifest().find(key) != nullptr && read_dismissed().count(key) == 0;
}

// Rows are filled from the manifest alone; no graph file is opened or verified. Counts missing
// from an entry are shown as 0.
Json BundledWorkflowCatalog::summaries() const {
  const Manifest manifest = read_manifest();
  const std::set<std::string> dismissed = read_dismissed();
  std::vector<std::pair<std::pair<std::string, std::string>, Json>> rows;
  for (const Json& entry : manifest.entries) {
    const std::string id = core::strip_text(entry["id"].get<std::string>());
    if (dismissed.count(id)) continue;
    const std::string name = core::strip_text(entry["name"].get<std::string>());
    Json row = {{"id", id},
                {"name", name},
                {"saved_at", core::text_or_empty(entry, "saved_at")},
                {"node_count", core::integer_member(entry, "node_count").value_or(0)},
                {"edge_count", core::integer_member(entry, "edge_count").value_or(0)},
                {"kind", "node"},
                {"included", true},
                {"readonly", true}};
    // Ids are unique within a manifest, so the pair of folded name and id orders the rows
    // completely and an unstable sort still gives one fixed result.
    rows.push_back({{core::casefold(name), id}, std::move(row)});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json result = Json::array();
  for (auto& row : rows) result.push_back(std::move(row.second));
  return result;
}

// Dismissals are not consulted, so a hidden workflow can still be opened by its id.
Json BundledWorkflowCatalog::artifact(const std::string& id) const {
  const Manifest manifest = read_manifest();
  const Json* entry = manifest.find(core::strip_text(id));
  if (entry == nullptr) throw KeyError(core::strip_text(id));
  return open_entry(*entry);
}

// Answers the path of a copy whose bytes hash to `sha256`, reusing the existing file when it
// matches and replacing it otherwise. The lock is held from the first look to the rename, so two
// threads opening one workflow do not write the same copy at once.
fs::path BundledWorkflowCatalog::owned_copy(const std::string& id, const fs::path& packaged,
                                            const std::string& sha256) const {
  const fs::path folder = owned_asset_root_ / id;
  const fs::path destination = folder / packaged.filename();
  const std::lock_guard<std::mutex> guard(*lock_);
  // A destination that is missing, is a link or is not a regular file gives no descriptor, and a
  // changed file fails the hash; each case falls through to a new copy.
  if (core::UniqueFd existing = open_regular(destination); existing) {
    if (digest_descriptor(existing.get()).sha256 == sha256) return destination;
  }
  const std::string prefix = "." + packaged.filename().string() + ".";
  try {
    core::create_private_directories(folder);
    // A copy whose writer was killed stays behind under its own name.
    core::remove_stale_temporaries(folder, {prefix, ".tmp", false}, core::StaleTemporaryRule::owner_ended);
    core::UniqueFd source = open_regular(packaged);
    if (!source) fail("Bundled workflow resource is missing");
    // The temporary lives in the destination's own folder, so the rename stays within one file
    // system.
    core::TemporaryFile copy = core::create_temporary_file(folder, prefix, ".tmp");
    core::copy_descriptor_contents(source.get(), copy.fd.get(), "bundled workflow asset");
    copy.fd.close();
    // The bytes that landed on disk are what the rename publishes: hash them.
    const core::UniqueFd written = open_regular(copy.path);
    if (!written || digest_descriptor(written.get()).sha256 != sha256) fail("Bundled workflow asset checksum failed");
    core::rename_file(copy.path, destination);
    copy.commit();
  } catch (const BundledWorkflowError&) {
    // BundledWorkflowError is itself an Error, so it must be caught first; the handler below would
    // otherwise wrap its message in a second one.
    throw;
  } catch (const Error& error) {
    throw BundledWorkflowError(std::string("Bundled workflow asset could not be copied: ") + error.what());
  }
  return destination;
}

// Works in a fixed order: graph bytes, checksum, shape, then each asset, and only then the
// replacement of tokens. A failure throws before any graph is answered; owned copies already made
// stay and are reused by the next opening.
Json BundledWorkflowCatalog::open_entry(const Json& entry) const {
  const std::string id = core::strip_text(entry["id"].get<std::string>());
  const auto graph_member = entry.find("graph");
  const fs::path graph_path = resolve_resource(root_, graph_member == entry.end() ? Json() : *graph_member);
  std::optional<core::RegularFile> file;
  try {
    file = core::read_regular_file(graph_path, GRAPH_LIMIT);
  } catch (const Error&) {
    fail("Bundled workflow graph could not be read");
  }
  if (!file || file->too_large) fail("Bundled workflow graph could not be read");
  Json graph;
  try {
    graph = core::parse_json(file->bytes, {GRAPH_LIMIT, 200});
  } catch (const Error&) {
    fail("Bundled workflow graph could not be read");
  }
  // The hash covers the raw bytes of the file, so even a change of whitespace in graph.json is
  // refused. A missing graph_sha256 reads as empty text and cannot equal a digest.
  if (core::sha256_hex(file->bytes) != core::text_or_empty(entry, "graph_sha256"))
    fail("Bundled workflow graph checksum failed");
  if (!graph.is_object() || !graph.contains("nodes") || !graph["nodes"].is_array() || !graph.contains("edges") ||
      !graph["edges"].is_array())
    fail("Bundled workflow graph is invalid");

  const auto assets = entry.find("assets");
  if (assets == entry.end() || !assets->is_object()) fail("Bundled workflow asset map is invalid");
  std::map<std::string, std::string> bound;
  for (const auto& [token, record] : assets->items()) {
    if (!record.is_object()) fail("Bundled workflow asset entry is invalid");
    const fs::path packaged = resolve_resource(root_, record.contains("path") ? record["path"] : Json());
    const std::string name = packaged.filename().string();
    if (name.empty() || name == "." || name == "..") fail("Bundled workflow contains an unsafe resource path");
    // Size and hash are taken from one open descriptor, so both describe the same file even if the
    // name is replaced meanwhile.
    core::UniqueFd fd = open_regular(packaged);
    if (!fd) fail("Bundled workflow resource is missing");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("Bundled workflow resource is missing");
    const auto size = record.find("size");
    // The size is compared first because it needs no reading; a file of the wrong length fails
    // before it is hashed.
    if (size == record.end() || !size->is_number_integer() || size->get<std::int64_t>() != info.st_size)
      fail("Bundled workflow asset size changed");
    const std::string sha256 = core::text_or_empty(record, "sha256");
    if (sha256.size() != 64 || digest_descriptor(fd.get()).sha256 != sha256)
      fail("Bundled workflow asset checksum failed");
    const fs::path owned = owned_asset_root_.empty() ? packaged : owned_copy(id, packaged, sha256);
    bound[token] = owned.string();
  }
  internal::replace_equal_texts(graph, bound);
  // Added after the checksum was verified, so this member is not part of the shipped bytes. An
  // entry without a version counts as version 1.
  graph["included_workflow"] = {
      {"id", id}, {"version", core::integer_member(entry, "version").value_or(1)}, {"readonly", true}};
  return graph;
}

bool BundledWorkflowCatalog::dismiss(const std::string& id) const {
  const std::string key = core::strip_text(id);
  // Tested before the dismissal file, so an unknown id throws even in a catalogue that cannot
  // store dismissals.
  if (read_manifest().find(key) == nullptr) throw KeyError(key);
  if (dismissal_file_.empty()) return false;
  const std::lock_guard<std::mutex> guard(*lock_);
  // Read inside the lock, so an id that another thread dismissed a moment ago is in the set and is
  // not lost when the whole file is rewritten.
  std::set<std::string> dismissed = read_dismissed();
  if (!dismissed.insert(key).second) return false;
  Json document = {{"version", 1}, {"dismissed", Json::array()}};
  // The set is walked in sorted order, so the same dismissals give the same text in whatever order
  // they were made.
  for (const std::string& each : dismissed) document["dismissed"].push_back(each);
  core::IndentedJsonOptions options;
  options.trailing_newline = true;
  core::AtomicWriteOptions write;
  write.temp_prefix = "." + dismissal_file_.filename().string() + ".";
  core::create_private_directories(dismissal_file_.parent_path());
  core::remove_stale_temporaries(dismissal_file_.parent_path(), {write.temp_prefix, write.temp_suffix, false},
                                 core::StaleTemporaryRule::owner_ended);
  core::write_file_atomic(dismissal_file_, core::to_indented_json(document, options), write);
  return true;
}

// The first-run draft: only for a packaged launch with no stored draft and no
// saved workflow, while onboarding or the beta terms are still open; it is the
// first first-run entry not dismissed, opened and shaped as a recovery draft
// at revision 0 (stored only once the user works in it).
Json BundledWorkflowCatalog::initial_recovery_draft(bool packaged, const settings::TessaryConfig& config,
                                                    std::size_t user_graph_count, const Json& existing_draft) const {
  if (!packaged || !existing_draft.is_null() || user_graph_count != 0) return nullptr;
  // Both steps must be complete to withhold the draft; one of them still open is enough to go on.
  if (config->onboarding_version_completed >= settings::CURRENT_ONBOARDING_VERSION &&
      config->beta_terms_version_accepted >= settings::CURRENT_BETA_TERMS_VERSION)
    return nullptr;
  const Manifest manifest = read_manifest();
  const std::set<std::string> dismissed = read_dismissed();
  for (const Json& entry : manifest.entries) {
    const std::string id = core::strip_text(entry["id"].get<std::string>());
    const auto first_run = entry.find("first_run");
    // Only a literal true qualifies: an entry with no first_run, or with the text "true", is
    // passed over.
    if (dismissed.count(id) || first_run == entry.end() || !first_run->is_boolean() || !first_run->get<bool>())
      continue;
    // A failed verification is thrown to the caller; the loop does not go on to the next entry.
    const Json graph = open_entry(entry);
    const Json ui = graph.contains("ui") && graph["ui"].is_object() ? graph["ui"] : Json::object();
    auto member_or = [](const Json& object, const char* name, Json fallback) {
      const auto* found = core::find_member(object, name);
      return found == nullptr ? std::move(fallback) : *found;
    };
    // The graph's own id and name win, and the manifest's are used only when the graph has none or
    // has an empty text.
    const std::string graph_id = core::text_or_empty(graph, "id").empty() ? id : core::text_or_empty(graph, "id");
    const std::string graph_name = core::text_or_empty(graph, "name").empty()
                                       ? core::strip_text(entry["name"].get<std::string>())
                                       : core::text_or_empty(graph, "name");
    // Viewport, groups and panels come out of the graph's "ui" object into the session's own
    // layout, each with a default when absent: an empty list, or a viewport at 0, 0 with zoom 1.
    Json session = {
        {"version", 2},
        {"graph_id", graph_id},
        {"graph_name", graph_name},
        {"viewport", member_or(ui, "viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}})},
        {"groups", member_or(ui, "groups", Json::array())},
        {"brainstorm", {{"schema_version", 1}, {"panels", member_or(ui, "brainstorm_panels", Json::array())}}},
        {"nodes", graph["nodes"]},
        {"edges", graph["edges"]}};
    return {{"version", 1},    {"workflow_id", graph_id},
            {"revision", 0},   {"updated_at", core::text_or_empty(entry, "saved_at")},
            {"bundled", true}, {"session", std::move(session)}};
  }
  return nullptr;
}

}  // namespace tessary::workflows
