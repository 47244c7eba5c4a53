#include "models/local_model_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INVALID = "Downloaded model repository is invalid";
constexpr std::string_view OUTSIDE = "Downloaded model repository is outside Kiv storage";
constexpr std::string_view NOT_FOUND = "Downloaded model repository was not found";

[[noreturn]] void raise_errno(const std::string& what, int error_number) { raise_os_error(error_number, what); }

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

enum class WalkMode {
  measure,  // count regular files once each; skip what cannot be read
  remove,   // delete everything below the folder; any failure raises
};

// One folder on the way down: its identity, so the climb back through ".."
// can be checked, and the subfolders still to visit.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // its name in the folder above
  std::vector<std::string> pending;
};

// The names in the folder open as `fd`, read straight from the descriptor
// (no second descriptor, no stream to allocate); the descriptor is left at
// the folder's end.
std::vector<std::string> entry_names(int fd, WalkMode mode) {
  std::vector<std::string> names;
  alignas(8) char buffer[32768];
  if (::lseek(fd, 0, SEEK_SET) != 0 && mode == WalkMode::remove) raise_errno("Could not list a model folder", errno);
  while (true) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (mode == WalkMode::remove) raise_errno("Could not list a model folder", errno);
      return names;
    }
    if (got == 0) return names;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
}

// Reads one folder: counts (and in removal deletes) what is not a folder,
// and answers the subfolders to visit.
std::vector<std::string> visit_folder(int fd, WalkMode mode, std::set<std::pair<dev_t, ino_t>>& seen, Totals& totals) {
  std::vector<std::string> folders;
  for (const auto& name : entry_names(fd, mode)) {
    struct stat status {};
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (mode == WalkMode::remove && errno != ENOENT) raise_errno("Could not read a model file", errno);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      folders.push_back(name);
      continue;
    }
    if (S_ISREG(status.st_mode) &&
        seen.emplace(core::file_version(status).device, core::file_version(status).inode).second) {
      totals.bytes += static_cast<std::uint64_t>(status.st_size);
      totals.files += 1;
    }
    if (mode == WalkMode::remove && ::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      raise_errno("Could not remove a model file", errno);
    }
  }
  return folders;
}

// Walks everything below the folder open as `root` (taken over) with one
// descriptor at a time; see the header.
Totals walk_folder(core::UniqueFd root, WalkMode mode) {
  Totals totals;
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat status {};
  if (::fstat(root.get(), &status) != 0) raise_errno("Could not read a model folder", errno);
  std::vector<Level> stack;
  stack.push_back({core::file_version(status).device,
                   core::file_version(status).inode,
                   {},
                   visit_folder(root.get(), mode, seen, totals)});
  core::UniqueFd current = std::move(root);
  while (true) {
    Level& top = stack.back();
    if (!top.pending.empty()) {
      const std::string name = std::move(top.pending.back());
      top.pending.pop_back();
      const int child = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (mode == WalkMode::measure || errno == ENOENT) continue;
        raise_errno("Could not open a model folder", errno);
      }
      core::UniqueFd child_fd(child);
      if (::fstat(child, &status) != 0) raise_errno("Could not read a model folder", errno);
      current = std::move(child_fd);
      stack.push_back({core::file_version(status).device, core::file_version(status).inode, name, {}});
      stack.back().pending = visit_folder(current.get(), mode, seen, totals);
      continue;
    }
    if (stack.size() == 1) break;
    const int parent = ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) raise_errno("Could not climb back in a model folder", errno);
    core::UniqueFd parent_fd(parent);
    const Level& above = stack[stack.size() - 2];
    if (::fstat(parent, &status) != 0 ||
        !core::file_version(status).same_file({.device = above.device, .inode = above.inode})) {
      throw OSError("A model folder was moved while it was walked");
    }
    const std::string name = std::move(top.name);
    stack.pop_back();
    current = std::move(parent_fd);
    if (mode == WalkMode::remove && ::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      raise_errno("Could not remove a model folder", errno);
    }
  }
  return totals;
}

core::UniqueFd open_folder_at(int parent, const std::string& name) {
  return core::UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> used_by_of(std::string_view repo_id) {
  for (const auto& association : MODEL_ASSOCIATIONS()) {
    if (association.repo_id == repo_id) return {association.used_by.begin(), association.used_by.end()};
  }
  return {std::string(EXTERNAL_PLUGIN_LABEL)};
}

}  // namespace

