/*
 * Fetches one HTTPS address into a file, handling redirects itself so that each hop passes the
 * same rules as the first. A loop pins the current address to one resolved IP, sends the request
 * through the session, and lets the head callback decide whether the body is wanted; only then is
 * the destination created for the body callback to append to. The entry point owns that temporary
 * file, so it can drop it when an attempt fails. It also keeps what the caller's check raised,
 * which decides whether a failure passes through or becomes the single refusal.
 */
#include "managed/public_reference.hpp"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "net/http_client.hpp"
#include "net/public_url.hpp"

namespace tessary::managed {

namespace fs = std::filesystem;

namespace {

// The cause of a refusal; the caller only ever sees DOWNLOAD_REFUSED.
class Refused : public ValueError {
 public:
  using ValueError::ValueError;
};

constexpr int MOST_REQUESTS = 4;  // the first and three redirects
constexpr std::int64_t PIECE = 65'536;

// The request an address leads to, once it passed every rule.
struct PinnedTarget {
  std::string ascii_host;
  // Handed to the session beside the host name, so that the address that passed the checks is the
  // one asked for.
  std::string address;
  std::string target;
  std::string url;  // as parsed, for resolving a redirect against
};

// Turns an address text into a request, or throws one and the same refusal whichever rule it
// breaks. The loop in `fetch` calls it for the first address and again for each redirect target.
PinnedTarget pin(const std::string& text, const net::PinnedHttpsSession& session) {
  const Refused not_public("A reference requires a public HTTPS URL.");
  if (text.empty() || text.size() > MAX_REFERENCE_URL_CHARACTERS) throw not_public;
  // Space, control characters and DEL are refused; bytes from 128 up pass, so a host in another
  // script can still reach the IDNA step.
  for (const unsigned char c : text) {
    if (c <= 32 || c == 127) throw not_public;
  }
  // The authority as written: no backslash may hide in it.
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) throw not_public;
  const std::string authority = text.substr(scheme_end + 3, text.find_first_of("/?#", scheme_end + 3) - scheme_end - 3);
  if (authority.find('\\') != std::string::npos) throw not_public;

  net::UrlParts parts;
  try {
    parts = net::parse_url(text);
  } catch (const Error&) {
    throw not_public;
  }
  if (parts.scheme != "https" || parts.host.empty() || parts.has_credentials() || parts.has_fragment ||
      (!parts.port.empty() && parts.port != "443")) {
    throw not_public;
  }
  std::string host = parts.host;
  // An IPv6 literal is checked without its brackets; `fetch` puts them back in the Host header.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The trailing dots are gone by now, so "localhost." is caught like "localhost".
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    throw not_public;
  }
  const std::optional<std::string> ascii = net::idna_ascii_host(host);
  if (!ascii) throw not_public;

  std::vector<std::string> addresses;
  try {
    addresses = session.resolve(*ascii);
  } catch (const Error&) {
    throw not_public;
  }
  if (addresses.empty()) throw not_public;
  // One address that is not global refuses the whole host instead of being filtered out, so a name
  // with mixed answers gets no request.
  for (const std::string& address : addresses) {
    if (!net::is_global_ip_literal(address)) throw not_public;
  }
  // Sorting makes the choice independent of the order in which the resolver answered.
  std::sort(addresses.begin(), addresses.end());
  std::string target = parts.path.empty() ? "/" : parts.path;
  if (!parts.query.empty()) target += "?" + parts.query;
  return {*ascii, addresses.front(), target, parts.url};
}

// Cuts the first content-type value at its semicolon: "Image/PNG; q=1" becomes "image/png". The
// name is compared exactly, so it must arrive in lower case. No such header gives empty text.
std::string media_type_of(const std::vector<net::HttpHeader>& headers) {
  for (const auto& header : headers) {
    if (header.name == "content-type") {
      return core::ascii_lower(std::string(core::strip_text(header.value.substr(0, header.value.find(';')))));
    }
  }
  return {};
}

