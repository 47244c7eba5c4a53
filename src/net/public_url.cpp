#include "net/public_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "net/http_client.hpp"

namespace tessary::net {
namespace {

// -- Address literals

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Special-purpose IPv4 ranges that are not globally reachable, and the
// multicast and reserved blocks, which never name one public host.
constexpr std::array<Ipv4Range, 17> IPV4_NOT_GLOBAL{{
    {ipv4(0, 0, 0, 0), 8},        // "this network"
    {ipv4(10, 0, 0, 0), 8},       // private use
    {ipv4(100, 64, 0, 0), 10},    // shared address space (carrier NAT)
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link local
    {ipv4(172, 16, 0, 0), 12},    // private use
    {ipv4(192, 0, 0, 0), 24},     // IETF protocol assignments (two exceptions below)
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 31, 196, 0), 24},  // AS112 service
    {ipv4(192, 52, 193, 0), 24},  // AMT
    {ipv4(192, 88, 99, 0), 24},   // deprecated 6to4 relay anycast
    {ipv4(192, 168, 0, 0), 16},   // private use
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, limited broadcast included
}};

// Globally reachable single addresses inside 192.0.0.0/24 (port control,
// traversal relays).
constexpr std::array<std::uint32_t, 2> IPV4_GLOBAL_EXCEPTIONS{ipv4(192, 0, 0, 9), ipv4(192, 0, 0, 10)};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

bool ipv4_is_global(std::uint32_t address) {
  if (std::find(IPV4_GLOBAL_EXCEPTIONS.begin(), IPV4_GLOBAL_EXCEPTIONS.end(), address) !=
      IPV4_GLOBAL_EXCEPTIONS.end()) {
    return true;
  }
  return std::none_of(IPV4_NOT_GLOBAL.begin(), IPV4_NOT_GLOBAL.end(),
                      [&](const Ipv4Range& range) { return in_range(address, range); });
}

using Ipv6 = std::array<std::uint8_t, 16>;

struct Ipv6Range {
  Ipv6 base;
  int prefix;
};

bool in_range(const Ipv6& address, const Ipv6Range& range) {
  for (int bit = 0; bit < range.prefix; ++bit) {
    const int byte = bit / 8;
    const int shift = 7 - bit % 8;
    if (((address[byte] >> shift) & 1) != ((range.base[byte] >> shift) & 1)) return false;
  }
  return true;
}

Ipv6 ipv6_bytes(std::initializer_list<std::uint16_t> groups) {
  Ipv6 out{};
  std::size_t i = 0;
  for (std::uint16_t group : groups) {
    out[i++] = static_cast<std::uint8_t>(group >> 8);
    out[i++] = static_cast<std::uint8_t>(group & 0xff);
  }
  return out;
}

// Global unicast space is 2000::/3; these parts of it are special-purpose
// and not globally reachable.
const std::vector<Ipv6Range>& ipv6_not_global() {
  static const std::vector<Ipv6Range> ranges{
      {ipv6_bytes({0x2001, 0x0000}), 23},  // IETF protocol assignments (Teredo, benchmarking, ORCHID ...)
      {ipv6_bytes({0x2001, 0x0db8}), 32},  // documentation
      {ipv6_bytes({0x2002}), 16},          // 6to4
      {ipv6_bytes({0x3fff, 0x0000}), 20},  // documentation
  };
  return ranges;
}

// Globally reachable assignments inside 2001::/23.
const std::vector<Ipv6Range>& ipv6_global_exceptions() {
  static const std::vector<Ipv6Range> ranges{
      {ipv6_bytes({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0001}), 128},  // port control anycast
      {ipv6_bytes({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0002}), 128},  // traversal relay anycast
      {ipv6_bytes({0x2001, 0x0003}), 32},                          // AMT
      {ipv6_bytes({0x2001, 0x0004, 0x0112}), 48},                  // AS112 DNAME
      {ipv6_bytes({0x2001, 0x0020}), 28},                          // ORCHIDv2
      {ipv6_bytes({0x2001, 0x0030}), 28},                          // DRIP
  };
  return ranges;
}

bool ipv6_is_global(const Ipv6& address) {
  // An IPv4-mapped address (::ffff:a.b.c.d) and a well-known NAT64 address
  // (64:ff9b::a.b.c.d) reach the IPv4 address inside them.
  static const Ipv6Range mapped{ipv6_bytes({0, 0, 0, 0, 0, 0xffff}), 96};
  static const Ipv6Range nat64{ipv6_bytes({0x0064, 0xff9b}), 96};
  if (in_range(address, mapped) || in_range(address, nat64)) {
    return ipv4_is_global(ipv4(address[12], address[13], address[14], address[15]));
  }
  static const Ipv6Range global_unicast{ipv6_bytes({0x2000}), 3};
  if (!in_range(address, global_unicast)) return false;
  const auto inside = [&](const std::vector<Ipv6Range>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Ipv6Range& range) { return in_range(address, range); });
  };
  return inside(ipv6_global_exceptions()) || !inside(ipv6_not_global());
}

// Whether an address literal is globally routable; nothing when `host` is
// no address literal.
std::optional<bool> literal_is_global(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return ipv4_is_global(ipv4(bytes[0], bytes[1], bytes[2], bytes[3]));
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    Ipv6 address{};
    std::copy(bytes.begin(), bytes.end(), address.begin());
    return ipv6_is_global(address);
  }
  return std::nullopt;
}

// The authority of an absolute address as written: after "scheme://", up to
// the path, query or fragment.
std::string_view written_authority(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The host and port of an authority without user information.
std::pair<std::string_view, std::string_view> split_authority(std::string_view authority) {
  std::size_t host_end = authority.size();
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    host_end = close == std::string_view::npos ? authority.size() : close + 1;
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_end = colon;
  }
  std::string_view port = authority.substr(host_end);
  if (port.starts_with(':')) port.remove_prefix(1);
  return {authority.substr(0, host_end), port};
}

bool has_local_host_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
}

}  // namespace

bool is_global_ip_literal(std::string_view host) { return literal_is_global(host).value_or(false); }

std::optional<std::string> public_https_url(const std::string& url) {
  UrlParts parts;
  try {
    parts = parse_url(url);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (parts.scheme != "https" || parts.host.empty() || parts.has_credentials() || parts.has_fragment) {
    return std::nullopt;
  }
  if (core::ascii_lower(url.substr(0, 8)) != "https://") return std::nullopt;
  const std::string_view authority = written_authority(url);
  const auto [written_host, written_port] = split_authority(authority);
  if (authority.find('@') != std::string_view::npos || core::ascii_lower(written_host) != parts.host ||
      written_port != parts.port) {
    return std::nullopt;
  }
  std::string_view host = parts.host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (has_local_host_name(host)) return std::nullopt;
  if (literal_is_global(parts.host).value_or(true) == false) return std::nullopt;
  std::string path = "https://" + std::string(authority) + parts.path;
  if (!parts.query.empty()) path += "?" + parts.query;
  return path;
}

}  // namespace tessary::net
