#include "graph/graph_analyses.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/name_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::graph {

namespace {

using IdSet = std::unordered_set<std::string>;

GraphPayload restricted_to(const GraphPayload& graph, const IdSet& keep) {
  return graph.replaced([&](GraphPayload::Fields& fields) {
    std::erase_if(fields.nodes, [&](const GraphNode& node) { return keep.count(node.node_id()) == 0; });
    std::erase_if(fields.edges, [&](const GraphEdge& edge) {
      return keep.count(edge.source()) == 0 || keep.count(edge.target()) == 0;
    });
  });
}

bool is_text_router(std::string_view type_id) {
  return type_id == "reroute" || type_id == "prompt_array" || type_id == "prompt_merger" ||
         type_id.ends_with(".prompt_array") || type_id.ends_with(".array_output");
}

std::int64_t slot_of(const GraphEdge& edge) {
  try {
    return port_slot(edge.target_port()).value_or(0);
  } catch (const Error&) {
    return std::numeric_limits<std::int64_t>::max();
  }
}

// The flipper's selected position as an integer (0 when absent or null).
std::int64_t selected_index(const GraphNode& flipper) {
  const core::Value* stored = flipper.params().find("selected_index");
  if (stored == nullptr) return 0;
  if (stored->is_int()) return stored->as_int();
  if (stored->is_bool()) return stored->as_bool() ? 1 : 0;
  if (stored->is_float() && std::isfinite(stored->as_float())) {
    const double truncated = std::trunc(stored->as_float());
    if (truncated >= -9.2e18 && truncated <= 9.2e18) return static_cast<std::int64_t>(truncated);
  }
  return 0;
}

class PromptWalk {
 public:
  PromptWalk(const GraphPayload& graph, const std::optional<EdgeItemCounts>& counts) : counts_(counts) {
    for (const auto& node : graph.nodes()) nodes_.emplace(node.node_id(), &node);
    for (const auto& edge : graph.edges()) into_.emplace(edge.target(), &edge);
    memoize_ = is_acyclic(graph);
  }

  // Whether `node_id` produces its text while the graph runs; `path` holds
  // the nodes already passed on the way from the target.
  bool generates(const std::string& node_id, std::vector<std::string>& path) {
    if (std::find(path.begin(), path.end(), node_id) != path.end()) return false;
    const auto found = nodes_.find(node_id);
    if (found == nodes_.end()) return false;
    if (memoize_) {
      if (const auto known = memo_.find(node_id); known != memo_.end()) return known->second;
    }
    const bool answer = decide(*found->second, path);
    if (memoize_) memo_[node_id] = answer;
    return answer;
  }

  std::vector<const GraphEdge*> edges_into(const std::string& node_id) const {
    std::vector<const GraphEdge*> edges;
    const auto [first, last] = into_.equal_range(node_id);
    for (auto it = first; it != last; ++it) edges.push_back(it->second);
    return edges;
  }

 private:
  bool decide(const GraphNode& node, std::vector<std::string>& path) {
    if (node.run_excluded() || node.disabled()) return false;
    const std::string& type = node.type_id();
    if (type == "text_agent") {
      const core::Value* stored = node.params().find("cached_text_result");
      return stored == nullptr || !core::truth_value(*stored);
    }
    if (type == "prompt_flipper") return flipper_source_generates(node, path);
    if (is_text_router(type)) {
      path.push_back(node.node_id());
      bool any = false;
      for (const GraphEdge* edge : edges_into(node.node_id())) {
        if (generates(edge->source(), path)) {
          any = true;
          break;
        }
      }
      path.pop_back();
      return any;
    }
    return false;
  }

  bool flipper_source_generates(const GraphNode& flipper, std::vector<std::string>& path) {
    std::vector<const GraphEdge*> texts;
    for (const GraphEdge* edge : edges_into(flipper.node_id())) {
      if (logical_port_name(edge->target_port()) == "text") texts.push_back(edge);
    }
    if (texts.empty() || !counts_) return false;
    std::sort(texts.begin(), texts.end(), [](const GraphEdge* a, const GraphEdge* b) {
      const auto slot_a = slot_of(*a);
      const auto slot_b = slot_of(*b);
      if (slot_a != slot_b) return slot_a < slot_b;
      return a->edge_id() < b->edge_id();
    });
    std::int64_t total = 0;
    std::vector<std::int64_t> delivered;
    for (const GraphEdge* edge : texts) {
      const auto count = counts_->find(edge->edge_id());
      if (count == counts_->end() || count->second < 0) return false;
      delivered.push_back(count->second);
      total += count->second;
    }
    if (total == 0) return false;
    std::int64_t position = std::clamp<std::int64_t>(selected_index(flipper), 0, total - 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (position < delivered[i]) {
        path.push_back(flipper.node_id());
        const bool answer = generates(texts[i]->source(), path);
        path.pop_back();
        return answer;
      }
      position -= delivered[i];
    }
    return false;
  }

