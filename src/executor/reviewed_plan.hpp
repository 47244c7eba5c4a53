// reviewed_plan.hpp — the check of a managed run's items against its reviewed plan.
//
// A managed run is priced and reviewed before it starts; the reviewed
// execution plan (carried by the job context) names the one node it was
// reviewed for, with the prompt, operation, provider profile, input assets
// and billable settings the user accepted. Before that node's paid item runs,
// the executor asks the account subsystem to compare the item's inputs and
// parameters with the plan; the first mismatch raises `ExecutionShapeError`
// with a validation category ("quote_binding", "creative_settings",
// "reference_declaration", "input_shape", ...) and the node type as its
// operation, so nothing is sent that the user did not review.
//
// `ReviewedPlanChecker` is that check as the executor sees it; the account
// subsystem provides the real one (with its clip renderer and image loader),
// which the service hands the executor at start-up. An executor built
// without one gets `UnverifiableReviewedPlans`, which fails closed: a plan
// for the node being run is always refused, since it cannot be verified;
// runs without a plan, or whose plan names another node, pass as they would.
//
// Checkers are immutable; any thread may call them.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::executor {

class ReviewedPlanChecker {
 public:
  virtual ~ReviewedPlanChecker() = default;

  // Returns at once unless `plan` is a mapping whose "node_id" is `node_id`;
  // otherwise compares the plan with the item and raises ExecutionShapeError
  // on the first mismatch.
  virtual void validate_canonical_execution_inputs(const core::Json* plan, std::string_view node_id,
                                                   const core::Mapping& inputs, const core::Mapping& parameters,
                                                   std::string_view node_type) const = 0;
};

// True when `plan` is a mapping whose "node_id" is the text `node_id`.
bool plan_targets_node(const core::Json* plan, std::string_view node_id) noexcept;

class UnverifiableReviewedPlans final : public ReviewedPlanChecker {
 public:
  // Refuses with ExecutionShapeError "This reviewed plan cannot be verified
  // by this version of Kiv." (category "quote_binding", operation the node
  // type) whenever the plan targets the node.
  void validate_canonical_execution_inputs(const core::Json* plan, std::string_view node_id,
                                           const core::Mapping& inputs, const core::Mapping& parameters,
                                           std::string_view node_type) const override;
};

}  // namespace tessary::executor
