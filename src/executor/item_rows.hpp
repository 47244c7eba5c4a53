// item_rows.hpp — how a node's input items become invocations, and how a
// node's outcome is named.
//
// A node does not run once per run: it runs once per *row*. A row maps each
// connected input port to one item, or, for a port that collects, to the
// whole packet. Map and expand nodes get one row per item of their mapped
// ports; reduce nodes get at most one selection (`select_rows`). A
// prompt-optional image or video generator with nothing connected still runs
// once (`allows_empty_prompt_generation`).
//
// The same rules serve a run (runtime items) and an estimate (plan items), so
// an estimate predicts exactly the invocations a run would make; the managed
// batch planner re-derives rows through them and refuses a plan whose rows
// differ. Shape errors are `ExecutionShapeError`s whose operation is the
// consuming node's type id; they are raised before any handler runs.
//
// Also here: the status rule of a node, the passthrough of a disabled node,
// the skip reason of a node that produced nothing, and the type label used in
// messages.
//
// Pure functions over their arguments; rows are values. Any thread may call
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "executor/execution_records.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"
#include "graph/node_schema.hpp"

namespace tessary::executor {

// Logical input port name -> packet, for the ports with at least one incoming
// edge, in the order of the node's incoming map.
template <typename Item>
using NodeInputs = std::vector<std::pair<std::string, Packet<Item>>>;

template <typename Item>
const Packet<Item>* find_packet(const NodeInputs<Item>& inputs, std::string_view port) noexcept {
  for (const auto& [name, packet] : inputs) {
    if (name == port) return &packet;
  }
  return nullptr;
}

// One port of a row: a single item, or the whole packet of a collecting port.
template <typename Item>
struct RowEntry {
  std::string port;
  std::variant<Item, Packet<Item>> value;

  bool is_packet() const noexcept { return value.index() == 1; }
  const Item& item() const { return std::get<0>(value); }
  const Packet<Item>& packet() const { return std::get<1>(value); }
  bool operator==(const RowEntry&) const = default;
};

// One invocation's selection of input items, in effective-port order.
template <typename Item>
using Row = std::vector<RowEntry<Item>>;

template <typename Item>
const RowEntry<Item>* find_entry(const Row<Item>& row, std::string_view port) noexcept {
  for (const auto& entry : row) {
    if (entry.port == port) return &entry;
  }
  return nullptr;
}

// The node's effective input ports (`graph::node_input_ports`), copied
// only when they are more than its declared inputs. Refers to the
// definition, which must outlive it.
class InputPorts {
 public:
  InputPorts(const graph::NodeDefinition& definition, const graph::GraphNode& node);
  InputPorts(const InputPorts&) = delete;
  InputPorts& operator=(const InputPorts&) = delete;

  const std::vector<graph::PortSchema>& get() const noexcept { return *ports_; }
  auto begin() const noexcept { return ports_->begin(); }
  auto end() const noexcept { return ports_->end(); }

