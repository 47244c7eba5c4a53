#include "executor/execution_context.hpp"

#include <nlohmann/json.hpp>

#include "executor/executor_errors.hpp"
#include "settings/settings_document.hpp"

namespace tessary::executor {

bool ExecutionContext::emit(std::string_view, const core::Json&) const { return false; }

bool ExecutionContext::add_spend(double) const { return false; }

core::Json ExecutionContext::spending_context() const { return core::Json(nullptr); }

image_io::ImageStore& ExecutionContext::image_store() const { missing_member("image_store"); }

const storage::CacheStore& ExecutionContext::upload_store() const { missing_member("upload_store"); }

settings::TessaryConfig ExecutionContext::config() const { missing_member("config"); }

const storage::TessaryPaths& ExecutionContext::paths() const { missing_member("paths"); }

const std::filesystem::path& ExecutionContext::work_dir() const { missing_member("work_dir"); }

std::optional<core::Json> ExecutionContext::workflow_graph() const { missing_member("workflow_graph"); }

bool ExecutionContext::allow_side_effects() const { missing_member("allow_side_effects"); }

exports::ExportProvenanceStore& ExecutionContext::export_provenance() const { missing_member("export_provenance"); }

void ExecutionContext::observe_provider(std::string_view, const core::Json&) const {
  missing_member("observe_provider");
}

void ExecutionContext::missing_member(std::string_view member) const {
  throw AttributeError("'" + std::string(context_name()) + "' object has no attribute '" + std::string(member) +
                       "'");
}

void check_cancelled(const ExecutionContext* context) {
  if (context == nullptr) return;
  if (context->check_cancelled()) return;
  if (context->cancelled().value_or(false)) throw ExecutionCancelled();
}

bool is_cancelled(const ExecutionContext* context) {
  return context != nullptr && context->cancelled().value_or(false);
}

}  // namespace tessary::executor
