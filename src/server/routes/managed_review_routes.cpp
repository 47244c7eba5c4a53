/*
 * Answers three HTTP routes of managed runs by checking the request here, passing it to the
 * account service and returning the reply as JSON that is not to be cached. The two review routes
 * wrap the shared client in a ManagedReviewBridge for each request and run it inside
 * review_answer, which sorts failures into account errors and one fixed 422. The incident route
 * asks reporting_allowed first, then checks the body, rebuilds the diagnostic from a short list of
 * facts and needs a receipt before it reports success. Handlers keep no state between requests;
 * each takes the running services anew.
 */
#include "server/routes/managed_review_routes.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "account/managed_review_bridge.hpp"
#include "core/release_identity.hpp"
#include "diagnostics/automatic_diagnostic_runtime.hpp"
#include "diagnostics/managed_diagnostics.hpp"
#include "server/account_failure.hpp"
#include "server/api_error.hpp"
#include "server/internal/account_requests.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"

namespace tessary::server {

namespace {

using core::Json;

// The successes of all three routes leave through this function, so the header cannot be forgotten
// in one of them.
HttpResponse no_store(const Json& body) {
  HttpResponse response = json_response(200, core::to_compact_json(body));
  response.set_header("Cache-Control", "no-store");
  return response;
}

HTTPError invalid_recovery_request() {
  return HTTPError(422, Json{{"code", "managed_invalid_request"}, {"message", "Invalid recovery request"}});
}

HTTPError invalid_local_saving_report() { return HTTPError(422, std::string("Invalid local saving report")); }

// The type test has to come first, because `get_ref` to a string throws on a JSON value of another
// type.
bool identity_text(const Json& value) {
  return value.is_string() && diagnostics::is_request_id_text(value.get_ref<const std::string&>());
}

// The query's only parameter may be `cursor`, at most once; its value.
std::optional<std::string> history_cursor(std::string_view query) {
  // An absent cursor and `cursor=` both end as empty text, while nullopt means the query is
  // refused. Callers must therefore test the optional and not the text.
  std::string cursor;
  int seen = 0;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The query moves on before the pair is judged, so the `continue` for an empty pair, as in
    // `cursor=a&&`, cannot loop for ever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (auto* part : {&key, &value}) {
      // Plus signs become spaces before percent decoding, so an encoded plus survives: `a+b` ends
      // as `a b`, but `a%2Bb` as `a+b`.
      for (char& c : *part) c = c == '+' ? ' ' : c;
    }
    const auto decoded_key = percent_decode(key);
    const auto decoded_value = percent_decode(value);
    // The count rises only for a key that decoded to `cursor`. With `cursor=a&cursor=b` the second
    // pair makes it 2 and the query is refused, instead of the last value winning.
    if (!decoded_key || !decoded_value || *decoded_key != "cursor" || ++seen > 1) return std::nullopt;
    cursor = *decoded_value;
  }
  return cursor;
}

// Settings that cannot be loaded count as a no, so nothing is sent unless the consent was really
// read. The settings are loaded on each call, so a change applies from the next report on.
bool reporting_allowed(const ManagedReviewRouteServices& services) {
  try {
    return services.config_store.load()->automatic_error_reports && services.automatic_diagnostics &&
           services.automatic_diagnostics->enabled();
  } catch (const std::exception&) {
    return false;
  }
}

// The incident's diagnostic: the allow-listed local facts and fixed texts.
Json incident_diagnostic(const Json& given) {
  Json diagnostic = Json::object();
  if (given.contains("upstream_http_status")) {
    // The status is wrapped alone in a new object, so no other member the browser sent reaches the
    // filter. If the filter drops it, the incident is still sent, only without this fact.
    const Json safe =
        diagnostics::safe_service_diagnostic(Json{{"upstream_http_status", given["upstream_http_status"]}});
    if (safe.contains("upstream_http_status")) diagnostic["upstream_http_status"] = safe["upstream_http_status"];
  }
  if (const auto it = given.find("local_request_id");
      it != given.end() && it->is_string() && diagnostics::is_public_identity(it->get_ref<const std::string&>())) {
    diagnostic["local_request_id"] = *it;
  }
  if (const auto it = given.find("local_http_status"); it != given.end() && it->is_number_integer()) {
    // Read as 64 bits before the range test, so a large number cannot be cut down into the range:
    // 4294967496 would become 200 in 32 bits. A status outside 100 to 599 is left out, not
    // refused.
    const auto status = it->get<std::int64_t>();
    if (status >= 100 && status <= 599) diagnostic["local_http_status"] = status;
  }
  // These members are set here and not taken from the request, so the report's wording does not
  // depend on what the browser sent.
  diagnostic["stage"] = "delivery";
  diagnostic["app_version"] = std::string(core::APP_VERSION);
  diagnostic["code"] = "local_save_failed";
  diagnostic["message"] = "Kiv could not save this result on this computer.";
  return diagnostic;
}

