#include "server/routes/config_routes.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/error.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

using core::Json;
using internal::ExpectedFailures;
using internal::FailureAnswer;

namespace config_routes {

using Services = std::shared_ptr<const ConfigRouteServices>;
using Source = FamilyServicesSource<ConfigRouteServices>;

// ---- failures ------------------------------------------------------------------

// An unknown setting or a value of the wrong type or range, with the
// settings' own message (which names the setting, never its value).
constexpr FailureAnswer INVALID_CONFIG{
    .status = 422, .code = "invalid_config", .expected = ExpectedFailures::type | ExpectedFailures::value};
// A settings file or credential store that refused the write: nothing was
// changed, and the answer says so instead of failing as an unexpected error.
constexpr FailureAnswer CONFIG_NOT_SAVED{
    .status = 422, .code = "config_not_saved", .expected = ExpectedFailures::file | ExpectedFailures::runtime};

// ---- answers -------------------------------------------------------------------

HttpResponse no_store(const Json& body) {
  HttpResponse response = json_response(200, core::to_compact_json(body));
  response.set_header("Cache-Control", "no-store");
  return response;
}

// The public settings of a fresh load.
Json public_config(const ConfigRouteServices& services) {
  Json body = internal::answer_failures_as(INVALID_CONFIG, [&] { return services.config_store.public_form(); });
  // The Secret Service keeps no reveal state: nothing is ever revealed.
  body["provider_keys_revealed"] = false;
  body["revealed_provider_keys"] = Json::array();
  body["tessary_data_dir"] = services.paths.root.string();
  body["temporary_data_dir"] = services.paths.transient_root.string();
  {
    std::lock_guard lock(services.storage_migration_mutex);
    body["storage_migration"] = services.storage_migration;
  }
  Json account = services.kiv_account_client.public_view();
  const Json* review = find_member(account, "review_mode");
  account["review_mode"] = review != nullptr && review->is_boolean() && review->get<bool>();
  body["kiv_account"] = std::move(account);
  return body;
}

void register_routes(Router& router, const Source& source) {
  router.get("/api/config", [source](HttpRequest&) {
    const Services services = source->running();
    return no_store(public_config(*services));
  });
  router.post("/api/config", [source](HttpRequest& request) {
    const Services services = source->running();
    Json changes = json_object_body(request);
    // Only the diagnostics preference routes change this setting.
    changes.erase("automatic_error_reports");
    if (!changes.empty()) {
      internal::answer_failures_as(CONFIG_NOT_SAVED, [&] {
        return internal::answer_failures_as(INVALID_CONFIG, [&] { return services->config_store.patch(changes); });
      });
    }
    return no_store(public_config(*services));
  });
  router.post("/api/config/unlock-provider-keys", [source](HttpRequest&) -> HttpResponse {
    source->running();
    throw APIError(409, "provider_key_unlock_unavailable", "System credential unlock is unavailable");
  });
  router.post("/api/config/lock-provider-keys", [source](HttpRequest&) -> HttpResponse {
    source->running();
    throw APIError(409, "provider_key_lock_unavailable", "System credential lock is unavailable");
  });
}

}  // namespace config_routes

ConfigRouteServices config_route_services_of(AppState& state) {
  return ConfigRouteServices{
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .kiv_account_client = required_service(state.kiv_account_client, "account client"),
      .storage_migration = state.storage_migration,
      .storage_migration_mutex = state.storage_migration_mutex,
  };
}

void register_config_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  config_routes::register_routes(router, route_services_slot.family(&config_route_services_of));
}

}  // namespace tessary::server
