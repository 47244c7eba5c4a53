/*
 * Turns the packets waiting on a node's input ports into rows, one per invocation, and words the
 * outcome of a node that ran, was skipped or is disabled. select_rows picks the mode from the
 * definition and passes one RowSelection on to be filled, either by mapping over items or by
 * reducing to a single row. Both ways walk the effective ports, so row entries come out in port
 * order. Shape faults pass through one helper, which throws for exact items and only marks the
 * selection for planned ones. The functions keep no state between calls.
 */
#include "executor/item_rows.hpp"

#include <algorithm>
#include <set>

#include "core/assert.hpp"
#include "executor/executor_errors.hpp"

namespace tessary::executor {

using graph::PortSchema;
using graph::PortType;

namespace {

[[noreturn]] void shape_error(const std::string& message, const graph::NodeDefinition& definition) {
  throw ExecutionShapeError(message, ExecutionShapeError::DEFAULT_VALIDATION_CATEGORY, definition.type_id());
}

constexpr const char* SINGLE_VALUE = "Value inputs must contain exactly one item";

}  // namespace

// ports_ starts out pointing at this object's own list and is moved to the definition's list when
// nothing can add ports. Because it may point into the object itself, a member-wise copy would
// refer to the source's list, which is why copying is deleted in the class.
InputPorts::InputPorts(const graph::NodeDefinition& definition, const graph::GraphNode& node) : ports_(&own_) {
  if (definition.storyboard_inputs() == graph::StoryboardInputs::NONE && node.exposed_params().empty()) {
    ports_ = &definition.inputs();
  } else {
    own_ = graph::node_input_ports(definition, node);
  }
}

// collect_many is tested first, so an Image port that collects is not mapped. An Image port maps
// even when it is not declared as a list: three images on a plain Image port give three rows.
bool maps_collection(const PortSchema& port) noexcept {
  if (port.collect_many()) return false;
  return port.many() || port.map_many() || port.port_type() == PortType::IMAGE;
}

bool allows_empty_prompt_generation(const graph::NodeDefinition& definition,
                                    const std::vector<PortSchema>& effective_ports) {
  if (!definition.generative()) return false;
  const bool makes_media = std::any_of(definition.outputs().begin(), definition.outputs().end(), [](const auto& p) {
    return p.port_type() == PortType::IMAGE || p.port_type() == PortType::VIDEO;
  });
  if (!makes_media) return false;
  const bool has_prompt = std::any_of(effective_ports.begin(), effective_ports.end(), [](const PortSchema& p) {
    return p.name() == "prompt" && p.port_type() == PortType::TEXT;
  });
  const bool any_required =
      std::any_of(effective_ports.begin(), effective_ports.end(), [](const PortSchema& p) { return p.required(); });
  // The required test covers the whole effective list, so a required prompt, or a required port
  // added by an exposed parameter, rules out the empty run just as a declared input does.
  return has_prompt && !any_required;
}

// Checks nothing itself: each packet of a non-collecting port must hold an item, and a mapped
// packet longer than one must reach row_count. With row_count 2, a collecting port holding x, y,
// z, a text port holding t and a mapped port holding a, b, the rows are (xyz, t, a) and (xyz, t,
// b).
template <typename Item>
std::vector<Row<Item>> assemble_rows(const ConnectedPorts<Item>& connected, std::size_t row_count) {
  std::vector<Row<Item>> rows;
  rows.reserve(row_count);
  for (std::size_t index = 0; index < row_count; ++index) {
    Row<Item> row;
    row.reserve(connected.size());
    for (const auto& [port, packet] : connected) {
      if (port->collect_many()) {
        row.push_back(RowEntry<Item>{port->name(), *packet});
      } else if (packet->size() == 1) {
        row.push_back(RowEntry<Item>{port->name(), packet->front()});
      } else if (maps_collection(*port)) {
        row.push_back(RowEntry<Item>{port->name(), (*packet)[index]});
      } else {
        // Reached by a port that neither collects nor maps and carries several items, for example
        // a single-valued port in an estimate whose shape is still open.
        row.push_back(RowEntry<Item>{port->name(), packet->front()});
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// A runtime item counts as exact without a look, so in a run shape_problem throws at the first
// fault.
bool item_exact(const RuntimeItem&) noexcept { return true; }
bool item_exact(const PlanItem& item) noexcept { return item.exact; }

// Looks at the whole input set, not just the port at fault, so one inexact item anywhere turns
// shape errors into a mark. Inputs without items count as exact.
template <typename Item>
bool inputs_exact(const NodeInputs<Item>& inputs) noexcept {
  for (const auto& [port, packet] : inputs) {
    for (const auto& item : packet) {
      if (!item_exact(item)) return false;
    }
  }
  return true;
}

// Raises the shape error when the inputs are exact, else marks the
// selection not exact.
template <typename Item>
void shape_problem(const char* message, const graph::NodeDefinition& definition, bool exact_inputs,
                   RowSelection<Item>& selection) {
  if (exact_inputs) shape_error(message, definition);
  selection.exact = false;
}

template <typename Item>
void mapped_rows(const graph::NodeDefinition& definition, const graph::GraphNode& node, const NodeInputs<Item>& inputs,
                 RowSelection<Item>& selection) {
  const InputPorts ports(definition, node);
  ConnectedPorts<Item> connected;
  for (const auto& port : ports) {
    if (const Packet<Item>* packet = find_packet(inputs, port.name())) connected.emplace_back(&port, packet);
  }
  for (const auto& [port, packet] : connected) {
    // Any empty packet, even on a collecting or optional port, ends here with no rows and the
    // selection still exact. It comes before the shape checks, so an empty list beside mismatched
    // ones raises nothing, and it lets assemble_rows call front().
    if (packet->empty()) return;
  }
  const bool exact_inputs = inputs_exact(inputs);

  std::size_t row_count = 0;
  bool any_mapped = false;
  // Distinct lengths above 1, in ascending order. Lengths 3, 3 and 1 leave just {3} and pass with
  // three rows; lengths 2 and 5 leave {2, 5} and are a mismatch.
  std::set<std::size_t> long_lengths;
  for (const auto& [port, packet] : connected) {
    if (!maps_collection(*port)) continue;
    any_mapped = true;
    row_count = std::max(row_count, packet->size());
    if (packet->size() > 1) long_lengths.insert(packet->size());
  }
  if (long_lengths.size() > 1) {
    shape_problem("List input lengths must match", definition, exact_inputs, selection);
    // Only inexact inputs get this far. row_count holds the longest length, so it is lowered to
    // the shortest one above 1; with lengths 2 and 5, keeping 5 would index past the shorter
    // packet.
    row_count = *long_lengths.begin();
  }
  // With no mapped port there is no length to follow: whatever is connected goes into a single
  // row, and with nothing connected the node runs once only if its definition allows it.
  if (!any_mapped) {
    const bool runs_alone =
        definition.fields().runs_unconnected || allows_empty_prompt_generation(definition, ports.get());
    row_count = !connected.empty() || runs_alone ? 1 : 0;
  }
  // Comes after the length check, so inputs with both faults report the mismatched lengths.
  for (const auto& [port, packet] : connected) {
    if (!port->accepts_many() && !maps_collection(*port) && packet->size() != 1) {
      shape_problem(SINGLE_VALUE, definition, exact_inputs, selection);
    }
  }
  selection.rows = assemble_rows(connected, row_count);
}

// Fills one row across the effective ports. A port without a packet is passed over, required or
// not; only a packet that is present and empty on a required port gives up the row. Leaving early
// keeps selection.rows empty, which means no invocation, whereas a row without entries is still
// pushed and counts as one.
template <typename Item>
void reduced_row(const graph::NodeDefinition& definition, const graph::GraphNode& node, const NodeInputs<Item>& inputs,
                 RowSelection<Item>& selection) {
  const bool exact_inputs = inputs_exact(inputs);
  Row<Item> row;
  for (const auto& port : InputPorts(definition, node)) {
    const Packet<Item>* packet = find_packet(inputs, port.name());
    if (packet == nullptr) continue;
    if (packet->empty()) {
      if (port.required()) return;
      continue;
    }
    // A port that accepts many takes several items as one list: forwarding
    // only the first would drop the others unseen, so the handler receives
    // them all and decides (a Storyboard shot refuses a second image).
    if (port.many() || (packet->size() > 1 && port.accepts_many())) {
      row.push_back(RowEntry<Item>{port.name(), *packet});
      continue;
    }
    // The packet cannot be empty here, so this means several items on a port that takes one.
    if (packet->size() != 1) {
      shape_problem(SINGLE_VALUE, definition, exact_inputs, selection);
      continue;
    }
    row.push_back(RowEntry<Item>{port.name(), packet->front()});
  }
  selection.rows.push_back(std::move(row));
}

}  // namespace

template <typename Item>
RowSelection<Item> select_rows(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                               const NodeInputs<Item>& inputs) {
  RowSelection<Item> selection;
  // Only a node without declared inputs can be a source by having nothing
  // connected (its exposed parameters may still be).
  bool connected = false;
  if (definition.inputs().empty()) {
    for (const auto& port : InputPorts(definition, node)) {
      if (find_packet(inputs, port.name()) != nullptr) connected = true;
    }
  }
  // Tested before the behavior switch, so a replaying node gets its single empty row even when
  // packets are connected; they are not looked at.
  if (uses_embedded_text_replay(definition, node) || (definition.inputs().empty() && !connected)) {
    selection.mode = RowMode::source;
    selection.rows.emplace_back();
    return selection;
  }
  switch (definition.behavior()) {
    case graph::Behavior::MAP:
    case graph::Behavior::EXPAND:
      selection.mode = definition.behavior() == graph::Behavior::MAP ? RowMode::map : RowMode::expand;
      mapped_rows(definition, node, inputs, selection);
      break;
    case graph::Behavior::REDUCE:
      selection.mode = RowMode::reduce;
      reduced_row(definition, node, inputs, selection);
      break;
  }
  return selection;
}

// The template bodies live in this source file, so other translation units can link only against
// the item types instantiated here. Another item type needs its own lines.
template std::vector<Row<RuntimeItem>> assemble_rows(const ConnectedPorts<RuntimeItem>&, std::size_t);
template std::vector<Row<PlanItem>> assemble_rows(const ConnectedPorts<PlanItem>&, std::size_t);
template RowSelection<RuntimeItem> select_rows(const graph::NodeDefinition&, const graph::GraphNode&,
                                               const NodeInputs<RuntimeItem>&);
template RowSelection<PlanItem> select_rows(const graph::NodeDefinition&, const graph::GraphNode&,
                                            const NodeInputs<PlanItem>&);

std::string_view row_mode_text(RowMode mode) noexcept {
  switch (mode) {
    case RowMode::source: return "source";
    case RowMode::map: return "map";
    case RowMode::expand: return "expand";
    case RowMode::reduce: return "reduce";
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return "map";
}

NodeStatus node_status(const ItemTally& tally) noexcept {
  TESSARY_ASSERT(tally.items >= 0 && tally.cached >= 0 && tally.cached <= tally.items,
                 "a node caches at most the items it has");
  // Has to come first: with zero items, cached equals items and the node would otherwise be
  // reported as cached.
  if (tally.items == 0) return NodeStatus::skipped;
  if (tally.failures > 0 && tally.has_output_values) return NodeStatus::partial;
  if (tally.failures > 0) return NodeStatus::failed;
  // Failures were ruled out above, so 5 of 5 items from the cache gives cached and 4 of 5 gives
  // done.
  if (tally.cached == tally.items) return NodeStatus::cached;
  return NodeStatus::done;
}

// An exception from the lookup or from copying the label falls back to the id, so that a message
// can still be built.
std::string type_label(const graph::NodeRegistry& registry, std::string_view type_id) noexcept {
  try {
    if (const graph::NodeDefinition* definition = registry.find(type_id)) return definition->label();
    return std::string(type_id);
  } catch (...) {
    return std::string(type_id);
  }
}

// Nothing marks an input as taken, so two outputs may share one. With Image inputs a and b and
// Image outputs b and c, b takes b by name and c falls back to a, the first of its type.
std::vector<std::pair<std::string, std::optional<std::string>>> passthrough_map(
    const graph::NodeDefinition& definition) {
  std::vector<std::pair<std::string, std::optional<std::string>>> map;
  for (const auto& output : definition.outputs()) {
    const auto& inputs = definition.inputs();
    auto chosen = std::find_if(inputs.begin(), inputs.end(), [&](const PortSchema& input) {
      return input.name() == output.name() && input.port_type() == output.port_type();
    });
    if (chosen == inputs.end()) {
      chosen = std::find_if(inputs.begin(), inputs.end(),
                            [&](const PortSchema& input) { return input.port_type() == output.port_type(); });
    }
    map.emplace_back(output.name(), chosen == inputs.end() ? std::nullopt : std::optional(chosen->name()));
  }
  return map;
}

namespace {

// `first_items(port)` gives the items of the port's first edge.
template <typename FirstItems>
SkipReason skip_reason_with(const graph::NodeRegistry& registry, std::string_view node_id, const IncomingMap& incoming,
                            const FirstItems& first_items, const std::vector<NodeExecutionResult>& results,
                            const NodeIdSet& disabled, const NodeIdSet& excluded, const UnavailableNodes& unavailable) {
  const auto ports = incoming.find(node_id);
  if (ports != incoming.end()) {
    for (const auto& port : ports->second) {
      if (port.edges.empty()) continue;
      const graph::GraphEdge& edge = port.edges.front();
      if (!first_items(port).empty()) continue;
      const std::string& source = edge.source();
      const bool is_disabled = disabled.count(source) != 0;
      // An empty port whose source is neither disabled nor excluded is passed over, so a later
      // port can still supply the cause.
      if (!is_disabled && excluded.count(source) == 0) continue;
      // The source's latest result names its type; looked for from the end,
      // where a node's sources usually are, so a long chain of skipped
      // nodes does not scan every result for each of them.
      std::string label = source;
      const auto latest = std::find_if(results.rbegin(), results.rend(),
                                       [&](const NodeExecutionResult& result) { return result.node_id == source; });
      // Without a result for the source the label stays its node id, and the text reads "upstream
      // n1 (n1)".
      if (latest != results.rend()) label = type_label(registry, latest->node_type);
      std::string cause = is_disabled ? "is disabled" : "was unchecked for this run";
      // Being disabled wins over being unavailable, so the stored sentence is used only for a
      // source that is excluded but not disabled.
      if (const auto why = unavailable.find(source); !is_disabled && why != unavailable.end()) {
        cause = "could not run: " + why->second;
      }
      return {source, "Skipped: upstream " + label + " (" + source + ") " + cause};
    }
  }
  return {std::nullopt, "Skipped: no upstream input was available"};
}

}  // namespace

SkipReason skip_reason(const graph::NodeRegistry& registry, std::string_view node_id, const IncomingMap& incoming,
                       const NodeOutputs<RuntimeItem>& outputs, const std::vector<NodeExecutionResult>& results,
                       const NodeIdSet& disabled, const NodeIdSet& excluded, const UnavailableNodes& unavailable) {
  // Taking the front edge needs no check here, because skip_reason_with passes over ports without
  // edges before it calls this.
  const auto by_name = [&](const IncomingPort& port) { return source_port_items(outputs, port.edges.front()); };
  return skip_reason_with(registry, node_id, incoming, by_name, results, disabled, excluded, unavailable);
}

SkipReason skip_reason(const graph::NodeRegistry& registry, std::string_view node_id, const IncomingMap& incoming,
                       const PositionOutputs<RuntimeItem>& outputs, const std::vector<NodeExecutionResult>& results,
                       const NodeIdSet& disabled, const NodeIdSet& excluded, const UnavailableNodes& unavailable) {
  const auto by_position = [&](const IncomingPort& port) {
    const std::size_t source = port.sources.front();
    // A source position past the end of outputs is handed on as a null pointer instead of being
    // indexed.
    return edge_items(source < outputs.size() ? &outputs[source] : nullptr, port.edges.front());
  };
  return skip_reason_with(registry, node_id, incoming, by_position, results, disabled, excluded, unavailable);
}

}  // namespace tessary::executor
