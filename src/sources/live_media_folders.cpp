// live_media_folders.cpp — grants, the descriptor walk and the listing.
#include "sources/live_media_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/random_ids.hpp"
#include "core/regular_file.hpp"
#include "core/text_rules.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::sources {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Sent as a listing's message instead of an error, so a disconnected disk or moved folder does not
// raise.
constexpr std::string_view UNAVAILABLE =
    "Folder unavailable. The saved list is kept. Reconnect the folder to update it.";

// One media file the walk accepted. `info` is the lstat-style result taken during the walk, and
// the listing later builds both its id and its revision from it without a second stat.
struct Found {
  std::string relative;
  fs::path path;
  std::string name;
  std::string kind;
  struct stat info {};
};

// A folder entry opened without following a link; invalid on any failure.
core::UniqueFd open_folder_at(int parent, const char* name) {
  // Opening by name relative to the parent's descriptor keeps the walk inside the folder already
  // open, even if a path above it is renamed meanwhile.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return core::UniqueFd(fd);
}

// The sorted entry names of an open folder. The descriptor is duplicated so
// closing the listing leaves it open.
std::vector<std::string> entry_names(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) raise_os_error(errno, "Folder could not be listed");
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    // fdopendir owns the duplicate only when it succeeds, so it is closed by hand here. errno is
    // saved first because close may overwrite it.
    const int error = errno;
    ::close(copy);
    raise_os_error(error, "Folder could not be listed");
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  // readdir gives no useful order; sorting makes repeated walks visit entries alike.
  std::sort(names.begin(), names.end());
  return names;
}

// Collects the matching media below one open folder into `found`, in visiting order; `scan` sorts
// them afterwards. `media_type` is a view, so its text must outlive the walk.
struct Walk {
  fs::path root;
  bool recursive = false;
  std::string_view media_type;
  std::vector<Found> found;

  // Top down with an explicit stack, so a deep tree cannot exhaust the call
  // stack; subfolders are visited in sorted name order.
  void run(core::UniqueFd top) {
    // Each entry owns an open folder and its path relative to the root, which is empty for the top
    // and otherwise ends in "/".
    std::vector<std::pair<core::UniqueFd, std::string>> pending;
    pending.emplace_back(std::move(top), std::string());
    while (!pending.empty()) {
      auto [folder, prefix] = std::move(pending.back());
      pending.pop_back();
      std::vector<std::string> subfolders;
      for (const std::string& name : entry_names(folder.get())) {
        // Hidden names are skipped, and so are names that are not UTF-8:
        // they cannot travel in the listing, and one such file must not
        // fail the whole folder.
        if (name.front() == '.' || !core::is_valid_utf8(name)) continue;
        // The link itself is examined, not its target, so a link to a folder or picture fails both
        // mode tests below and is left out.
        struct stat info {};
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while listing
          raise_os_error(errno, "Folder entry could not be read");
        }
        // Folders leave here whether or not they are walked, so a folder named like a picture is
        // never taken for a file.
        if (S_ISDIR(info.st_mode)) {
          if (recursive) subfolders.push_back(name);
          continue;
        }
        if (!S_ISREG(info.st_mode)) continue;  // links and everything else
        const std::optional<std::string> kind = media_kind(name);
        if (!kind || (media_type != "all" && *kind != media_type)) continue;
        const std::string relative = prefix + name;
        // Tested before adding: the 5,000th file is still taken and the 5,001st raises. This is a
        // ValueError, not the OSError that `scan` turns into an unavailable folder, so the user
        // sees the reason.
        if (found.size() >= LIVE_FOLDER_FILE_LIMIT)
          throw ValueError("This folder has more than 5,000 media files. Choose a smaller folder.");
        found.push_back({relative, root / relative, name, *kind, info});
      }
      // Pushed in reverse so the stack pops them in sorted order.
      for (auto name = subfolders.rbegin(); name != subfolders.rend(); ++name) {
        // Children are opened while the parent's descriptor is still held; it closes at the end of
        // this round.
        core::UniqueFd child = open_folder_at(folder.get(), name->c_str());
        if (!child) {
          // The subfolder was removed, or replaced by a link or a file, after fstatat saw it; only
          // that one is skipped. Another error, such as denied access, ends the whole walk rather
          // than giving a partial listing.
          if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
          raise_os_error(errno, "Folder could not be opened");
        }
        // With prefix "a/" and name "b" the child gets "a/b/", so its file c.png is recorded as
        // "a/b/c.png".
        pending.emplace_back(std::move(child), prefix + *name + "/");
      }
    }
  }
};

}  // namespace