 private:
  std::vector<graph::PortSchema> own_;
  const std::vector<graph::PortSchema>* ports_;
};

// How a node's rows come about in a run or an estimate; its text
// (`row_mode_text`) is what the managed batch planner's trace is told.
enum class RowMode {
  source,  // "source": nothing connected (or a replayed text agent): one empty row
  map,     // "map": one row per item of the mapped ports, one output each
  expand,  // "expand": rows as for map; each may produce several items
  reduce,  // "reduce": at most one row holding whole packets
};
std::string_view row_mode_text(RowMode mode) noexcept;

// A port that does not collect and is list-shaped, declared `map_many`, or of
// type Image.
bool maps_collection(const graph::PortSchema& port) noexcept;

// A generative node with an Image or Video output, a Text port named "prompt"
// among its effective input ports and no required effective input.
bool allows_empty_prompt_generation(const graph::NodeDefinition& definition,
                                    const std::vector<graph::PortSchema>& effective_ports);

// The connected input ports of a node with their packets, in port order.
template <typename Item>
using ConnectedPorts = std::vector<std::pair<const graph::PortSchema*, const Packet<Item>*>>;

// `row_count` rows over checked packets: a collecting port gets its whole
// packet, a one-item packet its item in every row, a mapped port its item at
// the row index, any other port its first item.
template <typename Item>
std::vector<Row<Item>> assemble_rows(const ConnectedPorts<Item>& connected, std::size_t row_count);

// A node's rows and how they came about.
template <typename Item>
struct RowSelection {
  RowMode mode = RowMode::map;
  std::vector<Row<Item>> rows;
  // False when planned items that are not all exact had a shape only the run
  // can settle (see `select_rows`); a run's selection is always exact.
  bool exact = true;
};

// The rows of a node, one rule for runs and estimates alike:
// - source: nothing connected to a node without inputs, or a text agent
//   replaying its answer: one empty row;
// - map and expand: one row per item of the mapped ports, none when any
//   connected port is empty; ExecutionShapeError "List input lengths must
//   match" when mapped ports carry different lengths above 1, then "Value
//   inputs must contain exactly one item" for a single-valued port with other
//   than one item;
// - reduce: one row holding whole packets, none when a required port is
//   empty: a list-shaped port gets its packet, as does a port that accepts
//   many and carries several items (never only the first of them), any other
//   port its one item; ExecutionShapeError "Value inputs must contain exactly
//   one item" for such a port with other than one item.
// A shape error is raised only when every input item is exact (always, in a
// run). Otherwise the selection is marked not exact instead: mismatched
// lengths give as many rows as the shortest list above 1, and a reduce row
// leaves the ill-shaped port out.
template <typename Item>
RowSelection<Item> select_rows(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                               const NodeInputs<Item>& inputs);

// What a node's items came to in a run.
struct ItemTally {
  std::int64_t items = 0;   // rows the node had
  std::int64_t cached = 0;  // of them, served from the node cache
  std::size_t failures = 0;
  bool has_output_values = false;  // some output port received a value
};

// The first that holds: skipped (no items), partial (failures and some
// output), failed (failures), cached (every item from the cache), done.
NodeStatus node_status(const ItemTally& tally) noexcept;

// The label of a node type, or the id itself when the registry has none.
std::string type_label(const graph::NodeRegistry& registry, std::string_view type_id) noexcept;

// For each declared output port in order, the declared input it passes
// through when the node is disabled: the first input of the same name and
// type, else the first of the same type, else none.
std::vector<std::pair<std::string, std::optional<std::string>>> passthrough_map(
    const graph::NodeDefinition& definition);

struct SkipReason {
  std::optional<std::string> blocked_by;  // the node that caused it
  std::string message;
  bool operator==(const SkipReason&) const = default;
};

// Why a skipped node produced nothing: the first incoming port whose first
// edge carries no items and whose source is disabled ("Skipped: upstream {L}
// ({S}) is disabled"), unavailable here ("... could not run: {why}", the
// sentence `unavailable` holds for it) or unchecked for this run ("... was
// unchecked for this run"); otherwise no cause and "Skipped: no upstream
// input was available". `results` are the node results so far, whose node
// types name the sources.
SkipReason skip_reason(const graph::NodeRegistry& registry, std::string_view node_id, const IncomingMap& incoming,
                       const NodeOutputs<RuntimeItem>& outputs, const std::vector<NodeExecutionResult>& results,
                       const NodeIdSet& disabled, const NodeIdSet& excluded, const UnavailableNodes& unavailable = {});
// The same with the outputs kept by node position (`gather_port_inputs`).
SkipReason skip_reason(const graph::NodeRegistry& registry, std::string_view node_id, const IncomingMap& incoming,
                       const PositionOutputs<RuntimeItem>& outputs, const std::vector<NodeExecutionResult>& results,
                       const NodeIdSet& disabled, const NodeIdSet& excluded, const UnavailableNodes& unavailable = {});

}  // namespace tessary::executor
