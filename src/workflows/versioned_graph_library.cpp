/*
 * Keeps a version history in SQLite beside the workflow files and brings the two back into step
 * when a save stops halfway. Operations go through `with_history`, which takes the process mutex
 * and the lock file, then opens a `Session` holding a write transaction. A save commits a
 * `pending` row, publishes the file, then records the version and drops the row; the next
 * session's `reconcile` finishes what was interrupted. A version is identified by a digest of its
 * content without the save time, and restore and cleanup compare the same digest of the current
 * file as its head.
 */
#include "workflows/versioned_graph_library.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_rules.hpp"
#include "core/logging.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "exports/portable_media.hpp"
#include "image_io/image_ownership.hpp"
#include "storage/sqlite_connection.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

constexpr const char* UNVERIFIED = "Workflow history could not be verified. Existing saves were preserved.";
constexpr const char* UNSUPPORTED = "Workflow history uses an unsupported format";
constexpr const char* CREDENTIALS = "Remove credential fields before saving this workflow. Keep keys in Settings.";
constexpr const char* DAMAGED = "This version is damaged. The current workflow was preserved.";
constexpr const char* HEAD_CHANGED = "The saved workflow changed. Review this version again.";
// Milestone names follow the workflow names' rule: a control character
// (a NUL above all) has no place in a name shown in the history.
constexpr std::string_view MILESTONE_CONTROL_CHARACTERS = "A milestone name cannot contain control characters";

// Runs at every open, so each statement must do nothing when its work is already done. `pending`
// and `milestone_candidates` hold one row per workflow through their primary keys, which the
// INSERT OR REPLACE statements rely on. A column added here also needs an entry in `COLUMNS` and a
// higher `HISTORY_USER_VERSION`, or existing databases never get it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS versions (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  version_id TEXT UNIQUE NOT NULL,
  workflow_id TEXT NOT NULL,
  parent_id TEXT,
  digest TEXT NOT NULL,
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  milestone TEXT NOT NULL DEFAULT '',
  snapshot TEXT NOT NULL,
  paths TEXT NOT NULL,
  hashes TEXT NOT NULL,
  ownership_digest TEXT NOT NULL,
  workflow_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS restore_intents (
  token TEXT PRIMARY KEY, workflow_id TEXT, version_id TEXT, expected_head TEXT,
  recovery_revision INTEGER, expires REAL, result TEXT, allow_incomplete INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending (
  workflow_id TEXT PRIMARY KEY, snapshot TEXT NOT NULL, milestone TEXT NOT NULL, kind TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS history_settings (
  id INTEGER PRIMARY KEY CHECK(id=1), autosave_minutes REAL NOT NULL, milestone_hours REAL NOT NULL);
INSERT OR IGNORE INTO history_settings (id, autosave_minutes, milestone_hours) VALUES (1, 10, 2);
CREATE TABLE IF NOT EXISTS milestone_candidates (
  workflow_id TEXT PRIMARY KEY, version_id TEXT NOT NULL, saved_at TEXT NOT NULL, deadline REAL NOT NULL);
)sql";

// Every column an operation reads. An older database that lacks one of them
// gets it when a neutral default exists; otherwise it is refused as it is.
struct RequiredColumn {
  const char* table;
  const char* column;
  const char* added;  // column definition for ALTER TABLE, or nullptr
};
// SQLite adds a NOT NULL column to an existing table only with a default that is not null, so such
// definitions here carry DEFAULT.
constexpr RequiredColumn COLUMNS[] = {
    {"versions", "sequence", nullptr},
    {"versions", "version_id", nullptr},
    {"versions", "workflow_id", nullptr},
    {"versions", "parent_id", "TEXT"},
    {"versions", "digest", nullptr},
    {"versions", "created_at", nullptr},
    {"versions", "kind", nullptr},
    {"versions", "milestone", "TEXT NOT NULL DEFAULT ''"},
    {"versions", "snapshot", nullptr},
    {"versions", "paths", nullptr},
    {"versions", "hashes", nullptr},
    {"versions", "ownership_digest", nullptr},
    {"versions", "workflow_name", "TEXT NOT NULL DEFAULT ''"},
    {"restore_intents", "token", nullptr},
    {"restore_intents", "workflow_id", nullptr},
    {"restore_intents", "version_id", nullptr},
    {"restore_intents", "expected_head", "TEXT"},
    {"restore_intents", "recovery_revision", "INTEGER"},
    {"restore_intents", "expires", "REAL"},
    {"restore_intents", "result", "TEXT"},
    {"restore_intents", "allow_incomplete", "INTEGER NOT NULL DEFAULT 0"},
    {"pending", "workflow_id", nullptr},
    {"pending", "snapshot", nullptr},
    {"pending", "milestone", "TEXT NOT NULL DEFAULT ''"},
    {"pending", "kind", "TEXT NOT NULL DEFAULT 'save'"},
    {"history_settings", "autosave_minutes", nullptr},
    {"history_settings", "milestone_hours", nullptr},
    {"milestone_candidates", "workflow_id", nullptr},
    {"milestone_candidates", "version_id", nullptr},
    {"milestone_candidates", "saved_at", nullptr},
    {"milestone_candidates", "deadline", nullptr},
};

// Member names are lowered before they are looked up, so the entries must be in lower case.
const std::set<std::string>& credential_keys() {
  static const std::set<std::string> keys = {"api_key",       "password",      "credentials",   "access_token",
                                             "authorization", "client_secret", "provider_keys", "refresh_token"};
  return keys;
}

// The values a credential member may hold without refusing the save. Only the value itself counts:
// an empty list is empty, a list holding one empty text is not.
bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

// Works on a copy, so the caller's document keeps its `_save_revision`. A value that is no object
// comes back unchanged.
Json without_revision(const Json& graph) {
  Json copy = graph;
  if (copy.is_object()) copy.erase("_save_revision");
  return copy;
}

// What a save takes from a workflow: its JSON-only copy without
// `_save_revision`, the id it gives (empty: none) and its name (null: none).
struct SaveSubject {
  Json copy;
  std::string id;
  Json name;
};

// Unlike `without_revision`, this first validates the document through `json_only_copy`, which may
// refuse it. It serves graphs that do not come straight from a Library file.
Json json_only_without_revision(const Json& graph) {
  Json copy = json_only_copy(graph, "graph");
  if (copy.is_object()) copy.erase("_save_revision");
  return copy;
}

// A parsed workflow: its id and name as the parse read them, where the
// document has them; the parse's defaults for absent members are not the
// document's.
SaveSubject subject_of(const ParsedWorkflow& workflow) {
  const Json& document = workflow.document;
  SaveSubject subject{.copy = json_only_without_revision(document), .id = {}, .name = Json()};
  // An id left empty makes `prepare_save` ask for a new one; taking the parse's default would put
  // every workflow without an id under the same one.
  if (document.contains("id")) subject.id = workflow.graph.graph_id();
  if (document.contains("name")) subject.name = workflow.graph.name();
  return subject;
}

// A graph nobody parsed (a stored version): its id when it is a text.
SaveSubject subject_of_stored(const Json& graph) {
  SaveSubject subject{.copy = json_only_without_revision(graph), .id = {}, .name = Json()};
  // An id of another type is left empty rather than refused. `publish_restore`, the caller, gives
  // the id in its options, and that one wins in `prepare_save`.
  if (const auto id = subject.copy.find("id"); id != subject.copy.end() && id->is_string())
    subject.id = id->get<std::string>();
  subject.name = subject.copy.value("name", Json());
  return subject;
}

double epoch_of(core::TimePoint time) { return core::epoch_seconds(time); }

// The set yields its items sorted and without repeats, so equal sets give equal text and
// `ownership_digest` does not depend on the order in which items were found.
std::string text_array(const std::set<std::string>& items) {
  Json array = Json::array();
  for (const std::string& item : items) array.push_back(item);
  return core::to_spaced_json(array);
}

std::set<std::string> read_text_array(const std::string& text) {
  // Text that does not parse leaves as the ValueError of `parse_json`; `ownership` turns it into
  // the message used below for a wrong shape.
  const Json array = core::parse_json(text);
  std::set<std::string> out;
  if (!array.is_array()) throw HistoryUnavailable("Version media ownership is damaged. Cleanup is paused.");
  for (const Json& item : array) {
    if (!item.is_string()) throw HistoryUnavailable("Version media ownership is damaged. Cleanup is paused.");
    out.insert(item.get<std::string>());
  }
  return out;
}

// The exclusive lock on `.versions.lock`, waited for at most the history's
// limit.
core::UniqueFd take_history_lock(const fs::path& path, std::chrono::milliseconds wait) {
  struct stat st {};
  // A missing file passes this test and is created below. `O_NOFOLLOW` still refuses a link that
  // appears between this look and the `open`.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw ValueError("Graph files cannot be symbolic links");
    if (!S_ISREG(st.st_mode)) throw ValueError("Graph path must be a regular file");
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) throw ValueError("Graph files cannot be symbolic links");
    raise_os_error(errno, "Could not open the workflow history lock", path.string());
  }
  core::UniqueFd lock(fd);
  core::restrict_file_to_owner(fd);
  // The steady clock keeps the wait independent of changes to the system time. The lock is tried
  // before the deadline is looked at, so a wait of zero still makes one attempt.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another holder gives EWOULDBLOCK and a signal gives EINTR; both lead to a new attempt after
    // 20 ms. Any other error will not pass by waiting and ends the call.
    if (errno != EWOULDBLOCK && errno != EINTR)
      raise_os_error(errno, "Could not lock the workflow history", path.string());
    if (std::chrono::steady_clock::now() >= deadline)
      throw HistoryUnavailable("Workflow history is busy. Try again in a moment.");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The lock lasts as long as this descriptor stays open, so the caller must keep the returned
  // value until its whole operation is over.
  return lock;
}

