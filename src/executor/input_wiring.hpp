// input_wiring.hpp — gathering the input packets of one node from its
// incoming edges.
//
// Each incoming edge delivers the items of the output it names (one item for
// a slotted source handle). On the way a text collection may be joined into
// one prompt (execution_text_collections.hpp) and the tiles of a Tile Planner
// may be narrowed to the user's selection when they feed a generative node.
// A port that accepts a whole collection takes its unslotted edges as the
// batch and lets slotted edges replace or append single items; any other port
// concatenates its edges in order.
//
// A run stops (`ExecutionShapeError`, operation = the node's type id) when a
// collection override is malformed or when an edge delivers nothing although
// its source ran in this run and the node reading it is not disabled: a node
// below one that produced nothing cannot run. Only an empty packet from a
// node unchecked for this run (which makes the reader "skipped") or into a
// disabled node passes.
//
// A node collecting a media batch (Batch Media) also learns the stable ids of its connected items
// ("connected:{edge id}:{i}") through two parameters added for the run.
//
// Pure functions of their arguments, except that gathering records each
// edge's delivered count in the run's edge packet counts. One run's loop
// thread calls them for that run.
#pragma once

#include <functional>

#include "executor/execution_records.hpp"
#include "executor/item_rows.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"

namespace tessary::executor {

// Told of every edge gathered: the items its source offered and the packet
// the edge delivers after the text join and the tile selection.
template <typename Item>
using EdgeObserver =
    std::function<void(const graph::GraphEdge& edge, const Packet<Item>& offered, const Packet<Item>& delivered)>;

// The node inputs of `node` (see the header comment); records the delivered
// count of every incoming edge in `counts`. A run (runtime items) and an
// estimate (planned items) gather alike, except that an estimate, which may
// not know what a node will deliver, raises none of the errors: an edge that
// delivers nothing passes, and a collection override that is not one item or
// would leave a gap is appended to the batch with its items marked not exact.
template <typename Item>
NodeInputs<Item> gather_node_inputs(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                    const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                    const IncomingMap& incoming, const NodeOutputs<Item>& outputs,
                                    const NodeIdSet& excluded, EdgePacketCounts& counts,
                                    const EdgeObserver<Item>& observer = {});
// The same over the node's own incoming ports (its entry of `incoming`),
// with what the nodes published kept by position: each edge's source is
// found at the position its port holds for it.
template <typename Item>
NodeInputs<Item> gather_port_inputs(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                    const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                    const IncomingPorts& ports, const IncomingMap& incoming,
                                    const PositionOutputs<Item>& outputs, const NodeIdSet& excluded,
                                    EdgePacketCounts& counts, const EdgeObserver<Item>& observer = {});

// The tiles an edge hands a generative node: unchanged unless the edge comes
// from the plain "tiles" handle of a node that plans tiles (a Tile Planner)
// whose `generate_selected_only` is set; then the tiles named in its
// `selected_tiles` (by name, else by their T-number position).
// ExecutionShapeError when the selection is empty or matches nothing of the
// current grid.
template <typename Item>
Packet<Item> selected_tile_edge_items(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                      const graph::NodeDefinition& consumer, const graph::GraphEdge& edge,
                                      Packet<Item> packet);

// A copy of a node that collects a media batch (Batch Media), `definition`
// being its type, whose parameters also hold
// "connected_image_keys" and "connected_video_keys": for each edge into the
// "image" (resp. "video") port, in order, "connected:{edge id}:{i}" for every
// position below the edge's delivered count. Any other node is returned as it
// is.
graph::GraphNode with_connected_item_keys(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                          const IncomingPorts& ports, const EdgePacketCounts& counts);

}  // namespace tessary::executor
