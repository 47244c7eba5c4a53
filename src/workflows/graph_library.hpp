// graph_library.hpp — the user's saved workflows, one JSON file each.
//
// A workflow is `<root>/<id>.json`: an object with its keys sorted at every
// level, indented by 2, non-ASCII written as itself, one trailing newline,
// mode 0600, holding `id` (the file stem), `name` (trimmed), `saved_at` (UTC,
// milliseconds, "Z"), the `nodes` and `edges` arrays, an optional normalised
// `cover` and every other member the caller sent. The file is replaced whole
// by a rename, so a reader sees the old document or the new one.
//
// Other `*.json` files in the folder (stems that are not workflow ids) are
// graphs of an older format: each listing converts them in memory under a
// "legacy_" id; they are never rewritten or removed, and saving one makes a
// current file of it.
//
// Every read goes through the same checks: no symbolic link anywhere on the
// path, files opened without following links and without blocking, a regular
// file whose size (by `fstat`) is within the limit, valid JSON of the stored
// shape. A current file that fails them is damaged: `load` and `artifacts`
// (the storage planner's view, which must know every workflow) fail with its
// message, while the listings answer every readable workflow and name each
// damaged one, and the name check of `save` skips it, so one bad file never
// locks the user out of the rest. A damaged legacy file is skipped.
//
// Listings and the name check work from an index of the folder kept in
// memory: every call lists the folder and examines each entry again (lstat),
// but reads and checks only the entries whose version (`core::FileVersion`)
// changed since the index last saw them, so a save costs the same whatever
// the size of the library. A read puts a loosened file mode back to 0600.
// Nothing else is cached: `load`, `artifact` and `artifacts` read the files.
// The index has its own lock; the callers serialise saves and deletes (the
// storage sweep lock, the version history's locks); readers may run beside a
// save. Copies of a library share its index.
//
// A run of saves made while the caller keeps every other writer out (an
// import, holding the history's locks throughout) examines the folder once:
// `names` takes the owners of the names at the start, and each save given
// them checks its name there and adds what it stored, instead of examining
// the folder again. Such a save may also leave the folder's sync to the
// caller, who syncs it once after the last (`sync_root`) and before anything
// depends on the saves lasting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/time_text.hpp"

namespace tessary::workflows {

inline constexpr std::size_t MAX_GRAPH_BYTES = 10'000'000;

TESSARY_ERROR_KIND(GraphLibraryError, RuntimeError);
TESSARY_ERROR_KIND(GraphNotFoundError, GraphLibraryError);
TESSARY_ERROR_KIND(GraphNameConflictError, GraphLibraryError);

using GraphClock = std::function<core::TimePoint()>;
using GraphIdFactory = std::function<std::string()>;

// One row of a listing.
struct GraphSummary {
  std::string graph_id;
  std::string name;
  std::string saved_at;
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::string kind = "node";  // "node" or "replay"
  std::optional<core::Json> cover;

  // {edge_count, id, kind, name, node_count, saved_at} and `cover` when set.
  core::Json public_form() const;
};

// A current file that fails the checks of every read (a damaged document, a
// link, a FIFO or a folder under its name, a file the system refuses to
// read), named so it can be deleted or restored from its history.
struct DamagedGraph {
  std::string graph_id;
  std::string reason;  // the message its load fails with
};

// What `GET /api/graphs` lists of the library.
struct GraphListing {
  std::vector<core::Json> summaries;  // as `summaries()`
  std::vector<DamagedGraph> damaged;  // by id
};

// Who owns each name in the Library at one moment: the readable current
// files and legacy imports (a damaged file's name cannot be known, so it
// holds none). Made by `GraphLibrary::names`, kept up to date by the saves it
// is given to; one thread uses it.
class GraphNames {
 public:
  // The stored workflow `graph_id`'s name; none when it has no current file.
  std::optional<std::string> current_name(const std::string& graph_id) const;
  // Whether a workflow other than `graph_id` owns `name` (trimmed) while
  // `graph_id` does not.
  bool taken_by_another(const std::string& name, const std::string& graph_id) const;
  // `graph_id` now has a current file named `name`.
  void stored(const std::string& graph_id, const std::string& name);

 private:
  friend class GraphLibrary;
  struct Owner {
    std::string name;
    std::string key;  // case-folded trimmed name
    bool current = false;
  };
  void add(const std::string& graph_id, Owner owner);
  std::map<std::string, Owner> by_id_;
  std::map<std::string, std::set<std::string>> ids_by_key_;  // case-folded name -> ids
};

struct GraphSaveOptions {
  std::optional<std::string> name;
  std::optional<std::string> graph_id;
  // Refuse, before anything is written, a save that would go to another id
  // (a rename of the workflow) with "Workflow identity changed during save".
  bool keep_id = false;
  // The `saved_at` text to write instead of the clock's time.
  std::optional<std::string> saved_at;
  // The names the check answers from instead of the folder, updated with
  // this save; for a run of saves no one else writes beside.
  GraphNames* names = nullptr;
  // False leaves the folder's sync to the caller (`sync_root`).
  bool sync_folder = true;
};

class GraphLibrary {
 public:
  // `root` defaults to "~/.tessary/graphs"; "~" is expanded, the path made
  // absolute, refused when it is itself a link, then resolved.
  explicit GraphLibrary(std::optional<std::filesystem::path> root = std::nullopt, GraphClock clock = {},
                        GraphIdFactory id_factory = {}, std::size_t max_graph_bytes = MAX_GRAPH_BYTES);
  virtual ~GraphLibrary() = default;

