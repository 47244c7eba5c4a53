#include "creative/font_catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "core/parallel_items.hpp"
#include "core/text_rules.hpp"
#include "creative/internal/text_engine.hpp"

namespace tessary::creative {
namespace {

constexpr std::string_view HELVETICA = "Helvetica";
// Folder nesting deeper than this is no font folder anyone made.
constexpr int MAX_FOLDER_DEPTH = 64;

// A name offered through another family when no scanned file carries it. Targets are tried in
// order and the first one present wins.
struct StandIn {
  std::string_view name;
  std::array<std::string_view, 3> targets;
};
constexpr std::array<StandIn, 2> STAND_INS = {{
    {"Helvetica", {"Nimbus Sans", "Liberation Sans", "DejaVu Sans"}},
    {"Courier", {"Nimbus Mono PS", "Liberation Mono", "DejaVu Sans Mono"}},
}};

// Gives the key under which families and styles are compared. Text that `casefold` refuses still
// gets a key, with ASCII letters lowered, so one odd font name cannot end the scan.
std::string folded(std::string_view text) {
  try {
    return core::casefold(text);
  } catch (const Error&) {
    return core::ascii_lower(text);
  }
}

bool has_font_suffix(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Collects the files under `folder` that end in one of the font suffixes.
// Only real folders are entered (a link to a folder is never followed, so a
// link loop ends); the kind of each file is checked when it is opened.
void collect_folder(const std::string& folder, int depth, std::vector<std::string>& out) {
  if (depth > MAX_FOLDER_DEPTH) return;
  core::OutsideFile opened = core::open_outside_file(folder, {.directory = true});
  if (!opened) return;
  // `fdopendir` takes over the descriptor on success and `closedir` then closes it; on failure it
  // is still ours, hence the explicit close.
  const int fd = opened.fd.release();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report the entry type. The lookup does not follow links, so a link
    // to a folder counts as a link here too and is not entered.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      folders.emplace_back(name);
    } else {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // `readdir` order is arbitrary; sorting makes the scan order repeatable.
  std::sort(names.begin(), names.end());
  std::sort(folders.begin(), folders.end());
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const auto& name : names) out.push_back(prefix + name);
  // The folder is already closed here, so deep nesting does not hold one open descriptor per
  // level.
  for (const auto& name : folders) collect_folder(prefix + name, depth + 1, out);
}

// Every candidate file under the folders, folder by folder, each folder's
// ".ttf" files first, then ".otf", then ".ttc".
std::vector<std::string> candidate_files(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> per_folder;
  for (const auto& folder : folders) {
    std::vector<std::string> files;
    collect_folder(folder.string(), 0, files);
    per_folder.push_back(std::move(files));
  }
  for (const auto& files : per_folder) {
    for (std::string_view suffix : {".ttf", ".otf", ".ttc"}) {
      for (const auto& file : files) {
        if (has_font_suffix(file, suffix)) out.push_back(file);
      }
    }
  }
  return out;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

}  // namespace

struct FontCatalog::State {
  std::vector<FontFile> files;
  std::vector<std::string> families;
  std::set<std::string, std::less<>> offered;
  // Case-folded family -> indexes of its files.
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_family;
  // Case-folded stand-in name -> case-folded family that serves it.
  std::map<std::string, std::string, std::less<>> stand_ins;

  using Key = std::tuple<std::string, std::int64_t, bool>;
  // Guards `recent` and `remembered` only; the other members are not changed once the constructor
  // ends.
  mutable std::mutex mutex;
  mutable std::list<std::pair<Key, std::optional<std::string>>> recent;  // most recent first
  // Points into `recent`; list iterators stay valid while other entries are added, moved or
  // removed.
  mutable std::map<Key, decltype(recent)::iterator> remembered;

