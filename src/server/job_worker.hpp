// job_worker.hpp — the work of a queued run: the graph executed for the job,
// what the interface needs published afterwards, and the automatic exports.
//
// The job queue calls `worker` on a lane thread with a copy of the payload an
// admitting route queued ("run", "preview", "live_preview" or "tool"). It
// wraps `execute_worker` in the job's scratch guard: whatever way the run
// ends, the folder `work/<job_id>` is removed (never following a link), and
// the result or the exception then passes to the queue unchanged.
//
// `execute_worker` reads the payload (taking the run admission admitted,
// `AdmittedRun`, when the job carries one), computes the nodes that keep
// their cache entries as the last of their type on a branch, builds the job's
// `ImageRuntime` over its scratch folder, runs `execute` of the executor,
// checks cancellation, lets the publication hook show the results (a
// before/after preview for previews and tool runs, node previews for the
// others), checks cancellation again and exports the finished results.
// While a run whose node previews are all published goes, each source it
// decodes whole is handed to the publication's `prepare_source_preview` on
// one thread of the job's own (`kiv-preview`), so the preview of a large
// new picture is written beside its export instead of after it; the walk
// of the node previews starts once that thread is done and finds it.
//
// Cancellation and files: every export passes the job's publication gate
// (JobContext::publish), so no file appears once a cancel was answered. A
// job whose files are all out has nothing left to stop: once it has
// published and writes nothing more, a cancel that came after its last file
// is too late (JobContext::finish_work) and the job ends done with them —
// never "cancelled" with a file it announced after the cancel.
//
// A paid confirmation covers the total it was given for: the admitted run
// carries that total exact (a job queued by other means, as decimal text
// under `admitted_total_usd`), and a run whose fresh estimate is above both
// that total and the minimum-spend threshold is refused "Paid node
// confirmation is required" before anything runs.
//
// Threads: any number of lane threads run jobs at once; the services are
// shared and lock for themselves, each job has its own runtime and folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/json_text.hpp"
#include "executor/execution_records.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "exports/export_provenance.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "jobs/job_queue.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::sources {
class SourceTrustStore;
}  // namespace tessary::sources

namespace tessary::image_io {
struct ImageResult;
}  // namespace tessary::image_io

namespace tessary::server {

class ProxyIndex;
class MediaServices;
class AdmittedDefinitions;  // admitted_run.hpp

// The payload key that carries the estimate total admission accepted (six
// decimals), whether the paid confirmation was given or implied: a fresh
// total above it and above the minimum-spend threshold is not run unasked.
inline constexpr std::string_view ADMITTED_TOTAL_KEY = "admitted_total_usd";
// The payload key of the nodes admission unchecked because they cannot run
// here (a local tool missing, a retired Upscale model): node id -> the
// sentence that says why, which the run's events then give.
inline constexpr std::string_view UNAVAILABLE_NODES_KEY = "unavailable_nodes";
// What an admitting route attaches to the job beside its payload
// (`JobQueue::enqueue`) is an `AdmittedRunPtr` (admitted_run.hpp): the
// graph of the payload's "graph" as admission accepted it, its definitions,
// the exact estimate and budget. The worker runs and prices it without
// validating it or looking a definition up again; a job without one (queued
// by other means) has its graph validated and its definitions looked up once.
// The quality and file-name pattern of automatic exports.
inline constexpr std::int64_t AUTO_EXPORT_QUALITY = 97;
inline constexpr std::string_view AUTO_EXPORT_FILENAME_PATTERN = "{workflow}_{node}_{model}_{quality}_{hash8}";

// (node id, content digest) pairs already exported during this job.
using ExportedImages = std::set<std::pair<std::string, std::string>>;

// What a publication step sees of the finished run.
struct PublicationScope {
  const graph::GraphPayload& graph;
  // The definitions of the graph's node types.
  const AdmittedDefinitions& definitions;
  const executor::ExecutionResult& result;
  executor::ImageRuntime& runtime;
  std::shared_ptr<ProxyIndex> proxies;
  // The job's kind ("run", "preview", "live_preview" or "tool").
  const std::string& kind;
  // Filled by a tool preview that exported its image, read by auto-export.
  ExportedImages& exported;
};

// How the worker publishes results after a run. The defaults publish
// nothing; the node-preview code supplies the real steps.
class WorkerPublication {
 public:
  virtual ~WorkerPublication() = default;
  // A preview or tool run with a target: may emit "preview" and add
  // "preview_url" / "preview_before_url" to `result`. What it raises becomes
  // a "node_preview_error" event and the job goes on.
  virtual void publish_target_preview(const PublicationScope& scope, const std::string& target_id, core::Json& result);
  // Every other run: the node previews of `node_ids` (absent: every node).
  // Handles its own failures.
  virtual void publish_node_previews(const PublicationScope& scope,
                                     const std::optional<std::set<std::string>>& node_ids);
  // Work done ahead for a run whose node previews are all published: told,
  // on a thread of the worker's own while the run still goes, of a source
  // the run decoded whole, it may write what `publish_node_previews` will
  // ask for that source, so that the step finds it written. The worker
  // waits for it before that step and drops what it raises: the step then
  // does the same work again and reports its failure as it always does.
  virtual void prepare_source_preview(executor::ImageRuntime& runtime, const image_io::ImageResult& source);
};

// The shared services a job runs with.
struct WorkerServices {
  std::shared_ptr<const graph::NodeRegistry> registry;
  std::shared_ptr<const executor::GraphExecutor> executor;
  storage::TessaryPaths paths;
  std::shared_ptr<settings::ConfigStore> config_store;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance;
  std::shared_ptr<ProxyIndex> proxies;
  // Absent: the default (publishes nothing).
  std::shared_ptr<WorkerPublication> publication;
  // The video and 3D services the automatic export of 3D models asks;
  // absent: the stand-in (media_services.hpp), which raises.
  std::shared_ptr<MediaServices> media;
  // Approves the user's own files a saved value names; absent: none.
  std::shared_ptr<sources::SourceTrustStore> source_trust;
};

// The run itself (see above). RuntimeError "Queued graph payload is invalid"
// for a payload without a valid graph; the executor's and the exports' own
// errors; the queue's cancellation error once the job was cancelled.
core::Json execute_worker(const WorkerServices& services, const core::Json& payload, jobs::JobContext& context);

// `execute_worker` inside the scratch guard.
core::Json worker(const WorkerServices& services, const core::Json& payload, jobs::JobContext& context);

// True without a node id, when the graph has no such node, or when its
// definition allows targeted auto-export.
bool targeted_auto_export_allowed(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                  const std::optional<std::string>& node_id);

// Removes `work_root/<job_id>` and everything in it, only when, links
// resolved, its parent is the resolved work root, its name is exactly the
// job id, and it is a directory and not a link. Never fails.
void remove_job_scratch(const std::filesystem::path& work_root, const std::string& job_id) noexcept;

// The queue's worker function over services found at each job's start
// (null: the job fails with "The service is not running").
jobs::JobWorker make_job_worker(std::function<std::shared_ptr<const WorkerServices>()> services);

}  // namespace tessary::server
