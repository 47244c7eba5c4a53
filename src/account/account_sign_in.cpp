// The account client's sign-in flows (see kiv_account_client.hpp).
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "account/internal/account_support.hpp"
#include "account/internal/sign_in_state.hpp"
#include "account/kiv_account_client.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/random_ids.hpp"
#include "core/release_identity.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/managed_diagnostics.hpp"
#include "net/http_client.hpp"

namespace tessary::account {

namespace {

using core::Json;

constexpr const char* SESSION_COOKIE = "kiv-customer-session";
// website_request compares its path with this one to choose the time limits.
constexpr const char* NATIVE_SIGN_IN_START = "/api/customer/device/native-sign-in/start";
constexpr const char* WEBSITE_OFFLINE = "Kiv could not reach account services";
constexpr const char* WEBSITE_COULD_NOT_COMPLETE = "Kiv account services could not complete the request";
constexpr const char* SIGN_IN_INVALID_RESPONSE = "Kiv account services returned an invalid response";
constexpr const char* STILL_CONNECTING = "Kiv is still connecting this computer";
constexpr const char* CODE_NOT_ACCEPTED = "The sign-in code was not accepted";
constexpr std::size_t WEBSITE_REPLY_BYTES = std::size_t{16} << 20;
// Seconds. A lower bound on polling: an interval of 2 becomes 5, one of 8 stays 8.
constexpr double MINIMUM_INTERVAL = 5;
// Seconds. Caps the life of a started challenge: 900 from the service becomes 600.
constexpr double LONGEST_CHALLENGE = 600;

// Leaves out the scheme's default port, so that origins can be compared as text: https with port
// 443 and https without a port give the same string, while port 8443 is kept.
std::string origin_of(const net::UrlParts& parts) {
  std::string origin = parts.scheme + "://" + parts.host;
  const bool default_port =
      (parts.scheme == "https" && parts.port == "443") || (parts.scheme == "http" && parts.port == "80");
  if (!parts.port.empty() && !default_port) origin += ":" + parts.port;
  return origin;
}

std::optional<net::UrlParts> parsed_url(const std::string& text) {
  try {
    return net::parse_url(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// An empty string counts as missing, and max_length is in bytes, not characters.
std::string sign_in_reply_text(const Json& reply, const char* field, std::size_t max_length) {
  const auto* it = core::find_member(reply, field);
  if (it == nullptr || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > max_length) {
    throw KivAccountError("account_service_invalid", std::string("Kiv account response omitted ") + field);
  }
  return it->get<std::string>();
}

std::int64_t seconds_of(const Json& reply, const char* field) {
  const auto* it = core::find_member(reply, field);
  if (it == nullptr || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
  return it->get<std::int64_t>();
}

// Nothing for both unparsable text and JSON that is not an object. begin and poll treat that as an
// error, while website_request goes on with an empty object.
std::optional<Json> sign_in_object(const std::string& body) {
  try {
    Json value = core::parse_json(body, core::JsonLimits{.max_bytes = WEBSITE_REPLY_BYTES, .max_depth = 64});
    if (value.is_object()) return value;
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) { return core::strip_text(text); }

Json pending() { return Json{{"status", "pending"}}; }
Json expired() { return Json{{"status", "expired"}}; }

// One Set-Cookie header into the jar (removal when it has expired).
void remember_cookie(std::vector<WebsiteCookie>& jar, std::string_view header, const std::string& host) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The test is <= because a header ending in ';' leaves start equal to size(), where substr is
  // still valid and gives an empty last part.
  while (start <= header.size()) {
    const auto semicolon = header.find(';', start);
    parts.push_back(trimmed(
        header.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start)));
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  if (parts.empty()) return;
  const auto eq = parts[0].find('=');
  // A cookie needs a name: both "abc" and "=abc" are ignored.
  if (eq == std::string::npos || eq == 0) return;
  WebsiteCookie cookie{.name = parts[0].substr(0, eq), .value = parts[0].substr(eq + 1), .domain = host, .path = "/"};
  bool removed = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto attribute_eq = parts[i].find('=');
    // For an attribute without '=', such as Secure, attribute_eq is npos and substr takes the
    // whole part as the name.
    const std::string name = core::ascii_lower(parts[i].substr(0, attribute_eq));
    const std::string value = attribute_eq == std::string::npos ? std::string() : parts[i].substr(attribute_eq + 1);
    // The leading dot and the letter case are evened out, so that later headers for the same
    // cookie match the entry held in the jar.
    if (name == "domain" && !value.empty())
      cookie.domain = core::ascii_lower(value[0] == '.' ? value.substr(1) : value);
    if (name == "path" && !value.empty()) cookie.path = value;
    // Max-Age of "0", "-1" or nothing asks for removal; "3600" does not.
    if (name == "max-age" && (value.empty() || value[0] == '-' || value == "0")) removed = true;
  }
  // Name, domain and path together identify a cookie. The held entry goes in both cases: a removal
  // ends there, and a new value replaces the old one instead of standing beside it.
  std::erase_if(jar, [&](const WebsiteCookie& held) {
    return held.name == cookie.name && held.domain == cookie.domain && held.path == cookie.path;
  });
  if (!removed) jar.push_back(std::move(cookie));
}

// A website request that failed in transport, and whether it may still have
// reached the website.
class WebsiteTransportError : public KivAccountError {
 public:
  // The code is offline, so a handler for KivAccountError can act on the code alone, as
  // verify_native does; start_native_sign_in casts to this type to read the flag.
  WebsiteTransportError(const Json& diagnostic, bool may_have_arrived)
      : KivAccountError("offline", WEBSITE_OFFLINE, std::nullopt, diagnostic), may_have_arrived_(may_have_arrived) {}
  bool may_have_arrived() const noexcept { return may_have_arrived_; }

 private:
  bool may_have_arrived_;
};

// Whether a failed website request may still have reached the website.
bool may_have_arrived(const std::exception& failure) {
  // A timeout while reading or writing can come after part or all of the request has left, so it
  // counts as possibly arrived. A lost connection counts unless it failed before sending, and
  // other failures do not.
  switch (net::failure_class(failure)) {
    case net::FailureClass::read_timeout:
    case net::FailureClass::write_timeout: return true;
    case net::FailureClass::connection_failure: return !net::failed_before_sending(failure);
    default: return false;
  }
}

}  // namespace

// An empty argument falls back on the website origin. Two results are accepted: the website origin
// itself and, in review mode, plain http on the loopback address with an explicit port. Everything
// else throws ValueError.
std::string checked_verification_origin(const std::string& given, const std::string& website_origin, bool review_mode) {
  const std::string text = given.empty() ? website_origin : given;
  const auto parts = parsed_url(text);
  // The text is searched for '?' as well, because a '?' with nothing after it leaves the query
  // empty.
  if (!parts || parts->has_credentials() || parts->has_fragment || !parts->query.empty() ||
      text.find('?') != std::string::npos || (parts->path != "/" && !parts->path.empty())) {
    throw ValueError("Kiv verification origin must be an origin");
  }
  const std::string origin = origin_of(*parts);
  // Compared as text, so website_origin must already have the form origin_of produces, without a
  // default port or a trailing slash.
  if (!website_origin.empty() && origin == website_origin) return origin;
  if (review_mode && parts->scheme == "http" && parts->host == "127.0.0.1" && !parts->port.empty()) return origin;
  throw ValueError("Kiv verification origin is not approved");
}

std::string sign_in_platform() {
  struct utsname name {};
  if (::uname(&name) == 0 && name.sysname[0] != '\0') return name.sysname;
  return std::string(core::running_platform());
}

std::string sign_in_device_label() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and a cut name is still
  // terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "Kiv device";
}

// Seconds on a monotonic clock, so changes to the wall clock do not move expiry or polling times.
// Only differences between two readings mean anything. options_.monotonic replaces the clock when
// it is set.
double KivAccountClient::now() const {
  if (options_.monotonic) return options_.monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void KivAccountClient::clear_cookies() {
  std::lock_guard guard(lock_);
  sign_in_->cookies.clear();
}

void KivAccountClient::drop_sign_in_state() {
  // sign_in_lock_ comes first and lock_ second, the order the flows below use; the reverse could
  // deadlock with them. Taking the first also waits for a running sign-in step to end.
  std::lock_guard signing_in(sign_in_lock_);
  std::lock_guard guard(lock_);
  sign_in_->registration.reset();
  sign_in_->challenges.clear();
  sign_in_->cookies.clear();
}

// The jar can hold the session cookie more than once, under different domains or paths. Equal
// values count as one; differing values set conflicting and return nothing, since there is no
// telling which session is meant.
std::optional<std::string> KivAccountClient::session_cookie(bool& conflicting) {
  std::lock_guard guard(lock_);
  conflicting = false;
  std::optional<std::string> found;
  for (const WebsiteCookie& cookie : sign_in_->cookies) {
    if (cookie.name != SESSION_COOKIE) continue;
    if (found && *found != cookie.value) conflicting = true;
    found = cookie.value;
  }
  return conflicting ? std::nullopt : found;
}

// A fingerprint of the token pair now held. verify_native keeps it with a finished result and
// compares it later to see whether the same credentials are still in place. There is no value when
// a token or the store is missing or the stored token cannot be read.
std::optional<std::string> KivAccountClient::credential_digest() {
  std::optional<std::string> access;
  {
    std::lock_guard guard(lock_);
    access = access_token_;
  }
  if (!access || !options_.secret_store) return std::nullopt;
  std::optional<std::string> stored;
  try {
    stored = fresh_refresh_token();
  } catch (const KivAccountError&) {
    return std::nullopt;
  }
  if (!stored) return std::nullopt;
  // Encoding the pair as a JSON array keeps the boundary between the tokens: "ab" with "c" and "a"
  // with "bc" give different digests.
  return core::sha256_hex(core::to_compact_json(Json::array({*access, *stored})));
}

// Posts JSON to the website with the cookies of the jar and takes the reply's cookies back into
// it, which carries the website session from one step to the next. lock_ is held only around the
// jar, not during the request. Transport failures become WebsiteTransportError, and a status
// outside 200 to 299 becomes a KivAccountError.
Json KivAccountClient::website_request(const std::string& path, const Json& payload) {
  require_enabled();
  const auto client = current_client();
  const bool start = path == NATIVE_SIGN_IN_START;
  std::vector<net::HttpHeader> key_headers;
  {
    std::lock_guard guard(lock_);
    std::string cookies;
    for (const WebsiteCookie& cookie : sign_in_->cookies) {
      // Two cookies are joined as "a=1; b=2"; with an empty jar no header is added.
      cookies += (cookies.empty() ? "" : "; ") + cookie.name + "=" + cookie.value;
    }
    if (!cookies.empty()) key_headers.push_back({"Cookie", cookies});
  }
  net::HttpResponse response;
  try {
    response = client->post_once(
        options_.endpoints.account.website_origin + path,
        net::SendOptions{.key_headers = key_headers,
                         .content_type = "application/json",
                         .body = core::to_compact_json(payload),
                         .connect_timeout_seconds = start ? 5.0 : options_.connect_timeout_seconds,
                         .timeout_seconds = start ? options_.sign_in_start_timeout_seconds : options_.timeout_seconds,
                         .max_bytes = WEBSITE_REPLY_BYTES});
  } catch (const std::exception& failure) {
    Json diagnostic = Json::object();
    diagnostic["request_phase"] = "account_request";
    diagnostic["transport_failure"] = net::failure_class_name(net::failure_class(failure));
    throw WebsiteTransportError(diagnostic, may_have_arrived(failure));
  }
  {
    const std::string host = net::parse_url(options_.endpoints.account.website_origin).host;
    std::lock_guard guard(lock_);
    for (const auto& header : response.headers) {
      // This happens before the status is looked at, so an error reply can change the jar too.
      if (header.name == "set-cookie") remember_cookie(sign_in_->cookies, header.value, host);
    }
  }
  // A success without a JSON object returns an empty one, so callers have to test for the members
  // they need.
  Json body = sign_in_object(response.body).value_or(Json::object());
  if (response.status < 200 || response.status > 299) {
    // Stays in force unless the body names a code that is_service_error_code accepts.
    std::string code = "account_service_unavailable";
    if (const auto it = body.find("code");
        it != body.end() && it->is_string() && is_service_error_code(it->get<std::string>())) {
      code = it->get<std::string>();
    }
    std::optional<std::string> request_id;
    if (const auto it = body.find("requestId");
        it != body.end() && it->is_string() && diagnostics::is_request_id_text(it->get_ref<const std::string&>())) {
      request_id = it->get<std::string>();
    }
    throw KivAccountError(code, WEBSITE_COULD_NOT_COMPLETE, request_id, Json::object());
  }
  return body;
}

// Asks for a device authorization and returns its fields once all of them pass the checks. It
// keeps nothing itself: verify_native and start_native_sign_in each store the result in their own
// state.
Json KivAccountClient::begin(std::string_view platform, std::string_view device_label) {
  Json payload = Json::object();
  payload["machine_id_hash"] = machine_hash_;
  payload["app_version"] = std::string(core::APP_VERSION);
  // Cut by code points, so a character of several bytes is not split.
  payload["platform"] = core::cut_code_points(platform, 80);
  payload["device_label"] = core::cut_code_points(device_label, 160);
  const AccountRequest sent{.method = "POST", .path = "/v1/device-authorizations", .body = payload};
  const AccountReply reply = request(sent);
  if (reply.status != 201) throw error_of(reply, sent);
  const auto body = sign_in_object(reply.body);
  if (!body) throw KivAccountError("account_service_invalid", SIGN_IN_INVALID_RESPONSE);
  Json authorization = Json::object();
  authorization["status"] = "pending";
  authorization["device_code"] = sign_in_reply_text(*body, "device_code", MAX_TOKEN_CHARACTERS);
  authorization["user_code"] = sign_in_reply_text(*body, "user_code", 9);
  authorization["verification_uri"] = sign_in_reply_text(*body, "verification_uri", 2048);
  authorization["verification_uri_complete"] = sign_in_reply_text(*body, "verification_uri_complete", 2048);
  authorization["expires_in"] = seconds_of(*body, "expires_in");
  authorization["interval"] = seconds_of(*body, "interval");
  const std::string& prefix = options_.endpoints.account.device_code_prefix;
  // An empty prefix refuses every device code. The user code was limited to 9 bytes above and must
  // have 9 code points here, so each of its characters takes one byte.
  if (prefix.empty() || !authorization["device_code"].get_ref<const std::string&>().starts_with(prefix) ||
      core::code_point_length(authorization["user_code"].get<std::string>()) != 9) {
    throw KivAccountError("account_service_invalid", "Kiv account services returned invalid device authorization");
  }
  // Both URLs must lie on verification_origin_ and carry no credentials, because the user is to
  // open them.
  for (const char* field : {"verification_uri", "verification_uri_complete"}) {
    const auto parts = parsed_url(authorization[field].get<std::string>());
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->has_credentials() ||
        origin_of(*parts) != verification_origin_) {
      throw KivAccountError("account_service_invalid", "Kiv account services returned an unsafe verification URL");
    }
  }
  return authorization;
}

// Makes one token request. Waiting and expiry come back as a status, other failures throw, and
// "connected" is returned only after the credentials were accepted. verify_native and
// poll_challenge get here with sign_in_lock_ already held, so the same thread must be able to take
// that lock again.
Json KivAccountClient::poll(const std::string& device_code) {
  std::lock_guard signing_in(sign_in_lock_);
  const AccountRequest sent{
      .method = "POST", .path = "/v1/device-authorizations/token", .body = Json{{"device_code", device_code}}};
  const AccountReply reply = request(sent);
  // Status 400 also carries the two expected outcomes, so its code is read before it is treated as
  // an error.
  if (reply.status == 400) {
    KivAccountError error = error_of(reply, sent);
    if (error.code() == "authorization_pending") return pending();
    if (error.code() == "device_authorization_expired") return expired();
    throw error;
  }
  if (reply.status != 200) throw error_of(reply, sent);
  // The account is checked before anything is kept: a reply that cannot be
  // answered as connected stores no credentials.
  const auto body = sign_in_object(reply.body);
  if (!body || !body->contains("account") || !(*body)["account"].is_object()) {
    throw KivAccountError("account_service_invalid", SIGN_IN_INVALID_RESPONSE);
  }
  accept_credentials(*body);
  return Json{{"status", "connected"}, {"account", (*body)["account"]}};
}

// An authorization the service no longer knows is reported as expired, so that verify_native
// starts a new one instead of failing.
Json KivAccountClient::registration_poll(const std::string& device_code) {
  try {
    return poll(device_code);
  } catch (const KivAccountError& error) {
    if (error.code() == "device_authorization_not_found" || error.code() == "device_authorization_unavailable") {
      return expired();
    }
    throw;
  }
}

Json KivAccountClient::register_native(const std::string& display_name, const std::string& email,
                                       const std::string& password, bool accept_policy) {
  std::lock_guard signing_in(sign_in_lock_);
  // An earlier registration and its cookies are dropped first, so the new account does not start
  // inside the old website session.
  sign_in_->registration.reset();
  clear_cookies();
  return website_request(
      "/api/customer/register",
      Json{{"displayName", display_name}, {"email", email}, {"password", password}, {"acceptPolicy", accept_policy}});
}

// Checks the code, begins a device authorization, approves it on the website and polls for the
// credentials. Progress stays in sign_in_->registration, so after account_connection_pending the
// caller repeats the call with the same e-mail and it resumes where it stopped, without sending
// the code again.
Json KivAccountClient::verify_native(const std::string& email, const std::string& code) {
  std::lock_guard signing_in(sign_in_lock_);
  auto& flow = sign_in_->registration;
  // Trimmed and lowercased, so a repeat that differs only in case or outer spaces finds the same
  // flow.
  const std::string identity = core::to_lower(trimmed(email));
  const auto drop = [&] {
    flow.reset();
    clear_cookies();
  };
  if (!flow || flow->email != identity) {
    drop();
    const Json reply = website_request("/api/customer/verify", Json{{"email", identity}, {"code", code}});
    // A reply without the member counts as an account that was created.
    const Json created = reply.contains("accountCreated") ? reply["accountCreated"] : Json(true);
    if (!created.is_boolean()) {
      clear_cookies();
      throw KivAccountError("account_service_invalid", "Verification returned an invalid account activation result");
    }
    bool conflicting = false;
    const auto cookie = session_cookie(conflicting);
    if (!cookie) {
      clear_cookies();
      throw KivAccountError("account_service_invalid", "Verification did not establish an account session");
    }
    // Only a digest of the session cookie is kept; it is enough to notice later that the session
    // has changed.
    flow = RegistrationFlow{.email = identity,
                            .session_digest = core::sha256_hex(*cookie),
                            .account_created = created.get<bool>(),
                            .authorization = std::nullopt,
                            .result = std::nullopt,
                            .credential_digest = std::nullopt};
  }
  // A finished flow answers repeats from its stored result, but only while the token pair is the
  // one it ended with. Without a stored digest that cannot be shown, so the flow is dropped.
  if (flow->result) {
    if (flow->credential_digest && credential_digest() == flow->credential_digest) return *flow->result;
    drop();
    throw KivAccountError("customer_authentication_required", "The connected account changed");
  }
  bool conflicting = false;
  const auto cookie = session_cookie(conflicting);
  // The approval below runs under the website session in the jar, so it must still be the one this
  // flow was verified with.
  if (!cookie || core::sha256_hex(*cookie) != flow->session_digest) {
    drop();
    throw KivAccountError("customer_authentication_required", "The verified account session changed");
  }
  const auto finish = [&](const Json& connected) {
    Json result = connected;
    result["account_created"] = flow->account_created;
    flow->result = result;
    // Taken after poll has accepted the new credentials, so it describes those and not the earlier
    // ones.
    flow->credential_digest = credential_digest();
    clear_cookies();
    return result;
  };
  // The second pass is for an authorization that turns out to have expired: it begins a fresh one.
  // If that expires as well, the loop ends in the error below.
  for (int pass = 0; pass < 2; ++pass) {
    if (!flow->authorization || now() >= flow->authorization->expires_at) {
      const Json authorization = begin(sign_in_platform(), sign_in_device_label());
      flow->authorization = DeviceAuthorizationState{.authorization = authorization,
                                                     .expires_at = now() + authorization["expires_in"].get<double>()};
    }
    // Refers into flow->authorization, so it must not be used after a reset. Each reset below is
    // followed by leaving the pass.
    DeviceAuthorizationState& current = *flow->authorization;
    if (now() < current.next_attempt_at) throw KivAccountError("account_connection_pending", STILL_CONNECTING);
    const double interval = current.authorization["interval"].get<double>();
    // Set before any request, so a failed attempt also has to wait. An interval of 0 gives 5
    // seconds, one of 12 gives 12.
    current.next_attempt_at = now() + std::max(MINIMUM_INTERVAL, interval > 0 ? interval : MINIMUM_INTERVAL);
    const std::string device_code = current.authorization["device_code"].get<std::string>();
    // An earlier approval failed or its outcome is unknown. Polling first finds out whether it did
    // go through before it is sent again.
    if (current.approval_attempted && !current.approved) {
      const Json polled = registration_poll(device_code);
      if (polled["status"] == "connected") return finish(polled);
      if (polled["status"] == "expired") {
        flow->authorization.reset();
        continue;
      }
    }
    if (!current.approved) {
      // Set before the request, so that a failure leaves a trace for the next call to act on.
      current.approval_attempted = true;
      try {
        website_request("/api/customer/device/approve",
                        Json{{"userCode", current.authorization["user_code"].get<std::string>()}});
      } catch (const KivAccountError& failure) {
        // The approval may have arrived although its reply was lost, so one poll settles it. If
        // that shows no connection, the original failure is passed on.
        if (failure.code() == "offline") {
          const Json polled = registration_poll(device_code);
          if (polled["status"] == "connected") return finish(polled);
          if (polled["status"] == "expired") flow->authorization.reset();
        }
        throw;
      }
      current.approved = true;
    }
    const Json polled = registration_poll(device_code);
    if (polled["status"] == "connected") return finish(polled);
    // Still pending: the flow is kept with approved set, so the next call goes straight to
    // polling.
    if (polled["status"] != "expired") throw KivAccountError("account_connection_pending", STILL_CONNECTING);
    flow->authorization.reset();
  }
  throw KivAccountError("device_authorization_expired", "The device connection expired");
}

// Begins a device authorization, files it under a new challenge id and asks the website to send
// the code. The caller gets the id and timing, not the device code; complete_native_sign_in and
// poll_native_sign_in continue from the id.
Json KivAccountClient::start_native_sign_in(const std::string& email, std::string_view platform,
                                            std::string_view device_label) {
  std::lock_guard signing_in(sign_in_lock_);
  sign_in_->registration.reset();
  clear_cookies();
  const std::string address = trimmed(email);
  const Json authorization = begin(platform, device_label);
  // Read after the reply has come, so the challenge's life is counted from its receipt.
  const double started = now();
  const auto expires_in = std::min<std::int64_t>(static_cast<std::int64_t>(LONGEST_CHALLENGE),
                                                 authorization["expires_in"].get<std::int64_t>());
  const double interval = authorization["interval"].get<double>();
  const std::string challenge_id = core::random_uuid4_text();
  {
    std::lock_guard guard(lock_);
    // Expired challenges are cleared out here, so abandoned sign-ins do not pile up.
    std::erase_if(sign_in_->challenges, [&](const auto& entry) { return started >= entry.second.expires_at; });
    // Stored before the website is asked, so the entry is there when the outcome is uncertain; a
    // definite failure removes it again. With next_poll_at at 0 the first poll need not wait.
    sign_in_->challenges[challenge_id] =
        SignInChallenge{.device_code = authorization["device_code"].get<std::string>(),
                        .user_code = authorization["user_code"].get<std::string>(),
                        .email = address,
                        .expires_at = started + static_cast<double>(expires_in),
                        .interval = std::max(MINIMUM_INTERVAL, interval > 0 ? interval : MINIMUM_INTERVAL),
                        .next_poll_at = 0,
                        .approved = false,
                        .result = std::nullopt};
  }
  std::string status = "code_sent";
  bool link = false;
  try {
    const Json reply =
        website_request(NATIVE_SIGN_IN_START, Json{{"email", address}, {"userCode", authorization["user_code"]}});
    // Only a literal true counts; a missing member or another type gives false.
    link = reply.contains("email_link_available") && reply["email_link_available"] == true;
  } catch (const KivAccountError& failure) {
    // A request that may have reached the website may have sent the e-mail:
    // the challenge stays usable.
    const auto* transport = dynamic_cast<const WebsiteTransportError*>(&failure);
    // The website answered with an error or the request did not get there, so the challenge is of
    // no use and is removed.
    if (transport == nullptr || !transport->may_have_arrived()) {
      std::lock_guard guard(lock_);
      sign_in_->challenges.erase(challenge_id);
      throw;
    }
    status = "email_delivery_pending";
    link = true;
  }
  std::lock_guard guard(lock_);
  return Json{{"challenge_id", challenge_id},
              {"status", status},
              {"email_link_available", link},
              {"interval", sign_in_->challenges[challenge_id].interval},
              {"expires_in", expires_in}};
}

// Polls for one challenge and remembers a final outcome. Both callers hold sign_in_lock_; lock_ is
// released around the request so that other users of the state are not held up by the network.
Json KivAccountClient::poll_challenge(const std::string& challenge_id, bool forced) {
  std::unique_lock guard(lock_);
  const double at = now();
  auto found = sign_in_->challenges.find(challenge_id);
  // An expired entry is erased when it is touched, and the caller sees the same error as for an
  // unknown id.
  if (found == sign_in_->challenges.end() || at >= found->second.expires_at) {
    if (found != sign_in_->challenges.end()) sign_in_->challenges.erase(found);
    throw KivAccountError("customer_authentication_required", CODE_NOT_ACCEPTED);
  }
  SignInChallenge& challenge = found->second;
  if (challenge.result) return *challenge.result;
  // Too early: answers pending without a request. With an interval of 5 and a poll at 100, one at
  // 103 stops here and one at 105 goes through; forced skips the wait.
  if (!forced && at < challenge.next_poll_at) return pending();
  challenge.next_poll_at = at + challenge.interval;
  // Copied because the entry may be gone once lock_ is released; the reference is not used after
  // that.
  const std::string device_code = challenge.device_code;
  guard.unlock();  // no request under the state lock
  const Json polled = poll(device_code);
  if (polled["status"] == "expired" || polled["status"] == "connected") {
    guard.lock();
    // Looked up again, since the map was open to change in the meantime. A stored result answers
    // later calls until the challenge expires.
    if (auto again = sign_in_->challenges.find(challenge_id); again != sign_in_->challenges.end()) {
      again->second.result = polled;
    }
  }
  return polled;
}

// Hands the code to the website and then polls at once for the credentials. If the poll fails or
// is still pending, the call can be repeated with the same id.
Json KivAccountClient::complete_native_sign_in(const std::string& challenge_id, const std::string& code) {
  std::lock_guard signing_in(sign_in_lock_);
  std::optional<SignInChallenge> challenge;
  {
    std::lock_guard guard(lock_);
    auto found = sign_in_->challenges.find(challenge_id);
    if (found == sign_in_->challenges.end() || now() >= found->second.expires_at) {
      if (found != sign_in_->challenges.end()) sign_in_->challenges.erase(found);
      throw KivAccountError("customer_authentication_required", CODE_NOT_ACCEPTED);
    }
    // A copy, so the fields can be read during the request without holding lock_.
    challenge = found->second;
  }
  if (challenge->result) return *challenge->result;
  // Once approved, a repeat skips the website and only polls, so the code is not sent twice.
  if (!challenge->approved) {
    website_request("/api/customer/device/native-sign-in/complete",
                    Json{{"code", code}, {"email", challenge->email}, {"userCode", challenge->user_code}});
    std::lock_guard guard(lock_);
    if (auto found = sign_in_->challenges.find(challenge_id); found != sign_in_->challenges.end()) {
      // Recorded before polling, so that a failure of the poll does not lose the approval.
      found->second.approved = true;
    }
  }
  // Forced, because the approval has just been given and an earlier poll's waiting time should not
  // delay the result.
  return poll_challenge(challenge_id, true);
}

Json KivAccountClient::poll_native_sign_in(const std::string& challenge_id) {
  // Keeps this poll from running alongside another sign-in step that holds the lock.
  std::lock_guard signing_in(sign_in_lock_);
  return poll_challenge(challenge_id, false);
}

}  // namespace tessary::account
