// graph_pruning.hpp — reshaping a graph before it is priced or queued.
//
// Admission reshapes the job's graph in up to three ways; each returns a new
// graph, edited record by record (`edited_graph`), or the same graph when
// nothing changes, and none touches the saved workflow or any store:
//   - `prune_to_target` keeps the target and its ancestors (renamed
//     "{name} to {target}");
//   - `prune_to_checkpoints` cuts off what only feeds armed Cache nodes, so
//     the run starts after the frozen image;
//   - `force_paid_target_generation` gives a paid target without a nonce a
//     fresh `generation_nonce` (32 hex digits from the OpenSSL generator), so
//     its result is generated again instead of replayed from the node cache.
// Every walk uses an explicit stack, so graphs of any depth are safe.
//
// A Cache node (a type that `freezes_checkpoint`) is armed when its
// "checkpoint" parameter holds an image descriptor the checkpoint reader
// accepts for the current storage locations; any refusal of the reader only
// means "not armed". Each step reads node definitions from the request's
// `AdmittedDefinitions`; its form taking the registry looks up the graph's
// own for that call. Pure functions; any thread may call them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

class AdmittedDefinitions;  // admitted_run.hpp

// True when `descriptor` is a saved node result that can be read back for
// these storage locations; never raises.
using CheckpointReader = std::function<bool(const core::Json& descriptor, const storage::TessaryPaths& paths)>;

// The reader used when none is given: the image descriptor reader
// (image_descriptors.hpp). It accepts a stored record inside the image result
// roots, and also a user's file, which reads back as a fresh source
// reference. Whether a run may read that file is for the source-trust check,
// which admission applies to every path of the graph before it prunes.
bool default_checkpoint_reader(const core::Json& descriptor, const storage::TessaryPaths& paths);

// `graph.replaced(edit)`: the records edited in place of writing the graph
// out and reading it back. Debug builds still read the edited graph back from
// its public form and assert that nothing changes, so an edit that a reader's
// rule (a migration, a default) would have altered is caught there.
graph::GraphPayload edited_graph(const graph::GraphPayload& graph,
                                 const std::function<void(graph::GraphPayload::Fields&)>& edit);

// The graph with these nodes unchecked for the run (`run_excluded`).
graph::GraphPayload with_run_excluded(const graph::GraphPayload& graph, const std::set<std::string>& node_ids);

// APIError 422 "unknown_run_target" "Run target {node_id} does not exist".
graph::GraphPayload prune_to_target(const graph::GraphPayload& graph, std::string_view target);

graph::GraphPayload prune_to_checkpoints(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                         const storage::TessaryPaths& paths,
                                         const CheckpointReader& reader = default_checkpoint_reader);
graph::GraphPayload prune_to_checkpoints(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                         const storage::TessaryPaths& paths,
                                         const CheckpointReader& reader = default_checkpoint_reader);

// APIError 422 "cache_checkpoint_unavailable" with the Cache node's own
// message when an enabled Cache node holds a checkpoint that no longer reads
// back: the node would fail after its upstream branch (maybe paid) had run,
// so the run is refused before it is priced.
void cache_checkpoints_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                const storage::TessaryPaths& paths);
void cache_checkpoints_or_error(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                const storage::TessaryPaths& paths);

graph::GraphPayload force_paid_target_generation(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                                 std::optional<std::string_view> target);
graph::GraphPayload force_paid_target_generation(const AdmittedDefinitions& definitions,
                                                 const graph::GraphPayload& graph,
                                                 std::optional<std::string_view> target);

}  // namespace tessary::server
