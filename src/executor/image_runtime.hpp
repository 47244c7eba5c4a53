// image_runtime.hpp — the run context of every job, preview and tool run.
//
// One graph run (or one direct handler call made by a route) carries an
// `ImageRuntime` from the job worker into the executor and, through every
// node context, to the node handlers. It opens what handlers need from the
// outside world and hands it to them as the run's `RunServices` — the
// profile's paths, the pixel store, the upload store, the settings store,
// the export provenance register, a private work folder, the workflow being
// run, the side-effect switch and a provider observer — and answers the
// executor's operations for the job that owns the run: cancellation, the
// event log, spend, the reviewed execution plan and the spend attribution of
// a managed run. Without a job (a route calling handlers directly) events,
// spend and provider observations are dropped and the run is cancelled
// only when the route says its client gave up on it (`abandoned`).
//
// Ownership: the runtime owns the image store and the upload store it opens
// (one of each per runtime, over the profile's folders); the settings store
// and the export provenance register are shared with the application when
// given, else opened for this runtime. The settings are loaded afresh on
// every `services()->settings.load()`, so a run sees a setting the user
// changes meanwhile. The runtime never deletes anything; the job worker
// removes the work folder.
//
// Threads: one runtime serves one run. The executor's item threads call its
// operations and use its services concurrently; the runtime keeps no
// mutable state for them (the job queue is safe to call from any thread) and
// the stores do their own locking. `set_workflow_graph` is the one change
// during a run: the job worker makes it while publishing results, when no
// item thread runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"
#include "executor/execution_context.hpp"
#include "jobs/job_queue.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::executor {

struct ImageRuntimeOptions {
  // The queued job that owns the run; absent when a route calls handlers.
  std::optional<jobs::JobContext> job = std::nullopt;
  // The run's private folder; absent: the "manual" folder under `work`.
  std::optional<std::filesystem::path> work_dir = std::nullopt;
  // Shared stores of the application; absent: opened on the profile's files.
  std::shared_ptr<settings::ConfigStore> config_store = nullptr;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance = nullptr;
  // False: export nodes write no files and results are not published to the
  // workflow's generation history; the run computes values only.
  bool allow_side_effects = true;
  // Copied; each absent when null.
  std::shared_ptr<const core::Json> workflow_graph = nullptr;
  std::shared_ptr<const core::Json> spending_context = nullptr;  // absent: the empty mapping
  std::shared_ptr<const core::Json> execution_plan = nullptr;
  // See RunServices::source_authorized.
  std::function<bool(const std::filesystem::path&)> source_authorized = {};
  // Without a job: asked whether whoever wanted the run has given up on it
  // (a route's client went away); true cancels the run. Absent: never.
  std::function<bool()> abandoned = {};
};

class ImageRuntime final : public ExecutionContext {
 public:
  // Creates the work folder (with its parents, mode 0700, "~" expanded, made
  // absolute with links resolved) and opens the stores. Raises the system's
  // OSError kind when the folder cannot be made, and the stores' own errors.
  explicit ImageRuntime(storage::TessaryPaths paths, ImageRuntimeOptions options = {});
  ~ImageRuntime() override;

  // The saved-graph document of the run from now on (null: none).
  void set_workflow_graph(const core::Json& workflow);

  // Emits `kind` to the job with `data` (a mapping, or null for none) and the
  // named `fields` laid over it (a field wins over a key of `data`). TypeError
  // "Job event data must be a mapping" when fields meet data that is not a
  // mapping. Answers whether a job took it.
  using ExecutionContext::emit;
  bool emit(std::string_view kind) const;
  bool emit(std::string_view kind, const core::Json& data, const core::Json& fields) const;
  // Emits "log" {"message"} to the job, when there is one.
  void log(std::string_view message) const;

 private:
  struct Resources;

  explicit ImageRuntime(std::unique_ptr<Resources> resources);

  jobs::JobContext* job_impl() const noexcept override;
  // The job's flag, else whether the run was abandoned.
  bool cancelled_impl() const override;
  const core::Json* execution_plan_impl() const noexcept override;
  // "workflow_id", "workflow_name", "project_id", "project_name" for spend
  // records; the empty mapping when none was given.
  core::Json spending_context_impl() const override;

  std::unique_ptr<Resources> resources_;
};

}  // namespace tessary::executor
