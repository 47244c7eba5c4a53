/*
 * Keeps all projects in one JSON document that is read whole, changed in memory and written whole.
 * Each public call that touches the document takes the lock and calls `read`; one that changes
 * something hands the full vector to `write`, and nothing is cached between calls. Entries from
 * disk and the payload merged by `save` both pass through `normalized_project`, so later code can
 * index the members of a project without testing their types. `read` and `write` take no lock
 * themselves: the caller must hold it, and the mutex is not recursive.
 */
#include "workflows/project_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_cover.hpp"
#include "image_io/image_ownership.hpp"
#include "core/regular_file.hpp"

namespace tessary::workflows {
namespace fs = std::filesystem;
using core::Json;

namespace {

// A text member: a string as given, a number as its decimal text; nothing
// when absent or null. Anything else is refused.
std::optional<std::string> text_of(const Json& value, const char* member) {
  // Nothing is not an error here: the callers turn it into an empty text, which only the id and
  // the name then refuse.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return core::text_form(value);
  throw TypeError(std::string("Project ") + member + " must be text");
}

// The list members: texts (numbers as their text) in order, each kept once;
// `trim` trims them first, `cut` cuts them to that many characters; empty
// ones are dropped, as are elements that are no text.
Json unique_texts(const Json& list, bool trim, std::size_t cut = 0) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& element : list) {
    if (!element.is_string() && !element.is_number()) continue;
    std::string text = element.is_string() ? element.get<std::string>() : core::text_form(element);
    if (trim) text = core::strip_text(text);
    // Cutting comes before the duplicate check, so texts that differ only past the cut become one:
    // with a cut of 3, "abcd" and "abce" both give "abc" and the second is dropped.
    if (cut != 0) text = core::cut_code_points(text, cut);
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string now_text(const ProjectCatalog::Clock& clock) { return core::iso_utc_offset(clock()); }

}  // namespace

Json normalized_project(const Json& entry) {
  if (!entry.is_object()) throw ValueError("Project entry must be an object");
  const std::string id = core::strip_text(text_of(core::member_or_null(entry, "id"), "id").value_or(""));
  std::string name = core::strip_text(text_of(core::member_or_null(entry, "name"), "name").value_or(""));
  if (id.empty() || name.empty()) throw ValueError("Project id and name are required");

  const Json& workflow_ids = core::member_or_null(entry, "workflow_ids");
  // A wrong type refuses the entry for `workflow_ids` and `versions`, while `output_paths` and
  // `tags` of a wrong type become an empty list below.
  if (!workflow_ids.is_null() && !workflow_ids.is_array()) throw ValueError("Project workflow ids must be a list");
  const Json& versions = core::member_or_null(entry, "versions");
  if (!versions.is_null() && !versions.is_array()) throw ValueError("Project versions must be a list");
  const Json& output_paths = core::member_or_null(entry, "output_paths");
  const Json& tags = core::member_or_null(entry, "tags");

  // Members not assigned below are dropped, so a new stored member has to be added here or the
  // next write loses it.
  Json project = Json::object();
  project["id"] = id;
  project["name"] = core::cut_code_points(name, PROJECT_NAME_LIMIT);
  project["workflow_ids"] = workflow_ids.is_array() ? unique_texts(workflow_ids, false) : Json::array();
  project["output_paths"] = output_paths.is_array() ? unique_texts(output_paths, true) : Json::array();
  Json groups = Json::array();
  if (versions.is_array()) {
    for (const auto& group : versions) {
      // An element that is no list is skipped without an error, but a group whose texts were all
      // dropped stays as an empty list.
      if (group.is_array()) groups.push_back(unique_texts(group, false));
    }
  }
  project["versions"] = std::move(groups);
  project["thumbnail_path"] =
      core::strip_text(text_of(core::member_or_null(entry, "thumbnail_path"), "thumbnail path").value_or(""));
  // Without a cover the member is left out rather than stored as null, so
  // `owned_cover_image_hashes` can test with `contains` alone.
  if (const Json& cover = core::member_or_null(entry, "cover"); !cover.is_null())
    project["cover"] = image_io::image_cover(cover);
  project["notes"] =
      core::cut_code_points(text_of(core::member_or_null(entry, "notes"), "notes").value_or(""), PROJECT_NOTES_LIMIT);
  project["tags"] = tags.is_array() ? unique_texts(tags, true, PROJECT_TAG_LIMIT) : Json::array();
  const Json& archived = core::member_or_null(entry, "archived");
  project["archived"] = archived.is_null() ? false : core::truth_value(archived);
  project["created_at"] = text_of(core::member_or_null(entry, "created_at"), "created time").value_or("");
  project["updated_at"] = text_of(core::member_or_null(entry, "updated_at"), "updated time").value_or("");
  project["last_opened_at"] = text_of(core::member_or_null(entry, "last_opened_at"), "last opened time").value_or("");
  return project;
}

ProjectCatalog::ProjectCatalog(fs::path path, Clock clock, IdFactory new_id)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      new_id_(new_id ? std::move(new_id) : IdFactory(core::random_uuid4_text)) {}

// Answers the projects in file order. Anything but a missing file or a valid document throws, so
// `save` and `remove` never reach `write` with a partial list.
std::vector<Json> ProjectCatalog::read() {
  const auto file = core::read_regular_file(path_, MAX_PROJECTS_DOCUMENT_BYTES);
  if (!file) {
    // The link test is needed because `exists` follows links and answers false for a dangling one,
    // which would then pass for an empty catalogue and be replaced by the next write.
    if (core::is_symlink_entry(path_) || fs::exists(path_)) throw ValueError("Projects catalog is malformed");
    return {};
  }
  if (file->too_large) throw ValueError("Projects catalog is malformed");
  const std::string& bytes = file->bytes;
  Json document;
  try {
    document = core::parse_json(bytes, core::JsonLimits{MAX_PROJECTS_DOCUMENT_BYTES, 64});
  } catch (const ValueError&) {
    throw ValueError("Projects catalog could not be read");
  }
  const Json version = document.is_object() ? core::member_or_null(document, "version") : Json();
  // The type is tested before the value, so a version written as 1.0 is refused as well.
  if (!document.is_object() || !version.is_number_integer() || version.get<std::int64_t>() != 1) {
    throw ValueError("Unsupported Projects catalog");
  }
  const Json& projects = core::member_or_null(document, "projects");
  if (!projects.is_array()) throw ValueError("Projects catalog is malformed");
  std::vector<Json> out;
  out.reserve(projects.size());
  for (const auto& entry : projects) out.push_back(normalized_project(entry));
  return out;
}

// Replaces the document with exactly `projects`; a project the caller leaves out is gone from the
// file.
void ProjectCatalog::write(const std::vector<Json>& projects) {
  core::create_private_directories(path_.parent_path());
  Json document = Json::object();
  document["version"] = 1;
  document["projects"] = Json(projects);
  core::AtomicWriteOptions options;  // ".projects.json.<random>.tmp", 0600 before writing, folder synced
  core::write_file_atomic(
      path_, core::to_indented_json(document, {.escaping = core::JsonEscaping::ascii, .trailing_newline = true}),
      options);
}

std::vector<Json> ProjectCatalog::list() {
  std::lock_guard guard(lock_);
  std::vector<Json> projects = read();
  // The times are compared as text, which follows time order as long as they share one format. A
  // project without `updated_at` holds "" and sorts last.
  std::stable_sort(projects.begin(), projects.end(), [](const Json& a, const Json& b) {
    return a["updated_at"].get_ref<const std::string&>() > b["updated_at"].get_ref<const std::string&>();
  });
  return projects;
}

Json ProjectCatalog::save(const Json& payload, const std::optional<std::string>& project_id) {
  if (!payload.is_object()) throw ValueError("Project entry must be an object");
  std::lock_guard guard(lock_);
  std::vector<Json> projects = read();
  const std::string now = now_text(clock_);
  // `end()` means a new project until the last test in this method, so nothing may be added to
  // `projects` before that test.
  auto stored = projects.end();
  if (project_id) {
    stored = std::find_if(projects.begin(), projects.end(),
                          [&](const Json& project) { return project["id"] == *project_id; });
    if (stored == projects.end()) throw ProjectNotFoundError(*project_id);
  }
  Json merged = stored != projects.end() ? *stored : Json::object();
  // Members the payload leaves out keep their stored values. The id and both times are set after
  // this loop, so the payload cannot change them.
  for (auto it = payload.begin(); it != payload.end(); ++it) merged[it.key()] = it.value();
  merged["id"] = project_id ? *project_id : new_id_();
  merged["created_at"] = stored != projects.end() ? (*stored)["created_at"] : Json(now);
  merged["updated_at"] = now;
  // A null cover removes the stored one but not `thumbnail_path`; a payload without the member
  // leaves the cover as it was.
  if (const auto cover = payload.find("cover"); cover != payload.end()) {
    if (cover->is_null()) {
      merged.erase("cover");
    } else {
      Json normalized = image_io::image_cover(*cover);
      const std::string path = normalized["path"];
      // The cover's path wins over a `thumbnail_path` sent in the same payload.
      merged["thumbnail_path"] = path;
      Json outputs =
          merged.contains("output_paths") && merged["output_paths"].is_array() ? merged["output_paths"] : Json::array();
      if (std::find(outputs.begin(), outputs.end(), Json(path)) == outputs.end()) outputs.push_back(path);
      merged["output_paths"] = std::move(outputs);
      merged["cover"] = std::move(normalized);
    }
  }
  // The merged project is validated before the vector or the file changes, so an invalid payload
  // leaves both alone.
  Json project = normalized_project(merged);
  if (stored != projects.end()) {
    *stored = project;
  } else {
    projects.push_back(project);
  }
  write(projects);
  return project;
}

void ProjectCatalog::remove(const std::string& project_id) {
  std::lock_guard guard(lock_);
  std::vector<Json> projects = read();
  // `std::erase_if` returns how many entries it removed, so zero means that no project had the id.
  const auto kept = std::erase_if(projects, [&](const Json& project) { return project["id"] == project_id; });
  if (kept == 0) throw ProjectNotFoundError(project_id);
  write(projects);
}

std::set<std::string> ProjectCatalog::owned_cover_image_hashes() {
  std::lock_guard guard(lock_);
  // Only covers are gathered; images named in `output_paths` or `thumbnail_path` alone add no
  // hash.
  Json covers = Json::array();
  for (const auto& project : read()) {
    if (project.contains("cover")) covers.push_back(project["cover"]);
  }
  return image_io::referenced_image_hashes(covers);
}

}  // namespace tessary::workflows
