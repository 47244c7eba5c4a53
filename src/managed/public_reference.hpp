// public_reference.hpp — fetching a media reference named by a public HTTPS
// address into a private local file.
//
// A managed preparation may name a reference by address instead of a local
// file. `download_expanded_reference` fetches it without ever reaching this
// machine or a private network: the address must be plain public HTTPS (no
// credentials, fragment, other port or local host name), its host is put in
// its IDNA form and resolved once, every address found must be globally
// routable (net::is_global_ip_literal), and the request goes to the first of
// them in text order while TLS verifies the host name. It sends exactly
// "Host", "Accept" and "Accept-Encoding: identity", takes no proxy, cookie or
// credential from anywhere, and follows at most three redirects, each target
// checked from the start. The body goes into a destination created
// exclusively with mode 0600, bounded by the caller's limit; a failed
// download leaves no file.
//
// Every refusal is one ValueError DOWNLOAD_REFUSED (its cause is not told:
// the caller's answer must not help probe a network); a bad limit is
// "Invalid remote reference limit.". A time-out or cancellation raised by
// the caller's check passes through unchanged. Any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "net/pinned_https.hpp"

namespace tessary::managed {

inline constexpr std::string_view DOWNLOAD_REFUSED = "The public reference could not be downloaded safely.";
inline constexpr std::size_t MAX_REFERENCE_URL_CHARACTERS = 8'192;
inline constexpr std::int64_t MAX_REFERENCE_BYTES = 16'777'216;

struct ReferenceDownload {
  // Must not exist yet.
  std::filesystem::path destination = {};
  // Media types accepted, lower case.
  std::set<std::string> accepted_types = {};
  // 1 .. MAX_REFERENCE_BYTES.
  std::int64_t maximum = 0;
  // Called before each request and each read; what it raises stops the
  // download.
  std::function<void()> check_cancelled = {};
};

// The response's media type (lower case, without parameters).
std::string download_expanded_reference(const std::string& address, const ReferenceDownload& download,
                                        const net::PinnedHttpsSession& session);

}  // namespace tessary::managed
