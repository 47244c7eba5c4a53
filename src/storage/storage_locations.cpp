#include "storage/storage_locations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "storage/cache_store.hpp"

#ifndef TESSARY_SOURCE_DIR
#define TESSARY_SOURCE_DIR ""
#endif

namespace tessary::storage {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t CHUNK_BYTES = 1u << 20;
// The pointer holds two paths; anything far larger is not a pointer.
constexpr std::size_t MAX_POINTER_BYTES = 1u << 20;
constexpr std::string_view OVERLAP_MESSAGE = "Tessary Data and Temporary Previews and Cache cannot contain each other";

struct Stat {
  bool exists = false;
  struct stat info {};
  bool is_link() const { return exists && S_ISLNK(info.st_mode); }
  bool is_dir() const { return exists && S_ISDIR(info.st_mode); }
  bool is_regular() const { return exists && S_ISREG(info.st_mode); }
};

// lstat(2); a missing entry is no failure.
Stat lstat_entry(const fs::path& path) {
  Stat out;
  if (::lstat(path.c_str(), &out.info) == 0) {
    out.exists = true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    raise_os_error(errno, fmt::format("stat {}", path.string()));
  }
  return out;
}

bool is_directory_following(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string environment_value(const EnvironmentMap* environment, const std::string& name, bool& present) {
  if (environment != nullptr) {
    const auto found = environment->find(name);
    present = found != environment->end();
    return present ? found->second : std::string();
  }
  const char* value = std::getenv(name.c_str());
  present = value != nullptr;
  return present ? std::string(value) : std::string();
}

// The variable's value when set and non-empty, "~" expanded against `home`.
std::optional<fs::path> environment_folder(const EnvironmentMap* environment, const std::string& name,
                                           const fs::path& home) {
  bool present = false;
  const std::string value = environment_value(environment, name, present);
  if (value.empty()) return std::nullopt;
  fs::path folder = core::expand_user(fs::path(value), home);
  // The XDG base directories must be absolute; a relative one counts as unset
  // rather than naming a folder below whatever the working folder is.
  if (name.rfind("XDG_", 0) == 0 && !folder.is_absolute()) return std::nullopt;
  return folder;
}

fs::path check_storage_root_against(const fs::path& path, std::string_view label, const fs::path& project_root) {
  const fs::path expanded = core::expand_user(path);
  if (core::is_symlink_entry(expanded)) throw ValueError(fmt::format("{} cannot be a symbolic link", label));
  const fs::path resolved = core::resolve_path(expanded);
  if (resolved == core::resolve_path(project_root)) {
    throw ValueError(fmt::format("{} cannot be the Kiv project folder", label));
  }
  const Stat entry = lstat_entry(resolved);
  if (entry.exists && !entry.is_dir()) throw ValueError(fmt::format("{} must be a regular folder", label));
  return resolved;
}

// A derived folder of the profile: refused when it is a link or not a folder,
// else created with its parents and made owner-only.
void prepare_profile_folder(const fs::path& folder) {
  const Stat entry = lstat_entry(folder);
  if (entry.exists && (entry.is_link() || !entry.is_dir())) {
    throw ValueError("Kiv data folders cannot be symbolic links");
  }
  core::create_private_directories(folder);
}

// The packaged plug-in folder belongs to the installation, which may be
// read-only: it is only checked, never created or chmod-ed.
void check_packaged_plugins(const fs::path& unresolved, const ResourceLayout& resources) {
  const Stat entry = lstat_entry(unresolved);
  if (entry.exists && (entry.is_link() || !entry.is_dir())) {
    throw ValueError("Kiv data folders cannot be symbolic links");
  }
  if (!entry.exists && resources.packaged) throw ValueError("Kiv packaged plug-in folder is missing");
}

std::string location_text(const StorageLocations& locations, std::string_view key) {
  const auto found = locations.find(std::string(key));
  return found == locations.end() ? std::string() : found->second.string();
}

// ---- verified copy --------------------------------------------------------

// Removes a file on scope exit unless disarmed.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (armed_) core::remove_file_quietly(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

bool is_skipped(const fs::path& path, const std::vector<fs::path>& skip) {
  return std::find(skip.begin(), skip.end(), path) != skip.end();
}

std::int64_t copy_verified_file(const fs::path& source, const fs::path& destination) {
  if (!lstat_entry(source).is_regular()) {
    throw ValueError(fmt::format("Kiv data contains an unsafe file: {}", source.string()));
  }
  core::create_missing_directories(destination.parent_path());
  const Stat existing = lstat_entry(destination);
  if (existing.exists) {
    if (!existing.is_regular()) {
      throw ValueError(fmt::format("Storage destination conflicts with: {}", destination.string()));
    }
    const core::FileDigest have = core::digest_file(destination);
    const core::FileDigest want = core::digest_file(source);
    if (have.size == want.size && have.sha256 == want.sha256) return 0;
    throw ValueError(fmt::format("Storage destination already contains different data: {}", destination.string()));
  }

  core::UniqueFd in = core::open_file(source, O_RDONLY | O_NOFOLLOW);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) raise_os_error(errno, fmt::format("stat {}", source.string()));
  if (!S_ISREG(info.st_mode)) {
    throw ValueError(fmt::format("Kiv data contains an unsafe file: {}", source.string()));
  }

  // A fixed temporary name: a copy interrupted earlier left at most this file,
  // which is started over.
  const fs::path temporary = verified_copy_temporary_path(destination);
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    raise_os_error(errno, fmt::format("remove {}", temporary.string()));
  }
  core::UniqueFd out = core::open_file(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  RemoveOnExit cleanup(temporary);

  core::Sha256 hash;
  std::uint64_t copied = 0;
  std::vector<char> buffer(CHUNK_BYTES);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, fmt::format("read {}", source.string()));
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    core::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got));
    copied += static_cast<std::uint64_t>(got);
  }
  core::fsync_descriptor(out.get());

  const std::string source_digest = hash.hex_digest();
  const core::FileDigest written = core::digest_descriptor(out.get(), temporary.string());
  if (copied != static_cast<std::uint64_t>(info.st_size) || written.size != copied || written.sha256 != source_digest) {
    throw RuntimeError(fmt::format("Copied Kiv data did not verify: {}", source.filename().string()));
  }

  if (::fchmod(out.get(), info.st_mode & 07777) != 0) raise_os_error(errno, "chmod " + temporary.string());
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(out.get(), times) != 0) raise_os_error(errno, "set times of " + temporary.string());
  out.close();

  if (!core::rename_no_replace(temporary, destination)) {
    throw ValueError(fmt::format("Storage destination conflicts with: {}", destination.string()));
  }
  cleanup.disarm();
  return 1;
}

