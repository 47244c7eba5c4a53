/*
 * Builds the set of outside addresses the HTTP client works with. compiled_in takes the account
 * service's values from build macros and the other origins from their defaults, then lets the
 * caller's address replace the model hub if it passes one of two text checks. Those checks look at
 * the spelling alone and contact nobody. is_loopback_host serves the plain http check here and the
 * client's own check of an address before a request.
 */
#include "net/endpoints.hpp"

#include <algorithm>
#include <cctype>

#include "core/text_rules.hpp"
#ifndef TESSARY_KIV_ACCOUNT_ORIGIN
#define TESSARY_KIV_ACCOUNT_ORIGIN ""
#endif
#ifndef TESSARY_KIV_WEBSITE_ORIGIN
#define TESSARY_KIV_WEBSITE_ORIGIN ""
#endif
#ifndef TESSARY_KIV_BLOB_HOST_SUFFIX
#define TESSARY_KIV_BLOB_HOST_SUFFIX ""
#endif
#ifndef TESSARY_KIV_BLOB_UPLOAD_HOST
#define TESSARY_KIV_BLOB_UPLOAD_HOST ""
#endif
#ifndef TESSARY_KIV_REFRESH_TOKEN_PREFIX
#define TESSARY_KIV_REFRESH_TOKEN_PREFIX ""
#endif
#ifndef TESSARY_KIV_DEVICE_CODE_PREFIX
#define TESSARY_KIV_DEVICE_CODE_PREFIX ""
#endif

namespace tessary::net {

namespace {

// "https://host[:port][/path]" with a plain host name or address: nothing
// that could smuggle credentials, a query or a fragment.
bool plain_https_origin(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() <= scheme.size() || core::ascii_lower(text.substr(0, scheme.size())) != scheme) return false;
  const std::string_view rest = text.substr(scheme.size());
  // A path or port with no host in front is refused. The character list below has no '@', '?', '#'
  // or '%', which keeps out user names, queries, fragments and escapes.
  if (rest.front() == '/' || rest.front() == ':') return false;
  return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '/' || c == '_' || c == '[' || c == ']';
  });
}

// "http://<loopback host>[:port][/path]": a mirror on this computer.
bool loopback_http_origin(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (text.size() <= scheme.size() || core::ascii_lower(text.substr(0, scheme.size())) != scheme) return false;
  // Checked as the https form of the same address, then by its host.
  const std::string as_https = "https://" + std::string(text.substr(scheme.size()));
  if (!plain_https_origin(as_https)) return false;
  std::string_view authority = text.substr(scheme.size());
  authority = authority.substr(0, authority.find('/'));
  // With [::1]:8080/hub after the scheme, the authority is [::1]:8080 and the host [::1];
  // localhost:8080 gives localhost. An opening bracket without its partner makes find return npos,
  // npos + 1 wraps to 0, and the empty host is refused.
  const std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                           : authority.substr(0, authority.find(':'));
  return Endpoints::is_loopback_host(host);
}

}  // namespace

Endpoints Endpoints::compiled_in(const std::optional<std::string>& model_hub) {
  Endpoints endpoints;
  endpoints.account = AccountService{.origin = TESSARY_KIV_ACCOUNT_ORIGIN,
                                     .website_origin = TESSARY_KIV_WEBSITE_ORIGIN,
                                     .blob_host_suffix = TESSARY_KIV_BLOB_HOST_SUFFIX,
                                     .blob_upload_host = TESSARY_KIV_BLOB_UPLOAD_HOST,
                                     .refresh_token_prefix = TESSARY_KIV_REFRESH_TOKEN_PREFIX,
                                     .device_code_prefix = TESSARY_KIV_DEVICE_CODE_PREFIX};
  // A half-configured build (an origin that is not plain https) talks to nobody.
  if (!plain_https_origin(endpoints.account.origin)) endpoints.account.origin.clear();
  if (model_hub && (plain_https_origin(*model_hub) || loopback_http_origin(*model_hub))) {
    // Several trailing slashes go too: host/hub// becomes host/hub. The checks above refuse a
    // slash right after the scheme, so the loop stops at the host at the latest.
    std::string origin = *model_hub;
    while (origin.ends_with('/')) origin.pop_back();
    endpoints.origins.model_hub = origin;
  }
  return endpoints;
}

bool Endpoints::is_loopback_host(std::string_view host) {
  const std::string name = core::ascii_lower(host);
  return name == "127.0.0.1" || name == "localhost" || name == "::1" || name == "[::1]";
}

}  // namespace tessary::net