// Only the last extension counts, dot included: "trip.old.PNG" is looked up as ".png". A name that
// is just ".png" has no extension for std::filesystem and gives nothing.
std::optional<std::string> media_kind(const fs::path& path) {
  const std::string extension = core::ascii_lower(path.extension().string());
  if (extension.empty()) return std::nullopt;
  if (storage::IMAGE_EXTENSIONS().contains(extension)) return "image";
  if (storage::VIDEO_EXTENSIONS().contains(extension)) return "video";
  return std::nullopt;
}

LiveMediaFolders::LiveMediaFolders(fs::path document, SourceTrustStore& trust)
    : document_(std::move(document)), trust_(trust) {
  try {
    // A document over 64 MiB is not parsed and counts as holding no grants.
    const auto file = core::read_regular_file(document_, 64u * 1024u * 1024u);
    if (!file || file->too_large) return;
    const Json parsed = core::parse_json(file->bytes);
    if (!parsed.is_object()) return;
    for (const auto& [id, value] : parsed.items()) {
      std::optional<Grant> grant;
      // An entry needs all three members with the right types. Otherwise its id is kept with an
      // empty grant, which lookups treat like an unknown id.
      if (value.is_object() && value.contains("directory") && value["directory"].is_string() &&
          value.contains("device") && value["device"].is_number_integer() && value.contains("inode") &&
          value["inode"].is_number_integer())
        grant = Grant{value["directory"].get<std::string>(), value["device"].get<std::int64_t>(),
                      value["inode"].get<std::int64_t>()};
      grants_[id] = std::move(grant);
    }
  } catch (const Error&) {
    // An error partway through must not leave some grants loaded and others missing.
    grants_.clear();
  }
}

// Call with `lock_` held: it reads `grants_` and uses one fixed temporary name, which two writers
// would overwrite. Entries with an empty grant are not written back.
void LiveMediaFolders::write_document() {
  Json document = Json::object();
  for (const auto& [id, grant] : grants_) {
    if (!grant) continue;
    document[id] = {{"directory", grant->directory}, {"device", grant->device}, {"inode", grant->inode}};
  }
  // The temporary file sits beside the document so that the rename replaces it within one file
  // system.
  const fs::path writing = document_.parent_path() / "live-media-folders.writing";
  fs::create_directories(document_.parent_path());
  {
    core::UniqueFd fd = core::open_file(writing, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    // The mode given to open applies only to a file it creates; a leftover from an interrupted
    // write keeps its old mode until this call.
    core::restrict_file_to_owner(fd.get());
    core::write_all(fd.get(), core::to_spaced_json(document));
    // The bytes reach the disk before the rename, so a crash never leaves
    // an empty document in place of every grant; the rename itself is not
    // waited for: a grant lost to a crash is only asked for again.
    core::fsync_descriptor(fd.get());
    fd.close();
  }
  core::rename_file(writing, document_);
}

// Stores the resolved path with the device and inode seen now, which every later scan compares.
// Granting the same folder twice gives two independent ids.
Json LiveMediaFolders::grant(const fs::path& folder) {
  std::error_code error;
  const fs::path resolved = fs::canonical(folder, error);
  if (error) raise_os_error(error.value(), "Folder could not be resolved", folder.string());
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) raise_os_error(errno, "Folder could not be read");
  if (!S_ISDIR(info.st_mode)) throw ValueError("Choose a regular folder.");
  std::string id;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    id = core::random_uuid4_text();
    grants_[id] = Grant{resolved.string(), static_cast<std::int64_t>(core::file_version(info).device),
                        static_cast<std::int64_t>(core::file_version(info).inode)};
    write_document();
  }
  // Called after the lock is released, because `scan` takes the same non-recursive mutex and would
  // block on it. With the default arguments this first listing holds only images directly in the
  // folder.
  return scan(id);
}

