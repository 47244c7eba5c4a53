// pinned_https.hpp — one HTTPS GET to an address chosen by the caller.
//
// A download on the user's behalf from a public address must not be turned
// towards this machine or a private network by the name system: the caller
// resolves the host once (`resolve`), checks every address, and then sends
// the request to the one address it chose (`get`), while TLS still verifies
// the certificate against the host name. Nothing else is taken from the
// environment: no proxy, no cookies, no credentials, no header beyond those
// given, no redirect followed (a redirect is an answer the caller reads).
//
// Two seams exist for tests and only on the session object: `resolver`
// replaces the name lookup, and `connect_to` sends the pinned connection to
// another address and port (a loopback fake) while the request still names
// the host and port 443.
//
// Failures are this folder's kinds: ConnectionError (no connection, a
// connection lost, a body cut short), SSLError (handshake, certificate),
// TimeoutError (`timeout` without connecting or without a byte); what a callback
// throws ends the request and reaches the caller unchanged. A session is
// immutable once set up; any thread may use it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"

namespace tessary::net {

// The ASCII (IDNA 2008, non-transitional) form of a host name, lower-cased;
// an IP address literal comes back as it is. Nothing when it cannot be
// encoded.
std::optional<std::string> idna_ascii_host(std::string_view host);

struct PinnedCallbacks {
  // Asked before the request, before each piece of the body and while the
  // request waits; what it throws ends the request.
  std::function<void()> check_cancelled = {};
  // Told the final status and headers (names lower-cased) before any body
  // byte; answers whether the body is wanted (false ends the request there,
  // which is no failure).
  std::function<bool(int status, const std::vector<HttpHeader>& headers)> on_head = {};
  // Each piece of the body, at most 65,536 bytes.
  std::function<void(std::string_view piece)> on_body = {};
};

class PinnedHttpsSession {
 public:
  // Resolves a host (port 443, stream sockets) to numeric address texts.
  using Resolver = std::function<std::vector<std::string>(const std::string& ascii_host)>;

  // `ca_file`: the certificate authorities trusted (empty: the system's).
  explicit PinnedHttpsSession(std::filesystem::path ca_file = {});

  // Test seams (see the header comment).
  Resolver resolver = {};
  std::optional<ConnectTo> connect_to = {};
  // The time allowed for connecting and between two received bytes.
  std::chrono::milliseconds timeout{5'000};

  // The addresses of `ascii_host`, through the seam or the system's lookup;
  // ConnectionError when the name does not resolve.
  std::vector<std::string> resolve(const std::string& ascii_host) const;

  // GET https://<ascii_host><target> over one TLS connection to
  // `address`:443, sending exactly `headers`; the final status.
  int get(const std::string& ascii_host, const std::string& address, const std::string& target,
          const std::vector<HttpHeader>& headers, const PinnedCallbacks& callbacks) const;

 private:
  std::filesystem::path ca_file_;
};

}  // namespace tessary::net
