// storage_media.hpp — the storage owners of the running application, and the
// history routes' media operations bound to them.
//
// `storage_owners_of` hands a storage sweep every owner the state holds: the
// version history, recovery drafts, project covers, reusable assets, the
// managed delivery inbox (its hashes reach the library as a function, the
// library being below the account family), the live image sessions, the node
// types' cache facts and the owned latest-result keys. Removal refuses while
// any job is active or the given export probe reports a timeline export
// still writing.
//
// `history_media_operations` gives the workflow history routes their
// `media_plan` and `media_apply`, request-independent: the routes call them
// under the storage sweep lock, as every sweep runs. A failure to read an
// owner is cleanup::StorageOwnershipUnavailable (a ValueError); a busy store
// is storage::CacheBusyError (a RuntimeError). Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cleanup/storage_ownership.hpp"
#include "core/json_text.hpp"

namespace tessary::server {

struct AppState;

// True while a timeline export is writing; empty: never.
using TimelineExportProbe = std::function<bool()>;

// The state's stores must exist (start-up completed).
cleanup::StorageOwners storage_owners_of(const std::shared_ptr<AppState>& state,
                                         TimelineExportProbe timeline_export_active = {});
// The same over a state the caller keeps alive for as long as the owners are
// used (a route family's services hold it).
cleanup::StorageOwners storage_owners_of(AppState& state, TimelineExportProbe timeline_export_active = {});
// The export probe over the state's storyboard timeline exports.
TimelineExportProbe timeline_export_probe(AppState& state);

struct HistoryMediaOperations {
  // (version ids, the open graph or null, the reviewed cutoff or none) ->
  // {keys, bytes, signature, cutoff}
  std::function<core::Json(const std::set<std::string>& version_ids, const core::Json* current_graph,
                           std::optional<double> cutoff)>
      media_plan;
  // (a plan as `media_plan` answered it) -> bytes removed
  std::function<std::uint64_t(const core::Json& plan)> media_apply;
};

// Holds the state weakly: once it is gone both raise RuntimeError "The
// service is not running".
HistoryMediaOperations history_media_operations(std::weak_ptr<AppState> state,
                                                TimelineExportProbe timeline_export_active = {});

}  // namespace tessary::server
