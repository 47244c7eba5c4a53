// managed_run_routes.hpp — every step of a managed run, carried to the
// account service.
//
//   POST /api/kiv-account/managed/quote             {operation_id, billable_parameters,
//                                                   operation_schema_version}
//   POST /api/kiv-account/managed/runs              {quote_id, idempotency_key}
//   GET  /api/kiv-account/managed/runs/creation     ?quote_id=&idempotency_key=
//   POST /api/kiv-account/managed/runs/abandon-creation {quote_id, idempotency_key}
//   POST /api/kiv-account/managed/uploads           {run_id, field_name, source_path,
//                                                   content_type, idempotency_key;
//                                                   source_result, prepared_sha256}
//   POST /api/kiv-account/managed/runs/input        {run_id, manifest, idempotency_key}
//   GET  /api/kiv-account/managed/runs/{run_id}
//   POST /api/kiv-account/managed/runs/{run_id}/progress     {}
//   POST /api/kiv-account/managed/runs/{run_id}/cancel       {idempotency_key}
//   POST /api/kiv-account/managed/runs/{run_id}/download     {content_type; output_index}
//   POST /api/kiv-account/managed/runs/{run_id}/acknowledge  {idempotency_key}
//
// Bodies hold exactly their keys (422 "managed_invalid_request" otherwise)
// and nothing is sent for any other shape; the service request id is always
// made by the client. Account failures answer through `kiv_account_failure`.
//
// Only the upload does local work: it sends a prepared transport copy after
// checking it again (by its digest and type), a saved node result written as
// a PNG into "<cache>/managed-input" (named by a digest this computer
// computed: the stored record's key, or the source file hashed afresh; never
// by the request's own claim), or a user file the source trust store
// approves. Downloads go into "<images>/managed"; the client writes a
// temporary file, so a failed download leaves nothing under a final name.
//
// The run read is registered after "creation" and after the review routes'
// "history", so neither literal path is ever read as a run id.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct ManagedRunRouteServices {
  account::KivAccountClient& kiv_account_client;
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  exports::ExportProvenanceStore& export_provenance;
  sources::SourceTrustStore& source_trust;
  // Reads prepared transport copies back.
  managed::ManagedInputs& managed_inputs;
};

ManagedRunRouteServices managed_run_route_services_of(AppState& state);

void register_managed_run_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
