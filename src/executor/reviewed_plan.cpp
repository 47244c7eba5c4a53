#include "executor/reviewed_plan.hpp"

#include <nlohmann/json.hpp>

#include "executor/executor_errors.hpp"

namespace tessary::executor {

bool plan_targets_node(const core::Json* plan, std::string_view node_id) noexcept {
  if (plan == nullptr || !plan->is_object()) return false;
  const auto found = plan->find("node_id");
  return found != plan->end() && found->is_string() && found->get_ref<const std::string&>() == node_id;
}

void UnverifiableReviewedPlans::validate_canonical_execution_inputs(const core::Json* plan, std::string_view node_id,
                                                                    const core::Mapping&, const core::Mapping&,
                                                                    std::string_view node_type) const {
  if (!plan_targets_node(plan, node_id)) return;
  throw ExecutionShapeError("This reviewed plan cannot be verified by this version of Kiv.", "quote_binding",
                            std::string(node_type));
}

}  // namespace tessary::executor
