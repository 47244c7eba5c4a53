#include "executor/image_runtime.hpp"

#include <nlohmann/json.hpp>

#include "storage/cache_store.hpp"
#include "exports/export_provenance.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_store.hpp"
#include "core/path_rules.hpp"
#include "settings/config_store.hpp"
#include "settings/settings_document.hpp"

namespace tessary::executor {

namespace {

using core::Json;

std::filesystem::path prepare_work_dir(const std::filesystem::path& requested) {
  const auto absolute = std::filesystem::absolute(core::expand_user(requested));
  // Resolve the links of the part that exists, create the rest privately,
  // and resolve again now that every part exists.
  core::create_private_directories(std::filesystem::weakly_canonical(absolute));
  const auto resolved = std::filesystem::canonical(absolute);
  core::restrict_directory_to_owner(resolved);
  return resolved;
}

std::shared_ptr<const Json> copy_or_null(const std::shared_ptr<const Json>& value) {
  if (!value || value->is_null()) return nullptr;
  return std::make_shared<const Json>(*value);
}

}  // namespace

ImageRuntime::ImageRuntime(storage::TessaryPaths paths, ImageRuntimeOptions options)
    : paths_(std::move(paths)), job_(std::move(options.job)), allow_side_effects_(options.allow_side_effects) {
  try {
    work_dir_ = prepare_work_dir(options.work_dir ? *options.work_dir : paths_.work / "manual");
  } catch (const std::filesystem::filesystem_error& error) {
    raise_os_error(error.code().value(), "Cannot create the work folder");
  }
  config_store_ = options.config_store ? std::move(options.config_store)
                                       : std::make_shared<settings::ConfigStore>(paths_.config);
  image_store_ = std::make_unique<image_io::ImageStore>(paths_.images);
  upload_store_ = std::make_unique<storage::CacheStore>(paths_.uploads);
  export_provenance_ = options.export_provenance
                           ? std::move(options.export_provenance)
                           : std::make_shared<exports::ExportProvenanceStore>(paths_.export_provenance);
  workflow_graph_ = copy_or_null(options.workflow_graph);
  spending_context_ = options.spending_context && options.spending_context->is_object()
                          ? std::make_shared<const Json>(*options.spending_context)
                          : std::make_shared<const Json>(Json::object());
  execution_plan_ = copy_or_null(options.execution_plan);
}

ImageRuntime::~ImageRuntime() = default;

std::optional<std::string> ImageRuntime::job_id() const {
  if (!job_) return std::nullopt;
  return job_->job_id();
}

std::optional<Json> ImageRuntime::workflow_graph() const {
  if (!workflow_graph_) return std::nullopt;
  return *workflow_graph_;
}

void ImageRuntime::set_workflow_graph(const Json& workflow) {
  workflow_graph_ = workflow.is_null() ? nullptr : std::make_shared<const Json>(workflow);
}

Json ImageRuntime::spending_context() const { return *spending_context_; }

settings::TessaryConfig ImageRuntime::config() const { return config_store_->load(); }

bool ImageRuntime::emit(std::string_view kind) const { return emit(kind, Json(), Json()); }

bool ImageRuntime::emit(std::string_view kind, const Json& data) const { return emit(kind, data, Json()); }

bool ImageRuntime::emit(std::string_view kind, const Json& data, const Json& fields) const {
  if (!job_) return false;
  Json merged = data.is_null() ? Json::object() : data;
  if (fields.is_object()) {
    if (!merged.is_object()) throw TypeError("Job event data must be a mapping");
    for (const auto& [name, value] : fields.items()) merged[name] = value;
  }
  job_->emit(kind, merged);
  return true;
}

void ImageRuntime::observe_provider(std::string_view name, const Json& details) const {
  if (job_) job_->observe_provider(name, details);
}

void ImageRuntime::log(std::string_view message) const {
  if (job_) job_->log(message);
}

std::optional<bool> ImageRuntime::cancelled() const { return job_ ? job_->cancelled() : false; }

bool ImageRuntime::check_cancelled() const {
  if (job_) job_->check_cancelled();
  return true;
}

bool ImageRuntime::add_spend(double amount_usd) const {
  if (!job_) return false;
  job_->add_spend(amount_usd);
  return true;
}

}  // namespace tessary::executor
