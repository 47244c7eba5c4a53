#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tessary::net {

namespace {

using Clock = std::chrono::steady_clock;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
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
  if (base != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    throw LocationError("The address could not be read.");
  }
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw LocationError("The address could not be read.");
  }
  Address address;
  address.scheme = lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  address.host = lower(parsed.part(CURLUPART_HOST).value_or(""));
  const bool secure = address.scheme == "https";
  const bool loopback_http =
      address.scheme == "http" && endpoints.allow_loopback_http && Endpoints::is_loopback_host(address.host);
  if (!secure && !loopback_http) throw LocationError("Only HTTPS addresses are fetched.");
  if (address.host.empty()) throw LocationError("The address names no host.");
  if (parsed.part(CURLUPART_USER) || parsed.part(CURLUPART_PASSWORD)) {
    throw LocationError("Addresses with a user name or password are not fetched.");
  }
  address.url = parsed.part(CURLUPART_URL).value_or("");
  if (address.url.empty()) throw LocationError("The address could not be read.");
  return address;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void check_header(const HttpHeader& header) {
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
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw RuntimeError("Out of memory while building a request.");
  (void)list.release();
  list.reset(grown);
}

struct Exchange {
  const GetOptions* options = nullptr;
  CURL* handle = nullptr;
  bool follow = false;
  bool discard_body = false;  // the body of a redirect that will be followed
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  bool stalled = false;
  std::exception_ptr raised;
  bool sending = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx answer comes before the final one).
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      const std::string_view digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    exchange->status = status;
    exchange->headers.clear();
    exchange->discard_body = false;
    return total;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    // The end of a head: decide what the body is for before any of it arrives.
    if (exchange->status < 200) return total;
    if (exchange->follow && is_followed_redirect(exchange->status)) {
      exchange->discard_body = true;
      return total;
    }
    for (const auto& header : exchange->headers) {
      if (header.name != "content-length") continue;
      unsigned long long declared = 0;
      const auto [end, error] =
          std::from_chars(header.value.data(), header.value.data() + header.value.size(), declared);
      if (error != std::errc() && error != std::errc::result_out_of_range) break;
      if (error == std::errc::result_out_of_range || declared > exchange->options->max_bytes) {
        exchange->too_large = true;
        return 0;
      }
      if (!exchange->options->on_body) exchange->body.reserve(static_cast<std::size_t>(declared));
      break;
    }
    return total;
  }
  const auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    exchange->headers.push_back({lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  }
  return total;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  const std::size_t limit = exchange->options->max_bytes;
  if (total > limit - std::min(limit, exchange->received)) {
    exchange->too_large = true;
    return 0;
  }
  exchange->received += total;
  if (exchange->discard_body) return total;
  if (exchange->options->on_body) {
    try {
      exchange->options->on_body(std::string_view(data, total));
    } catch (...) {
      exchange->raised = std::current_exception();
      return 0;
    }
  } else {
    exchange->body.append(data, total);
  }
  return total;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->options->check_cancelled) {
    try {
      exchange->options->check_cancelled();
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
  if (down != exchange->last_down || up != exchange->last_up) {
    exchange->last_down = down;
    exchange->last_up = up;
    exchange->last_activity = now;
    return 0;
  }
  const std::chrono::duration<double> idle = now - exchange->last_activity;
  if (idle.count() >= exchange->options->inactivity_timeout_seconds) {
    exchange->stalled = true;
    return 1;
  }
  return 0;
}

long milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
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

[[noreturn]] void raise_failure(const Exchange& exchange, CURLcode code, const char* detail, const Address& address,
                                const GetOptions& options) {
  if (exchange.raised) std::rethrow_exception(exchange.raised);
  const std::string& host = address.host;
  if (exchange.too_large) {
    throw ResponseTooLargeError(fmt::format("The answer from {} exceeds the {}-byte limit.", host, options.max_bytes),
                                options.max_bytes);
  }
  if (exchange.stalled) {
    throw TimeoutError(
        fmt::format("{} sent nothing for {} seconds.", host, seconds_text(options.inactivity_timeout_seconds)));
  }
  const std::string reason = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_easy_getinfo(exchange.handle, address.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connected);
    if (connected <= 0) throw ConnectionError(fmt::format("Connecting to {} timed out: {}", host, reason));
    throw TimeoutError(fmt::format("{} did not answer in time: {}", host, reason));
  }
  if (is_tls_failure(code)) throw SSLError(fmt::format("The secure connection to {} failed: {}", host, reason));
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    throw LocationError("The address could not be fetched.");
  }
  throw ConnectionError(fmt::format("The connection to {} failed: {}", host, reason));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& header : headers) {
    if (header.name == wanted) return header.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(Endpoints endpoints) : endpoints_(std::move(endpoints)) { initialise_curl_once(); }

void HttpClient::check_location(const std::string& url) const { (void)read_address(endpoints_, url); }

HttpResponse HttpClient::get(const std::string& url, const GetOptions& options) const {
  for (const auto& header : options.headers) check_header(header);
  for (const auto& header : options.key_headers) check_header(header);
  Address address = read_address(endpoints_, url);
  if (options.check_cancelled) options.check_cancelled();

  Slist headers;
  for (const auto& list : {&options.headers, &options.key_headers}) {
    for (const auto& header : *list) {
      append(headers, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
  }
  Slist connect_to;
  std::string no_proxy;
  for (const auto& entry : endpoints_.connect_to) {
    append(connect_to, fmt::format("{}:{}:{}:{}", entry.host, entry.port, entry.address, entry.to_port));
    no_proxy += entry.host + ",";
  }
  // Mapped hosts and loopback fakes are reached directly, never through a
  // proxy from the environment.
  if (!endpoints_.connect_to.empty() || endpoints_.allow_loopback_http) no_proxy += "127.0.0.1,localhost,::1";

  const bool follow = options.follow_redirects && options.key_headers.empty();
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw RuntimeError("Out of memory while building a request.");
    CURL* handle = curl.get();
    Exchange exchange;
    exchange.options = &options;
    exchange.handle = handle;
    exchange.follow = follow;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, address.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, endpoints_.allow_loopback_http ? "https,http" : "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!endpoints_.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, endpoints_.ca_file.c_str());
    if (connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
    if (!no_proxy.empty()) curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.connect_timeout_seconds));
    if (options.total_timeout_seconds > 0) {
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(options.total_timeout_seconds));
    }
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK || exchange.raised || exchange.too_large || exchange.stalled) {
      raise_failure(exchange, code, detail, address, options);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.status = static_cast<int>(status);

    HttpResponse response{
        .status = exchange.status, .headers = std::move(exchange.headers), .body = {}, .url = address.url};
    if (follow && is_followed_redirect(response.status)) {
      const auto location = response.header("location");
      if (location && !location->empty()) {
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

}  // namespace tessary::net
