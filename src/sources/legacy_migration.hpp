// legacy_migration.hpp — bringing an earlier version's per-user folder
// (~/.tessary) into the current layout, once, without changing it.
//
// The scaffold step copies the settings, the presets file and the saved
// workflows the data root lacks. The asset step copies the inputs that saved
// workflows (and the workflows embedded in files of the export folder) name
// inside the legacy "uploads/" into "Legacy Imports", exports the legacy
// pixel files ("cache/images/*.npy") that saved workflows describe as PNG
// files in the export folder (read back and compared sample for sample),
// rewrites the saved workflows to name the new files, records every move in
// the asset index, and finally writes the marker "storage-migration.json"
// ({"assets_version": 2}) so later start-ups skip it. Without legacy inputs
// nothing is written, and the next start-up looks again.
//
// Every copy is verified: the source is copied (times and mode kept) into a
// hidden temporary file beside the destination (".<name>.<unique>.tmp",
// naming its writer, so one a killed migration left is swept by the next
// run), both are hashed and compared, and only then is it renamed into
// place and made owner-only. A destination never exists half-written.
//
// Names in "Legacy Imports" and in the export folder are cut to
// LEGACY_NAME_BYTES bytes on a UTF-8 boundary, so that a long non-Latin name
// still fits one path component with its temporary decoration.
//
// The legacy folder is only read. Every step is idempotent: copies skip
// destinations that exist and the index maps each legacy file to its copy.
//
// Threads: start-up runs the steps before any request is served; a rescan
// holds the application's storage sweep lock. Nothing here locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::settings {
class TessaryConfig;
}

namespace tessary::sources {

inline constexpr std::int64_t MIGRATION_VERSION = 2;
inline constexpr std::string_view MIGRATION_MARKER_NAME = "storage-migration.json";
inline constexpr std::string_view LEGACY_FOLDER_NAME = ".tessary";
inline constexpr std::size_t LEGACY_SAFE_NAME_CHARACTERS = 120;
inline constexpr std::size_t LEGACY_NAME_BYTES = 200;

// What a step did. Immutable once returned.
struct MigrationReport {
  bool copied_config = false;
  bool copied_presets = false;
  std::int64_t copied_graphs = 0;
  std::int64_t migrated_imports = 0;
  std::int64_t migrated_generations = 0;
  std::int64_t rewritten_graphs = 0;

  // {"version": 2, and the six fields}.
  core::Json to_public() const;
  bool operator==(const MigrationReport&) const = default;
};

// `<home>/.tessary`.
std::filesystem::path default_legacy_folder();

// The folder a step works from: the given one (or the default), "~"
// expanded and resolved; nothing when it is the data root itself or not a
// folder.
std::optional<std::filesystem::path> usable_legacy_folder(const storage::TessaryPaths& paths,
                                                          const std::optional<std::filesystem::path>& legacy);

// Copies `source` to `destination` as described above. RuntimeError
// "Migration copy verification failed: <source>" when the copy's digest
// differs from the source's (`source_sha256` when the caller hashed the
// source already, which spares a second pass over it); the file system's
// errors otherwise. Nothing is left on failure.
void verified_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const std::optional<std::string>& source_sha256 = std::nullopt);

// True when the marker in the data root is a regular file (not a link)
// holding an object whose "assets_version" is MIGRATION_VERSION.
bool legacy_assets_migrated(const storage::TessaryPaths& paths);

MigrationReport migrate_legacy_scaffold(const storage::TessaryPaths& paths,
                                        const std::optional<std::filesystem::path>& legacy = std::nullopt);

struct AssetMigrationOptions {
  // Run even when the marker says the step is done (the rescan).
  bool force = false;
};

// The asset step. A failed verified copy, a pixel file that is not
// height x width x 4 (RuntimeError "Saved generation has an invalid pixel
// shape: <path>") or an export that does not read back the same
// (RuntimeError "Saved generation migration changed pixels: <path>") ends
// it, as do file-system errors; workflows rewritten before stay rewritten,
// and the index and the marker are written only after a complete run.
MigrationReport migrate_legacy_assets(const storage::TessaryPaths& paths, const settings::TessaryConfig& config,
                                      const std::optional<std::filesystem::path>& legacy = std::nullopt,
                                      AssetMigrationOptions options = {});

// A copy of `workflow` (read from an exported image or video) whose legacy
// paths are replaced through the asset index: by former path first, then by
// an image descriptor's content digest; descriptors take the new file's
// fingerprint, size, time and no ICC path. The input is not changed.
// ValueError "The workflow is nested too deeply" past 512 levels.
core::Json remap_legacy_workflow_paths(const core::Json& workflow, const storage::TessaryPaths& paths);

}  // namespace tessary::sources
