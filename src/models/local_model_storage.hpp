// local_model_storage.hpp — the downloaded model repositories the user can
// see and remove to reclaim disk space.
//
// The model hub cache (`<models root>/huggingface/hub`) keeps repository
// `<org>/<name>` in a folder `models--<org>--<name>`; its files may be links
// to blobs it shares with other snapshots. `downloaded_models` lists every
// repository folder with the bytes and files it holds (each file once, links
// never followed) and the features that use it; `remove_downloaded_model`
// deletes one repository folder and answers the bytes it held.
//
// Both walk a folder with one descriptor open at a time, whatever its depth:
// each folder is opened relative to its parent without following links, and
// the walk climbs back through ".." only after checking it reaches the very
// folder it came from, so a tree of any depth costs neither descriptors nor
// stack, and a link or a moved folder never leads the removal outside the
// repository.
//
// No state; the caller serialises a removal with every other storage sweep
// and refuses it while a job runs. Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessary::models {

// A refused removal (an invalid id, a folder outside storage, a missing
// repository); nothing was changed.
TESSARY_ERROR_KIND(LocalModelStorageError, ValueError);

// One repository of the hub cache.
struct DownloadedModel {
  std::string repo_id;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::vector<std::string> used_by;
};

// The features that use one repository.
struct ModelAssociation {
  std::string_view repo_id;
  std::vector<std::string_view> used_by;
};
// Every repository the application knows by name; any other is used by an
// "External Plugin".
const std::vector<ModelAssociation>& MODEL_ASSOCIATIONS();
inline constexpr std::string_view EXTERNAL_PLUGIN_LABEL = "External Plugin";

// `<models root>/huggingface/hub`.
std::filesystem::path hub_cache_folder(const std::filesystem::path& models_root);

// The repository id a hub cache folder name stands for: "models--a--b" is
// "a/b"; nothing for any other name (another prefix, an empty part, fewer
// than two parts).
std::optional<std::string> repository_id_of_folder(std::string_view folder_name);

// The repositories of the hub cache, largest first, then by id; empty when
// the hub cache is not a folder. Unreadable entries are skipped.
std::vector<DownloadedModel> downloaded_models(const std::filesystem::path& models_root);

// Removes the repository's folder and answers the bytes it held.
// LocalModelStorageError "Downloaded model repository is invalid" (the id,
// trimmed, is not one "/" between two parts, neither "." nor ".."), "...
// is outside Kiv storage" (the folder is a link or not inside the hub
// cache) or "... was not found"; an operating-system failure while deleting
// propagates as OSError and may leave part of the folder.
std::uint64_t remove_downloaded_model(const std::filesystem::path& models_root, std::string_view repo_id);

}  // namespace tessary::models
