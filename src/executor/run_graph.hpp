// run_graph.hpp — accepting a graph for a run, its budget ceiling, its run
// order and the maps the executor walks it with.
//
// Before anything runs or is priced, a graph is accepted (parsed when it
// arrives as JSON, then validated: an invalid graph raises
// `GraphValidationError` and nothing runs), its budget ceiling is resolved
// (the caller's, else the graph's "budget_ceiling" or "budget_ceiling_usd"
// setting, else the executor's default) and its run order is decided:
// without a target every node except the manual-only ones and everything
// downstream of them; with a target exactly the target and its ancestors.
// Both orders keep the registry's deterministic topological order.
//
// Validation already finds that order, so an accepted graph carries it
// (`AcceptedGraph`) and the run order is cut from it: a run or an estimate
// validates its graph once and never orders it a second time.
//
// The incoming map lists, for every node, its logical input ports in the
// order their first edge appears in the graph, each with its edges sorted by
// target slot (none counts as 0) and then edge id.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/text_table.hpp"
#include "core/value.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"

namespace tessary::executor {

// Hashes names (node ids, edge ids) for the run's lookup tables, which are
// asked by `std::string_view` as well as by `std::string`.
using NameHash = core::TextHash;
// A lookup table by name; nothing walks it in order.
template <typename Value>
using NameTable = core::TextTable<Value>;

// Node id -> node.
using NodeMap = NameTable<graph::GraphNode>;
// A set of node ids; nothing walks it in order.
using NodeIdSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Node id -> the node's position in its graph's node list: the dense number
// a run keeps its per-node tables under, so that its walk looks nodes up by
// position rather than by name.
using NodeIndex = NameTable<std::size_t>;
// The position of a node that is not in the graph.
inline constexpr std::size_t NO_NODE = static_cast<std::size_t>(-1);

// One logical input port of a node with its incoming edges in order, and
// the position of each edge's source node (`NO_NODE` for a source that is
// not in the graph).
struct IncomingPort {
  std::string port;
  std::vector<graph::GraphEdge> edges;
  std::vector<std::size_t> sources;
};
// One node's incoming ports in order.
using IncomingPorts = std::vector<IncomingPort>;
// Node id -> its incoming ports; every node of the graph has an entry.
using IncomingMap = NameTable<IncomingPorts>;

// Edge id -> number of items the edge delivered in the current run.
using EdgePacketCounts = NameTable<std::int64_t>;

// The number check of the ceilings: a decimal from an integer (exactly), a
// float (through its shortest text, so 0.1 is exactly 0.1) or a numeric text.
// TypeError "{name} must be numeric" for booleans and anything unreadable;
// ValueError "{name} must be finite" for NaN and infinities.
core::Decimal checked_decimal(const core::Value& value, std::string_view name);

// The executor's default ceiling: the number check under "Default budget
// ceiling", then ValueError "Default budget ceiling cannot be negative".
core::Decimal default_budget_ceiling(const core::Value& value);

// A graph the registry validated, with the order its validation found: every
// node of the graph in the registry's deterministic topological order. The
// executor trusts an accepted graph and does not validate it again, so one
// is only made by `accept_graph` (or from the validation of that very graph,
// `accept_validated`) and handed on unchanged: an edited graph is accepted
// afresh.
struct AcceptedGraph {
  graph::GraphPayload graph;
  std::vector<std::string> order;
  // The registry that validated it; an executor runs only graphs its own
  // registry accepted.
  const graph::NodeRegistry* registry = nullptr;
};

// A graph ready to run: JSON is parsed as a saved graph; the registry
// validates it and an invalid graph raises GraphValidationError.
AcceptedGraph accept_graph(const graph::NodeRegistry& registry, const graph::GraphPayload& graph);
AcceptedGraph accept_graph(const graph::NodeRegistry& registry, const core::Json& graph);
// The graph accepted on the strength of `validation`, which must be this
// registry's validation of this graph; GraphValidationError when it found the
// graph invalid.
AcceptedGraph accept_validated(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                               graph::ValidationResult validation);

// The run's ceiling: `supplied` when given, else the graph setting
// "budget_ceiling", else "budget_ceiling_usd", else `fallback`; checked as
// "Graph budget ceiling" (a setting that is present but null fails) and
// refused when negative ("Graph budget ceiling cannot be negative").
core::Decimal budget_ceiling(const graph::GraphPayload& graph, const std::optional<core::Value>& supplied,
                             const core::Decimal& fallback);

// The run order, see the header comment, kept in the accepted order (the
// graph is not validated again). KeyError "Preview node does not exist" for
// a target that is not a node of the graph.
std::vector<std::string> run_order(const graph::NodeRegistry& registry, const AcceptedGraph& accepted,
                                   const std::optional<std::string>& target = std::nullopt);

NodeMap node_map(const graph::GraphPayload& graph);
NodeIndex node_index(const graph::GraphPayload& graph);
IncomingMap incoming_map(const graph::GraphPayload& graph);
// The same with the graph's own `node_index`.
IncomingMap incoming_map(const graph::GraphPayload& graph, const NodeIndex& index);

}  // namespace tessary::executor
