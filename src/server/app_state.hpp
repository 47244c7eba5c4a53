// app_state.hpp — the application's record of its stores, and the job
// queue's lanes.
//
// `AppState` is filled by the application's start-up (application_factory.hpp)
// in a fixed order and read afterwards; nothing in it is replaced once
// start-up completed, but for the job queue, which is built last and dropped
// again by a clean shutdown. Routes never read it: start-up checks the
// services each route family uses once and hands them over as the family's
// own services struct (route_services.hpp).
//
// The header names the stores by declaration only, so including it costs
// little; whoever uses a store includes its own header.
//
// Threads: start-up and shutdown run on one thread, before the server accepts
// requests and after it stopped. `jobs` and `diagnostics` are read
// atomically, because the stores' active-jobs callbacks and the request
// journal read them from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "server/leftover_files.hpp"
#include "server/storage_sweep_lock.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::diagnostics {
class OperationalDiagnostics;
class AutomaticDiagnosticRuntime;
}  // namespace tessary::diagnostics
namespace tessary::settings {
class ConfigStore;
}  // namespace tessary::settings
namespace tessary::workflows {
class VersionedGraphLibrary;
class WorkspaceRecoveryStore;
class BundledWorkflowCatalog;
class ProjectCatalog;
class ReusableAssetCatalog;
}  // namespace tessary::workflows
namespace tessary::sources {
class SourceTrustStore;
class LiveMediaFolders;
}  // namespace tessary::sources
namespace tessary::cleanup {
class ActiveImageSessions;
class StorageCleanupPlans;
class NodeCacheProvenanceCache;
}  // namespace tessary::cleanup
namespace tessary::exports {
class ExportProvenanceStore;
}  // namespace tessary::exports
namespace tessary::storage {
class PackagedContracts;
class CacheStore;
}  // namespace tessary::storage
namespace tessary::graph {
class NodeRegistry;
}  // namespace tessary::graph
namespace tessary::plugin_host {
struct PluginIssue;
}  // namespace tessary::plugin_host
namespace tessary::managed {
class OperationBindings;
class ManagedInputs;
class ManagedDeliveryInbox;
}  // namespace tessary::managed
namespace tessary::executor {
class LatestNodeCacheOwners;
class GraphExecutor;
class SpendingLedger;
}  // namespace tessary::executor
namespace tessary::jobs {
class JobQueue;
}  // namespace tessary::jobs
namespace tessary::creative {
class CompositorPixelCache;
}  // namespace tessary::creative
namespace tessary::net {
class HttpClient;
}  // namespace tessary::net
namespace tessary::models {
class UpscaleModelInstaller;
class LocalImageModels;
}  // namespace tessary::models

namespace tessary::account {
class KivAccountClient;
}  // namespace tessary::account
namespace tessary::managed {
class ReviewedPlanChecks;
}  // namespace tessary::managed
namespace tessary::providers {
struct ProviderModels;
}  // namespace tessary::providers
namespace tessary::creative {
class TimelineExportJobs;
}  // namespace tessary::creative

