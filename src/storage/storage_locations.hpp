// storage_locations.hpp — where every file of a user profile lives.
//
// A profile has two storage roots: the durable "Tessary Data" folder (saved
// workflows, settings, presets, linked sources, export records, spending
// records, projects, assets, ...) and the disposable transient root,
// "Temporary Previews and Cache" (caches, previews, work folders, downloaded
// models). On Linux they default to $XDG_DATA_HOME/Kiv/Tessary Data (else
// ~/.local/share/...) and $XDG_CACHE_HOME/Kiv (else ~/.cache/Kiv). The user
// can move either one; the choice is kept in a small pointer file,
// `locations.json`, next to the default data root and outside both roots.
//
// At start-up the service builds one immutable `TessaryPaths` from the pointer
// (or the defaults), or for an isolated profile from an explicit root, and
// every store takes its folder or file from that record. Nothing else knows
// the profile layout.
//
// Packaged resources (the web interface, the packaged plug-in folder
// `external_plugins`, bundled workflows) live under `PROJECT_ROOT()`, found
// from the running executable: the install prefix's share/tessary, else the
// source tree of a development build. Those folders may be read-only and are
// never created or chmod-ed here.
//
// Moving the data root copies the whole profile to a folder named
// "Tessary Data" inside the folder the user picked (the picked folder keeps its
// mode), file by file through a temporary name, verifying size and SHA-256
// before the rename, so an interrupted move can simply be repeated. The
// running service keeps its paths; the new place takes effect at next start.
//
// Threads: `create`, the model-cache set-up and the defaults read the process
// environment; `configure_model_cache_environment` writes it and must run in
// `main` before any other thread starts. Relocation takes no locks of its own:
// callers run it only while no job is active.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::storage {

using EnvironmentMap = std::map<std::string, std::string>;
// Location key -> path.
using StorageLocations = std::map<std::string, std::filesystem::path>;

inline constexpr std::array<std::string_view, 2> STORAGE_LOCATION_KEYS = {"tessary_data", "transient"};
// The user-facing names of the two roots, also the folder names a relocation
// creates inside the folder the user picks.
inline constexpr std::string_view TESSARY_DATA_LABEL = "Tessary Data";
inline constexpr std::string_view TRANSIENT_LABEL = "Temporary Previews and Cache";

// Variables through which the model hub client and the tensor library find
// their caches.
inline constexpr std::string_view MODEL_CACHE_VARIABLE = "KIV_MODEL_CACHE";
inline constexpr std::string_view MODEL_HUB_HOME_VARIABLE = "HF_HOME";
inline constexpr std::string_view MODEL_HUB_CACHE_VARIABLE = "HF_HUB_CACHE";
inline constexpr std::string_view TENSOR_LIBRARY_HOME_VARIABLE = "TORCH_HOME";

// ---- resources -------------------------------------------------------------

struct ResourceLayout {
  std::filesystem::path root;  // absolute
  bool packaged = false;       // found as an install prefix's share/tessary
};

// The layout for an executable at `executable`: <prefix>/share/tessary when
// the executable sits in <prefix>/bin (any folder of <prefix>) and that folder
// exists (an installed program); else `source_dir`, the source tree a
// development build was configured from, which the build compiles in, so the
// place of the build folder does not matter. Nothing is guessed: a resource
// missing from the chosen root fails with its full path when it is read.
ResourceLayout locate_resources(const std::filesystem::path& executable, const std::filesystem::path& source_dir);

// The running program's layout, found once from /proc/self/exe.
const ResourceLayout& running_resources();
const std::filesystem::path& PROJECT_ROOT();
bool is_packaged_app();
std::filesystem::path resource_root();

// ---- defaults and the pointer ---------------------------------------------

struct StorageDefaults {
  std::filesystem::path tessary_data_root;
  std::filesystem::path transient_root;
  std::filesystem::path location_pointer;
};

// The per-user defaults. Absent arguments mean the running platform ("linux"),
// the user's home folder and the process environment. "darwin" and names
// beginning "win" give the macOS and Windows layouts; any other name the XDG
// layout. A leading "~" in the home or an environment value is expanded.
StorageDefaults default_storage_locations(std::optional<std::string_view> platform = {},
                                          std::optional<std::filesystem::path> home = {},
                                          const EnvironmentMap* environment = nullptr);

// The three defaults for the running system, read from the environment on
// each call (start-up fixes the environment before any thread runs).
std::filesystem::path DEFAULT_TESSARY_DATA_ROOT();
std::filesystem::path DEFAULT_TRANSIENT_ROOT();
std::filesystem::path DEFAULT_LOCATION_POINTER();

// The pointer's members whose values are non-blank text, "~" expanded (not
// resolved). A missing pointer, or one that is not a regular file, gives the
// empty mapping; a symbolic link fails with ValueError "Storage location
// pointer cannot be a symbolic link"; a parse failure propagates; a document
// that is not an object fails with "Storage location pointer must contain an
// object".
StorageLocations read_storage_locations(std::optional<std::filesystem::path> pointer = {});

