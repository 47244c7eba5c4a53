// graph_estimate.hpp — pricing a graph and counting its items without
// running anything.
//
// The estimate walks the nodes in run order exactly as a run would, forms
// the same rows from planned items (`PlanItem`) instead of real ones, looks
// every row up in the node cache and sums the cost of the paid rows that
// would really be submitted. Where it cannot know something — a value only a
// handler will produce, a count only a provider will decide — it carries the
// unknown value forward and marks what depends on it as not exact instead of
// failing. It never calls a handler, never writes the cache, never records
// spend and never emits events.
//
// The managed batch planner passes a planning trace (`ManagedBatchShape`) and
// prepared outputs for its Batch Media nodes to learn which batch items feed
// which paid invocation; the walk calls the trace in its own order and lets
// anything the trace raises end the estimate.
//
// Batch Media nodes that were not prepared are counted with the node's own
// selection rule (`BatchMediaSelector`): its inventory, the known connected
// items and its exclusions; unknown connected items are added on top.
//
// Pure apart from reading the node cache; any thread may run an estimate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/value.hpp"
#include "executor/execution_records.hpp"
#include "executor/item_rows.hpp"
#include "executor/node_cache.hpp"
#include "executor/recent_cache_entries.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"

namespace tessary::executor {

class GraphExecutor;

// The planning trace of the managed batch planner. Every operation may raise
// a ValueError that refuses the plan and ends the estimate; the defaults do
// nothing. A reduce node gets zero or one row.
class ManagedBatchShape {
 public:
  virtual ~ManagedBatchShape() = default;
  virtual void begin(const graph::GraphNode& node, const graph::NodeDefinition& definition);
  // The items the edge's source offers and the packet after the text join
  // and the tile selection.
  virtual void edge(const graph::GraphEdge& edge, const Packet<PlanItem>& source_items, const Packet<PlanItem>& packet);
  virtual void passthrough(const PortPackets<PlanItem>& outputs);
  virtual void selection(const GraphExecutor& executor, const graph::GraphNode& node,
                         const graph::NodeDefinition& definition, const NodeInputs<PlanItem>& inputs,
                         const std::vector<Row<PlanItem>>& rows, RowMode mode);
  virtual void output(const graph::GraphNode& node, const graph::NodeDefinition& definition, std::size_t row_index,
                      const Row<PlanItem>& row, const PortPackets<PlanItem>& planned_outputs, bool count_exact);
};

// Node id -> outputs map given in place of running the node.
using PreparedOutputs = std::map<std::string, core::Mapping, std::less<>>;

// The kinds ("image" or "video") of the items a Batch Media node selects,
// in order, for its parameters and its known connected values ("image" and
// "video", each a tuple).
using BatchMediaSelector =
    std::function<std::vector<std::string>(const core::Mapping& params, const core::Mapping& inputs)>;

// The selection rule of the Batch Media node as far as counting needs it:
// the "images" inventory (an entry's "kind" when it is "video", else
// "image"; its id is its "id", else its "path"), then the connected images
// (ids from "connected_image_keys", else "connected:" + the image's path),
// then the connected videos (ids from "connected_video_keys"); items whose
// id is listed in "excluded_ids" are left out.
std::vector<std::string> default_batch_media_selection(const core::Mapping& params, const core::Mapping& inputs);

// The nodes whose items need compatibility hashes: the paid nodes and every
// node upstream of one. Compatibility keys of older key schemas are probed
// for paid nodes only, and they are made of their inputs' compatibility
// hashes, so everywhere else the two extra keys and the legacy hashes would
// never be read; items there carry their state hash in both places instead.
NodeIdSet compatibility_nodes(const graph::NodeRegistry& registry, const graph::GraphPayload& graph);

// The maps an estimate and a run walk a graph with: its nodes by id, their
// positions, their incoming ports (also by position) and the nodes that need
// compatibility hashes. A run builds them once for its own estimate and
// itself; the walks look nodes up by position (`NodeIndex`).
struct GraphMaps {
  NodeMap nodes;
  NodeIndex index;
  IncomingMap incoming;
  // Position -> the node's entry of `incoming`.
  std::vector<const IncomingPorts*> incoming_of;
  NodeIdSet compatibility;

