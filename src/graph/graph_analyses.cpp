/*
 * Reduces a graph to what can be estimated, and decides whether a target's prompt appears during
 * the run. The reduction prunes and validates first, and takes the graph apart into terminal
 * groups when that validation fails. The prompt question is answered by one `PromptWalk` per call,
 * which indexes the graph by id and by edge target and then searches upstream. Both work on values
 * passed in and keep no state between calls.
 */
#include "graph/graph_analyses.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "graph/name_rules.hpp"

namespace tessary::graph {

namespace {

using IdSet = std::unordered_set<std::string>;

// An edge survives when both of its ends are in `keep`, so the reduced graph holds no edge to a
// removed node.
GraphPayload restricted_to(const GraphPayload& graph, const IdSet& keep) {
  return graph.replaced([&](GraphPayload::Fields& fields) {
    std::erase_if(fields.nodes, [&](const GraphNode& node) { return keep.count(node.node_id()) == 0; });
    std::erase_if(fields.edges, [&](const GraphEdge& edge) {
      return keep.count(edge.source()) == 0 || keep.count(edge.target()) == 0;
    });
  });
}

// A target port without a slot counts as slot 0.
std::int64_t slot_of(const GraphEdge& edge) {
  try {
    return port_slot(edge.target_port()).value_or(0);
  } catch (const Error&) {
    // A port whose slot cannot be read sorts behind the readable ones instead of stopping the
    // analysis.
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
    // A fraction is cut towards zero, so 2.9 selects position 2. The bounds lie just inside the
    // 64-bit range, because converting a double outside it is undefined.
    const double truncated = std::trunc(stored->as_float());
    if (truncated >= -9.2e18 && truncated <= 9.2e18) return static_cast<std::int64_t>(truncated);
  }
  return 0;
}

// Whether a prompt fed to a target node is written while the graph runs.
//
// A node writes text at run time when it is a text writer without a stored
// answer; text reaches the target from it through nodes passing text on (all
// their inputs) and prompt flippers (the one input they select). So the answer
// is whether such a writer can be reached upstream from the target's prompt
// edges without passing the target itself: one walk with its own stack, each
// node visited once, however the graph loops.
class PromptWalk {
 public:
  // The indexes hold views and pointers into `graph`, and `counts` is kept by reference, so both
  // must outlive the walk.
  PromptWalk(const NodeRegistry& registry, const GraphPayload& graph, const std::optional<EdgeItemCounts>& counts)
      : registry_(registry), counts_(counts) {
    for (const auto& node : graph.nodes()) nodes_.emplace(node.node_id(), &node);
    for (const auto& edge : graph.edges()) into_[edge.target()].push_back(&edge);
  }

  bool prompt_generated(std::string_view target) {
    // The target starts as visited, so a loop leading back to it ends there and its own text is
    // not counted as a source.
    std::unordered_set<std::string_view> visited{target};
    std::vector<std::string_view> pending;
    for (const GraphEdge* edge : edges_into(target)) {
      if (logical_port_name(edge->target_port()) == "prompt") pending.push_back(edge->source());
    }
    while (!pending.empty()) {
      const std::string_view id = pending.back();
      pending.pop_back();
      if (!visited.insert(id).second) continue;
      const auto found = nodes_.find(id);
      if (found == nodes_.end()) continue;
      const GraphNode& node = *found->second;
      // Skipping the node here also cuts off whatever lies upstream of it on this path.
      if (node.run_excluded() || node.disabled()) continue;
      const NodeDefinition* definition = registry_.find(node.type_id());
      if (definition == nullptr) continue;
      const NodeDefinition::Fields& roles = definition->fields();
      if (roles.replays_cached_text) {
        // A missing answer and one that counts as false both mean the text is still to be written.
        // A writer with a stored answer ends its path, since its inputs are not followed.
        const core::Value* stored = node.params().find("cached_text_result");
        if (stored == nullptr || !core::truth_value(*stored)) return true;
      } else if (roles.selects_text_by_index) {
        // Without a known selection no input is followed, so this flipper adds nothing to the
        // answer.
        if (const GraphEdge* selected = flipper_selection(node)) pending.push_back(selected->source());
      } else if (roles.passes_text_through || roles.routing == ValueRouting::INPUT_VALUE) {
        for (const GraphEdge* edge : edges_into(node.node_id())) pending.push_back(edge->source());
      }
    }
    return false;
  }

 private:
  std::span<const GraphEdge* const> edges_into(std::string_view node_id) const {
    const auto found = into_.find(node_id);
    if (found == into_.end()) return {};
    return found->second;
  }

