/*
 * Keeps workflows as one `<id>.json` file each in a single folder, and turns files whose names are
 * not valid ids into in-memory imports of an older format. Saving checks a copy of the document,
 * settles its id and name, writes a temporary file and renames it into place. Listings and name
 * checks go through a scan that compares each file's version with a mutex-guarded index and reads
 * only what changed, while loading reads the file directly. Paths are examined for symbolic links
 * before they are used, and a save or removal drops the file's index entry so that the next scan
 * reads the folder's present state.
 */
#include "workflows/graph_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_cover.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Containers nested deeper than this are refused by the copy, so whatever is
// saved can be read back by the reader's nesting limit.
constexpr std::size_t MAX_GRAPH_NESTING = core::MAX_JSON_WRITE_DEPTH;

// One step down into a document: a member when `key` is set, otherwise the array position `index`.
// The key is borrowed from the value being walked, which must outlive the step.
struct PathStep {
  const std::string* key = nullptr;
  std::size_t index = 0;
};

// Names the place of a bad value for an error message. With the label "graph" and the steps nodes,
// 2, x the text is "graph.nodes[2].x".
std::string path_text(std::string_view label, const std::vector<PathStep>& steps) {
  std::string out(label);
  for (const PathStep& step : steps) {
    if (step.key != nullptr) {
      out += '.';
      out += *step.key;
    } else {
      out += '[' + std::to_string(step.index) + ']';
    }
  }
  return out;
}

// Copies depth first while `steps` holds the way from the root to the current value, so its length
// is also the nesting depth. After a throw the steps are left as they were, which is harmless
// because json_only_copy discards them.
Json copy_json(const Json& value, std::string_view label, std::vector<PathStep>& steps) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return value;
    // NaN and infinity have no form in JSON, so they are refused here with their place instead of
    // being lost when the text is written.
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>()))
        throw ValueError(path_text(label, steps) + " contains a nonfinite number");
      return value;
    case Json::value_t::array: {
      // The steps count the containers around this one: the outermost sees 0, so exactly
      // MAX_GRAPH_NESTING levels pass and the next one is refused.
      if (steps.size() >= MAX_GRAPH_NESTING) throw ValueError(path_text(label, steps) + " is nested too deeply");
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        steps.push_back({nullptr, i});
        out.push_back(copy_json(value[i], label, steps));
        steps.pop_back();
      }
      return out;
    }
    case Json::value_t::object: {
      if (steps.size() >= MAX_GRAPH_NESTING) throw ValueError(path_text(label, steps) + " is nested too deeply");
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Points at the key inside `value`, not at a copy, so the path costs no text until an
        // error needs it.
        steps.push_back({&it.key(), 0});
        out[it.key()] = copy_json(it.value(), label, steps);
        steps.pop_back();
      }
      return out;
    }
    // Reached by the library's binary and discarded values, which have no JSON text.
    default: throw ValueError(path_text(label, steps) + " contains a value that is not JSON");
  }
}

// Refuses a symbolic link on any existing component of `path`.
void check_path_safety(const fs::path& path) {
  // The walk starts at the root folder and examines every prefix in turn: for /a/b/c it looks at
  // /a, /a/b and /a/b/c.
  if (!path.is_absolute()) throw ValueError("Graph library paths must be absolute");
  fs::path current = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Where one component is missing nothing below it can exist, so there is no further link to
      // find.
      if (errno == ENOENT || errno == ENOTDIR) return;
      raise_os_error(errno, "Could not examine the graph library path", current.string());
    }
    if (S_ISLNK(st.st_mode)) throw ValueError("Graph library paths cannot contain symbolic links");
  }
}

// Steps 1 and 2 of path safety: no link on the way, and the root, when it
// exists, is a folder. True when it exists.
bool check_root(const fs::path& root) {
  check_path_safety(root);
  struct stat st {};
  // Any failure may read as "not there" here, because check_path_safety has just raised every
  // error other than a missing component.
  if (::lstat(root.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) throw ValueError("Graph library root must be a folder");
  return true;
}

// Step 4 of path safety: the file itself, when present, is a regular file.
void check_graph_file(const fs::path& path) {
  // Only the folders are walked here. The file is examined separately below, so that a link or a
  // folder in its place gets a message of its own.
  check_path_safety(path.parent_path());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An absent file passes: a save is about to create it, and the readers report its absence
    // themselves.
    if (errno == ENOENT) return;
    raise_os_error(errno, "Could not examine the graph file", path.string());
  }
  if (S_ISLNK(st.st_mode)) throw ValueError("Graph files cannot be symbolic links");
  if (!S_ISREG(st.st_mode)) throw ValueError("Graph path must be a regular file");
}

// A quick test that looks at neither links nor the kind of entry. Its callers get those checks
// from check_root, which they reach through scan or read_current.
bool root_exists(const fs::path& root) {
  struct stat st {};
  return ::lstat(root.c_str(), &st) == 0;
}

// The `*.json` entries of the open folder `folder_fd` in file-name order
// (the folder's own descriptor stays open and owned by the caller).
std::vector<std::string> json_entries_at(int folder_fd, const fs::path& root) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller keeps its own. A duplicate shares the read position with the original, hence the rewind
  // before the first entry is read.
  const int listed = ::dup(folder_fd);
  if (listed < 0) raise_os_error(errno, "Could not list the graph library", root.string());
  DIR* folder = ::fdopendir(listed);
  if (folder == nullptr) {
    const int error = errno;
    ::close(listed);
    raise_os_error(error, "Could not list the graph library", root.string());
  }
  ::rewinddir(folder);
  // readdir answers null both at the end and on failure. Only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    // The length must exceed 5, so a file named just ".json" is left out and stem_of cannot give
    // an empty stem.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may change errno.
  const int error = errno;
  ::closedir(folder);
  if (error != 0) raise_os_error(error, "Could not list the graph library", root.string());
  // scan walks this list beside the index's std::map and relies on both being in the same byte
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// The library's folder opened without following a link; an invalid
// descriptor when nothing is there.
core::UniqueFd open_root_folder(const fs::path& root) {
  core::OutsideFile folder = core::open_outside_file(root, {.directory = true});
  if (folder.status == core::OutsideFileStatus::missing) return {};
  if (!folder.opened()) {
    // Something is there but is not a folder that can be opened, such as a link or a file. When
    // the open gave no error number, ENOTDIR stands in for it.
    raise_os_error(folder.error_number != 0 ? folder.error_number : ENOTDIR, "Could not list the graph library",
                   root.string());
  }
  return std::move(folder.fd);
}

