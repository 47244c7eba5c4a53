// execution_text_collections.hpp — a collection of texts arriving at a
// single text input becomes one prompt.
//
// Some outputs offer their list of texts as one joined text (`joins_text`).
// When such an output — directly, or through a chain of reroutes that each
// have exactly one incoming edge — feeds a scalar Text input (not list-shaped,
// collecting or mapping), the packet the edge carries becomes one item: the
// non-blank texts in order, separated by one empty line. Its state hash is a
// digest of the joined items' state hashes, so the consumer's cache key
// changes with any of them. A value that is not text (an estimate's unknown
// value) keeps the join unknown.
//
// Runs and estimates apply it to every incoming edge before anything else.
// Pure functions; any thread may call them.
#pragma once

#include "executor/execution_records.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"

namespace tessary::executor {

// The packet unchanged (moved through), or a packet of exactly one joined
// item.
template <typename Item>
Packet<Item> scalar_prompt_packets(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                   const IncomingMap& incoming, const graph::NodeDefinition& consumer,
                                   const graph::GraphEdge& edge, Packet<Item> packet);

// The joined item of a non-empty packet (see the header comment).
template <typename Item>
Item joined_text_item(const Packet<Item>& packet);

}  // namespace tessary::executor