// Creates the database file owner-only before SQLite opens it, so it never
// exists with a wider mode, and refuses a link in its place.
void prepare_database_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) throw ValueError("Graph files cannot be symbolic links");
    raise_os_error(errno, "Could not open the workflow history", path.string());
  }
  core::UniqueFd owned(fd);
  struct stat st {};
  // Asked of the open descriptor, so the answer is about the file that was opened even if the path
  // names another by now.
  if (::fstat(fd, &st) != 0) raise_os_error(errno, "Could not examine the workflow history", path.string());
  if (!S_ISREG(st.st_mode)) throw ValueError("Graph path must be a regular file");
  core::restrict_file_to_owner(fd);
}

storage::SqliteOptions history_options() {
  storage::SqliteOptions options;
  // Operations here already wait for each other on `.versions.lock`; this wait of 10 seconds
  // matters for a connection that does not take that lock.
  options.busy_timeout_ms = 10'000;
  options.link_message = "Graph files cannot be symbolic links";
  options.error_prefix = "Workflow history storage failed: ";
  return options;
}

// What `record` needs of the newest version: the id becomes the parent, the digest shows whether
// anything changed, and the kind tells whether an autosave is to be raised to a named save.
struct VersionRow {
  std::string version_id;
  std::string digest;
  std::string kind;
};

}  // namespace

// The text that stands for a workflow's content. Without the save time and with sorted members,
// two saves that differ only in time or member order give the same text. The size limit is also
// measured on it. Changing this form changes every digest, and the versions already stored would
// then be refused as damaged by `version_graph`.
std::string content_text(const Json& graph) {
  Json copy = graph;
  if (copy.is_object()) {
    copy.erase("saved_at");
    copy.erase("_save_revision");
  }
  return core::to_compact_json(core::sorted_members(copy), core::JsonEscaping::utf8);
}

std::string content_digest(const Json& graph) { return core::sha256_hex(content_text(graph)); }

// Keeps `saved_at` and the member order, which `content_text` does not, so a snapshot has to be
// parsed and digested as content before it is compared with its stored digest.
std::string snapshot_text(const Json& graph) {
  return core::to_spaced_json(without_revision(graph), core::JsonEscaping::utf8);
}

std::string paths_text(const Json& graph) {
  const std::vector<std::string> paths = exports::media_paths(graph);
  return text_array(std::set<std::string>(paths.begin(), paths.end()));
}

std::string hashes_text(const Json& graph) { return text_array(image_io::referenced_image_hashes(graph)); }

std::string ownership_digest(const std::string& paths, const std::string& hashes) {
  std::string bytes = paths;
  // The zero byte marks where the first text ends. Without it the pair "ab" and "c" would give the
  // same digest as "a" and "bc".
  bytes.push_back('\0');
  bytes += hashes;
  return core::sha256_hex(bytes);
}

void validate_credentials(const Json& graph) {
  // An explicit stack of pointers into `graph` reaches every depth without recursion; nothing is
  // copied, so the graph must not change during the walk.
  std::vector<const Json*> work{&graph};
  while (!work.empty()) {
    const Json* current = work.back();
    work.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        const std::string key = core::to_lower(it.key());
        // The suffix "_api_key" has 8 characters, hence the length test before the subtraction.
        // "My_API_Key" is lowered and caught by the suffix, while plain "api_key" has only 7 and
        // is found in the set.
        const bool credential =
            credential_keys().count(key) != 0 || (key.size() >= 8 && key.compare(key.size() - 8, 8, "_api_key") == 0);
        // A credential member with an empty value, such as a password of "", does not stop the
        // save. Its name alone is no reason to refuse.
        if (credential && !is_empty_value(it.value())) throw ValueError(CREDENTIALS);
        work.push_back(&it.value());
      }
    } else if (current->is_array()) {
      for (const Json& item : *current) work.push_back(&item);
    }
  }
}

