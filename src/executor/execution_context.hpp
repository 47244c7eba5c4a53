// execution_context.hpp — the context of one run, as the executor and the
// node handlers see it.
//
// A run is given one context: normally the `ImageRuntime` the job worker
// builds around the queued job, or a lighter object made by a route or a
// test. It has two parts.
//
// The executor's operations: cancellation (`check_cancelled`, `cancelled`,
// and `publish`, which makes a result visible only while the run is not
// cancelled), the job's event log (`emit`), the job's spend (`add_spend`,
// `job_id`) and the reviewed plan and spend attribution of a managed run
// (`execution_plan`, `spending_context`). Each is a non-virtual front door
// that checks what the executor promises (an event has a kind and an object
// of fields, spend is a finite amount and never negative, spend attribution
// is an object or null) and then calls its protected `_impl`. A context
// overrides the `_impl`s it has the means for; the defaults behave like the
// queued job the context names (`job_impl`), and without a job: never
// cancelled, events dropped, spend not kept, no job id, no plan, no spend
// attribution. No operation answers "not offered": the executor calls each
// one the same way on every context.
//
// The services handlers use (`RunServices`, run_services.hpp): stores,
// settings, folders, the saved workflow, the side-effect switch and the
// provider observer, handed to the context once at construction. A context
// made without them (tests, computations that never reach the outside world)
// answers null, and a handler that asks for them there fails its item with
// `RunServicesUnavailable` (node_context.hpp).
//
// Ownership: the executor does not own the context; it must outlive the run.
// The context holds its `RunServices` (whose references the builder keeps
// alive).
//
// Threads: item worker threads call every operation concurrently, so every
// `_impl` must be safe to call from several threads at once. The services do
// not change while items run; `replace_workflow_graph` is for the owner,
// between runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "executor/run_services.hpp"

namespace tessary::jobs {
class JobContext;
}  // namespace tessary::jobs

namespace tessary::executor {

class ExecutionContext {
 public:
  virtual ~ExecutionContext() = default;
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;

  // -- The executor's operations

  // Raises the run's cancellation error once the run was cancelled (the
  // job's own error, else ExecutionCancelled "Execution was cancelled");
  // returns otherwise.
  void check_cancelled() const { check_cancelled_impl(); }
  // Whether the run was cancelled; never raises for a cancelled run.
  bool cancelled() const { return cancelled_impl(); }
  // Runs `step`, which makes a result visible to the user (an export's final
  // rename and its announcement), unless the run was cancelled: the run's
  // cancellation error before `step` then. With a job, a cancel waits while
  // `step` runs (JobContext::publish), so no file appears once a cancel was
  // answered.
  void publish(const std::function<void()>& step) const { publish_impl(step); }
  // Hands one event to the job's event log: its kind (not empty) and its
  // flat fields (an object, see `ExecutionEvent::job_data`).
  void emit(std::string_view kind, core::Json fields) const;
  // Adds one recorded paid spend (finite, not negative) to the owning job.
  void add_spend(double amount_usd) const;
  // The queued job that owns the run, or null.
  jobs::JobContext* job() const noexcept { return job_impl(); }
  // The id the run's spend is recorded under: the owning job's, when there
  // is one.
  std::optional<std::string> job_id() const { return job_id_impl(); }
  // The reviewed execution plan of a managed run, or null.
  const core::Json* execution_plan() const noexcept { return execution_plan_impl(); }
  // The workflow and project the run's spend is attributed to: an object
  // ("workflow_id", "workflow_name", "project_id", "project_name", each
  // optional), or null when the context has none.
  core::Json spending_context() const;

  // -- The services handlers use

  // The run's services, or null for a context made without them.
  const RunServices* services() const noexcept { return services_ ? &*services_ : nullptr; }

 protected:
  // A context without services.
  ExecutionContext() = default;
  // A context whose handlers get `services`; the work folder must be an
  // absolute path (asserted).
  explicit ExecutionContext(RunServices services);

  // Replaces the saved workflow the services carry. Only the owner calls it,
  // and only while no item of a run is running.
  void replace_workflow_graph(std::shared_ptr<const core::Json> workflow) noexcept;

  // Default: the job's check when there is a job, else ExecutionCancelled
  // when `cancelled_impl` answers true.
  virtual void check_cancelled_impl() const;
  // Default: the job's flag; false without a job.
  virtual bool cancelled_impl() const;
  // Default: the job's publication; without a job, `check_cancelled_impl`
  // and then `step`.
  virtual void publish_impl(const std::function<void()>& step) const;
  // Default: the job's event log; dropped without a job.
  virtual void emit_impl(std::string_view kind, core::Json fields) const;
  // Default: the job's spend; not kept without a job.
  virtual void add_spend_impl(double amount_usd) const;
  // Default: no job.
  virtual jobs::JobContext* job_impl() const noexcept { return nullptr; }
  // Default: the job's id; nothing without a job.
  virtual std::optional<std::string> job_id_impl() const;
  // Default: no plan.
  virtual const core::Json* execution_plan_impl() const noexcept { return nullptr; }
  // Default: null.
  virtual core::Json spending_context_impl() const;

 private:
  std::optional<RunServices> services_;
};

// The cancellation rules with an optional context: `check_cancelled` does
// nothing without a context and is the context's `check_cancelled`
// otherwise; `is_cancelled` answers false without a context.
void check_cancelled(const ExecutionContext* context);
bool is_cancelled(const ExecutionContext* context);

}  // namespace tessary::executor
