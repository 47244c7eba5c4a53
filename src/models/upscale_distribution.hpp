// upscale_distribution.hpp — the application's catalogue of downloadable
// Upscale models, and which engine and models folder a run uses.
//
// The catalogue is a packaged document ("web/upscale-model-manifest.json"),
// read once per process: four models, each pinned to two files (the network
// description, then the weights) of exact size and SHA-256 at one revision of
// the engine project's model folder. Model downloads never hold executable
// code. A file whose size is not pinned yet (null in the document) is never
// counted as installed.
//
// Three sources compete for a run's setup: the paths the user saved in the
// settings, an Upscayl installation found on this computer, and what the
// application brings itself (its own engine under the resource root and the
// models the installer placed in "<models root>/upscayl/<id>/"). Settings
// and an outside installation come before the application's own engine; a
// model present both outside and managed runs from the outside folder.
// Managed folders are trusted only as real folders: a link in their place is
// ignored, so the installer's area cannot be redirected.
//
// Pure functions of their arguments and the file system; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "models/local_image_models.hpp"
#include "models/upscale_engine.hpp"

namespace tessary::models {

// One pinned file of a catalogue model.
struct ModelArtifact {
  std::string filename;
  std::optional<std::uint64_t> size;  // absent until pinned
  std::string sha256;                 // 64 lowercase hex digits; empty until pinned
  std::string url;                    // the model source base and "/<filename>"
};

struct CatalogueModel {
  std::string id;  // also the file stem and the managed folder's name
  std::string label;
  std::string license;  // SPDX identifier
  std::string source_url;
  std::string attribution;
  std::vector<ModelArtifact> artifacts;  // "<id>.param", then "<id>.bin"
};

struct UpscaleManifest {
  std::string source_revision;  // 40 hex digits; empty until pinned
  std::vector<CatalogueModel> models;
};

// The manifest of a document; ValueError when it is malformed.
UpscaleManifest parse_model_manifest(const core::Json& document);
// The packaged catalogue, read once.
const UpscaleManifest& MODEL_MANIFEST();
// Its pinned revision of the engine project's model folder.
const std::string& MODEL_SOURCE_REVISION();

// The folder under the models root that holds the managed models.
std::filesystem::path managed_models_root(const std::filesystem::path& models_root);

// The application's own engine, "<root>/bin/upscayl-bin" ("….exe" on
// Windows) when it can run here. `package_root` empty: the resource root.
std::optional<std::filesystem::path> bundled_engine(std::string_view platform = {},
                                                    const std::filesystem::path& package_root = {});

// Catalogue model id → managed folder, in catalogue order, for every model
// whose real folder holds both files, neither a link, at the pinned sizes.
std::vector<std::pair<std::string, std::filesystem::path>> managed_models(
    const std::optional<std::filesystem::path>& models_root, const UpscaleManifest& manifest = MODEL_MANIFEST());

// The two optional paths of the settings: empty counts as unset, "~" is
// expanded when used.
struct UpscaleSettings {
  std::optional<std::string> upscayl_binary;
  std::optional<std::string> upscayl_models_dir;
  static UpscaleSettings from_config(const settings::TessaryConfig& config);
  // A plain key-value object; members that are not text count as unset.
  static UpscaleSettings from_json(const core::Json& values);
};

// Where resolution looks besides the settings.
struct SetupPlaces {
  std::optional<std::filesystem::path> models_root = std::nullopt;
  DiscoveryPlaces discovery = {};  // also gives the platform
  std::filesystem::path package_root = {};
  const UpscaleManifest* manifest = nullptr;  // null: MODEL_MANIFEST()
};

// The engine, the models folder and the sorted usable model names for a run
// of `model` (absent: no model asked for).
UpscaylSetup resolve_setup(const UpscaleSettings& settings, const std::optional<std::string>& model,
                           const SetupPlaces& places = {});

// The same, with what it read on the way (so a report need not list the
// external folder twice).
struct ResolvedSetup {
  UpscaylSetup setup;
  std::optional<std::filesystem::path> external;  // the external models folder, when any
  std::vector<std::string> custom;                // `list_models` of it
};
ResolvedSetup resolve_setup_in_detail(const UpscaleSettings& settings, const std::optional<std::string>& model,
                                      const SetupPlaces& places = {});

// One record per catalogue model, in catalogue order: "id", "label",
// "license", "source_url", "attribution", "size_bytes" (null until both
// sizes are pinned) and "installed".
core::Json downloadable_models(const std::optional<std::filesystem::path>& models_root,
                               const UpscaleManifest& manifest = MODEL_MANIFEST());

}  // namespace tessary::models
