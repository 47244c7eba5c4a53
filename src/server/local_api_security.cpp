/*
 * Guards the local HTTP API, and in packaged mode ties it to one launch. A request passes the
 * middleware's checks in order: Host and peer address, exact Host, session cookie, Origin; only
 * then does the route run, and its response gets the cache and security headers. The cookie is
 * earned once: the bootstrap page takes the launch secret from its URL fragment and posts it,
 * `claim` trades it for the session token, and the route sets that as the cookie. Development mode
 * keeps the local Host and peer checks but asks for no cookie or Origin.
 */
#include "server/local_api_security.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/byte_encoding.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/internal/http_token.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port of 1..65535 written in digits.
std::optional<unsigned> port_number(std::string_view text) {
  // Five digits at most, so the value cannot exceed 99999 and the parse below cannot overflow.
  // Leading zeros are accepted here: "08188" gives 8188.
  if (!all_digits(text) || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::size_t code_point_count(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter
  // such as "é" counts once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Equality that takes the same time wherever the texts differ, and whatever
// their lengths: the digests are compared, never the texts.
bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

// Base64 with "-" and "_" for "+" and "/", and no "=" padding, so the text can stand in a URL
// fragment or a cookie without escaping. 32 bytes give 44 base64 characters, of which one is
// padding, so 43 remain.
std::string url_safe_base64(std::string_view bytes) {
  std::string text = core::base64_encode(bytes);
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// "http://127.0.0.1:<port>" for an Origin naming exactly that, else "".
std::string normal_origin(std::string_view value) {
  const std::string trimmed = core::strip_text(value);
  // `text` and the views cut from it point into `trimmed`, which therefore has to live until the
  // return.
  std::string_view text = trimmed;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || core::ascii_lower(text.substr(0, scheme_end)) != "http") return {};
  text.remove_prefix(scheme_end + 3);
  const auto authority_end = text.find_first_of("/?#");
  const std::string_view authority = text.substr(0, authority_end);
  const std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
  if (rest.find_first_of("?#") != std::string_view::npos) return {};
  // A lone trailing slash is tolerated; a longer path means the value is not a bare origin.
  if (!rest.empty() && rest != "/") return {};
  if (authority.find('@') != std::string_view::npos) return {};
  const auto colon = authority.rfind(':');
  // The port must be written out, and "localhost" is refused although it names the same machine,
  // because the expected origin is built from 127.0.0.1.
  if (colon == std::string_view::npos || authority.substr(0, colon) != "127.0.0.1") return {};
  const auto port = port_number(authority.substr(colon + 1));
  if (!port) return {};
  return "http://127.0.0.1:" + std::to_string(*port);
}

// The host name of a Host value, for the local check.
std::string host_name(std::string_view value) {
  const std::string text = core::ascii_lower(core::strip_text(value));
  // An IPv6 address in brackets loses both the brackets and the port: "[::1]:8188" gives "::1".
  // Without the closing bracket the name is empty.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    return close == std::string::npos ? std::string() : text.substr(1, close - 1);
  }
  // Exactly one colon separates a name from its port, as in "localhost:8188". More than one means
  // a bare IPv6 address such as "::1", which is kept whole.
  if (std::count(text.begin(), text.end(), ':') == 1) return text.substr(0, text.find(':'));
  return text;
}

bool is_local(std::string_view name) {
  return std::find(LOCAL_HOSTS.begin(), LOCAL_HOSTS.end(), name) != LOCAL_HOSTS.end();
}

bool is_safe_method(std::string_view method) {
  const std::string upper = core::ascii_upper(method);
  return std::find(SAFE_METHODS.begin(), SAFE_METHODS.end(), upper) != SAFE_METHODS.end();
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The values of every session cookie in a Cookie header; nothing when the
// header is not a cookie list.
std::optional<std::vector<std::string_view>> session_cookie_values(std::string_view header) {
  // The values are views into the caller's header text and must not outlive it.
  std::vector<std::string_view> values;
  bool any = false;
  while (true) {
    const auto end = header.find(';');
    const std::string_view part = trim_spaces(header.substr(0, end));
    if (!part.empty()) {
      const auto equals = part.find('=');
      // One malformed part voids the whole header, even when a good session cookie stands beside
      // it.
      if (equals == std::string_view::npos || equals == 0) return std::nullopt;
      const std::string_view name = trim_spaces(part.substr(0, equals));
      std::string_view value = trim_spaces(part.substr(equals + 1));
      if (!internal::is_http_token(name)) return std::nullopt;
      // A quoted value is compared without its quotes; the size test keeps a single quote
      // character from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == SESSION_COOKIE_NAME) values.push_back(value);
      any = true;
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  // A header of nothing but separators and blanks is not a cookie list. A valid list without our
  // cookie gives an empty vector instead; `authenticated` refuses both.
  if (!any) return std::nullopt;
  return values;
}

HttpResponse rejection(int status, std::string_view detail, std::string_view code) {
  return json_response(status, detail_code_body(detail, code));
}

void add_security_headers(HttpResponse& response) {
  for (const auto& [name, value] : LOCAL_SECURITY_HEADERS) {
    // A header the route set itself stands, and no second one of the same name is added.
    if (!response.has_header(name)) response.add_header(std::string(name), std::string(value));
  }
}

void rewrite_cache_control(std::string_view path, HttpResponse& response) {
  if (path != "/" && !path.starts_with("/static/")) return;
  // Drops the route's own value first, so the response carries one Cache-Control and not two that
  // disagree.
  response.remove_header("cache-control");
  bool private_media = false;
  if (path.starts_with("/static/onboarding/")) {
    // Looks for the dot in the last path segment only, so a dot in a folder name is not taken for
    // an extension. "/static/onboarding/intro.MP4" gives ".mp4".
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
      const std::string extension = core::ascii_lower(name.substr(dot));
      private_media = extension == ".jpg" || extension == ".jpeg" || extension == ".png" || extension == ".webp" ||
                      extension == ".mp4";
    }
  }
  // "no-cache" lets the browser keep onboarding media but makes it revalidate before reuse, while
  // "no-store" forbids keeping a copy.
  response.add_header("Cache-Control", private_media ? "private, no-cache" : "no-store");
}

const std::string_view BOOTSTRAP_PATH = "/session/bootstrap";
const std::string_view BOOTSTRAP_API_PATH = "/api/session/bootstrap";
const std::string_view READY_PATH = "/api/session/ready";

}  // namespace

LocalApiSecurityConfig LocalApiSecurityConfig::development() { return LocalApiSecurityConfig{"development", {}, {}}; }

LocalApiSecurityConfig LocalApiSecurityConfig::packaged(std::string_view expected_host,
                                                        std::string_view bootstrap_secret) {
  // The normal form is only compared, never used to repair the input: a blank or capital letter is
  // refused. The middleware later compares this text byte for byte with the Host header.
  const std::string normal = core::to_lower(core::strip_text(expected_host));
  const std::string_view prefix = "127.0.0.1:";
  if (normal != expected_host || !normal.starts_with(prefix) ||
      !port_number(std::string_view(normal).substr(prefix.size()))) {
    throw LocalApiSecurityError("Packaged Kiv requires an exact 127.0.0.1 host and port.");
  }
  // `port_number` reads "08188" as 8188, but the expected origin would keep the zero while
  // `normal_origin` drops it, so no Origin could ever match. `front()` has a character to read
  // because the port check above refuses an empty port.
  if (std::string_view(normal).substr(prefix.size()).front() == '0') {
    throw LocalApiSecurityError("Packaged Kiv requires an exact 127.0.0.1 host and port.");
  }
  // 43 characters is the length `make_launch_secret` produces: at 6 bits each they can carry 258
  // bits, enough for 32 random bytes.
  if (code_point_count(bootstrap_secret) < 43) {
    throw LocalApiSecurityError("Packaged Kiv requires at least 256 bits of launch entropy.");
  }
  return LocalApiSecurityConfig{"packaged", normal, std::string(bootstrap_secret)};
}

std::string make_launch_secret() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success; with any other result the buffer must not become a
  // secret.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("The system random generator failed");
  return url_safe_base64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

LocalApiLaunchSession::LocalApiLaunchSession(const LocalApiSecurityConfig& config) {
  // Returns with `packaged_` still unset, which makes `authenticated` and `accepts_origin` accept
  // everything and `claim` throw.
  if (config.mode == "development") return;
  if (config.mode != "packaged") throw LocalApiSecurityError("Unknown Kiv local API security mode.");
  // An empty secret has to be refused here, because `claim` treats a missing candidate as empty
  // text and would find the two equal.
  if (!config.expected_host || config.expected_host->empty() || !config.bootstrap_secret ||
      config.bootstrap_secret->empty()) {
    throw LocalApiSecurityError("Packaged Kiv requires a host and launch secret.");
  }
  packaged_ = true;
  expected_host_ = config.expected_host;
  expected_origin_ = "http://" + *config.expected_host;
  bootstrap_secret_ = *config.bootstrap_secret;
  // The token is drawn separately from the launch secret, so knowing the secret that opened the
  // page does not reveal the cookie.
  session_token_ = make_launch_secret();
}

std::string LocalApiLaunchSession::claim(const std::optional<std::string>& supplied) {
  if (!packaged_) throw LocalApiSecurityError("Development mode does not establish a packaged session.");
  const std::string_view candidate = supplied ? std::string_view(*supplied) : std::string_view();
  // The secret is read and forgotten under the lock; the comparison is made
  // there too, so a claim never sees a half-forgotten secret.
  std::lock_guard guard(lock_);
  // Compared before `claimed_` is set, so a wrong guess does not use up the launch secret and the
  // real page can still claim it.
  if (!constant_time_equal(candidate, bootstrap_secret_)) {
    throw LocalApiSecurityError("The Kiv launch secret is invalid.");
  }
  // After a claim the stored secret is empty, so a missing or empty candidate passes the
  // comparison above and is stopped only here. The original secret, sent again, already fails
  // above.
  if (claimed_) throw LocalApiSecurityError("The Kiv launch secret has already been used.");
  claimed_ = true;
  // Overwritten before `clear()`, which resets the length but need not erase the characters.
  std::fill(bootstrap_secret_.begin(), bootstrap_secret_.end(), '\0');
  bootstrap_secret_.clear();
  return session_token_;
}

bool LocalApiLaunchSession::authenticated(const std::optional<std::string>& cookie_header) const {
  // The token is set in the constructor and `claim` only reads it, so no lock is taken here.
  if (!packaged_) return true;
  if (!cookie_header || cookie_header->empty()) return false;
  const auto values = session_cookie_values(*cookie_header);
  // Two session cookies in one header cannot both be ours; neither counts.
  if (!values || values->size() != 1) return false;
  return constant_time_equal(values->front(), session_token_);
}

bool LocalApiLaunchSession::accepts_origin(std::string_view method, const std::optional<std::string>& origin) const {
  if (!packaged_) return true;
  // Browsers may leave Origin out of plain reads, so its absence is accepted for the methods in
  // SAFE_METHODS and refused for the others.
  if (!origin) return is_safe_method(method);
  if (!expected_origin_) return false;
  const std::string normal = normal_origin(*origin);
  return !normal.empty() && constant_time_equal(normal, *expected_origin_);
}

// Absent and repeated headers both give nothing, so callers never have to choose between two
// values: a request with two Host headers is refused like one with none.
std::optional<std::string> single_header(const HttpRequest& request, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : request.headers) {
    if (!header_name_equal(key, name)) continue;
    if (found) return std::nullopt;
    found = value;  // bytes kept as received: each byte is its Latin-1 character
  }
  return found;
}

// The nonce goes into both script tags and must be the one in the response's
// Content-Security-Policy, or the browser runs neither. It is inserted without escaping, so it has
// to be plain text such as hex digits. The secret travels in the URL fragment, which browsers do
// not send to the server; the script wipes it from the address with `replaceState` before posting
// it, and opens "/" once the cookie is set.
std::string bootstrap_page(std::string_view nonce) {
  const std::string n(nonce);
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Opening Kiv</title>
<script nonce=")" +
         n + R"(">
try {
  var theme = JSON.parse(window.localStorage.getItem("kiv-startup-theme-v1"));
  var colour = /^#[0-9a-fA-F]{6}$/;
  if (theme && colour.test(theme.background) && colour.test(theme.text)) {
    document.documentElement.style.setProperty("--kiv-startup-background", theme.background);
    document.documentElement.style.setProperty("--kiv-startup-text", theme.text);
  }
  if (theme && (theme.scheme === "light" || theme.scheme === "dark")) {
    document.documentElement.style.colorScheme = theme.scheme;
  }
} catch (error) {}
</script>
<style>
html, body { height: 100%; margin: 0; }
body {
  background: var(--kiv-startup-background, #000);
  color: var(--kiv-startup-text, #a2a2a2);
  display: flex; align-items: center; justify-content: center;
}
#status {
  font: 14px system-ui, sans-serif; text-align: center;
  max-width: 32em; padding: 24px;
}
</style>
</head>
<body>
<div id="status" role="alert" hidden></div>
<script nonce=")" +
         n + R"(">
(function () {
  var status = document.getElementById("status");
  function show(text) { status.textContent = text; status.hidden = false; }
  var secret = "";
  try { secret = decodeURIComponent(window.location.hash.replace(/^#/, "")); } catch (error) { secret = ""; }
  window.history.replaceState(null, "", "/session/bootstrap");
  if (!secret) { show("Kiv could not establish its private local session."); return; }
  fetch("/api/session/bootstrap", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ secret: secret })
  }).then(function (response) {
    if (!response.ok) { show("Kiv could not establish its private local session. Close and reopen Kiv."); return; }
    window.location.replace("/");
  }, function () {
    show("Kiv could not establish its private local session. Close and reopen Kiv.");
  });
})();
</script>
</body>
</html>
)";
}

LocalOnlyMiddleware::LocalOnlyMiddleware(std::shared_ptr<const LocalApiLaunchSession> session)
    : session_(std::move(session)) {}

Layer LocalOnlyMiddleware::layer() const {
  // The layer holds its own copy of the middleware, and with it a share of the session, so it may
  // outlive this object.
  return [guard = *this](HttpRequest& request, const Handler& next) { return guard(request, next); };
}

HttpResponse LocalOnlyMiddleware::operator()(HttpRequest& request, const Handler& next) const {
  // Refusals return before the common exit at the end, so they add the security headers
  // themselves.
  const auto refuse = [](int status, std::string_view detail, std::string_view code) {
    HttpResponse response = rejection(status, detail, code);
    add_security_headers(response);
    return response;
  };

  const auto host = single_header(request, "host");
  // An empty client address counts as local; the Host check still applies to such a request.
  const bool local_peer = request.client_address.empty() || is_local(core::ascii_lower(request.client_address));
  if (!host || !is_local(host_name(*host)) || !local_peer) {
    return refuse(403, "Kiv accepts local browser requests only", "local_only");
  }
  if (session_->packaged()) {
    if (*host != *session_->expected_host()) {
      return refuse(403, "Kiv rejected an unexpected local Host.", "invalid_local_host");
    }
    const std::string_view method = request.method;
    const std::string_view path = request.path;
    const bool safe_read = method == "GET" || method == "HEAD";
    const bool bootstrap_post = method == "POST" && path == BOOTSTRAP_API_PATH;
    // These two reads have to work before any cookie exists: one reports readiness, the other
    // serves the page that obtains the cookie.
    const bool public_read = safe_read && (path == READY_PATH || path == BOOTSTRAP_PATH);
    // No cookie is asked of this request because it is the one that earns it; the secret in its
    // body is checked by `claim`.
    if (bootstrap_post) {
      // POST is not a safe method, so a bootstrap without Origin fails here.
      if (!session_->accepts_origin(method, single_header(request, "origin"))) {
        return refuse(403, "Kiv rejected a foreign browser Origin.", "invalid_local_origin");
      }
    } else if (!public_read) {
      // The cookie is checked before the Origin, so a request that fails both gets 401 and not
      // 403.
      if (!session_->authenticated(single_header(request, "cookie"))) {
        return refuse(401, "This request does not belong to the active Kiv launch.", "local_session_required");
      }
      if (!session_->accepts_origin(method, single_header(request, "origin"))) {
        return refuse(403, "Kiv rejected a foreign browser Origin.", "invalid_local_origin");
      }
    }
  }

  HttpResponse response = next(request);
  rewrite_cache_control(request.path, response);
  add_security_headers(response);
  return response;
}

void register_session_routes(Router& router, std::shared_ptr<LocalApiLaunchSession> session) {
  router.get(std::string(READY_PATH), [](HttpRequest&) { return json_response(200, R"({"status":"ready"})"); });
  router.get(std::string(BOOTSTRAP_PATH), [session](HttpRequest&) {
    if (!session->packaged()) throw APIError(404, "not_found", "This route is available only in packaged Kiv.");
    // A new nonce for each response, shared by the page and its policy header, so one seen in an
    // earlier page does not fit the next.
    const std::string nonce = core::random_uuid4_hex();
    HttpResponse response;
    response.status = 200;
    response.content_type = "text/html; charset=utf-8";
    response.body = bootstrap_page(nonce);
    response.add_header("Cache-Control", "no-store");
    // Everything is denied first, then what the page needs is opened: its nonced scripts, its
    // inline style and the fetch to its own origin. Another resource added to the page needs its
    // own directive here.
    response.add_header("Content-Security-Policy",
                        "default-src 'none'; connect-src 'self'; script-src 'nonce-" + nonce +
                            "'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; "
                            "form-action 'none'");
    return response;
  });
  router.post(std::string(BOOTSTRAP_API_PATH), [session](HttpRequest& request) {
    if (!session->packaged()) throw APIError(404, "not_found", "This route is available only in packaged Kiv.");
    const core::Json body = json_object_body(request, JsonBodyOptions{.optional = true});
    std::optional<std::string> secret;
    // A missing or non-string "secret" leaves this unset, which `claim` refuses, so the caller
    // sees the same 401 as for a wrong secret.
    if (const auto it = body.find("secret"); it != body.end() && it->is_string()) secret = it->get<std::string>();
    std::string token;
    try {
      token = session->claim(secret);
    } catch (const LocalApiSecurityError&) {
      // Which check failed stays private.
      throw APIError(401, "local_session_bootstrap_failed", "Kiv could not establish the private local session.");
    }
    HttpResponse response = json_response(200, R"({"status":"ready"})");
    // HttpOnly keeps the token from page scripts, SameSite=Strict keeps it off requests started by
    // other sites, and Path=/ sends it to every route. With no expiry given, the browser treats it
    // as a session cookie.
    response.add_header("Set-Cookie",
                        std::string(SESSION_COOKIE_NAME) + "=" + token + "; HttpOnly; Path=/; SameSite=Strict");
    return response;
  });
}

}  // namespace tessary::server
