// asset_index.hpp — where moved user files and saved generations now live.
//
// When the storage migration moves imported files and saved generations into
// the current layout, it records each move in `asset-index.json` in the
// Tessary Data folder, under the file's content digest and under its former
// path. A workflow saved before the move still names the old path; readers
// ask this index for the file's new place before giving up.
//
// The document is {"version": 1, "by_content_hash": {digest: entry},
// "by_legacy_path": {former absolute path: entry}}, where an entry is a path
// text or an object with at least "path". Readers here use only the path.
// A damaged index reads as an empty one: losing the relocation hints only
// means an old path is not found, never that a run fails at start.
//
// Only the storage migration writes the index, at start-up or on an explicit
// rescan while no job runs, so there is no lock. Any thread may read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::exports {

inline constexpr std::int64_t ASSET_INDEX_VERSION = 1;

// {"version": 1, "by_content_hash": {}, "by_legacy_path": {}}.
core::Json empty_asset_index();

// The empty index when the file is not a regular file, cannot be read or
// decoded, or is not an object; otherwise version 1 and copies of the two
// maps, each replaced by an empty map when it is not an object. Other members
// are dropped.
core::Json load_asset_index(const std::filesystem::path& path);

// Writes the whole index atomically: the folder is created with its parents
// (0700) when missing, the text (indented by 2, members sorted by name,
// non-ASCII as UTF-8, trailing line feed) goes to "asset-index.<random>.tmp"
// beside it, owner-only, synced, then renamed over the index. Raises the
// errno kind on failure; the temporary file never stays behind.
void save_asset_index(const std::filesystem::path& path, const core::Json& index);

// The relocated file for a former path or a content digest, or nothing. The
// former path ("~" expanded, made absolute, links resolved) is tried first in
// "by_legacy_path", then a non-empty digest in "by_content_hash"; a candidate
// counts only when it resolves to an existing regular file.
std::optional<std::filesystem::path> indexed_asset_path(const std::filesystem::path& index_path,
                                                        std::optional<std::filesystem::path> former_path = {},
                                                        std::optional<std::string_view> content_digest = {});

// The stored path ("~" expanded) when it resolves to an existing regular file;
// else its indexed location; else FileNotFoundError whose message is the
// stored path. The path comes from a saved workflow or descriptor, which
// anyone can write, so a candidate counts only when it resolves (links
// followed) inside one of `allowed_roots`: the image roots for stored
// records, the trusted source folders for a user's own files.
std::filesystem::path resolve_indexed_path(const std::filesystem::path& stored_path,
                                           const std::filesystem::path& index_path,
                                           const std::vector<std::filesystem::path>& allowed_roots,
                                           std::optional<std::string_view> content_digest = {});

}  // namespace tessary::exports
