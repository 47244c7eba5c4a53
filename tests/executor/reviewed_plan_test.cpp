/*
 * Checks how a plan is matched to the node being run, and that the checker refuses a matching plan
 * with an ExecutionShapeError while letting the others through. One table drives both
 * plan_targets_node and the checker, so the two must agree on each plan.
 */
#include "executor/reviewed_plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "executor/executor_errors.hpp"

namespace tessary::executor {
namespace {

using core::Json;

TEST(UnverifiableReviewedPlans, RefusesOnlyPlansForTheNodeBeingRun) {
  const UnverifiableReviewedPlans checker;
  const core::Mapping none;
  const std::vector<std::pair<Json, bool>> cases = {
      {Json(), false},
      {Json::array({"n1"}), false},
      {Json{{"node_id", "n2"}}, false},
      {Json{{"node_id", 1}}, false},
      {Json{{"provider_inputs", {{"prompt", "x"}}}}, false},
      {Json{{"node_id", "n1"}, {"provider_inputs", {{"prompt", "x"}}}}, true},
  };
  for (const auto& [plan, refused] : cases) {
    // The null case is passed as a null pointer, meaning no plan. A list, a missing node_id or a
    // node_id of 1 matches no node.
    const Json* given = plan.is_null() ? nullptr : &plan;
    EXPECT_EQ(plan_targets_node(given, "n1"), refused) << core::to_compact_json(plan);
    if (!refused) {
      EXPECT_NO_THROW(checker.validate_canonical_execution_inputs(given, "n1", none, none, "text_to_image"));
      continue;
    }
    try {
      checker.validate_canonical_execution_inputs(given, "n1", none, none, "text_to_image");
      ADD_FAILURE() << "a plan for the node must be refused";
    } catch (const ExecutionShapeError& error) {
      EXPECT_EQ(error.validation_category(), "quote_binding");
      EXPECT_EQ(error.operation(), "text_to_image");
    }
  }
}

}  // namespace
}  // namespace tessary::executor
