// export_provenance.hpp — which exported files this profile wrote.
//
// Every exported file that embeds its workflow also embeds a provenance marker
// ({"schema_version": 1, "token": 32 hex digits}, a fresh random UUID) as the
// workflow member "_kiv_export_provenance". The profile keeps a register,
// `export-provenance.json`, that binds each token it wrote to the file's
// resolved path, size, modification time and SHA-256. When a workflow is later
// imported from a file, `classify` tells whether that file is one this profile
// exported ("local"), one from elsewhere or changed since ("external"), or one
// that cannot be told ("legacy_unknown"); the import decides from that whether
// the export folders stored in the workflow may be kept.
//
// The register is a read-modify-write document shared by every process of the
// profile, so each update holds an exclusive flock on a lock file next to it
// ("export-provenance.json.lock", never removed) as well as this object's own
// mutex; readers hold the lock shared. The document is always replaced whole
// and atomically, indented by 2 with members sorted at every level, ASCII only,
// with a trailing line feed, through a temporary file
// ".export-provenance.<unique part>.tmp" beside it that exists only while its
// writer holds the exclusive lock; each update therefore removes, under that
// lock, the ones writers killed mid-update left behind. It keeps at most 4096
// records, dropping the oldest by "recorded_at".
//
// `record` and `classify` never raise for file or register problems: a failed
// record answers false (the export itself stays as written) and an
// unreadable register classifies as "legacy_unknown". All methods may be
// called from any thread; a file digest is computed outside the locks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "core/path_rules.hpp"

namespace tessary::exports {

inline constexpr int EXPORT_PROVENANCE_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_EXPORT_PROVENANCE_RECORDS = 4096;

// The three answers of `classify`.
inline constexpr std::string_view EXPORT_ORIGIN_LOCAL = "local";
inline constexpr std::string_view EXPORT_ORIGIN_EXTERNAL = "external";
inline constexpr std::string_view EXPORT_ORIGIN_LEGACY_UNKNOWN = "legacy_unknown";

// A new marker with a fresh token.
core::Json new_export_provenance_marker();
// An object whose "schema_version" is 1 and whose "token" is 32 characters of
// 0-9 and a-f.
bool is_valid_export_provenance_marker(const core::Json& marker);

class ExportProvenanceStore {
 public:
  // `register_path` is the profile's `export_provenance` file. Nothing is
  // read or created until the first call.
  explicit ExportProvenanceStore(std::filesystem::path register_path);

  ExportProvenanceStore(const ExportProvenanceStore&) = delete;
  ExportProvenanceStore& operator=(const ExportProvenanceStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

  // A copy of `workflow` (an object, else TypeError "Workflow must be a
  // mapping") with a new marker member, and the marker's token for `record`.
  std::pair<core::Json, std::string> tagged_workflow(const core::Json& workflow) const;

  // Binds `token` to the finished file `file` (which must exist). Answers
  // false, writing nothing, when the token is malformed, the file cannot be
  // read or the register is unusable (a link, not a regular file, not UTF-8
  // JSON, not an object, "schema_version" not 1, "exports" not an object, a
  // "recorded_at" that is not a number).
  bool record(const std::filesystem::path& file, std::string_view token) const noexcept;
  // The same for a file whose SHA-256 and size its writer took from the bytes
  // as it wrote them (`written`), so the file is not read again. Answers false
  // as above, and when the file's size is no longer the size written.
  bool record(const std::filesystem::path& file, std::string_view token,
              const core::FileDigest& written) const noexcept;

  // "local", "external" or "legacy_unknown" for a file and the workflow read
  // from it.
  std::string_view classify(const std::filesystem::path& file, const core::Json& workflow) const noexcept;

 private:
  bool record_entry(std::string_view token, core::Json entry) const;

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  mutable std::mutex mutex_;
};

}  // namespace tessary::exports
