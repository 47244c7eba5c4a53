/*
 * Derives reduced or marked copies of a workflow graph before a run and refuses caches whose
 * checkpoint is stale. Both pruning functions collect nodes by walking edges backwards, then
 * filter nodes and edges with one shared helper. Edits go through edited_graph, which leaves the
 * input untouched. The overloads taking a registry resolve the node definitions and pass on to
 * those taking definitions.
 */
#include "server/graph_pruning.hpp"

#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/random_ids.hpp"
#include "core/value_json.hpp"
#include "nodes/checkpoint_nodes.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/run_admission.hpp"

namespace tessary::server {
namespace {

using SourcesByTarget = std::map<std::string, std::vector<std::string>, std::less<>>;

// Every node reachable upstream from `starts`, each once.
std::set<std::string, std::less<>> ancestors_of(const std::vector<std::string>& starts,
                                                const SourcesByTarget& sources) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> stack;
  for (const auto& start : starts) {
    // Nodes are marked when pushed, so shared ancestors are visited once and a cycle still ends.
    if (seen.insert(start).second) stack.push_back(start);
  }
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto it = sources.find(current);
    // A node without an entry has no incoming edges to follow.
    if (it == sources.end()) continue;
    for (const auto& source : it->second) {
      if (seen.insert(source).second) stack.push_back(source);
    }
  }
  return seen;
}

// The graph with only the nodes and edges `keep_node` and `keep_edge` keep,
// in their order.
template <typename KeepNode, typename KeepEdge>
void keep_only(graph::GraphPayload::Fields& fields, const KeepNode& keep_node, const KeepEdge& keep_edge) {
  std::erase_if(fields.nodes, [&](const graph::GraphNode& node) { return !keep_node(node); });
  std::erase_if(fields.edges, [&](const graph::GraphEdge& edge) { return !keep_edge(edge); });
}

// The value of one parameter in its JSON form, or null when the node does
// not set it.
std::optional<core::Json> param_json(const graph::GraphNode& node, std::string_view name) {
  // A parameter set to JSON null still returns a value here, unlike one that is not set.
  const core::Value* value = node.params().find(name);
  if (value == nullptr) return std::nullopt;
  return core::json_ready(*value);
}

// Whether the node's type holds a frozen result (a Cache node).
bool freezes_checkpoint(const AdmittedDefinitions& definitions, const graph::GraphNode& node) {
  const graph::NodeDefinition* definition = definitions.of(node);
  // A node whose definition is not found counts as not freezing.
  return definition != nullptr && definition->fields().freezes_checkpoint;
}

}  // namespace

graph::GraphPayload edited_graph(const graph::GraphPayload& graph,
                                 const std::function<void(graph::GraphPayload::Fields&)>& edit) {
  graph::GraphPayload edited = graph.replaced(edit);
#ifndef NDEBUG
  // An edit of the records must give the graph that reading its public form
  // back gives, with every rule of the reader applied.
  TESSARY_ASSERT(graph::GraphPayload::from_payload(edited.to_public_dict()) == edited,
                 "an edited graph reads back from its public form unchanged");
#endif
  return edited;
}

// Nodes and edges all stay in the graph; only the flag changes, and ids that match no node are
// ignored.
graph::GraphPayload with_run_excluded(const graph::GraphPayload& graph, const std::set<std::string>& node_ids) {
  return edited_graph(graph, [&](graph::GraphPayload::Fields& fields) {
    for (auto& node : fields.nodes) {
      if (!node_ids.contains(node.node_id())) continue;
      node = node.replaced([](graph::GraphNode::Fields& f) { f.run_excluded = true; });
    }
  });
}

