// versioned_graph_library.hpp — the saved workflows with every state they had.
//
// The JSON files of `GraphLibrary` stay the published head of each workflow;
// an append-only SQLite journal beside them, `graphs/.versions.sqlite`,
// records every state: named saves, automatic captures of the open
// workspace, restores, the work on screen before a restore and the last state
// before a deletion. The journal is also an ownership record: the media paths
// and image digests any version refers to stay owned after the workflow left
// the Library.
//
// Every operation holds, from start to end, an in-process lock and an
// exclusive advisory lock on `graphs/.versions.lock` (waited for at most
// 10 s unless `set_lock_wait` says otherwise, then HistoryUnavailable), and
// uses a fresh connection (rollback journal, synchronous FULL, busy timeout
// 10 s) inside BEGIN IMMEDIATE; COMMIT happens at the points each operation
// names, ROLLBACK on every other exit. No operation calls another while it
// holds them (a callback given to one must not call back into the history).
// Lock and database descriptors are close-on-exec.
//
// A named save writes a `pending` row and commits before it publishes the
// file, then records the published document and removes the row; a crash (or
// a failed record) in between leaves the row for the next open, which
// records the published document when the file holds it. So every published
// state gets its version, and a save that never published leaves none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_payload.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::storage {
class SqliteConnection;
}

namespace tessary::workflows {

inline constexpr std::int64_t HISTORY_USER_VERSION = 2;
inline constexpr double RESTORE_INTENT_SECONDS = 300.0;
inline constexpr int HISTORY_LOCK_WAIT_MS = 10'000;

// Something the caller saw has changed.
TESSARY_ERROR_KIND(HistoryConflict, ValueError);
// The journal cannot be opened or verified.
TESSARY_ERROR_KIND(HistoryUnavailable, ValueError);

// SHA-256 of the content text: the graph without `saved_at` and
// `_save_revision`, keys sorted, compact, non-ASCII as itself.
std::string content_text(const core::Json& graph);
std::string content_digest(const core::Json& graph);
// The graph without `_save_revision`, member order, ", " and ": ".
std::string snapshot_text(const core::Json& graph);
// Sorted distinct media paths / image digests as ASCII JSON arrays.
std::string paths_text(const core::Json& graph);
std::string hashes_text(const core::Json& graph);
std::string ownership_digest(const std::string& paths, const std::string& hashes);
// Refuses a graph carrying a non-empty credential member anywhere.
void validate_credentials(const core::Json& graph);

// A workflow as its caller read it: the parsed graph
// (`graph::GraphPayload::from_payload` of `document`) beside the JSON
// document it was parsed from, which is what the history stores. The parse
// read an object whose id and name, where present, are text, so the history
// takes its word for them instead of checking the raw document again. Where
// the document lacks one, the parse's default ("untitled", "Untitled") is
// never taken: an autosave without an id is refused, a named save without
// one makes a new workflow, and either without a name is refused. The
// history's own rules (a safe id, the name, credentials, JSON-only values,
// the size) still apply.
struct ParsedWorkflow {
  graph::GraphPayload graph;
  core::Json document;
};

// `document` parsed (`GraphPayloadError` when it is no graph) and kept beside
// its parse, for callers that hold no parse of their own.
ParsedWorkflow parsed_workflow(core::Json document);

struct HistorySaveOptions {
  std::optional<std::string> name;
  std::optional<std::string> graph_id;
  std::string milestone;
  std::optional<std::string> expected;  // the `saved_at` the client last saw
  bool require_revision = false;
};

class VersionedGraphLibrary : public GraphLibrary {
 public:
  using GraphLibrary::GraphLibrary;

  core::Json settings() const;
  core::Json set_settings(const core::Json& values) const;
  core::Json autosave(const ParsedWorkflow& workflow, const std::optional<std::string>& expected) const;
  // A named save of the workflow (its id and name as the document gives
  // them, the options' where set).
  core::Json save(const ParsedWorkflow& workflow, const HistorySaveOptions& options = {}) const;
  // Named saves of new workflows, each under its own id, as one operation
  // (a Library import): the locks are held and the journal opened once for
  // them all, and the Library's names examined once, under the locks, so no
  // other save of any process lands beside them; each save checks its name
  // against that examination and the saves before it. Each file is synced as
  // it is published, the folder once after the last, and only then are the
  // versions recorded, together. `saved` hears of each document as it is
  // published (it must not call into the history). The first failure stops
  // the run and is raised; the workflows published before it stay, with
  // their versions, for the caller to take back.
  std::vector<core::Json> save_all(const std::vector<ParsedWorkflow>& workflows,
                                   const std::function<void(const core::Json&)>& saved = {}) const;
  core::Json versions(const std::string& graph_id) const;
  core::Json snapshot(const std::string& graph_id, const std::string& version_id) const;
  void name_milestone(const std::string& graph_id, const std::string& version_id, const core::Json& name) const;
  std::string prepare_restore(const std::string& graph_id, const std::string& version_id,
                              const std::optional<std::string>& expected_head, const std::optional<core::Json>& current,
                              std::int64_t recovery_revision, bool allow_incomplete = false) const;
  core::Json commit_restore(
      const std::string& graph_id, const std::string& version_id, const std::string& token,
      std::int64_t recovery_revision,
      const std::function<void(const core::Json& graph, bool allow_incomplete)>& validate_snapshot = {}) const;
  // The two steps in one call, without a token or recovery revision: the work
  // on screen (when given) is recorded and committed before the version is
  // published again.
  core::Json restore(const std::string& graph_id, const std::string& version_id,
                     const std::optional<std::string>& expected_head,
                     const std::optional<core::Json>& current = std::nullopt) const;
  // (media paths, image digests) owned by every version not excluded; empty
  // without creating anything when there is no database yet.
  std::pair<std::set<std::string>, std::set<std::string>> ownership(
      const std::set<std::string>& exclude_versions = {}) const;
  // A report on removing the selected versions of one workflow; `apply`
  // removes them when `expected` still matches the signature.
  core::Json cleanup_selection(const std::string& graph_id, const core::Json& version_ids,
                               const std::optional<std::string>& expected = std::nullopt, bool apply = false) const;
  std::vector<core::Json> history_workflows() const;
  // Records the last state, then removes the file; the rows stay.
  bool remove(const std::string& graph_id) const override;

  std::filesystem::path database_path() const { return root() / ".versions.sqlite"; }
  std::filesystem::path lock_path() const { return root() / ".versions.lock"; }
  // How long an operation waits for another process's history lock before
  // it gives up as busy. Set before the library is shared between threads.
  std::chrono::milliseconds lock_wait() const noexcept { return lock_wait_; }
  void set_lock_wait(std::chrono::milliseconds wait) noexcept { lock_wait_ = wait; }

 private:
  class Session;
  template <typename Result>
  Result with_history(const std::function<Result(Session&)>& work) const;

  mutable std::mutex mutex_;
  std::chrono::milliseconds lock_wait_{HISTORY_LOCK_WAIT_MS};
};

}  // namespace tessary::workflows
