// delivery_routes.hpp — the managed delivery inbox and the spending record.
//
//   POST /api/kiv-account/managed/delivery-inbox               the item: {"item"}
//   GET  /api/kiv-account/managed/delivery-inbox?account_id=   {"items"}, each
//        with "destination_available"
//   GET  /api/kiv-account/managed/delivery-inbox/{workflow_id}?account_id=
//        the account's pending, not queue-dismissed items of that workflow
//   POST /api/kiv-account/managed/delivery-inbox/{run_id}/library-visibility
//        {"hidden", "account_id"}
//   POST /api/kiv-account/managed/delivery-inbox/{run_id}/recover-as-new
//        {"account_id"}: the item re-targeted to a new recovered workflow
//   GET  /api/spending?start=&end=&bucket=&scope_kind=&scope_id=&amount_unit=
//   POST /api/spending/managed   exactly {"run_id", "workflow_id",
//        "operation_id", "workflow_name", "settled_credits"}: {"recorded", "credits"}
//   POST /api/spending/guidance  {"estimate_usd", "project_id", "workflow_id"}
//
// The inbox keeps results durably until a workflow saves them; staging runs
// under the application's `storage_sweep_lock`, so a storage sweep never
// sees a half-staged result. Every inbox refusal answers 409
// "managed_delivery_inbox_unavailable" with the inbox's text.
//
// An item's destination is available when its workflow (the bundled
// catalogue's, else the library's) still has a node with the item's node id;
// an item whose workflow cannot be read (an invalid id, a missing workflow, a
// bundled workflow failing its verification) has none, and never fails the
// list of the others.
//
// A managed run's settled credits are recorded once per run: the ledger's
// event id is derived from the run id in its one canonical UUID form, so any
// spelling of the same UUID names the same event.
#pragma once

#include <mutex>

#include "server/route_services.hpp"
#include "server/router.hpp"
#include "server/storage_sweep_lock.hpp"

namespace tessary::server {

struct DeliveryRouteServices {
  managed::ManagedDeliveryInbox& managed_delivery_inbox;
  // Serialises saves, packaging and every storage sweep.
  StorageSweepLock& storage_sweep_lock;
  workflows::VersionedGraphLibrary& library;
  workflows::BundledWorkflowCatalog& bundled_workflows;
  executor::SpendingLedger& spending_ledger;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
};

DeliveryRouteServices delivery_route_services_of(AppState& state);

void register_delivery_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
