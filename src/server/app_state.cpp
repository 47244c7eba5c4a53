/*
 * Defines the application state's construction and destruction after the service headers are
 * included, and adds up its active work from the job queue and the batch preparations.
 */
#include "server/app_state.hpp"

#include "diagnostics/automatic_diagnostic_runtime.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "executor/graph_executor.hpp"
#include "executor/node_cache_ownership.hpp"
#include "exports/export_provenance.hpp"
#include "graph/node_registry.hpp"
#include "jobs/job_queue.hpp"
#include "models/local_image_models.hpp"
#include "plugin_host/plugin_loader.hpp"
#include "server/job_worker.hpp"
#include "server/later_services.hpp"
#include "server/local_api_security.hpp"
#include "server/preview_proxy.hpp"
#include "server/request_diagnostics.hpp"
#include "server/restore_alignment_cache.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_store.hpp"
#include "storage/packaged_contracts.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace tessary::server {

AppState::AppState() = default;
AppState::~AppState() = default;

// The queue is loaded once, so the null test and the call use the same one. Without a queue only
// preparations count; 2 active jobs and 1 preparation give 3. The two parts are read one after the
// other, not as a single snapshot.
std::int64_t AppState::active_jobs() const {
  const auto queue = jobs.load();
  return (queue ? queue->active_jobs() : 0) + batch_preparations.load();
}

}  // namespace tessary::server
