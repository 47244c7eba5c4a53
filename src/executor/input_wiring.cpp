/*
 * Builds the packet of items that each input port of one node receives. The two public gather
 * templates differ only in how an edge finds its source's output; both pass that lookup to
 * `gather_with`, which takes each edge through the text join, the tile selection, the count and
 * the observer before merging the results port by port. The item type selects at compile time
 * whether the checks in `gather_with` itself raise or let the items through. Gathering must come
 * before `with_connected_item_keys`, which derives its keys from the counts recorded here.
 */
#include "executor/input_wiring.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/execution_text_collections.hpp"
#include "executor/executor_errors.hpp"
#include "graph/name_rules.hpp"

namespace tessary::executor {

using core::Value;
using graph::GraphEdge;

namespace {

// Callers rely on this not returning: the code after a failed check assumes that the check passed.
[[noreturn]] void wiring_error(const std::string& message, const std::string& type_id) {
  throw ExecutionShapeError(message, ExecutionShapeError::DEFAULT_VALIDATION_CATEGORY, type_id);
}

// A missing parameter and one that is not a list both give the empty set, just like an empty list.
// Entries are upper-cased, so "t002" and "T002" become one name, and the set drops the order in
// which they were stored.
std::set<std::string> tile_selection(const graph::GraphNode& planner) {
  std::set<std::string> selection;
  const Value* stored = planner.params().find("selected_tiles");
  const auto* entries = stored != nullptr ? core::list_items(*stored) : nullptr;
  if (entries == nullptr) return selection;
  for (const Value& entry : *entries) selection.insert(core::to_upper(core::text_form(entry)));
  return selection;
}

// The zero-based grid position a tile name stands for (T001 is 0).
std::optional<std::size_t> tile_position(const std::string& name) {
  if (!is_tile_reference(name)) return std::nullopt;
  std::uint64_t number = 0;
  // Skips the leading letter, so that only the digits are parsed.
  const auto* first = name.data() + 1;
  const auto* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, number);
  // Parsing must consume the whole rest of the name and fit the integer. Zero is refused because
  // subtracting one would wrap round to a huge position. "T012" parses to 12 and gives position
  // 11.
  if (error != std::errc() || end != last || number == 0) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

}  // namespace

// Makes two attempts, by item name and then by grid position. A single name match settles it:
// positions are not tried after that, and selected names without an item add nothing. Matches by
// name keep the packet's order, so a selection of T003 and T001 still delivers T001 first.
template <typename Item>
Packet<Item> selected_tile_edge_items(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                      const graph::NodeDefinition& consumer, const GraphEdge& edge,
                                      Packet<Item> packet) {
  if (!consumer.generative() || edge.source_port() != "tiles") return packet;
  const auto planner = nodes.find(edge.source());
  if (planner == nodes.end()) return packet;
  const graph::NodeDefinition* planner_type = registry.find(planner->second.type_id());
  if (planner_type == nullptr || !planner_type->fields().plans_tiles) return packet;
  const Value* only_selected = planner->second.params().find("generate_selected_only");
  if (only_selected == nullptr || !core::truth_value(*only_selected)) return packet;

  const std::set<std::string> selection = tile_selection(planner->second);
  if (selection.empty()) {
    wiring_error("Tile selection emptied the generative input. Select at least one tile.", consumer.type_id());
  }
  Packet<Item> by_name;
  for (auto& item : packet) {
    const Value* name = core::member_of(item.value, "name");
    // Both sides are upper-cased before comparing, so case does not matter. An item without a
    // name, or with one that is not text, cannot match here.
    if (name != nullptr && name->is_text() && selection.count(core::to_upper(name->as_text())) != 0) {
      by_name.push_back(std::move(item));
    }
  }
  // Items are moved out of `packet` only on a match, so when `by_name` is empty the packet is
  // still whole for the lookup by position.
  if (!by_name.empty()) return by_name;

  // The ordered set makes the tiles come out in grid order, each position once. With T002 and T005
  // selected and three items in the packet, the positions are 1 and 4; 4 lies outside the packet,
  // so only the second item is delivered.
  std::set<std::size_t> positions;
  for (const auto& name : selection) {
    if (const auto position = tile_position(name)) positions.insert(*position);
  }
  Packet<Item> by_position;
  for (const std::size_t position : positions) {
    if (position < packet.size()) by_position.push_back(packet[position]);
  }
  if (by_position.empty()) {
    wiring_error(
        "Tile selection emptied the generative input because it does not match the current grid. Select tiles "
        "again before generating.",
        consumer.type_id());
  }
  return by_position;
}

// The template bodies live in this source file, so each item type used elsewhere needs its own
// instantiation here, or linking fails.
template Packet<RuntimeItem> selected_tile_edge_items(const graph::NodeRegistry&, const NodeMap&,
                                                      const graph::NodeDefinition&, const GraphEdge&,
                                                      Packet<RuntimeItem>);
template Packet<PlanItem> selected_tile_edge_items(const graph::NodeRegistry&, const NodeMap&,
                                                   const graph::NodeDefinition&, const GraphEdge&, Packet<PlanItem>);

namespace {

// What differs between gathering for a run and for an estimate.
constexpr bool strict(const RuntimeItem*) noexcept { return true; }
// Overloading on a pointer type lets the choice be made at compile time without constructing an
// item.
constexpr bool strict(const PlanItem*) noexcept { return false; }

// Does nothing, but must exist: `gather_with` tests its mode with a plain `if`, so the call is
// compiled for runtime items as well.
void mark_uncertain(Packet<RuntimeItem>&) noexcept {}
void mark_uncertain(Packet<PlanItem>& packet) noexcept {
  for (auto& item : packet) item.exact = false;
}

}  // namespace

namespace {

// The gathering itself; `source_items(port, edge)` gives the items the edge
// (one of the port's) takes from what its source published.
template <typename Item, typename SourceItems>
NodeInputs<Item> gather_with(const graph::NodeRegistry& registry, const NodeMap& nodes, const graph::GraphNode& node,
                             const graph::NodeDefinition& definition, const IncomingPorts& ports,
                             const IncomingMap& incoming, const SourceItems& source_items, const NodeIdSet& excluded,
                             EdgePacketCounts& counts, const EdgeObserver<Item>& observer) {
  // The null pointer only selects the overload and is never dereferenced.
  constexpr bool RUN = strict(static_cast<const Item*>(nullptr));
  NodeInputs<Item> inputs;
  const std::string& type_id = definition.type_id();

  // Call this exactly once per edge, since it writes the edge's count and notifies the observer.
  // The order of steps matters: the tile selection works on what the text join returns, and the
  // count describes the final packet, not the offered one.
  const auto edge_packet = [&](const IncomingPort& port, const GraphEdge& edge) {
    Packet<Item> packet = source_items(port, edge);
    std::optional<Packet<Item>> offered;
    // The later steps consume the packet by move, so the offered items must be copied first. The
    // copy is made only for an observer, and `offered` is dereferenced under the same condition.
    if (observer) offered = packet;
    packet = scalar_prompt_packets(registry, nodes, incoming, definition, edge, std::move(packet));
    packet = selected_tile_edge_items(registry, nodes, definition, edge, std::move(packet));
    // Stored before the check for an empty packet, so an edge that delivers nothing still has an
    // entry of 0.
    counts[edge.edge_id()] = static_cast<std::int64_t>(packet.size());
    if (observer) observer(edge, *offered, packet);
    if (RUN && packet.empty() && excluded.count(edge.source()) == 0 && !node.disabled()) {
      wiring_error(std::string(UPSTREAM_UNAVAILABLE_MESSAGE), type_id);
    }
    return packet;
  };

  for (const auto& port : ports) {
    // Stays null for a port the definition does not declare; the edges of such a port are simply
    // concatenated.
    const graph::PortSchema* declared = nullptr;
    for (const auto& input : definition.inputs()) {
      if (input.name() == port.port) declared = &input;
    }
    // Which edges fill a collection slot; every handle is read once, as
    // before gathering.
    bool any_base = false;
    for (const auto& edge : port.edges) {
      if (!graph::port_slot(edge.target_port())) any_base = true;
    }

    Packet<Item> packet;
    // If every edge is slotted there is no batch to override, so the other branch joins them in
    // edge order and the slot numbers have no effect.
    if (declared != nullptr && declared->accepts_collection() && any_base) {
      // The unslotted edges go first, wherever they stand in the list, because the slots below are
      // measured against the complete batch.
      for (const auto& edge : port.edges) {
        if (graph::port_slot(edge.target_port())) continue;
        auto items = edge_packet(port, edge);
        packet.insert(packet.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      }
      for (const auto& edge : port.edges) {
        const std::string& handle = edge.target_port();
        const std::optional<std::int64_t> slot = graph::port_slot(handle);
        if (!slot) continue;
        auto items = edge_packet(port, edge);
        // Read again for each override, because an appended item makes room for the next slot.
        // After a batch of three, slots 3 and 4 both append when they come in that order, but slot
        // 4 coming first would leave a gap.
        const auto length = static_cast<std::int64_t>(packet.size());
        if (items.size() != 1 || *slot > length) {
          if (RUN && items.size() != 1) {
            wiring_error("Collection override " + handle + " must provide exactly one item", type_id);
          }
          // In a run only the gap can be the cause here, since a wrong item count was raised just
          // above. A batch of two accepts slots 0 to 2, so slot 3 is refused.
          if (RUN) wiring_error("Collection slot " + handle + " leaves a gap after the batch", type_id);
          // Reached only for an estimate, where either problem leads to appending whatever items
          // the edge delivered.
          mark_uncertain(items);
          packet.insert(packet.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        } else if (*slot == length) {
          packet.push_back(std::move(items.front()));
        } else {
          // Slots count from zero: with a batch of a, b and c, slot 1 replaces b. If two edges
          // name the same slot, the later one wins.
          packet[static_cast<std::size_t>(*slot)] = std::move(items.front());
        }
      }
    } else {
      for (const auto& edge : port.edges) {
        auto items = edge_packet(port, edge);
        packet.insert(packet.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      }
    }
    // Added even when the packet is empty, so each incoming port has an entry, in the order of
    // `ports`.
    inputs.emplace_back(port.port, std::move(packet));
  }
  return inputs;
}

}  // namespace

template <typename Item>
NodeInputs<Item> gather_node_inputs(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                    const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                    const IncomingMap& incoming, const NodeOutputs<Item>& outputs,
                                    const NodeIdSet& excluded, EdgePacketCounts& counts,
                                    const EdgeObserver<Item>& observer) {
  const auto ports = incoming.find(node.node_id());
  // A node with no entry has no incoming edges, so the result is empty and `counts` stays
  // untouched.
  if (ports == incoming.end()) return {};
  const auto by_name = [&](const IncomingPort&, const GraphEdge& edge) { return source_port_items(outputs, edge); };
  return gather_with<Item>(registry, nodes, node, definition, ports->second, incoming, by_name, excluded, counts,
                           observer);
}

template <typename Item>
NodeInputs<Item> gather_port_inputs(const graph::NodeRegistry& registry, const NodeMap& nodes,
                                    const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                    const IncomingPorts& ports, const IncomingMap& incoming,
                                    const PositionOutputs<Item>& outputs, const NodeIdSet& excluded,
                                    EdgePacketCounts& counts, const EdgeObserver<Item>& observer) {
  // The edges are the port's own, so an edge's place in them is the place
  // of its source's position.
  const auto by_position = [&](const IncomingPort& port, const GraphEdge& edge) {
    // The index comes from the edge's address, so `edge` must be a reference to an element of
    // `port.edges`, never a copy. `gather_with` therefore iterates and passes edges by reference.
    // `sources` must run parallel to `edges`.
    const std::size_t source = port.sources[static_cast<std::size_t>(&edge - port.edges.data())];
    // A position beyond the published outputs is passed on as a null pointer instead of being read
    // out of bounds.
    return edge_items(source < outputs.size() ? &outputs[source] : nullptr, edge);
  };
  return gather_with<Item>(registry, nodes, node, definition, ports, incoming, by_position, excluded, counts, observer);
}

// A change to either gather template's signature must be repeated in these instantiations, for
// both item types.
template NodeInputs<RuntimeItem> gather_node_inputs(const graph::NodeRegistry&, const NodeMap&, const graph::GraphNode&,
                                                    const graph::NodeDefinition&, const IncomingMap&,
                                                    const NodeOutputs<RuntimeItem>&, const NodeIdSet&,
                                                    EdgePacketCounts&, const EdgeObserver<RuntimeItem>&);
template NodeInputs<PlanItem> gather_node_inputs(const graph::NodeRegistry&, const NodeMap&, const graph::GraphNode&,
                                                 const graph::NodeDefinition&, const IncomingMap&,
                                                 const NodeOutputs<PlanItem>&, const NodeIdSet&, EdgePacketCounts&,
                                                 const EdgeObserver<PlanItem>&);
template NodeInputs<RuntimeItem> gather_port_inputs(const graph::NodeRegistry&, const NodeMap&, const graph::GraphNode&,
                                                    const graph::NodeDefinition&, const IncomingPorts&,
                                                    const IncomingMap&, const PositionOutputs<RuntimeItem>&,
                                                    const NodeIdSet&, EdgePacketCounts&,
                                                    const EdgeObserver<RuntimeItem>&);
template NodeInputs<PlanItem> gather_port_inputs(const graph::NodeRegistry&, const NodeMap&, const graph::GraphNode&,
                                                 const graph::NodeDefinition&, const IncomingPorts&, const IncomingMap&,
                                                 const PositionOutputs<PlanItem>&, const NodeIdSet&, EdgePacketCounts&,
                                                 const EdgeObserver<PlanItem>&);

// Expects `counts` to be filled already by gathering this node. An edge "e1" that delivered two
// items gives "connected:e1:0" and "connected:e1:1"; the number is the place within that edge's
// packet, not within the merged port.
graph::GraphNode with_connected_item_keys(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                                          const IncomingPorts& ports, const EdgePacketCounts& counts) {
  if (!definition.fields().collects_media_batch) return node;
  const auto keys_for = [&](std::string_view port_name) {
    core::List keys;
    for (const auto& port : ports) {
      if (port.port != port_name) continue;
      for (const auto& edge : port.edges) {
        const auto count = counts.find(edge.edge_id());
        // An edge without a recorded count is taken as having delivered nothing and yields no
        // keys.
        const std::int64_t delivered = count == counts.end() ? 0 : count->second;
        for (std::int64_t i = 0; i < delivered; ++i) {
          keys.emplace_back("connected:" + edge.edge_id() + ":" + std::to_string(i));
        }
      }
    }
    return Value(std::move(keys));
  };
  core::Mapping params;
  for (const auto& [name, value] : node.params()) params.set(name, value);
  // Set after the stored parameters are copied, so the keys of this run take precedence over
  // values saved under the same names. Both are set even when no edge feeds the port, as empty
  // lists.
  params.set("connected_image_keys", keys_for("image"));
  params.set("connected_video_keys", keys_for("video"));
  core::FrozenDict frozen(params);
  // The caller's node stays unchanged; the new parameters exist only in the returned copy.
  return node.replaced([&](graph::GraphNode::Fields& fields) { fields.params = frozen; });
}

}  // namespace tessary::executor
