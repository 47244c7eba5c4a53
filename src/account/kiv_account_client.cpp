/*
 * Sends the account service's HTTP calls and keeps the session's two tokens: the access token in
 * memory, the refresh token in the secret store. `request` turns transport exceptions into account
 * errors but returns replies of any status, so its callers judge the status themselves. A refresh
 * spends the stored token, checks before and after the request that the session is still the one
 * that asked, and saves the new pair through `accept_credentials`. `refresh_lock_` is taken before
 * `lock_`, which guards the client, the session number, the access token and the last completed
 * refresh. Methods take both locks again while a caller holds them, so both must be recursive.
 */
#include "account/kiv_account_client.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "account/account_contract.hpp"
#include "account/device_identity.hpp"
#include "account/internal/account_support.hpp"
#include "account/internal/sign_in_state.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/managed_diagnostics.hpp"

namespace tessary::account {

namespace {

using core::Json;

// 16 MiB (16 * 1,048,576 = 16,777,216 bytes). The transfer and the JSON parser share this limit,
// so raising it for one raises it for the other.
constexpr std::size_t MAX_REPLY_BYTES = std::size_t{16} << 20;

constexpr const char* NOT_ENABLED = "Kiv account services are not enabled";
constexpr const char* STORAGE_UNAVAILABLE = "Secure Kiv account storage is unavailable";
constexpr const char* COULD_NOT_SAVE = "Kiv could not securely save the account session";
constexpr const char* COULD_NOT_COORDINATE = "Kiv could not coordinate the account session";
constexpr const char* NOT_CONNECTED = "No Kiv account is connected";
constexpr const char* OFFLINE = "Kiv could not reach account services";
constexpr const char* TOO_SLOW = "Kiv account services took too long to respond";
constexpr const char* COULD_NOT_COMPLETE = "Kiv account services could not complete the request";
constexpr const char* INVALID_CREDENTIALS = "Kiv account services returned invalid credentials";
constexpr const char* OTHER_ACCOUNT = "Kiv account services returned credentials for a different account";
constexpr const char* INVALID_RESPONSE = "Kiv account services returned an invalid response";

// Account services are on when switched on for this process and built with
// the service's address: a build without one has nothing to enable.
bool services_on(const KivAccountClientOptions& options) {
  return options.enabled && options.endpoints.account.configured();
}

// The label a transport failure carries in its diagnostic. The path must match exactly; others,
// such as the refresh and disconnect paths, become "account_request".
std::string request_phase(std::string_view path) {
  if (path == "/v1/account/summary") return "account_summary";
  if (path == "/v1/account/prices") return "account_prices";
  if (path == "/v1/managed/uploads/authorize") return "upload_authorization";
  if (path == "/v1/managed/uploads/complete") return "upload_completion";
  if (path == "/v1/managed/quotes") return "quote";
  if (path == "/v1/managed/runs") return "run_creation";
  if (path == "/v1/managed/runs/input") return "input_submission";
  return "account_request";
}

// The run id a request names: its body's, else its query's.
std::optional<Json> run_id_of(const AccountRequest& request) {
  // A body settles the answer even when it has no `run_id` or is not an object: the query is then
  // not consulted. The value is passed on as found, whatever its JSON type.
  if (request.body) {
    if (request.body->is_object()) {
      const auto it = request.body->find("run_id");
      if (it != request.body->end()) return *it;
    }
    return std::nullopt;
  }
  for (const auto& [name, value] : request.query) {
    if (name == "run_id") return Json(value);
  }
  return std::nullopt;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: a space gives %20, and the two
// bytes C3 A9 give %C3%A9.
std::string percent_encoded(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative `char`, C3 would index before the start of HEX.
  // Unsigned, C3 >> 4 is 12 ('C') and C3 & 15 is 3 ('3').
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// A test of shape only: "a.b.c" passes and "a.b" does not. Nothing is decoded or verified here.
bool has_two_dots(std::string_view token) { return std::count(token.begin(), token.end(), '.') == 2; }

// A required text member of a reply.
std::string required_text(const Json& object, const char* field, std::size_t max_length = MAX_TOKEN_CHARACTERS) {
  // Missing, not text, empty and too long all end in the same error, which names the field but
  // does not include its value. The length is counted in bytes.
  const auto* it = core::find_member(object, field);
  if (it == nullptr || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > max_length) {
    throw KivAccountError("account_service_invalid", std::string("Kiv account response omitted ") + field);
  }
  return it->get<std::string>();
}

// A reply body as JSON; a body that is no JSON at all is nothing.
std::optional<Json> parsed(const std::string& body) {
  try {
    return core::parse_json(body, core::JsonLimits{.max_bytes = MAX_REPLY_BYTES, .max_depth = 64});
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

KivAccountError transport_error(const std::exception& failure, const std::string& phase,
                                const std::optional<core::Json>& run_id) {
  const net::FailureClass kind = net::failure_class(failure);
  // These three timeouts are reported as "account_service_timeout"; every other failure class
  // becomes "offline". `refresh_credential` compares against both codes, so a new code here needs
  // a matching change there.
  const bool slow = kind == net::FailureClass::read_timeout || kind == net::FailureClass::write_timeout ||
                    kind == net::FailureClass::pool_timeout;
  Json diagnostic = Json::object();
  diagnostic["request_phase"] = phase;
  diagnostic["transport_failure"] = net::failure_class_name(kind);
  if (run_id) diagnostic["managed_run_id"] = *run_id;
  return KivAccountError(slow ? "account_service_timeout" : "offline", slow ? TOO_SLOW : OFFLINE, std::nullopt,
                         diagnostic);
}

bool is_service_error_code(std::string_view text) {
  // The empty test comes first because `text[0]` is read after it. A leading digit or underscore
  // is refused: "quota_2" passes, "2_quota" does not.
  if (text.empty() || text.size() > 96 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The comparison is exact and case-sensitive, so a media type with parameters after it finds no
// entry unless the table lists it that way.
std::optional<std::string_view> managed_suffix(std::string_view media_type) {
  for (const auto& entry : MANAGED_CONTENT_TYPES) {
    if (entry.media_type == media_type) return entry.suffix;
  }
  return std::nullopt;
}

// Only the wanted name is lowered; the stored names are compared as they are and must already be
// lower case. Of repeated headers the first one wins.
std::optional<std::string> AccountReply::header(std::string_view name) const {
  const std::string wanted = core::ascii_lower(name);
  for (const auto& entry : headers) {
    if (entry.name == wanted) return entry.value;
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them, not in the order listed here, so
// `options_` must be declared before the members that read it. Construction throws when a
// verification origin is refused; the check is skipped only when neither that origin nor the
// website's is set.
KivAccountClient::KivAccountClient(KivAccountClientOptions options)
    : options_(std::move(options)),
      machine_hash_(machine_id_hash(options_.fingerprint)),
      verification_origin_(options_.endpoints.account.website_origin.empty() && options_.verification_origin.empty()
                               ? std::string()
                               : checked_verification_origin(options_.verification_origin,
                                                             options_.endpoints.account.website_origin,
                                                             options_.review_mode)),
      client_(options_.client ? options_.client : std::make_shared<const net::HttpClient>(options_.endpoints)),
      access_token_(options_.initial_access_token),
      sign_in_(std::make_unique<SignInState>()) {}

// Defined here, where `SignInState` is a complete type, because destroying the `unique_ptr` to it
// needs the full definition.
KivAccountClient::~KivAccountClient() = default;

// Stops the client in use at this moment; one installed later by `replace_session` is not
// affected. `lock_` is already released when `stop` runs.
void KivAccountClient::stop() { current_client()->stop(); }

std::string KivAccountClient::new_request_id() { return "kiv-native-" + core::random_uuid4_text(); }

// Has to pass before code that uses `options_.secret_store` without a null check, such as
// `fresh_refresh_token` and `accept_credentials`.
void KivAccountClient::require_enabled() const {
  if (!services_on(options_)) throw KivAccountError("account_service_not_released", NOT_ENABLED);
  if (!options_.secret_store) throw KivAccountError("account_secure_storage_unavailable", STORAGE_UNAVAILABLE);
}

Json KivAccountClient::public_view() {
  Json view = Json::object();
  view["enabled"] = services_on(options_);
  view["connected"] = connected();
  // What the keyring says now (a store keeps that answer briefly), not
  // merely that a store was given.
  view["secure_storage_available"] = options_.secret_store != nullptr && options_.secret_store->available();
  if (options_.review_mode) view["review_mode"] = true;
  return view;
}

// Connected means that a non-empty refresh token is stored. An access token in memory alone does
// not count, and a store that fails to answer reads as not connected instead of throwing.
bool KivAccountClient::connected() {
  if (!services_on(options_) || !options_.secret_store) return false;
  try {
    const auto stored = options_.secret_store->get(KIV_ACCOUNT_REFRESH_SECRET);
    return stored && !stored->empty();
  } catch (const RuntimeError&) {
    return false;
  }
}

// An empty stored token is turned into an absent one, so callers have a single "none" to compare
// with. Unlike in `connected`, a failing store is an error here: a refresh must not mistake it for
// a missing token.
std::optional<std::string> KivAccountClient::fresh_refresh_token() {
  try {
    auto stored = options_.secret_store->read_fresh(KIV_ACCOUNT_REFRESH_SECRET);
    if (stored && stored->empty()) stored.reset();
    return stored;
  } catch (const RuntimeError&) {
    throw KivAccountError("account_secure_storage_unavailable", STORAGE_UNAVAILABLE);
  }
}

// Hands out a shared copy, so a request in progress keeps its client alive even if
// `replace_session` swaps the member meanwhile.
std::shared_ptr<const net::HttpClient> KivAccountClient::current_client() {
  std::lock_guard guard(lock_);
  return client_;
}

std::uint64_t KivAccountClient::session_id() {
  std::lock_guard guard(lock_);
  return session_;
}

// The client and the number change under one lock, so a reader holding it cannot see the new
// client with the old number. The increment also makes a refresh still in flight fail its session
// check. The tokens are left as they are.
void KivAccountClient::replace_session(std::shared_ptr<const net::HttpClient> client) {
  std::lock_guard guard(lock_);
  client_ = std::move(client);
  ++session_;
}

// Only the query is encoded; the path must arrive ready for use. A path /v1/x with a=1 and b="c d"
// ends as /v1/x?a=1&b=c%20d.
std::string KivAccountClient::url_of(const AccountRequest& request) const {
  std::string url = options_.endpoints.account.origin + request.path;
  char separator = '?';
  for (const auto& [name, value] : request.query) {
    url += separator;
    url += percent_encoded(name) + "=" + percent_encoded(value);
    separator = '&';
  }
  return url;
}

AccountReply KivAccountClient::request(const AccountRequest& request) {
  require_enabled();
  const auto client = current_client();
  // Zero or a negative value means the client's own default, for this timeout and the connect
  // timeout alike.
  const double total = request.timeout_seconds > 0 ? request.timeout_seconds : options_.timeout_seconds;
  const double connect =
      request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds : options_.connect_timeout_seconds;
  std::vector<net::HttpHeader> key_headers;
  if (request.bearer) key_headers.push_back({"Authorization", "Bearer " + *request.bearer});
  try {
    net::HttpResponse response;
    // Any method other than "GET" goes out as a POST, and a missing body is sent as an empty JSON
    // object. A body set on a GET is not sent, though its `run_id` still reaches the diagnostic of
    // a failure.
    if (request.method == "GET") {
      response = client->get(url_of(request), net::GetOptions{.headers = request.headers,
                                                              .key_headers = key_headers,
                                                              .connect_timeout_seconds = connect,
                                                              .inactivity_timeout_seconds = total,
                                                              .total_timeout_seconds = total,
                                                              .max_bytes = MAX_REPLY_BYTES,
                                                              .direct = true});
    } else {
      response = client->post_once(
          url_of(request), net::SendOptions{.headers = request.headers,
                                            .key_headers = key_headers,
                                            .content_type = "application/json",
                                            .body = core::to_compact_json(request.body.value_or(Json::object())),
                                            .connect_timeout_seconds = connect,
                                            .timeout_seconds = total,
                                            .max_bytes = MAX_REPLY_BYTES});
    }
    return AccountReply{
        .status = response.status, .headers = std::move(response.headers), .body = std::move(response.body)};
  } catch (const KivAccountError&) {
    // Passed on unchanged, so that the general handler below does not relabel it as a transport
    // failure.
    throw;
  } catch (const std::exception& failure) {
    throw transport_error(failure, request_phase(request.path), run_id_of(request));
  }
}

// Builds the error for a reply the caller has already judged a failure. A body that is not a JSON
// object is treated as an empty one, so an HTML error page still gives a usable error.
KivAccountError KivAccountClient::error_of(const AccountReply& reply, const AccountRequest& sent) const {
  Json body = parsed(reply.body).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  std::string code;
  if (const auto it = body.find("error"); it != body.end() && it->is_string()) code = it->get<std::string>();
  // Without a code from the service the status decides: 504 becomes a timeout, anything else
  // "unavailable". A code that is present but malformed, such as "Bad Gateway", becomes
  // "unavailable" on the next line even with status 504.
  if (code.empty()) code = reply.status == 504 ? "account_service_timeout" : "account_service_unavailable";
  if (!is_service_error_code(code)) code = "account_service_unavailable";
  std::optional<std::string> request_id;
  if (const auto it = body.find("request_id");
      it != body.end() && it->is_string() && diagnostics::is_request_id_text(it->get_ref<const std::string&>())) {
    request_id = it->get<std::string>();
  }
  KivAccountError error(code, COULD_NOT_COMPLETE, request_id,
                        body.contains("diagnostic") ? body["diagnostic"] : Json::object());
  Json extra = Json::object();
  extra["upstream_http_status"] = reply.status;
  if (request_id) extra["service_request_id"] = *request_id;
  if (const auto run_id = run_id_of(sent)) extra["managed_run_id"] = *run_id;
  error.add_diagnostic(extra);
  if (const auto it = body.find("incident"); it != body.end()) {
    // The incident is checked against the run id in the finished diagnostic, or against null when
    // there is none, so this must come after `add_diagnostic`.
    const Json& named = error.diagnostic().contains("managed_run_id") ? error.diagnostic()["managed_run_id"] : Json();
    if (auto receipt = diagnostics::safe_service_incident(*it, named)) error.set_incident(*receipt);
  }
  return error;
}

// All checks on the reply come before the lock and the first change, so a refused reply leaves the
// present session as it was.
void KivAccountClient::accept_credentials(const Json& reply) {
  if (!reply.is_object()) throw KivAccountError("account_service_invalid", INVALID_RESPONSE);
  const std::string access = required_text(reply, "access_token");
  const std::string refresh_token = required_text(reply, "refresh_token");
  const std::string& prefix = options_.endpoints.account.refresh_token_prefix;
  // The empty-prefix test is needed because every string starts with an empty one: without it, a
  // missing prefix would accept any refresh token.
  if (!has_two_dots(access) || prefix.empty() || !refresh_token.starts_with(prefix)) {
    throw KivAccountError("account_service_invalid", INVALID_CREDENTIALS);
  }
  std::lock_guard guard(lock_);
  // The remembered refresh describes the pair being replaced. `refresh_credential` records its own
  // again after this call returns.
  completed_refresh_.reset();
  try {
    // The store is written before memory, so a new access token is not used unless its refresh
    // token was saved.
    options_.secret_store->set(KIV_ACCOUNT_REFRESH_SECRET, refresh_token);
  } catch (const Error&) {
    // The old access token goes too: the session it belonged to has just been replaced, and the
    // replacement could not be kept.
    access_token_.reset();
    throw KivAccountError("account_secure_storage_unavailable", COULD_NOT_SAVE);
  }
  access_token_ = access;
}

std::string KivAccountClient::access() {
  require_enabled();
  // Held across the look and the refresh: a second thread arriving without a token waits here,
  // then finds the one the first thread fetched instead of spending the refresh token again.
  std::lock_guard refreshing(refresh_lock_);
  {
    std::lock_guard guard(lock_);
    if (access_token_) return *access_token_;
  }
  refresh();
  std::lock_guard guard(lock_);
  // `lock_` was free after the refresh, and `disconnect` does not take `refresh_lock_`, so the
  // token may be gone again by now.
  if (!access_token_) throw KivAccountError("account_not_connected", NOT_CONNECTED);
  return *access_token_;
}

std::string KivAccountClient::refresh() { return refresh_with(std::nullopt); }

std::string KivAccountClient::refresh_with(const std::optional<RefreshContext>& context) {
  std::lock_guard refreshing(refresh_lock_);
  require_enabled();
  // Without a lock file, only threads using this client are kept from refreshing at the same time.
  if (!options_.refresh_lock_path) return refresh_credential(context);
  // Declared before the lock so that it is destroyed after it: the lock object goes first, while
  // the descriptor is still open.
  core::UniqueFd file;
  core::FileLock held;
  try {
    file = core::open_lock_file(*options_.refresh_lock_path);
    core::restrict_file_to_owner(file.get());
    // The lock is held until the refresh returns, so processes sharing the file take turns at the
    // stored token. If opening, restricting or locking fails, the refresh stops before any token
    // is spent.
    held = core::FileLock(file.get(), core::LockMode::exclusive, options_.refresh_lock_wait);
  } catch (const Error&) {
    throw KivAccountError("account_secure_storage_unavailable", COULD_NOT_COORDINATE);
  }
  return refresh_credential(context);
}

void KivAccountClient::require_summary_provenance(const std::optional<std::string>& token, std::uint64_t session,
                                                  const std::optional<std::string>& refresh_token) {
  std::lock_guard guard(lock_);
  // The store is read last, and only when the caller names a refresh token and the two checks in
  // memory have passed.
  if (access_token_ != token || session_ != session || (refresh_token && fresh_refresh_token() != *refresh_token)) {
    throw KivAccountError("account_session_changed", SESSION_CHANGED_MESSAGE);
  }
}

void KivAccountClient::session_check(const std::optional<std::string>& token, std::uint64_t session,
                                     const std::string& spent) {
  std::lock_guard guard(lock_);
  require_summary_provenance(token, session);
  // Catches a change that memory cannot show, such as another process replacing the stored token.
  // A deleted token counts as changed too, since an absent value differs from any text.
  if (fresh_refresh_token() != spent) throw KivAccountError("account_session_changed", SESSION_CHANGED_MESSAGE);
}

// Lets callers that failed with the same old token share one refresh. If two calls are refused
// with token A and the first refreshes A to B, the second still brings A, matches the record and
// receives B without a request. Any mismatch gives nothing, and the caller goes on to the normal
// checks.
std::optional<std::string> KivAccountClient::coalesced_refresh_token(const std::optional<std::string>& token,
                                                                     std::uint64_t session) {
  std::lock_guard guard(lock_);
  if (!completed_refresh_ || completed_refresh_->old_token != token || completed_refresh_->session != session ||
      session_ != session || access_token_ != completed_refresh_->new_token) {
    return std::nullopt;
  }
  const auto old_account = token ? summary_token_account_id(*token) : std::nullopt;
  // The first test matters when neither token yields an account id: two absent ids would compare
  // equal and pass as the same account.
  if (!old_account || old_account != summary_token_account_id(completed_refresh_->new_token)) return std::nullopt;
  if (fresh_refresh_token() != completed_refresh_->new_refresh_token) return std::nullopt;
  return completed_refresh_->new_token;
}

std::string KivAccountClient::refresh_credential(const std::optional<RefreshContext>& context) {
  // 1. What this refresh replaces.
  std::optional<std::string> reference;
  std::uint64_t session = 0;
  {
    std::lock_guard guard(lock_);
    // With a context, the token is the one the caller saw fail, which may no longer be the current
    // one. Without a context this is the current token, no earlier refresh is shared and a request
    // is due.
    reference = context ? context->token : access_token_;
    session = context ? context->session : session_;
    if (context) {
      if (auto shared = coalesced_refresh_token(reference, session)) return *shared;
    }
    // Without a context this compares values just read under the same lock; its real work is to
    // refuse a context whose token, session or refresh token is out of date.
    require_summary_provenance(reference, session,
                               context ? std::optional<std::string>(context->refresh_token) : std::nullopt);
  }
  // 2. The refresh token to spend.
  std::string spent;
  if (context) {
    spent = context->refresh_token;
  } else {
    std::lock_guard guard(lock_);
    // An absent token becomes empty text, so one test below covers both this case and an empty
    // token in the context.
    spent = fresh_refresh_token().value_or("");
  }
  if (spent.empty()) throw KivAccountError("account_not_connected", NOT_CONNECTED);
  // 3-4. Still the same session; then the one request.
  session_check(reference, session, spent);
  AccountRequest sent{.method = "POST", .path = "/v1/device-sessions/refresh", .body = Json{{"refresh_token", spent}}};
  AccountReply reply;
  try {
    reply = request(sent);
  } catch (const KivAccountError& failure) {
    // If the session changed while the request was failing, the caller is told that instead of the
    // network failure. Otherwise the failure goes on and the tokens stay for a later attempt.
    if (failure.code() == "account_service_timeout" || failure.code() == "offline")
      session_check(reference, session, spent);
    throw;
  }
  // 5. The answer counts only for the session that asked.
  std::lock_guard guard(lock_);
  // From here `lock_` is held to the end, so nothing using it can change the session between this
  // check and the change of tokens below.
  session_check(reference, session, spent);
  if (reply.status != 200) {
    KivAccountError error = error_of(reply, sent);
    // Only these statuses end the session. With any other, 503 for example, both tokens are kept
    // and a later refresh can try again.
    if (reply.status == 400 || reply.status == 401 || reply.status == 403) {
      // The session has ended: this computer is no longer connected.
      access_token_.reset();
      completed_refresh_.reset();
      try {
        options_.secret_store->delete_secret(KIV_ACCOUNT_REFRESH_SECRET);
      } catch (const Error&) {
        // Takes the place of the service's error when the stored token could not be removed. The
        // copies in memory are already cleared.
        throw KivAccountError("account_secure_storage_unavailable", STORAGE_UNAVAILABLE);
      }
    }
    throw error;
  }
  // 6. A body of credentials for the same account.
  const auto body = parsed(reply.body);
  if (!body || !body->is_object()) throw KivAccountError("account_service_invalid", INVALID_RESPONSE);
  const auto old_account = reference ? summary_token_account_id(*reference) : std::nullopt;
  // With no previous access token, or one without a readable account id, there is nothing to
  // compare and the check is skipped. Otherwise a reply without a text `access_token` fails here
  // as a different account.
  if (old_account) {
    const auto it = body->find("access_token");
    const std::optional<std::string> new_account = it != body->end() && it->is_string()
                                                       ? summary_token_account_id(it->get_ref<const std::string&>())
                                                       : std::nullopt;
    if (new_account != old_account) throw KivAccountError("account_service_invalid", OTHER_ACCOUNT);
  }
  // 7. Kept, and remembered for callers that saw the same old token fail.
  accept_credentials(*body);
  // Must follow `accept_credentials`, which clears this record, sets `access_token_` and has
  // already proved that `refresh_token` is present and text.
  completed_refresh_ = CompletedRefresh{.old_token = reference,
                                        .session = session,
                                        .new_token = *access_token_,
                                        .new_refresh_token = (*body)["refresh_token"].get<std::string>()};
  return *access_token_;
}

// Ends the session on the service if it can, and forgets it here in either case. The sign-in state
// is dropped before `require_enabled`, so that happens even when account services are off.
void KivAccountClient::disconnect() {
  {
    std::lock_guard signing_in(sign_in_lock_);
    drop_sign_in_state();
  }
  require_enabled();
  std::optional<std::string> token;
  {
    std::lock_guard guard(lock_);
    token = access_token_;
  }
  std::exception_ptr failure;
  try {
    // The disconnect call needs an access token, so one is fetched when only the refresh token is
    // at hand. A refresh that fails with an account error is ignored: the call is then left out
    // and the local removal still runs.
    if (!token && connected()) {
      // Refreshed outside the state lock: a refresh sends a request.
      try {
        refresh();
      } catch (const KivAccountError&) {
      }
      std::lock_guard guard(lock_);
      token = access_token_;
    }
    if (token) {
      (void)request(AccountRequest{
          .method = "POST", .path = "/v1/device-sessions/disconnect", .bearer = token, .body = Json::object()});
    }
  } catch (...) {
    // Kept until the local tokens have been removed, so an unreachable service cannot leave this
    // computer connected.
    failure = std::current_exception();
  }
  {
    std::lock_guard guard(lock_);
    access_token_.reset();
    completed_refresh_.reset();
    try {
      options_.secret_store->delete_secret(KIV_ACCOUNT_REFRESH_SECRET);
    } catch (const Error&) {
      // An earlier failure takes precedence and is rethrown below; the store's failure is reported
      // only when it is the first.
      if (!failure) throw KivAccountError("account_secure_storage_unavailable", STORAGE_UNAVAILABLE);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// -- The optional reports' account

std::optional<std::string> KivAccountClient::diagnostics_account_id() const noexcept {
  // Locking and reading the token may throw, which would end the program in a `noexcept` method;
  // here it means "no account".
  try {
    std::lock_guard guard(lock_);
    return access_token_ ? summary_token_account_id(*access_token_) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

Json KivAccountClient::diagnostics_capabilities() {
  const Json refused = Json{{"enabled", false}};
  std::optional<std::string> token;
  std::optional<std::string> account_id;
  {
    std::lock_guard guard(lock_);
    token = access_token_;
    // Taken under the same lock as the token, so the id and the bearer sent below belong together.
    account_id = token ? summary_token_account_id(*token) : std::nullopt;
  }
  if (!account_id) return refused;
  const AccountReply reply = request(
      AccountRequest{.method = "GET", .path = "/v1/diagnostics/capabilities", .bearer = token, .timeout_seconds = 4});
  Json body = Json::object();
  // Any other status leaves the empty object, which fails the test of four members and gives the
  // refused answer.
  if (reply.status == 200) {
    body = core::parse_json(reply.body, core::JsonLimits{.max_bytes = MAX_REPLY_BYTES, .max_depth = 64});
  }
  const bool exact = body.is_object() && body.size() == 4 && body.contains("enabled") && body.contains("account_id") &&
                     body.contains("schema_version") && body.contains("privacy_revision");
  // The order matters: `exact` proves an object with these members before they are indexed, and
  // the integer test comes before the conversion. The last comparison asks for the account again,
  // since it may have changed during the request.
  if (!exact || !body["schema_version"].is_number_integer() || body["schema_version"].get<std::int64_t>() != 1 ||
      body["enabled"] != true || body["privacy_revision"] != "2026-10-08-opt-in-v1" ||
      body["account_id"] != *account_id || diagnostics_account_id() != account_id) {
    return refused;
  }
  Json out = Json::object();
  out["enabled"] = true;
  out["account_id"] = *account_id;
  out["privacy_revision"] = "2026-10-08-opt-in-v1";
  // Each optional feature is switched on by an exact header value. A feature not offered is left
  // out of the result, not set to false.
  if (reply.header("x-kiv-diagnostic-contract") == "validation-reason-v1") out["validation_reason_v1"] = true;
  if (reply.header("x-kiv-diagnostic-origin") == "first-frame-origin-v1") out["first_frame_origin_v1"] = true;
  if (reply.header("x-kiv-diagnostic-notice") == "alert-context-v2") out["alert_context_v2"] = true;
  if (const auto identity = reply.header("x-kiv-diagnostic-identity");
      identity && identity->size() == 64 && std::all_of(identity->begin(), identity->end(), [](char c) {
        // Only lower-case hex digits pass, 64 of them with the size test above; any other value is
        // dropped without refusing the rest.
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    out["diagnostic_identity_sha256"] = *identity;
  }
  return out;
}

Json KivAccountClient::send_optional_diagnostic(const std::string& account_id, const Json& body) {
  std::optional<std::string> token;
  {
    std::lock_guard guard(lock_);
    // The report was prepared for `account_id`, so it must not go out under another account's
    // token. A token without a readable id is refused as well.
    if (!access_token_ || summary_token_account_id(*access_token_) != account_id) {
      throw KivAccountError("account_not_connected", "Diagnostic account changed");
    }
    token = access_token_;
  }
  const AccountReply reply = request(AccountRequest{
      .method = "POST", .path = "/v1/diagnostics/reports", .bearer = token, .body = body, .timeout_seconds = 4});
  // Any status but 200, other 2xx ones included, gives this fixed error; the code in the service's
  // reply is not read.
  if (reply.status != 200)
    throw KivAccountError("account_service_unavailable", "Diagnostic delivery could not be confirmed");
  auto receipt = parsed(reply.body);
  if (!receipt || !receipt->is_object()) throw KivAccountError("account_service_invalid", INVALID_RESPONSE);
  return *receipt;
}

}  // namespace tessary::account
