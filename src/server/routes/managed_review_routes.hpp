// managed_review_routes.hpp — the managed run review screens' routes.
//
//   POST /api/kiv-account/managed/runs/review-visibility
//        body exactly {"hidden", "run_id", "request_id"}: the run summary
//   GET  /api/kiv-account/managed/runs/history?cursor=<uuid>: one page
//   POST /api/kiv-account/managed/runs/{run_id}/incident
//        body exactly {"diagnostic", "request_id", "idempotency_key"}: asks
//        the account service to record that a delivered result could not be
//        saved on this computer; {"schema_version": 1, "incident": receipt}
//
// None of them hands a credential to the browser: each goes through the
// account client. Successes carry "Cache-Control: no-store"; account
// failures answer through `kiv_account_failure`. The review routes' own
// refusals are 422 {"detail": {"code": "managed_invalid_request", "message":
// "Invalid recovery request"}}; the incident route's are plain {"detail"}
// texts, and it sends nothing unless the user allowed automatic error
// reports and reporting is available.
//
// The review routes are registered before any route with a `{run_id}` in the
// same place, so "history" and "review-visibility" are never taken for a run.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct ManagedReviewRouteServices {
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  // The one client of the account service.
  account::KivAccountClient& kiv_account_client;
  // Null when the optional error reports could not be built.
  std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> automatic_diagnostics;
};

ManagedReviewRouteServices managed_review_route_services_of(AppState& state);

void register_managed_review_routes(Router& router, const RouteServicesSlot& route_services_slot);
void register_managed_incident_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
