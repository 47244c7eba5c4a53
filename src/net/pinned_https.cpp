/*
 * Performs one HTTPS GET whose TCP connection goes to an address the caller picked, and turns host
 * names into the ASCII form and address texts needed for that. The request runs in libcurl, which
 * calls back into static functions; these share one exchange record on the stack of `get`. Headers
 * gather there until the first body byte or the end of the transfer, when the head is told once,
 * before any body piece. Exceptions from the caller's callbacks are parked in that record and
 * rethrown after libcurl has returned.
 */
#include "net/pinned_https.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include "core/error.hpp"
#include "core/text_rules.hpp"

namespace tessary::net {

namespace {

// Receive buffer size in bytes requested from libcurl. It is a long because the variadic
// `curl_easy_setopt` reads this option as one.
constexpr long PIECE = 65'536;

void start_curl_once() {
  // Concurrent first requests wait here until one of them has finished the process-wide
  // initialisation; later calls pass straight through.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Judges by characters alone, without parsing: any colon counts as IPv6, and digits and dots alone
// count as IPv4, so "127.1" is a literal here too.
bool is_address_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// "[addr]" for IPv6, the address itself otherwise.
std::string bracketed(const std::string& address) {
  // In a URL or a connect-to entry a bare IPv6 address would have its colons read as port
  // separators.
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// State of one transfer, handed to each libcurl callback as its user pointer. `callbacks` and
// `handle` are borrowed, so both must outlive the transfer; `raised` holds the exception that
// ended it, if any.
struct PinnedExchange {
  const PinnedCallbacks* callbacks = nullptr;
  CURL* handle = nullptr;
  std::vector<HttpHeader> headers = {};
  int status = 0;
  bool head_told = false;
  bool body_wanted = true;
  std::exception_ptr raised = {};
};

// Calls `action`, keeping what it throws for the caller (nothing may unwind
// through libcurl).
template <typename Action>
bool guarded(PinnedExchange& exchange, Action&& action) {
  try {
    action();
    return true;
  } catch (...) {
    exchange.raised = std::current_exception();
    return false;
  }
}

std::size_t on_pinned_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<PinnedExchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx one is followed by the final one).
    exchange.headers.clear();
    // Returning any count other than the one received would make libcurl abort the transfer.
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends the head has no colon and is skipped. "Content-Type: text/html\r\n"
  // is kept as "content-type" and "text/html".
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    exchange.headers.push_back({core::ascii_lower(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

// Reached from the first body piece and again after the transfer. `head_told` is set before the
// callback runs, so `on_head` is called at most once even if it throws. False means that it threw;
// a refused body shows in `body_wanted` instead.
bool tell_head(PinnedExchange& exchange) {
  if (exchange.head_told) return true;
  exchange.head_told = true;
  long status = 0;
  curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
  exchange.status = static_cast<int>(status);
  if (!exchange.callbacks->on_head) return true;
  return guarded(exchange,
                 [&] { exchange.body_wanted = exchange.callbacks->on_head(exchange.status, exchange.headers); });
}

std::size_t on_pinned_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<PinnedExchange*>(user);
  const std::size_t bytes = size * count;
  // The head goes first because its answer decides whether this piece may be delivered at all.
  // Both a throw and a refusal stop the transfer with a write error, and `get` tells them apart
  // afterwards.
  if (!tell_head(exchange) || !exchange.body_wanted) return CURL_WRITEFUNC_ERROR;
  const bool kept = guarded(exchange, [&] {
    if (exchange.callbacks->check_cancelled) exchange.callbacks->check_cancelled();
    if (exchange.callbacks->on_body) exchange.callbacks->on_body(std::string_view(data, bytes));
  });
  return kept ? bytes : CURL_WRITEFUNC_ERROR;
}

// libcurl calls this regularly even when no bytes arrive, so a cancellation is noticed while the
// server is silent. A nonzero result aborts the transfer.
int on_pinned_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<PinnedExchange*>(user);
  if (!exchange.callbacks->check_cancelled) return 0;
  return guarded(exchange, [&] { exchange.callbacks->check_cancelled(); }) ? 0 : 1;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using PinnedSlist = std::unique_ptr<curl_slist, SlistFree>;

PinnedSlist slist_of(const std::vector<std::string>& lines) {
  PinnedSlist list;
  for (const std::string& line : lines) {
    // Appending returns the head of the list, which is the same pointer once the list is
    // non-empty. Ownership is therefore released before `reset`, which would otherwise free the
    // list it is about to hold. On a null result `list` still owns the earlier nodes and frees
    // them during the throw.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

}  // namespace

std::optional<std::string> idna_ascii_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (is_address_literal(host)) return std::string(host);
  char* out = nullptr;
  // libidn2 needs a null-terminated string, which a string_view does not promise.
  const std::string text(host);
  // Non-transitional processing keeps letters such as "ß" instead of mapping them to "ss":
  // "faß.de" becomes "xn--fa-hia.de".
  if (idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK || out == nullptr) {
    if (out != nullptr) idn2_free(out);
    return std::nullopt;
  }
  std::string ascii = core::ascii_lower(out);
  idn2_free(out);
  return ascii;
}

PinnedHttpsSession::PinnedHttpsSession(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {}

std::vector<std::string> PinnedHttpsSession::resolve(const std::string& ascii_host) const {
  if (resolver) return resolver(ascii_host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the lookup may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int failed = ::getaddrinfo(ascii_host.c_str(), "443", &hints, &found);
  if (failed != 0) throw ConnectionError(fmt::format("The name {} could not be resolved.", ascii_host));
  // Frees the list on every way out, including a throw while the texts are collected.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    // The numeric flag formats the address without a reverse lookup. An entry that cannot be
    // formatted is left out, so the result can be empty without an error.
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(text);
    }
  }
  return out;
}

int PinnedHttpsSession::get(const std::string& ascii_host, const std::string& address, const std::string& target,
                            const std::vector<HttpHeader>& headers, const PinnedCallbacks& callbacks) const {
  start_curl_once();
  CurlHandle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw RuntimeError("The HTTP transport could not start a request.");
  CURL* curl = handle.get();
  PinnedExchange exchange{.callbacks = &callbacks, .handle = curl};
  if (callbacks.check_cancelled) callbacks.check_cancelled();

  const std::string url = "https://" + bracketed(ascii_host) + target;
  // The entry reads host:port:connect-host:connect-port and changes only where the socket goes;
  // the Host header, SNI and certificate check still follow the URL. For "example.org" and
  // 2001:db8::1 it is "example.org:443:[2001:db8::1]:443".
  const std::string pinned = connect_to ? fmt::format("{}:443:{}:{}", bracketed(ascii_host),
                                                      bracketed(connect_to->address), connect_to->to_port)
                                        : fmt::format("{}:443:{}:443", bracketed(ascii_host), bracketed(address));
  // libcurl stores the pointers to `route` and `sent` without copying the lists, so both must live
  // until the transfer has finished.
  const PinnedSlist route = slist_of({pinned});
  std::vector<std::string> lines;
  for (const HttpHeader& header : headers) lines.push_back(header.name + ": " + header.value);
  const PinnedSlist sent = slist_of(lines);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, route.get());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, sent.get());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The asterisk matches every host, so proxy variables in the environment cannot divert the
  // pinned connection.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above, this ends a transfer that stays under one byte per second for
  // that long. 5,000 ms gives 5 seconds; 400 ms would divide to 0, which switches the check off,
  // hence the minimum of 1.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(timeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, PIECE);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_pinned_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_pinned_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  // The progress callback below is only called when progress reporting is switched on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_pinned_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

  const CURLcode code = curl_easy_perform(curl);
  // Must come before the code is examined: a throwing callback also surfaces as a libcurl error,
  // and would otherwise be reported as a lost connection.
  if (exchange.raised) std::rethrow_exception(exchange.raised);
  // A write error after `on_head` declined the body is the intended early stop, so a declined 404
  // returns 404.
  if (code == CURLE_WRITE_ERROR && !exchange.body_wanted) return exchange.status;
  if (code != CURLE_OK) {
    const std::string reason = curl_easy_strerror(code);
    // Covers both the connect timeout and the low-speed limit.
    if (code == CURLE_OPERATION_TIMEDOUT)
      throw TimeoutError(fmt::format("{} did not answer in time: {}", ascii_host, reason));
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE ||
        code == CURLE_SSL_CERTPROBLEM) {
      throw SSLError(fmt::format("The secure connection to {} failed: {}", ascii_host, reason));
    }
    throw ConnectionError(fmt::format("The connection to {} failed: {}", ascii_host, reason));
  }
  // An answer without a body still tells its head.
  if (!tell_head(exchange) && exchange.raised) std::rethrow_exception(exchange.raised);
  return exchange.status;
}

}  // namespace tessary::net
