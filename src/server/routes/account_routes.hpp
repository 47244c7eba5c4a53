// account_routes.hpp — signing in to the product's account and reading it.
//
//   POST /api/kiv-account/device/start            a device authorization
//   POST /api/kiv-account/device/poll             {"device_code"}
//   POST /api/kiv-account/native/register         exactly {"email", "password",
//                                                 "display_name", "accept_policy"}
//   POST /api/kiv-account/native/verify           exactly {"email", "code"}
//   POST /api/kiv-account/native/signin/start     exactly {"email"}
//   POST /api/kiv-account/native/signin/complete  exactly {"challenge_id", "code"}
//   POST /api/kiv-account/native/signin/poll      exactly {"challenge_id"}
//   GET  /api/kiv-account/summary?view=           the account summary
//   GET  /api/kiv-account/balance                 the balance
//   GET  /api/kiv-account/prices                  the price document
//   POST /api/kiv-account/disconnect              {"status": "disconnected"}
//
// Each is a thin call into the process's one `KivAccountClient`, whose answer
// passes through unchanged. The routes own the request shapes (a sign-in body
// with a key more or fewer answers 422 "customer_request_invalid" and sends
// nothing) and answer every account failure through `kiv_account_failure`.
// Only a supported price projection ("x-kiv-price-projection") is passed on;
// any other value is ignored. The policy counts as accepted only when the body
// says JSON `true`.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct AccountRouteServices {
  // The one client of the account service.
  account::KivAccountClient& kiv_account_client;
};

AccountRouteServices account_route_services_of(AppState& state);

void register_account_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