// Writes the location-key members of `locations` (expanded, absolute, links
// resolved) atomically, ASCII-only JSON indented by 2 with sorted members and
// a trailing line feed, mode 0600, and returns the pointer path. Missing
// folders on the way are created 0700; existing ones keep their mode.
std::filesystem::path write_storage_locations(const StorageLocations& locations,
                                              std::optional<std::filesystem::path> pointer = {});

// Creates the model folder (0700) with its "huggingface/hub" and "torch"
// subfolders and sets KIV_MODEL_CACHE, HF_HOME, HF_HUB_CACHE and TORCH_HOME
// where they are not present at all (an empty value stays). Returns the model
// folder. A model root that exists and is not a folder, or is a link, fails
// with ValueError "Kiv model cache must be a regular folder". The first form
// changes the process environment (setenv): call it from `main` before any
// thread starts.
std::filesystem::path configure_model_cache_environment(const std::filesystem::path& model_root);
std::filesystem::path configure_model_cache_environment(const std::filesystem::path& model_root,
                                                        EnvironmentMap& environment);

// The storage-root check: "~" expanded; a link fails "<label> cannot be a
// symbolic link"; made absolute with links resolved; the resource root fails
// "<label> cannot be the Tessary project folder"; an existing non-folder fails
// "<label> must be a regular folder". Returns the resolved path.
std::filesystem::path check_storage_root(const std::filesystem::path& path, std::string_view label);

// ---- the profile layout ----------------------------------------------------

struct TessaryPaths {
  std::filesystem::path root;
  std::filesystem::path library_root;
  std::filesystem::path transient_root;
  std::filesystem::path cache;
  std::filesystem::path node_cache;
  std::filesystem::path images;
  std::filesystem::path graphs;
  std::filesystem::path uploads;
  std::filesystem::path work;
  std::filesystem::path previews;
  std::filesystem::path models;
  std::filesystem::path plugins;
  std::filesystem::path legacy_imports;
  std::filesystem::path config;
  std::filesystem::path presets;
  std::filesystem::path asset_index;
  std::filesystem::path linked_sources;
  std::filesystem::path export_provenance;
  std::filesystem::path workspace_recovery;
  std::filesystem::path spending;
  std::filesystem::path portable_assets;
  std::optional<std::filesystem::path> shared_image_cache;
  std::optional<std::filesystem::path> legacy_profile_image_cache;

  // Builds, checks and creates the layout. With `root` the profile is
  // isolated (its own root, no pointer read); otherwise the pointer
  // (`locations_file`, else DEFAULT_LOCATION_POINTER()) or the defaults give
  // the roots. `use_canonical_library` (isolated only) shares the default
  // profile's workflow library and image cache. `resources` replaces the
  // running program's resource layout (tests, tools). Failures are ValueError
  // with the user-facing message; system errors propagate.
  static TessaryPaths create(std::optional<std::filesystem::path> root = {},
                             std::optional<std::filesystem::path> transient_root = {},
                             std::optional<std::filesystem::path> locations_file = {},
                             bool use_canonical_library = false, std::optional<ResourceLayout> resources = {});

  // The pixel stores image handles may be read back from, resolved: images,
  // portable_assets, then shared_image_cache and legacy_profile_image_cache
  // when present.
  std::vector<std::filesystem::path> image_result_roots() const;
};

// ---- relocation ------------------------------------------------------------

struct RelocationResult {
  std::string location;
  std::filesystem::path path;
  std::int64_t copied_files = 0;
  bool restart_required = false;

  // {"location", "path", "copied_files", "restart_required"}
  core::Json to_json() const;
};

// Moves one storage root ("tessary_data" or "transient", trimmed; else
// ValueError "Unknown storage location") into a folder named "Tessary Data" or
// "Temporary Previews and Cache" inside `target` (or to the running root
// itself when `target` is that root), copies the whole data root there when
// the data root moves (lock and temporary files, and transient folders kept
// inside the data root, left out), and rewrites the pointer. Refusals are
// ValueError, a failed verification RuntimeError; on any failure the pointer
// is unchanged and files already copied stay, so a repeat goes on from there.
RelocationResult relocate_storage_location(const TessaryPaths& paths, std::string_view location_key,
                                           const std::filesystem::path& target,
                                           std::optional<std::filesystem::path> pointer = {});

// The verified copy of one entry (file or folder tree) of the data root to
// `destination`: returns the number of files copied; identical files already
// there are skipped uncounted, differing ones refused. Lock files ("*.lock")
// and hidden temporary files (".*.tmp", ".*.part") are not copied, nor
// anything inside `skip` (resolved paths).
std::int64_t copy_verified_entry(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const std::vector<std::filesystem::path>& skip = {});

// Where the verified copy builds `destination` before renaming it into place;
// a copy interrupted part-way leaves at most this file behind, and the next
// attempt starts it over.
std::filesystem::path verified_copy_temporary_path(const std::filesystem::path& destination);

// True for names the data-root copy leaves out: lock files and hidden
// temporary files of atomic writes.
bool is_lock_or_temporary_name(std::string_view name);

}  // namespace tessary::storage
