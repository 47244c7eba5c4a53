// executor_errors.hpp — the error kinds the graph executor raises.
//
// Every executor error derives from `ExecutorError` (a runtime error) and
// carries a user-facing sentence:
// - `ExecutionShapeError`: the inputs of a node do not have the shape its
//   rows or wiring need, or an item does not match the reviewed plan of a
//   managed run. It carries a validation category ("input_shape" unless the
//   raiser says otherwise) and the operation (the node type id), which the
//   content-free error context reports as a validation failure;
// - `UpstreamFailedError`: an `ExecutionShapeError` raised in place of
//   UPSTREAM_UNAVAILABLE_MESSAGE when the node above produced nothing
//   because its items failed: it carries the first such failure's kind and
//   message, so whoever reports the run names the real cause;
// - `HandlerOutputError`: a handler returned outputs that do not fit the node;
// - `CacheFormatError`: outputs that cannot be stored in the node cache;
// - `EstimateUnavailableError`: an estimator answered something unusable;
// - `BudgetExceededError`: spending would pass the run's ceiling (carries the
//   ceiling and the attempted total);
// - `PaidConfirmationRequired`: paid work was not confirmed (carries the
//   graph estimate when the whole run was refused before it started);
// - `ExecutionCancelled`: the run was cancelled and the job context has no
//   cancellation error of its own; it is a `jobs::Cancellation`, so callers
//   treat it as a cancel;
// - `RunServicesUnavailable`: a handler asked for the run's services in a run
//   started without them (only tests and value-only computations start such
//   runs).
//
// Errors are plain values; any thread may raise and read them.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "diagnostics/error_context.hpp"
#include "jobs/cancellation.hpp"

namespace tessary::executor {

TESSARY_ERROR_KIND(ExecutorError, RuntimeError);

// The executor's cancellation error, "Execution was cancelled".
class ExecutionCancelled : public ExecutorError, public jobs::Cancellation {
 public:
  ExecutionCancelled() : ExecutorError("Execution was cancelled") {}
  explicit ExecutionCancelled(const std::string& message) : ExecutorError(message) {}
  const char* kind() const noexcept override { return "ExecutionCancelled"; }
};

// The job queue's cancellation error, "Job was cancelled".
struct GraphEstimate;

class ExecutionShapeError : public ExecutorError, public diagnostics::ErrorDiagnostics {
 public:
  static constexpr const char* DEFAULT_VALIDATION_CATEGORY = "input_shape";

  explicit ExecutionShapeError(const std::string& message,
                               std::string validation_category = DEFAULT_VALIDATION_CATEGORY,
                               std::optional<std::string> operation = std::nullopt,
                               std::source_location raised_at = std::source_location::current());

  const char* kind() const noexcept override { return "ExecutionShapeError"; }

  const std::string& validation_category() const noexcept { return validation_category_; }
  const std::optional<std::string>& operation() const noexcept { return operation_; }

  std::optional<std::string> diagnostic_validation_category() const override { return validation_category_; }
  std::optional<std::string> diagnostic_operation() const override { return operation_; }

 private:
  std::string validation_category_;
  std::optional<std::string> operation_;
};

// The wiring error of a node fed by a connection that carries nothing.
inline constexpr std::string_view UPSTREAM_UNAVAILABLE_MESSAGE = "Upstream output is unavailable";

// A run that stopped at UPSTREAM_UNAVAILABLE_MESSAGE because items above
// failed: what() and kind() are the first such item failure's message and
// kind; `failed_node_id` names its node.
class UpstreamFailedError : public ExecutionShapeError {
 public:
  UpstreamFailedError(std::string cause_kind, const std::string& cause_message, std::string failed_node_id,
                      std::optional<std::string> operation,
                      std::source_location raised_at = std::source_location::current());
  const char* kind() const noexcept override { return cause_kind_.c_str(); }
  const std::string& failed_node_id() const noexcept { return failed_node_id_; }
  // The cause is an item's own failure, not a wiring or shape fault.
  std::optional<std::string> diagnostic_validation_category() const override { return std::nullopt; }

 private:
  std::string cause_kind_;
  std::string failed_node_id_;
};

TESSARY_ERROR_KIND(HandlerOutputError, ExecutorError);
TESSARY_ERROR_KIND(RunServicesUnavailable, ExecutorError);
TESSARY_ERROR_KIND(CacheFormatError, ExecutorError);
TESSARY_ERROR_KIND(EstimateUnavailableError, ExecutorError);

// "Graph budget ceiling would be exceeded".
class BudgetExceededError : public ExecutorError {
 public:
  BudgetExceededError(core::Decimal ceiling, core::Decimal attempted);
  const char* kind() const noexcept override { return "BudgetExceededError"; }
  const core::Decimal& ceiling() const noexcept { return ceiling_; }
  const core::Decimal& attempted() const noexcept { return attempted_; }

 private:
  core::Decimal ceiling_;
  core::Decimal attempted_;
};

// "Paid node confirmation is required".
class PaidConfirmationRequired : public ExecutorError {
 public:
  explicit PaidConfirmationRequired(std::shared_ptr<const GraphEstimate> estimate = nullptr);
  const char* kind() const noexcept override { return "PaidConfirmationRequired"; }
  // The estimate of the refused run, or null for a single item.
  const std::shared_ptr<const GraphEstimate>& estimate() const noexcept { return estimate_; }

 private:
  std::shared_ptr<const GraphEstimate> estimate_;
};

}  // namespace tessary::executor