// A destination folder of the copy: created 0700 when missing.
void prepare_destination_folder(const fs::path& folder, bool nested) {
  const Stat entry = lstat_entry(folder);
  if (entry.is_link()) {
    throw ValueError(nested ? fmt::format("Storage destination contains a symbolic link: {}", folder.string())
                            : fmt::format("Storage destination conflicts with: {}", folder.string()));
  }
  if (entry.exists && !entry.is_dir()) {
    throw ValueError(fmt::format("Storage destination conflicts with: {}", folder.string()));
  }
  if (!entry.exists) core::create_missing_directories(folder);
}

std::vector<std::string> sorted_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) raise_os_error(errno, fmt::format("list {}", folder.string()));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) raise_os_error(errno, fmt::format("list {}", folder.string()));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Copies a folder tree top-down: a folder's files first, then its subfolders.
std::int64_t copy_verified_tree(const fs::path& source, const fs::path& destination,
                                const std::vector<fs::path>& skip) {
  std::int64_t count = 0;
  std::vector<std::string> folders;
  for (const std::string& name : sorted_names(source)) {
    const fs::path child = source / name;
    const Stat entry = lstat_entry(child);
    if (!entry.exists) continue;  // gone since listing
    if (entry.is_link()) {
      if (is_directory_following(child)) {
        throw ValueError(fmt::format("Kiv data contains a symbolic link: {}", child.string()));
      }
      throw ValueError(fmt::format("Kiv data contains an unsafe file: {}", child.string()));
    }
    if (entry.is_dir()) {
      if (!is_skipped(child, skip)) folders.push_back(name);
      continue;
    }
    if (entry.is_regular() && is_lock_or_temporary_name(name)) continue;
    count += copy_verified_file(child, destination / name);
  }
  core::sync_directory_if_supported(destination);
  for (const std::string& name : folders) {
    const fs::path target = destination / name;
    prepare_destination_folder(target, /*nested=*/true);
    count += copy_verified_tree(source / name, target, skip);
  }
  return count;
}

}  // namespace

