/*
 * Performs HTTP requests through libcurl, one Exchange per request, as whole answers or as
 * streams. An address passes read_address, Connection puts the shared settings on a curl handle,
 * and libcurl's callbacks fill the Exchange with status, headers and body. A callback that must
 * end the transfer records the cause there and aborts; raise_failure turns that record, or
 * libcurl's code, into an exception. Redirects are followed by hand, so that each target passes
 * read_address again. get and send_once block in perform, while a stream moves on only inside
 * pump, which open and read call. stop() sets a flag that on_progress polls.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text_rules.hpp"

namespace tessary::net {

// A stream's state holds the exchange, its address and its connection, so
// these helpers are in a namespace of the file's own rather than the
// anonymous one: in a unity batch GCC flags a member whose type is in the
// anonymous namespace (-Wsubobject-linkage).
namespace http_client_parts {

using Clock = std::chrono::steady_clock;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped here too, so the CRLF line that closes a head comes out empty, which is
  // how on_header recognises it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// -- Addresses

struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle); }

  std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    // The text belongs to libcurl until curl_free, hence the copy. A part the address lacks is
    // reported as an error code and becomes nullopt, so callers can tell a missing user name from
    // one that is present.
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

struct Address {
  std::string url;  // as libcurl writes it back
  std::string scheme;
  std::string host;
};

// Reads `url` (resolved against `base` when given) with libcurl's parser and
// checks it against the client's rules.
Address read_address(const Endpoints& endpoints, const std::string& url, const std::string* base = nullptr) {
  initialise_curl_once();
  UrlHandle parsed;
  if (parsed.handle == nullptr) throw RuntimeError("Out of memory while reading an address.");
  // With the base set first, libcurl resolves the second set against it: base host/x/y with url z
  // gives host/x/z. A full address replaces the base.
  if (base != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    throw LocationError("The address could not be read.");
  }
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw LocationError("The address could not be read.");
  }
  Address address;
  address.scheme = core::ascii_lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  address.host = core::ascii_lower(parsed.part(CURLUPART_HOST).value_or(""));
  const bool secure = address.scheme == "https";
  const bool loopback_http =
      address.scheme == "http" && endpoints.allow_loopback_http && Endpoints::is_loopback_host(address.host);
  if (!secure && !loopback_http) throw LocationError("Only HTTPS addresses are fetched.");
  if (address.host.empty()) throw LocationError("The address names no host.");
  if (parsed.part(CURLUPART_USER) || parsed.part(CURLUPART_PASSWORD)) {
    throw LocationError("Addresses with a user name or password are not fetched.");
  }
  // The address is passed on as the parser wrote it back, so libcurl fetches the same reading of
  // it that was checked above.
  address.url = parsed.part(CURLUPART_URL).value_or("");
  if (address.url.empty()) throw LocationError("The address could not be read.");
  return address;
}

void check_header(const HttpHeader& header) {
  // A line break would end the header line early and turn the rest of the value into another
  // header; a NUL would cut it short, as libcurl takes the line as a C string.
  const auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (header.name.empty() || std::any_of(header.name.begin(), header.name.end(), unsafe) ||
      std::any_of(header.value.begin(), header.value.end(), unsafe) || header.name.find(':') != std::string::npos) {
    // The value is never echoed: it may be a key.
    throw ValueError("A request header holds a line break or an invalid name.");
  }
}

// -- One exchange with libcurl

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list alone, so list still frees
  // it. On success the returned head includes the old nodes; releasing before the reset keeps them
  // from being freed while in use.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw RuntimeError("Out of memory while building a request.");
  (void)list.release();
  list.reset(grown);
}

// What one exchange must keep to, from the GET or send options.
struct Rules {
  std::size_t max_bytes = 0;
  double inactivity_timeout_seconds = 0;
  // These point into the caller's options, which must outlive the exchange. The callbacks
  // dereference on_body, check_cancelled and stopped without a null check, so those pointers are
  // set even when the function behind them is empty; on_head may stay null.
  const std::function<void()>* check_cancelled = nullptr;
  const std::function<void(std::string_view)>* on_body = nullptr;
  const std::function<void(int, const std::vector<HttpHeader>&)>* on_head = nullptr;
  // The client's stop flag.
  const std::atomic<bool>* stopped = nullptr;
};

// The record one transfer's callbacks share. libcurl gets its address as the user pointer, so it
// must stay where it is until the transfer ends. A callback that aborts leaves its cause in
// raised, too_large, stalled or stopped.
struct Exchange {
  Rules rules;
  CURL* handle = nullptr;
  bool follow = false;
  bool discard_body = false;  // the body of a redirect that will be followed
  bool head_done = false;     // the head of a final (or followed) answer is complete
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  bool stalled = false;
  bool stopped = false;
  // An exception must not unwind through libcurl's C code, so the callbacks store it here and
  // return an abort value; raise_failure throws it again once libcurl has returned.
  std::exception_ptr raised;
  bool sending = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  // Whether part of the request body was still to be sent when the exchange
  // last made progress.
  bool body_pending = false;
  // The caller's hook for the moment the request starts to leave, or null.
  const std::function<void()>* before_sending = nullptr;
};

// libcurl's call once the connection is ready and before the request is
// written: the caller's hook, whose error aborts the exchange unsent.
int on_request_ready(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  try {
    (*exchange->before_sending)();
    return CURL_PREREQFUNC_OK;
  } catch (...) {
    exchange->raised = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
}

// libcurl calls this for each header line, status line and closing blank line included; returning
// anything but the line's length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx answer comes before the final one).
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      // For HTTP/1.1 200 OK this takes the three characters after the first space, 200. If they
      // are no number the status stays 0, which the end-of-head test treats like an interim
      // answer.
      const std::string_view digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    exchange->status = status;
    exchange->head_done = false;
    exchange->headers.clear();
    exchange->discard_body = false;
    return total;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    // The end of a head: decide what the body is for before any of it arrives.
    if (exchange->status < 200) return total;
    exchange->head_done = true;
    // A redirect about to be followed skips on_head and the content-length check; on_data drops
    // its body but still counts it against max_bytes.
    if (exchange->follow && is_redirect_status(exchange->status)) {
      exchange->discard_body = true;
      return total;
    }
    if (exchange->rules.on_head != nullptr && *exchange->rules.on_head) {
      try {
        (*exchange->rules.on_head)(exchange->status, exchange->headers);
      } catch (...) {
        exchange->raised = std::current_exception();
        return 0;
      }
    }
    for (const auto& header : exchange->headers) {
      if (header.name != "content-length") continue;
      unsigned long long declared = 0;
      const auto [end, error] =
          std::from_chars(header.value.data(), header.value.data() + header.value.size(), declared);
      // A length that is no number is ignored, which leaves on_data to hold the limit; one too big
      // for the type is treated as above the cap. With max_bytes 1000, a declared 1001 fails here
      // before a body byte is stored.
      if (error != std::errc() && error != std::errc::result_out_of_range) break;
      if (error == std::errc::result_out_of_range || declared > exchange->rules.max_bytes) {
        exchange->too_large = true;
        return 0;
      }
      if (*exchange->rules.on_body == nullptr) exchange->body.reserve(static_cast<std::size_t>(declared));
      break;
    }
    return total;
  }
  // Names are stored in lower case, which header_value and the content-length test above rely on.
  // A line without a colon is skipped.
  const auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    exchange->headers.push_back(
        {core::ascii_lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  }
  return total;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  const std::size_t limit = exchange->rules.max_bytes;
  // Written as a subtraction so that received + total cannot overflow, which matters for streams
  // with a limit of SIZE_MAX. With a limit of 100 and 90 received, 10 bytes of room remain and a
  // piece of 20 is refused whole; min keeps the room from going below zero.
  if (total > limit - std::min(limit, exchange->received)) {
    exchange->too_large = true;
    return 0;
  }
  exchange->received += total;
  if (exchange->discard_body) return total;
  if (*exchange->rules.on_body) {
    try {
      (*exchange->rules.on_body)(std::string_view(data, total));
    } catch (...) {
      exchange->raised = std::current_exception();
      return 0;
    }
  } else {
    exchange->body.append(data, total);
  }
  return total;
}

// libcurl calls this often while data moves and about once a second when nothing does; a non-zero
// return aborts. During a transfer, stop, cancellation and inactivity are noticed here, so they
// act no faster than these calls come.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t up_total, curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(user);
  // Kept current on each call, since raise_failure uses it to tell a peer that stopped taking the
  // request from one that stopped answering. A total of 0 means no body or an unknown size.
  exchange->body_pending = up_total > 0 && up < up_total;
  if (exchange->rules.stopped->load()) {
    exchange->stopped = true;
    return 1;
  }
  if (*exchange->rules.check_cancelled) {
    try {
      (*exchange->rules.check_cancelled)();
    } catch (...) {
      exchange->raised = std::current_exception();
      return 1;
    }
  }
  const auto now = Clock::now();
  if (!exchange->sending) {
    // The inactivity clock starts once the connection is up; connecting has
    // its own time-out.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(exchange->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return 0;
    exchange->sending = true;
    exchange->last_activity = now;
  }
  // Bytes in either direction count as activity, so a long upload does not stall while the answer
  // is still silent.
  if (down != exchange->last_down || up != exchange->last_up) {
    exchange->last_down = down;
    exchange->last_up = up;
    exchange->last_activity = now;
    return 0;
  }
  const std::chrono::duration<double> idle = now - exchange->last_activity;
  if (idle.count() >= exchange->rules.inactivity_timeout_seconds) {
    exchange->stalled = true;
    return 1;
  }
  return 0;
}

long milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  // Zero, negatives and NaN fail the comparison and give 1 ms, because libcurl reads 0 as its
  // default connect time-out or as no total limit. 0.0004 s truncates to 0 ms and is raised to 1
  // by max; the upper bound fits a 32-bit long, which is what long is on some platforms.
  if (!(ms > 0)) return 1;
  return ms > 2.0e9 ? 2'000'000'000L : std::max(1L, static_cast<long>(ms));
}

std::string seconds_text(double seconds) { return fmt::format("{:g}", seconds); }

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// A failure of kind `Base` that came before anything was sent.
template <typename Base>
class NotSent : public Base, public NotSentFailure {
 public:
  using Base::Base;
};

// The class a failure was raised with, when it is not the plain one of its
// kind.
class ClassedFailure {
 public:
  explicit ClassedFailure(FailureClass value) : value_(value) {}
  virtual ~ClassedFailure() = default;
  FailureClass value() const noexcept { return value_; }

 private:
  FailureClass value_;
};

class ConnectTimeout : public ConnectionError, public NotSentFailure, public ClassedFailure {
 public:
  explicit ConnectTimeout(const std::string& message)
      : ConnectionError(message), ClassedFailure(FailureClass::connect_timeout) {}
};

class WriteTimeout : public TimeoutError, public ClassedFailure {
 public:
  explicit WriteTimeout(const std::string& message)
      : TimeoutError(message), ClassedFailure(FailureClass::write_timeout) {}
};

[[noreturn]] void raise_failure(const Exchange& exchange, CURLcode code, const char* detail, const Address& address) {
  // The recorded causes come before libcurl's code, which after an abort says little more than
  // that a callback ended the transfer. The caller's own exception goes first and keeps its type,
  // which HttpClient::download needs to catch its RedirectAnswer.
  if (exchange.raised) std::rethrow_exception(exchange.raised);
  const std::string& host = address.host;
  const Rules& rules = exchange.rules;
  if (exchange.stopped) {
    throw ConnectionError(fmt::format("The request to {} was stopped because the service is closing.", host));
  }
  if (exchange.too_large) {
    throw ResponseTooLargeError(fmt::format("The answer from {} exceeds the {}-byte limit.", host, rules.max_bytes),
                                rules.max_bytes);
  }
  if (exchange.stalled) {
    if (exchange.body_pending) {
      throw WriteTimeout(
          fmt::format("{} took nothing for {} seconds.", host, seconds_text(rules.inactivity_timeout_seconds)));
    }
    throw TimeoutError(
        fmt::format("{} sent nothing for {} seconds.", host, seconds_text(rules.inactivity_timeout_seconds)));
  }
  const std::string reason = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  // Until the connection (and its TLS handshake) is up, not a byte of the
  // request has been sent.
  curl_off_t connected = 0;
  // These times stay 0 until the step is complete: the TLS handshake for https, the TCP connection
  // for plain http. A refused connection leaves 0 and is raised as NotSent, while a reset after
  // the handshake counts as possibly sent.
  curl_easy_getinfo(exchange.handle, address.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                    &connected);
  const bool sent = connected > 0;
  // libcurl uses one code for the connect time-out and the total time-out, so sent and
  // body_pending pick between three errors.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (!sent) throw ConnectTimeout(fmt::format("Connecting to {} timed out: {}", host, reason));
    if (exchange.body_pending) throw WriteTimeout(fmt::format("{} did not take the request in time: {}", host, reason));
    throw TimeoutError(fmt::format("{} did not answer in time: {}", host, reason));
  }
  if (is_tls_failure(code)) {
    const std::string message = fmt::format("The secure connection to {} failed: {}", host, reason);
    if (!sent) throw NotSent<SSLError>(message);
    throw SSLError(message);
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    throw LocationError("The address could not be fetched.");
  }
  const std::string message = fmt::format("The connection to {} failed: {}", host, reason);
  if (!sent) throw NotSent<ConnectionError>(message);
  throw ConnectionError(message);
}

// The connection settings every request shares: the address, the trust
// store, the connect-to map and the proxy exemptions, the time-outs and the
// callbacks that fill `exchange`.
class Connection {
 public:
  Connection(const Endpoints& endpoints, const std::vector<HttpHeader>& headers,
             const std::vector<HttpHeader>& key_headers) {
    for (const auto& header : headers) check_header(header);
    for (const auto& header : key_headers) check_header(header);
    for (const auto* list : {&headers, &key_headers}) {
      for (const auto& header : *list) {
        // libcurl takes a name and colon with nothing after them as an order to leave that header
        // out; the form with a semicolon is what sends a header with an empty value.
        append(headers_, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
      }
    }
    for (const auto& entry : endpoints.connect_to) {
      append(connect_to_, fmt::format("{}:{}:{}:{}", entry.host, entry.port, entry.address, entry.to_port));
      no_proxy_ += entry.host + ",";
    }
    // Mapped hosts and loopback fakes are reached directly, never through a
    // proxy from the environment.
    if (!endpoints.connect_to.empty() || endpoints.allow_loopback_http) no_proxy_ += "127.0.0.1,localhost,::1";
    allow_http_ = endpoints.allow_loopback_http;
    ca_file_ = endpoints.ca_file.string();
  }

  // Adds a header line after the caller's.
  void add_header(const std::string& line) { append(headers_, line); }

  // The handle keeps raw pointers to exchange, detail and this object's header and connect-to
  // lists, so they must outlive the transfer. The strings passed here are copied by libcurl.
  void configure(CURL* handle, Exchange& exchange, const Address& address, double connect_timeout_seconds,
                 double total_timeout_seconds, char* detail) const {
    curl_easy_setopt(handle, CURLOPT_URL, address.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allow_http_ ? "https,http" : "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
    if (connect_to_) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to_.get());
    if (!no_proxy_.empty()) curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy_.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(connect_timeout_seconds));
    if (total_timeout_seconds > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(total_timeout_seconds));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (headers_) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // The progress callback is off by default, and without it neither the stop flag nor
    // check_cancelled nor the inactivity time-out would act during a transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  }

 private:
  Slist headers_;
  Slist connect_to_;
  std::string no_proxy_;
  std::string ca_file_;
  bool allow_http_ = false;
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

CurlHandle new_handle() {
  initialise_curl_once();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw RuntimeError("Out of memory while building a request.");
  return curl;
}

// Performs the configured exchange; the answer, or the failure raised.
HttpResponse perform(CURL* handle, Exchange& exchange, const Address& address, const char* detail) {
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK || exchange.raised || exchange.too_large || exchange.stalled || exchange.stopped) {
    raise_failure(exchange, code, detail, address);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  exchange.status = static_cast<int>(status);
  return HttpResponse{
      .status = exchange.status, .headers = std::move(exchange.headers), .body = {}, .url = address.url};
}

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(user));
}

}  // namespace http_client_parts

using namespace http_client_parts;

// Held through a shared_ptr, so a copy of a client would share the flag, and stop() on one would
// reach the other.
struct HttpClient::StopState {
  std::atomic<bool> stopped{false};
  std::mutex lock;
  std::condition_variable changed;
};

std::optional<std::string> header_value(const std::vector<HttpHeader>& headers, std::string_view name) {
  // The stored names are already in lower case, so the wanted name alone is converted. The first
  // match wins when a header is repeated.
  const std::string wanted = core::ascii_lower(name);
  for (const auto& header : headers) {
    if (header.name == wanted) return header.value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return header_value(headers, name); }

// libcurl is initialised at the first address read or handle made, not here:
// the service makes its clients at start-up, and libcurl is loaded at its
// first call.
HttpClient::HttpClient(Endpoints endpoints) : endpoints_(std::move(endpoints)), stop_(std::make_shared<StopState>()) {}

void HttpClient::check_location(const std::string& url) const { (void)read_address(endpoints_, url); }

void HttpClient::stop() const {
  {
    // The flag is set under the lock so that wait_for cannot test it, miss the change and then
    // sleep through the notification.
    std::lock_guard guard(stop_->lock);
    stop_->stopped = true;
  }
  stop_->changed.notify_all();
}

bool HttpClient::stopped() const { return stop_->stopped.load(); }

bool HttpClient::wait_for(std::chrono::duration<double> duration) const {
  std::unique_lock guard(stop_->lock);
  // The predicate's last value comes back, so the result is true after a full wait and false once
  // stopped. On a client already stopped this returns at once.
  return !stop_->changed.wait_for(guard, duration, [this] { return stop_->stopped.load(); });
}

HttpResponse HttpClient::get(const std::string& url, const GetOptions& options) const {
  const Connection connection(endpoints_, options.headers, options.key_headers);
  Address address = read_address(endpoints_, url);
  if (options.check_cancelled) options.check_cancelled();

  const bool follow = options.follow_redirects && options.key_headers.empty();
  for (int hop = 0;; ++hop) {
    // Each hop gets a new handle and Exchange, so nothing of the redirect's answer is left over,
    // and the connect and total time-outs start again for it.
    CurlHandle curl = new_handle();
    Exchange exchange;
    exchange.rules = {.max_bytes = options.max_bytes,
                      .inactivity_timeout_seconds = options.inactivity_timeout_seconds,
                      .check_cancelled = &options.check_cancelled,
                      .on_body = &options.on_body,
                      .on_head = &options.on_head,
                      .stopped = &stop_->stopped};
    exchange.handle = curl.get();
    exchange.follow = follow;
    char detail[CURL_ERROR_SIZE] = {};
    connection.configure(curl.get(), exchange, address, options.connect_timeout_seconds, options.total_timeout_seconds,
                         detail);
    if (options.direct) curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    HttpResponse response = perform(curl.get(), exchange, address, detail);
    if (follow && is_redirect_status(response.status)) {
      const auto location = response.header("location");
      // A redirect without a usable location falls through and is returned as the answer; its body
      // is empty, as on_data has dropped it.
      if (location && !location->empty()) {
        // hop counts the redirects already followed, so MAX_REDIRECTS of them are allowed and the
        // next one fails.
        if (hop >= MAX_REDIRECTS) {
          throw ConnectionError(fmt::format("{} redirected more than {} times.", address.host, MAX_REDIRECTS));
        }
        address = read_address(endpoints_, *location, &address.url);
        continue;
      }
    }
    response.body = std::move(exchange.body);
    return response;
  }
}

bool failed_before_sending(const std::exception& error) noexcept {
  return dynamic_cast<const NotSentFailure*>(&error) != nullptr;
}

FailureClass failure_class(const std::exception& error) noexcept {
  // The recorded class comes first, because ConnectTimeout and WriteTimeout would otherwise be
  // sorted by their base types. An error that is neither classed nor a TimeoutError counts as a
  // connection failure.
  if (const auto* classed = dynamic_cast<const ClassedFailure*>(&error)) return classed->value();
  if (dynamic_cast<const TimeoutError*>(&error) != nullptr) return FailureClass::read_timeout;
  return FailureClass::connection_failure;
}

const char* failure_class_name(FailureClass value) noexcept {
  switch (value) {
    case FailureClass::connect_timeout: return "connect_timeout";
    case FailureClass::read_timeout: return "read_timeout";
    case FailureClass::write_timeout: return "write_timeout";
    case FailureClass::pool_timeout: return "pool_timeout";
    case FailureClass::connection_failure: return "connection_failure";
  }
  return "connection_failure";
}

HttpResponse HttpClient::post_once(const std::string& url, const SendOptions& options) const {
  return send_once("POST", url, options);
}

HttpResponse HttpClient::put(const std::string& url, const SendOptions& options) const {
  return send_once("PUT", url, options);
}

HttpResponse HttpClient::delete_resource(const std::string& url, const SendOptions& options) const {
  return send_once("DELETE", url, options);
}

HttpResponse HttpClient::send_once(const char* method, const std::string& url, const SendOptions& options) const {
  // Written with a negation so that NaN is refused along with zero and negatives; configure would
  // take any of them as no time limit.
  if (!(options.timeout_seconds > 0)) throw ValueError("A request that is sent once needs a time-out.");
  const bool multipart = !options.form_fields.empty() || !options.form_files.empty();
  Connection connection(endpoints_, options.headers, options.key_headers);
  // For a multipart body libcurl writes the Content-Type itself, since it has to name the
  // boundary, so options.content_type is left unused.
  if (!options.content_type.empty() && !multipart) {
    check_header({"Content-Type", options.content_type});
    connection.add_header("Content-Type: " + options.content_type);
  }
  // No "100 Continue" round trip: the body follows the head at once.
  connection.add_header("Expect:");
  if (options.bare_headers) connection.add_header("Accept:");
  const Address address = read_address(endpoints_, url);

  CurlHandle curl = new_handle();
  CURL* handle = curl.get();
  // An empty on_body/check_cancelled for the exchange's rules.
  const std::function<void()> no_cancel;
  Exchange exchange;
  // An idle time of 0 already meets a limit of 0, so an unset inactivity limit falls back to the
  // total time-out rather than ending the exchange almost at once.
  exchange.rules = {.max_bytes = options.max_bytes,
                    .inactivity_timeout_seconds = options.inactivity_timeout_seconds > 0
                                                      ? options.inactivity_timeout_seconds
                                                      : options.timeout_seconds,
                    .check_cancelled = &no_cancel,
                    .on_body = &options.on_body,
                    .on_head = &options.on_head,
                    .stopped = &stop_->stopped};
  exchange.handle = handle;
  char detail[CURL_ERROR_SIZE] = {};
  connection.configure(handle, exchange, address, options.connect_timeout_seconds, options.timeout_seconds, detail);
  if (options.before_sending) {
    exchange.before_sending = &options.before_sending;
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_request_ready);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &exchange);
  }
  // Sent once: a connection of its own, closed afterwards, never a resend.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<std::FILE, FileCloser> file;
  if (multipart) {
    mime.reset(curl_mime_init(handle));
    if (!mime) throw RuntimeError("Out of memory while building a request.");
    for (const auto& field : options.form_fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, field.name.c_str());
      curl_mime_data(part, field.value.data(), field.value.size());
    }
    for (const auto& form_file : options.form_files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, form_file.name.c_str());
      curl_mime_filename(part, form_file.filename.c_str());
      if (!form_file.content_type.empty()) curl_mime_type(part, form_file.content_type.c_str());
      curl_mime_data(part, form_file.content.data(), form_file.content.size());
    }
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
    // MIMEPOST makes the request a POST; CUSTOMREQUEST changes just the method word and keeps the
    // body. The other two branches do the same, starting from PUT and from POST.
    if (std::string_view(method) != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  } else if (!options.body_file.empty()) {
    std::error_code error;
    // The size is announced to libcurl up front, so it becomes the Content-Length instead of a
    // chunked upload. A file that cannot be measured or opened fails before a connection is made.
    const auto size = std::filesystem::file_size(options.body_file, error);
    if (error) throw FileNotFoundError("The file to send could not be read.", error.value());
    file.reset(std::fopen(options.body_file.c_str(), "rbe"));
    if (!file) throw FileNotFoundError("The file to send could not be read.", errno);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &read_file);
    curl_easy_setopt(handle, CURLOPT_READDATA, file.get());
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    if (std::string_view(method) != "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  } else {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy: options.body has to stay unchanged until perform returns. The size
    // is given separately, so zero bytes in the body do not end it.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    if (std::string_view(method) != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  }
  HttpResponse response = perform(handle, exchange, address, detail);
  response.body = std::move(exchange.body);
  return response;
}

// Reads an address as read_address does but without the client's rules, so plain http or a user
// name comes back as a fact for the caller to judge. The port is empty unless the address spells
// it out, and a missing path becomes a single slash.
UrlParts parse_url(const std::string& url, const std::string* base) {
  initialise_curl_once();
  UrlHandle parsed;
  if (parsed.handle == nullptr) throw RuntimeError("Out of memory while reading an address.");
  if (base != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    throw LocationError("The address could not be read.");
  }
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw LocationError("The address could not be read.");
  }
  UrlParts parts;
  parts.url = parsed.part(CURLUPART_URL).value_or("");
  parts.scheme = core::ascii_lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  parts.host = core::ascii_lower(parsed.part(CURLUPART_HOST).value_or(""));
  parts.port = parsed.part(CURLUPART_PORT).value_or("");
  parts.path = parsed.part(CURLUPART_PATH).value_or("");
  if (parts.path.empty()) parts.path.push_back('/');  // not `= "/"`: GCC 12 warns falsely there
  parts.query = parsed.part(CURLUPART_QUERY).value_or("");
  parts.has_user = parsed.part(CURLUPART_USER).has_value();
  parts.has_password = parsed.part(CURLUPART_PASSWORD).has_value();
  parts.has_fragment = parsed.part(CURLUPART_FRAGMENT).has_value();
  if (parts.url.empty()) throw LocationError("The address could not be read.");
  return parts;
}

// -- Streams

struct HttpStream::State {
  State(const Endpoints& endpoints, const StreamOptions& given)
      : options(given), connection(endpoints, given.headers, {}) {
    // The sink captures this, so a State must stay at one address; the unique_ptr that holds it
    // sees to that. The piece is copied because libcurl's buffer is valid during the call alone.
    sink = [this](std::string_view piece) {
      if (!piece.empty()) pieces.emplace_back(piece);
    };
  }
  ~State() { detach(); }

  void detach() noexcept {
    // libcurl wants this order: take the easy handle out of the multi handle, free it, then free
    // the multi handle. A second call finds both gone and does nothing.
    if (multi != nullptr && curl) curl_multi_remove_handle(multi, curl.get());
    curl.reset();
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  // Starts the exchange with `address`.
  void begin(const std::atomic<bool>& stopped, double total_timeout_seconds) {
    detach();
    curl = new_handle();
    multi = curl_multi_init();
    if (multi == nullptr) throw RuntimeError("Out of memory while building a request.");
    exchange = Exchange{};
    // Streams have no size cap, but the queue grows only while pump runs, so a reader that pauses
    // also pauses the transfer.
    exchange.rules = {.max_bytes = SIZE_MAX,
                      .inactivity_timeout_seconds = options.inactivity_timeout_seconds,
                      .check_cancelled = &options.check_cancelled,
                      .on_body = &sink,
                      .stopped = &stopped};
    exchange.handle = curl.get();
    exchange.follow = options.max_redirects > 0;
    detail[0] = '\0';
    connection.configure(curl.get(), exchange, address, options.connect_timeout_seconds, total_timeout_seconds, detail);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 64L * 1024L);
    if (options.direct) curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    // libcurl decodes a content-encoded body whenever an encoding is asked for.
    if (!options.accept_encoding.empty()) {
      curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, options.accept_encoding.c_str());
    }
    done = false;
    result = CURLE_OK;
    pieces.clear();
    offset = 0;
    if (curl_multi_add_handle(multi, curl.get()) != CURLM_OK) throw RuntimeError("The request could not be started.");
  }

  // Drives the transfer until `ready()` holds or it ends; raises its failure.
  template <typename Ready>
  void pump(Ready ready) {
    // ready() is asked first, so pieces already queued are served without touching the network.
    // done stays true after the end, so a later call returns without waiting or raises the same
    // failure again.
    while (!ready() && !done) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) throw RuntimeError("The request could not continue.");
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      if (exchange.raised || exchange.too_large || exchange.stalled || exchange.stopped) break;
      if (ready() || done) break;
      // Waits for socket activity for 100 ms at most, then lets curl_multi_perform run
      // on_progress, where stop and cancellation are noticed.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // A recorded cause or a failed transfer is raised even when ready() holds, so it comes ahead
    // of pieces queued in the same round. An orderly end with ready() still false just returns,
    // and read then finds no piece.
    if (exchange.raised || exchange.too_large || exchange.stalled || exchange.stopped || (done && result != CURLE_OK)) {
      done = true;
      raise_failure(exchange, result, detail, address);
    }
  }

  // A copy, because the exchange's rules point into it for as long as the stream lives.
  StreamOptions options;
  Connection connection;
  std::function<void(std::string_view)> sink;
  Address address;
  CurlHandle curl{nullptr, &curl_easy_cleanup};
  CURLM* multi = nullptr;
  Exchange exchange;
  char detail[CURL_ERROR_SIZE] = {};
  bool done = false;
  bool closed = false;
  CURLcode result = CURLE_OK;
  std::deque<std::string> pieces;
  std::size_t offset = 0;  // into the first piece
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::~HttpStream() = default;

int HttpStream::status() const noexcept { return state_->exchange.status; }
const std::vector<HttpHeader>& HttpStream::headers() const noexcept { return state_->exchange.headers; }
const std::string& HttpStream::url() const noexcept { return state_->address.url; }

std::optional<std::string> HttpStream::header(std::string_view name) const {
  const std::string wanted = core::ascii_lower(name);
  for (const auto& header : state_->exchange.headers) {
    if (header.name == wanted) return header.value;
  }
  return std::nullopt;
}

// Returns at most max_bytes, often less; an empty string means the body has ended, the stream was
// closed or max_bytes was 0.
std::string HttpStream::read(std::size_t max_bytes) {
  State& state = *state_;
  if (state.closed || max_bytes == 0) return {};
  state.pump([&state] { return !state.pieces.empty(); });
  if (state.pieces.empty()) return {};
  std::string& front = state.pieces.front();
  if (state.offset == 0 && front.size() <= max_bytes) {
    // A whole piece is handed over as it is, not copied.
    std::string out = std::move(front);
    state.pieces.pop_front();
    return out;
  }
  // A piece of 10 bytes read 4 at a time gives 4, 4 and 2; offset remembers the place, and when it
  // reaches the end the piece is dropped and offset goes back to 0 for the next one.
  const std::size_t take = std::min(max_bytes, front.size() - state.offset);
  std::string out = front.substr(state.offset, take);
  state.offset += take;
  if (state.offset == front.size()) {
    state.pieces.pop_front();
    state.offset = 0;
  }
  return out;
}

void HttpStream::close() noexcept {
  // After this read returns nothing, while status, headers and url keep working because the
  // exchange and address remain.
  state_->closed = true;
  state_->pieces.clear();
  state_->detach();
}

std::unique_ptr<HttpStream> HttpClient::open(const std::string& url, const StreamOptions& options) const {
  auto state = std::make_unique<HttpStream::State>(endpoints_, options);
  state->address = read_address(endpoints_, url);
  if (options.check_cancelled) options.check_cancelled();
  double total = options.total_timeout_seconds;
  for (int hop = 0;; ++hop) {
    state->begin(stop_->stopped, total);
    HttpStream::State& current = *state;
    // Runs to the end of a final or followed head, so status and headers are ready when the stream
    // is handed over; body pieces that came with it wait in the queue.
    current.pump([&current] { return current.exchange.head_done; });
    if (!current.exchange.discard_body) break;
    // A redirect to follow: its body is not wanted.
    std::optional<std::string> location;
    for (const auto& header : current.exchange.headers) {
      if (header.name == "location" && !header.value.empty()) location = header.value;
    }
    if (!location) break;
    if (hop >= options.max_redirects) {
      throw ConnectionError(
          fmt::format("{} redirected more than {} times.", current.address.host, options.max_redirects));
    }
    // The caller judges the target first (a plain http one included), then
    // the client's own rules apply.
    const UrlParts target = parse_url(*location, &current.address.url);
    if (options.check_cancelled) options.check_cancelled();
    if (options.on_redirect) {
      // A positive return replaces the total time-out for the hops that follow; zero or less keeps
      // the current one. The time starts again with each hop, as begin sets it on a new handle.
      const double lowered = options.on_redirect(target.url);
      if (lowered > 0) total = lowered;
    }
    current.address = read_address(endpoints_, target.url);
  }
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(state)));
}

}  // namespace tessary::net
