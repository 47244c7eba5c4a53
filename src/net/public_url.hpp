// public_url.hpp — the one rule for addresses the service hands to an outside
// provider or fetches on the user's behalf: public HTTPS only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

// Whether an IP address literal (IPv4 dotted quad, or IPv6 with or without
// brackets) is globally routable: outside every special-purpose range, an
// IPv4-mapped or NAT64 address judged by the IPv4 address inside it. False
// for any text that is no address literal.
bool is_global_ip_literal(std::string_view host);

// The normalised form of a public HTTPS address ("https://", the authority as
// written, the path and the query), or nothing when it is not one: another
// scheme, no host, user information, a fragment, a local host name
// ("localhost", "*.localhost", "*.local", a trailing dot ignored), an address
// literal that is not globally routable, or an authority the transport's
// parser reads differently from how it is written (a zone index, "127.1").
std::optional<std::string> public_https_url(const std::string& url);

}  // namespace tessary::net
