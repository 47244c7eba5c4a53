/*
 * Connects a run's context to the job that `job_impl` returns. Public calls check their values and
 * pass them to the matching `_impl` method, which forwards to the job. Without a job, the
 * forwarding methods here drop events and spend, and report no job id.
 */
#include "executor/execution_context.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "executor/executor_errors.hpp"
#include "jobs/job_queue.hpp"

namespace tessary::executor {

ExecutionContext::ExecutionContext(RunServices services) : services_(std::move(services)) {
  TESSARY_ASSERT(services_->work_dir.is_absolute(), "a run's services name its work folder by an absolute path");
}

void ExecutionContext::emit(std::string_view kind, core::Json fields) const {
  TESSARY_ASSERT(!kind.empty(), "every event has a kind");
  TESSARY_ASSERT(fields.is_object(), "event fields are an object");
  emit_impl(kind, std::move(fields));
}

// `isfinite` also excludes NaN; zero is allowed.
void ExecutionContext::add_spend(double amount_usd) const {
  TESSARY_ASSERT(std::isfinite(amount_usd) && amount_usd >= 0.0, "spend is a finite amount, never negative");
  add_spend_impl(amount_usd);
}

core::Json ExecutionContext::spending_context() const {
  core::Json attribution = spending_context_impl();
  TESSARY_ASSERT(attribution.is_object() || attribution.is_null(), "spend attribution is an object or null");
  return attribution;
}

void ExecutionContext::replace_workflow_graph(std::shared_ptr<const core::Json> workflow) noexcept {
  TESSARY_ASSERT(services_.has_value(), "only a context with services carries a workflow");
  // Only the pointer is replaced, so other holders of the earlier graph keep it unchanged.
  if (services_) services_->workflow_graph = std::move(workflow);
}

// When there is a job, its check alone decides; `cancelled_impl` is consulted only without one.
void ExecutionContext::check_cancelled_impl() const {
  if (const jobs::JobContext* job = job_impl()) {
    job->check_cancelled();
    return;
  }
  if (cancelled_impl()) throw ExecutionCancelled();
}

void ExecutionContext::publish_impl(const std::function<void()>& step) const {
  if (const jobs::JobContext* job = job_impl()) {
    job->publish(step);
    return;
  }
  // Checked before the step, so a cancelled run publishes nothing; a cancellation that arrives
  // while the step runs is not noticed here.
  check_cancelled_impl();
  step();
}

bool ExecutionContext::cancelled_impl() const {
  const jobs::JobContext* job = job_impl();
  return job != nullptr && job->cancelled();
}

void ExecutionContext::emit_impl(std::string_view kind, core::Json fields) const {
  if (const jobs::JobContext* job = job_impl()) job->emit(kind, std::move(fields));
}

void ExecutionContext::add_spend_impl(double amount_usd) const {
  if (const jobs::JobContext* job = job_impl()) job->add_spend(amount_usd);
}

std::optional<std::string> ExecutionContext::job_id_impl() const {
  if (const jobs::JobContext* job = job_impl()) return job->job_id();
  return std::nullopt;
}

// Null means that there is no attribution, which `spending_context` accepts.
core::Json ExecutionContext::spending_context_impl() const { return core::Json(nullptr); }

// A null context counts as one that is never cancelled, so callers need no test of their own.
void check_cancelled(const ExecutionContext* context) {
  if (context != nullptr) context->check_cancelled();
}

bool is_cancelled(const ExecutionContext* context) { return context != nullptr && context->cancelled(); }

}  // namespace tessary::executor