  const std::filesystem::path& root() const noexcept { return root_; }
  std::size_t max_graph_bytes() const noexcept { return max_bytes_; }

  // Stores `graph` and returns the stored document.
  core::Json save(const core::Json& graph, const GraphSaveOptions& options = {}) const;
  // The current file's document; GraphNotFoundError when there is none.
  core::Json load(const std::string& graph_id) const;
  // The current file's document, else the legacy import with that id.
  core::Json artifact(const std::string& graph_id) const;
  // Whether `<root>/<id>.json` is a regular file (not decoded).
  bool has_current_artifact(const std::string& graph_id) const;
  // Who owns each name now (the folder examined as a listing does).
  GraphNames names() const;
  // Makes the saves and removals of the root last.
  void sync_root() const;
  // Readable current files only, by case-folded name, then id.
  std::vector<GraphSummary> list() const;
  // Public summaries of readable current files and legacy imports, same order.
  std::vector<core::Json> summaries() const;
  // The summaries with the damaged current files beside them.
  GraphListing listing() const;
  // Current documents, then legacy imports, each in file-name order; fails
  // with the message of the first damaged current file.
  std::vector<core::Json> artifacts() const;
  // The parsed JSON of every "*.json" file directly in the root, read by the
  // rules every read follows; a file that fails them (a link, a FIFO, a
  // folder, unreadable, over the size limit, not JSON) is skipped, never
  // waited on. No shape check. File-name order; none without a root.
  std::vector<core::Json> readable_documents() const;
  // True when the file was removed; legacy files are never removed.
  virtual bool remove(const std::string& graph_id) const;
  // Removes the save temporaries (".<id>.<writer>.part") in the root whose
  // writer process has ended: what a save killed mid-write left. Those of a
  // save still running stay. Never fails; returns how many went.
  std::size_t remove_stale_temporaries() const noexcept;

  // The pieces the version history shares.
  core::TimePoint now() const;                                          // the clock
  std::string timestamp() const;                                        // the clock's time as `saved_at`
  std::string new_id() const;                                           // the id factory
  std::filesystem::path graph_path(const std::string& graph_id) const;  // id checked
  // The document as it is written (sorted, indented, newline); refuses one
  // over the size limit.
  std::string encode(const core::Json& document) const;
  // Creates the root (mode 0700) when missing, after the path checks.
  void ensure_root() const;

 private:
  struct Stored {
    std::vector<core::Json> current;  // file-name order
    std::vector<core::Json> legacy;   // file-name order, ids with a current file left out
  };
  struct FolderIndex;
  struct Scanned;
  Stored read_all() const;
  // Every `*.json` entry of the root in file-name order, as the index knows
  // it after reading the entries that changed.
  // Rows are shared with the index (never changed once made), so a scan of
  // an unchanged folder copies no summary.
  std::vector<std::shared_ptr<const Scanned>> scan() const;
  static std::vector<std::shared_ptr<const Scanned>> without_shadowed_legacy(
      std::vector<std::shared_ptr<const Scanned>> rows);
  // Drops what the index knows of `<root>/<file_name>`, which this library
  // just replaced or removed (a new file may get the old one's inode, size
  // and times when the clock is coarse).
  void forget(const std::string& file_name) const;
  std::optional<core::Json> read_legacy(const std::filesystem::path& path) const;
  core::Json read_current(const std::string& graph_id) const;

  std::filesystem::path root_;
  GraphClock clock_;
  GraphIdFactory id_factory_;
  std::size_t max_bytes_;
  std::shared_ptr<FolderIndex> index_;
};

// Shared checks (also used by the version history).
// ValueError "Graph identifier contains unsafe characters" unless `id` is
// 1 to 80 of [A-Za-z0-9_-] starting with a letter or digit.
void check_graph_id(const std::string& id);
bool is_graph_id(std::string_view id) noexcept;
// The trimmed name, or TypeError / ValueError with the name rules' messages.
std::string checked_graph_name(const core::Json& name);
// Whether `text` holds a control character (a byte below 32, or DEL), which
// names shown in lists and file names (workflows, milestones) refuse.
bool has_control_character(std::string_view text) noexcept;
// A validated copy holding only JSON values; `label` starts the paths in
// messages ("graph", "stored_graph").
core::Json json_only_copy(const core::Json& value, std::string_view label);
// The stored-document check of a decoded workflow whose file is `<id>.json`.
core::Json checked_stored_graph(const core::Json& document, const std::string& expected_id);
// The summary of a stored document.
GraphSummary graph_summary(const core::Json& document);

}  // namespace tessary::workflows