// Answers the stored path without touching the disk, so the folder may be gone or replaced by now.
std::string LiveMediaFolders::directory_of(const std::string& grant_id) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = grants_.find(grant_id);
  if (found == grants_.end() || !found->second)
    throw ValueError("Choose this folder again to allow live updates on this installation.");
  return found->second->directory;
}

// Works in four steps: copy the grant, check and walk the folder, approve the sorted files, then
// build the items. A bad media type or unknown grant raises; a folder that cannot be reached
// answers with "available" false.
Json LiveMediaFolders::scan(const std::string& grant_id, bool recursive, std::string_view media_type) {
  if (media_type != "all" && media_type != "image" && media_type != "video")
    throw ValueError("Choose images, videos or all media.");
  // Copied so that the slow disk work below runs without the lock.
  std::optional<Grant> grant;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = grants_.find(grant_id);
    if (found != grants_.end()) grant = found->second;
  }
  if (!grant) throw ValueError("Choose this folder again to allow live updates on this installation.");
  const fs::path root(grant->directory);
  Json listing = {{"folder_source", grant_id}, {"folder_name", root.filename().string()}};
  // The answer keeps the folder's id and name but has no "items", so it cannot be mistaken for an
  // empty folder.
  const auto unavailable = [&] {
    listing["available"] = false;
    listing["message"] = UNAVAILABLE;
    return listing;
  };

  Walk walk{root, recursive, media_type, {}};
  try {
    core::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return unavailable();
    struct stat info {};
    // Checked on the open descriptor, the same one the walk uses, so the folder cannot be swapped
    // between check and listing. Another folder now at the granted path has a different inode and
    // is unavailable.
    if (::fstat(top.get(), &info) != 0 || static_cast<std::int64_t>(core::file_version(info).device) != grant->device ||
        static_cast<std::int64_t>(core::file_version(info).inode) != grant->inode)
      return unavailable();
    walk.run(std::move(top));
  } catch (const OSError&) {
    return unavailable();
  }

  // Sorts indexes instead of the records. "a.png" comes before "B.png" because case is folded;
  // "A.png" and "a.png" fold alike, so the full path decides and "A.png" comes first.
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> order;
  order.reserve(walk.found.size());
  for (std::size_t i = 0; i < walk.found.size(); ++i)
    order.push_back({{core::casefold(walk.found[i].relative), walk.found[i].path.string()}, i});
  std::sort(order.begin(), order.end());
  std::vector<fs::path> paths;
  paths.reserve(order.size());
  for (const auto& each : order) paths.push_back(walk.found[each.second].path);
  std::vector<std::string> portable;
  try {
    // The store answers one portable path per given path in the same order, so `portable[i]`
    // belongs to `order[i]` below.
    portable = trust_.authorize(paths);
  } catch (const OSError&) {
    return unavailable();
  }
  Json items = Json::array();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Found& file = walk.found[order[i].second];
    // The id depends on grant, device and inode but not on the name, so a renamed file keeps its
    // id from scan to scan.
    const std::string identity = grant_id + ":" + std::to_string(core::file_version(file.info).device) + ":" +
                                 std::to_string(core::file_version(file.info).inode);
    // The revision changes with size or modification time while the id stays. For 10 bytes
    // modified at 2 s and 5 ns it is "10:2000000005".
    const std::int64_t nanoseconds =
        static_cast<std::int64_t>(file.info.st_mtim.tv_sec) * 1'000'000'000 + file.info.st_mtim.tv_nsec;
    items.push_back({{"id", core::sha256_hex(identity).substr(0, 24)},
                     {"path", portable[i]},
                     {"name", file.name},
                     {"kind", file.kind},
                     {"source_kind", "linked"},
                     {"revision", std::to_string(file.info.st_size) + ":" + std::to_string(nanoseconds)}});
  }
  listing["available"] = true;
  listing["items"] = std::move(items);
  return listing;
}

}  // namespace tessary::sources
