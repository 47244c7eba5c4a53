// image_runtime.hpp — the per-run context every node handler reaches.
//
// One graph run (or one direct handler call made by a route) carries an
// `ImageRuntime` from the job worker into the executor and, through every
// node context, to the node handlers. It bundles what handlers need from the
// outside world — the profile's paths, the pixel store, the upload store,
// fresh settings, the export provenance register, a private work folder, the
// workflow being run, the spending context and the reviewed execution plan
// of a managed run — and forwards what handlers report back (events,
// provider observations, log lines, spend) to the job that owns the run,
// together with that job's cancellation state. Without a job (a route
// calling handlers directly) every forwarding operation does nothing and the
// run is never cancelled.
//
// Ownership: the runtime owns the image store and the upload store it opens
// (one of each per runtime, over the profile's folders); the settings store
// and the export provenance register are shared with the application when
// given, else opened for this runtime. `config()` loads the settings afresh
// on every call, so a run sees a setting the user changes meanwhile. The
// runtime never deletes anything; the job worker removes the work folder.
//
// The runtime is the executor's job context: it implements every operation
// of `ExecutionContext`, so the executor and the node contexts reach it
// through that interface.
//
// Threads: one runtime serves one run. The executor's item threads call the
// forwarding operations concurrently; the runtime keeps no mutable state for
// them (the job queue is safe to call from any thread) and the stores do
// their own locking. `set_workflow_graph` is the one change during a run: the
// job worker makes it while publishing results, when no item thread runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "executor/execution_context.hpp"
#include "jobs/job_queue.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::settings {
class ConfigStore;
}

namespace tessary::executor {

struct ImageRuntimeOptions {
  // The queued job that owns the run; absent when a route calls handlers.
  std::optional<jobs::JobContext> job;
  // The run's private folder; absent: the "manual" folder under `work`.
  std::optional<std::filesystem::path> work_dir;
  // Shared stores of the application; absent: opened on the profile's files.
  std::shared_ptr<settings::ConfigStore> config_store;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance;
  // False: export nodes write no files and results are not published to the
  // workflow's generation history; the run computes values only.
  bool allow_side_effects = true;
  // Copied; each absent when null.
  std::shared_ptr<const core::Json> workflow_graph;
  std::shared_ptr<const core::Json> spending_context;  // absent: the empty mapping
  std::shared_ptr<const core::Json> execution_plan;
};

class ImageRuntime final : public ExecutionContext {
 public:
  // Creates the work folder (with its parents, mode 0700, "~" expanded, made
  // absolute with links resolved) and opens the stores. Raises the system's
  // OSError kind when the folder cannot be made, and the stores' own errors.
  explicit ImageRuntime(storage::TessaryPaths paths, ImageRuntimeOptions options = {});
  ~ImageRuntime() override;
  ImageRuntime(const ImageRuntime&) = delete;
  ImageRuntime& operator=(const ImageRuntime&) = delete;

  std::string_view context_name() const noexcept override { return "ImageRuntime"; }

  const storage::TessaryPaths& paths() const override { return paths_; }
  // The queued job that owns the run, or null.
  jobs::JobContext* job() const noexcept override { return job_ ? &*job_ : nullptr; }
  std::optional<std::string> job_id() const override;
  const std::filesystem::path& work_dir() const override { return work_dir_; }
  settings::ConfigStore& config_store() const noexcept { return *config_store_; }
  image_io::ImageStore& image_store() const override { return *image_store_; }
  storage::CacheStore& upload_store() const override { return *upload_store_; }
  exports::ExportProvenanceStore& export_provenance() const override { return *export_provenance_; }
  bool allow_side_effects() const override { return allow_side_effects_; }
  // The saved-graph document of the run, when it has one.
  std::optional<core::Json> workflow_graph() const override;
  void set_workflow_graph(const core::Json& workflow);
  // "workflow_id", "workflow_name", "project_id", "project_name" for spend
  // records; the empty mapping when none was given.
  core::Json spending_context() const override;
  // The reviewed plan of a managed run, or null.
  const core::Json* execution_plan() const noexcept override { return execution_plan_.get(); }

  // The settings, loaded now (raises what loading raises).
  settings::TessaryConfig config() const override;

  // Emits `kind` to the job with `data` (a mapping, or null for none) and the
  // named `fields` laid over it (a field wins over a key of `data`). Answers
  // whether a job took it.
  bool emit(std::string_view kind) const;
  bool emit(std::string_view kind, const core::Json& data) const override;
  bool emit(std::string_view kind, const core::Json& data, const core::Json& fields) const;
  void observe_provider(std::string_view name, const core::Json& details) const override;
  void log(std::string_view message) const;
  // The job's flag; false without a job.
  std::optional<bool> cancelled() const override;
  // Raises the job's JobCancelledError once the job was cancelled; does
  // nothing without a job. Always answers true: the runtime has its own check.
  bool check_cancelled() const override;
  bool add_spend(double amount_usd) const override;

 private:
  storage::TessaryPaths paths_;
  mutable std::optional<jobs::JobContext> job_;  // JobContext's operations do not change it
  std::filesystem::path work_dir_;
  std::shared_ptr<settings::ConfigStore> config_store_;
  std::unique_ptr<image_io::ImageStore> image_store_;
  std::unique_ptr<storage::CacheStore> upload_store_;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance_;
  bool allow_side_effects_ = true;
  std::shared_ptr<const core::Json> workflow_graph_;
  std::shared_ptr<const core::Json> spending_context_;
  std::shared_ptr<const core::Json> execution_plan_;
};

}  // namespace tessary::executor
