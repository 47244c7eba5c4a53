// asset_catalog.hpp — the reusable asset catalogue: LoRA references, image and
// video references, presets, prompts, palettes, colour ramps, node groups and
// brainstorm panels the user saves once and reuses across workflows.
//
// Everything lives in one document, `reusable-assets.json` in the data root:
// {"version": 2, "migrations": {...}, "assets": [...]}. Every change writes the
// whole document twice, first to "<name>.backup" and then to the primary, each
// by an atomic rename, so a crash at any moment leaves one usable copy. A
// missing primary is restored from the backup; a primary that no longer parses
// is moved to "<name>.corrupt" (the one before it to ".corrupt.previous") and
// replaced by the backup. A document of an unknown version is never repaired:
// every call refuses until it is replaced.
//
// Each catalogue object keeps the validated document it last read or wrote in
// memory, with the version of the primary it came from: a call whose primary
// is still that version (same inode, size and change times) works from memory,
// any other version is read and validated afresh, so a change another writer
// published is seen. A change validates only the records it made or altered
// (the rest were validated when read), writes the whole document as above and
// keeps it; a change that fails drops what is in memory, so the next call reads
// the files again. One lock per catalogue object serialises every call.
// Each write's temporary names its writer, so what a killed writer left is
// told from what a live one is writing (`remove_stale_temporaries`).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/time_text.hpp"

namespace tessary::workflows {

inline constexpr int CATALOG_VERSION = 2;
inline constexpr std::string_view ASSET_TYPES[] = {"lora",    "image",      "video",      "preset",          "prompt",
                                                   "palette", "color_ramp", "node_group", "brainstorm_panel"};
inline constexpr std::string_view ASSET_SCOPES[] = {"my", "project"};
inline constexpr std::size_t MAX_ASSETS = 10'000;
inline constexpr std::size_t MAX_REVISIONS = 100;
inline constexpr std::size_t MAX_NODES = 200;
inline constexpr std::size_t MAX_EDGES = 500;
inline constexpr std::size_t MAX_JSON_BYTES = 16u * 1024u * 1024u;
inline constexpr std::size_t MAX_CATALOG_BYTES = 256u * 1024u * 1024u;
// The tools whose preset lists live in the catalogue.
inline constexpr std::string_view PRESET_TOOLS[] = {"restore",    "skin",          "upscale",
                                                    "color_ramp", "color_palette", "material_swatch",
                                                    "prompt",     "replay",        "model3d_viewer"};

// The name under which the one-time import of the legacy preset file is
// recorded in the document's migrations.
inline constexpr std::string_view PRESET_MIGRATION = "legacy_presets_v1";

// The asset type a tool's presets are stored as ("preset" for any other text).
std::string preset_asset_type(std::string_view tool);

// Every refusal of the catalogue (bad input, a full catalogue).
TESSARY_ERROR_KIND(AssetCatalogError, ValueError);
// The document or one of its records is invalid.
TESSARY_ERROR_KIND(AssetCatalogMalformedError, AssetCatalogError);
// The document cannot be read or written safely.
TESSARY_ERROR_KIND(AssetCatalogUnreadableError, AssetCatalogError);
// The document's version is not 1 or 2.
TESSARY_ERROR_KIND(AssetCatalogVersionError, AssetCatalogError);
// No asset has the id (the message is the id).
TESSARY_ERROR_KIND(AssetNotFoundError, AssetCatalogError);

// Another asset of the same kind and location has the name; `existing` is its
// public record.
class AssetNameConflictError : public AssetCatalogError {
 public:
  explicit AssetNameConflictError(core::Json existing);
  const char* kind() const noexcept override { return "AssetNameConflictError"; }
  const core::Json& existing() const noexcept;

