/*
 * Carries one item's reports, spend and run queries from a node handler to the run around it. The
 * calls log, emit_progress, progress and emit_submission_once all funnel into emit, which builds
 * one ExecutionEvent for the item and hands it to the emitter; emit_accepted_submission builds its
 * event itself. Calls such as add_spend and execution_plan go to the run context and do nothing or
 * return null without one, whereas services and tool throw when they have nothing to use.
 * forward_event stands apart and delivers a finished event to both of its receivers.
 */
#include "executor/node_context.hpp"

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/executor_errors.hpp"

namespace tessary::executor {

using core::Value;

NodeContext::NodeContext(Setup setup)
    : job_context_(setup.job_context),
      services_(setup.job_context != nullptr ? setup.job_context->services() : nullptr),
      emitter_(std::move(setup.emitter)),
      on_paid_submission_(std::move(setup.on_paid_submission)),
      resolve_tool_(std::move(setup.resolve_tool)),
      exported_files_(setup.exported_files),
      item_(std::move(setup.item)) {
  // The index counts from zero: with a count of 3, the indexes 0, 1 and 2 pass, and a count of 0
  // admits none.
  TESSARY_ASSERT(item_.index >= 0 && item_.index < item_.count, "a node context serves one item of its node");
}

const RunServices& NodeContext::services() const {
  if (services_ == nullptr) throw RunServicesUnavailable("This run has no run services");
  return *services_;
}

std::filesystem::path NodeContext::tool(std::string_view name) const {
  if (!resolve_tool_) throw RuntimeError("This run has no tool lookup");
  return resolve_tool_(name, {});
}

void NodeContext::emit(std::string_view kind, const core::Mapping& data, const core::Mapping& details) const {
  // This comes before the event is built, so when the callback throws, no event goes out and the
  // handler gets the error while its request is still unsent.
  if (kind == "submitted" && on_paid_submission_) on_paid_submission_(Submission::ABOUT_TO_SEND);
  core::Mapping merged = data;
  // An entry of details replaces the entry of data with the same key.
  for (const auto& [key, value] : details.items) merged.set(key, value);
  std::string message;
  for (auto it = merged.items.begin(); it != merged.items.end(); ++it) {
    if (it->first != "message") continue;
    if (!it->second.is_null()) message = core::text_form(it->second);
    // The text is copied out before the entry goes, and the loop ends at once because erasing
    // invalidates its iterator.
    merged.items.erase(it);
    break;
  }
  const ExecutionEvent event =
      ExecutionEvent::for_item(std::string(kind), item_, std::move(merged), std::move(message));
  if (emitter_) emitter_(event);
}

void NodeContext::emit_accepted_submission() const {
  if (on_paid_submission_) on_paid_submission_(Submission::ACCEPTED);
  // The spend is on record; the event goes out without asking again.
  if (emitter_) emitter_(ExecutionEvent::for_item("submitted", item_, {}, {}));
}

void NodeContext::emit_submission_once() const {
  if (submission_reported_) return;
  emit("submitted");
  // Set only after emit has returned: if the callback or the emitter throws, the submission still
  // counts as unreported and the next call tries again.
  submission_reported_ = true;
}

void NodeContext::log(std::string_view message) const {
  core::Mapping details;
  details.set("message", Value(message));
  emit("log", {}, details);
}

void NodeContext::emit_progress(double fraction, std::string_view message) const {
  core::Mapping data;
  data.set("fraction", Value(fraction));
  data.set("message", Value(message));
  emit("progress", data);
}

void NodeContext::progress(const Value& completed, const Value& total, const ProgressDetails& details) const {
  if (!completed.is_int() || !total.is_int()) throw TypeError("Progress counts must be integers");
  const std::int64_t done = completed.as_int();
  const std::int64_t all = total.as_int();
  // Refusing a total of zero here keeps the division below defined and the fraction between 0 and
  // 1; 3 of 4 gives 0.75.
  if (all <= 0 || done < 0 || done > all) throw ValueError("Progress counts are invalid");
  core::Mapping data;
  data.set("completed", Value(done));
  data.set("total", Value(all));
  data.set("fraction", Value(static_cast<double>(done) / static_cast<double>(all)));
  if (details.item) data.set("item", Value(*details.item));
  if (details.phase) data.set("phase", Value(*details.phase));
  if (details.indeterminate) data.set("indeterminate", Value(true));
  emit("node_progress", data);
}

void NodeContext::progress(std::int64_t completed, std::int64_t total, const ProgressDetails& details) const {
  progress(Value(completed), Value(total), details);
}

bool NodeContext::cancelled() const { return is_cancelled(job_context_); }

void NodeContext::check_cancelled() const { executor::check_cancelled(job_context_); }

void NodeContext::publish(const std::function<void()>& step) const {
  if (job_context_ != nullptr) {
    job_context_->publish(step);
  } else {
    step();
  }
}

void NodeContext::record_exported_file(const std::filesystem::path& file) const {
  if (exported_files_ != nullptr) exported_files_->push_back(file);
}

jobs::JobContext* NodeContext::job() const noexcept { return job_context_ != nullptr ? job_context_->job() : nullptr; }

void NodeContext::add_spend(double amount_usd) const {
  if (job_context_ != nullptr) job_context_->add_spend(amount_usd);
}

const core::Json* NodeContext::execution_plan() const noexcept {
  return job_context_ != nullptr ? job_context_->execution_plan() : nullptr;
}

core::Json NodeContext::spending_context() const {
  return job_context_ != nullptr ? job_context_->spending_context() : core::Json(nullptr);
}

void forward_event(const ExecutionEvent& event, const ExecutionContext* context, const EventCallback& callback) {
  // An error thrown here leaves the function, so the run context then does not receive the event.
  if (callback) callback(event);
  if (context != nullptr) context->emit(event.kind(), event.job_data());
}

}  // namespace tessary::executor