// ---- resources -------------------------------------------------------------

ResourceLayout locate_resources(const fs::path& executable, const fs::path& source_dir) {
  const fs::path folder = executable.parent_path();
  const fs::path installed = folder.parent_path() / "share" / "tessary";
  if (is_directory_following(installed)) return {core::resolve_path(installed), true};
  if (!source_dir.empty()) return {core::resolve_path(source_dir), false};
  return {folder, false};
}

const ResourceLayout& running_resources() {
  static const ResourceLayout layout = [] {
    fs::path executable;
    try {
      executable = core::resolve_existing_path("/proc/self/exe");
    } catch (const Error&) {
      executable = fs::current_path() / "tessary";
    }
    return locate_resources(executable, fs::path(TESSARY_SOURCE_DIR));
  }();
  return layout;
}

const fs::path& PROJECT_ROOT() { return running_resources().root; }

bool is_packaged_app() { return running_resources().packaged; }

fs::path resource_root() { return running_resources().root; }

// ---- defaults and the pointer ---------------------------------------------

StorageDefaults default_storage_locations(std::optional<std::string_view> platform, std::optional<fs::path> home,
                                          const EnvironmentMap* environment) {
  const std::string system(platform ? *platform : core::running_platform());
  fs::path user_home = home ? *home : core::home_directory();
  user_home = core::expand_user(user_home);
  fs::path support;
  fs::path cache;
  if (system == "darwin") {
    support = user_home / "Library" / "Application Support" / "Kiv";
    cache = user_home / "Library" / "Caches" / "Kiv";
  } else if (system.rfind("win", 0) == 0) {
    const auto local = environment_folder(environment, "LOCALAPPDATA", user_home);
    support = (local ? *local : user_home / "AppData" / "Local") / "Kiv";
    cache = support / "Cache";
  } else {
    const auto data = environment_folder(environment, "XDG_DATA_HOME", user_home);
    const auto caches = environment_folder(environment, "XDG_CACHE_HOME", user_home);
    support = (data ? *data : user_home / ".local" / "share") / "Kiv";
    cache = (caches ? *caches : user_home / ".cache") / "Kiv";
  }
  return {support / TESSARY_DATA_LABEL, cache, support / "locations.json"};
}

fs::path DEFAULT_TESSARY_DATA_ROOT() { return default_storage_locations().tessary_data_root; }
fs::path DEFAULT_TRANSIENT_ROOT() { return default_storage_locations().transient_root; }
fs::path DEFAULT_LOCATION_POINTER() { return default_storage_locations().location_pointer; }

StorageLocations read_storage_locations(std::optional<fs::path> pointer) {
  const fs::path path = core::expand_user(pointer ? *pointer : DEFAULT_LOCATION_POINTER());
  const Stat entry = lstat_entry(path);
  if (entry.is_link()) throw ValueError("Storage location pointer cannot be a symbolic link");
  if (!entry.is_regular()) return {};
  const Json document = core::parse_json(core::read_file(path, core::Links::refuse, MAX_POINTER_BYTES));
  if (!document.is_object()) throw ValueError("Storage location pointer must contain an object");
  StorageLocations out;
  for (std::string_view key : STORAGE_LOCATION_KEYS) {
    const auto found = document.find(std::string(key));
    if (found == document.end() || !found->is_string()) continue;
    const std::string& text = found->get_ref<const std::string&>();
    if (core::strip_text(text).empty()) continue;
    out[std::string(key)] = core::expand_user(fs::path(text));
  }
  return out;
}

