/*
 * Registers the account endpoints as a table of captureless handlers that all run through one
 * shared wrapper. For each request the wrapper fetches the running services, calls the handler
 * with the account client and lets `internal::account_answer` turn the outcome into a response.
 * Handlers that need a body parse and check it before calling the client, so a refused request
 * never reaches the account service. Nothing is kept between requests here; sign-in progress is
 * carried by the codes and ids the caller sends back.
 */
#include "server/routes/account_routes.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "server/api_error.hpp"
#include "server/internal/account_requests.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

namespace account_routes {

using core::Json;
using Client = account::KivAccountClient;

// The body of a sign-in route, holding exactly `keys`; nothing is sent for
// any other shape.
Json sign_in_body(HttpRequest& request, std::initializer_list<std::string_view> keys) {
  Json body = json_object_body(request);
  // The handlers index the returned body without testing for keys, so this check must come first.
  // For example, {"email", "code"} sent to signin/start, which wants only "email", answers 422
  // before the client is called.
  if (!internal::has_managed_keys(body, keys)) {
    throw APIError(422, "customer_request_invalid", "The account request shape is invalid.");
  }
  return body;
}

// The supported price projection the request names, if any.
std::optional<std::string> price_projection(const HttpRequest& request) {
  const auto value = request.header(account::PRICE_PROJECTION_HEADER);
  if (!value) return std::nullopt;
  // The header text is judged by `price_projection_options`; when its answer lacks the key, the
  // value is treated like an absent header, not as an error.
  const Json option = account::price_projection_options(std::string(*value));
  if (!option.contains("price_projection")) return std::nullopt;
  return option["price_projection"].get<std::string>();
}

using Handler = Json (*)(Client&, HttpRequest&);

void register_routes(Router& router, const FamilyServicesSource<AccountRouteServices>& services) {
  const auto add = [&](const char* method, const char* path, Handler handle) {
    // The closure outlives this function, so it copies `services` and the handler pointer instead
    // of referring to them. `Handler` is a plain function pointer, so a handler lambda may not
    // capture anything.
    router.add(method, path, [services, handle](HttpRequest& request) {
      // Held in a local so the services stay alive while the handler uses the client reference
      // taken from them.
      const auto running = services->running();
      return internal::account_answer([&] { return handle(running->kiv_account_client, request); });
    });
  };
  add("POST", "/api/kiv-account/device/start", [](Client& client, HttpRequest&) {
    return client.begin(account::sign_in_platform(), account::sign_in_device_label());
  });
  add("POST", "/api/kiv-account/device/poll", [](Client& client, HttpRequest& request) {
    return client.poll(internal::request_text(json_object_body(request), "device_code"));
  });
  add("POST", "/api/kiv-account/native/register", [](Client& client, HttpRequest& request) {
    const Json body = sign_in_body(request, {"email", "password", "display_name", "accept_policy"});
    // Comparing with a JSON boolean is strict: the text "true" or the number 1 yields false and is
    // passed on as not accepted.
    return client.register_native(internal::request_text(body, "display_name"), internal::request_text(body, "email"),
                                  internal::request_text(body, "password"), body["accept_policy"] == Json(true));
  });
  add("POST", "/api/kiv-account/native/verify", [](Client& client, HttpRequest& request) {
    const Json body = sign_in_body(request, {"email", "code"});
    return client.verify_native(internal::request_text(body, "email"), internal::request_text(body, "code"));
  });
  add("POST", "/api/kiv-account/native/signin/start", [](Client& client, HttpRequest& request) {
    const Json body = sign_in_body(request, {"email"});
    return client.start_native_sign_in(internal::request_text(body, "email"), account::sign_in_platform(),
                                       account::sign_in_device_label());
  });
  add("POST", "/api/kiv-account/native/signin/complete", [](Client& client, HttpRequest& request) {
    const Json body = sign_in_body(request, {"challenge_id", "code"});
    return client.complete_native_sign_in(internal::request_text(body, "challenge_id"),
                                          internal::request_text(body, "code"));
  });
  add("POST", "/api/kiv-account/native/signin/poll", [](Client& client, HttpRequest& request) {
    const Json body = sign_in_body(request, {"challenge_id"});
    return client.poll_native_sign_in(internal::request_text(body, "challenge_id"));
  });
  add("GET", "/api/kiv-account/summary", [](Client& client, HttpRequest& request) {
    // A missing or unknown view leaves both flags false, and at most one of them can be true.
    const std::string view = query_value(request.query, "view").value_or("");
    return client.summary(view == "compact-v1", view == "compact-account-v2", price_projection(request));
  });
  add("GET", "/api/kiv-account/balance", [](Client& client, HttpRequest&) { return client.balance(); });
  add("GET", "/api/kiv-account/prices",
      [](Client& client, HttpRequest& request) { return client.prices(price_projection(request)); });
  add("POST", "/api/kiv-account/disconnect", [](Client& client, HttpRequest&) {
    // The call yields no document, so the status is built here; if it throws, the status line is
    // not reached.
    client.disconnect();
    return Json{{"status", "disconnected"}};
  });
}

}  // namespace account_routes

AccountRouteServices account_route_services_of(AppState& state) {
  return {.kiv_account_client = required_service(state.kiv_account_client, "account client")};
}

void register_account_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  account_routes::register_routes(router, route_services_slot.family(&account_route_services_of));
}

}  // namespace tessary::server