 private:
  std::shared_ptr<const core::Json> existing_;
};

// {"version": 2, "migrations": {}, "assets": []}.
core::Json empty_asset_catalog();

class ReusableAssetCatalog {
 public:
  using Clock = std::function<core::TimePoint()>;
  using IdFactory = std::function<std::string()>;
  // Turns a brainstorm panel into its canonical form or throws a ValueError
  // whose message the catalogue reports as its own.
  using PanelValidator = std::function<core::Json(const core::Json& panel)>;
  // Publishes a document's bytes at a path atomically; empty means
  // `core::write_file_atomic`. A refusal is reported as the catalogue's own
  // write failure.
  using FileWriter = std::function<void(const std::filesystem::path& target, std::string_view bytes)>;

  explicit ReusableAssetCatalog(std::filesystem::path path, PanelValidator validate_panel = {}, Clock clock = {},
                                IdFactory new_id = {}, FileWriter write_file = {});
  ~ReusableAssetCatalog();
  ReusableAssetCatalog(const ReusableAssetCatalog&) = delete;
  ReusableAssetCatalog& operator=(const ReusableAssetCatalog&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path backup_path() const;
  // Removes the temporary files that writers of the catalogue at `path` and
  // of its backup left when they were killed mid-write (a live writer's
  // stay); how many went. Start-up calls it: a catalogue may go unchanged
  // for many runs.
  static std::size_t remove_stale_temporaries(const std::filesystem::path& path) noexcept;
  std::filesystem::path corrupt_path() const;
  std::filesystem::path previous_corrupt_path() const;

  // Public records in stored order.
  std::vector<core::Json> list();
  core::Json get(const std::string& asset_id);
  // Creates (no id) or revises an asset; `conflict` is "refuse", "update" or
  // "new" for a name already used in the same location.
  core::Json save(const core::Json& payload, const std::optional<std::string>& asset_id = std::nullopt,
                  std::string_view conflict = "refuse");
  core::Json update_metadata(const std::string& asset_id, const core::Json& payload);
  void remove(const std::string& asset_id);
  // 64-hex image-store keys referenced by any revision of any record.
  std::set<std::string> owned_image_hashes();
  bool has_migration(const std::string& name);
  core::Json export_payload();
  // Raises the catalogue's errors when `payload` is not a valid document.
  void validate_payload(const core::Json& payload) const;
  // Appends the imported records whose name is new in their location; returns
  // how many were added.
  std::size_t merge_payload(const core::Json& payload);

  // Preset lists: one array per preset tool, all always present, entries
  // {id, name, value, saved_at} in preset order.
  core::Json presets();
  // Makes the preset records match `lists` for every tool in one write;
  // answers the lists read afresh.
  core::Json replace_presets(const core::Json& lists);
  // Imports the legacy preset lists once, recording the migration marker.
  void ensure_preset_migration(const core::Json& lists, const std::string& digest);
  // Adds the entries whose case-folded names are new in their tool.
  std::size_t merge_presets(const core::Json& lists);

 private:
  struct Document;
  struct Held;
  class ChangeScope;
  // The document as it stands (the lock held): the one in memory while the
  // primary is its version, else read, recovered and validated afresh.
  Document& current();
  // Reads the files, recovering a missing or damaged primary; `published` is
  // set when the primary was written.
  Document read(bool& published);
  // Writes `document`, whose records [first_changed, end_changed) are the
  // ones this change made or altered: they are validated and stored in their
  // normalised form, the others were validated when read.
  void write(Document& document, std::size_t first_changed, std::size_t end_changed);
  core::Json presets_locked();
  core::Json replace_presets_locked(const core::Json& lists);
  core::Json validated_document(const core::Json& document) const;
  core::Json validated_record(const core::Json& record) const;
  core::Json validated_value(std::string_view type, const core::Json& value) const;
  std::string now() const;

  std::filesystem::path path_;
  PanelValidator validate_panel_;
  Clock clock_;
  IdFactory new_id_;
  FileWriter write_file_;
  std::mutex lock_;
  // What `current` answers from (guarded by `lock_`).
  std::unique_ptr<Held> held_;
};

}  // namespace tessary::workflows