fs::path write_storage_locations(const StorageLocations& locations, std::optional<fs::path> pointer) {
  const fs::path path = core::expand_user(pointer ? *pointer : DEFAULT_LOCATION_POINTER());
  if (core::is_symlink_entry(path)) throw ValueError("Storage location pointer cannot be a symbolic link");
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (core::is_symlink_entry(folder)) throw ValueError("Storage location pointer folder cannot be a symbolic link");
  core::create_missing_directories(folder);
  if (core::is_symlink_entry(folder)) throw ValueError("Storage location pointer folder cannot be a symbolic link");

  Json body = Json::object();  // the keys are listed in sorted order
  for (std::string_view key : STORAGE_LOCATION_KEYS) {
    const auto found = locations.find(std::string(key));
    if (found == locations.end()) continue;
    body[std::string(key)] = core::resolve_path(core::expand_user(found->second)).string();
  }
  core::AtomicWriteOptions options;
  options.temp_prefix = ".locations.";
  options.temp_suffix = ".tmp";
  options.sync_directory = false;
  core::write_file_atomic(
      path, core::to_indented_json(body, {.escaping = core::JsonEscaping::ascii, .trailing_newline = true}), options);
  return path;
}

namespace {

struct ModelFolders {
  fs::path root;
  fs::path hub_home;
  fs::path hub_cache;
  fs::path tensor_home;
};

ModelFolders prepare_model_folders(const fs::path& model_root) {
  const fs::path expanded = core::expand_user(model_root);
  const fs::path resolved = core::resolve_path(expanded);
  const Stat entry = lstat_entry(resolved);
  if (core::is_symlink_entry(expanded) || (entry.exists && !entry.is_dir())) {
    throw ValueError("Kiv model cache must be a regular folder");
  }
  ModelFolders folders{resolved, resolved / "huggingface", resolved / "huggingface" / "hub", resolved / "torch"};
  core::create_private_directories(folders.root);
  core::create_missing_directories(folders.hub_cache);
  core::create_missing_directories(folders.tensor_home);
  return folders;
}

std::vector<std::pair<std::string, std::string>> model_variables(const ModelFolders& folders) {
  return {{std::string(MODEL_CACHE_VARIABLE), folders.root.string()},
          {std::string(MODEL_HUB_HOME_VARIABLE), folders.hub_home.string()},
          {std::string(MODEL_HUB_CACHE_VARIABLE), folders.hub_cache.string()},
          {std::string(TENSOR_LIBRARY_HOME_VARIABLE), folders.tensor_home.string()}};
}

}  // namespace

fs::path configure_model_cache_environment(const fs::path& model_root, EnvironmentMap& environment) {
  const ModelFolders folders = prepare_model_folders(model_root);
  for (auto& [name, value] : model_variables(folders)) environment.emplace(name, value);  // keeps present ones
  return folders.root;
}

fs::path configure_model_cache_environment(const fs::path& model_root) {
  const ModelFolders folders = prepare_model_folders(model_root);
  for (const auto& [name, value] : model_variables(folders)) {
    // overwrite = 0: a variable that is present, even empty, stays.
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) raise_os_error(errno, "setenv " + name);
  }
  return folders.root;
}

fs::path check_storage_root(const fs::path& path, std::string_view label) {
  return check_storage_root_against(path, label, PROJECT_ROOT());
}

// ---- the profile layout ----------------------------------------------------

