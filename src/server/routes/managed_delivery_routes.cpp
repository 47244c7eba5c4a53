/*
 * Registers one POST handler that parses the body, then asks the inbox to drop a run from its
 * queue and wraps the resulting item in a JSON object.
 */
#include "server/routes/managed_delivery_routes.hpp"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "managed/managed_delivery_inbox.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

namespace {

constexpr internal::FailureAnswer INBOX_UNAVAILABLE{.status = 409, .code = "managed_delivery_inbox_unavailable"};

}  // namespace

ManagedDeliveryRouteServices managed_delivery_route_services_of(AppState& state) {
  return {
      .managed_delivery_inbox = required_service(state.managed_delivery_inbox, "managed delivery inbox"),
      .storage_sweep_lock = state.storage_sweep_lock,
  };
}

void install_managed_delivery_queue_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&managed_delivery_route_services_of);
  // The handler outlives this function, so it holds the family handle by value and looks up the
  // running services on each request.
  router.post("/api/kiv-account/managed/delivery-inbox/{run_id}/dismiss-queue", [services](HttpRequest& request) {
    const auto running = services->running();
    const core::Json body = json_object_body(request);
    const std::string account_id = text_or_empty(body, "account_id");
    core::Json answer = core::Json::object();
    answer["item"] = internal::answer_failures_of<managed::ManagedDeliveryInboxError>(INBOX_UNAVAILABLE, [&] {
      // Taken after the body is parsed, so a malformed request does not hold up a sweep; it is
      // released when the lambda returns, before the answer is serialised.
      std::lock_guard sweeping(running->storage_sweep_lock);
      return running->managed_delivery_inbox.dismiss_from_queue(request.path_params.at("run_id"), account_id);
    });
    return json_response(200, core::to_compact_json(answer));
  });
}

}  // namespace tessary::server