// The family's failure table: an account error answers as the account says
// (`kiv_account_failure`); a reply or request the review bridge refuses is an
// invalid recovery request.
template <typename Step>
HttpResponse review_answer(Step&& step) {
  return internal::answer_failures_by<diagnostics::KivAccountError>(&kiv_account_failure, [&] {
    try {
      return no_store(step());
    } catch (const ValueError& error) {
      // A ValueError that the shared rule does not count as a value failure goes on unchanged, so
      // it is not passed off as a bad request by the client.
      if (!internal::is_expected_failure(error, internal::ExpectedFailures::value)) throw;
      throw invalid_recovery_request();
    }
  });
}

}  // namespace

// The store and the client are asked for as required services. The diagnostics pointer is copied
// as it stands and may be null, which reporting_allowed tests before using it.
ManagedReviewRouteServices managed_review_route_services_of(AppState& state) {
  return {
      .config_store = required_service(state.config_store, "settings store"),
      .kiv_account_client = required_service(state.kiv_account_client, "account client"),
      .automatic_diagnostics = state.automatic_diagnostics,
  };
}

void register_managed_review_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&managed_review_route_services_of);
  router.post("/api/kiv-account/managed/runs/review-visibility", [services](HttpRequest& request) {
    const auto running = services->running();
    Json body;
    try {
      body = json_object_body(request);
    } catch (const RequestValidationError&) {
      throw invalid_recovery_request();
    }
    // The key test must come first: `[]` on a mutable JSON object would add a missing key as null.
    // `hidden` goes to the bridge as it was sent.
    if (!internal::has_managed_keys(body, {"hidden", "run_id", "request_id"}) || !body["run_id"].is_string() ||
        !body["request_id"].is_string()) {
      throw invalid_recovery_request();
    }
    return review_answer([&] {
      account::ManagedReviewBridge bridge(running->kiv_account_client);
      return bridge.visibility(body["run_id"].get<std::string>(), body["hidden"],
                               body["request_id"].get<std::string>());
    });
  });
  router.get("/api/kiv-account/managed/runs/history", [services](HttpRequest& request) {
    const auto running = services->running();
    const auto cursor = history_cursor(request.query);
    if (!cursor) throw invalid_recovery_request();
    return review_answer([&] {
      account::ManagedReviewBridge bridge(running->kiv_account_client);
      return bridge.history(*cursor);
    });
  });
}

void register_managed_incident_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&managed_review_route_services_of);
  router.post("/api/kiv-account/managed/runs/{run_id}/incident", [services](HttpRequest& request) {
    const auto running = services->running();
    // Tested before the body is read, so with reporting off the answer is 409 whatever the body
    // holds.
    if (!reporting_allowed(*running)) throw HTTPError(409, std::string("Automatic error reporting is off"));
    const std::string& run_id = request.path_params.at("run_id");
    Json body;
    try {
      body = json_object_body(request);
    } catch (const RequestValidationError&) {
      throw invalid_local_saving_report();
    }
    if (!account::is_managed_run_uuid(run_id) ||
        !internal::has_managed_keys(body, {"diagnostic", "request_id", "idempotency_key"}) ||
        !identity_text(body["request_id"]) || !identity_text(body["idempotency_key"])) {
      throw invalid_local_saving_report();
    }
    // This refers into `body`. The later reads of `body` use keys already known to be there, so
    // they insert nothing and the reference stays valid.
    const Json& given = body["diagnostic"];
    if (!given.is_object()) throw invalid_local_saving_report();
    for (auto it = given.begin(); it != given.end(); ++it) {
      // An unknown fact refuses the whole report, while a known fact with an unusable value is
      // dropped later by incident_diagnostic. So `local_http_status` 999 is sent without the
      // status, but an extra key `path` sends nothing.
      if (it.key() != "local_request_id" && it.key() != "local_http_status" && it.key() != "upstream_http_status") {
        throw invalid_local_saving_report();
      }
    }
    Json payload = Json::object();
    payload["schema_version"] = 1;
    payload["request_id"] = body["request_id"];
    payload["run_id"] = run_id;
    payload["idempotency_key"] = body["idempotency_key"];
    payload["kind"] = "local_save";
    payload["diagnostic"] = incident_diagnostic(given);
    return internal::answer_failures_by<diagnostics::KivAccountError>(&kiv_account_failure, [&] {
      Json reply;
      try {
        reply = running->kiv_account_client.managed_json("/v1/managed/runs/incident", payload);
      } catch (const ValueError&) {
        reply = Json::object();  // a 200 body that is no JSON confirms nothing
      }
      // `contains` is false for a reply that is not an object, so a list or a bare number also
      // ends without a receipt.
      const auto receipt = reply.contains("incident")
                               ? diagnostics::safe_service_incident(reply["incident"], Json(run_id))
                               : std::nullopt;
      if (!receipt) {
        // Thrown inside the wrapper, so kiv_account_failure answers it in the same form as an
        // error from the account service itself.
        throw diagnostics::KivAccountError("account_service_invalid",
                                           "The local saving report could not be confirmed.");
      }
      return no_store(Json{{"schema_version", 1}, {"incident", *receipt}});
    });
  });
}

}  // namespace tessary::server