TessaryPaths TessaryPaths::create(std::optional<fs::path> root, std::optional<fs::path> transient_root,
                                  std::optional<fs::path> locations_file, bool use_canonical_library,
                                  std::optional<ResourceLayout> resources) {
  const ResourceLayout layout = resources ? *resources : running_resources();
  const bool isolated = root.has_value();
  if (use_canonical_library && !isolated) throw ValueError("A shared canonical Library requires an isolated profile");
  auto check = [&](const fs::path& path, std::string_view label) {
    return check_storage_root_against(path, label, layout.root);
  };
  auto pointer = [&] { return read_storage_locations(locations_file ? *locations_file : DEFAULT_LOCATION_POINTER()); };
  auto from_pointer = [](const StorageLocations& pointed, std::string_view key, fs::path fallback) {
    const auto found = pointed.find(std::string(key));
    return found != pointed.end() ? found->second : fallback;
  };

  const StorageLocations pointed = isolated ? StorageLocations{} : pointer();
  const fs::path data_root =
      check(isolated ? *root : from_pointer(pointed, "tessary_data", DEFAULT_TESSARY_DATA_ROOT()), "Kiv data location");

  fs::path library_root = data_root;
  std::optional<StorageLocations> shared_pointer;
  if (use_canonical_library) {
    shared_pointer = pointer();
    library_root = check(from_pointer(*shared_pointer, "tessary_data", DEFAULT_TESSARY_DATA_ROOT()),
                         "Canonical workflow Library location");
    if (library_root == data_root) {
      throw ValueError("The canonical workflow Library must be separate from the isolated profile");
    }
  }

  fs::path transient;
  if (transient_root) {
    transient = *transient_root;
  } else if (isolated) {
    transient = data_root;
  } else {
    transient = from_pointer(pointed, "transient", DEFAULT_TRANSIENT_ROOT());
  }
  transient = check(transient, "Kiv cache location");
  if ((!isolated || transient_root) && core::paths_overlap(data_root, transient)) {
    throw ValueError(std::string(OVERLAP_MESSAGE));
  }

  core::create_private_directories(data_root);
  core::create_private_directories(transient);

  TessaryPaths paths;
  paths.root = data_root;
  paths.library_root = library_root;
  paths.transient_root = transient;
  paths.cache = transient / "cache";
  paths.node_cache = paths.cache / "nodes";
  paths.images = paths.cache / "images";
  paths.graphs = library_root / "graphs";
  paths.uploads = isolated ? data_root / "uploads" : data_root / "Legacy Imports";
  paths.work = transient / "work";
  paths.previews = paths.cache / "previews";
  paths.models = transient / "models";
  const fs::path packaged_plugins = layout.root / "external_plugins";
  paths.plugins =
      isolated ? data_root / "plugins" : (layout.packaged ? core::resolve_path(packaged_plugins) : packaged_plugins);
  paths.legacy_imports = paths.uploads;
  paths.config = data_root / "config.json";
  paths.presets = data_root / "presets.json";
  paths.asset_index = data_root / "asset-index.json";
  paths.linked_sources = data_root / "linked-sources.json";
  paths.export_provenance = data_root / "export-provenance.json";
  paths.workspace_recovery = data_root / "workspace-recovery";
  paths.spending = data_root / "spending";
  paths.portable_assets = library_root / "Portable Assets";
  if (use_canonical_library) {
    const fs::path shared_transient =
        check(from_pointer(*shared_pointer, "transient", DEFAULT_TRANSIENT_ROOT()), "Canonical image cache location");
    paths.images = shared_transient / "cache" / "images";
    paths.shared_image_cache = core::resolve_path(paths.images);
    paths.legacy_profile_image_cache = transient / "cache" / "images";
  }

  for (const fs::path* folder : {&paths.cache, &paths.node_cache, &paths.images, &paths.graphs, &paths.portable_assets,
                                 &paths.uploads, &paths.work, &paths.previews, &paths.models}) {
    prepare_profile_folder(*folder);
  }
  if (isolated) {
    prepare_profile_folder(paths.plugins);
  } else {
    check_packaged_plugins(packaged_plugins, layout);
  }
  prepare_profile_folder(paths.legacy_imports);

  // The shared lock once: the store's lock file exists afterwards, and a
  // purge running on it from another process is waited for.
  const storage::CacheStore uploads(paths.uploads);
  storage::CacheStore::ReadLease lease = uploads.read_lease();
  lease.release();
  return paths;
}

std::vector<fs::path> TessaryPaths::image_result_roots() const {
  std::vector<fs::path> roots = {core::resolve_path(images), core::resolve_path(portable_assets)};
  if (shared_image_cache) roots.push_back(core::resolve_path(*shared_image_cache));
  if (legacy_profile_image_cache) roots.push_back(core::resolve_path(*legacy_profile_image_cache));
  return roots;
}

// ---- relocation ------------------------------------------------------------

Json RelocationResult::to_json() const {
  Json out = Json::object();
  out["location"] = location;
  out["path"] = path.string();
  out["copied_files"] = copied_files;
  out["restart_required"] = restart_required;
  return out;
}

bool is_lock_or_temporary_name(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends_with(".lock")) return true;
  return name.size() > 1 && name.front() == '.' && (ends_with(".tmp") || ends_with(".part"));
}

fs::path verified_copy_temporary_path(const fs::path& destination) {
  // Derived from the name, so a repeated copy finds its own leftover, and
  // short whatever the name's length.
  const std::string tag = core::sha256_hex(destination.filename().string()).substr(0, 32);
  return destination.parent_path() / fmt::format(".kiv-copy-{}.tmp", tag);
}

