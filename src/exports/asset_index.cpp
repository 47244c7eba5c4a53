/*
 * Keeps a JSON lookup from former paths and content digests to the places where files now live.
 * Loading builds every result on an empty index, so the lookups can rely on both maps being there.
 * A lookup gathers candidate entries and returns the first that leads to an existing regular file.
 * resolve_indexed_path adds the root check on top and ends in an exception when no candidate
 * passes, while indexed_asset_path itself checks no roots.
 */
#include "exports/asset_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_rules.hpp"
#include "core/path_rules.hpp"

namespace tessary::exports {

namespace {

namespace fs = std::filesystem;

// The index lists files of one profile; this leaves room for millions of them.
constexpr std::size_t MAX_INDEX_BYTES = 256u * 1024u * 1024u;

// stat follows links, so a link to a regular file counts; a stat failure of any kind reads as
// false.
bool is_regular_file_following_links(const fs::path& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The entry's path when it names an existing regular file.
std::optional<fs::path> existing_entry_path(const core::Json& entry) {
  // An entry may be the path text itself or an object holding it under "path"; both forms end in
  // the same text check below.
  const core::Json* text = &entry;
  if (entry.is_object()) {
    const auto found = entry.find("path");
    if (found == entry.end()) return std::nullopt;
    text = &*found;
  }
  if (!text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  fs::path resolved;
  try {
    resolved = core::resolve_existing_path(fs::path(text->get<std::string>()));
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (!is_regular_file_following_links(resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

core::Json empty_asset_index() {
  core::Json index = core::Json::object();
  index["version"] = ASSET_INDEX_VERSION;
  index["by_content_hash"] = core::Json::object();
  index["by_legacy_path"] = core::Json::object();
  return index;
}

core::Json load_asset_index(const fs::path& path) {
  if (!is_regular_file_following_links(path)) return empty_asset_index();
  core::Json document;
  try {
    document = core::parse_json(core::read_file(path, core::Links::follow, MAX_INDEX_BYTES));
  } catch (const Error&) {
    return empty_asset_index();
  }
  if (!document.is_object()) return empty_asset_index();
  // Starting from the empty index keeps both maps present as objects whatever the document held;
  // indexed_asset_path calls at() on them and depends on this.
  core::Json index = empty_asset_index();
  for (const char* member : {"by_content_hash", "by_legacy_path"}) {
    const auto found = document.find(member);
    if (found != document.end() && found->is_object()) index[member] = std::move(*found);
  }
  return index;
}

void save_asset_index(const fs::path& path, const core::Json& index) {
  // A bare file name has an empty parent path, so the current folder stands in for it.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  core::create_missing_directories(folder, 0700);
  core::AtomicWriteOptions options;
  options.temp_prefix = "asset-index.";
  options.temp_suffix = ".tmp";
  // The index is a hint that the migration can rebuild; a folder sync per
  // save would only slow the migration down.
  options.sync_directory = false;
  core::write_file_atomic(path, core::to_indented_json(core::sorted_members(index), {.trailing_newline = true}),
                          options);
}

std::optional<fs::path> indexed_asset_path(const fs::path& index_path, std::optional<fs::path> former_path,
                                           std::optional<std::string_view> content_digest) {
  const core::Json index = load_asset_index(index_path);
  std::vector<const core::Json*> candidates;
  if (former_path) {
    // Keys are matched as exact text, so the former path must be brought to the expanded, resolved
    // form before the search.
    const std::string key = core::resolve_path(core::expand_user(*former_path)).string();
    const core::Json& by_path = index.at("by_legacy_path");
    const auto found = by_path.find(key);
    if (found != by_path.end()) candidates.push_back(&*found);
  }
  if (content_digest && !content_digest->empty()) {
    const core::Json& by_hash = index.at("by_content_hash");
    const auto found = by_hash.find(std::string(*content_digest));
    if (found != by_hash.end()) candidates.push_back(&*found);
  }
  // A former-path entry whose file is gone does not end the search; the digest entry is still
  // tried.
  for (const core::Json* candidate : candidates) {
    if (std::optional<fs::path> path = existing_entry_path(*candidate)) return path;
  }
  return std::nullopt;
}

fs::path resolve_indexed_path(const fs::path& stored_path, const fs::path& index_path,
                              const std::vector<fs::path>& allowed_roots,
                              std::optional<std::string_view> content_digest) {
  // Candidates are compared in resolved form, so the roots must be resolved too; a root reached
  // through a link would otherwise match none of its files.
  std::vector<fs::path> roots;
  for (const fs::path& root : allowed_roots) {
    try {
      roots.push_back(core::resolve_existing_path(core::expand_user(root)));
    } catch (const OSError&) {
      // A root that does not exist holds no file.
    }
  }
  const auto allowed = [&](const fs::path& candidate) {
    fs::path resolved;
    try {
      resolved = core::resolve_existing_path(candidate);
    } catch (const OSError&) {
      return false;
    }
    if (!is_regular_file_following_links(resolved)) return false;
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
      // The comparison goes by path components, not by text prefix. With root /data/images,
      // /data/images/a/b.png gives a/b.png and passes, while /data/images2/b.png gives
      // ../images2/b.png and is refused for its leading "..".
      const fs::path relative = resolved.lexically_relative(root);
      return !relative.empty() && relative.is_relative() && *relative.begin() != "..";
    });
  };
  const fs::path expanded = core::expand_user(stored_path);
  if (allowed(expanded)) return expanded;
  // Each relocation hint on its own, so that one pointing elsewhere does not
  // hide the next.
  for (const auto& relocated : {indexed_asset_path(index_path, stored_path, std::nullopt),
                                indexed_asset_path(index_path, std::nullopt, content_digest)}) {
    // The root check runs again here because an index entry can point anywhere on the disk.
    if (relocated && allowed(*relocated)) return *relocated;
  }
  throw FileNotFoundError(stored_path.string(), ENOENT);
}

}  // namespace tessary::exports
