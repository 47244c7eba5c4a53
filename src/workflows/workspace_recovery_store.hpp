// workspace_recovery_store.hpp — recovery drafts of the open workspaces.
//
// The web interface sends its workspace session (canvas nodes, edges, groups,
// viewport, brainstorm panels...) of each open workflow here, so work never
// saved can be brought back after a crash or a forced close. A draft is never
// a saved workflow: the Library does not list it and the version history
// does not hold it.
//
// On disk, in the store's private folder:
// - `<24 hex of SHA-256(workflow id)>.<revision>.<12 hex>.json`: one draft,
//   compact JSON {version, workflow_id, revision, updated_at, session} and a
//   newline, written once by an atomic rename and never changed;
// - `index.json`: compact JSON with sorted keys and a newline,
//   {active_workflow_id, drafts: {<workflow id>: {file, guarded, revision,
//   size_bytes, updated_at}}, version: 1}. The index is the one commit
//   point: a draft file it does not name is ignored, and a previous draft file
//   is removed only after the index naming its successor is on disk, so a
//   crash at any moment leaves the previous draft readable.
// A draft stored with an expected revision is guarded from then on: later
// saves and discards must name the current revision.
//
// Damage is never repaired silently: a damaged index or draft raises
// `WorkspaceRecoveryCorrupt` on every read (storage cleanup pauses on it).
// A file-system failure propagates as its OSError kind and leaves the
// previous draft and index valid.
//
// A save killed between its draft and its index leaves a draft no index
// names, which nothing reads or counts: `remove_unindexed_drafts` removes
// such drafts at start-up. Every save holds the writers' lock
// `.writers.lock` (an exclusive flock in the folder) from reading the index
// until it named the new draft, and the sweep takes it too, so a draft
// another process is saving right now is never taken for a leftover.
//
// One store per process; one lock serialises every operation, so
// any thread may call any of them. The service's storage sweep lock keeps
// storage sweeps away from writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/time_text.hpp"

namespace tessary::workflows {

inline constexpr std::int64_t RECOVERY_MAX_DRAFT_BYTES = 50'331'648;   // 48 MiB
inline constexpr std::int64_t RECOVERY_MAX_TOTAL_BYTES = 536'870'912;  // 512 MiB
inline constexpr std::size_t RECOVERY_MAX_DRAFTS = 256;
inline constexpr std::size_t RECOVERY_MAX_WORKFLOW_ID_LENGTH = 160;
inline constexpr std::int64_t RECOVERY_STORE_VERSION = 1;

TESSARY_ERROR_KIND(WorkspaceRecoveryError, RuntimeError);
TESSARY_ERROR_KIND(WorkspaceRecoveryInvalid, WorkspaceRecoveryError);
TESSARY_ERROR_KIND(WorkspaceRecoveryTooLarge, WorkspaceRecoveryError);
TESSARY_ERROR_KIND(WorkspaceRecoveryFull, WorkspaceRecoveryError);
TESSARY_ERROR_KIND(WorkspaceRecoveryCorrupt, WorkspaceRecoveryError);

struct WorkspaceRecoveryLimits {
  std::int64_t max_draft_bytes = RECOVERY_MAX_DRAFT_BYTES;
  std::int64_t max_total_bytes = RECOVERY_MAX_TOTAL_BYTES;
  std::size_t max_drafts = RECOVERY_MAX_DRAFTS;
};

class WorkspaceRecoveryStore {
 public:
  using Clock = std::function<core::TimePoint()>;

  // Reads nothing yet; the folder is made (0700) by the first save.
  explicit WorkspaceRecoveryStore(std::filesystem::path root, WorkspaceRecoveryLimits limits = {}, Clock clock = {});

  const std::filesystem::path& root() const noexcept { return root_; }

  // Stores `session` as the workflow's draft at `revision`:
  // {stored, stale, workflow_id, revision, size_bytes}. A stale save writes
  // nothing and answers the stored revision and size. `expected_revision` is
  // the JSON value the caller sent (absent or null: none).
  core::Json save(const core::Json& session, const core::Json& revision, const core::Json& expected_revision);
  core::Json save(const core::Json& session, const core::Json& revision);  // no expected revision
  // {workflow_id, revision, updated_at, size_bytes, session} of the given
  // workflow's draft, else of the active one; null when there is none.
  core::Json active(const std::optional<std::string>& workflow_id = std::nullopt);
  // The image content hashes every stored draft references. Re-read only
  // when a draft file's identity (size, modification and change times)
  // changed since the last call.
  std::set<std::string> protected_image_hashes();
  // {discarded: true, workflow_id}, {discarded: false, stale: true, revision}
  // or {discarded: false}.
  // Each argument may be null (not given).
  core::Json discard_active(const core::Json& expected_workflow_id, const core::Json& expected_revision,
                            const core::Json& workflow_id);
  core::Json discard_active();  // the active draft, no expectations
  // Removes the drafts the index does not name and the temporaries killed
  // writers left (see the header comment); how many went. Nothing while
  // another process is saving, nor while the index cannot be read. Never
  // raises (failures are logged).
  std::size_t remove_unindexed_drafts() noexcept;

 private:
  using Signature = std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>>;

  void ensure_root();
  core::Json read_index();
  // The checked index, read again only when its file's identity changed.
  const core::Json& current_index();
  void write_index(const core::Json& index);
  core::Json read_draft(const std::string& workflow_id, const core::Json& entry, bool active_read);

  std::filesystem::path root_;
  WorkspaceRecoveryLimits limits_;
  Clock clock_;
  std::mutex lock_;
  std::vector<std::int64_t> index_identity_;
  std::shared_ptr<const core::Json> index_cache_;
  std::optional<Signature> protected_signature_;
  std::set<std::string> protected_hashes_;
};

// The workflow id of a session's `graph_id` (text, or an integer's decimal
// text), trimmed, 1 to 160 characters; WorkspaceRecoveryInvalid "Recovery
// requires a valid workflow id" otherwise (a missing id included).
std::string recovery_workflow_id(const core::Json& value);

}  // namespace tessary::workflows
