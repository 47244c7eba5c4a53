// portable_package.hpp — writing a portable `.kiv` package: one workflow or
// the whole Library with every media file it uses.
//
// An export runs in four steps:
// 1. Projection: the export intent decides how much generation history
//    travels ("full_archive" all of it, "project" none, "handoff" the selected
//    generation of each node); the caller's workflows are never changed.
// 2. Discovery: the media paths of the workflows (and of the asset catalogue
//    and the extra paths) are resolved through the caller's resolver, which
//    approves them; media files that embed a workflow are opened in turn, and
//    the inputs their workflows name become assets too, or unavailable
//    records when they are gone.
// 3. References: a new package id; each asset "kiv-asset:<id>/<index>/<name>",
//    each unavailable input "kiv-unavailable:<id>/<index>/<name>"; media with
//    an embedded workflow are rewritten losslessly into a private work folder
//    with that workflow's export copy.
// 4. The archive: "graphs/<index>.json", "assets/<sha256><ext>" once per
//    content, "asset-catalog.json" for a Library, "manifest.json" last; every
//    media file is read once, hashed and deflated on the way, and a file that
//    changes meanwhile stops the export. Entries are kept within what the
//    reader accepts (2 GiB each, 8 GiB in all, 100,000 entries, 50 MiB JSON,
//    and entries above 10 MiB that would expand more than 200 times are
//    stored plain).
// `write_package` publishes by renaming a ".part" file in the target's folder;
// with a password the ZIP lies in an anonymous file of the work folder and only
// the sealed container reaches the ".part". Nothing is left behind on failure.
// `write_package_to` writes into a file its caller made and publishes itself
// (under a name it chooses), so no second temporary is made beside the first.
//
// Every refusal is a PortablePackageError (portable_package_format.hpp);
// the reference rules' ValueErrors, resolver and file-system errors pass
// through. Exports share nothing: any thread, concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "packages/portable_media_rewrite.hpp"
#include "packages/portable_package_format.hpp"

namespace tessary::packages {

// Largest package `build_package` makes in memory (256 MiB).
inline constexpr std::uint64_t MAX_IN_MEMORY_PACKAGE_BYTES = 268'435'456ULL;

// Maps media path texts to approved local files (or nothing), in order.
using MediaResolver =
    std::function<std::vector<std::optional<std::filesystem::path>>(const std::vector<std::string>& paths)>;

// The intent as text, trimmed and lower-cased; empty (or null) means
// "full_archive". PortablePackageError "Unknown Kiv export intent" otherwise.
std::string normalize_export_intent(const core::Json& value);

// False for "project", true for "full_archive", `requested` for "handoff".
bool include_compare_for_intent(std::string_view intent, bool requested);

// Whether nodes of a type hold a frozen result in their "checkpoint"
// parameter (the `freezes_checkpoint` role of the type's definition); the
// caller asks its registry, so nothing here names a node type.
using CheckpointRole = std::function<bool(std::string_view node_type)>;

// The workflow as the intent exports it (a deep copy). "project" empties the
// checkpoint of every node whose type `freezes_checkpoint` names.
core::Json project_graph(const core::Json& workflow, std::string_view intent = "full_archive",
                         bool include_compare_images = true, const CheckpointRole& freezes_checkpoint = {});
std::vector<core::Json> project_graphs(const std::vector<core::Json>& workflows,
                                       std::string_view intent = "full_archive", bool include_compare_images = true,
                                       const CheckpointRole& freezes_checkpoint = {});

// The media of `sources` (their distinct media slot texts in walk order, then
// the extra paths), each with its approved local file, in that order. The
// refusals of a missing, unapproved or folder input and of an unavailable
// reference.
std::vector<std::pair<std::string, std::filesystem::path>> collect_assets(
    const std::vector<core::Json>& sources, const MediaResolver& resolver,
    const std::vector<std::filesystem::path>& extra_paths = {});

struct PackageOptions {
  std::optional<core::Json> asset_catalog;  // its export document (a Library)
  core::Json intent = "full_archive";
  bool include_compare_images = true;
  std::optional<std::string> password;
  std::optional<std::filesystem::path> portable_assets_root;
  // The transient work folder: the rewritten media, the unsealed ZIP of a
  // protected package and in-memory builds' temporaries live here, never in
  // the system's shared temporary folder. Required.
  std::filesystem::path work_folder;
  MediaToolLookup tools;
  CheckpointRole freezes_checkpoint;  // see `project_graph`
};

// Sizes of the distinct media files plus the workflows and the catalogue in
// their archive form; nothing is rewritten, compression not counted.
std::uint64_t estimate_package_bytes(const std::vector<core::Json>& workflows, const MediaResolver& resolver,
                                     const std::vector<std::filesystem::path>& extra_paths,
                                     const PackageOptions& options);

// Writes the package of `kind` ("workflow" or "library") to `target`
// atomically and returns `target`.
std::filesystem::path write_package(std::string_view kind, const std::vector<core::Json>& workflows,
                                    const MediaResolver& resolver, const std::filesystem::path& target,
                                    const std::vector<std::filesystem::path>& extra_paths,
                                    const PackageOptions& options);

// Writes the package into `fd` (an empty regular file open for writing) and
// syncs it; the caller names, publishes or removes the file.
void write_package_to(std::string_view kind, const std::vector<core::Json>& workflows,
                      const MediaResolver& resolver, int fd, const std::vector<std::filesystem::path>& extra_paths,
                      const PackageOptions& options);

// The package's bytes, made in memory (at most MAX_IN_MEMORY_PACKAGE_BYTES;
// larger exports go through `write_package`). No extra paths.
std::string build_package(std::string_view kind, const std::vector<core::Json>& workflows,
                          const MediaResolver& resolver, const PackageOptions& options);

}  // namespace tessary::packages
