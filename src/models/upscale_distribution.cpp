/*
 * Parses the model catalogue, checks which of its models are completely installed, and decides
 * which engine and models folder a run gets. Parsing is strict and throws on the first malformed
 * member, whereas the look at the managed folders is lenient: what is absent, linked or unreadable
 * counts as not installed. Resolution takes saved paths first, fills gaps from discovery, then
 * falls back to the bundled engine, and merges the external and managed model names into one list.
 * The packaged catalogue is parsed on first use and shared afterwards.
 */
#include "models/upscale_distribution.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "models/upscale_models.hpp"
#include "settings/settings_document.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::models {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view MANIFEST_FILE = "upscale-model-manifest.json";

[[noreturn]] void malformed(std::string_view what) {
  throw ValueError("The Upscale model manifest is malformed: " + std::string(what));
}

// With nullable set, a missing or null member reads as empty text; a member of another type, such
// as a number, is refused either way.
std::string text_of(const Json& object, const char* name, bool nullable = false) {
  const auto* found = core::find_member(object, name);
  if (found != nullptr && found->is_string()) return found->get<std::string>();
  if (nullable && (found == nullptr || found->is_null())) return {};
  malformed(std::string(name) + " must be text");
}

bool lowercase_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<fs::path> present(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return std::nullopt;
  return core::expand_user(*setting);
}

std::optional<std::string> text_setting(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A regular file, not a link, of exactly `size` bytes.
bool pinned_file(const fs::path& path, const std::optional<std::uint64_t>& size) {
  if (!size) return false;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) return false;
  const std::uintmax_t actual = fs::file_size(path, error);
  return !error && actual == *size;
}

}  // namespace

UpscaleManifest parse_model_manifest(const Json& document) {
  if (!document.is_object()) malformed("not an object");
  UpscaleManifest manifest;
  manifest.source_revision = text_of(document, "source_revision", true);
  if (!manifest.source_revision.empty() && !lowercase_hex(manifest.source_revision, 40)) {
    malformed("source_revision must be 40 hex digits");
  }
  std::string base = text_of(document, "source_base");
  if (!base.starts_with("https://")) malformed("source_base must be an HTTPS address");
  // The revision fills the first placeholder: a base ending in "/{revision}/models" with a
  // revision starting "ab12" becomes one ending in "/ab12…/models", to which each file name is
  // later added after a slash.
  if (const auto at = base.find("{revision}"); at != std::string::npos) {
    base.replace(at, std::string_view("{revision}").size(), manifest.source_revision);
  }
  const auto models = document.find("models");
  if (models == document.end() || !models->is_array()) malformed("models must be a list");
  for (const Json& entry : *models) {
    if (!entry.is_object()) malformed("a model must be an object");
    CatalogueModel model{.id = text_of(entry, "id"),
                         .label = text_of(entry, "label"),
                         .license = text_of(entry, "license"),
                         .source_url = text_of(entry, "source_url"),
                         .attribution = text_of(entry, "attribution"),
                         .artifacts = {}};
    const auto artifacts = entry.find("artifacts");
    if (artifacts == entry.end() || !artifacts->is_array() || artifacts->size() != 2) {
      malformed("a model has exactly two artifacts");
    }
    // Names are derived from the id and compared by position, so swapped files are refused: for id
    // "a" the first must be "a.param" and the second "a.bin".
    const std::string expected[2] = {model.id + std::string(MODEL_PARAM_SUFFIX),
                                     model.id + std::string(MODEL_WEIGHTS_SUFFIX)};
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& file = (*artifacts)[i];
      if (!file.is_object()) malformed("an artifact must be an object");
      ModelArtifact artifact{.filename = text_of(file, "filename"),
                             .size = std::nullopt,
                             .sha256 = text_of(file, "sha256", true),
                             .url = {}};
      if (artifact.filename != expected[i]) malformed("artifacts are <id>.param, then <id>.bin");
      if (!artifact.sha256.empty() && !lowercase_hex(artifact.sha256, 64)) malformed("sha256 must be 64 hex digits");
      const auto size = file.find("size");
      // The JSON library stores a parsed 5 as unsigned, but a number set from code may be signed,
      // so both kinds are accepted; -1 and 5.0 are refused, and a missing or null size stays
      // unpinned.
      if (size != file.end() && size->is_number_unsigned()) {
        artifact.size = size->get<std::uint64_t>();
      } else if (size != file.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
        artifact.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
      } else if (size != file.end() && !size->is_null()) {
        malformed("size must be a whole number of bytes");
      }
      artifact.url = base + "/" + artifact.filename;
      model.artifacts.push_back(std::move(artifact));
    }
    manifest.models.push_back(std::move(model));
  }
  return manifest;
}

