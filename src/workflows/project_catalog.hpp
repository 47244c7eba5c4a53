// project_catalog.hpp — the user's projects: named groupings over workflows
// and exported outputs.
//
// A project owns nothing: it names workflow ids, output paths, groups of
// version ids, a cover image, notes and tags, and removing it leaves all of
// them in place. Every project of a profile lives in one document,
// `projects.json`: {"version": 1, "projects": [...]}, indented by 2, non-ASCII
// escaped as \u sequences, one trailing newline, mode 0600, replaced whole by
// an atomic rename (temporary file 0600 from the start, folder synced after
// the rename), so a reader or a crash sees the old document or the new one.
//
// Each stored project is normalised to exactly these members, in this order:
// id, name (cut to 160 characters), workflow_ids, output_paths, versions,
// thumbnail_path, cover (only when set), notes (cut to 4,000), tags (each cut
// to 80), archived, created_at, updated_at, last_opened_at. A document that
// is not version 1 or holds an invalid entry fails every call, so damage is
// never written over.
//
// One catalogue per process; a lock serialises every call, so any
// thread may call any of them.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/time_text.hpp"

namespace tessary::workflows {

// No project has the id (the message is the id).
TESSARY_ERROR_KIND(ProjectNotFoundError, KeyError);

inline constexpr std::size_t PROJECT_NAME_LIMIT = 160;
inline constexpr std::size_t PROJECT_NOTES_LIMIT = 4000;
inline constexpr std::size_t PROJECT_TAG_LIMIT = 80;
// Far beyond any real catalogue; a larger file is not read.
inline constexpr std::size_t MAX_PROJECTS_DOCUMENT_BYTES = 64u * 1024u * 1024u;

class ProjectCatalog {
 public:
  using Clock = std::function<core::TimePoint()>;
  using IdFactory = std::function<std::string()>;

  explicit ProjectCatalog(std::filesystem::path path, Clock clock = {}, IdFactory new_id = {});

  const std::filesystem::path& path() const noexcept { return path_; }

  // Every project, newest `updated_at` first (ties keep the file order).
  std::vector<core::Json> list();
  // Creates a project (no id) or updates the one with `project_id`
  // (ProjectNotFoundError when there is none); returns the stored project.
  // ValueError / TypeError for an invalid payload.
  core::Json save(const core::Json& payload, const std::optional<std::string>& project_id = std::nullopt);
  // ProjectNotFoundError when no project has the id.
  void remove(const std::string& project_id);
  // The image content hashes of the projects' covers.
  std::set<std::string> owned_cover_image_hashes();

 private:
  std::vector<core::Json> read();
  void write(const std::vector<core::Json>& projects);

  std::filesystem::path path_;
  Clock clock_;
  IdFactory new_id_;
  std::mutex lock_;
};

// One entry normalised to the stored members (see the header comment).
core::Json normalized_project(const core::Json& entry);

}  // namespace tessary::workflows