  // The edge whose item the flipper passes on: its "text" edges in slot order
  // deliver the counted items one after another, and its selected position
  // (clamped to them) falls on one. None without counts for every edge.
  const GraphEdge* flipper_selection(const GraphNode& flipper) const {
    // Worked example: two edges deliver 2 and 3 items. Position 3 is not below 2, so it becomes 1
    // and falls on the second edge; position 9 is first clamped to 4 and lands there too.
    std::vector<const GraphEdge*> texts;
    for (const GraphEdge* edge : edges_into(flipper.node_id())) {
      if (logical_port_name(edge->target_port()) == "text") texts.push_back(edge);
    }
    if (texts.empty() || !counts_) return nullptr;
    // Equal slots are ordered by edge id, so the choice does not depend on the order of edges in
    // the graph.
    std::stable_sort(texts.begin(), texts.end(), [](const GraphEdge* a, const GraphEdge* b) {
      const auto slot_a = slot_of(*a);
      const auto slot_b = slot_of(*b);
      if (slot_a != slot_b) return slot_a < slot_b;
      return a->edge_id() < b->edge_id();
    });
    std::int64_t total = 0;
    std::vector<std::int64_t> delivered;
    for (const GraphEdge* edge : texts) {
      const auto count = counts_->find(edge->edge_id());
      if (count == counts_->end() || count->second < 0) return nullptr;
      delivered.push_back(count->second);
      total += count->second;
    }
    // With no items the upper bound of the clamp below would be -1, under its lower bound, which
    // `std::clamp` does not allow.
    if (total == 0) return nullptr;
    std::int64_t position = std::clamp<std::int64_t>(selected_index(flipper), 0, total - 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // An edge that delivered 0 items can never match, because the position is not negative.
      if (position < delivered[i]) return texts[i];
      position -= delivered[i];
    }
    return nullptr;
  }

  const NodeRegistry& registry_;
  const std::optional<EdgeItemCounts>& counts_;
  std::unordered_map<std::string_view, const GraphNode*> nodes_;              // the first node of each id
  std::unordered_map<std::string_view, std::vector<const GraphEdge*>> into_;  // by target, in graph order
};

bool is_source_only(const NodeRegistry& registry, const GraphNode& node) {
  const NodeDefinition* definition = registry.find(node.type_id());
  return definition != nullptr && definition->fields().source_only;
}

}  // namespace

GraphPayload runnable_estimate_graph(const NodeRegistry& registry, const GraphPayload& graph) {
  std::optional<ValidationResult> validation;
  return runnable_estimate_graph(registry, graph, validation);
}

// On return `validation` describes the graph handed back: the pruned one, or the combined groups
// when those replace it.
GraphPayload runnable_estimate_graph(const NodeRegistry& registry, const GraphPayload& graph,
                                     std::optional<ValidationResult>& validation) {
  IdSet connected;
  for (const auto& edge : graph.edges()) {
    connected.insert(edge.source());
    connected.insert(edge.target());
  }
  GraphPayload pruned = graph;
  // A graph without edges is not pruned, as otherwise its source-only nodes would all be dropped
  // as unconnected.
  if (!graph.edges().empty()) {
    IdSet keep;
    for (const auto& node : graph.nodes()) {
      if (connected.count(node.node_id()) != 0 || !is_source_only(registry, node)) keep.insert(node.node_id());
    }
    pruned = restricted_to(graph, keep);
  }
  validation = registry.validate_graph(pruned);
  if (validation->valid()) return pruned;

  std::unordered_multimap<std::string, std::string> parents;
  IdSet has_outgoing;
  for (const auto& edge : pruned.edges()) {
    parents.emplace(edge.target(), edge.source());
    has_outgoing.insert(edge.source());
  }
  IdSet runnable;
  for (const auto& node : pruned.nodes()) {
    const std::string& id = node.node_id();
    // A cycle with no edge leading out has no terminal, so it forms no group of its own.
    if (has_outgoing.count(id) != 0 || connected.count(id) == 0) continue;  // not a terminal
    // `group` doubles as the visited set, so shared ancestors and cycles are queued once.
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
    if (group.size() == 1 && is_source_only(registry, node)) continue;
    // Groups may share ancestors. When A feeds both B and C and the group of C fails, A and B are
    // still kept through the group of B.
    if (registry.validate_graph(restricted_to(pruned, group)).valid()) runnable.insert(group.begin(), group.end());
  }
  if (runnable.empty()) return pruned;
  GraphPayload combined = restricted_to(pruned, runnable);
  // The groups passed one by one, so their union has to pass as a whole before it replaces the
  // pruned graph.
  ValidationResult combined_validation = registry.validate_graph(combined);
  if (!combined_validation.valid()) return pruned;
  validation = std::move(combined_validation);
  return combined;
}

bool prompt_requires_runtime_binding(const NodeRegistry& registry, const GraphPayload& graph, std::string_view target,
                                     const std::optional<EdgeItemCounts>& counts) {
  // The walk lives for this expression, within the lifetime of the arguments it refers to.
  return PromptWalk(registry, graph, counts).prompt_generated(target);
}

core::Json bind_runtime_prompt(const core::Json& plan, std::string_view node_id, std::string_view prompt) {
  if (!plan.is_object()) return plan;
  const auto node = plan.find("node_id");
  // A plan for another node comes back unchanged, and so does one without a prompt member, so a
  // prompt is replaced but not added.
  if (node == plan.end() || !node->is_string() || node->get_ref<const std::string&>() != node_id) return plan;
  const auto inputs = plan.find("provider_inputs");
  if (inputs == plan.end() || !inputs->is_object() || !inputs->contains("prompt")) return plan;
  core::Json bound = plan;
  bound["provider_inputs"]["prompt"] = std::string(prompt);
  return bound;
}

}  // namespace tessary::graph
