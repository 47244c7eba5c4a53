#include "server/graph_pruning.hpp"

#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/random_ids.hpp"
#include "nodes/checkpoint_nodes.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"

namespace tessary::server {
namespace {

using SourcesByTarget = std::map<std::string, std::vector<std::string>, std::less<>>;

// Every node reachable upstream from `starts`, each once.
std::set<std::string, std::less<>> ancestors_of(const std::vector<std::string>& starts, const SourcesByTarget& sources) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> stack;
  for (const auto& start : starts) {
    if (seen.insert(start).second) stack.push_back(start);
  }
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto it = sources.find(current);
    if (it == sources.end()) continue;
    for (const auto& source : it->second) {
      if (seen.insert(source).second) stack.push_back(source);
    }
  }
  return seen;
}

core::Json kept(const core::Json& items, const std::function<bool(const core::Json&)>& keep) {
  core::Json out = core::Json::array();
  for (const auto& item : items) {
    if (keep(item)) out.push_back(item);
  }
  return out;
}

// Whether the node's type holds a frozen result (a Cache node).
bool freezes_checkpoint(const graph::NodeRegistry& registry, const graph::GraphNode& node) {
  const graph::NodeDefinition* definition = registry.find(node.type_id());
  return definition != nullptr && definition->fields().freezes_checkpoint;
}

}  // namespace

bool default_checkpoint_reader(const core::Json& descriptor, const storage::TessaryPaths& paths) {
  try {
    image_from_descriptor(descriptor, paths);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

graph::GraphPayload _prune_to_target(const graph::GraphPayload& graph, std::string_view target) {
  core::Json payload = graph.to_public_dict();
  bool found = false;
  for (const auto& node : graph.nodes()) found = found || node.node_id() == target;
  if (!found) throw APIError(422, "unknown_run_target", "Run target " + std::string(target) + " does not exist");
  SourcesByTarget sources;
  for (const auto& edge : graph.edges()) sources[edge.target()].push_back(edge.source());
  const auto keep = ancestors_of({std::string(target)}, sources);
  payload["nodes"] = kept(payload["nodes"], [&](const core::Json& node) { return keep.contains(node["id"].get<std::string>()); });
  payload["edges"] = kept(payload["edges"], [&](const core::Json& edge) {
    return keep.contains(edge["source"].get<std::string>()) && keep.contains(edge["target"].get<std::string>());
  });
  payload["name"] = graph.name() + " to " + std::string(target);
  return graph::GraphPayload::from_payload(payload);
}

graph::GraphPayload _prune_to_checkpoints(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                          const storage::TessaryPaths& paths, const CheckpointReader& reader) {
  std::set<std::string, std::less<>> armed;
  for (const auto& node : graph.nodes()) {
    if (!freezes_checkpoint(registry, node)) continue;
    const core::Json params = node.to_public_dict()["params"];
    const auto checkpoint = params.find("checkpoint");
    if (checkpoint == params.end()) continue;
    bool ok = false;
    try {
      ok = reader(*checkpoint, paths);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) armed.insert(node.node_id());
  }
  if (armed.empty()) return graph;

  std::set<std::string, std::less<>> has_outgoing;
  for (const auto& edge : graph.edges()) has_outgoing.insert(edge.source());
  std::vector<std::string> terminals;
  for (const auto& node : graph.nodes()) {
    if (!has_outgoing.contains(node.node_id())) terminals.push_back(node.node_id());
  }
  SourcesByTarget sources;
  for (const auto& edge : graph.edges()) {
    if (!armed.contains(edge.target())) sources[edge.target()].push_back(edge.source());
  }
  const auto keep = ancestors_of(terminals, sources);
  core::Json payload = graph.to_public_dict();
  payload["nodes"] = kept(payload["nodes"], [&](const core::Json& node) { return keep.contains(node["id"].get<std::string>()); });
  payload["edges"] = kept(payload["edges"], [&](const core::Json& edge) {
    const auto& target = edge["target"].get_ref<const std::string&>();
    return !armed.contains(target) && keep.contains(edge["source"].get<std::string>()) && keep.contains(target);
  });
  return graph::GraphPayload::from_payload(payload);
}

void _cache_checkpoints_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                 const storage::TessaryPaths& paths) {
  for (const auto& node : graph.nodes()) {
    if (!freezes_checkpoint(registry, node) || node.disabled() || node.run_excluded()) continue;
    const core::Json params = node.to_public_dict()["params"];
    const auto checkpoint = params.find("checkpoint");
    if (checkpoint == params.end() || !nodes::cache_checkpoint_is_stale(*checkpoint, paths)) continue;
    throw APIError(422, "cache_checkpoint_unavailable", std::string(nodes::CACHE_CHECKPOINT_UNAVAILABLE));
  }
}

graph::GraphPayload _force_paid_target_generation(const graph::NodeRegistry& registry,
                                                  const graph::GraphPayload& graph,
                                                  std::optional<std::string_view> target) {
  if (!target) return graph;
  core::Json payload = graph.to_public_dict();
  for (std::size_t i = 0; i < graph.nodes().size(); ++i) {
    const auto& node = graph.nodes()[i];
    if (node.node_id() != *target) continue;
    const graph::NodeDefinition* definition = registry.find(node.type_id());
    if (definition == nullptr || !definition->is_paid() || !node.generation_nonce().empty()) return graph;
    payload["nodes"][i]["generation_nonce"] = core::random_uuid4_hex();
    return graph::GraphPayload::from_payload(payload);
  }
  return graph;
}

}  // namespace tessary::server