  static bool is_acyclic(const GraphPayload& graph) {
    std::unordered_map<std::string, std::size_t> indegree;
    std::unordered_multimap<std::string, std::string> next;
    for (const auto& node : graph.nodes()) indegree.emplace(node.node_id(), 0);
    for (const auto& edge : graph.edges()) {
      if (indegree.count(edge.source()) == 0 || indegree.count(edge.target()) == 0) continue;
      next.emplace(edge.source(), edge.target());
      ++indegree[edge.target()];
    }
    std::deque<std::string> ready;
    for (const auto& [id, degree] : indegree) {
      if (degree == 0) ready.push_back(id);
    }
    std::size_t seen = 0;
    while (!ready.empty()) {
      const std::string id = ready.front();
      ready.pop_front();
      ++seen;
      const auto [first, last] = next.equal_range(id);
      for (auto it = first; it != last; ++it) {
        if (--indegree[it->second] == 0) ready.push_back(it->second);
      }
    }
    return seen == indegree.size();
  }

  const std::optional<EdgeItemCounts>& counts_;
  std::unordered_map<std::string, const GraphNode*> nodes_;
  std::unordered_multimap<std::string, const GraphEdge*> into_;
  // In an acyclic graph the answer of a node does not depend on the path
  // that reached it, so each node is decided once.
  bool memoize_ = false;
  std::unordered_map<std::string, bool> memo_;
};

}  // namespace

bool is_source_only_type(std::string_view type_id) noexcept {
  return type_id == "prompt" || type_id == "reference" || type_id == "folder_input" || type_id == "image_source" ||
         type_id == "session_result";
}

GraphPayload runnable_estimate_graph(const NodeRegistry& registry, const GraphPayload& graph) {
  IdSet connected;
  for (const auto& edge : graph.edges()) {
    connected.insert(edge.source());
    connected.insert(edge.target());
  }
  GraphPayload pruned = graph;
  if (!graph.edges().empty()) {
    IdSet keep;
    for (const auto& node : graph.nodes()) {
      if (connected.count(node.node_id()) != 0 || !is_source_only_type(node.type_id())) keep.insert(node.node_id());
    }
    pruned = restricted_to(graph, keep);
  }
  if (registry.validate_graph(pruned).valid()) return pruned;

  std::unordered_multimap<std::string, std::string> parents;
  IdSet has_outgoing;
  for (const auto& edge : pruned.edges()) {
    parents.emplace(edge.target(), edge.source());
    has_outgoing.insert(edge.source());
  }
  IdSet runnable;
  for (const auto& node : pruned.nodes()) {
    const std::string& id = node.node_id();
    if (has_outgoing.count(id) != 0 || connected.count(id) == 0) continue;  // not a terminal
    IdSet group{id};
    std::deque<std::string> queue{id};
    while (!queue.empty()) {
      const std::string current = queue.front();
      queue.pop_front();
      const auto [first, last] = parents.equal_range(current);
      for (auto it = first; it != last; ++it) {
        if (group.insert(it->second).second) queue.push_back(it->second);
      }
    }
    if (group.size() == 1 && is_source_only_type(node.type_id())) continue;
    if (registry.validate_graph(restricted_to(pruned, group)).valid()) runnable.insert(group.begin(), group.end());
  }
  if (runnable.empty()) return pruned;
  GraphPayload combined = restricted_to(pruned, runnable);
  return registry.validate_graph(combined).valid() ? combined : pruned;
}

bool prompt_requires_runtime_binding(const GraphPayload& graph, std::string_view target,
                                     const std::optional<EdgeItemCounts>& counts) {
  PromptWalk walk(graph, counts);
  std::vector<std::string> path{std::string(target)};
  for (const GraphEdge* edge : walk.edges_into(std::string(target))) {
    if (logical_port_name(edge->target_port()) != "prompt") continue;
    if (walk.generates(edge->source(), path)) return true;
  }
  return false;
}

core::Json bind_runtime_prompt(const core::Json& plan, std::string_view node_id, std::string_view prompt) {
  if (!plan.is_object()) return plan;
  const auto node = plan.find("node_id");
  if (node == plan.end() || !node->is_string() || node->get_ref<const std::string&>() != node_id) return plan;
  const auto inputs = plan.find("provider_inputs");
  if (inputs == plan.end() || !inputs->is_object() || !inputs->contains("prompt")) return plan;
  core::Json bound = plan;
  bound["provider_inputs"]["prompt"] = std::string(prompt);
  return bound;
}

}  // namespace tessary::graph