// One attempt at the whole download; the caller maps its failures.
std::string fetch(const std::string& address, const ReferenceDownload& download, const net::PinnedHttpsSession& session,
                  const std::function<void()>& check, std::optional<core::TemporaryFile>& created) {
  std::string accept;
  for (const std::string& type : download.accepted_types) accept += (accept.empty() ? "" : ",") + type;
  std::string current = address;
  for (int request = 1; request <= MOST_REQUESTS; ++request) {
    check();
    const PinnedTarget pinned = pin(current, session);
    const std::string host_header =
        pinned.ascii_host.find(':') != std::string::npos ? "[" + pinned.ascii_host + "]" : pinned.ascii_host;
    const std::vector<net::HttpHeader> headers{
        {"Host", host_header}, {"Accept", accept}, {"Accept-Encoding", "identity"}};

    std::optional<std::string> location;
    std::string media_type;
    // Zero stands for "no length given", and the completeness test below then skips the
    // comparison.
    std::int64_t declared = 0;
    std::int64_t received = 0;
    const int status =
        session.get(pinned.ascii_host, pinned.address, pinned.target, headers,
                    {.check_cancelled = check,
                     .on_head =
                         [&](int answered, const std::vector<net::HttpHeader>& answer) {
                           if (net::is_redirect_status(answered)) {
                             // A redirect leaves before the file is created, so the destination is
                             // still free for the next hop's exclusive create.
                             location = net::header_value(answer, "location");
                             return false;
                           }
                           if (answered != 200) throw Refused("The reference download could not complete.");
                           media_type = media_type_of(answer);
                           if (const auto length = net::header_value(answer, "content-length")) {
                             const auto value = core::ascii_digits_value(core::strip_text(*length), 18);
                             if (!value) throw Refused("The reference response type or size is unsupported.");
                             declared = static_cast<std::int64_t>(*value);
                           }
                           if (!download.accepted_types.contains(media_type) || declared > download.maximum) {
                             throw Refused("The reference response type or size is unsupported.");
                           }
                           // If the exclusive open fails, no TemporaryFile exists yet, so the
                           // cleanup does not touch whatever already stands at the destination.
                           created.emplace(core::TemporaryFile(
                               download.destination,
                               core::open_file(download.destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)));
                           core::restrict_file_to_owner(created->fd.get());
                           return true;
                         },
                     .on_body =
                         [&](std::string_view piece) {
                           received += static_cast<std::int64_t>(piece.size());
                           // Tested before the write, so the file stays within the limit even when
                           // the declared length was missing or too small.
                           if (received > download.maximum)
                             throw Refused("The reference exceeds the reviewed input limit.");
                           core::write_all(created->fd.get(), piece);
                         }});
    if (net::is_redirect_status(status)) {
      if (!location || request == MOST_REQUESTS) throw Refused("The reference redirected too many times.");
      try {
        // A relative location is resolved against the URL just used; the result goes through `pin`
        // at the top of the loop.
        current = net::parse_url(*location, &pinned.url).url;
      } catch (const Error&) {
        throw Refused("A reference requires a public HTTPS URL.");
      }
      continue;
    }
    // An empty body is refused, and so is a short one: 500 bytes declared with 480 received.
    if (!created || received == 0 || (declared != 0 && received != declared)) {
      throw Refused("The reference download is incomplete.");
    }
    created->fd.close();
    created->commit();
    return media_type;
  }
  throw Refused("The reference redirected too many times.");
}

}  // namespace

std::string download_expanded_reference(const std::string& address, const ReferenceDownload& download,
                                        const net::PinnedHttpsSession& session) {
  if (download.maximum < 1 || download.maximum > MAX_REFERENCE_BYTES) {
    throw ValueError("Invalid remote reference limit.");
  }
  // What the caller's check raises is told apart from the download's own
  // failures: its time-outs and cancellations reach the caller unchanged.
  std::exception_ptr from_check;
  const auto check = [&] {
    if (!download.check_cancelled) return;
    try {
      download.check_cancelled();
    } catch (...) {
      // Kept aside because the session may let a different exception out; the handler below
      // rethrows this one.
      from_check = std::current_exception();
      throw;
    }
  };
  std::optional<core::TemporaryFile> created;
  try {
    return fetch(address, download, session, check, created);
  } catch (...) {
    created.reset();  // removes a file a failed attempt created
    if (from_check) {
      try {
        std::rethrow_exception(from_check);
      } catch (const TimeoutError&) {
        // Time-outs are matched first. An OSError or ValueError from the check becomes the common
        // refusal, and anything else, such as a cancellation, passes on.
        throw;
      } catch (const OSError&) {
      } catch (const ValueError&) {
      } catch (...) {
        throw;
      }
    } else {
      try {
        throw;
      } catch (const Error&) {
      } catch (const std::exception&) {
      }
    }
    throw ValueError(std::string(DOWNLOAD_REFUSED));
  }
}

}  // namespace tessary::managed