namespace tessary::server {

class LocalApiLaunchSession;
class RequestJournal;
using models::UpscaleModelInstaller;
class ProxyIndex;
class NativeDesktop;
class GenerationExportMoves;
class RestoreAlignmentCache;
struct WorkerServices;
struct RetiredNodeCacheImages;

// The job queue's lanes and their worker threads.
inline constexpr std::string_view GENERAL_LANE = "general";
inline constexpr std::string_view ACCELERATOR_LANE = "accelerator";
inline constexpr int GENERAL_LANE_WORKERS = 4;
inline constexpr int ACCELERATOR_LANE_WORKERS = 1;

struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<LocalApiLaunchSession> local_api_launch_session;
  // The one client every outside request of this service goes through.
  std::shared_ptr<const net::HttpClient> http_client;
  std::atomic<std::shared_ptr<diagnostics::OperationalDiagnostics>> diagnostics;
  std::atomic<std::shared_ptr<RequestJournal>> request_journal;
  std::optional<storage::TessaryPaths> paths;
  bool isolated_data_root = false;
  std::filesystem::path location_pointer;
  bool review_mode = false;
  std::shared_ptr<settings::ConfigStore> config_store;
  std::shared_ptr<UpscaleModelInstaller> upscale_model_installer;
  std::shared_ptr<account::KivAccountClient> kiv_account_client;
  // Null when it could not be built; set once, before requests are served.
  std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> automatic_diagnostics;
  std::shared_ptr<sources::SourceTrustStore> source_trust;
  std::shared_ptr<sources::LiveMediaFolders> live_media_folders;
  // The desktop's choosers and file manager (server/native_desktop.hpp); the
  // windowless one when the launcher gave none.
  std::shared_ptr<NativeDesktop> native_desktop;
  // The local models the previews ask (the face model); the unavailable
  // ones when the launcher gave none.
  std::shared_ptr<const models::LocalImageModels> local_models;
  // The alignments the composite preview reuses (restore_alignment_cache.hpp).
  std::shared_ptr<RestoreAlignmentCache> restore_preview_alignment_cache;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance;
  // {"scaffold", "assets", "removed_stale_work_bytes",
  //  "removed_orphaned_compositor_preview_bytes"}, written and read under
  // `storage_migration_mutex` once requests are served.
  core::Json storage_migration;
  std::mutex storage_migration_mutex;
  std::shared_ptr<storage::PackagedContracts> contracts;
  std::shared_ptr<graph::NodeRegistry> registry;
  std::vector<plugin_host::PluginIssue> plugin_issues;
  // The saved workflows with their version history.
  std::shared_ptr<::tessary::workflows::VersionedGraphLibrary> library;
  std::shared_ptr<workflows::BundledWorkflowCatalog> bundled_workflows;
  std::shared_ptr<workflows::ProjectCatalog> projects;
  std::shared_ptr<workflows::ReusableAssetCatalog> reusable_assets;
  // Serialises writes into the stores with the storage sweeps; refuses
  // writes once the data root moved (storage_sweep_lock.hpp).
  StorageSweepLock storage_sweep_lock;
  std::shared_ptr<workflows::WorkspaceRecoveryStore> workspace_recovery;
  std::shared_ptr<managed::ManagedDeliveryInbox> managed_delivery_inbox;
  // The images open views show, kept from cleanup, and the reviewed cleanup
  // plans waiting to be applied.
  std::shared_ptr<cleanup::ActiveImageSessions> storage_sessions;
  std::shared_ptr<cleanup::StorageCleanupPlans> storage_cleanup_plans;
  // The usage report's last node-cache classification, and the images that
  // retired node-cache entries left for the next image sweep (touched only
  // under `storage_sweep_lock`).
  std::shared_ptr<cleanup::NodeCacheProvenanceCache> storage_usage_provenance;
  std::shared_ptr<RetiredNodeCacheImages> node_cache_pending_images;
  // Monotonic seconds of the sessions, the plans and the retired-image sweep.
  std::function<double()> storage_clock;
  std::shared_ptr<executor::SpendingLedger> spending_ledger;
  // The packaged operation bindings, read on first use, and the managed
  // input preparation that reads its limits from them.
  std::shared_ptr<managed::OperationBindings> operation_bindings;
  std::shared_ptr<managed::ManagedInputs> managed_inputs;
  // The provider documents that admission and the reviewed plan check read
  // (the fal and BytePlus profiles), and that check, which the executor runs.
  std::shared_ptr<const providers::ProviderModels> provider_models;
  std::shared_ptr<managed::ReviewedPlanChecks> reviewed_plan_checks;
  // The removed generations' exports this process moved aside, by undo
  // token; read and changed under `generation_export_move_lock`.
  std::mutex generation_export_move_lock;
  std::shared_ptr<GenerationExportMoves> generation_export_moves;
  std::shared_ptr<storage::CacheStore> cache;
  std::shared_ptr<executor::LatestNodeCacheOwners> node_cache_owners;
  std::shared_ptr<storage::CacheStore> node_cache;
  std::shared_ptr<executor::GraphExecutor> executor;
  std::shared_ptr<ProxyIndex> proxies;
  // Decoded sources of the compositor editor's draft previews, by file
  // identity.
  std::shared_ptr<creative::CompositorPixelCache> compositor_source_pixels;
  // The storyboard timeline exports; built with the application, so the
  // desktop close guard can hold it before start-up, and shut down last.
  std::shared_ptr<creative::TimelineExportJobs> storyboard_timeline_jobs;
  // What queued jobs run with; set just before the queue is built.
  std::shared_ptr<const WorkerServices> worker_services;
  // Null until the queue is built, and again after a clean shutdown.
  std::atomic<std::shared_ptr<jobs::JobQueue>> jobs;
  // Held (shared) while the service serves from its work folder.
  std::optional<WorkFolderLock> work_folder_lock;
  // Removes what writers killed mid-write left in the stores, while the
  // service already serves; stopped and joined by shutdown.
  std::jthread store_sweep;
  // Batch Media materialisations that requests are running outside the
  // queue; they write into the stores as jobs do, so they count as jobs.
  std::atomic<std::int64_t> batch_preparations{0};

  // The queue's active jobs (0 while there is no queue) and the running
  // Batch Media materialisations.
  std::int64_t active_jobs() const;
};

}  // namespace tessary::server
