// local_api_security.hpp — keeping the HTTP API to this launch's own window.
//
// Any program on the machine, and any web page in a browser, can try to
// reach a loopback port. `LocalOnlyMiddleware` is the outermost request
// layer (inside the unexpected-error layer only):
// - in both modes a request must carry exactly one Host header naming a
//   local host, and come from a local peer address (the socket's, never a
//   forwarded header); else 403 "local_only";
// - in packaged mode (the desktop launcher's) the Host must be exactly
//   "127.0.0.1:<port>" of this launch (403 "invalid_local_host"), every
//   request but the session routes needs this launch's session cookie (401
//   "local_session_required"), and every unsafe method, plus the one
//   bootstrap POST, a same-origin Origin header (403 "invalid_local_origin").
// Rejections are {"detail", "code"} answers that never reach the request
// diagnostics. Every answer gets the protective headers it lacks, and the
// page and the static files get their Cache-Control.
//
// The session cookie is obtained once per launch: the launcher makes a random
// launch secret (`make_launch_secret`), opens the window on
// "/session/bootstrap#<secret>", and the page there trades the secret, once,
// for an HttpOnly, SameSite=Strict cookie (`claim`). Secrets and tokens come
// from OpenSSL's generator and are compared in constant time.
//
// A `LocalApiLaunchSession` lives for the process; its checks read only
// members fixed at construction and may run on any thread at once; `claim`
// changes state under the session's mutex, so of two simultaneous correct
// claims exactly one wins.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "server/application.hpp"

namespace tessary::server {

inline constexpr std::string_view SESSION_COOKIE_NAME = "kiv_launch_session";
inline constexpr std::array<std::string_view, 3> SAFE_METHODS = {"GET", "HEAD", "OPTIONS"};
// Host names a request may name and peer addresses it may come from. Names
// that only test harnesses use are left out: a page served under such a name
// could otherwise read the API.
inline constexpr std::array<std::string_view, 3> LOCAL_HOSTS = {"::1", "127.0.0.1", "localhost"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> LOCAL_SECURITY_HEADERS = {{
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
    {"cross-origin-resource-policy", "same-origin"},
    {"cross-origin-opener-policy", "same-origin"},
    {"permissions-policy", "camera=(), geolocation=(), microphone=(), payment=(), usb=()"},
    {"content-security-policy", "base-uri 'none'; object-src 'none'; frame-ancestors 'none'; form-action 'self'"},
}};

TESSARY_ERROR_KIND(LocalApiSecurityError, ValueError);

struct LocalApiSecurityConfig {
  std::string mode;                             // "development" or "packaged"
  std::optional<std::string> expected_host;     // packaged: "127.0.0.1:<port>"
  std::optional<std::string> bootstrap_secret;  // packaged: the launch secret

  static LocalApiSecurityConfig development();
  // Throws LocalApiSecurityError unless `host` is exactly "127.0.0.1:<port>"
  // (1..65535, already trimmed and lower case) and `secret` holds at least 43
  // characters.
  static LocalApiSecurityConfig packaged(std::string_view expected_host, std::string_view bootstrap_secret);
};

// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string make_launch_secret();

class LocalApiLaunchSession {
 public:
  // Throws LocalApiSecurityError for an unknown mode or a packaged
  // configuration without host or secret.
  explicit LocalApiLaunchSession(const LocalApiSecurityConfig& config);

  bool packaged() const noexcept { return packaged_; }
  const std::optional<std::string>& expected_host() const noexcept { return expected_host_; }
  // "http://" and the expected host, or nothing without a host.
  const std::optional<std::string>& expected_origin() const noexcept { return expected_origin_; }

  // Trades the launch secret for the session token, once. Throws
  // LocalApiSecurityError.
  std::string claim(const std::optional<std::string>& supplied);
  // Whether the Cookie header value holds this launch's session cookie.
  bool authenticated(const std::optional<std::string>& cookie_header) const;
  // Whether a request of `method` with this Origin header value may pass.
  bool accepts_origin(std::string_view method, const std::optional<std::string>& origin) const;

 private:
  bool packaged_ = false;
  std::optional<std::string> expected_host_;
  std::optional<std::string> expected_origin_;
  std::string session_token_;  // empty in development mode
  mutable std::mutex lock_;
  std::string bootstrap_secret_;  // emptied once claimed
  bool claimed_ = false;
};

// The value of the named request header when the request carries exactly
// one header of that name; nothing when it carries none or several.
std::optional<std::string> single_header(const HttpRequest& request, std::string_view name);

// The HTML of the bootstrap page, its scripts carrying `nonce`.
std::string bootstrap_page(std::string_view nonce);

// The guard, as a layer of the application.
class LocalOnlyMiddleware {
 public:
  explicit LocalOnlyMiddleware(std::shared_ptr<const LocalApiLaunchSession> session);
  HttpResponse operator()(HttpRequest& request, const Handler& next) const;
  Layer layer() const;

 private:
  std::shared_ptr<const LocalApiLaunchSession> session_;
};

// GET /api/session/ready, GET /session/bootstrap, POST /api/session/bootstrap.
void register_session_routes(Router& router, std::shared_ptr<LocalApiLaunchSession> session);

}  // namespace tessary::server
