// bundled_workflow_catalog.hpp — the ready-made workflows that ship with Kiv.
//
// The installation carries a read-only folder of workflows built by the
// bundled-workflow build tool: `manifest.json` ({"format": 1, "workflows":
// [entry, ...]}) and one folder per workflow revision holding `graph.json`
// and its `assets`. The catalogue lists them beside the user's own workflows,
// opens them with every packaged file verified by size and SHA-256 (read
// 1 MiB at a time), lets the user hide ("dismiss") them and, on a packaged
// first run, offers one as the initial workspace. Nothing is cached: every
// call reads the manifest again, so a replaced installation is seen at once.
//
// Inside `graph.json` each media path is an asset token,
// "kiv-bundled://<id>/<asset file name>". Opening copies each verified asset
// to `<owned assets>/<id>/<asset file name>` (reusing a copy whose hash still
// matches) and replaces every token, at any depth, by that copy's absolute
// path, so an opened workflow only refers to files in the user's data folder.
//
// Manifest ids must be Library ids (letters, digits, '_' and '-') and asset
// file names bare, so no manifest can make an owned copy land outside its
// workflow's folder. Owned copies are written under unique temporary names
// and verified before an atomic rename, so a reader never sees a partial or
// unverified copy, and one lock per catalogue serialises the copies and the
// dismissal file's read-modify-write across threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::settings {
class TessaryConfig;
}

namespace tessary::workflows {

// Every verification failure of the catalogue (the message names the step).
TESSARY_ERROR_KIND(BundledWorkflowError, ValueError);

inline constexpr std::int64_t BUNDLED_WORKFLOW_FORMAT = 1;
inline constexpr std::string_view BUNDLED_ASSET_SCHEME = "kiv-bundled://";
inline constexpr std::string_view BUNDLED_DISMISSAL_FILE = "bundled-workflows.json";
inline constexpr std::string_view BUNDLED_OWNED_ASSET_FOLDER = "bundled-workflow-assets";

class BundledWorkflowCatalog {
 public:
  // `dismissal_file` empty: dismissals are refused (answer false).
  // `owned_asset_root` empty: opened workflows refer to the packaged files.
  BundledWorkflowCatalog(std::filesystem::path root, std::filesystem::path dismissal_file = {},
                         std::filesystem::path owned_asset_root = {});

  const std::filesystem::path& root() const noexcept { return root_; }

  // Whether the manifest has the (trimmed) id, dismissed or not.
  bool is_bundled(const std::string& id) const;
  // Whether the manifest has the id and it is not dismissed.
  bool has(const std::string& id) const;
  // Rows of the workflows not dismissed, by case-folded name, then id.
  core::Json summaries() const;
  // The verified workflow with its tokens bound to owned copies; KeyError for
  // an id the manifest lacks.
  core::Json artifact(const std::string& id) const;
  // True when the id was newly dismissed; KeyError for an id the manifest lacks.
  bool dismiss(const std::string& id) const;
  // The first-run recovery draft, or null (see the .cpp for the rules).
  core::Json initial_recovery_draft(bool packaged, const settings::TessaryConfig& config,
                                    std::size_t user_graph_count, const core::Json& existing_draft) const;

 private:
  struct Manifest;
  Manifest read_manifest() const;
  std::set<std::string> read_dismissed() const;
  core::Json open_entry(const core::Json& entry) const;
  std::filesystem::path owned_copy(const std::string& id, const std::filesystem::path& packaged,
                                   const std::string& sha256) const;

  std::filesystem::path root_;
  std::filesystem::path dismissal_file_;
  std::filesystem::path owned_asset_root_;
  // Owned copies and the dismissal file are written under this lock.
  std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
};

}  // namespace tessary::workflows