  // The positions of a run order's nodes.
  std::vector<std::size_t> positions(const std::vector<std::string>& order) const;
};
GraphMaps graph_maps(const graph::NodeRegistry& registry, const graph::GraphPayload& graph);

// What the estimate learned about one exact row of a node: everything its
// cache keys were made of, the keys, the entry found under the current key
// (when there was one) and the planned items of the row. A run that prices
// itself first hands these to its invocations, which take the keys and the
// entry over after checking that their own row has the same hashes and
// parameters, instead of digesting and reading everything a second time.
// Parameters resolved for the very same node object, item key and no driven
// values are the same parameters, so the invocation takes those over too.
struct PlannedInvocation {
  // The node as the estimate saw it (shared, so that its identity can be
  // compared), the row's item key and whether values drove parameters.
  std::optional<graph::GraphNode> node;
  std::optional<std::string> item_key;
  bool driven_params = false;
  std::vector<std::string> upstream;
  std::array<std::vector<std::string>, 2> compatibility_upstream;
  core::Mapping params;
  std::optional<core::Value> override_entry;
  std::string key;
  std::array<std::string, 2> compatibility_keys;
  SharedOutputs cached_outputs;  // null: no entry under the current key
  // The row's planned items; empty for a node of one row, whose items are
  // the node's own planned outputs (`RunPlan::outputs`), kept once.
  PortPackets<PlanItem> outputs;
  // How the node's rows came about.
  RowMode mode = RowMode::map;
  // The planned items are the very items a run publishes for this entry:
  // known values whose file names are their own (`source_filename`), so the
  // rows of the nodes below are the rows their run forms.
  bool outputs_as_run = false;
};
// Node position (`NodeIndex`) -> one slot per row (empty for rows that
// were not exact, and for nodes without any).
using PlannedInvocations = std::vector<std::vector<std::optional<PlannedInvocation>>>;

// What a run takes over from its own estimate: the exact rows, every node's
// planned output items and the count of items each edge delivered. Where a
// node the run walks publishes exactly its planned items (same values, hashes
// and file names), the nodes below it have exactly their planned inputs, so
// the run serves them from their rows as it serves the nodes below a wholly
// cached one, and their edges' counts are the planned ones.
struct RunPlan {
  PlannedInvocations invocations;
  // By node position, as `invocations`.
  PositionOutputs<PlanItem> outputs;
  EdgePacketCounts counts;
};

// What an estimate reads besides the graph. References must outlive it.
struct EstimateEnvironment {
  const graph::NodeRegistry& registry;
  const RecentCacheEntries& entries;
  const BatchMediaSelector& batch_selection;
  const GraphExecutor& executor;  // handed to the trace's `selection`
};

// The estimate of an accepted graph over its run order (see run_graph.hpp).
// EstimateUnavailableError "Count estimators must return nonnegative
// integers" and "Item key estimators must match the estimated count"; row
// shape errors only for exact inputs; errors of estimators, asset hashers,
// parameter resolution and the trace propagate.
// With `plan`, the exact rows of nodes without an asset hasher, every node's
// planned outputs and the edges' counts are handed out there. `maps`, when
// given, are the graph's own (`graph_maps`).
GraphEstimate estimate_graph(const EstimateEnvironment& environment, const graph::GraphPayload& graph,
                             const std::vector<std::string>& order, const core::Decimal& ceiling,
                             ManagedBatchShape* trace = nullptr, const PreparedOutputs* prepared = nullptr,
                             RunPlan* plan = nullptr, const GraphMaps* maps = nullptr);

}  // namespace tessary::executor
