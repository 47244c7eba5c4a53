// graph_walk.hpp — the one walk over a run order that an estimate and a run
// share.
//
// Both visit the nodes in run order and treat each one alike: gather its
// inputs over its incoming edges from what the nodes above published, give a
// node collecting a media batch the ids of its connected items, then handle
// it as unchecked for this run, as disabled (its inputs passed through to its
// outputs) or as a node to plan or to run. Only the policy differs. The
// estimate's plans rows of planned items (`PlanItem`) and looks them up; the
// run's invokes rows of runtime items (`RuntimeItem`), and first serves a
// node the estimate's plan settled wholly, without gathering anything.
//
// The walk goes by node positions (`NodeIndex`), over the maps of
// graph_estimate.hpp. A policy over items of type `Item` provides:
//   void at(std::size_t position)
//       called first: the position in the graph of the node walked now;
//   bool settle(const GraphNode& saved, const NodeDefinition&)
//       called first; true when the policy handled the node itself;
//   const NodeOutputs<Item>& published() const
//       what the nodes walked so far published;
//   const NodeIdSet& unchecked() const
//       the nodes whose empty edges pass (see `gather_node_inputs`);
//   EdgePacketCounts& counts()
//       where the delivered count of every gathered edge is recorded;
//   const EdgeObserver<Item>& observer() const
//       told of every gathered edge (may be empty);
//   void excluded(const GraphNode&, const NodeDefinition&, const NodeInputs<Item>&)
//   void disabled(const GraphNode&, const NodeDefinition&, PortPackets<Item> passed)
//   void node(const GraphNode&, const NodeDefinition&, const NodeInputs<Item>&)
//   void walked(std::size_t done, std::size_t total)
//       after each node, settled or not.
// (They may be private to a policy that befriends `walk_run_order`.) The
// node handed to the last three is the saved node, or its copy that
// carries the connected item ids; it lives until the call returns.
//
// Runs on the calling thread; whatever the policy raises ends the walk.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "executor/execution_records.hpp"
#include "executor/graph_estimate.hpp"
#include "executor/input_wiring.hpp"
#include "executor/item_rows.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"

namespace tessary::executor {

// One empty packet for every declared output port.
template <typename Item>
PortPackets<Item> empty_packets(const graph::NodeDefinition& definition) {
  PortPackets<Item> packets;
  for (const auto& port : definition.outputs()) packets[port.name()];
  return packets;
}

// The outputs of a disabled node: each output port carries the packet of the
// input it passes through (`passthrough_map`), else nothing.
template <typename Item>
PortPackets<Item> passthrough_packets(const graph::NodeDefinition& definition, const NodeInputs<Item>& inputs) {
  PortPackets<Item> packets = empty_packets<Item>(definition);
  for (const auto& [output, input] : passthrough_map(definition)) {
    if (!input) continue;
    if (const Packet<Item>* packet = find_packet(inputs, *input)) packets[output] = *packet;
  }
  return packets;
}

template <typename Item, typename Policy>
void walk_run_order(const graph::NodeRegistry& registry, const graph::GraphPayload& graph, const GraphMaps& maps,
                    const std::vector<std::size_t>& order, Policy& policy) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t position = order[i];
    const graph::GraphNode& saved = graph.nodes()[position];
    const graph::NodeDefinition& definition = *registry.get(saved.type_id());
    policy.at(position);
    if (!policy.settle(saved, definition)) {
      const IncomingPorts& ports = *maps.incoming_of[position];
      const NodeInputs<Item> inputs =
          gather_port_inputs(registry, maps.nodes, saved, definition, ports, maps.incoming, policy.published(),
                             policy.unchecked(), policy.counts(), policy.observer());
      const graph::GraphNode node = with_connected_item_keys(saved, definition, ports, policy.counts());
      if (node.run_excluded()) {
        policy.excluded(node, definition, inputs);
      } else if (node.disabled()) {
        policy.disabled(node, definition, passthrough_packets(definition, inputs));
      } else {
        policy.node(node, definition, inputs);
      }
    }
    policy.walked(i + 1, order.size());
  }
}

}  // namespace tessary::executor
