/*
 * Serves the managed delivery inbox and the spending figures. Inbox calls run inside inbox_answer,
 * which turns their failures into answers from one table, while each spending route translates
 * SpendingLedgerError into a 422 with a code of its own. destination_available links two inbox
 * routes: it sets the flag shown in an account's list and decides whether an item may be recovered
 * as a new workflow. Staging a delivery is the one step here that takes the storage sweep lock.
 */
#include "server/routes/delivery_routes.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/spending_ledger.hpp"
#include "executor/spending_recorder.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "server/api_error.hpp"
#include "server/internal/account_requests.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "workflows/bundled_workflow_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

namespace delivery_routes {

using core::Json;
using internal::FailureAnswer;
using internal::FailureRow;
using internal::request_text;
using Services = DeliveryRouteServices;

// The family's failure table.
constexpr FailureRow INBOX_FAILURES[] = {
    {&internal::is_failure<managed::ManagedDeliveryInboxError>,
     {.status = 409, .code = "managed_delivery_inbox_unavailable", .expected = internal::ExpectedFailures::value}},
    {&internal::is_failure<OSError>,
     {.status = 409,
      .code = "managed_delivery_inbox_unavailable",
      .expected = internal::ExpectedFailures::file,
      .message = "The managed delivery inbox could not be read or written on this computer."}},
};
// One answer for each ledger call: INVALID_RANGE for query, INVALID_ESTIMATE for guidance and
// INVALID_MANAGED_SPENDING for record.
constexpr FailureAnswer INVALID_RANGE{.status = 422, .code = "invalid_spending_range"};
constexpr FailureAnswer INVALID_ESTIMATE{.status = 422, .code = "invalid_spending_estimate"};
constexpr FailureAnswer INVALID_MANAGED_SPENDING{.status = 422, .code = "invalid_managed_spending"};

// The three messages share one error code, so the text alone tells the client whether the set of
// fields, the run id or the values were refused.
constexpr std::string_view MANAGED_SPENDING_FIELDS = "Managed spending fields are invalid";
constexpr std::string_view MANAGED_RUN_IDENTITY = "Managed run identity is invalid";
constexpr std::string_view MANAGED_SPENDING_VALUES = "Managed spending values are invalid";

// Being noreturn, it can stand as a guard: code after a refused null pointer or empty optional may
// dereference it without an else branch.
[[noreturn]] void refuse(int status, const char* code, std::string_view message) {
  throw APIError(status, code, std::string(message));
}

// The return type follows the step, so the same wrapper serves a single item and a list.
template <typename Step>
auto inbox_answer(Step&& step) -> decltype(step()) {
  return internal::answer_failures_from(INBOX_FAILURES, std::forward<Step>(step));
}

HttpResponse ok(const Json& body) { return json_response(200, core::to_compact_json(body)); }

bool is_hex(char c) {
  const char lower = core::ascii_lower(c);
  return (lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f');
}

// The lowercase hyphenated form of a UUID written hyphenated, as 32 hex
// digits, in braces or after "urn:uuid:", in any letter case.
std::optional<std::string> canonical_uuid(std::string_view text) {
  constexpr std::string_view URN = "urn:uuid:";
  // The prefix is matched in any letter case, and the strict size test means something must follow
  // it. Only one wrapping is removed: "urn:uuid:{...}" leaves 38 characters and is refused by the
  // length test below.
  if (text.size() > URN.size() && core::ascii_lower(text.substr(0, URN.size())) == URN) {
    text.remove_prefix(URN.size());
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Hyphens must stand at these four places and nowhere else, so a text of 36 characters that
      // passes gives 32 digits.
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string canonical;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (!is_hex(digits[i])) return std::nullopt;
    // These positions count digits, not output characters. With the hyphens already written, 8,
    // 12, 16 and 20 digits put the hyphens at 8, 13, 18 and 23 of the result.
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
    canonical.push_back(core::ascii_lower(digits[i]));
  }
  return canonical;
}

// Whether `text` is "0" or 1 to 9 digits without a leading zero.
bool is_settled_credits(const std::string& text) {
  if (text == "0") return true;
  // The cap makes 999999999 the largest amount, well within the range of std::stoll. "007", "-5"
  // and "1.5" are refused.
  return core::is_ascii_digits(text) && text.size() <= 9 && text.front() != '0';
}

// Lowercase letters, digits and underscores, 3 to 96 of them; a capital or a hyphen fails.
bool is_operation_id(const std::string& text) {
  return text.size() >= 3 && text.size() <= 96 &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// The workflow an item belongs to, read for its nodes; anything that keeps it
// from being read (an invalid id, a missing workflow, a bundled workflow that
// fails its verification) means it has no destination.
bool destination_available(const Services& services, const Json& item) {
  // An item marked for a new workflow has no destination even if its old workflow still loads.
  if (request_text(item, "recovery_mode") == "new_workflow") return false;
  const std::string workflow_id = request_text(item, "workflow_id");
  // contains is tested first because operator[] on a const object requires the key to exist.
  const std::string node_id = core::text_form(item.contains("node_id") ? item["node_id"] : Json());
  Json graph;
  try {
    // A bundled workflow wins over a Library one with the same id.
    graph = services.bundled_workflows.has(workflow_id) ? services.bundled_workflows.artifact(workflow_id)
                                                        : services.library.load(workflow_id);
  } catch (const std::exception&) {
    return false;
  }
  const Json* nodes = graph.is_object() ? core::find_member(graph, "nodes") : nullptr;
  if (nodes == nullptr || !(nodes->is_array() || nodes->is_object())) return false;
  // nodes may be a list or an object. Iterating an object visits its values, so in both shapes the
  // node's own id is compared, not the key it is stored under.
  for (const Json& node : *nodes) {
    if (node.is_object() && node.contains("id") && core::text_form(node["id"]) == node_id) return true;
  }
  return false;
}

// The array is set before the loop, so an empty list answers {"items": []} and not null.
Json items_answer(const std::vector<Json>& items) {
  Json answer = Json::object();
  answer["items"] = Json::array();
  for (const Json& item : items) answer["items"].push_back(item);
  return answer;
}

// Checks the fields, then the run id, then the values, and builds the ledger event only when all
// three pass. The first refusal ends the request with nothing recorded.
Json record_managed_spending(Services& services, const Json& body) {
  if (!internal::has_managed_keys(body,
                                  {"run_id", "workflow_id", "operation_id", "workflow_name", "settled_credits"})) {
    refuse(422, "invalid_managed_spending", MANAGED_SPENDING_FIELDS);
  }
  const auto run_id = canonical_uuid(request_text(body, "run_id"));
  if (!run_id) refuse(422, "invalid_managed_spending", MANAGED_RUN_IDENTITY);
  const std::string operation_id = request_text(body, "operation_id");
  const std::string credits = request_text(body, "settled_credits");
  const std::string workflow_id = request_text(body, "workflow_id");
  const std::string workflow_name = request_text(body, "workflow_name");
  if (!is_operation_id(operation_id) || !is_settled_credits(credits) || core::code_point_length(workflow_id) > 160 ||
      core::code_point_length(workflow_name) > 240) {
    refuse(422, "invalid_managed_spending", MANAGED_SPENDING_VALUES);
  }
  Json event = Json::object();
  // The id depends on the run alone, in its canonical spelling. A run reported again in capitals
  // or in braces therefore yields the same event id, even if its credits or workflow name differ.
  event["event_id"] = core::sha256_hex("managed|" + *run_id);
  event["provider"] = "Kiv Balance";
  event["model"] = operation_id;
  event["node_type"] = "managed_generation";
  // is_settled_credits has let through at most nine digits, so the conversion can neither throw
  // nor turn negative.
  event["amount_credits"] = std::stoll(credits);
  event["workflow_id"] = workflow_id;
  event["workflow_name"] = workflow_name.empty() ? std::string("Unsaved Workflow") : workflow_name;
  const bool recorded = internal::answer_failures_of<executor::SpendingLedgerError>(
      INVALID_MANAGED_SPENDING, [&] { return services.spending_ledger.record(event); });
  // recorded is the ledger's own answer, while credits repeats the caller's text and is sent even
  // when recorded is false.
  return Json{{"recorded", recorded}, {"credits", credits}};
}

void register_routes(Router& router, const FamilyServicesSource<DeliveryRouteServices>& services) {
  router.post("/api/kiv-account/managed/delivery-inbox", [services](HttpRequest& request) {
    const auto running = services->running();
    const Json body = json_object_body(request);
    return ok(Json{{"item", inbox_answer([&] {
                      // The body is parsed before the lock is taken, so a malformed one is refused
                      // without waiting. The guard lives inside the step and is released as soon
                      // as stage returns, before the answer is built.
                      std::lock_guard sweeping(running->storage_sweep_lock);
                      return running->managed_delivery_inbox.stage(body);
                    })}});
  });
  router.get("/api/kiv-account/managed/delivery-inbox", [services](HttpRequest& request) {
    const auto running = services->running();
    const std::string account_id = query_value(request.query, "account_id").value_or("");
    std::vector<Json> items = inbox_answer([&] { return running->managed_delivery_inbox.for_account(account_id); });
    // This runs outside inbox_answer, and destination_available catches load failures itself. One
    // unreadable workflow marks its item false instead of failing the whole list.
    for (Json& item : items) item["destination_available"] = destination_available(*running, item);
    return ok(items_answer(items));
  });
  router.get("/api/kiv-account/managed/delivery-inbox/{workflow_id}", [services](HttpRequest& request) {
    const auto running = services->running();
    const std::string account_id = query_value(request.query, "account_id").value_or("");
    // Unlike the account's list, these items carry no destination_available flag added here.
    return ok(items_answer(inbox_answer([&] {
      return running->managed_delivery_inbox.for_workflow(request.path_params.at("workflow_id"), account_id);
    })));
  });
  router.post("/api/kiv-account/managed/delivery-inbox/{run_id}/library-visibility", [services](HttpRequest& request) {
    const auto running = services->running();
    const Json body = json_object_body(request);
    const Json* hidden = core::find_member(body, "hidden");
    // Only a JSON true or false is accepted; null, 0 or "true" is refused, so a vague request
    // cannot change what the Library shows.
    if (hidden == nullptr || !hidden->is_boolean()) {
      refuse(422, "managed_delivery_visibility_invalid", "Choose whether to hide the result from Library");
    }
    return ok(Json{{"item", inbox_answer([&] {
                      return running->managed_delivery_inbox.set_library_hidden(
                          request.path_params.at("run_id"), request_text(body, "account_id"), hidden->get<bool>());
                    })}});
  });
  router.post("/api/kiv-account/managed/delivery-inbox/{run_id}/recover-as-new", [services](HttpRequest& request) {
    const auto running = services->running();
    const Json body = json_object_body(request);
    const std::string& run_id = request.path_params.at("run_id");
    const std::string account_id = request_text(body, "account_id");
    return ok(Json{{"item", inbox_answer([&] {
                      // The order sets the answer: an item not found for this account is a 404
                      // before its workflow is looked at, and a destination that still exists is a
                      // 409 before anything is promoted. An item already in new_workflow mode
                      // counts as having no destination, so repeating the request reaches the
                      // promotion again.
                      const auto item = running->managed_delivery_inbox.find(run_id, account_id);
                      if (!item)
                        refuse(404, "managed_delivery_not_found", "The saved result is unavailable for this account");
                      if (destination_available(*running, *item)) {
                        refuse(409, "managed_delivery_original_available",
                               "The original workflow can still receive this result");
                      }
                      return running->managed_delivery_inbox.promote_to_new_workflow(run_id, account_id);
                    })}});
  });
  router.get("/api/spending", [services](HttpRequest& request) {
    const auto running = services->running();
    executor::SpendingQuery query;
    // start and end stay unset when absent, while the others take defaults. A request with no
    // parameters therefore asks for daily figures over every scope in "usd". Values are passed on
    // as sent, and a SpendingLedgerError becomes the invalid range answer.
    query.start = query_value(request.query, "start");
    query.end = query_value(request.query, "end");
    query.bucket = query_value(request.query, "bucket").value_or("day");
    query.scope_kind = query_value(request.query, "scope_kind").value_or("all");
    query.scope_id = query_value(request.query, "scope_id").value_or("");
    query.amount_unit = query_value(request.query, "amount_unit").value_or("usd");
    return ok(internal::answer_failures_of<executor::SpendingLedgerError>(
        INVALID_RANGE, [&] { return running->spending_ledger.query(query); }));
  });
  router.post("/api/spending/managed", [services](HttpRequest& request) {
    const auto running = services->running();
    return ok(record_managed_spending(const_cast<Services&>(*running), json_object_body(request)));
  });
  router.post("/api/spending/guidance", [services](HttpRequest& request) {
    const auto running = services->running();
    const Json body = json_object_body(request);
    // A missing estimate counts as 0. One that is present goes to the ledger with whatever JSON
    // type it has, since nothing here checks it.
    const Json estimate = body.contains("estimate_usd") ? body["estimate_usd"] : Json(0);
    // Loaded outside the wrapper, so trouble reading the settings is not reported as an invalid
    // estimate.
    const auto config = running->config_store.load();
    return ok(internal::answer_failures_of<executor::SpendingLedgerError>(INVALID_ESTIMATE, [&] {
      return running->spending_ledger.guidance(config.values(), estimate, request_text(body, "project_id"),
                                               request_text(body, "workflow_id"));
    }));
  });
}

}  // namespace delivery_routes

// The members refer to the application's own objects and own nothing, so the state must outlive
// the services built from it.
DeliveryRouteServices delivery_route_services_of(AppState& state) {
  return {
      .managed_delivery_inbox = required_service(state.managed_delivery_inbox, "managed delivery inbox"),
      .storage_sweep_lock = state.storage_sweep_lock,
      .library = required_service(state.library, "workflow library"),
      .bundled_workflows = required_service(state.bundled_workflows, "bundled workflows"),
      .spending_ledger = required_service(state.spending_ledger, "spending ledger"),
      .config_store = required_service(state.config_store, "settings store"),
  };
}

// The builder is handed over as a function, not called here; handlers reach the services through
// running() on each request.
void register_delivery_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  delivery_routes::register_routes(router, route_services_slot.family(&delivery_route_services_of));
}

}  // namespace tessary::server