// The `*.json` entries of the root in file-name order.
std::vector<std::string> json_entries(const fs::path& root) {
  const core::UniqueFd folder = open_root_folder(root);
  return folder ? json_entries_at(folder.get(), root) : std::vector<std::string>();
}

// `name` must end in ".json", as the names from json_entries_at do: "demo.json" gives "demo".
std::string stem_of(const std::string& name) { return name.substr(0, name.size() - 5); }

// The bytes of a file opened without following links; nothing when the file
// is missing. `max_bytes` is checked on the open descriptor.
struct OpenedGraph {
  // The status comes from the descriptor the bytes were read from, so its mode and times belong to
  // that very file. When the limit was exceeded, the bytes are empty or cut short and must not be
  // parsed.
  std::string bytes;
  struct stat st {};
};
// Answers nothing for a missing file and throws for one that cannot be opened or read.
// `over_limit` is only ever set to true, so the caller must start it at false and test it before
// using the bytes.
std::optional<OpenedGraph> read_graph_file(const fs::path& path, std::size_t max_bytes, bool* over_limit) {
  // A save renaming its file over this one between the examination and the
  // open is not a failure of the file: the open itself tries the new one.
  const core::OutsideFile opened = core::open_outside_file(path);
  switch (opened.status) {
    case core::OutsideFileStatus::missing:
      // Only ENOENT means absence; another reason, such as a parent that is not a folder, is
      // raised as an error.
      if (opened.error_number == ENOENT) return std::nullopt;
      raise_os_error(opened.error_number, "Could not open the graph file", path.string());
    case core::OutsideFileStatus::link: throw ValueError("Graph files cannot be symbolic links");
    case core::OutsideFileStatus::not_regular: throw ValueError("Graph path must be a regular file");
    case core::OutsideFileStatus::unavailable:
    case core::OutsideFileStatus::replaced:
      // EAGAIN stands in when the open failed without an error number, for instance because the
      // file was replaced meanwhile.
      raise_os_error(opened.error_number != 0 ? opened.error_number : EAGAIN, "Could not open the graph file",
                     path.string());
    case core::OutsideFileStatus::opened:
    case core::OutsideFileStatus::too_large: break;
  }
  const int fd = opened.fd.get();
  OpenedGraph out;
  if (::fstat(fd, &out.st) != 0) raise_os_error(errno, "Could not examine the graph file", path.string());
  // Tested before the buffer is sized, so an oversized file is refused without allocating memory
  // for it.
  if (static_cast<std::uint64_t>(out.st.st_size) > max_bytes) {
    *over_limit = true;
    return out;
  }
  out.bytes.resize(static_cast<std::size_t>(out.st.st_size));
  std::size_t done = 0;
  while (true) {
    // A read into a full buffer would ask for 0 bytes and look like the end of the file, so there
    // must be room before each read. For a 10,000-byte file the buffer grows to 14,096 once full,
    // the next read answers 0 and the text is cut back to 10,000.
    if (done == out.bytes.size()) out.bytes.resize(done + 4096);
    const ssize_t got = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "Could not read the graph file", path.string());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    // The file may have grown since fstat, so the limit is applied again to the bytes that
    // actually arrived.
    if (done > max_bytes) {
      *over_limit = true;
      return out;
    }
  }
  out.bytes.resize(done);
  return out;
}

// Uses the same nesting limit as the copy made on saving, so the two agree on which documents are
// acceptable.
Json parse_graph_text(std::string_view bytes, std::size_t max_bytes) {
  core::JsonLimits limits;
  limits.max_bytes = max_bytes;
  limits.max_depth = MAX_GRAPH_NESTING;
  return core::parse_json(bytes, limits);
}

// Gives an imported file a saved time from its last modification, cut to whole milliseconds in
// UTC.
std::string mtime_text(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return core::iso_utc_millis(core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(since)));
}

// Text of a legacy member: text as it is, other scalars in their text form,
// anything missing as `fallback`.
std::string legacy_text(const Json& object, const char* key, const std::string& fallback) {
  // An explicit null counts as missing and takes the fallback; a number is turned into its text.
  const auto* it = core::find_member(object, key);
  if (it == nullptr || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : core::text_form(*it);
}

// Accepts what older files may hold: null is 0, true is 1, the text "12.5" is 12.5. Anything else
// throws, and read_legacy then drops the whole file, not just the node.
double legacy_coordinate(const Json& value) {
  if (value.is_null()) return 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    if (auto number = core::float_from_text(value.get<std::string>()); number && std::isfinite(*number)) return *number;
  }
  throw ValueError("Legacy position is not a number");
}

Json legacy_position(const Json& node, std::size_t i) {
  Json position;
  // "position" wins over the older "pos", and a null "position" counts as absent.
  if (auto it = node.find("position"); it != node.end() && !it->is_null()) {
    position = *it;
  } else if (auto pos = node.find("pos"); pos != node.end()) {
    position = *pos;
  }
  // A pair such as [30, 40] becomes x 30 and y 40. Whatever is still not an object then gets a
  // staggered default by index: node 0 at (100, 120), node 2 at (260, 200), so unplaced nodes do
  // not cover each other.
  if (position.is_array() && position.size() == 2) position = Json{{"x", position[0]}, {"y", position[1]}};
  if (!position.is_object())
    return Json{{"x", 100.0 + 80.0 * static_cast<double>(i)}, {"y", 120.0 + 40.0 * static_cast<double>(i)}};
  // A missing coordinate is passed on as null and so becomes 0.
  const Json none;
  const auto x = position.find("x");
  const auto y = position.find("y");
  return Json{{"x", legacy_coordinate(x == position.end() ? none : *x)},
              {"y", legacy_coordinate(y == position.end() ? none : *y)}};
}