// One open history: the connection inside BEGIN IMMEDIATE. Work not committed
// when it goes is rolled back.
class VersionedGraphLibrary::Session {
 public:
  Session(const VersionedGraphLibrary& library) : library_(library) {
    const fs::path path = library.database_path();
    prepare_database_file(path);
    db_ = std::make_unique<storage::SqliteConnection>(path, history_options());
    // With FULL, SQLite syncs at each commit, so a pending row is on disk before its file is
    // replaced. The setting cannot be changed inside a transaction and therefore comes before
    // BEGIN.
    db_->execute("PRAGMA synchronous = FULL");
    // IMMEDIATE takes the write lock at once, so no other writer can change the schema between
    // reading its version and updating it.
    db_->execute("BEGIN IMMEDIATE");
    open_ = true;
    const std::int64_t version = db_->integer_of("PRAGMA user_version");
    // A new database reports 0 and goes through the whole set-up. A number above the known one
    // means a later format, refused before any statement here changes it.
    if (version < 0 || version > HISTORY_USER_VERSION) throw HistoryUnavailable(UNSUPPORTED);
    db_->execute(SCHEMA);
    if (version < HISTORY_USER_VERSION) {
      // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns missing from an
      // older one are added here. All of it happens in the open transaction: a refusal halfway
      // leaves no table partly altered.
      for (const RequiredColumn& column : COLUMNS) {
        if (db_->has_column(column.table, column.column)) continue;
        if (column.added == nullptr) throw HistoryUnavailable(UNSUPPORTED);
        // Table and column names come from the constant table above.
        db_->execute(std::string("ALTER TABLE ") + column.table + " ADD COLUMN " + column.column + " " + column.added);
      }
    }
    // The indexes come after the column check, so an older table that lacks one of the indexed
    // columns is refused as an unsupported format and not with an SQL error.
    db_->execute("CREATE INDEX IF NOT EXISTS versions_workflow ON versions (workflow_id, sequence)");
    // Every operation settles the candidates that are due: found by their
    // deadline, not by reading one candidate per workflow.
    db_->execute("CREATE INDEX IF NOT EXISTS milestone_candidates_deadline ON milestone_candidates (deadline)");
    // The number must stay equal to `HISTORY_USER_VERSION`: a lower one would repeat the column
    // check at every open, and a higher one would make the next open refuse the database.
    if (version < HISTORY_USER_VERSION) db_->execute("PRAGMA user_version = 2");
    // Interrupted saves are recorded first, then due milestones are settled, and both are
    // committed before the operation starts. A failure of the operation itself therefore does not
    // undo them.
    reconcile();
    settle();
    commit();
  }
  ~Session() {
    // `open_` is false here only when a BEGIN after a COMMIT or ROLLBACK failed, and then there is
    // nothing to undo.
    if (!open_) return;
    try {
      db_->execute("ROLLBACK");
    } catch (const std::exception&) {
      // A failed statement may have ended the transaction already.
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  storage::SqliteConnection& db() { return *db_; }

  // Begins the next transaction at once, so later statements are covered again and anything not
  // committed is dropped by the destructor. When COMMIT throws, `open_` stays true and the work
  // can still be rolled back.
  void commit() {
    db_->execute("COMMIT");
    open_ = false;
    db_->execute("BEGIN IMMEDIATE");
    open_ = true;
  }
  void rollback() {
    // After a `commit` that failed at its BEGIN no transaction is open; ROLLBACK would be an error
    // then and is skipped.
    if (open_) db_->execute("ROLLBACK");
    open_ = false;
    db_->execute("BEGIN IMMEDIATE");
    open_ = true;
  }

  double now_seconds() const { return epoch_of(library_.now()); }

  Json history_settings() {
    auto statement = db_->prepare("SELECT autosave_minutes, milestone_hours FROM history_settings WHERE id = 1");
    // `SCHEMA` inserts this row at every open when it is missing. The defaults here repeat the
    // ones there, so the two must be changed together.
    if (!statement.step()) return Json{{"autosave_minutes", 10}, {"milestone_hours", 2.0}};
    const double minutes = statement.real(0);
    // The column is REAL, but `set_settings` accepts only whole minutes, so the cast to an integer
    // loses nothing it stored.
    return Json{{"autosave_minutes", static_cast<std::int64_t>(minutes)}, {"milestone_hours", statement.real(1)}};
  }

  // Goes by `sequence` and not by `created_at`, so a clock that was set back does not change which
  // version is the newest.
  std::optional<VersionRow> newest(const std::string& workflow_id) {
    auto statement = db_->prepare(
        "SELECT version_id, digest, kind FROM versions WHERE workflow_id = ? ORDER BY sequence DESC LIMIT 1");
    statement.bind(1, workflow_id);
    if (!statement.step()) return std::nullopt;
    return VersionRow{statement.text(0), statement.text(1), statement.text(2)};
  }

  // Records `graph` (already without `_save_revision`, credentials checked)
  // and returns the workflow's newest version id.
  // `digest`, when given, is the caller's `content_digest(graph)`.
  std::string record(const Json& graph, const std::string& milestone, const std::string& kind,
                     std::optional<std::string> digest_given = std::nullopt) {
    const std::string workflow_id = graph.value("id", std::string());
    const std::string digest = digest_given ? std::move(*digest_given) : content_digest(graph);
    const auto head = newest(workflow_id);
    // Only the newest version is compared. Saving content A twice in a row keeps one row, while A,
    // then B, then A again keeps three, because the last A differs from its head B.
    if (head && head->digest == digest) {
      // Unchanged content can still receive a milestone, which also ends its wait for an automatic
      // one. An empty milestone leaves an existing name alone.
      if (!milestone.empty()) {
        db_->prepare("UPDATE versions SET milestone = ? WHERE version_id = ?")
            .bind(1, milestone)
            .bind(2, head->version_id)
            .run();
        db_->prepare("DELETE FROM milestone_candidates WHERE workflow_id = ?").bind(1, workflow_id).run();
      }
      // A named save of content that an autosave has already captured raises that row to "save".
      // The reverse never happens, so an autosave cannot lower a named save.
      if (kind == "save" && head->kind == "auto")
        db_->prepare("UPDATE versions SET kind = 'save' WHERE version_id = ?").bind(1, head->version_id).run();
      return head->version_id;
    }
    const std::string version_id = core::random_uuid4_hex();
    const std::string paths = paths_text(graph);
    const std::string hashes = hashes_text(graph);
    const auto now = library_.now();
    auto insert = db_->prepare(
        "INSERT INTO versions (version_id, workflow_id, parent_id, digest, created_at, kind, milestone, snapshot, "
        "paths, hashes, ownership_digest, workflow_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, version_id).bind(2, workflow_id);
    if (head) {
      insert.bind(3, head->version_id);
    } else {
      insert.bind_null(3);
    }
    insert.bind(4, digest).bind(5, core::iso_utc_millis(now)).bind(6, kind).bind(7, milestone);
    // The ownership digest is taken over the very texts stored beside it; `ownership` computes it
    // again from the row before it trusts the lists.
    insert.bind(8, snapshot_text(graph)).bind(9, paths).bind(10, hashes).bind(11, ownership_digest(paths, hashes));
    insert.bind(12, graph.value("name", std::string()));
    insert.run();
    // The kind "before_restore" is left out, so work kept ahead of a restore neither waits for an
    // automatic milestone nor ends the wait of the version before it.
    if (kind == "save" || kind == "auto" || kind == "restore") {
      db_->prepare("DELETE FROM milestone_candidates WHERE workflow_id = ?").bind(1, workflow_id).run();
      const double hours = history_settings()["milestone_hours"].get<double>();
      // The newest version takes over the wait. With 2 hours, a save at 10:00 is due at 12:00; a
      // changed save at 11:00 replaces it and is due at 13:00. Zero hours means Off, and a version
      // that already has a milestone needs no candidate.
      if (hours != 0.0 && milestone.empty()) {
        db_->prepare(
               "INSERT OR REPLACE INTO milestone_candidates (workflow_id, version_id, saved_at, deadline) "
               "VALUES (?, ?, ?, ?)")
            .bind(1, workflow_id)
            .bind(2, version_id)
            .bind(3, core::iso_utc_millis(now))
            .bind(4, epoch_of(now) + hours * 3600.0)
            .run();
      }
    }
    return version_id;
  }

  void settle() {
    // One reading of the clock serves both statements, so they cover the same candidates. The
    // update must come first because it finds its versions through the rows the delete removes. A
    // version that has a name keeps it and only loses its candidate.
    const double now = now_seconds();
    db_->prepare(
           "UPDATE versions SET milestone = 'Automatic Milestone' WHERE milestone = '' AND version_id IN "
           "(SELECT version_id FROM milestone_candidates WHERE deadline <= ?)")
        .bind(1, now)
        .run();
    db_->prepare("DELETE FROM milestone_candidates WHERE deadline <= ?").bind(1, now).run();
  }

  // Each pending save whose document the file now holds gets its version. A
  // file that cannot be read keeps its pending row for a later open.
  void reconcile() {
    struct Pending {
      std::string workflow_id, snapshot, milestone, kind;
    };
    // The rows are collected before any is handled, so the query is finished when `record` writes
    // and the rows are deleted from the table it reads.
    std::vector<Pending> rows;
    {
      auto statement = db_->prepare("SELECT workflow_id, snapshot, milestone, kind FROM pending");
      while (statement.step())
        rows.push_back({statement.text(0), statement.text(1), statement.text(2), statement.text(3)});
    }
    for (const Pending& row : rows) {
      std::optional<Json> current;
      try {
        // A missing file means the save never reached the disk: `current` stays empty, no version
        // is recorded and the pending row is deleted below.
        current = library_.load(row.workflow_id);
      } catch (const GraphNotFoundError&) {
      } catch (const storage::SqliteError&) {
        // Caught ahead of `Error`, so a failure of the database ends the open instead of being
        // logged as a file that cannot be read.
        throw;
      } catch (const Error& error) {
        core::log_warning(std::string("A pending workflow save waits: ") + error.what());
        continue;
      }
      if (current) {
        Json pending;
        try {
          // A snapshot that does not parse leaves `pending` null; it then fails the object test
          // and its row is dropped without a version.
          pending = core::parse_json(row.snapshot, {MAX_GRAPH_BYTES * 7, core::MAX_JSON_WRITE_DEPTH});
        } catch (const ValueError&) {
        }
        // The digests leave out `saved_at`, which was not yet chosen when the pending row was
        // written. Different digests mean that the file holds some other state, so this save has
        // nothing to record. What is recorded is the file's document, with the time it really
        // carries.
        if (pending.is_object() && content_digest(pending) == content_digest(*current))
          record(without_revision(*current), row.milestone, row.kind);
      }
      db_->prepare("DELETE FROM pending WHERE workflow_id = ?").bind(1, row.workflow_id).run();
    }
  }

  // The stored graph of a version, its digest checked.
  Json version_graph(const std::string& graph_id, const std::string& version_id) {
    // Both ids are part of the query, so a version that belongs to another workflow counts as one
    // that does not exist.
    auto statement = db_->prepare("SELECT snapshot, digest FROM versions WHERE workflow_id = ? AND version_id = ?");
    statement.bind(1, graph_id).bind(2, version_id);
    if (!statement.step()) throw GraphNotFoundError("Version does not exist");
    Json graph;
    try {
      graph = core::parse_json(statement.text(0), {MAX_GRAPH_BYTES * 7, core::MAX_JSON_WRITE_DEPTH});
    } catch (const ValueError&) {
      throw HistoryUnavailable(DAMAGED);
    }
    // The digest is computed again from the parsed graph, so a snapshot whose content no longer
    // matches what was recorded is neither shown nor restored.
    if (!graph.is_object() || content_digest(graph) != statement.text(1)) throw HistoryUnavailable(DAMAGED);
    return graph;
  }

  // The head (content digest of the workflow's document, none when the
  // workflow is not in the Library) must be `expected_head`.
  std::optional<std::string> check_head(const std::string& graph_id, const std::optional<std::string>& expected_head,
                                        const char* changed) {
    const auto document = current_document(graph_id);
    std::optional<std::string> head = document ? std::optional<std::string>(content_digest(*document)) : std::nullopt;
    // Comparing the optionals covers absence as well: an expected head of none matches only a
    // workflow that has no readable file.
    if (head != expected_head) throw HistoryConflict(changed);
    return head;
  }

  // Records the work on screen as "before_restore" so a restore never loses
  // it; `other_workflow` refuses work of another workflow.
  void record_work_on_screen(const std::string& graph_id, const Json& current, const char* other_workflow) {
    if (!current.is_object() || current.value("id", std::string()) != graph_id) throw HistoryConflict(other_workflow);
    Json work = json_only_without_revision(current);
    if (content_text(work).size() > library_.max_graph_bytes())
      throw ValueError("Current work exceeds the safe snapshot size");
    validate_credentials(work);
    // The name goes into the version trimmed and checked, as a named save would store it, so work
    // with an invalid name stops the restore before anything is published.
    work["name"] = checked_graph_name(work.value("name", Json()));
    // When the work equals the newest version, `record` adds no row, because that version already
    // keeps it.
    record(work, "", "before_restore");
  }

  // Publishes a version's graph again as a named save of kind "restore",
  // under the workflow's current name when it is in the Library.
  Json publish_restore(const std::string& graph_id, Json graph, const std::optional<Json>& document) {
    // With the present name `prepare_save` sees no rename and writes to the same id. A version
    // named "Draft" restored over a workflow now called "Final" would otherwise go to a new id.
    if (document) graph["name"] = (*document)["name"];
    HistorySaveOptions options;
    options.graph_id = graph_id;
    // No baseline is asked for, since the version being restored is already a row of this
    // workflow. `expected` stays unset because the callers have compared the head themselves.
    return named_save(subject_of_stored(graph), options, "restore", false);
  }

  // The workflow's current document; none when it is not in the Library. A
  // damaged file (one whose load fails for what the file is or holds, not
  // because the system refused the read) reads as none too, its message in
  // `damage`, so its versions can still be shown and one restored over it.
  std::optional<Json> current_document(const std::string& graph_id, std::string* damage = nullptr) {
    return readable([&] { return library_.load(graph_id); }, damage);
  }
  // The stored workflow (current or legacy); none when there is none, and
  // the failure of a damaged one.
  std::optional<Json> stored_workflow(const std::string& graph_id) {
    try {
      return library_.artifact(graph_id);
    } catch (const GraphNotFoundError&) {
      return std::nullopt;
    }
  }
  // As `stored_workflow`, a damaged file read as none.
  std::optional<Json> readable_workflow(const std::string& graph_id) {
    return readable([&] { return library_.artifact(graph_id); }, nullptr);
  }

  template <typename Read>
  static std::optional<Json> readable(const Read& read, std::string* damage) {
    try {
      return read();
    } catch (const GraphNotFoundError&) {
      return std::nullopt;
    } catch (const OSError&) {
      // Has to be caught ahead of `Error`. A read the system refused says nothing about the
      // content, and answering none for it could let a restore write over a sound document.
      throw;
    } catch (const Error& error) {
      if (damage != nullptr) *damage = error.what();
      return std::nullopt;
    }
  }

  // A named save checked and ready to publish: the document, its id, and the
  // stored workflow it replaces (none for a new one).
  struct PreparedSave {
    Json copy;
    std::string graph_id;
    std::string name;
    // Lets `publish` put the new `saved_at` after the old one. It is empty for a new workflow and
    // after a rename, which also makes a new one.
    std::optional<Json> stored;
  };

  // Steps 3 to 12 of a named save. `baseline` records the stored state first
  // when the workflow has no row yet.
  Json named_save(SaveSubject subject, const HistorySaveOptions& options, const std::string& kind, bool baseline) {
    const PreparedSave prepared = prepare_save(std::move(subject), options, kind, baseline);
    note_pending(prepared, options.milestone, kind);
    // The pending row must last before the file is touched. If the process stops later, the next
    // open compares the row with the file; a file published first could stay without its version.
    commit();
    Json document;
    try {
      document = publish(prepared, nullptr);
    } catch (const Error& error) {
      // Captured before the clean-up, which handles exceptions of its own, so the caller gets the
      // failure of the publish itself.
      const std::exception_ptr failure = publish_failure(error);
      settle_failed_publish();
      std::rethrow_exception(failure);
    }
    record_published({document}, options.milestone, kind);
    return document;
  }

  // Named saves of many workflows (each its own) as one operation: their
  // pending rows committed together, the files published one by one with
  // their names checked against `names`, the folder synced once, and every
  // version recorded in one commit. `saved` hears of each published document.
  std::vector<Json> named_saves(const std::vector<ParsedWorkflow>& workflows, GraphNames& names,
                                const std::function<void(const Json&)>& saved) {
    // Every workflow is prepared before the first pending row is written, so one invalid graph
    // ends the run with no file published. The baselines recorded on the way are not committed yet
    // and go with the transaction.
    std::vector<PreparedSave> prepared;
    prepared.reserve(workflows.size());
    for (const ParsedWorkflow& workflow : workflows)
      prepared.push_back(prepare_save(subject_of(workflow), {}, "save", true));
    for (const PreparedSave& save : prepared) note_pending(save, "", "save");
    commit();
    std::vector<Json> documents;
    documents.reserve(prepared.size());
    try {
      for (const PreparedSave& save : prepared) {
        documents.push_back(publish(save, &names));
        // Told as soon as the file is in place, before the folder's sync and the version's record,
        // so a later failure does not take the news back.
        if (saved) saved(documents.back());
      }
      // Has to come before `record_published`, which deletes the pending rows: until the renames
      // last, those rows are what lets the next open tell which saves landed.
      library_.sync_root();
    } catch (const Error& error) {
      const std::exception_ptr failure = publish_failure(error);
      // What was published is recorded only once its rename lasts.
      try {
        library_.sync_root();
      } catch (const Error&) {
      }
      // The run may have stopped halfway. Files already published match their pending rows and get
      // versions; the rows of workflows that were not reached are dropped.
      settle_failed_publish();
      std::rethrow_exception(failure);
    }
    record_published(documents, "", "save");
    return documents;
  }

 private:
  PreparedSave prepare_save(SaveSubject subject, const HistorySaveOptions& options, const std::string& kind,
                            bool baseline) {
    Json& copy = subject.copy;
    validate_credentials(copy);
    std::string graph_id;
    // The options win over the document, and an empty id in either counts as none, which leads to
    // a new one.
    if (options.graph_id && !options.graph_id->empty()) {
      graph_id = *options.graph_id;
    } else if (!subject.id.empty()) {
      graph_id = subject.id;
    } else {
      graph_id = library_.new_id();
    }
    // Applied whatever the source, the id factory included, because the id becomes a file name.
    check_graph_id(graph_id);
    const Json name_value = options.name ? Json(*options.name) : subject.name;
    const std::string name = checked_graph_name(name_value);

    // A restore brings back a state the user chose, over a damaged file too;
    // any other save of a damaged workflow fails with the file's message.
    std::optional<Json> stored = kind == "restore" ? readable_workflow(graph_id) : stored_workflow(graph_id);
    // The caller's `saved_at` is compared as text with the stored one, and a workflow that is gone
    // conflicts too. This must precede the rename below, which clears `stored`.
    if (options.expected && (!stored || stored->value("saved_at", std::string()) != *options.expected))
      throw HistoryConflict("This workflow was saved elsewhere. Reopen it or save a separate copy.");
    // Saving under another name makes a new workflow and leaves the old file alone: "Draft" saved
    // as "Draft 2" gets a fresh id. Clearing `stored` keeps the baseline and the time rule from
    // using the old workflow's document.
    if (stored && stored->value("name", std::string()) != name) {
      graph_id = library_.new_id();
      check_graph_id(graph_id);
      stored.reset();
    }
    copy["id"] = graph_id;
    copy["name"] = name;
    // Measured with the final id and name in place, since both are part of the content.
    // `GraphLibrary::encode` applies the limit again to the indented form that is written.
    if (content_text(copy).size() > library_.max_graph_bytes())
      throw ValueError("Graph artifact exceeds the size limit");
    const auto nodes = copy.find("nodes");
    const auto edges = copy.find("edges");
    if (nodes == copy.end() || !nodes->is_array() || edges == copy.end() || !edges->is_array())
      throw ValueError("Graph artifact requires node and edge arrays");
    // A workflow saved before it had any history gets its present state as the first version;
    // without this its first save here would replace that state for good. The row is committed
    // together with the pending one.
    if (baseline && stored && !newest(graph_id)) record(without_revision(*stored), "", "save");
    return PreparedSave{.copy = std::move(copy), .graph_id = graph_id, .name = name, .stored = std::move(stored)};
  }

  void note_pending(const PreparedSave& save, const std::string& milestone, const std::string& kind) {
    // REPLACE keeps one row per workflow, so a row still waiting from an earlier save gives way to
    // this one.
    db_->prepare("INSERT OR REPLACE INTO pending (workflow_id, snapshot, milestone, kind) VALUES (?, ?, ?, ?)")
        .bind(1, save.graph_id)
        .bind(2, core::to_compact_json(save.copy))
        .bind(3, milestone)
        .bind(4, kind)
        .run();
  }

  // Writes the file; with `names`, its name is checked there and the folder's
  // sync is left to the caller.
  Json publish(const PreparedSave& save, GraphNames* names) {
    // `saved_at` strictly increases for a workflow, whatever the clock says.
    core::TimePoint at = library_.now();
    // Takes the later of the clock and the previous time plus 1 ms: after 10:00:00.500, a clock
    // reading 10:00:00.200 gives 10:00:00.501. Callers tell revisions apart by this text, so two
    // saves of a workflow must not share it. A previous time that does not parse leaves the
    // clock's.
    if (save.stored) {
      try {
        const auto previous = core::parse_iso_time(save.stored->value("saved_at", std::string()));
        if (at < previous + std::chrono::milliseconds(1)) at = previous + std::chrono::milliseconds(1);
      } catch (const ValueError&) {
      }
    }
    GraphSaveOptions publish;
    publish.graph_id = save.graph_id;
    publish.name = save.name;
    // The pending row names this id, so the library must refuse the save rather than write it
    // under another one.
    publish.keep_id = true;
    publish.saved_at = core::iso_utc_millis(at);
    publish.names = names;
    publish.sync_folder = names == nullptr;
    // The base class is named so that only the file is written. `VersionedGraphLibrary::save`
    // would enter `with_history` again while its mutex is held.
    return library_.GraphLibrary::save(save.copy, publish);
  }

  // Settles the pending rows after a failed publish: recorded when the file
  // holds them after all, dropped when the publish never happened.
  void settle_failed_publish() {
    try {
      // Gives `reconcile` a fresh transaction without leftovers of the failed step. Failures in
      // here are swallowed: the pending rows then wait for the next open, and the caller still
      // sees the error that mattered.
      rollback();
      reconcile();
      commit();
    } catch (const Error&) {
    }
  }

  // What a failed publish is raised as.
  static std::exception_ptr publish_failure(const Error& error) {
    // The text must equal the one `GraphLibrary::save` raises for `keep_id`; changed on one side
    // only, the plain error would reach the caller instead of a conflict. A name conflict passes
    // through unchanged. Call this only inside a handler, because `current_exception` is empty
    // elsewhere.
    if (dynamic_cast<const GraphNameConflictError*>(&error) == nullptr &&
        dynamic_cast<const GraphLibraryError*>(&error) != nullptr &&
        std::string(error.what()) == "Workflow identity changed during save")
      return std::make_exception_ptr(
          HistoryConflict("Workflow identity changed during save. Reopen the saved workflow."));
    return std::current_exception();
  }

  // The files are published: a failure to record them now leaves the pending
  // rows for the next open, and the caller still gets what was saved.
  void record_published(const std::vector<Json>& documents, const std::string& milestone, const std::string& kind) {
    try {
      for (const Json& document : documents) {
        // The version and the removal of its pending row share one transaction, so a row cannot
        // vanish without its version being stored.
        record(without_revision(document), milestone, kind);
        db_->prepare("DELETE FROM pending WHERE workflow_id = ?").bind(1, document.value("id", std::string())).run();
      }
      commit();
    } catch (const Error& error) {
      core::log_warning(std::string("A saved workflow waits for its version: ") + error.what());
      try {
        // Drops whatever was half recorded, so that the commit a restore makes afterwards cannot
        // store part of it.
        rollback();
      } catch (const Error&) {
      }
    }
  }

  const VersionedGraphLibrary& library_;
  std::unique_ptr<storage::SqliteConnection> db_;
  bool open_ = false;
};

template <typename Result>
Result VersionedGraphLibrary::with_history(const std::function<Result(Session&)>& work) const {
  // The order is fixed: mutex, folder, lock file, session. They are released in reverse, so the
  // transaction has ended before another process can take the lock file.
  std::lock_guard<std::mutex> guard(mutex_);
  ensure_root();
  // No operation opens another while it runs, so the process lock is held
  // once and the advisory lock is always this call's own.
  const core::UniqueFd lock = take_history_lock(lock_path(), lock_wait_);
  try {
    Session session(*this);
    // Work that does not call `commit` is rolled back when the session goes, so each operation
    // that writes has to commit before it returns.
    return work(session);
  } catch (const storage::SqliteError&) {
    // Only database failures are reworded. Conflicts, invalid values and errors of the files reach
    // the caller as they were raised.
    throw HistoryUnavailable(UNVERIFIED);
  }
}

Json VersionedGraphLibrary::settings() const {
  return with_history<Json>([](Session& session) { return session.history_settings(); });
}

Json VersionedGraphLibrary::set_settings(const Json& values) const {
  // Exactly two members, both known, so a misspelt or extra setting is refused instead of ignored.
  if (!values.is_object() || values.size() != 2 || !values.contains("autosave_minutes") ||
      !values.contains("milestone_hours"))
    throw ValueError("Provide both saving intervals");
  for (const char* key : {"autosave_minutes", "milestone_hours"}) {
    const Json& value = values[key];
    // The finite test is needed beside the range: comparisons with NaN are false, so NaN would
    // pass both limits.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
        value.get<double>() > 1'000'000)
      throw ValueError("Choose a finite interval between zero (Off) and 1000000");
  }
  const double minutes = values["autosave_minutes"].get<double>();
  // 2.0 is accepted as 2 and 2.5 is refused, while hours may be fractions.
  if (minutes != std::floor(minutes)) throw ValueError("Autosave minutes must be a whole number");
  const double hours = values["milestone_hours"].get<double>();
  return with_history<Json>([&](Session& session) {
    auto& db = session.db();
    db.prepare("UPDATE history_settings SET autosave_minutes = ?, milestone_hours = ? WHERE id = 1")
        .bind(1, minutes)
        .bind(2, hours)
        .run();
    // Off drops the versions that are waiting; none of them becomes a milestone.
    if (hours == 0.0) {
      db.execute("DELETE FROM milestone_candidates");
    } else {
      // Collected first, so the query is finished before the loop updates the table it reads.
      std::vector<std::pair<std::string, std::string>> candidates;
      {
        auto statement = db.prepare("SELECT workflow_id, saved_at FROM milestone_candidates");
        while (statement.step()) candidates.emplace_back(statement.text(0), statement.text(1));
      }
      for (const auto& [workflow_id, saved_at] : candidates) {
        // The new deadline counts from the version's own save time; now is used only when that
        // text does not parse. For a version saved at 09:00, an interval of 1 hour gives 10:00,
        // and if it is already 10:30 the `settle` below makes it a milestone at once.
        double start = session.now_seconds();
        try {
          start = core::epoch_seconds(core::parse_iso_time(saved_at));
        } catch (const ValueError&) {
        }
        db.prepare("UPDATE milestone_candidates SET deadline = ? WHERE workflow_id = ?")
            .bind(1, start + hours * 3600.0)
            .bind(2, workflow_id)
            .run();
      }
    }
    session.settle();
    session.commit();
    return session.history_settings();
  });
}

Json VersionedGraphLibrary::autosave(const ParsedWorkflow& workflow, const std::optional<std::string>& expected) const {
  // The parse read an object whose id and name, where present, are text; it
  // names a graph without them "untitled", which the history never stores.
  SaveSubject subject = subject_of(workflow);
  const std::string& graph_id = subject.id;
  Json& copy = subject.copy;
  // An empty id fails this check, so a workflow that was never given an id cannot be autosaved.
  check_graph_id(graph_id);
  validate_credentials(copy);
  copy["name"] = checked_graph_name(subject.name);
  // The content text is written once: its size is checked and its digest
  // keys the version.
  const std::string content = content_text(copy);
  if (content.size() > max_graph_bytes()) throw ValueError("Graph artifact exceeds the size limit");
  const std::string digest = core::sha256_hex(content);
  return with_history<Json>([&](Session& session) {
    // Needs a readable file that still carries the `saved_at` the caller has; a caller without one
    // is refused. An autosave writes only to the history, so the file, its time and its head stay
    // those of the named save.
    const auto stored = session.current_document(graph_id);
    if (!stored || !expected || stored->value("saved_at", std::string()) != *expected)
      throw HistoryConflict("The named save changed. Reopen it before automatic saving resumes.");
    // Zero means Off. It is tested after the conflict, so a caller hears of a changed file even
    // with autosaving off.
    if (session.history_settings()["autosave_minutes"].get<std::int64_t>() == 0) return Json{{"captured", false}};
    if (!session.newest(graph_id)) session.record(without_revision(*stored), "", "save");
    // `newest` has a value here, because the line above records the stored state when the workflow
    // had no version yet.
    const std::string before = session.newest(graph_id)->version_id;
    const std::string version_id = session.record(copy, "", "auto", digest);
    session.commit();
    // When the content equals the newest version, `record` returns that version's id, so both ids
    // match and `captured` is false.
    return Json{{"captured", version_id != before}, {"version_id", version_id}};
  });
}

ParsedWorkflow parsed_workflow(Json document) {
  // Has to run first, because the next line moves `document` away.
  graph::GraphPayload graph = graph::GraphPayload::from_payload(document);
  return ParsedWorkflow{.graph = std::move(graph), .document = std::move(document)};
}

Json VersionedGraphLibrary::save(const ParsedWorkflow& workflow, const HistorySaveOptions& options) const {
  // Measured before trimming, so 201 spaces are refused although they would trim to an empty
  // milestone.
  if (core::code_point_length(options.milestone) > 200)
    throw ValueError("A milestone name must be at most 200 characters");
  HistorySaveOptions trimmed = options;
  trimmed.milestone = core::strip_text(options.milestone);
  if (has_control_character(trimmed.milestone)) throw ValueError(std::string(MILESTONE_CONTROL_CHARACTERS));
  if (!workflow.document.is_object()) throw ValueError("Graph artifact must be a JSON object");
  return with_history<Json>([&](Session& session) {
    // A caller that must name its revision but has none may create a workflow, not replace one.
    // The id is looked for in the options and then in the document, the order `prepare_save` uses,
    // so both mean the same workflow.
    if (options.require_revision && !options.expected) {
      std::string id = options.graph_id.value_or("");
      if (id.empty() && workflow.document.contains("id")) id = workflow.graph.graph_id();
      // No id: the save makes a new workflow, which no revision can precede.
      if (!id.empty()) check_graph_id(id);
      if (!id.empty() && session.stored_workflow(id))
        throw HistoryConflict(
            "This workspace has no saved revision. Reopen the saved workflow or use Save As to keep both states.");
    }
    return session.named_save(subject_of(workflow), trimmed, "save", true);
  });
}

std::vector<Json> VersionedGraphLibrary::save_all(const std::vector<ParsedWorkflow>& workflows,
                                                  const std::function<void(const Json&)>& saved) const {
  // Every document is tested before the locks are taken, so a wrong type ends the call without
  // opening the history.
  for (const ParsedWorkflow& workflow : workflows) {
    if (!workflow.document.is_object()) throw ValueError("Graph artifact must be a JSON object");
  }
  return with_history<std::vector<Json>>([&](Session& session) {
    // Examined under the history's locks, which keep every other save out
    // until the last of these has landed.
    GraphNames names = this->names();
    return session.named_saves(workflows, names, saved);
  });
}

Json VersionedGraphLibrary::versions(const std::string& graph_id) const {
  check_graph_id(graph_id);
  return with_history<Json>([&](Session& session) {
    std::string damage;
    const auto current = session.current_document(graph_id, &damage);
    Json rows = Json::array();
    // The cast makes `length` count bytes. On a text it counts characters, so "é" would add 1
    // where its UTF-8 form takes 2.
    auto statement = session.db().prepare(
        "SELECT version_id, parent_id, digest, created_at, kind, milestone, length(CAST(snapshot AS BLOB)) "
        "FROM versions WHERE workflow_id = ? ORDER BY sequence DESC");
    statement.bind(1, graph_id);
    while (statement.step()) {
      rows.push_back(Json{{"version_id", statement.text(0)},
                          {"parent_id", statement.is_null(1) ? Json() : Json(statement.text(1))},
                          {"digest", statement.text(2)},
                          {"created_at", statement.text(3)},
                          {"kind", statement.text(4)},
                          {"milestone", statement.text(5)},
                          {"size_bytes", statement.integer(6)}});
    }
    Json candidate;
    auto candidates =
        session.db().prepare("SELECT version_id, deadline FROM milestone_candidates WHERE workflow_id = ?");
    candidates.bind(1, graph_id);
    // Due candidates became milestones when the session opened, so a deadline listed here still
    // lay ahead at that moment. Without one, `candidate` stays null.
    if (candidates.step()) candidate = Json{{"version_id", candidates.text(0)}, {"deadline", candidates.real(1)}};
    Json out{{"workflow_id", graph_id},
             {"head", current ? Json(content_digest(*current)) : Json()},
             {"saved_at", current ? (*current)["saved_at"] : Json()},
             {"candidate", candidate},
             {"versions", rows}};
    // A damaged file has no head: restoring a version replaces it.
    if (!damage.empty()) out["damaged"] = damage;
    return out;
  });
}

Json VersionedGraphLibrary::snapshot(const std::string& graph_id, const std::string& version_id) const {
  check_graph_id(graph_id);
  check_graph_id(version_id);
  // Even this read takes both locks and opens a full session, so interrupted saves and due
  // milestones are settled before the version is looked up.
  return with_history<Json>([&](Session& session) { return session.version_graph(graph_id, version_id); });
}

void VersionedGraphLibrary::name_milestone(const std::string& graph_id, const std::string& version_id,
                                           const Json& name) const {
  check_graph_id(graph_id);
  check_graph_id(version_id);
  if (!name.is_string() || core::strip_text(name.get<std::string>()).empty() ||
      core::code_point_length(name.get<std::string>()) > 200)
    throw ValueError("Enter a milestone name of at most 200 characters");
  const std::string trimmed = core::strip_text(name.get<std::string>());
  if (has_control_character(trimmed)) throw ValueError(std::string(MILESTONE_CONTROL_CHARACTERS));
  with_history<int>([&](Session& session) {
    // Called for its checks alone. It throws unless the version belongs to this workflow and is
    // intact, so the update below can go by the version id.
    session.version_graph(graph_id, version_id);
    session.db()
        .prepare("UPDATE versions SET milestone = ? WHERE version_id = ?")
        .bind(1, trimmed)
        .bind(2, version_id)
        .run();
    // A version the user has named no longer waits for an automatic milestone.
    session.db().prepare("DELETE FROM milestone_candidates WHERE version_id = ?").bind(1, version_id).run();
    session.commit();
    return 0;
  });
}

// First half of a restore in two steps. It checks the head and the version, keeps the work on
// screen, and returns a token that `commit_restore` accepts only with the same workflow, version
// and recovery revision, and only until it expires.
std::string VersionedGraphLibrary::prepare_restore(const std::string& graph_id, const std::string& version_id,
                                                   const std::optional<std::string>& expected_head,
                                                   const std::optional<Json>& current, std::int64_t recovery_revision,
                                                   bool allow_incomplete) const {
  check_graph_id(graph_id);
  check_graph_id(version_id);
  return with_history<std::string>([&](Session& session) {
    session.check_head(graph_id, expected_head, "The saved workflow changed. Review the version again.");
    session.version_graph(graph_id, version_id);
    if (current) session.record_work_on_screen(graph_id, *current, "Current work belongs to another workflow.");
    const double now = session.now_seconds();
    session.db().prepare("DELETE FROM restore_intents WHERE expires <= ?").bind(1, now).run();
    const std::string token = core::random_uuid4_hex();
    session.db()
        .prepare(
            "INSERT INTO restore_intents (token, workflow_id, version_id, expected_head, recovery_revision, "
            "expires, result, allow_incomplete) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)")
        .bind(1, token)
        .bind(2, graph_id)
        .bind(3, version_id)
        .bind_optional(4, expected_head)
        .bind(5, recovery_revision)
        .bind(6, now + RESTORE_INTENT_SECONDS)
        .bind(7, static_cast<std::int64_t>(allow_incomplete ? 1 : 0))
        .run();
    // The kept work and the intent are committed together, so a token exists only when the work
    // given with it has been kept.
    session.commit();
    return token;
  });
}

Json VersionedGraphLibrary::commit_restore(const std::string& graph_id, const std::string& version_id,
                                           const std::string& token, std::int64_t recovery_revision,
                                           const std::function<void(const Json&, bool)>& validate_snapshot) const {
  check_graph_id(graph_id);
  check_graph_id(version_id);
  return with_history<Json>([&](Session& session) {
    auto intent = session.db().prepare(
        "SELECT workflow_id, version_id, expected_head, recovery_revision, expires, result, allow_incomplete "
        "FROM restore_intents WHERE token = ?");
    intent.bind(1, token);
    // An unknown token, one made for another workflow or version and one past its time all get the
    // same answer: the review has to be repeated.
    if (!intent.step() || intent.text(0) != graph_id || intent.text(1) != version_id ||
        intent.real(4) <= session.now_seconds())
      throw HistoryConflict("Restore review expired. Review this version again.");
    // A token that was already used returns its stored result, so a repeated request within the
    // token's time publishes nothing again.
    if (!intent.is_null(5)) return core::parse_json(intent.text(5));
    if (intent.integer(3) != recovery_revision)
      throw HistoryConflict("The workspace changed after preservation. Review this version again.");
    const std::optional<std::string> expected_head = intent.optional_text(2);
    const bool allow_incomplete = intent.integer(6) != 0;
    Json graph = session.version_graph(graph_id, version_id);
    // Sees the graph as it was stored, before the name is replaced below, and can stop the restore
    // by throwing while nothing has been written.
    if (validate_snapshot) validate_snapshot(graph, allow_incomplete);
    const auto document = session.current_document(graph_id);
    if (document) graph["name"] = (*document)["name"];
    const std::optional<std::string> head =
        document ? std::optional<std::string>(content_digest(*document)) : std::nullopt;
    // Two heads are accepted: the one that was reviewed, or the content about to be published. The
    // second lets the same token run again after a restore whose file was published but whose
    // result was not stored. The name is set above because it is part of the digest.
    if (head != content_digest(graph) && head != expected_head) throw HistoryConflict(HEAD_CHANGED);
    Json published = session.publish_restore(graph_id, std::move(graph), document);
    session.db()
        .prepare("UPDATE restore_intents SET result = ? WHERE token = ?")
        .bind(1, core::to_compact_json(published))
        .bind(2, token)
        .run();
    session.commit();
    return published;
  });
}

Json VersionedGraphLibrary::restore(const std::string& graph_id, const std::string& version_id,
                                    const std::optional<std::string>& expected_head,
                                    const std::optional<Json>& current) const {
  check_graph_id(graph_id);
  check_graph_id(version_id);
  return with_history<Json>([&](Session& session) {
    session.check_head(graph_id, expected_head,
                       "The saved workflow changed. Review this version again before restoring.");
    Json graph = session.version_graph(graph_id, version_id);
    if (current) {
      session.record_work_on_screen(graph_id, *current, "The current workspace belongs to another workflow.");
      // The work on screen stays kept even when the publish fails.
      session.commit();
    }
    Json published = session.publish_restore(graph_id, std::move(graph), session.current_document(graph_id));
    session.commit();
    return published;
  });
}

std::pair<std::set<std::string>, std::set<std::string>> VersionedGraphLibrary::ownership(
    const std::set<std::string>& exclude_versions) const {
  using Owned = std::pair<std::set<std::string>, std::set<std::string>>;
  struct stat st {};
  // Without a database no version owns anything, and returning here also keeps this question from
  // creating one. Any other failure of `lstat` goes on to the normal open instead of counting as
  // no media.
  if (::lstat(database_path().c_str(), &st) != 0 && errno == ENOENT) return {};
  return with_history<Owned>([&](Session& session) {
    Owned owned;
    auto statement = session.db().prepare("SELECT version_id, paths, hashes, ownership_digest FROM versions");
    while (statement.step()) {
      const std::string paths = statement.text(1);
      const std::string hashes = statement.text(2);
      // Checked before the exclusion, so a damaged row stops the call even when the caller leaves
      // that version out. An answer that lacked one row's media could let cleanup remove images
      // that a version still uses.
      if (ownership_digest(paths, hashes) != statement.text(3))
        throw HistoryUnavailable("Version media ownership is damaged. Cleanup is paused.");
      if (exclude_versions.count(statement.text(0)) != 0) continue;
      try {
        owned.first.merge(read_text_array(paths));
        owned.second.merge(read_text_array(hashes));
      } catch (const ValueError&) {
        throw HistoryUnavailable("Version media ownership is damaged. Cleanup is paused.");
      }
    }
    return owned;
  });
}

// Serves both review and removal. Without `apply` it only reports what would go and a signature of
// the present state; with it the same checks run again before the rows are deleted. A caller that
// passes the reviewed signature as `expected` is refused if anything changed since.
Json VersionedGraphLibrary::cleanup_selection(const std::string& graph_id, const Json& version_ids,
                                              const std::optional<std::string>& expected, bool apply) const {
  std::set<std::string> selected;
  const auto refuse_selection = [] { throw ValueError("Select distinct saved versions to review"); };
  if (!version_ids.is_array() || version_ids.empty() || version_ids.size() > 10'000) refuse_selection();
  for (const Json& item : version_ids) {
    // `insert` reports a repeated id, so a selection that names a version twice is refused rather
    // than merged.
    if (!item.is_string() || !selected.insert(item.get<std::string>()).second) refuse_selection();
  }
  check_graph_id(graph_id);
  for (const std::string& id : selected) check_graph_id(id);
  return with_history<Json>([&](Session& session) {
    Json all = Json::array();
    auto statement = session.db().prepare(
        "SELECT version_id, digest, milestone, kind, created_at, length(CAST(snapshot AS BLOB)) FROM versions "
        "WHERE workflow_id = ? ORDER BY sequence DESC");
    statement.bind(1, graph_id);
    while (statement.step()) {
      all.push_back(Json{{"version_id", statement.text(0)},
                         {"digest", statement.text(1)},
                         {"milestone", statement.text(2)},
                         {"kind", statement.text(3)},
                         {"created_at", statement.text(4)},
                         {"size_bytes", statement.integer(5)}});
    }
    const auto current = session.current_document(graph_id);
    const Json head = current ? Json(content_digest(*current)) : Json();
    std::set<std::string> known;
    for (const Json& row : all) known.insert(row["version_id"].get<std::string>());
    for (const std::string& id : selected) {
      if (known.count(id) == 0) throw HistoryConflict("History changed. Review the selected saves again.");
    }
    std::set<std::string> kept;
    // `all` runs from newest to oldest, so its first row is the latest version.
    if (!all.empty()) kept.insert(all[0]["version_id"].get<std::string>());
    for (const Json& row : all) {
      // The newest version equal to the file is kept too. If an autosave B followed the named save
      // A, the file still holds A, so both B and A stay. The loop stops at the first match, and
      // older rows with the same content may be removed.
      if (!head.is_null() && row["digest"] == head) {
        kept.insert(row["version_id"].get<std::string>());
        break;
      }
    }
    for (const std::string& id : kept) {
      if (selected.count(id) != 0)
        throw HistoryConflict("Keep the latest save and current named save. Select older versions instead.");
    }
    // Covers the head, the save time and every version row, so even naming a milestone between
    // review and removal changes the signature. The selection is not part of it.
    const Json signed_state = Json::array({head, current ? (*current)["saved_at"] : Json(), all});
    const std::string signature = core::sha256_hex(core::to_canonical_json(signed_state));
    if (expected && *expected != signature)
      throw HistoryConflict("History changed since review. Review cleanup again.");
    Json chosen = Json::array();
    Json milestones = Json::array();
    std::int64_t bytes = 0;
    std::int64_t retained = 0;
    for (const Json& row : all) {
      if (selected.count(row["version_id"].get<std::string>()) != 0) {
        chosen.push_back(row);
        bytes += row["size_bytes"].get<std::int64_t>();
      } else {
        ++retained;
        if (!row["milestone"].get<std::string>().empty()) milestones.push_back(row["milestone"]);
      }
    }
    if (apply) {
      for (const std::string& id : selected) {
        session.db()
            .prepare("DELETE FROM versions WHERE workflow_id = ? AND version_id = ?")
            .bind(1, graph_id)
            .bind(2, id)
            .run();
        // The candidate goes with its version, so no deadline is left for a row that no longer
        // exists. Newer versions keep their `parent_id`, which may therefore name a version that
        // is gone.
        session.db().prepare("DELETE FROM milestone_candidates WHERE version_id = ?").bind(1, id).run();
      }
      session.commit();
    }
    return Json{{"signature", signature},
                {"versions", chosen},
                {"document_bytes", bytes},
                {"retained_versions", retained},
                {"retained_milestones", milestones}};
  });
}

std::vector<Json> VersionedGraphLibrary::history_workflows() const {
  return with_history<std::vector<Json>>([](Session& session) {
    std::vector<Json> out;
    // Takes the row with the highest `sequence` of each workflow. Workflows whose file was removed
    // are listed too, since `remove` leaves their versions in place, and `saved_at` is the time
    // that version was recorded.
    auto statement = session.db().prepare(
        "SELECT workflow_id, workflow_name, created_at FROM versions AS v WHERE sequence = "
        "(SELECT MAX(sequence) FROM versions WHERE workflow_id = v.workflow_id) ORDER BY workflow_id");
    while (statement.step())
      out.push_back(Json{{"id", statement.text(0)}, {"name", statement.text(1)}, {"saved_at", statement.text(2)}});
    return out;
  });
}

bool VersionedGraphLibrary::remove(const std::string& graph_id) const {
  check_graph_id(graph_id);
  return with_history<bool>([&](Session& session) {
    // A damaged file has no state to record: its last readable one is in the
    // history already, and removing it is how the user clears it.
    if (const auto stored = session.readable_workflow(graph_id)) {
      // The present state is recorded and committed before the file goes, so a removed workflow
      // can be restored from its history. A stop in between leaves the file in place with its
      // version stored. Content equal to the newest version adds no row.
      session.record(without_revision(*stored), "", "save");
      session.commit();
    }
    // Runs while the locks are held, so no other save through the history can land between the
    // record and the removal. A legacy import is recorded above but its file stays.
    return GraphLibrary::remove(graph_id);
  });
}

}  // namespace tessary::workflows
