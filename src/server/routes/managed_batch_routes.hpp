// managed_batch_routes.hpp — the batch preparation routes of managed runs.
//
//   POST /api/managed-workflow/batch-inputs
//        {"graph", "node_id"} -> the prepared batch of that Batch Media node:
//        {"node_id", "identity", "outputs": {"image": [descriptors],
//        "video": [video items]}}; refusals 422 `batch_inputs_unavailable`.
//   POST /api/managed-workflow/batch-plan
//        {"graph", "paid_node_ids"} -> {"schema_version": 1, "nodes",
//        "invocations", "prepared"}; refusals 422 `batch_plan_unavailable`.
//
// Materialising a Batch Media node runs its unpaid upstream branch for real,
// on this request's thread, with a runtime of its own that allows no side
// effects, without paid confirmation and under a budget of 0; its videos are
// rendered into "managed-batch-video" in the general cache folder. While it
// runs it counts as an active job, so no purge or cleanup removes what it is
// writing, and it stops when the client goes away. The plan then prices the
// paid part of the graph with the executor's estimate, watched by
// `managed::ManagedBatchTrace` (account/managed_batch_planning.hpp).
//
// A missing body key ("'graph'"), a malformed graph and every value, type,
// file or executor error answer 422 with the route's code and the error's
// text; the source trust and validation checks answer with their own errors.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

class MediaServices;

struct ManagedBatchRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The node types, catalogue and plug-ins; immutable once published.
  const graph::NodeRegistry& registry;
  const executor::GraphExecutor& executor;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  exports::ExportProvenanceStore& export_provenance;
  // The video and 3D services.
  MediaServices& media;
  // Batch Media materialisations in progress; counted as active jobs, so
  // purges and cleanups wait for them.
  std::atomic<std::int64_t>& batch_preparations;
};

ManagedBatchRouteServices managed_batch_route_services_of(AppState& state);

void install_managed_batch_preparation(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
