#include "server/routes/managed_delivery_routes.hpp"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "managed/managed_delivery_inbox.hpp"
#include "server/api_error.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

void install_managed_delivery_queue_routes(Router& router, RouteServicesSource services) {
  router.post("/api/kiv-account/managed/delivery-inbox/{run_id}/dismiss-queue", [services](HttpRequest& request) {
    const auto running = services->running();
    const core::Json body = json_object_body(request);
    const std::string account_id = text_or_empty(body, "account_id");
    core::Json answer = core::Json::object();
    try {
      std::lock_guard sweeping(running->storage_sweep_lock);
      answer["item"] = running->managed_delivery_inbox.dismiss_from_queue(request.path_params.at("run_id"), account_id);
    } catch (const managed::ManagedDeliveryInboxError& error) {
      throw APIError(409, "managed_delivery_inbox_unavailable", error.what());
    }
    return json_response(200, core::to_compact_json(answer));
  });
}

}  // namespace tessary::server
