// http_client.hpp — the one HTTP client of the program, on libcurl.
//
// Every request that leaves the machine goes through an `HttpClient`: one per
// running service, built from that service's `Endpoints` and handed to the
// node handlers and routes that call outside. It speaks HTTPS with the
// system's trust store (or the endpoints' CA file), verifies peers and host
// names always, and sends plain HTTP only to loopback hosts the endpoints
// allow.
//
// `get` sends one GET and returns the answer whatever its status:
// - time-outs: one for connecting (TCP and TLS), one for inactivity (no byte
//   received for that long) and an optional one for the whole exchange;
// - a byte cap on the body: a larger declared or received body ends the
//   request with `ResponseTooLargeError` before the excess is read;
// - the body is kept in the response or streamed to the caller's sink;
// - a cancel hook is asked while the request waits; what it throws ends the
//   request at once and reaches the caller unchanged;
// - a proxy named by the environment is used unless `direct` says never;
// - redirects are followed only when asked and only when no key header is
//   sent, by hand, at most MAX_REDIRECTS times: each target is re-read with
//   libcurl's URL parser and must be https (or loopback http when allowed),
//   without user name or password.
// Failures are `ConnectionError` (resolving, connecting — a connect time-out
//   included — a connection lost or a body cut short, too many redirects),
//   `SSLError` (handshake, certificate) or `TimeoutError` (an answer too
//   slow once connected); an address the client may not fetch is
//   `LocationError`, before any connection is made. Those that came before
//   the request went out are also `NotSentFailure`s.
//
// Key headers are secrets: their values never appear in an error, a log line
// or a response. Error messages name the host, never the path or query.
//
// `post_once` sends a request that may cost money exactly once: always on a
// fresh connection that is closed afterwards (libcurl resends a request that
// met a dead reused connection, which for a paid request could bill twice),
// HTTP/1.1, an empty `Expect:` (no wait for a "100 Continue"), never a
// redirect, a required time-out for the whole exchange and no retry of any
// kind. `put` is one PUT and `delete_resource` one DELETE under the same
// rules. Their bodies are raw bytes (a string or a file read as it is sent)
// or a multipart form.
//
// `download` is the one way to take in a file from an address: a GET whose
// redirects are followed by hand, each target checked again (the client's
// address rules, then the caller's host rule), a fifth redirect past the
// limit refused (`RedirectError`), transport failures and 429 / 5xx answers
// tried again after a growing pause within a retry window, the body capped,
// handed to a sink as it arrives and, when asked, digested with SHA-256 on
// the way.
//
// `stop` is for shutdown: every request waiting then, and every later one,
// ends with ConnectionError "... stopped because the service is closing.",
// and `wait_for` returns at once, so a long poll loop ends too.
//
// Threads: an `HttpClient` is immutable once built apart from its stop flag;
// any thread may call any method, and concurrent requests share nothing but
// the endpoints and that flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/endpoints.hpp"

