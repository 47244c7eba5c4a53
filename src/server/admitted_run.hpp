// admitted_run.hpp — what admission hands down: a graph's node definitions
// looked up once, and a whole admitted run.
//
// `AdmittedDefinitions` maps each node type of one request's graph (and of
// the workflow that travels with it) to its registered definition, or to
// null for a type no one registered (a plug-in that failed to load); it is
// built by `definitions_of` (run_admission.hpp), the one place in the
// service that asks the registry for a definition. Every later step of the
// request, and the job that runs it, reads definitions from it. A type the
// lookup was not built over answers null, like an unregistered one. The
// definitions belong to the registry, which outlives every request and job.
//
// `AdmittedRun` is the admitted graph with everything admission decided
// about it, kept typed: the accepted graph (validated, with its order), the
// definitions, the estimate with its exact total, the budget the job runs
// under and the bound execution plan. An admitting route attaches it to the
// queued job beside the payload; the job worker runs it as it is.
//
// Immutable once built: any number of threads may read one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"

namespace tessary::server {

class AdmittedDefinitions {
 public:
  using ByType = std::map<std::string, const graph::NodeDefinition*, std::less<>>;

  AdmittedDefinitions() = default;
  explicit AdmittedDefinitions(ByType by_type) : by_type_(std::move(by_type)) {}

  const graph::NodeDefinition* of_type(std::string_view type_id) const noexcept {
    const auto found = by_type_.find(type_id);
    return found != by_type_.end() ? found->second : nullptr;
  }
  const graph::NodeDefinition* of(const graph::GraphNode& node) const noexcept { return of_type(node.type_id()); }
  // Whether the lookup was built over this type (registered or not).
  bool covers(std::string_view type_id) const noexcept { return by_type_.find(type_id) != by_type_.end(); }

 private:
  ByType by_type_;
};

// An estimate as admission carries it: the body the answer writes, and its
// total kept exact beside it, so no later step reads money back out of the
// body's text.
struct PricedEstimate {
  core::Json body;
  core::Decimal total;
  bool operator==(const PricedEstimate&) const = default;
};

struct AdmittedRun {
  executor::AcceptedGraph accepted;
  AdmittedDefinitions definitions;
  PricedEstimate estimate;
  // The ceiling the job runs under (a confirmed budget raises it to the
  // priced total).
  core::Decimal budget;
  // The execution plan bound to the target; null when the run has none.
  core::Json plan;
};

// What an admitting route attaches to the job beside its payload
// (`JobQueue::enqueue`).
using AdmittedRunPtr = std::shared_ptr<const AdmittedRun>;

}  // namespace tessary::server
