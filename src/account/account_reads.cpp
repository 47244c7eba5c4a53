// The account reads of the account client: summary, balance and prices, and
// the price projection check.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "account/account_contract.hpp"
#include "account/internal/account_support.hpp"
#include "account/kiv_account_client.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"

namespace tessary::account {

namespace {

using core::Json;

constexpr const char* NOT_CONFIRMED = "The account price projection was not confirmed";

// The index in SUPPORTED_PRICE_PROJECTIONS doubles as a format's age: verified_price_projection
// treats a lower index as older, so the order of that list matters. An absent or unknown name has
// no rank, and callers then act as if no projection had been asked for.
std::optional<std::size_t> rank_of(const std::optional<std::string>& projection) {
  if (!projection) return std::nullopt;
  for (std::size_t i = 0; i < std::size(SUPPORTED_PRICE_PROJECTIONS); ++i) {
    if (SUPPORTED_PRICE_PROJECTIONS[i] == *projection) return i;
  }
  return std::nullopt;
}

// A null holder is allowed, so a missing member can be passed straight in. One item with the key
// is enough; items that are not objects are passed over.
bool has_branch_formulas(const Json* holder) {
  const Json* estimates = holder ? core::find_member(*holder, "price_estimates") : nullptr;
  return estimates && estimates->is_array() && std::any_of(estimates->begin(), estimates->end(), [](const Json& item) {
           return item.is_object() && item.contains("credit_formula_branches");
         });
}

// Absent counts as an empty list; every item an object without formulas.
bool legacy_estimates(const Json& holder) {
  const Json* estimates = core::find_member(holder, "price_estimates");
  if (!estimates) return true;
  // all_of is true for an empty array, so an empty list passes, while a member that is not an
  // array fails.
  return estimates->is_array() && std::all_of(estimates->begin(), estimates->end(), [](const Json& item) {
           return item.is_object() && !item.contains("credit_formula") && !item.contains("credit_formula_branches");
         });
}

// Text that does not parse and valid JSON that is not an object both end at the one throw below,
// so callers get an object or a KivAccountError.
Json reply_object(const std::string& body) {
  try {
    Json reply = core::parse_json(body, core::JsonLimits{.max_bytes = std::size_t{16} << 20, .max_depth = 64});
    if (reply.is_object()) return reply;
  } catch (const Error&) {
  }
  throw KivAccountError("account_service_invalid", "Kiv account services returned an invalid response");
}

// Turns the ValueError of a failed check into a KivAccountError, so summary and prices report it
// with the same code as an unreadable reply.
Json projection_checked(const AccountReply& reply, const Json& payload, const std::optional<std::string>& requested) {
  try {
    return verified_price_projection(reply.header(PRICE_PROJECTION_HEADER), payload, requested);
  } catch (const ValueError&) {
    throw KivAccountError("account_service_invalid", NOT_CONFIRMED);
  }
}

}  // namespace

Json price_projection_headers(const std::optional<std::string>& value) {
  // An empty optional has no rank either, so past this line *value can be read.
  if (!rank_of(value)) return Json::object();
  return Json{{std::string(PRICE_PROJECTION_HEADER), *value}};
}

Json price_projection_options(const std::optional<std::string>& value) {
  if (!rank_of(value)) return Json::object();
  return Json{{"price_projection", *value}};
}

// Compares the format asked for with the one the service echoed. The order of the steps matters:
// branch formulas are tested before the early return, so they are refused even when nothing was
// asked for. Once a supported format was asked for, the returned copy carries the confirmed one in
// price_projection.
Json verified_price_projection(const std::optional<std::string>& echoed, const Json& payload,
                               const std::optional<std::string>& requested) {
  const Json* data = core::find_member(payload, "data");
  const Json* managed = data ? core::find_member(*data, "managed_access") : nullptr;
  // 1. Branch formulas only when both sides said v3.
  if (has_branch_formulas(data) || has_branch_formulas(managed)) {
    // An empty optional differs from the literal, so a missing header or request fails here too.
    if (requested != "component-formula-v3" || echoed != "component-formula-v3") throw ValueError(NOT_CONFIRMED);
  }
  // 2. Nothing asked for: nothing to confirm.
  const auto asked = rank_of(requested);
  if (!asked) return payload;
  // 3. The service answered in the asked format or an older one.
  Json out = payload;
  // With the asked format at index 1, an echo at index 0 or 1 is accepted and recorded as echoed;
  // a higher index or an unknown name goes on to step 4.
  if (const auto answered = rank_of(echoed); answered && *answered <= *asked) {
    out["price_projection"] = *echoed;
    return out;
  }
  // 4. Otherwise only a reply without formulas will do.
  const Json empty = Json::object();
  // Missing members are read as empty objects and pass the shape test below; a member that is
  // present but not an object is refused.
  const Json& data_object = data ? *data : empty;
  const Json* managed_member = core::find_member(data_object, "managed_access");
  const Json& managed_object = managed_member ? *managed_member : empty;
  if (!data_object.is_object() || !managed_object.is_object()) throw ValueError(NOT_CONFIRMED);
  const Json* managed_projection = core::find_member(managed_object, "price_projection");
  const bool legacy_echo = !echoed || *echoed == LEGACY_PRICE_PROJECTION;
  const bool legacy_managed = !managed_projection || *managed_projection == LEGACY_PRICE_PROJECTION;
  // All four must hold: a reply with no header, no managed projection and no formulas passes, but
  // one estimate with credit_formula in either list is enough to refuse it.
  if (!legacy_echo || !legacy_managed || !legacy_estimates(data_object) || !legacy_estimates(managed_object)) {
    throw ValueError(NOT_CONFIRMED);
  }
  out["price_projection"] = LEGACY_PRICE_PROJECTION;
  return out;
}

// Takes token, session and refresh token as one snapshot and leaves the request to read_summary,
// which checks that snapshot around each exchange. If the session check fails only because another
// caller renewed the same token, the read is done once more with the renewed pair.
Json KivAccountClient::summary(bool compact, bool account_only, const std::optional<std::string>& price_projection) {
  require_enabled();
  const std::string token = access();
  std::uint64_t session = 0;
  std::string refresh_token;
  {
    std::lock_guard guard(lock_);
    session = session_;
    // The token was fetched before lock_ was taken, so it is checked against session_ here, before
    // the refresh token is read; otherwise the three values could belong to different sessions.
    require_summary_provenance(token, session);
    refresh_token = fresh_refresh_token().value_or("");
  }
  std::vector<net::HttpHeader> headers = {{"X-Kiv-Account-Schema-Version", "4"}, {"X-Kiv-Billing-Schema-Version", "2"}};
  // account_only wins when both flags are set.
  if (account_only) {
    headers.push_back({"X-Kiv-Summary-View", "compact-account-v2"});
  } else if (compact) {
    headers.push_back({"X-Kiv-Summary-View", "compact-v1"});
  }
  if (rank_of(price_projection)) headers.push_back({std::string(PRICE_PROJECTION_HEADER), *price_projection});
  try {
    return read_summary(token, session, refresh_token, headers, price_projection);
  } catch (const KivAccountError& failure) {
    if (failure.code() != "account_session_changed") throw;
    // Another caller refreshed this same token: read once more with its result.
    std::string shared_token;
    std::string shared_refresh;
    {
      std::lock_guard guard(lock_);
      const auto shared = coalesced_refresh_token(token, session);
      if (!shared || !completed_refresh_) throw;
      shared_token = *shared;
      // Copied under lock_, because completed_refresh_ may change once it is released.
      shared_refresh = completed_refresh_->new_refresh_token;
    }
    // This call runs inside the handler, so a session error from it goes to the caller and there
    // is no third read.
    return read_summary(shared_token, session, shared_refresh, headers, price_projection);
  }
}

// Sends the request and, on a 401, refreshes once and sends again. token and refresh_token are
// taken by value because the 401 path replaces them; exchange captures them by reference, so its
// second call checks and sends the new ones.
Json KivAccountClient::read_summary(std::string token, std::uint64_t session, std::string refresh_token,
                                    const std::vector<net::HttpHeader>& headers,
                                    const std::optional<std::string>& projection) {
  AccountRequest sent{.method = "GET", .path = "/v1/account/summary", .headers = headers, .bearer = token};
  const auto exchange = [&] {
    require_summary_provenance(token, session, refresh_token);
    AccountReply reply;
    try {
      reply = request(sent);
    } catch (const KivAccountError& failure) {
      // A session change is reported instead of the transport failure.
      if (failure.code() == "offline" || failure.code() == "account_service_timeout") {
        require_summary_provenance(token, session, refresh_token);
      }
      throw;
    }
    // Checked again after the reply, so that a summary is not returned for a session that ended
    // while the request was under way.
    require_summary_provenance(token, session, refresh_token);
    return reply;
  };
  AccountReply reply = exchange();
  if (reply.status == 401) {
    const std::string renewed =
        refresh_with(RefreshContext{.token = token, .session = session, .refresh_token = refresh_token});
    {
      std::lock_guard guard(lock_);
      // lock_ was not held here during the refresh, so the outcome is confirmed under it: the
      // stored refresh must still lead from this token and session to the renewed token.
      if (coalesced_refresh_token(token, session) != renewed || !completed_refresh_) {
        throw KivAccountError("account_session_changed", SESSION_CHANGED_MESSAGE);
      }
      refresh_token = completed_refresh_->new_refresh_token;
      require_summary_provenance(renewed, session);
      // A renewed token that names another account ends the read, so the caller does not get a
      // different account's summary.
      if (summary_token_account_id(renewed) != summary_token_account_id(token)) {
        throw KivAccountError("account_session_changed", SESSION_CHANGED_MESSAGE);
      }
    }
    token = renewed;
    // sent holds its own copy of the token, so it has to be updated along with the local one.
    sent.bearer = token;
    reply = exchange();
  }
  if (reply.status != 200) throw error_of(reply, sent);
  return projection_checked(reply, reply_object(reply.body), projection);
}

// One read with the bearer token: a 401 costs one refresh and one retry with
// the then current token; any other failure is the reply's error.
AccountReply authorised_read(KivAccountClient& client, AccountRequest& sent) {
  client.require_enabled();
  // sent is changed in place, so error_of sees the request as it was last sent.
  sent.bearer = client.access();
  AccountReply reply = client.request(sent);
  if (reply.status == 401) {
    client.refresh();
    sent.bearer = client.access();
    reply = client.request(sent);
  }
  if (reply.status != 200) throw client.error_of(reply, sent);
  return reply;
}

Json KivAccountClient::balance() {
  AccountRequest sent{.method = "GET", .path = "/v1/account/balance"};
  return reply_object(authorised_read(*this, sent).body);
}

Json KivAccountClient::prices(const std::optional<std::string>& price_projection) {
  AccountRequest sent{.method = "GET", .path = "/v1/account/prices"};
  // An unsupported name sends no header, and the check below then has nothing to confirm for it.
  if (rank_of(price_projection)) sent.headers.push_back({std::string(PRICE_PROJECTION_HEADER), *price_projection});
  const AccountReply reply = authorised_read(*this, sent);
  return projection_checked(reply, reply_object(reply.body), price_projection);
}

}  // namespace tessary::account
