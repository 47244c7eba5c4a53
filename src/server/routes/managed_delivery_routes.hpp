// managed_delivery_routes.hpp — the delivery inbox's queue dismissal.
//
//   POST /api/kiv-account/managed/delivery-inbox/{run_id}/dismiss-queue
//        body {"account_id"}: the item leaves the delivery queue and is kept
//        as a retained result (its media stay protected); {"item": item}.
//
// The dismissal runs under the application's `storage_sweep_lock`, so no
// storage sweep reads the inbox half-way through it. An inbox refusal answers
// 409 `managed_delivery_inbox_unavailable` with its message.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct ManagedDeliveryRouteServices {
  managed::ManagedDeliveryInbox& managed_delivery_inbox;
  // Serialises saves, packaging and every storage sweep.
  StorageSweepLock& storage_sweep_lock;
};

ManagedDeliveryRouteServices managed_delivery_route_services_of(AppState& state);

void install_managed_delivery_queue_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