// The decoded image is discarded, since only whether the descriptor can be read matters.
bool default_checkpoint_reader(const core::Json& descriptor, const storage::TessaryPaths& paths) {
  try {
    image_from_descriptor(descriptor, paths);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Keeps the target and everything upstream of it. With edges A to B, B to C and B to D, target C
// keeps A, B and C and drops D with its edge. An unknown target is refused rather than giving an
// empty graph.
graph::GraphPayload prune_to_target(const graph::GraphPayload& graph, std::string_view target) {
  bool found = false;
  for (const auto& node : graph.nodes()) found = found || node.node_id() == target;
  if (!found) throw APIError(422, "unknown_run_target", "Run target " + std::string(target) + " does not exist");
  SourcesByTarget sources;
  for (const auto& edge : graph.edges()) sources[edge.target()].push_back(edge.source());
  const auto keep = ancestors_of({std::string(target)}, sources);
  return edited_graph(graph, [&](graph::GraphPayload::Fields& fields) {
    keep_only(
        fields, [&](const graph::GraphNode& node) { return keep.contains(node.node_id()); },
        [&](const graph::GraphEdge& edge) { return keep.contains(edge.source()) && keep.contains(edge.target()); });
    fields.name = graph.name() + " to " + std::string(target);
  });
}

graph::GraphPayload prune_to_checkpoints(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                         const storage::TessaryPaths& paths, const CheckpointReader& reader) {
  return prune_to_checkpoints(definitions_of(registry, graph), graph, paths, reader);
}

// Cuts the graph above each cache whose checkpoint can be read, then keeps what the end nodes
// still need. In the chain A, B, C, D with C such a cache, only C and D remain. If B also feeds an
// end node E, then A, B and E stay too, but the edge from B to C is still dropped.
graph::GraphPayload prune_to_checkpoints(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                         const storage::TessaryPaths& paths, const CheckpointReader& reader) {
  std::set<std::string, std::less<>> armed;
  for (const auto& node : graph.nodes()) {
    if (!freezes_checkpoint(definitions, node)) continue;
    const auto checkpoint = param_json(node, "checkpoint");
    if (!checkpoint) continue;
    bool ok = false;
    try {
      ok = reader(*checkpoint, paths);
    } catch (const std::exception&) {
      // A reader that throws counts as an unreadable checkpoint, so that cache keeps its upstream
      // nodes.
      ok = false;
    }
    if (ok) armed.insert(node.node_id());
  }
  // Without a usable checkpoint nothing is pruned, not even parts unrelated to a cache.
  if (armed.empty()) return graph;

  std::set<std::string, std::less<>> has_outgoing;
  // End nodes are found from all edges, before the cut. Counted afterwards, B in the chain above
  // would have no outgoing edge, pass for an end node and keep A and B in the run.
  for (const auto& edge : graph.edges()) has_outgoing.insert(edge.source());
  std::vector<std::string> terminals;
  for (const auto& node : graph.nodes()) {
    if (!has_outgoing.contains(node.node_id())) terminals.push_back(node.node_id());
  }
  SourcesByTarget sources;
  // Edges into a usable cache are left out of the walk, so it stops there.
  for (const auto& edge : graph.edges()) {
    if (!armed.contains(edge.target())) sources[edge.target()].push_back(edge.source());
  }
  const auto keep = ancestors_of(terminals, sources);
  return edited_graph(graph, [&](graph::GraphPayload::Fields& fields) {
    keep_only(
        fields, [&](const graph::GraphNode& node) { return keep.contains(node.node_id()); },
        [&](const graph::GraphEdge& edge) {
          // The first test is needed because both ends of a cut edge may be kept, as when B also
          // feeds E.
          return !armed.contains(edge.target()) && keep.contains(edge.source()) && keep.contains(edge.target());
        });
  });
}

void cache_checkpoints_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                const storage::TessaryPaths& paths) {
  cache_checkpoints_or_error(definitions_of(registry, graph), graph, paths);
}

// Looks only at caches that take part in the run; a cache with no checkpoint set passes. The first
// stale one ends the check with a 422, whereas prune_to_checkpoints passes over an unreadable
// checkpoint silently.
void cache_checkpoints_or_error(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                const storage::TessaryPaths& paths) {
  for (const auto& node : graph.nodes()) {
    if (!freezes_checkpoint(definitions, node) || node.disabled() || node.run_excluded()) continue;
    const auto checkpoint = param_json(node, "checkpoint");
    if (!checkpoint || !nodes::cache_checkpoint_is_stale(*checkpoint, paths)) continue;
    throw APIError(422, "cache_checkpoint_unavailable", std::string(nodes::CACHE_CHECKPOINT_UNAVAILABLE));
  }
}

graph::GraphPayload force_paid_target_generation(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                                 std::optional<std::string_view> target) {
  return force_paid_target_generation(definitions_of(registry, graph), graph, target);
}

// Gives a paid target node a fresh random nonce when it has none. Without a target, or when no
// node matches it, the graph comes back unchanged; prune_to_target throws for an unknown one.
graph::GraphPayload force_paid_target_generation(const AdmittedDefinitions& definitions,
                                                 const graph::GraphPayload& graph,
                                                 std::optional<std::string_view> target) {
  if (!target) return graph;
  for (std::size_t i = 0; i < graph.nodes().size(); ++i) {
    const auto& node = graph.nodes()[i];
    if (node.node_id() != *target) continue;
    const graph::NodeDefinition* definition = definitions.of(node);
    // A nonce already present is kept, so calling this again on the result changes nothing.
    if (definition == nullptr || !definition->is_paid() || !node.generation_nonce().empty()) return graph;
    return edited_graph(graph, [&](graph::GraphPayload::Fields& fields) {
      // The index was found in the input graph, so this relies on the fields holding the nodes in
      // the same order.
      fields.nodes[i] =
          node.replaced([](graph::GraphNode::Fields& f) { f.generation_nonce = core::random_uuid4_hex(); });
    });
  }
  return graph;
}

}  // namespace tessary::server