std::int64_t copy_verified_entry(const fs::path& source, const fs::path& destination,
                                 const std::vector<fs::path>& skip) {
  const Stat entry = lstat_entry(source);
  if (!entry.exists) return 0;
  if (entry.is_link()) throw ValueError(fmt::format("Kiv data contains a symbolic link: {}", source.string()));
  if (entry.is_regular()) {
    const std::int64_t count = copy_verified_file(source, destination);
    core::sync_directory_if_supported(destination.parent_path());
    return count;
  }
  if (!entry.is_dir()) throw ValueError(fmt::format("Kiv data entry is unavailable: {}", source.string()));
  if (is_skipped(source, skip)) return 0;
  prepare_destination_folder(destination, /*nested=*/false);
  return copy_verified_tree(source, destination, skip);
}

RelocationResult relocate_storage_location(const TessaryPaths& paths, std::string_view location_key,
                                           const fs::path& target, std::optional<fs::path> pointer) {
  const std::string key = core::strip_text(location_key);
  if (key != STORAGE_LOCATION_KEYS[0] && key != STORAGE_LOCATION_KEYS[1]) {
    throw ValueError("Unknown storage location");
  }
  const bool moving_data = key == STORAGE_LOCATION_KEYS[0];
  const std::string_view label = moving_data ? TESSARY_DATA_LABEL : TRANSIENT_LABEL;
  const fs::path running = core::resolve_path(moving_data ? paths.root : paths.transient_root);
  const fs::path other = core::resolve_path(moving_data ? paths.transient_root : paths.root);

  // The picked folder only hosts the named root folder; picking the running
  // root itself keeps it where it is.
  const fs::path picked = check_storage_root(target, label);
  const fs::path destination = picked == running ? running : check_storage_root(picked / label, label);

  if (core::paths_overlap(destination, other)) throw ValueError(std::string(OVERLAP_MESSAGE));
  // Copying the data root into a folder inside itself (or around itself)
  // would copy the copy.
  if (moving_data && destination != running && core::paths_overlap(destination, running)) {
    throw ValueError("The new Tessary Data folder cannot contain or lie inside the current one");
  }
  // Compared resolved, but read and written by its own name, so that a pointer
  // that is a symbolic link is still refused.
  const fs::path pointer_path = core::expand_user(pointer ? *pointer : DEFAULT_LOCATION_POINTER());
  const fs::path pointer_resolved = core::resolve_path(pointer_path);
  if (core::is_path_within(pointer_resolved, destination) ||
      core::is_path_within(pointer_resolved, core::resolve_path(paths.root)) ||
      core::is_path_within(pointer_resolved, core::resolve_path(paths.transient_root))) {
    throw ValueError("Storage location pointer must stay outside both storage roots");
  }

  // Missing folders up to the picked one are made 0700; an existing picked
  // folder keeps its mode. Only the named root folder is made owner-only.
  core::create_missing_directories(destination);
  core::restrict_directory_to_owner(destination);

  std::int64_t copied = 0;
  if (moving_data && destination != running) {
    // Transient folders kept inside the data root (an isolated profile) are
    // disposable and stay behind.
    std::vector<fs::path> skip;
    for (const fs::path* folder : {&paths.transient_root, &paths.cache, &paths.work, &paths.models}) {
      const fs::path resolved = core::resolve_path(*folder);
      if (core::is_path_strictly_within(resolved, running)) skip.push_back(resolved);
    }
    for (const std::string& name : sorted_names(running)) {
      const fs::path source = running / name;
      const Stat entry = lstat_entry(source);
      if (entry.is_regular() && is_lock_or_temporary_name(name)) continue;
      copied += copy_verified_entry(source, destination / name, skip);
    }
  }

  StorageLocations locations = read_storage_locations(pointer_path);
  if (location_text(locations, STORAGE_LOCATION_KEYS[0]).empty()) locations["tessary_data"] = paths.root;
  if (location_text(locations, STORAGE_LOCATION_KEYS[1]).empty()) locations["transient"] = paths.transient_root;
  locations[key] = destination;
  write_storage_locations(locations, pointer_path);

  return {key, destination, copied, destination != running};
}

}  // namespace tessary::storage