const UpscaleManifest& MODEL_MANIFEST() {
  // If reading or parsing throws, call_once leaves the flag unset, so the exception reaches the
  // caller and the next call tries again; the manifest is assigned only after a complete parse.
  static std::once_flag once;
  static UpscaleManifest manifest;
  std::call_once(once, [] {
    const fs::path path = storage::resource_root() / "web" / MANIFEST_FILE;
    manifest = parse_model_manifest(core::parse_json(core::read_file(path, core::Links::follow, 1024 * 1024)));
  });
  return manifest;
}

const std::string& MODEL_SOURCE_REVISION() { return MODEL_MANIFEST().source_revision; }

fs::path managed_models_root(const fs::path& models_root) { return models_root / "upscayl"; }

std::optional<fs::path> bundled_engine(std::string_view platform, const fs::path& package_root) {
  if (platform.empty()) platform = core::running_platform();
  const bool windows = core::is_windows_platform(platform);
  const fs::path root = package_root.empty() ? storage::resource_root() : package_root;
  std::vector<fs::path> candidates{root / "bin" / (windows ? "upscayl-bin.exe" : "upscayl-bin")};
  // The second place is considered only on macOS, with the default root and outside a packaged
  // application, so a caller that names a root gets only that root's engine.
  if (platform == "darwin" && package_root.empty() && !storage::is_packaged_app()) {
    candidates.push_back(root / "packaging" / ".upscayl-engine" / "bundle" / "upscayl-bin");
  }
  for (const fs::path& candidate : candidates) {
    if (!binary_unavailable_reason(candidate, platform)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, fs::path>> managed_models(const std::optional<fs::path>& models_root,
                                                             const UpscaleManifest& manifest) {
  std::vector<std::pair<std::string, fs::path>> installed;
  if (!models_root) return installed;
  const fs::path root = managed_models_root(*models_root);
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(root, error)) || error) return installed;
  for (const CatalogueModel& model : manifest.models) {
    const fs::path folder = root / model.id;
    if (!fs::is_directory(fs::symlink_status(folder, error)) || error) continue;
    // Looks at file type and size only, so the weights are not read and the check stays cheap
    // enough to repeat for reports. One failing file drops the whole model.
    const bool complete = std::all_of(model.artifacts.begin(), model.artifacts.end(), [&](const ModelArtifact& file) {
      return pinned_file(folder / file.filename, file.size);
    });
    if (complete) installed.emplace_back(model.id, folder);
  }
  return installed;
}

UpscaleSettings UpscaleSettings::from_config(const settings::TessaryConfig& config) {
  return {.upscayl_binary = text_setting(config->upscayl_binary),
          .upscayl_models_dir = text_setting(config->upscayl_models_dir)};
}

UpscaleSettings UpscaleSettings::from_json(const Json& values) {
  UpscaleSettings settings;
  if (!values.is_object()) return settings;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end() || !found->is_string()) return std::nullopt;
    return text_setting(found->get<std::string>());
  };
  settings.upscayl_binary = text("upscayl_binary");
  settings.upscayl_models_dir = text("upscayl_models_dir");
  return settings;
}

