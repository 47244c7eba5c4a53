/*
 * Turns a graph into what the executor needs before a run: an accepted graph, a spending ceiling,
 * the ids to run and the tables of nodes and inputs. Acceptance comes first, because run_order()
 * never sorts; it filters the order that validation left in the AcceptedGraph. The lookup builders
 * read just the graph payload, and incoming_map() uses the positions from node_index() to tie each
 * edge to its source. No state outlives a call.
 */
#include "executor/run_graph.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "graph/name_rules.hpp"

namespace tessary::executor {

using core::Decimal;
using core::Value;

// Both ceilings come through here, so `name` is what tells the user which one was wrong. Kinds
// without a case, null among them, leave the switch and reach the final throw.
Decimal checked_decimal(const Value& value, std::string_view name) {
  const std::string label(name);
  try {
    switch (value.kind()) {
      case Value::Kind::Int: return Decimal(value.as_int());
      case Value::Kind::Float: return Decimal::from_double(value.as_float());
      case Value::Kind::Text: return Decimal::parse(value.as_text());
      default: break;
    }
  } catch (const core::NonFiniteDecimalError&) {
    // Caught ahead of ValueError so that a non-finite number keeps its own message instead of
    // being reported as not numeric.
    throw ValueError(label + " must be finite");
  } catch (const ValueError&) {
    throw TypeError(label + " must be numeric");
  }
  throw TypeError(label + " must be numeric");
}

Decimal default_budget_ceiling(const Value& value) {
  Decimal ceiling = checked_decimal(value, "Default budget ceiling");
  // Zero passes: a ceiling of 0 is a valid setting, just not one below it.
  if (ceiling.sign() < 0) throw ValueError("Default budget ceiling cannot be negative");
  return ceiling;
}

AcceptedGraph accept_graph(const graph::NodeRegistry& registry, const graph::GraphPayload& graph) {
  return accept_validated(registry, graph, registry.validate_graph(graph));
}

AcceptedGraph accept_validated(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                               graph::ValidationResult validation) {
  // The validation result moves into the exception, so whoever catches it has the full findings.
  if (!validation.valid()) throw graph::GraphValidationError(std::move(validation));
  TESSARY_ASSERT(validation.order().size() == graph.nodes().size(), "a valid graph orders every one of its nodes");
  // The registry is kept by address, so it has to outlive the accepted graph.
  return AcceptedGraph{.graph = graph, .order = validation.order(), .registry = &registry};
}

AcceptedGraph accept_graph(const graph::NodeRegistry& registry, const core::Json& graph) {
  return accept_graph(registry, graph::GraphPayload::from_payload(graph));
}

Decimal budget_ceiling(const graph::GraphPayload& graph, const std::optional<Value>& supplied,
                       const Decimal& fallback) {
  // A supplied null counts as not supplied and falls through to the settings, while a null setting
  // goes to checked_decimal() and raises. The fallback skips that check but still has to pass the
  // sign test below.
  Decimal ceiling = fallback;
  if (supplied && !supplied->is_null()) {
    ceiling = checked_decimal(*supplied, "Graph budget ceiling");
  } else if (const Value* setting = graph.settings().find("budget_ceiling")) {
    ceiling = checked_decimal(*setting, "Graph budget ceiling");
  } else if (const Value* legacy = graph.settings().find("budget_ceiling_usd")) {
    ceiling = checked_decimal(*legacy, "Graph budget ceiling");
  }
  if (ceiling.sign() < 0) throw ValueError("Graph budget ceiling cannot be negative");
  return ceiling;
}

namespace {

// Every node reachable from `starts` along edges, in the direction `next`
// gives (sources to targets, or targets to sources), starts included.
std::unordered_set<std::string> reachable(const std::vector<std::string>& starts,
                                          const std::unordered_multimap<std::string, std::string>& next) {
  std::unordered_set<std::string> seen(starts.begin(), starts.end());
  std::deque<std::string> queue(starts.begin(), starts.end());
  while (!queue.empty()) {
    const std::string current = std::move(queue.front());
    queue.pop_front();
    const auto [first, last] = next.equal_range(current);
    for (auto it = first; it != last; ++it) {
      // An id is queued only when it is new to `seen`, so a node reached by two paths is expanded
      // once and a cycle would still end.
      if (seen.insert(it->second).second) queue.push_back(it->second);
    }
  }
  return seen;
}

}  // namespace

std::vector<std::string> run_order(const graph::NodeRegistry& registry, const AcceptedGraph& accepted,
                                   const std::optional<std::string>& target) {
  const graph::GraphPayload& graph = accepted.graph;
  std::vector<std::string> order = accepted.order;
  // The edges as a table from one end to the other, made only when the
  // order is cut (most runs have no target and no manual-only node).
  const auto edges_by = [&graph](bool from_source) {
    std::unordered_multimap<std::string, std::string> next;
    next.reserve(graph.edges().size());
    for (const auto& edge : graph.edges()) {
      if (from_source) {
        next.emplace(edge.source(), edge.target());
      } else {
        next.emplace(edge.target(), edge.source());
      }
    }
    return next;
  };
  // Moves the ids out of `order`, which leaves it unusable afterwards; each path through the
  // function calls this at most once, as its last step.
  const auto keep_only = [&order](const auto& keep) {
    std::vector<std::string> kept;
    for (auto& id : order) {
      if (keep(id)) kept.push_back(std::move(id));
    }
    return kept;
  };

  if (!target) {
    std::vector<std::string> manual;
    for (const auto& node : graph.nodes()) {
      const graph::NodeDefinition* definition = registry.find(node.type_id());
      // A node whose type the registry does not know is treated as not manual-only.
      if (definition != nullptr && definition->manual_only()) manual.push_back(node.node_id());
    }
    if (manual.empty()) return order;
    // With edges A to B to C, a separate D, and B manual-only, the blocked set is B and C, and the
    // run order is A and D.
    const auto blocked = reachable(manual, edges_by(true));
    return keep_only([&](const std::string& id) { return blocked.count(id) == 0; });
  }

  const bool known = std::any_of(graph.nodes().begin(), graph.nodes().end(),
                                 [&](const graph::GraphNode& node) { return node.node_id() == *target; });
  // Has to be tested separately: reachable() includes its starts, so an unknown target would
  // otherwise just produce an empty order.
  if (!known) throw KeyError("Preview node does not exist");
  // Walks the edges backwards. For A to B to C with target B this keeps A and B. Manual-only nodes
  // are not filtered here, so a target may be one or depend on one.
  const auto wanted = reachable({*target}, edges_by(false));
  return keep_only([&](const std::string& id) { return wanted.count(id) != 0; });
}

NodeMap node_map(const graph::GraphPayload& graph) {
  NodeMap nodes;
  // Saved graphs usually list their nodes in id order: the hint makes that
  // case linear.
  for (const auto& node : graph.nodes()) nodes.emplace_hint(nodes.end(), node.node_id(), node);
  return nodes;
}

NodeIndex node_index(const graph::GraphPayload& graph) {
  NodeIndex index;
  index.reserve(graph.nodes().size());
  // The stored position is valid only for this node list; a graph with nodes added, removed or
  // moved needs a new index.
  for (std::size_t i = 0; i < graph.nodes().size(); ++i) index.emplace(graph.nodes()[i].node_id(), i);
  return index;
}

IncomingMap incoming_map(const graph::GraphPayload& graph) { return incoming_map(graph, node_index(graph)); }

// Entries for all nodes are made first, so a node without inputs is found with an empty port list.
// The index must come from the same graph, or the recorded source positions would point at other
// nodes.
IncomingMap incoming_map(const graph::GraphPayload& graph, const NodeIndex& index) {
  IncomingMap incoming;
  incoming.reserve(graph.nodes().size());
  for (const auto& node : graph.nodes()) incoming.emplace_hint(incoming.end(), node.node_id(), IncomingPorts{});
  for (const auto& edge : graph.edges()) {
    IncomingPorts& ports = incoming[edge.target()];
    // Edges into different slots of one input share a logical name and so end up in one
    // IncomingPort.
    const std::string logical = graph::logical_port_name(edge.target_port());
    auto port = std::find_if(ports.begin(), ports.end(), [&](const IncomingPort& p) { return p.port == logical; });
    // The insert may move the vector's storage, so the iterator it returns replaces the old one
    // before use.
    if (port == ports.end()) port = ports.insert(ports.end(), IncomingPort{logical, {}, {}});
    port->edges.push_back(edge);
  }
  for (auto& [node_id, ports] : incoming) {
    for (auto& port : ports) {
      if (port.edges.size() >= 2) {
        std::stable_sort(port.edges.begin(), port.edges.end(),
                         [](const graph::GraphEdge& a, const graph::GraphEdge& b) {
                           const std::int64_t slot_a = graph::port_slot(a.target_port()).value_or(0);
                           const std::int64_t slot_b = graph::port_slot(b.target_port()).value_or(0);
                           if (slot_a != slot_b) return slot_a < slot_b;
                           return a.edge_id() < b.edge_id();
                         });
      }
      // Filled after the sort, so that sources[i] belongs to edges[i].
      port.sources.reserve(port.edges.size());
      for (const auto& edge : port.edges) {
        const auto source = index.find(edge.source());
        port.sources.push_back(source != index.end() ? source->second : NO_NODE);
      }
    }
  }
  return incoming;
}

}  // namespace tessary::executor
