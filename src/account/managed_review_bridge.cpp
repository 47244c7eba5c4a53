/*
 * Checks what goes to and comes back from the managed run history, around two exchanges made
 * through the account client. `visibility` posts one run's hidden flag through `managed_json`,
 * which brings its own 401 retry and echo check, while `history` builds a GET itself and so
 * repeats both steps here. Either way a reply passes `is_run_summary` before it is returned, and a
 * broken rule ends in the one fixed error of `invalid_reply`. The bridge keeps no state between
 * calls, so a caller pages by passing each page's `next_cursor` to the next call.
 */
#include "account/managed_review_bridge.hpp"

#include <set>
#include <utility>

#include "account/kiv_account_client.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/managed_diagnostics.hpp"

namespace tessary::account {

namespace {

using core::Json;

constexpr const char* INVALID_REPLY = "Kiv recovery services returned an invalid response";

[[noreturn]] void invalid_reply() { throw KivAccountError("account_service_invalid", INVALID_REPLY); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The type is tested before the value is read, so "1" as text, 1.0 and true are all refused along
// with a missing field.
bool is_schema_one(const Json& object) {
  const auto it = object.find("schema_version");
  return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

// A run summary: schema 1, a run id of UUID form and, when present and not
// null, a `review_visibility` object whose `hidden` is a boolean.
bool is_run_summary(const Json& run) {
  if (!run.is_object() || !is_schema_one(run)) return false;
  const auto id = run.find("run_id");
  if (id == run.end() || !id->is_string() || !is_managed_run_uuid(id->get_ref<const std::string&>())) return false;
  const auto visibility = run.find("review_visibility");
  if (visibility == run.end() || visibility->is_null()) return true;
  if (!visibility->is_object()) return false;
  const auto hidden = visibility->find("hidden");
  return hidden != visibility->end() && hidden->is_boolean();
}

Json parsed_reply(const std::string& body) {
  try {
    return core::parse_json(body, core::JsonLimits{.max_bytes = std::size_t{16} << 20, .max_depth = 64});
  } catch (const Error&) {
    invalid_reply();
  }
}

}  // namespace

// Only the shape is checked: dashes at offsets 8, 13, 18 and 23 and hex digits at the other 32.
// The UUID's version and variant digits are not looked at.
bool is_managed_run_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

Json ManagedReviewBridge::visibility(const std::string& run_id, const Json& hidden, const std::string& request_id) {
  if (!is_managed_run_uuid(run_id) || !hidden.is_boolean() || !diagnostics::is_request_id_text(request_id)) {
    throw ValueError("Invalid review visibility request");
  }
  Json payload = Json::object();
  payload["schema_version"] = 1;
  payload["request_id"] = request_id;
  payload["run_id"] = run_id;
  payload["hidden"] = hidden;
  Json reply;
  try {
    reply = client_.managed_json("/v1/managed/runs/review-visibility", payload);
  } catch (const KivAccountError&) {
    // Account errors keep their own code and request details; only the parse failure below is
    // turned into the fixed reply error.
    throw;
  } catch (const ValueError&) {
    invalid_reply();  // a 200 body that is no JSON
  }
  // The order matters: `is_run_summary` proves that `run_id` exists before it is read. It also
  // accepts a missing or null visibility, which a history row may have but the answer to a
  // visibility change may not. The run id must match letter for letter, case included.
  if (!is_run_summary(reply) || reply["run_id"] != run_id || !reply.contains("review_visibility") ||
      !reply["review_visibility"].is_object()) {
    invalid_reply();
  }
  return reply;
}

Json ManagedReviewBridge::history(const std::string& cursor) {
  if (!cursor.empty() && !is_managed_run_uuid(cursor)) throw ValueError("Invalid History cursor");
  const std::string request_id = KivAccountClient::new_request_id();
  AccountRequest sent{.method = "GET",
                      .path = "/v1/managed/runs/history",
                      .headers = {{"Cache-Control", "no-store"}},
                      .bearer = client_.access(),
                      .query = {{"schema_version", "1"}, {"request_id", request_id}, {"cursor", cursor}}};
  AccountReply reply = client_.request(sent);
  if (reply.status == 401) {
    // Only the token changes, so the repeated request carries the same request id and the echo
    // check below holds for either reply.
    sent.bearer = client_.refresh();
    reply = client_.request(sent);
  }
  if (reply.status != 200) throw client_.error_of(reply, sent);
  Json page = parsed_reply(reply.body);
  if (!page.is_object() || !is_schema_one(page) || !page.contains("request_id") || page["request_id"] != request_id ||
      !page.contains("runs") || !page["runs"].is_array() || page["runs"].size() > MANAGED_HISTORY_PAGE_RUNS ||
      !page.contains("next_cursor")) {
    invalid_reply();
  }
  std::set<std::string> seen;
  for (const Json& run : page["runs"]) {
    // Ids are compared in lower case, so one run listed twice in different letters still counts as
    // a duplicate and refuses the page.
    if (!is_run_summary(run) || !seen.insert(core::ascii_lower(run["run_id"].get<std::string>())).second) {
      invalid_reply();
    }
  }
  // Null marks the last page, but the key itself must be there.
  const Json& next = page["next_cursor"];
  if (!next.is_null()) {
    // The same cursor in other letters is the same page again: paging would
    // loop.
    if (!next.is_string() || !is_managed_run_uuid(next.get_ref<const std::string&>()) ||
        core::ascii_lower(next.get<std::string>()) == core::ascii_lower(cursor)) {
      invalid_reply();
    }
  }
  return page;
}

}  // namespace tessary::account