// Carries a node's parameters over to their present names: an "export" node with out_dir answers
// output_dir with the same value. Parameters that are not an object become an empty one.
Json legacy_params(const std::string& type, const Json& node) {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> renames = {
      {"export", {{"out_dir", "output_dir"}, {"pattern", "filename_pattern"}}},
      {"silence_cut",
       {{"min_silence", "min_silence_seconds"},
        {"pad_before", "padding_before_seconds"},
        {"pad_after", "padding_after_seconds"},
        {"min_keep", "min_kept_seconds"}}},
  };
  const auto it = node.find("params");
  if (it == node.end() || !it->is_object()) return Json::object();
  Json params = *it;
  if (const auto rename = renames.find(type); rename != renames.end()) {
    for (const auto& [old_key, new_key] : rename->second) {
      if (auto member = params.find(old_key); member != params.end()) {
        // The value is moved out before the erase, which destroys the old member. If the new name
        // is present as well, the old member's value replaces it.
        Json moved = std::move(*member);
        params.erase(old_key);
        params[new_key] = std::move(moved);
      }
    }
  }
  params.erase("bitexact");
  params.erase("threads");
  return params;
}

// The in-memory import of an older graph file; nothing when the file is not a
// graph of that format.
std::optional<Json> legacy_import(const std::string& file_name, const OpenedGraph& file, std::size_t max_bytes) {
  // Bad JSON, a bad number or a bad position is thrown from here and becomes "no document" in
  // read_legacy; only a wrong overall shape answers nothing directly.
  Json raw = parse_graph_text(file.bytes, max_bytes);
  if (!raw.is_object()) return std::nullopt;
  const auto raw_nodes = raw.find("nodes");
  if (raw_nodes == raw.end() || !raw_nodes->is_array()) return std::nullopt;
  raw = json_only_copy(raw, "stored_graph");

  // The id is derived from the file name and its bytes, so the same file gives the same id on
  // every read, and renaming or editing it gives another. The NUL between them cannot occur in a
  // file name, so two different pairs do not run together into one text.
  std::string identity_bytes = file_name;
  identity_bytes.push_back('\0');
  identity_bytes += file.bytes;
  const std::string stem = stem_of(file_name);

  Json nodes = Json::array();
  // Looked up again because `raw` was replaced by its copy, which leaves the earlier iterator
  // invalid.
  const Json& source_nodes = raw["nodes"];
  for (std::size_t i = 0; i < source_nodes.size(); ++i) {
    const Json& node = source_nodes[i];
    // An entry that is not an object is skipped but still counts, so a made-up id such as "node_2"
    // refers to the place in the source array, not in the result.
    if (!node.is_object()) continue;
    const std::string type = legacy_text(node, "type", "");
    const auto disabled = node.find("disabled");
    const auto overrides = node.find("overrides");
    nodes.push_back(Json{
        {"id", legacy_text(node, "id", "node_" + std::to_string(i))},
        {"type", type},
        {"position", legacy_position(node, i)},
        {"params", legacy_params(type, node)},
        {"overrides", overrides != node.end() && overrides->is_object() ? *overrides : Json::object()},
        {"disabled", disabled != node.end() && disabled->is_boolean() && disabled->get<bool>()},
    });
  }
  Json edges = Json::array();
  if (const auto raw_edges = raw.find("edges"); raw_edges != raw.end() && raw_edges->is_array()) {
    for (std::size_t i = 0; i < raw_edges->size(); ++i) {
      const Json& edge = (*raw_edges)[i];
      if (!edge.is_object()) continue;
      auto port = [&](const char* key, const char* old_key) {
        // The present name is tried first, then the older one, then "video". The former port name
        // "clips" is mapped to "video" wherever it came from.
        std::string value = legacy_text(edge, key, legacy_text(edge, old_key, "video"));
        return value == "clips" ? std::string("video") : value;
      };
      edges.push_back(Json{
          {"id", legacy_text(edge, "id", "legacy_edge_" + std::to_string(i))},
          {"source", legacy_text(edge, "source", legacy_text(edge, "from", ""))},
          {"target", legacy_text(edge, "target", legacy_text(edge, "to", ""))},
          {"source_port", port("source_port", "from_port")},
          {"target_port", port("target_port", "to_port")},
      });
    }
  }
  const auto name = raw.find("name");
  const bool has_name = name != raw.end() && name->is_string() && !name->get<std::string>().empty();
  // The id is "legacy_" plus 20 hex digits, 27 characters that is_graph_id accepts, so an import
  // can be saved under it as a current file. The settings are a fixed object; nothing is taken
  // over from settings in the source.
  return Json{
      {"schema_version", 1},
      {"id", "legacy_" + core::sha256_hex(identity_bytes).substr(0, 20)},
      {"name", has_name ? name->get<std::string>() : stem},
      {"saved_at", mtime_text(file.st)},
      {"legacy_source", file_name},
      {"settings", Json{{"budget_ceiling", 5.0}}},
      {"nodes", std::move(nodes)},
      {"edges", std::move(edges)},
  };
}

std::string summary_sort_key(const std::string& name) { return core::casefold(name); }

}  // namespace

// Letters are compared as ASCII ranges, independent of the locale. With no dot or slash possible,
// an accepted id plus ".json" is a single file name, and the first character cannot be "-" or "_".
bool is_graph_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 80) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

void check_graph_id(const std::string& id) {
  if (!is_graph_id(id)) throw ValueError("Graph identifier contains unsafe characters");
}

