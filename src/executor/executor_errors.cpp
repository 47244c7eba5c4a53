/*
 * Builds the executor's errors: each constructor hands the user-facing sentence to its base, fixed
 * or from the caller, and moves the details into its own members. The raise location is passed
 * down, so diagnostics name the raiser's line and not a constructor here.
 */
#include "executor/executor_errors.hpp"

#include <utility>

namespace tessary::executor {

ExecutionShapeError::ExecutionShapeError(const std::string& message, std::string validation_category,
                                         std::optional<std::string> operation, std::source_location raised_at)
    : ExecutorError(message),
      diagnostics::ErrorDiagnostics(raised_at),
      validation_category_(std::move(validation_category)),
      operation_(std::move(operation)) {}

// The base stores the default category, but diagnostic_validation_category() is overridden to
// answer nothing, so only validation_category() still shows it.
UpstreamFailedError::UpstreamFailedError(std::string cause_kind, const std::string& cause_message,
                                         std::string failed_node_id, std::optional<std::string> operation,
                                         std::source_location raised_at)
    : ExecutionShapeError(cause_message, DEFAULT_VALIDATION_CATEGORY, std::move(operation), raised_at),
      cause_kind_(std::move(cause_kind)),
      failed_node_id_(std::move(failed_node_id)) {}

BudgetExceededError::BudgetExceededError(core::Decimal ceiling, core::Decimal attempted)
    : ExecutorError("Graph budget ceiling would be exceeded"),
      ceiling_(std::move(ceiling)),
      attempted_(std::move(attempted)) {}

PaidConfirmationRequired::PaidConfirmationRequired(std::shared_ptr<const GraphEstimate> estimate)
    : ExecutorError("Paid node confirmation is required"), estimate_(std::move(estimate)) {}

}  // namespace tessary::executor