UpscaylSetup resolve_setup(const UpscaleSettings& settings, const std::optional<std::string>& model,
                           const SetupPlaces& places) {
  return resolve_setup_in_detail(settings, model, places).setup;
}

// Works in three steps: find the engine and the external folder, collect the usable names, then
// pick the one folder that serves the requested model. A missing engine, folder or model does not
// throw here; it shows as an absent path or name, and the caller judges it.
ResolvedSetup resolve_setup_in_detail(const UpscaleSettings& settings, const std::optional<std::string>& model,
                                      const SetupPlaces& places) {
  const UpscaleManifest& manifest = places.manifest != nullptr ? *places.manifest : MODEL_MANIFEST();
  std::optional<fs::path> engine = present(settings.upscayl_binary);
  std::optional<fs::path> external = present(settings.upscayl_models_dir);
  // Discovery searches folder trees, so it is skipped when both paths are saved, and its findings
  // fill only the gap: a saved engine with no saved folder keeps its path and takes just the found
  // folder.
  if (!engine || !external) {
    UpscaylLocation found = find_upscayl(places.discovery);
    if (!engine) engine = std::move(found.engine);
    if (!external) external = std::move(found.models_dir);
  }
  if (!engine) engine = bundled_engine(places.discovery.platform, places.package_root);

  std::vector<std::string> custom;
  if (external) {
    try {
      custom = list_models(*external);
    } catch (const Error&) {
      // An unreadable folder offers nothing.
    }
  }
  const auto managed = managed_models(places.models_root, manifest);
  // The set sorts the names and merges one that is both external and managed into a single entry.
  std::set<std::string> usable(custom.begin(), custom.end());
  for (const auto& [id, folder] : managed) usable.insert(id);

  std::optional<fs::path> folder;
  // With external models a and b and managed models b and c, a request for b uses the external
  // folder, c its managed folder, and no request the external folder; an unknown d leaves the
  // choice open.
  const bool custom_has = model && std::find(custom.begin(), custom.end(), *model) != custom.end();
  if (custom_has || (!model && !custom.empty())) {
    folder = external;
  } else if (model) {
    for (const auto& [id, managed_folder] : managed) {
      if (id == *model) folder = managed_folder;
    }
  }
  // With no model asked for and no external names, the first installed model in catalogue order
  // supplies the folder.
  if (!folder && !model && !managed.empty()) folder = managed.front().second;
  // An undecided folder falls back to the external one, even if that holds nothing usable, so the
  // caller can still show its path. This copy must be made before external is moved into the
  // result below.
  UpscaylSetup setup{.engine = std::move(engine),
                     .models_dir = folder ? folder : external,
                     .models = std::vector<std::string>(usable.begin(), usable.end())};
  return ResolvedSetup{.setup = std::move(setup), .external = std::move(external), .custom = std::move(custom)};
}

Json downloadable_models(const std::optional<fs::path>& models_root, const UpscaleManifest& manifest) {
  const auto installed = managed_models(models_root, manifest);
  Json records = Json::array();
  for (const CatalogueModel& model : manifest.models) {
    Json size = nullptr;
    // The lambda yields the optional itself, so presence is tested and not the value. Sizes 100
    // and 2000 give 2100; one unpinned size leaves the total null, since a partial sum would
    // understate the download.
    if (std::all_of(model.artifacts.begin(), model.artifacts.end(), [](const ModelArtifact& a) { return a.size; })) {
      std::uint64_t total = 0;
      for (const ModelArtifact& artifact : model.artifacts) total += *artifact.size;
      size = total;
    }
    const bool is_installed =
        std::any_of(installed.begin(), installed.end(), [&](const auto& entry) { return entry.first == model.id; });
    Json record = Json::object();
    record["id"] = model.id;
    record["label"] = model.label;
    record["license"] = model.license;
    record["source_url"] = model.source_url;
    record["attribution"] = model.attribution;
    record["size_bytes"] = std::move(size);
    record["installed"] = is_installed;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace tessary::models
