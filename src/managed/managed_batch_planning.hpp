// managed_batch_planning.hpp — which paid invocations a Batch Media run will
// make, and which batch items and earlier paid outputs each one consumes.
//
// Before a run fed by Batch Media is quoted in credits, the service
// materialises every Batch Media node (its unpaid upstream branch, run for
// real) and then prices the paid part of the graph with the executor's own
// estimate, the materialised items standing in as the Batch Media outputs.
// `ManagedBatchTrace` watches that estimate: it invents no mapping rule of
// its own, it only records where each planned item came from (its origin
// atoms) and refuses shapes that cannot be submitted as independent
// invocations. `plan` then lists the invocations in submission order.
//
// Items are told apart by identity (the planned item the executor made, and
// every copy of it), never by value.
//
// Also here: the sub-graphs the planner runs and prices
// (`upstream_closure`, `batch_preparation_graph`, `batch_planning_graph`) and
// the identity of a prepared batch (`prepared_batch_identity`).
//
// Every refusal is a ValueError whose message the route answers as it is.
// A trace serves one estimate on one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "executor/graph_estimate.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"

namespace tessary::managed {

// The most paid invocations one batch plan may hold.
inline constexpr std::size_t MAX_BATCH_INVOCATIONS = 4096;

// The nodes of `graph` that `seeds` depend on, the seeds included: the
// sources of every edge into the set, again and again until it stops
// growing. The sub-graph keeps those nodes in graph order and the edges
// whose both ends are in the set.
graph::GraphPayload upstream_closure(const graph::GraphPayload& graph, const std::set<std::string, std::less<>>& seeds);

// The sub-graph that materialises the Batch Media node `node_id`: its
// upstream closure. ValueError "Choose a Batch Media node to prepare." when
// `node_id` names no Batch Media node; "Generate the Batch Media input <id>
// before reviewing this run; it has no reusable result in this request."
// naming the first node of the closure that is priced, manual-only or needs
// a provider key.
graph::GraphPayload batch_preparation_graph(const graph::GraphPayload& graph, std::string_view node_id,
                                            const graph::NodeRegistry& registry);

// The graph the planning estimate walks: every materialised Batch Media node
// keeps its id but its parameters become {"images": []}, and every edge into
// one of them is dropped.
graph::GraphPayload batch_planning_graph(const graph::GraphPayload& graph,
                                         const std::set<std::string, std::less<>>& materialised);

// SHA-256 (lowercase hex) of `outputs` written with keys sorted, no spaces,
// non-ASCII escaped as \u sequences and floats in their shortest text (a
// whole number keeps ".0").
std::string prepared_batch_identity(const core::Json& outputs);

class ManagedBatchTrace final : public executor::ManagedBatchShape {
 public:
  // `graph` is the planning graph; `paid_node_ids` the selected paid nodes
  // in request order; `prepared` the materialised Batch Media node ids.
  ManagedBatchTrace(const graph::GraphPayload& graph, std::vector<std::string> paid_node_ids,
                    std::set<std::string, std::less<>> prepared, const graph::NodeRegistry& registry);
  ~ManagedBatchTrace() override;

  void begin(const graph::GraphNode& node, const graph::NodeDefinition& definition) override;
  void edge(const graph::GraphEdge& edge, const executor::Packet<executor::PlanItem>& source_items,
            const executor::Packet<executor::PlanItem>& packet) override;
  void passthrough(const executor::PortPackets<executor::PlanItem>& outputs) override;
  void selection(const executor::GraphExecutor& executor, const graph::GraphNode& node,
                 const graph::NodeDefinition& definition, const executor::NodeInputs<executor::PlanItem>& inputs,
                 const std::vector<executor::Row<executor::PlanItem>>& rows, executor::RowMode mode) override;
  void output(const graph::GraphNode& node, const graph::NodeDefinition& definition, std::size_t row_index,
              const executor::Row<executor::PlanItem>& row,
              const executor::PortPackets<executor::PlanItem>& planned_outputs, bool count_exact) override;

  // {"schema_version": 1, "nodes", "invocations"}: the invocations in
  // submission order. Call once the estimate has walked the graph.
  core::Json plan() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::managed
