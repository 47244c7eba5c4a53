/*
 * Opens a run's folder and stores, hands them to the base class as services, and passes events,
 * log lines and cancellation checks on to the job that owns the run. Construction order matters:
 * the public constructor opens a `Resources` block, and the private one builds the services from
 * that block before taking ownership of it. Moving the owning pointer does not move the block, so
 * pointers into it stay valid. Later operations reach the job, the plan and the spend context
 * through `resources_`, testing for a job first because a run may have none.
 */
#include "executor/image_runtime.hpp"

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "exports/export_provenance.hpp"
#include "image_io/image_store.hpp"
#include "settings/config_store.hpp"
#include "storage/cache_store.hpp"

namespace tessary::executor {

namespace {

using core::Json;

// `weakly_canonical` accepts a path whose tail does not exist yet, while the closing `canonical`
// throws if the folder is still missing.
std::filesystem::path prepare_work_dir(const std::filesystem::path& requested) {
  const auto absolute = std::filesystem::absolute(core::expand_user(requested));
  // Resolve the links of the part that exists, create the rest privately,
  // and resolve again now that every part exists.
  core::create_private_directories(std::filesystem::weakly_canonical(absolute));
  const auto resolved = std::filesystem::canonical(absolute);
  // Applied even when the folder existed before, and to the resolved target rather than to a link
  // that leads to it.
  core::restrict_directory_to_owner(resolved);
  return resolved;
}

// A JSON null counts as absent, so later readers need to test only the pointer. The copy keeps the
// run's document apart from one the caller may still change.
std::shared_ptr<const Json> copy_or_null(const std::shared_ptr<const Json>& value) {
  if (!value || value->is_null()) return nullptr;
  return std::make_shared<const Json>(*value);
}

}  // namespace

// Everything the runtime opens, in one block that never moves, so the run
// services can refer to it before the runtime itself is complete.
struct ImageRuntime::Resources {
  storage::TessaryPaths paths;
  std::optional<jobs::JobContext> job;
  std::filesystem::path work_dir;
  std::shared_ptr<settings::ConfigStore> config_store;
  std::unique_ptr<image_io::ImageStore> image_store;
  std::unique_ptr<storage::CacheStore> upload_store;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance;
  bool allow_side_effects = true;
  std::shared_ptr<const Json> workflow_graph;
  std::shared_ptr<const Json> spending_context;
  std::shared_ptr<const Json> execution_plan;
  std::function<bool(const std::filesystem::path&)> source_authorized;
  std::function<bool()> abandoned;

  static std::unique_ptr<Resources> open(storage::TessaryPaths paths, ImageRuntimeOptions options) {
    auto opened = std::make_unique<Resources>();
    opened->paths = std::move(paths);
    opened->job = std::move(options.job);
    // The folder comes before the stores, so a failure here leaves none of them opened. Only
    // filesystem errors are translated; other exceptions pass through unchanged.
    try {
      opened->work_dir = prepare_work_dir(options.work_dir ? *options.work_dir : opened->paths.work / "manual");
    } catch (const std::filesystem::filesystem_error& error) {
      raise_os_error(error.code().value(), "Cannot create the work folder");
    }
    opened->config_store = options.config_store ? std::move(options.config_store)
                                                : std::make_shared<settings::ConfigStore>(opened->paths.config);
    opened->image_store = std::make_unique<image_io::ImageStore>(opened->paths.images);
    opened->upload_store = std::make_unique<storage::CacheStore>(opened->paths.uploads);
    opened->export_provenance = options.export_provenance
                                    ? std::move(options.export_provenance)
                                    : std::make_shared<exports::ExportProvenanceStore>(opened->paths.export_provenance);
    opened->allow_side_effects = options.allow_side_effects;
    opened->workflow_graph = copy_or_null(options.workflow_graph);
    // Never left null, because `spending_context_impl` dereferences it without a test. A value
    // that is not an object, such as an array, becomes the empty mapping too.
    opened->spending_context = options.spending_context && options.spending_context->is_object()
                                   ? std::make_shared<const Json>(*options.spending_context)
                                   : std::make_shared<const Json>(Json::object());
    opened->execution_plan = copy_or_null(options.execution_plan);
    opened->source_authorized = std::move(options.source_authorized);
    opened->abandoned = std::move(options.abandoned);
    return opened;
  }

  // The services the runtime starts with; called once, by its constructor,
  // after which the context holds the workflow document.
  RunServices initial_services() {
    ProviderObserver observer;
    if (job) {
      // Captures a plain pointer to the job inside this block, so the observer must not be called
      // once the block is gone.
      observer = [job = &*job](std::string_view name, const Json& details) { job->observe_provider(name, details); };
    }
    // Moving `workflow_graph` leaves the member here null, so a second call would hand out
    // services without a document.
    return RunServices{.paths = paths,
                       .work_dir = work_dir,
                       .image_store = *image_store,
                       .upload_store = *upload_store,
                       .settings = *config_store,
                       .export_provenance = *export_provenance,
                       .allow_side_effects = allow_side_effects,
                       .workflow_graph = std::move(workflow_graph),
                       .source_authorized = source_authorized,
                       .provider_observer = std::move(observer)};
  }
};

ImageRuntime::ImageRuntime(storage::TessaryPaths paths, ImageRuntimeOptions options)
    : ImageRuntime(Resources::open(std::move(paths), std::move(options))) {}

// Bases are initialised before members, so the services must come from the parameter; `resources_`
// does not exist yet at that point.
ImageRuntime::ImageRuntime(std::unique_ptr<Resources> resources)
    : ExecutionContext(resources->initial_services()), resources_(std::move(resources)) {}

// Defined here because deleting `Resources` needs its complete type, which the header only
// declares.
ImageRuntime::~ImageRuntime() = default;

void ImageRuntime::set_workflow_graph(const Json& workflow) {
  replace_workflow_graph(workflow.is_null() ? nullptr : std::make_shared<const Json>(workflow));
}

// Null data becomes an empty mapping and null fields are skipped, so the job receives `{}`.
bool ImageRuntime::emit(std::string_view kind) const { return emit(kind, Json(), Json()); }

// Without a job this returns before the mapping check, so unsuitable data raises only when a job
// exists. For example, data {"a":1,"b":2} with fields {"b":3} is emitted as {"a":1,"b":3}.
bool ImageRuntime::emit(std::string_view kind, const Json& data, const Json& fields) const {
  if (!resources_->job) return false;
  Json merged = data.is_null() ? Json::object() : data;
  if (fields.is_object()) {
    if (!merged.is_object()) throw TypeError("Job event data must be a mapping");
    for (const auto& [name, value] : fields.items()) merged[name] = value;
  }
  resources_->job->emit(kind, std::move(merged));
  return true;
}

void ImageRuntime::log(std::string_view message) const {
  if (resources_->job) resources_->job->log(message);
}

jobs::JobContext* ImageRuntime::job_impl() const noexcept { return resources_->job ? &*resources_->job : nullptr; }

// When a job exists its flag alone decides and `abandoned` is not asked. The callback is tested
// before the call because calling an empty `std::function` throws.
bool ImageRuntime::cancelled_impl() const {
  if (resources_->job) return resources_->job->cancelled();
  return resources_->abandoned && resources_->abandoned();
}

const Json* ImageRuntime::execution_plan_impl() const noexcept { return resources_->execution_plan.get(); }

Json ImageRuntime::spending_context_impl() const { return *resources_->spending_context; }

}  // namespace tessary::executor