// Answers the trimmed name, which is what gets stored. A missing name arrives as null and is
// refused as not being text.
std::string checked_graph_name(const Json& name) {
  if (!name.is_string()) throw TypeError("Graph name must be text");
  std::string trimmed = core::strip_text(name.get<std::string>());
  // Length is counted in code points, so an accented letter stored in two bytes counts once.
  const std::size_t length = core::code_point_length(trimmed);
  if (length < 1 || length > 200) throw ValueError("Graph name must contain one through two hundred characters");
  if (trimmed == "." || trimmed == ".." || trimmed.find_first_of("/\\") != std::string::npos)
    throw ValueError("Graph name contains unsafe path characters");
  if (has_control_character(trimmed)) throw ValueError("Graph name cannot contain control characters");
  return trimmed;
}

bool has_control_character(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass as below
    // 32; the cast keeps such names acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

Json json_only_copy(const Json& value, std::string_view label) {
  std::vector<PathStep> steps;
  return copy_json(value, label, steps);
}

// Checks a document read from, or just written to, `<expected_id>.json` and answers a copy with
// the trimmed name. The id inside must equal the file's, so a file copied under another name is
// reported as damaged.
Json checked_stored_graph(const Json& document, const std::string& expected_id) {
  Json copy = json_only_copy(document, "stored_graph");
  const auto id = copy.find("id");
  if (id == copy.end() || !id->is_string() || !is_graph_id(id->get<std::string>()))
    throw ValueError("Graph identifier contains unsafe characters");
  if (id->get<std::string>() != expected_id) throw ValueError("Stored graph identifier does not match its filename");
  const auto name = copy.find("name");
  copy["name"] = checked_graph_name(name == copy.end() ? Json() : *name);
  const auto saved_at = copy.find("saved_at");
  if (saved_at == copy.end() || !saved_at->is_string() || core::strip_text(saved_at->get<std::string>()).empty())
    throw ValueError("Stored graph has no saved timestamp");
  const std::string stamp = saved_at->get<std::string>();
  try {
    (void)core::parse_iso_time(stamp);
  } catch (const ValueError&) {
    // Parsing again with "+00:00" appended picks the message: a stamp that succeeds now lacked
    // nothing but its zone, while "yesterday" fails both times and is called invalid.
    bool lacks_zone = false;
    try {
      (void)core::parse_iso_time(stamp + "+00:00");
      lacks_zone = true;
    } catch (const ValueError&) {
    }
    throw ValueError(lacks_zone ? "Stored graph saved timestamp must include a timezone"
                                : "Stored graph has an invalid saved timestamp");
  }
  const auto nodes = copy.find("nodes");
  const auto edges = copy.find("edges");
  if (nodes == copy.end() || !nodes->is_array() || edges == copy.end() || !edges->is_array())
    throw ValueError("Stored graph requires node and edge arrays");
  return copy;
}

// `document` must be an object whose id, name and saved_at, where present, are texts, since
// value() throws on another type. Documents from read_current and legacy_import meet this.
GraphSummary graph_summary(const Json& document) {
  GraphSummary summary;
  summary.graph_id = document.value("id", std::string());
  summary.name = document.value("name", std::string());
  summary.saved_at = document.value("saved_at", std::string());
  if (auto nodes = document.find("nodes"); nodes != document.end() && nodes->is_array())
    summary.node_count = static_cast<std::int64_t>(nodes->size());
  if (auto edges = document.find("edges"); edges != document.end() && edges->is_array())
    summary.edge_count = static_cast<std::int64_t>(edges->size());
  if (auto plan = document.find("replay_plan"); plan != document.end() && plan->is_object()) {
    // `schema_version or 1`: missing, null, false and zero read as 1; any
    // other number is truncated; a value that is not a number reads as 0.
    std::int64_t version = 0;
    const auto field = plan->find("schema_version");
    if (field == plan->end() || field->is_null() || field->is_boolean()) {
      version = 1;
    } else if (field->is_number()) {
      const double number = field->get<double>();
      // A version of 1.9 is cut to 1 and marks a replay; 2 does not, and neither does the text
      // "1", which keeps the 0 set above.
      version = number == 0.0 ? 1 : static_cast<std::int64_t>(std::trunc(number));
    }
    if (version == 1) summary.kind = "replay";
  }
  if (auto cover = document.find("cover"); cover != document.end())
    summary.cover = image_io::optional_image_cover(*cover);
  return summary;
}

// The cover member is left out altogether when there is none, instead of being sent as null.
Json GraphSummary::public_form() const {
  Json out{{"edge_count", edge_count}, {"id", graph_id},      {"kind", kind}, {"name", name},
           {"node_count", node_count}, {"saved_at", saved_at}};
  if (cover) out["cover"] = *cover;
  return out;
}

// What the index knows of one `*.json` entry at one version: a readable
// workflow's summary, or why a current file is damaged, or neither (a legacy
// file that is not an older graph).
struct GraphLibrary::Scanned {
  std::string stem;
  bool current = false;  // the stem is a workflow id
  // Compared by scan with the file's present version to decide whether this row can be used again
  // without reading the file.
  core::FileVersion version;
  std::optional<GraphSummary> summary;
  std::string sort_key;      // case-folded name
  // Folded in the same way as the names that save and GraphNames compare, so keys can be matched
  // directly. It is trimmed as well, because an imported name has not passed checked_graph_name.
  std::string conflict_key;  // case-folded trimmed name
  std::optional<std::string> damage;
};

// Held through a shared pointer. `mutex` guards the map only: the rows are constant and shared, so
// a listing can go on using one after it has left the index.
struct GraphLibrary::FolderIndex {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Scanned>> entries;  // by file name
};

GraphLibrary::GraphLibrary(std::optional<fs::path> root, GraphClock clock, GraphIdFactory id_factory,
                           std::size_t max_graph_bytes)
    : clock_(std::move(clock)),
      id_factory_(std::move(id_factory)),
      max_bytes_(max_graph_bytes),
      index_(std::make_shared<FolderIndex>()) {
  if (max_bytes_ < 1024) throw ValueError("Graph size limit must be at least one thousand twenty four bytes");
  fs::path chosen = core::expand_user(root.value_or(fs::path("~/.tessary/graphs")));
  chosen = fs::absolute(chosen).lexically_normal();
  // A path ending in a slash has an empty last component, so parent_path drops just the slash; the
  // root folder itself is left alone.
  if (!chosen.has_filename() && chosen != chosen.root_path()) chosen = chosen.parent_path();  // "a/b/" is "a/b"
  // Tested before the path is resolved, because a resolved path no longer shows whether the chosen
  // folder was a link.
  if (core::is_symlink_entry(chosen)) throw ValueError("Graph library root cannot be a symbolic link");
  root_ = core::resolve_path(chosen);
  // An empty clock or id factory is replaced here, so the other methods can call both without
  // testing them.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!id_factory_) id_factory_ = [] { return core::random_uuid4_hex(); };
}

core::TimePoint GraphLibrary::now() const { return clock_(); }

std::string GraphLibrary::timestamp() const { return core::iso_utc_millis(clock_()); }

std::string GraphLibrary::new_id() const { return id_factory_(); }

// Every path to a current file is made here, so no id reaches the file system unchecked.
fs::path GraphLibrary::graph_path(const std::string& graph_id) const {
  check_graph_id(graph_id);
  fs::path path = root_ / (graph_id + ".json");
  if (path.parent_path() != root_) throw ValueError("Graph identifier escapes the library");
  return path;
}

std::string GraphLibrary::encode(const Json& document) const {
  core::IndentedJsonOptions options;
  options.trailing_newline = true;
  std::string text = core::to_indented_json(core::sorted_members(document), options);
  // The limit applies to the indented text with its newline, the very bytes written, so a saved
  // graph is not refused for its size when read under the same limit.
  if (text.size() > max_bytes_) throw ValueError("Graph artifact exceeds the size limit");
  return text;
}

// Reads and checks one current file. A missing file throws GraphNotFoundError, which callers tell
// apart from the ValueError or OSError of a file that is there but unusable.
Json GraphLibrary::read_current(const std::string& graph_id) const {
  const fs::path path = graph_path(graph_id);
  // Called for its checks alone: if the folder is missing, the file is too, and the open below
  // reports that.
  check_root(root_);
  check_graph_file(path);
  bool over = false;
  auto file = read_graph_file(path, max_bytes_, &over);
  if (!file) throw GraphNotFoundError("Graph does not exist: " + graph_id);
  if (over) throw ValueError("Stored graph exceeds the size limit");
  Json document;
  try {
    document = parse_graph_text(file->bytes, max_bytes_);
  } catch (const ValueError&) {
    throw ValueError("Stored graph contains invalid JSON");
  }
  if (!document.is_object()) throw ValueError("Stored graph must be a JSON object");
  Json checked = checked_stored_graph(document, graph_id);
  // Only a loosened mode is changed: a chmod moves the change time, which
  // would make the folder index read the file again on every listing.
  if ((file->st.st_mode & 07777) != 0600) core::restrict_file_to_owner(path);
  return checked;
}

// Swallows every failure: an unrecognised name gives no reason to call the file a damaged
// workflow, so it just counts as no import.
std::optional<Json> GraphLibrary::read_legacy(const fs::path& path) const {
  try {
    check_graph_file(path);
    bool over = false;
    auto file = read_graph_file(path, max_bytes_, &over);
    if (!file || over) return std::nullopt;
    return legacy_import(path.filename().string(), *file, max_bytes_);
  } catch (const Error&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Answers the parsed documents as they are, current and older files alike, without checking id,
// name or shape. Unreadable, oversized and malformed files are skipped silently, so a caller must
// expect any JSON value.
std::vector<Json> GraphLibrary::readable_documents() const {
  std::vector<Json> documents;
  if (!check_root(root_)) return documents;
  for (const std::string& name : json_entries(root_)) {
    try {
      const fs::path path = root_ / name;
      check_graph_file(path);
      bool over = false;
      auto file = read_graph_file(path, max_bytes_, &over);
      if (!file || over) continue;
      documents.push_back(parse_graph_text(file->bytes, max_bytes_));
    } catch (const Error&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  return documents;
}

// A damaged current file makes the whole call throw, unlike scan, which records the damage and
// goes on. Only a file that vanished is passed over.
GraphLibrary::Stored GraphLibrary::read_all() const {
  Stored stored;
  if (!check_root(root_)) return stored;
  std::vector<std::string> current_ids;
  std::vector<fs::path> legacy_paths;
  for (const std::string& name : json_entries(root_)) {
    const std::string stem = stem_of(name);
    // The file name alone decides: "demo.json" is current, while "my flow.json" has a space in its
    // stem and is tried as an older file.
    if (is_graph_id(stem)) {
      current_ids.push_back(stem);
    } else {
      legacy_paths.push_back(root_ / name);
    }
  }
  for (const std::string& id : current_ids) {
    // A file removed between the listing and the read is simply gone.
    try {
      stored.current.push_back(read_current(id));
    } catch (const GraphNotFoundError&) {
    }
  }
  std::vector<std::string> sorted_ids = current_ids;
  // File-name order is not stem order: "a-b.json" sorts before "a.json" because "-" precedes ".",
  // yet "a" sorts before "a-b". The binary search below needs the stems themselves sorted.
  std::sort(sorted_ids.begin(), sorted_ids.end());
  for (const fs::path& path : legacy_paths) {
    auto document = read_legacy(path);
    if (!document) continue;
    // A legacy import saved as a current file is shown once, as that file.
    if (std::binary_search(sorted_ids.begin(), sorted_ids.end(), (*document)["id"].get<std::string>())) continue;
    stored.legacy.push_back(std::move(*document));
  }
  return stored;
}

// The rows without the legacy imports whose id a current file has: a legacy
// import saved as a current file is that file.
std::vector<std::shared_ptr<const GraphLibrary::Scanned>> GraphLibrary::without_shadowed_legacy(
    std::vector<std::shared_ptr<const Scanned>> rows) {
  const auto is_legacy_row = [](const std::shared_ptr<const Scanned>& row) { return !row->current && row->summary; };
  // Without an import in the rows nothing can be shadowed, and the sort is spared.
  if (std::none_of(rows.begin(), rows.end(), is_legacy_row)) return rows;
  std::vector<std::string> current_ids;
  for (const auto& row : rows) {
    // A damaged current file counts too, so the import it came from does not reappear in its
    // place.
    if (row->current) current_ids.push_back(row->stem);
  }
  // The rows come in file-name order, which can differ from the order of the stems that the search
  // needs.
  std::sort(current_ids.begin(), current_ids.end());
  std::erase_if(rows, [&](const std::shared_ptr<const Scanned>& row) {
    return is_legacy_row(row) && std::binary_search(current_ids.begin(), current_ids.end(), row->summary->graph_id);
  });
  return rows;
}

// Drops the row, so the next scan reads the file whatever its version says. Called after each
// rename or unlink made here.
void GraphLibrary::forget(const std::string& file_name) const {
  std::lock_guard hold(index_->mutex);
  index_->entries.erase(file_name);
}

// Answers one row per usable entry in file-name order. It lists and examines the files without the
// lock, matches them against the index under it, reads the changed ones without it again, and
// takes it briefly to store each new row, so slow reads do not hold up other threads.
std::vector<std::shared_ptr<const GraphLibrary::Scanned>> GraphLibrary::scan() const {
  // Entries are listed and examined relative to the folder, opened once.
  const core::UniqueFd folder = check_root(root_) ? open_root_folder(root_) : core::UniqueFd();
  const std::vector<std::string> names = folder ? json_entries_at(folder.get(), root_) : std::vector<std::string>();

  // Every entry is examined before the index is asked, so the index lock is
  // taken once for the whole folder instead of once per entry.
  struct Examined {
    int error = 0;  // errno of the examination, 0 when it succeeded
    core::FileVersion version;
    bool owner_only = true;  // a current file whose mode was loosened is read again, which restores it
  };
  std::vector<Examined> examined(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    // Links are examined as themselves, not as their targets. A link with a valid stem then fails
    // in read_current and is listed as damaged.
    if (::fstatat(folder.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Zero means success in this field, so a failure that left no errno is recorded as EIO.
      examined[i].error = errno == 0 ? EIO : errno;
      continue;
    }
    examined[i].version = core::file_version(st);
    const std::string_view stem = std::string_view(names[i]).substr(0, names[i].size() - 5);
    // Only a regular file with a valid id can be marked as loosened. Others are exempt because no
    // read changes their mode, and they would be read again on every scan.
    examined[i].owner_only = !S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0600 || !is_graph_id(stem);
  }

  // One walk of the folder's names beside the index's (both in file-name
  // order): an unchanged entry answers its known row, entries that left the
  // folder leave the index, and the rest are read below.
  std::vector<std::shared_ptr<const Scanned>> rows(names.size());
  std::vector<std::size_t> changed;
  {
    std::lock_guard hold(index_->mutex);
    auto& entries = index_->entries;
    auto known = entries.begin();
    // With a, b, d in the index and b, c, d in the folder: a is erased, b is matched, c has no row
    // and is marked for reading, d is matched. One pass is enough because both sides are sorted.
    for (std::size_t i = 0; i < names.size(); ++i) {
      while (known != entries.end() && known->first < names[i]) known = entries.erase(known);
      const bool indexed = known != entries.end() && known->first == names[i];
      if (indexed && examined[i].error == 0 && known->second->version == examined[i].version &&
          examined[i].owner_only) {
        rows[i] = known->second;
      } else {
        changed.push_back(i);
      }
      // A changed entry is stepped over, not erased; its old row stays until the new one replaces
      // it below.
      if (indexed) ++known;
    }
    // What is left sorts after the last name in the folder, so those files are gone. For an empty
    // or missing folder this clears the index.
    entries.erase(known, entries.end());
  }

  for (const std::size_t i : changed) {
    const std::string& name = names[i];
    Scanned row;
    row.stem = stem_of(name);
    row.current = is_graph_id(row.stem);
    if (examined[i].error != 0) {
      if (examined[i].error == ENOENT || !row.current) continue;  // gone since the folder was listed, or legacy
      try {
        // Thrown and caught on the spot to get the same message text a failed read would give.
        raise_os_error(examined[i].error, "Could not examine the graph file", (root_ / name).string());
      } catch (const OSError& error) {
        row.damage = error.what();
      }
      // Returned but not indexed, so the entry is examined afresh by the next scan.
      rows[i] = std::make_shared<const Scanned>(std::move(row));
      continue;
    }
    row.version = examined[i].version;
    // The entry is indexed under the version examined before the read: a
    // change during the read gives the file a newer version, read next time.
    bool lasting = true;
    if (row.current) {
      try {
        const Json document = read_current(row.stem);
        row.summary = graph_summary(document);
      } catch (const GraphNotFoundError&) {
        // The slot stays null and is removed at the end.
        continue;  // removed since it was examined
      } catch (const OSError& error) {
        // The system refused the read (permissions, descriptors, I/O): named
        // now, tried again next time.
        row.damage = error.what();
        lasting = false;
      } catch (const Error& error) {
        // Bad content stays bad until the file changes, so this row is indexed and the file is not
        // parsed again on each listing.
        row.damage = error.what();
      }
    } else if (auto document = read_legacy(root_ / name)) {
      row.summary = graph_summary(*document);
    }
    // An older file that gave no document has neither summary nor damage. Its row is kept in the
    // index all the same, which spares parsing it again.
    if (row.summary) {
      row.sort_key = summary_sort_key(row.summary->name);
      row.conflict_key = core::casefold(core::strip_text(row.summary->name));
    }
    auto made = std::make_shared<const Scanned>(std::move(row));
    if (lasting) {
      std::lock_guard hold(index_->mutex);
      index_->entries[name] = made;
    }
    rows[i] = std::move(made);
  }
  // Removes the slots of files that vanished during the scan, so callers may use each row without
  // a null test.
  std::erase(rows, nullptr);
  return rows;
}

void GraphLibrary::ensure_root() const {
  if (!check_root(root_)) core::create_private_directories(root_);
  // Checked once more after the creation, which confirms that the result is a real folder reached
  // without links.
  if (!check_root(root_)) raise_os_error(ENOENT, "Could not create the graph library", root_.string());
  core::restrict_directory_to_owner(root_);
}

// Everything that can be refused from the document itself, its shape, id, name, name conflict and
// size, is settled before the folder is created or a file written.
Json GraphLibrary::save(const Json& graph, const GraphSaveOptions& options) const {
  if (!graph.is_object()) throw ValueError("Graph artifact must be a JSON object");
  Json copy = json_only_copy(graph, "graph");
  const auto nodes = copy.find("nodes");
  const auto edges = copy.find("edges");
  if (nodes == copy.end() || !nodes->is_array() || edges == copy.end() || !edges->is_array())
    throw ValueError("Graph artifact requires node and edge arrays");
  if (auto cover = copy.find("cover"); cover != copy.end() && !cover->is_null()) *cover = image_io::image_cover(*cover);

  std::string graph_id;
  // An id from the options wins over the document's own, and a fresh one is made only when neither
  // exists. A null id counts as absent.
  if (options.graph_id) {
    graph_id = *options.graph_id;
  } else if (auto id = copy.find("id"); id != copy.end() && !id->is_null()) {
    if (!id->is_string()) throw ValueError("Graph identifier contains unsafe characters");
    graph_id = id->get<std::string>();
  } else {
    graph_id = new_id();
  }
  check_graph_id(graph_id);
  // Stays null when no name is given anywhere, which checked_graph_name refuses.
  Json name_value;
  if (options.name) {
    name_value = *options.name;
  } else if (auto name = copy.find("name"); name != copy.end()) {
    name_value = *name;
  }
  const std::string name = checked_graph_name(name_value);

  // Without a folder there are no stored names to clash with, so the check is skipped unless the
  // caller brought a name table.
  if (options.names != nullptr || root_exists(root_)) {
    bool taken = false;
    std::optional<std::string> current_name;
    if (options.names != nullptr) {
      taken = options.names->taken_by_another(name, graph_id);
      current_name = options.names->current_name(graph_id);
    } else {
      // One pass over the folder's rows, as `names` reads them, without
      // building the whole table for one name.
      const std::string folded = core::casefold(name);
      bool has_owner = false;
      bool chosen_owns = false;
      for (const auto& row : without_shadowed_legacy(scan())) {
        if (!row->summary) continue;
        const std::string& stored_id = row->summary->graph_id;
        // Only a current file gives the id a present name, so an import saved under a new name
        // keeps its id.
        if (row->current && stored_id == graph_id) current_name = row->summary->name;
        if (row->conflict_key != folded) continue;
        has_owner = true;
        chosen_owns = chosen_owns || stored_id == graph_id;
      }
      // Taken means that some workflow holds the folded name and this id is not among the holders.
      // Two files may already share a name, and owning it alongside another is enough.
      taken = has_owner && !chosen_owns;
    }
    if (taken) throw GraphNameConflictError("A workflow named \"" + name + "\" already exists");
    // Storing an existing id under a different name makes a new workflow with a fresh id and
    // leaves the old file as it was. The comparison is exact, so "Demo" to "demo" counts as
    // different. With keep_id the save is refused instead.
    if (current_name && *current_name != name) {
      if (options.keep_id) throw GraphLibraryError("Workflow identity changed during save");
      graph_id = new_id();
      // The id factory can be supplied by the caller, so its answer is checked like any other id.
      check_graph_id(graph_id);
    }
  }

  copy["id"] = graph_id;
  copy["name"] = name;
  copy["saved_at"] = options.saved_at ? *options.saved_at : timestamp();
  Json document = core::sorted_members(copy);
  // Encoded before the folder is touched, so a graph over the size limit leaves nothing on disk.
  const std::string text = encode(document);

  ensure_root();
  const fs::path destination = graph_path(graph_id);
  check_graph_file(destination);
  // Made in the library folder so that the rename stays within one file system. The ".part" ending
  // keeps it out of listings, which take only ".json" names.
  core::TemporaryFile temporary = core::create_temporary_file(root_, "." + graph_id + ".", ".part");
  // The mode is tightened while the file is still empty, so the content is at no time readable by
  // others.
  core::restrict_file_to_owner(temporary.fd.get());
  core::write_all(temporary.fd.get(), text);
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  core::fsync_descriptor(temporary.fd.get());
  temporary.fd.close();
  // Repeated because writing takes time, and a link or folder may have appeared under the name
  // since the first check.
  check_graph_file(destination);
  core::rename_file(temporary.path, destination);
  temporary.commit();
  forget(destination.filename().string());
  // Keeps the caller's table in step, so a series of saves can share one table without scanning
  // the folder for each.
  if (options.names != nullptr) options.names->stored(graph_id, name);
  core::restrict_file_to_owner(destination);
  if (options.sync_folder) sync_root();
  return checked_stored_graph(document, graph_id);
}

// Lets a caller that saved with sync_folder off make its renames durable with a single call.
void GraphLibrary::sync_root() const { core::sync_directory_if_supported(root_); }

// Readable current files and legacy imports own their names; a damaged
// file's name cannot be known, so it holds none.
GraphNames GraphLibrary::names() const {
  GraphNames out;
  if (!root_exists(root_)) return out;
  for (const auto& row : without_shadowed_legacy(scan())) {
    // Rows without a summary are damaged files or files that are no graph, and add no name.
    if (row->summary) out.add(row->summary->graph_id, {row->summary->name, row->conflict_key, row->current});
  }
  return out;
}

std::optional<std::string> GraphNames::current_name(const std::string& graph_id) const {
  const auto found = by_id_.find(graph_id);
  // An id known only from an import has no current name, so save does not take its first storing
  // for a rename.
  if (found == by_id_.end() || !found->second.current) return std::nullopt;
  return found->second.name;
}

bool GraphNames::taken_by_another(const std::string& name, const std::string& graph_id) const {
  const auto owners = ids_by_key_.find(core::casefold(core::strip_text(name)));
  // If ids a and b both hold "Demo", then a may use " demo " since it is among the owners, while c
  // is told the name is taken.
  return owners != ids_by_key_.end() && !owners->second.empty() && !owners->second.contains(graph_id);
}

void GraphNames::stored(const std::string& graph_id, const std::string& name) {
  // Marked as current because save has just written the file, even where the id was known as an
  // import before.
  add(graph_id, {name, core::casefold(core::strip_text(name)), true});
}

void GraphNames::add(const std::string& graph_id, Owner owner) {
  // One owner per id: a current file takes the place of the legacy import
  // it was saved from, and of its own earlier name.
  if (const auto known = by_id_.find(graph_id); known != by_id_.end()) {
    // The id is taken off its former name first; otherwise a name it no longer uses would stay
    // reserved.
    const auto owners = ids_by_key_.find(known->second.key);
    if (owners != ids_by_key_.end()) {
      owners->second.erase(graph_id);
      if (owners->second.empty()) ids_by_key_.erase(owners);
    }
  }
  // The key is read before the next line moves the owner away, so these two steps cannot change
  // places.
  ids_by_key_[owner.key].insert(graph_id);
  by_id_[graph_id] = std::move(owner);
}

std::size_t GraphLibrary::remove_stale_temporaries() const noexcept {
  // "." + id + "." + the writer's unique part + ".part": the names of
  // temporaries beside files of any name. The root holds no other writer's.
  return core::remove_stale_temporaries(root_, {.prefix = {}, .suffix = {}, .beside_any_file = true},
                                        core::StaleTemporaryRule::owner_ended);
}

// Reads current files only. An id that exists just as an import is not found here; artifact covers
// that case.
Json GraphLibrary::load(const std::string& graph_id) const {
  check_graph_id(graph_id);
  if (!root_exists(root_)) throw GraphNotFoundError("Graph does not exist: " + graph_id);
  return read_current(graph_id);
}

Json GraphLibrary::artifact(const std::string& graph_id) const {
  check_graph_id(graph_id);
  if (!root_exists(root_)) throw GraphNotFoundError("Graph does not exist: " + graph_id);
  // Only absence leads on to the imports. A current file that is damaged throws its own error and
  // is not replaced by an older document.
  try {
    return read_current(graph_id);
  } catch (const GraphNotFoundError&) {
  }
  // Only a "legacy_" id can name a legacy import: no other id lists the folder.
  if (!graph_id.starts_with("legacy_")) throw GraphNotFoundError("Graph does not exist: " + graph_id);
  for (const std::string& name : json_entries(root_)) {
    if (is_graph_id(stem_of(name))) continue;
    // An import's id is a hash of its name and content, so it cannot be turned back into a file
    // name; the older files are read one after another until one matches.
    auto document = read_legacy(root_ / name);
    if (document && (*document)["id"] == graph_id) return std::move(*document);
  }
  throw GraphNotFoundError("Graph does not exist: " + graph_id);
}

// Looks at the entry's kind alone: a link or a folder answers false, and a damaged file still
// answers true.
bool GraphLibrary::has_current_artifact(const std::string& graph_id) const {
  const fs::path path = graph_path(graph_id);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Rows by case-folded name, then id.
void sort_rows(std::vector<std::pair<std::pair<std::string, std::string>, GraphSummary>>& keyed) {
  // The id as second key gives workflows of equal folded name a fixed order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

// Current, readable workflows only; imports and damaged files are left out without notice, and
// listing is the method that reports them.
std::vector<GraphSummary> GraphLibrary::list() const {
  std::vector<std::pair<std::pair<std::string, std::string>, GraphSummary>> keyed;
  for (const auto& row : scan()) {
    if (row->current && row->summary) keyed.push_back({{row->sort_key, row->summary->graph_id}, *row->summary});
  }
  sort_rows(keyed);
  std::vector<GraphSummary> rows;
  rows.reserve(keyed.size());
  for (auto& entry : keyed) rows.push_back(std::move(entry.second));
  return rows;
}

// A damaged file has no name to sort by, so the damaged ones keep file-name order, apart from the
// sorted summaries.
GraphListing GraphLibrary::listing() const {
  GraphListing out;
  std::vector<std::pair<std::pair<std::string, std::string>, GraphSummary>> keyed;
  for (const auto& row : without_shadowed_legacy(scan())) {
    if (row->damage) {
      out.damaged.push_back({row->stem, *row->damage});
    } else if (row->summary) {
      keyed.push_back({{row->sort_key, row->summary->graph_id}, *row->summary});
    }
  }
  sort_rows(keyed);
  out.summaries.reserve(keyed.size());
  for (const auto& entry : keyed) out.summaries.push_back(entry.second.public_form());
  return out;
}

std::vector<Json> GraphLibrary::summaries() const { return listing().summaries; }

// Full documents, current files first and imports after them, each in file-name order. One damaged
// current file makes the call throw, as read_all does.
std::vector<Json> GraphLibrary::artifacts() const {
  Stored stored = read_all();
  std::vector<Json> out = std::move(stored.current);
  for (Json& document : stored.legacy) out.push_back(std::move(document));
  return out;
}

// Removes a current file only: an import's id leads to a file name that does not exist, so the
// answer is false and the older file stays.
bool GraphLibrary::remove(const std::string& graph_id) const {
  const fs::path path = graph_path(graph_id);
  if (!check_root(root_)) return false;
  check_graph_file(path);
  if (::unlink(path.c_str()) != 0) {
    // Someone else removed the file after the check; the caller gets the same answer as for one
    // that was not there.
    if (errno == ENOENT) return false;
    raise_os_error(errno, "Could not remove the graph file", path.string());
  }
  forget(path.filename().string());
  // Syncing the folder makes the removal itself last, so the file does not come back after a
  // crash.
  core::sync_directory_if_supported(root_);
  return true;
}

}  // namespace tessary::workflows
