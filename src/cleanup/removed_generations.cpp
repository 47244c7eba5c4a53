/*
 * Finds the export of one generation inside the export folder, moves it into the removal folder,
 * and moves it back on request. The search lists the folder once, sorts the likely names to the
 * front, then checks each file's fingerprint or bytes before its embedded workflow; the first file
 * to pass both is moved. Both directions resolve the export folder first, because later checks
 * compare resolved parent paths with it. No state is kept between calls, so an undo depends on the
 * paths the caller passes back in.
 */
#include "cleanup/removed_generations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/free_name.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_result.hpp"
#include "image_io/workflow_metadata.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::cleanup {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Moves `from` into `folder` as `name`, else as "<stem> 2<ext>", "<stem>
// 3<ext>", ...: never over anything that has the name, even a file that
// appears just then.
fs::path move_under_free_name(const fs::path& from, const fs::path& folder, const fs::path& name) {
  return core::move_to_free_name(from, folder, core::FreeNames::of(name, " ", 2)).value();
}

constexpr std::array<std::string_view, 6> EXPORT_EXTENSIONS = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};
// The prefix only orders the candidates; holds_generation still decides by the full digest.
constexpr std::size_t NAME_PREFIX_DIGITS = 12;

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path export_root(const fs::path& export_folder) { return core::resolve_path(core::expand_user(export_folder)); }

struct Candidate {
  std::string name;
  bool named_after_digest = false;
  std::int64_t mtime_ns = 0;
};

bool has_export_extension(const std::string& name) {
  const std::string extension = core::ascii_lower(fs::path(name).extension().string());
  return std::find(EXPORT_EXTENSIONS.begin(), EXPORT_EXTENSIONS.end(), extension) != EXPORT_EXTENSIONS.end();
}

// The regular, non-link export files directly in `folder`, in the order they
// are tried: names holding the digest's prefix first, then newest first.
std::vector<Candidate> export_candidates(const fs::path& folder, std::string_view digest) {
  std::vector<Candidate> candidates;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened gives an empty list, which the caller treats like a folder
  // without a match.
  if (fd < 0) return candidates;
  // On success the DIR owns fd, so closedir closes both; only the failure branch closes fd by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return candidates;
  }
  const std::string prefix(digest.substr(0, NAME_PREFIX_DIGITS));
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Some file systems report DT_UNKNOWN for their entries, so those pass here and the fstatat
    // below settles the type.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!has_export_extension(name)) continue;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    const bool named = core::ascii_lower(name).find(prefix) != std::string::npos;
    const std::int64_t mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    candidates.push_back({std::move(name), named, mtime});
  }
  ::closedir(dir);
  // The name breaks ties between equal times, so the order does not depend on how readdir lists
  // the folder.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.named_after_digest != b.named_after_digest) return a.named_after_digest;
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.name < b.name;
  });
  return candidates;
}

bool holds_generation(const fs::path& path, std::string_view digest) {
  try {
    if (image_io::source_fingerprint(path).digest == digest) return true;
  } catch (const std::exception&) {
    // unreadable: the bytes may still tell
  }
  // Hashing reads the whole file, so it is spent only on a file whose stem is exactly the
  // lower-case digest.
  if (path.stem().string() != digest) return false;
  try {
    return storage::sha256_file(path) == digest;
  } catch (const std::exception&) {
    return false;
  }
}

bool made_by_node(const fs::path& path, std::string_view node_id) {
  std::optional<Json> workflow;
  try {
    workflow = image_io::read_workflow_metadata(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!workflow || !workflow->is_object()) return false;
  const auto nodes = workflow->find("nodes");
  if (nodes == workflow->end() || !nodes->is_array()) return false;
  return std::any_of(nodes->begin(), nodes->end(), [&](const Json& node) {
    if (!node.is_object()) return false;
    // With no node id, one object in the nodes list is enough; an empty list still fails.
    if (node_id.empty()) return true;
    const auto id = node.find("id");
    return id != node.end() && core::text_form(*id) == node_id;
  });
}

// The removal folder, created when missing; nothing when it is a link or
// does not resolve to a child of `root`.
std::optional<fs::path> removal_folder(const fs::path& root) {
  const fs::path folder = root / REMOVED_GENERATIONS_FOLDER;
  if (core::is_symlink_entry(folder)) return std::nullopt;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    raise_os_error(errno, "Could not create the removed generations folder", folder.string());
  // mkdir also answers EEXIST for a link that appeared after the first check, so the entry is
  // looked at again.
  if (core::is_symlink_entry(folder)) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  const fs::path resolved = core::resolve_path(folder);
  // `root` must already be resolved, as export_root returns it, or this comparison could refuse a
  // proper child.
  if (resolved.parent_path() != root) return std::nullopt;
  return resolved;
}

}  // namespace

std::optional<GenerationExportMove> move_generation_export(const fs::path& export_folder,
                                                           std::string_view content_sha256, std::string_view node_id) {
  const std::string digest = core::ascii_lower(content_sha256);
  if (!is_sha256_hex(digest)) return std::nullopt;
  const fs::path root = export_root(export_folder);
  std::error_code error;
  if (!fs::is_directory(root, error)) return std::nullopt;

  for (const Candidate& candidate : export_candidates(root, digest)) {
    const fs::path path = root / candidate.name;
    if (!holds_generation(path, digest) || !made_by_node(path, node_id)) continue;
    // Made only once a match is found, so a fruitless search leaves no empty folder behind.
    const auto removal = removal_folder(root);
    if (!removal) return std::nullopt;
    const fs::path moved = move_under_free_name(path, *removal, candidate.name);
    return GenerationExportMove{.token = core::random_uuid4_hex(), .old_path = path, .new_path = moved};
  }
  return std::nullopt;
}

std::optional<fs::path> restore_generation_export(const fs::path& export_folder, const fs::path& moved_path,
                                                  std::string_view former_name) {
  const fs::path root = export_root(export_folder);
  const fs::path removal = core::resolve_path(root / REMOVED_GENERATIONS_FOLDER);
  // Checked on the path as given, since a resolved path no longer shows the link.
  if (core::is_symlink_entry(moved_path)) return std::nullopt;
  const fs::path moved = core::resolve_path(moved_path);
  if (moved.parent_path() != removal) return std::nullopt;
  struct stat info {};
  if (::lstat(moved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Dropping the folder part keeps the file directly in root: "a/b.png" becomes "b.png", while
  // "a/" becomes empty and is refused below.
  const fs::path name = fs::path(std::string(former_name)).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return move_under_free_name(moved, root, name);
}

}  // namespace tessary::cleanup