  // Scores each file of the family, lowest best: 2 for the wrong boldness, 1 for the wrong slant.
  // For weight 700 upright, "Bold" scores 0, "Bold Italic" 1 and "Regular" 2, so boldness
  // outweighs slant. A family with files always yields one, however poor the match.
  std::optional<std::string> choose(const std::string& family_folded, std::int64_t weight, bool italic) const {
    auto found = by_family.find(family_folded);
    if (found == by_family.end()) {
      auto stand_in = stand_ins.find(family_folded);
      if (stand_in == stand_ins.end()) return std::nullopt;
      found = by_family.find(stand_in->second);
      if (found == by_family.end()) return std::nullopt;
    }
    const bool bold = weight >= 600;
    const FontFile* best = nullptr;
    int best_score = 0;
    for (std::size_t index : found->second) {
      const FontFile& file = files[index];
      const std::string style = folded(file.style);
      const bool is_bold = style.find("bold") != std::string::npos;
      const bool is_slanted = style.find("italic") != std::string::npos || style.find("oblique") != std::string::npos;
      const int score = (is_bold == bold ? 0 : 2) + (is_slanted == italic ? 0 : 1);
      // Equal scores go to the smaller path, so the choice does not depend on scan order.
      if (best == nullptr || score < best_score || (score == best_score && file.path < best->path)) {
        best = &file;
        best_score = score;
      }
    }
    return best ? std::optional<std::string>(best->path) : std::nullopt;
  }
};

FontCatalog::FontCatalog(const std::vector<std::filesystem::path>& folders) : state_(std::make_unique<State>()) {
  const std::vector<std::string> candidates = candidate_files(folders);
  std::vector<std::optional<internal::FaceNames>> names(candidates.size());
  // Opening faces is most of a scan; the files are independent.
  const std::size_t threads = std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  // Each item writes only its own slot, so the threads need no lock and the results keep candidate
  // order.
  core::run_items(candidates.size(), candidates.size() >= 16 ? threads : 1,
                  [&](std::size_t i) { names[i] = internal::read_face_names(candidates[i]); });
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!names[i]) continue;
    state_->files.push_back({candidates[i], std::move(names[i]->family), std::move(names[i]->style)});
  }
  std::vector<std::string> distinct;
  for (std::size_t i = 0; i < state_->files.size(); ++i) {
    const FontFile& file = state_->files[i];
    // A file without a family name stays in `files` but cannot be chosen. The indexes stored below
    // are positions in `files`, which must not be reordered afterwards.
    if (file.family.empty()) continue;
    state_->by_family[folded(file.family)].push_back(i);
    // Spellings that differ only in case are each offered, yet share one `by_family` entry.
    if (state_->offered.insert(file.family).second) distinct.push_back(file.family);
  }
  for (const auto& stand_in : STAND_INS) {
    const std::string name_folded = folded(stand_in.name);
    if (state_->by_family.count(name_folded) != 0) continue;
    for (std::string_view target : stand_in.targets) {
      const std::string target_folded = folded(target);
      if (state_->by_family.count(target_folded) == 0) continue;
      state_->stand_ins[name_folded] = target_folded;
      if (state_->offered.insert(std::string(stand_in.name)).second) distinct.emplace_back(stand_in.name);
      break;
    }
  }
  // Keeps `families` from being empty, which `first_family` relies on. `font_path` still finds no
  // file for this name.
  if (distinct.empty()) {
    distinct.emplace_back(HELVETICA);
    state_->offered.insert(std::string(HELVETICA));
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(distinct.size());
  // `std::move` is only a cast, so `folded` reads the name before the pair takes it over.
  for (auto& name : distinct) keyed.emplace_back(folded(name), std::move(name));
  std::sort(keyed.begin(), keyed.end());
  for (auto& [key, name] : keyed) state_->families.push_back(std::move(name));
  auto helvetica = std::find(state_->families.begin(), state_->families.end(), HELVETICA);
  // Moves Helvetica to the front and keeps the rest sorted: Arial, Courier, Helvetica, Times
  // becomes Helvetica, Arial, Courier, Times.
  if (helvetica != state_->families.end()) std::rotate(state_->families.begin(), helvetica, helvetica + 1);
}

FontCatalog::~FontCatalog() = default;

const std::vector<std::string>& FontCatalog::families() const noexcept { return state_->families; }

const std::string& FontCatalog::first_family() const noexcept { return state_->families.front(); }

// Matches the exact spelling, whereas `font_path` ignores case.
bool FontCatalog::holds(std::string_view family) const noexcept { return state_->offered.count(family) != 0; }

const std::vector<FontFile>& FontCatalog::files() const noexcept { return state_->files; }

// Looks in the remembered choices first, and remembers a missing family as well, so repeated
// misses skip the search.
std::optional<std::string> FontCatalog::font_path(std::string_view family, std::int64_t weight, bool italic) const {
  State::Key key{folded(family), weight, italic};
  {
    std::lock_guard lock(state_->mutex);
    if (auto found = state_->remembered.find(key); found != state_->remembered.end()) {
      state_->recent.splice(state_->recent.begin(), state_->recent, found->second);
      return found->second->second;
    }
  }
  std::optional<std::string> chosen = state_->choose(std::get<0>(key), weight, italic);
  std::lock_guard lock(state_->mutex);
  // The lock was released during `choose`, so another thread may have stored the same key
  // meanwhile; a second list entry would have no map entry pointing to it.
  if (state_->remembered.count(key) == 0) {
    state_->recent.emplace_front(key, chosen);
    state_->remembered.emplace(std::move(key), state_->recent.begin());
    if (state_->recent.size() > REMEMBERED_FONT_CHOICES) {
      // The map entry goes first because its key is read from the list entry that is dropped next.
      state_->remembered.erase(state_->recent.back().first);
      state_->recent.pop_back();
    }
  }
  return chosen;
}

std::vector<std::filesystem::path> font_directories() {
  const std::string home = home_folder();
  std::vector<std::filesystem::path> out = {"/System/Library/Fonts", "/Library/Fonts"};
  if (!home.empty()) out.emplace_back(std::filesystem::path(home) / "Library/Fonts");
  out.emplace_back("/usr/share/fonts");
  out.emplace_back("/usr/local/share/fonts");
  const char* windows = std::getenv("WINDIR");
  out.emplace_back(std::filesystem::path(windows != nullptr && *windows ? windows : "C:/Windows") / "Fonts");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored, and the folder under the home directory is used instead.
  if (data_home != nullptr && *data_home == '/') {
    out.emplace_back(std::filesystem::path(data_home) / "fonts");
  } else if (!home.empty()) {
    out.emplace_back(std::filesystem::path(home) / ".local/share/fonts");
  }
  if (!home.empty()) out.emplace_back(std::filesystem::path(home) / ".fonts");
  return out;
}

namespace {

// Starts the scan once and returns the shared result without waiting. An exception thrown by the
// scan is kept in the future and rethrown by `get`.
std::shared_future<std::shared_ptr<const FontCatalog>>& process_scan() {
  static std::once_flag started;
  static std::shared_future<std::shared_ptr<const FontCatalog>> scan;
  std::call_once(started, [] {
    scan = std::async(std::launch::async, [] {
             return std::shared_ptr<const FontCatalog>(std::make_shared<FontCatalog>(font_directories()));
           }).share();
  });
  return scan;
}

}  // namespace

void start_font_scan() { (void)process_scan(); }

const FontCatalog& process_font_catalog() {
  // Blocks until the scan ends. The static pointer keeps the catalog alive, so returned references
  // outlast the call.
  static const std::shared_ptr<const FontCatalog> catalog = process_scan().get();
  return *catalog;
}

const std::vector<std::string>& compositor_font_catalog() { return process_font_catalog().families(); }

std::optional<std::string> font_path(std::string_view family, std::int64_t weight, bool italic) {
  return process_font_catalog().font_path(family, weight, italic);
}

}  // namespace tessary::creative
