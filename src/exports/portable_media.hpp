// portable_media.hpp — media references that travel inside a portable package.
//
// Workflows point at media through local file paths. In a portable `.kiv`
// package each such pointer is replaced by a reference that is valid only
// inside that one package:
// - "kiv-asset:<package id>/<six-digit index>/<name>" names an asset shipped
//   with the package;
// - "kiv-unavailable:<package id>/<index>/<name>" stands for an input that was
//   already missing when the package was made.
// The places of a workflow that hold media pointers are its media slots (the
// keys of MEDIA_FIELDS, the fifth element of a pose extraction, the texts of an
// "images" list); nothing else is ever rewritten, so authored text such as a
// prompt is never touched.
//
// Media files shipped in a package embed a workflow carrying the package
// marker "_kiv_portable_package". Once the package is imported, its resolution
// index ".kiv-packages/<id>.json" in the Portable Assets folder maps each
// reference to a verified local copy, and `resolve_embedded` turns the
// references of such an embedded workflow back into local paths. It trusts
// nothing the embedded workflow says about the file system: the root is the
// caller's, the media file must be one of the package's own assets, and every
// asset is checked by size and SHA-256 before its path is handed out.
//
// The functions keep no state and may be called from any thread. The index is
// published by an atomic rename, so a reader sees the old or the new index.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"

namespace tessary::exports {

inline constexpr std::array<std::string_view, 14> MEDIA_FIELDS = {"path",
                                                                  "icc_path",
                                                                  "mask_path",
                                                                  "alpha_path",
                                                                  "model_path",
                                                                  "sourcePath",
                                                                  "original_path",
                                                                  "warp_mask_path",
                                                                  "align_mask_path",
                                                                  "rough_mask_path",
                                                                  "manual_mask_path",
                                                                  "alpha_resolved_path",
                                                                  "captured_frame_path",
                                                                  "composite_mask_path"};

inline constexpr std::string_view ASSET_REFERENCE_PREFIX = "kiv-asset:";
inline constexpr std::string_view UNAVAILABLE_REFERENCE_PREFIX = "kiv-unavailable:";
inline constexpr std::string_view PORTABLE_PACKAGE_MARKER = "_kiv_portable_package";
inline constexpr std::string_view PACKAGE_INDEX_FOLDER = ".kiv-packages";
inline constexpr std::size_t MAX_UNAVAILABLE = 100'000;
inline constexpr std::size_t MAX_METADATA = 52'428'800;

// True for 32 lowercase hexadecimal digits.
bool is_package_id(std::string_view text) noexcept;

// The name of a valid unavailable reference (of `package_id` when given);
// otherwise ValueError "The embedded workflow contains an invalid unavailable
// media reference". Never touches the file system.
std::string unavailable_name(std::string_view reference, const std::optional<std::string>& package_id = {});

// Returns `records` unchanged when it is a map of at most MAX_UNAVAILABLE
// valid unavailable references, each to exactly
// {"reason": "unavailable_at_export"}; ValueError otherwise.
const core::Json& validate_unavailable(const core::Json& records, const std::optional<std::string>& package_id = {});

// One media slot: the text at `key` of the mapping `owner`, or at `index` of
// the list `owner`. The pointers stay valid while the walked value is not
// changed.
struct MediaSlot {
  const core::Json* owner = nullptr;
  std::string key;        // for a mapping
  std::size_t index = 0;  // for a list
  bool in_list = false;
  std::string text;
};

// The media slots of `value`, depth-first in document order: a mapping's own
// slots in its key order, then each of its values in order.
std::vector<MediaSlot> slots(const core::Json& value);

// The slot texts in walk order, duplicates kept.
std::vector<std::string> media_paths(const core::Json& value);

// A rewritten deep copy of `value`: each slot whose text is a key of
// `references` gets the mapped text.
// - Export copy (`restore` false): every mapping is also cleaned of local
//   traces ("output_dir", "folder_source" and "source_fingerprint" become "";
//   "preview_url", "before_preview_url", "url" and "poster" become "" when
//   they name a local resource), and with `package_id` the top level gets the
//   marker {"version": 1, "id": package_id}.
// - Restore copy (`restore` true): an unmapped slot that still holds a package
//   reference fails with ValueError "This Kiv package is missing a referenced
//   media asset"; the marker is removed from the top level.
core::Json portable_copy(const core::Json& value, const std::map<std::string, std::string, std::less<>>& references,
                         const std::optional<std::string>& package_id = {}, bool restore = false);

// Lowercase hexadecimal SHA-256 of a file, read in 1 MiB pieces.
std::string file_sha(const std::filesystem::path& path);

// Writes or confirms ".kiv-packages/<package_id>.json" under the Portable
// Assets `root`. An existing intact index of other contents is replaced only
// by a repair of its unavailable records; anything else fails with ValueError
// "An imported Kiv package identity has conflicting contents". On every
// failure the previous index stays as it was.
void write_resolution_index(const std::filesystem::path& root, std::string_view package_id, const core::Json& assets,
                            const core::Json* unavailable = nullptr);
// Holds the Portable Assets `root` for one import while it places its assets
// and writes its index, or takes them back: an exclusive flock on
// ".kiv-packages/.lock" (the folder made as the index writer makes it).
core::PathLock hold_imported_assets(const std::filesystem::path& root);

// The same checks without writing anything: raises what
// `write_resolution_index` would refuse with the index as it is now.
void check_resolution_index(const std::filesystem::path& root, std::string_view package_id, const core::Json& assets,
                            const core::Json* unavailable = nullptr);

// `value` unchanged when it carries no package marker; otherwise the restore
// copy with every reference of the imported package replaced by the absolute
// path of its verified local copy under `root`. The media file at
// `media_path` must itself be one of the package's assets. ValueError with a
// user-facing text for every refusal; nothing is written.
core::Json resolve_embedded(const core::Json& value, const std::filesystem::path& media_path,
                            const std::optional<std::filesystem::path>& root);

}  // namespace tessary::exports
