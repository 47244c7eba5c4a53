#include "executor/node_context.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "settings/settings_document.hpp"

namespace tessary::executor {

using core::Value;

NodeContext::NodeContext(const ExecutionContext* job_context, Emitter emitter, std::string node_id,
                         std::int64_t item_index, std::int64_t item_count, std::optional<std::string> item_key,
                         PaidSubmission on_paid_submission)
    : job_context_(job_context),
      emitter_(std::move(emitter)),
      on_paid_submission_(std::move(on_paid_submission)),
      node_id_(std::move(node_id)),
      item_index_(item_index),
      item_count_(item_count),
      item_key_(std::move(item_key)) {}

jobs::JobContext* NodeContext::job() const noexcept { return job_context_ != nullptr ? job_context_->job() : nullptr; }

bool NodeContext::cancelled() const { return is_cancelled(job_context_); }

void NodeContext::check_cancelled() const { executor::check_cancelled(job_context_); }

void NodeContext::emit(std::string_view kind, const core::Mapping& data, const core::Mapping& details) const {
  if (kind == "submitted" && on_paid_submission_) on_paid_submission_();
  core::Mapping merged = data;
  for (const auto& [key, value] : details.items) merged.set(key, value);
  std::string message;
  for (auto it = merged.items.begin(); it != merged.items.end(); ++it) {
    if (it->first != "message") continue;
    if (!it->second.is_null()) message = core::text_form(it->second);
    merged.items.erase(it);
    break;
  }
  const ExecutionEvent event = ExecutionEvent::for_item(
      std::string(kind), EventItem{.node_id = node_id_, .index = item_index_, .count = item_count_, .key = item_key_},
      std::move(merged), std::move(message));
  if (emitter_) emitter_(event);
}

void NodeContext::log(std::string_view message) const {
  core::Mapping details;
  details.set("message", Value(message));
  emit("log", {}, details);
}

void NodeContext::progress(const Value& completed, const Value& total, const std::optional<std::string>& item,
                           const std::optional<std::string>& phase, bool indeterminate) const {
  if (!completed.is_int() || !total.is_int()) throw TypeError("Progress counts must be integers");
  const std::int64_t done = completed.as_int();
  const std::int64_t all = total.as_int();
  if (all <= 0 || done < 0 || done > all) throw ValueError("Progress counts are invalid");
  core::Mapping data;
  data.set("completed", Value(done));
  data.set("total", Value(all));
  data.set("fraction", Value(static_cast<double>(done) / static_cast<double>(all)));
  if (item) data.set("item", Value(*item));
  if (phase) data.set("phase", Value(*phase));
  if (indeterminate) data.set("indeterminate", Value(true));
  emit("node_progress", data);
}

void NodeContext::progress(std::int64_t completed, std::int64_t total, const std::optional<std::string>& item,
                           const std::optional<std::string>& phase, bool indeterminate) const {
  progress(Value(completed), Value(total), item, phase, indeterminate);
}

const ExecutionContext& NodeContext::forwarded(std::string_view member) const {
  if (job_context_ == nullptr) {
    throw AttributeError("'NodeContext' object has no attribute '" + std::string(member) + "'");
  }
  return *job_context_;
}

image_io::ImageStore& NodeContext::image_store() const { return forwarded("image_store").image_store(); }
const storage::CacheStore& NodeContext::upload_store() const { return forwarded("upload_store").upload_store(); }
settings::TessaryConfig NodeContext::config() const { return forwarded("config").config(); }
const storage::TessaryPaths& NodeContext::paths() const { return forwarded("paths").paths(); }
const std::filesystem::path& NodeContext::work_dir() const { return forwarded("work_dir").work_dir(); }
std::optional<core::Json> NodeContext::workflow_graph() const { return forwarded("workflow_graph").workflow_graph(); }
bool NodeContext::allow_side_effects() const { return forwarded("allow_side_effects").allow_side_effects(); }
exports::ExportProvenanceStore& NodeContext::export_provenance() const {
  return forwarded("export_provenance").export_provenance();
}
void NodeContext::observe_provider(std::string_view event, const core::Json& details) const {
  forwarded("observe_provider").observe_provider(event, details);
}
bool NodeContext::add_spend(double amount_usd) const { return forwarded("add_spend").add_spend(amount_usd); }
const core::Json* NodeContext::execution_plan() const { return forwarded("execution_plan").execution_plan(); }
core::Json NodeContext::spending_context() const { return forwarded("spending_context").spending_context(); }

void forward_event(const ExecutionEvent& event, const ExecutionContext* context, const EventCallback& callback) {
  if (callback) callback(event);
  if (context != nullptr) context->emit(event.kind(), event.job_data());
}

}  // namespace tessary::executor
