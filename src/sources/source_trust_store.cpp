#include "sources/source_trust_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/folder_resolutions.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::sources {
namespace fs = std::filesystem;

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A member whose text value names one file ("sourcePath" is a media slot of
// the portable package form, so it counts here too).
bool names_one_file(std::string_view key) { return key == "path" || key == "sourcePath" || ends_with(key, "_path"); }
// A member whose list holds path strings (and possibly objects with paths).
bool names_file_list(std::string_view key) { return key == "paths" || key == "images" || ends_with(key, "_paths"); }

bool non_empty_text(const core::Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Strict resolution ("~" expanded, every link followed); nothing when the
// entry or a parent is missing, a link loops, access is denied, or the
// platform refuses the text outright (an embedded NUL).
std::optional<fs::path> resolve_strictly(const fs::path& candidate) {
  if (candidate.native().find('\0') != std::string::npos) return std::nullopt;
  try {
    return core::resolve_existing_path(core::expand_user(candidate));
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool is_regular(const fs::path& resolved) {
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::int64_t> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(core::file_version(st).device),
          static_cast<std::int64_t>(core::file_version(st).inode), static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// A folder so wide that trusting it would trust the user's whole disk or
// home: "/", the home folder and every folder holding it. A setting (the
// export folder set to "~") or a moved location can name one; it is then no
// root, though the folder itself still works for what it was chosen for.
bool too_wide_for_a_root(const fs::path& root, const std::optional<fs::path>& home) {
  if (root == root.root_path()) return true;
  return home && core::is_path_within(*home, root);
}

// Containment by whole components of two resolved absolute paths (neither
// ends in a separator: "/" is never a root), compared as text, which a check
// per candidate and root can afford where a walk over path elements cannot.
bool lies_within(const std::string& path, const std::string& root) {
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::vector<fs::path> authorised_roots(const storage::TessaryPaths& paths, const settings::TessaryConfig& config) {
  std::vector<fs::path> roots;
  std::optional<fs::path> home;
  if (const fs::path home_folder = core::home_directory(); !home_folder.empty()) {
    home = core::resolve_path(home_folder);
  }
  auto add = [&](const fs::path& root) {
    if (root.empty()) return;
    if (root.native().find('\0') != std::string::npos) return;
    fs::path resolved = core::resolve_path(core::expand_user(root));
    if (too_wide_for_a_root(resolved, home)) return;
    roots.push_back(std::move(resolved));
  };
  add(paths.root);
  add(paths.library_root);
  add(paths.transient_root);
  add(fs::path(config->default_output_dir));
  add(storage::resource_root());
  return roots;
}

}  // namespace

namespace {

// The home folder resolved, or empty when there is none.
fs::path resolved_home() {
  const fs::path home_folder = core::home_directory();
  return home_folder.empty() ? fs::path() : core::resolve_path(home_folder);
}

// The portable form of an already resolved path, given the resolved home.
std::string portable_form(const std::string& resolved, const fs::path& home) {
  // Both are resolved, so a path inside the home starts with its text: only
  // those are taken apart and compared part by part.
  if (home.empty() || !resolved.starts_with(home.native())) return resolved;
  const fs::path path(resolved);
  if (!core::is_path_within(path, home)) return resolved;
  if (path == home) return "~";
  return (fs::path("~") / path.lexically_relative(home)).string();
}

}  // namespace

std::string portable_path(const fs::path& path) {
  return portable_form(core::resolve_path(core::expand_user(path)).string(), resolved_home());
}

namespace {

// The walk below reads a document through one of these: a parsed JSON value,
// or a value of the value model (a typed graph's parameters and settings).
struct JsonTree {
  using Node = core::Json;
  static void check(const Node&, std::size_t) {}
  static bool is_object(const Node& value) { return value.is_object(); }
  static bool is_array(const Node& value) { return value.is_array(); }
  static bool is_text(const Node& value) { return value.is_string(); }
  static const std::string& text(const Node& value) { return value.get_ref<const std::string&>(); }
  static const Node* member(const Node& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  template <typename Visit>
  static void each_member(const Node& object, Visit&& visit) {
    for (auto it = object.begin(); it != object.end(); ++it) visit(it.key(), *it);
  }
  template <typename Visit>
  static void each_element(const Node& array, Visit&& visit) {
    for (const auto& element : array) visit(element);
  }
};

struct ValueTree {
  using Node = core::Value;
  static const core::Pairs* pairs(const Node& value) {
    if (const auto* mapping = value.get_if<core::Mapping>()) return &mapping->items;
    if (const auto* frozen = value.get_if<core::FrozenDict>()) return &frozen->items_tuple();
    return nullptr;
  }
  static const std::vector<core::Value>* items(const Node& value) {
    if (const auto* list = value.get_if<core::List>()) return list;
    if (const auto* tuple = value.get_if<core::Tuple>()) return &tuple->items;
    return nullptr;
  }
  // A graph's values are frozen, hence plain JSON with finite numbers; but
  // frozen mappings nest inside one another without limit, and their JSON
  // form (`json_ready`) refuses values below the value depth limit, so the
  // walk refuses them too, as one over that form would.
  static void check(const Node& value, std::size_t depth) {
    if (depth < core::MAX_VALUE_DEPTH) return;
    const core::Pairs* members = pairs(value);
    const std::vector<core::Value>* elements = items(value);
    if (depth > core::MAX_VALUE_DEPTH || (members != nullptr && !members->empty()) ||
        (elements != nullptr && !elements->empty())) {
      throw ValueError("Value is nested too deeply");
    }
  }
  static bool is_object(const Node& value) { return pairs(value) != nullptr; }
  static bool is_array(const Node& value) { return items(value) != nullptr; }
  static bool is_text(const Node& value) { return value.is_text(); }
  static const std::string& text(const Node& value) { return value.as_text(); }
  static const Node* member(const Node& object, std::string_view key) {
    if (const auto* mapping = object.get_if<core::Mapping>()) return mapping->find(key);
    return object.as_frozen().find(key);
  }
  template <typename Visit>
  static void each_member(const Node& object, Visit&& visit) {
    for (const auto& [key, value] : *pairs(object)) visit(key, value);
  }
  template <typename Visit>
  static void each_element(const Node& array, Visit&& visit) {
    for (const auto& element : *items(array)) visit(element);
  }
};

// Appends the paths `root` names to `out` (see the header comment), depth
// first in member order, with an explicit stack.
template <typename Tree>
void collect_source_paths(const typename Tree::Node& root, std::vector<std::string>& out) {
  using Node = typename Tree::Node;
  // `pose_edits` is the mapping under "pose_edits_by_source", `pose_edit` one
  // of its values and `extraction` that value's "extraction" list, whose
  // fifth element names the picture the pose was taken from.
  enum class Mode { walk, file, file_list, pose_edits, pose_edit, extraction };
  struct Entry {
    const Node* value;
    Mode mode;
    std::size_t depth;
  };
  const auto non_empty = [](const Node& value) { return Tree::is_text(value) && !Tree::text(value).empty(); };
  std::vector<Entry> stack{{&root, Mode::walk, 0}};
  std::vector<Entry> children;
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    const Node& current = *entry.value;
    Tree::check(current, entry.depth);
    if (entry.mode == Mode::file) {
      if (non_empty(current)) out.push_back(Tree::text(current));
      continue;
    }
    children.clear();
    const std::size_t depth = entry.depth + 1;
    if (Tree::is_object(current)) {
      // The object's own "path" comes first, then every member in order.
      if (const Node* own = Tree::member(current, "path"); own != nullptr && non_empty(*own)) {
        out.push_back(Tree::text(*own));
      }
      Tree::each_member(current, [&](const std::string& key, const Node& value) {
        if (key == "path") {
          if (!non_empty(value)) children.push_back({&value, Mode::walk, depth});
        } else if (names_one_file(key) && Tree::is_text(value)) {
          children.push_back({&value, Mode::file, depth});
        } else if (names_file_list(key) && Tree::is_array(value)) {
          children.push_back({&value, Mode::file_list, depth});
        } else if (entry.mode == Mode::pose_edits && Tree::is_object(value)) {
          children.push_back({&value, Mode::pose_edit, depth});
        } else if (entry.mode == Mode::pose_edit && key == "extraction" && Tree::is_array(value)) {
          children.push_back({&value, Mode::extraction, depth});
        } else if (key == "pose_edits_by_source" && Tree::is_object(value)) {
          children.push_back({&value, Mode::pose_edits, depth});
        } else {
          children.push_back({&value, Mode::walk, depth});
        }
      });
    } else if (Tree::is_array(current)) {
      std::size_t index = 0;
      Tree::each_element(current, [&](const Node& element) {
        const bool file =
            Tree::is_text(element) && (entry.mode == Mode::file_list || (entry.mode == Mode::extraction && index == 4));
        children.push_back({&element, file ? Mode::file : Mode::walk, depth});
        ++index;
      });
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

std::vector<std::string> graph_source_paths(const core::Json& value) {
  std::vector<std::string> out;
  collect_source_paths<JsonTree>(value, out);
  return out;
}

std::vector<std::string> graph_source_paths(const graph::GraphPayload& graph) {
  // A graph's own members, its nodes' ids, types, positions and flags and its
  // edges are never named like files: only parameters, overrides and
  // settings can name one, in the order the graph's public form lists them.
  std::vector<std::string> out;
  for (const auto& node : graph.nodes()) {
    collect_source_paths<ValueTree>(core::Value(node.params()), out);
    collect_source_paths<ValueTree>(core::Value(node.overrides()), out);
  }
  collect_source_paths<ValueTree>(core::Value(graph.settings()), out);
  return out;
}

SourceTrustStore::SourceTrustStore(fs::path path, Clock clock, double transient_ttl_seconds)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      ttl_(std::max(1.0, transient_ttl_seconds)) {}

std::shared_ptr<const std::set<std::string>> SourceTrustStore::linked_sources() {
  static const auto none = std::make_shared<const std::set<std::string>>();
  std::lock_guard lock(persistent_lock_);
  const auto identity = file_identity(path_);
  if (identity.empty()) {
    cached_.reset();
    return none;
  }
  if (cached_ && cached_->identity == identity) return cached_->paths;
  core::Json document;
  try {
    document = core::parse_json(core::read_file(path_));
  } catch (const Error&) {
    cached_.reset();
    return none;
  } catch (const std::exception&) {
    cached_.reset();
    return none;
  }
  if (!document.is_object() || !document.contains("paths") || !document["paths"].is_array()) {
    cached_.reset();
    return none;
  }
  auto members = std::make_shared<std::set<std::string>>();
  for (const auto& entry : document["paths"]) {
    if (!non_empty_text(entry)) continue;
    const std::string& text = entry.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) continue;
    members->insert(core::resolve_path(core::expand_user(fs::path(text))).string());
  }
  cached_ = Cached{identity, std::move(members)};
  return cached_->paths;
}

void SourceTrustStore::write_list(const std::set<std::string>& members) {
  core::create_private_directories(path_.parent_path());
  // Members are resolved already (when read and when approved): their
  // portable form needs no second resolve.
  const fs::path home = resolved_home();
  std::set<std::string> portable;
  for (const auto& member : members) portable.insert(portable_form(member, home));
  core::Json list = core::Json::array();
  for (const auto& entry : portable) list.push_back(entry);  // std::set sorts by byte, i.e. by code point in UTF-8
  core::Json document = core::Json::object();
  document["version"] = LINKED_SOURCE_VERSION;
  document["paths"] = std::move(list);
  core::AtomicWriteOptions options;
  options.temp_prefix = path_.stem().string() + ".";
  options.temp_suffix = ".tmp";
  core::write_file_atomic(path_, core::to_indented_json(document, {.trailing_newline = true}), options);
  std::lock_guard lock(persistent_lock_);
  cached_.reset();
}

std::vector<std::string> SourceTrustStore::authorize(const std::vector<fs::path>& paths) {
  std::lock_guard approval(approval_lock_);
  const auto before = linked_sources();
  std::set<std::string> members = *before;
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Each path is resolved once, each folder once for the paths it holds; its
  // portable form needs no second resolve.
  const fs::path home = resolved_home();
  core::FolderResolutions folders;
  for (const auto& path : paths) {
    const fs::path expanded = core::expand_user(path);
    std::string resolved;
    if (auto file = folders.regular_file(expanded)) {
      resolved = std::move(file->resolved);
    } else {
      resolved = core::resolve_existing_path(expanded).string();
      if (!is_regular(resolved)) throw ValueError("Linked source is not a regular file: " + path.string());
    }
    out.push_back(portable_form(resolved, home));
    members.insert(std::move(resolved));
  }
  if (members != *before) write_list(members);
  return out;
}

std::vector<std::string> SourceTrustStore::authorize_transient(const std::vector<fs::path>& paths) {
  const double expires_at = clock_() + ttl_;
  std::vector<std::pair<std::string, TransientSourceGrant>> grants;
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const fs::path expanded = core::expand_user(path);
    const std::string refusal = "Transient source is not a regular file: " + path.string();
    if (core::is_symlink_entry(expanded)) throw ValueError(refusal);
    const fs::path resolved = core::resolve_existing_path(expanded);
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ValueError(refusal);
    grants.emplace_back(
        resolved.string(),
        TransientSourceGrant{expires_at, static_cast<std::uint64_t>(core::file_version(st).device),
                             static_cast<std::uint64_t>(core::file_version(st).inode),
                             static_cast<std::uint64_t>(st.st_uid), static_cast<std::uint64_t>(st.st_mode),
                             core::file_version(st).changed_ns});
    out.push_back(portable_path(resolved));
  }
  std::lock_guard lock(transient_lock_);
  for (auto& [key, grant] : grants) grants_[key] = grant;
  return out;
}

void SourceTrustStore::revoke_transient(const std::vector<fs::path>& paths) {
  std::lock_guard lock(transient_lock_);
  for (const auto& path : paths) {
    if (path.native().find('\0') != std::string::npos) continue;
    grants_.erase(core::resolve_path(core::expand_user(path)).string());
  }
}

void SourceTrustStore::authorize_saved_graphs(const fs::path& graphs) {
  std::vector<core::Json> documents;
  try {
    documents = workflows::GraphLibrary(graphs).readable_documents();
  } catch (const Error&) {
    return;  // a workflow folder that is a link, not a folder or unlistable names nothing
  }
  std::set<std::string> candidates;
  for (const auto& document : documents) {
    try {
      for (auto& candidate : graph_source_paths(document)) candidates.insert(std::move(candidate));
    } catch (const Error&) {
      continue;  // a document the walk refuses names nothing
    }
  }
  std::vector<fs::path> approved;
  for (const auto& candidate : candidates) {
    auto resolved = resolve_strictly(candidate);
    if (resolved && is_regular(*resolved)) approved.push_back(*resolved);
  }
  if (!approved.empty()) authorize(approved);
}

fs::path SourceTrustStore::saved_graphs_marker() const {
  return path_.parent_path() / (path_.stem().string() + std::string(SAVED_GRAPHS_APPROVED_SUFFIX));
}

bool SourceTrustStore::authorize_saved_graphs_once(const fs::path& graphs) {
  const fs::path marker = saved_graphs_marker();
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return false;
  authorize_saved_graphs(graphs);
  core::create_private_directories(marker.parent_path());
  core::write_file_atomic(marker, "{\"version\": 1}\n");
  return true;
}

std::vector<SourceAuthorizationStatus> SourceTrustStore::statuses(const std::vector<std::string>& candidates,
                                                                  const storage::TessaryPaths& paths,
                                                                  const settings::TessaryConfig& config) {
  std::set<std::string> granted;
  {
    std::lock_guard lock(transient_lock_);
    const double now = clock_();
    std::erase_if(grants_, [&](const auto& item) { return item.second.expires_at <= now; });
    for (const auto& [key, grant] : grants_) granted.insert(key);
  }
  const auto roots = authorised_roots(paths, config);
  std::shared_ptr<const std::set<std::string>> persistent;
  std::vector<SourceAuthorizationStatus> out;
  out.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    SourceAuthorizationStatus status;
    auto resolved = resolve_strictly(fs::path(candidate));
    if (!resolved) {
      out.push_back(status);
      continue;
    }
    status.resolved = *resolved;
    status.exists = true;
    // The resolved path holds no link, so its lstat is the file's own.
    struct stat file {};
    if (::lstat(resolved->c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
      out.push_back(status);
      continue;
    }
    status.size = static_cast<std::int64_t>(file.st_size);
    status.modified_ns = core::file_version(file).modified_ns;
    const std::string key = resolved->string();
    bool authorized =
        std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lies_within(key, root.native()); });
    if (!authorized && granted.contains(key)) {
      std::lock_guard lock(transient_lock_);
      if (auto it = grants_.find(key); it != grants_.end()) {
        struct stat st {};
        authorized = ::lstat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(core::file_version(st).device) == it->second.device &&
                     static_cast<std::uint64_t>(core::file_version(st).inode) == it->second.inode &&
                     static_cast<std::uint64_t>(st.st_uid) == it->second.owner &&
                     static_cast<std::uint64_t>(st.st_mode) == it->second.mode &&
                     core::file_version(st).changed_ns == it->second.changed_ns;
      }
    }
    if (!authorized) {
      if (!persistent) persistent = linked_sources();
      authorized = persistent->contains(key);
    }
    status.authorized = authorized;
    out.push_back(status);
  }
  return out;
}

std::vector<std::optional<fs::path>> SourceTrustStore::resolve_authorized_many(
    const std::vector<std::string>& candidates, const storage::TessaryPaths& paths,
    const settings::TessaryConfig& config) {
  std::vector<std::optional<fs::path>> out;
  for (auto& status : statuses(candidates, paths, config)) {
    out.push_back(status.authorized ? status.resolved : std::nullopt);
  }
  return out;
}

bool SourceTrustStore::is_authorized(const fs::path& candidate, const storage::TessaryPaths& paths,
                                     const settings::TessaryConfig& config) {
  return statuses({candidate.string()}, paths, config).front().authorized;
}

std::vector<std::string> untrusted_graph_sources(const graph::GraphPayload& graph, const storage::TessaryPaths& paths,
                                                 const settings::TessaryConfig& config, SourceTrustStore& store) {
  const auto statuses = store.statuses(graph_source_paths(graph), paths, config);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& status : statuses) {
    if (!status.exists || status.authorized) continue;
    std::string shown = portable_path(*status.resolved);
    if (seen.insert(shown).second) out.push_back(std::move(shown));
  }
  return out;
}

}  // namespace tessary::sources