namespace tessary::net {

// A TLS failure: the handshake failed or the peer's certificate was refused.
TESSARY_ERROR_KIND(SSLError, OSError);
// A download was redirected more often than its policy allows, or to an
// answer without a usable Location (a ConnectionError, as `get`'s own
// refusal is, but never tried again).
TESSARY_ERROR_KIND(RedirectError, ConnectionError);
// An address the client does not fetch (another scheme, plain HTTP to a
// non-loopback host, credentials in the address, an unreadable address).
TESSARY_ERROR_KIND(LocationError, ValueError);

// The body is larger than the request's cap.
class ResponseTooLargeError : public RuntimeError {
 public:
  ResponseTooLargeError(const std::string& message, std::size_t limit) : RuntimeError(message), limit_(limit) {}
  const char* kind() const noexcept override { return "ResponseTooLargeError"; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// Carried, beside its own kind, by a failure that happened before any byte
// of the request left this machine: the name did not resolve, the connection
// or the TLS handshake failed. Only such a request may be sent again with no
// chance of the server receiving it twice.
class NotSentFailure {
 public:
  virtual ~NotSentFailure() = default;
};

// Whether `error` is such a failure.
bool failed_before_sending(const std::exception& error) noexcept;

// What kind of transport failure ended a request, for callers that report
// it by class: connecting (TCP and TLS) took too long; the answer stopped
// coming; the request body stopped leaving; anything else (no connection, a
// refused certificate, a connection lost, a body cut short or too large).
// Pool time-outs do not occur with this client (every request has its own
// connection) but are named for callers that report them.
enum class FailureClass { connect_timeout, read_timeout, write_timeout, pool_timeout, connection_failure };
FailureClass failure_class(const std::exception& error) noexcept;
// "connect_timeout", "read_timeout", ...
const char* failure_class_name(FailureClass value) noexcept;

inline constexpr int MAX_REDIRECTS = 5;

struct HttpHeader {
  std::string name;
  std::string value;
};

// The first header of that name among `headers` (names lower-cased as the
// client keeps them; `name` is compared lower-cased), or nothing.
std::optional<std::string> header_value(const std::vector<HttpHeader>& headers, std::string_view name);

struct GetOptions {
  // Sent as given, in order.
  std::vector<HttpHeader> headers = {};
  // Headers that carry a secret (an API key, a token). Sent like the others,
  // but a request with any of them never follows a redirect, and their values
  // never appear in what the client reports.
  std::vector<HttpHeader> key_headers = {};
  double connect_timeout_seconds = 30.0;
  // No byte received for this long ends the request (TimeoutError).
  double inactivity_timeout_seconds = 60.0;
  // The whole exchange; 0: no limit beyond the two above.
  double total_timeout_seconds = 0.0;
  // The most body bytes accepted (after any content decoding).
  std::size_t max_bytes = std::size_t{64} << 20;
  // Follow 301, 302, 303, 307 and 308 answers by hand (never with key headers).
  bool follow_redirects = false;
  // Never through a proxy, whatever the environment names.
  bool direct = false;
  // Called before the request and about once a second while it waits; what
  // it throws ends the request and is thrown again to the caller.
  std::function<void()> check_cancelled = {};
  // When set, each piece of the final answer's body is handed here as it
  // arrives and the response's body stays empty; what it throws ends the
  // request and is thrown again.
  std::function<void(std::string_view)> on_body = {};
  // When set, called with the status and headers (names lower-cased) of each
  // answer that is not followed, once its head is complete and before any of
  // its body is read; what it throws ends the request and is thrown again.
  std::function<void(int status, const std::vector<HttpHeader>& headers)> on_head = {};
};

struct HttpResponse {
  int status = 0;
  // The final answer's headers, names lower-cased, in the order received.
  std::vector<HttpHeader> headers;
  std::string body;
  // The address that answered (after the redirects followed).
  std::string url;

  // The first header of that name (compared lower-cased), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// A text field of a multipart form.
struct FormField {
  std::string name;
  std::string value;
};
// A file part of a multipart form.
struct FormFile {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct SendOptions {
  // As for GET.
  std::vector<HttpHeader> headers = {};
  std::vector<HttpHeader> key_headers = {};
  // The raw body and its type (sent as `Content-Type` when not empty).
  std::string content_type = {};
  std::string body = {};
  // When set, the raw body is this file, read while it is sent.
  std::filesystem::path body_file = {};
  // When either is not empty the body is a multipart form: the fields in
  // order, then the files.
  std::vector<FormField> form_fields = {};
  std::vector<FormFile> form_files = {};
  double connect_timeout_seconds = 30.0;
  // The whole exchange; required (ValueError when not above 0).
  double timeout_seconds = 0.0;
  // No byte sent or received for this long ends the request (TimeoutError);
  // 0: the whole exchange's time-out.
  double inactivity_timeout_seconds = 0.0;
  // Only the headers the caller gives, `Host`, `Content-Type` and
  // `Content-Length`: libcurl's own `Accept` is left out (an upload to a
  // store that signs exactly the headers it expects).
  bool bare_headers = false;
  std::size_t max_bytes = std::size_t{64} << 20;
  // As for GET: the answer's body streamed here instead of kept.
  std::function<void(std::string_view)> on_body = {};
  // As for GET: told the status and headers once the head has arrived. A
  // caller tells "no answer came" from "the answer broke off" by whether it
  // was called.
  std::function<void(int status, const std::vector<HttpHeader>& headers)> on_head = {};
  // Called on the calling thread once the connection (and its TLS
  // handshake) is up, just before the first byte of the request leaves; not
  // called when the request ends before that. What it raises ends the
  // request unsent and comes back as it is. A paid request records its
  // spend here, so a request that never left costs nothing.
  std::function<void()> before_sending = {};
};

// A GET whose body the caller pulls (see `HttpClient::open`).
struct StreamOptions {
  // Sent as given, in order (no key headers: a stream may be redirected).
  std::vector<HttpHeader> headers = {};
  double connect_timeout_seconds = 30.0;
  // No byte received for this long ends the request (TimeoutError).
  double inactivity_timeout_seconds = 60.0;
  // The exchange with each address, from its start; 0: no limit beyond the
  // two above.
  double total_timeout_seconds = 0.0;
  // Never through a proxy, whatever the environment names.
  bool direct = false;
  // Redirects (301, 302, 303, 307, 308) followed by hand, at most this many;
  // 0: a redirect is the answer.
  int max_redirects = 0;
  // Asked with each redirect target (absolute, as the parser writes it)
  // before it is requested; what it throws ends `open` and reaches the
  // caller. It answers the total time-out for the target (0: unchanged).
  std::function<double(const std::string& target)> on_redirect = {};
  // Called before the request and while it waits (as for GET).
  std::function<void()> check_cancelled = {};
  // When not empty, sent as `Accept-Encoding`; a body the server encodes
  // anyway (gzip, deflate) is then decoded before the caller reads it.
  std::string accept_encoding = {};
};

// The answer of `HttpClient::open`: its head is read, its body waits in the
// connection. Owned by one thread at a time.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const noexcept;
  // Names lower-cased, in the order received.
  const std::vector<HttpHeader>& headers() const noexcept;
  std::optional<std::string> header(std::string_view name) const;
  // The address that answered (after the redirects followed).
  const std::string& url() const noexcept;
  // At most `max_bytes` of the body, and never more than one network read
  // brought (so a slow answer returns to the caller between pieces); empty
  // once the body is complete. Failures are those of `get`.
  std::string read(std::size_t max_bytes);
  // Drops the connection; reads then return nothing. Never throws.
  void close() noexcept;

 private:
  friend class HttpClient;
  struct State;
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether `status` is a redirect a client may follow (301, 302, 303, 307, 308).
bool is_redirect_status(int status) noexcept;
// Whether a free GET answered `status` is worth another try (429, 5xx).
bool is_retried_status(int status) noexcept;
// Whether `error` is a transport failure worth another free try: a
// ConnectionError but a RedirectError, a TimeoutError or an SSLError (never a
// refused address, a redirect refusal or a body past its cap).
bool is_transport_failure(const std::exception& error) noexcept;

// How `HttpClient::download` fetches one address.
struct DownloadPolicy {
  // Sent with every hop, in order. Key headers are sent too but never
  // followed through a redirect (a redirect is then the answer).
  std::vector<HttpHeader> headers = {};
  std::vector<HttpHeader> key_headers = {};
  double connect_timeout_seconds = 30.0;
  double inactivity_timeout_seconds = 60.0;
  // Each attempt as a whole, its redirects included; 0: no limit beyond the
  // two above.
  double total_timeout_seconds = 0.0;
  // The most body bytes accepted (ResponseTooLargeError beyond).
  std::size_t max_bytes = std::size_t{64} << 20;
  // Redirects followed per attempt; the next one raises RedirectError
  // "<host> redirected more than <n> times."; 0: a redirect is the answer.
  int max_redirects = MAX_REDIRECTS;
  // Asked with each redirect's Location (as sent) and the address that sent
  // it, before anything is requested: it resolves the target, throws to
  // refuse it (a foreign host) and returns the address to request. Without
  // it the target is the Location resolved against that address. Either way
  // the target must then pass the client's own address rules (LocationError).
  std::function<std::string(const std::string& location, const std::string& from)> check_hop = {};
  // Never through a proxy, whatever the environment names.
  bool direct = false;
  // Transport failures and 429 / 5xx answers are tried again, after a pause
  // of `first_retry_delay` growing by `retry_growth` up to
  // `longest_retry_delay`, until `retry_window` after the first failure has
  // passed; then the last failure is thrown or the last answer returned.
  // 0: one attempt.
  std::chrono::duration<double> retry_window = std::chrono::seconds(0);
  std::chrono::duration<double> first_retry_delay = std::chrono::seconds(1);
  double retry_growth = 2.0;
  std::chrono::duration<double> longest_retry_delay = std::chrono::seconds(8);
  // Told why an attempt is made again (for the log).
  std::function<void(const std::string& reason)> on_retry = {};
  // Called before each attempt and while one waits; what it throws ends the
  // download and reaches the caller unchanged.
  std::function<void()> check_cancelled = {};
  // Called before each attempt (a sink starts again from empty).
  std::function<void()> on_attempt = {};
  // Told the status and headers of a 2xx answer before its body; what it
  // throws ends the download (a refused type or declared length).
  std::function<void(int status, const std::vector<HttpHeader>& headers)> on_head = {};
  // Each piece of a 2xx answer's body as it arrives; when empty the body is
  // kept in the result.
  std::function<void(std::string_view)> on_body = {};
  // SHA-256 of the body, computed as it arrives.
  bool digest = false;
};

// What `HttpClient::download` received. An answer that is not 2xx (after the
// retries) is returned with its own body, which never reaches the sink.
struct Download {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;        // empty when the policy streamed a 2xx body
  std::string url;         // the address that answered
  std::uint64_t size = 0;  // body bytes received
  std::string sha256;      // 64 lowercase hex digits when the policy asked
  int attempts = 0;

  bool ok() const noexcept { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const;
};

// An address taken apart by the parser every request uses: the parts as
// written (not decoded).
struct UrlParts {
  std::string url;     // as the parser writes it back
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased
  std::string port;    // empty when none is written
  std::string path;    // "/" at least
  std::string query;   // without "?"; empty when none
  bool has_user = false;
  bool has_password = false;
  bool has_fragment = false;
  bool has_credentials() const noexcept { return has_user || has_password; }
};
// `url` resolved against `base` when given; LocationError "The address could
// not be read." when it does not parse, a non-numeric port included.
UrlParts parse_url(const std::string& url, const std::string* base = nullptr);

class HttpClient {
 public:
  explicit HttpClient(Endpoints endpoints = Endpoints::compiled_in());

  const Endpoints& endpoints() const noexcept { return endpoints_; }

  // One GET of `url`, following the rules above.
  HttpResponse get(const std::string& url, const GetOptions& options = {}) const;

  // One POST sent exactly once on a fresh connection (see above); the
  // answer whatever its status. A 3xx answer is returned, never followed.
  HttpResponse post_once(const std::string& url, const SendOptions& options) const;
  // One PUT under the same rules.
  HttpResponse put(const std::string& url, const SendOptions& options) const;
  // One DELETE under the same rules (a body only when the options give one).
  HttpResponse delete_resource(const std::string& url, const SendOptions& options) const;

  // One download of `url` under `policy` (see above). The first address is
  // checked as for `get`; a caller with a host rule checks it first itself.
  Download download(const std::string& url, const DownloadPolicy& policy) const;

  // One GET of `url` whose head has arrived; its body is read from the
  // stream. Redirects are followed as `options` say, each target checked as
  // for `get` and by `on_redirect`.
  std::unique_ptr<HttpStream> open(const std::string& url, const StreamOptions& options) const;

  // Whether the client would fetch `url` at all (the check `get` makes on
  // the address and on every redirect target); LocationError when not.
  void check_location(const std::string& url) const;

  // Ends every waiting and later request (ConnectionError) and every wait.
  void stop() const;
  bool stopped() const;
  // Waits `duration`, or less once the client is stopped; false then.
  bool wait_for(std::chrono::duration<double> duration) const;

 private:
  struct StopState;
  HttpResponse send_once(const char* method, const std::string& url, const SendOptions& options) const;

  Endpoints endpoints_;
  std::shared_ptr<StopState> stop_;
};

}  // namespace tessary::net