const std::vector<ModelAssociation>& MODEL_ASSOCIATIONS() {
  static const std::vector<ModelAssociation> table = {
      {"stabilityai/stable-diffusion-xl-base-1.0", {"Retired local model"}},
      {"xinsir/controlnet-union-sdxl-1.0", {"Retired local model"}},
      {"xinsir/controlnet-tile-sdxl-1.0", {"Retired local model"}},
      {"mlx-community/whisper-large-v3-turbo", {"Prompt Dictation", "Video Transcription"}},
      {"depth-anything/Depth-Anything-V2-Large-hf", {"Depth Anything"}},
      {"depth-anything/Depth-Anything-V2-Base-hf", {"Depth Anything"}},
      {"depth-anything/Depth-Anything-V2-Small-hf", {"Depth Anything"}},
      {"ZhengPeng7/BiRefNet_HR", {"Alpha Convert", "Background Removal"}},
      {"ZhengPeng7/BiRefNet", {"Alpha Convert", "Background Removal"}},
      {"ZhengPeng7/BiRefNet_lite", {"Alpha Convert", "Background Removal"}},
      {"yzd-v/DWPose", {"Pose Extractor"}},
      {"lllyasviel/Annotators", {"Pose Extractor"}},
      // The face detector, fetched into the same cache when not packaged.
      {"opencv/opencv_zoo", {"Face Detection"}},
  };
  return table;
}

fs::path hub_cache_folder(const fs::path& models_root) { return models_root / "huggingface" / "hub"; }

std::optional<std::string> repository_id_of_folder(std::string_view folder_name) {
  constexpr std::string_view prefix = "models--";
  if (!folder_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = folder_name.substr(prefix.size());
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = rest.find("--");
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 2);
  }
  if (parts.size() < 2) return std::nullopt;
  std::string id;
  for (const auto& part : parts) {
    if (part.empty()) return std::nullopt;
    if (!id.empty()) id += '/';
    id += part;
  }
  return id;
}

std::vector<DownloadedModel> downloaded_models(const fs::path& models_root) {
  const fs::path hub = hub_cache_folder(models_root);
  const int hub_fd = ::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hub_fd < 0) return {};
  core::UniqueFd hub_folder(hub_fd);
  auto names = entry_names(hub_fd, WalkMode::measure);
  std::vector<std::pair<std::string, std::string>> ordered;  // (case-folded, name)
  for (auto& name : names) ordered.emplace_back(core::casefold(name), std::move(name));
  std::sort(ordered.begin(), ordered.end());
  std::vector<DownloadedModel> models;
  for (const auto& [folded, name] : ordered) {
    const auto repo_id = repository_id_of_folder(name);
    if (!repo_id) continue;
    core::UniqueFd folder = open_folder_at(hub_fd, name);  // links and non-folders fail here
    if (!folder) continue;
    const Totals totals = walk_folder(std::move(folder), WalkMode::measure);
    models.push_back({*repo_id, totals.bytes, totals.files, used_by_of(*repo_id)});
  }
  std::stable_sort(models.begin(), models.end(), [](const DownloadedModel& a, const DownloadedModel& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return a.repo_id < b.repo_id;
  });
  return models;
}

std::uint64_t remove_downloaded_model(const fs::path& models_root, std::string_view repo_id) {
  const std::string id = core::strip_text(repo_id);
  const auto slash = id.find('/');
  if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) {
    throw LocalModelStorageError(std::string(INVALID));
  }
  const std::string org = id.substr(0, slash), name = id.substr(slash + 1);
  for (const auto& part : {org, name}) {
    if (part.empty() || part == "." || part == "..") throw LocalModelStorageError(std::string(INVALID));
  }
  const fs::path hub = hub_cache_folder(models_root);
  const int hub_fd = ::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hub_fd < 0) throw LocalModelStorageError(std::string(NOT_FOUND));
  core::UniqueFd hub_folder(hub_fd);
  const std::string folder_name = "models--" + org + "--" + name;
  struct stat status {};
  if (::fstatat(hub_fd, folder_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    throw LocalModelStorageError(std::string(NOT_FOUND));
  }
  if (S_ISLNK(status.st_mode)) throw LocalModelStorageError(std::string(OUTSIDE));
  if (!S_ISDIR(status.st_mode)) throw LocalModelStorageError(std::string(NOT_FOUND));
  core::UniqueFd measured = open_folder_at(hub_fd, folder_name);
  if (!measured) {
    if (errno == ELOOP) throw LocalModelStorageError(std::string(OUTSIDE));
    throw LocalModelStorageError(std::string(NOT_FOUND));
  }
  // One walk measures and deletes: each file is counted as it goes.
  const Totals totals = walk_folder(std::move(measured), WalkMode::remove);
  if (::unlinkat(hub_fd, folder_name.c_str(), AT_REMOVEDIR) != 0)
    raise_errno("Could not remove the model folder", errno);
  return totals.bytes;
}

}  // namespace tessary::models
