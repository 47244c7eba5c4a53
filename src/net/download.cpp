// The download loop of `HttpClient::download`: hops checked one by one on
// top of single GETs, attempts repeated within the retry window.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "net/http_client.hpp"

namespace tessary::net {

namespace {

using Clock = std::chrono::steady_clock;

// How one hop ended at its head, short of a body wanted by the caller.
struct RedirectAnswer {
  std::optional<std::string> location;
};

// What one attempt ended with, short of an error that ends the download.
struct Attempt {
  std::optional<Download> answer = {};  // a 2xx answer or one not worth retrying
  std::string retry = {};               // why it is worth another try
  std::optional<Download> last = {};    // the retried answer (429, 5xx)
  std::exception_ptr failure = {};      // the retried transport failure
};

std::string host_of(const std::string& url) {
  try {
    return parse_url(url).host;
  } catch (const Error&) {
    return "The server";
  }
}

}  // namespace

bool is_redirect_status(int status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_retried_status(int status) noexcept { return status == 429 || status >= 500; }

// RedirectError is ruled out first, so it is not retried even where it also counts as a
// ConnectionError. attempt_once turns what passes here into another try; other errors end the
// download.
bool is_transport_failure(const std::exception& error) noexcept {
  if (dynamic_cast<const RedirectError*>(&error) != nullptr) return false;
  return dynamic_cast<const ConnectionError*>(&error) != nullptr ||
         dynamic_cast<const TimeoutError*>(&error) != nullptr || dynamic_cast<const SSLError*>(&error) != nullptr;
}

std::optional<std::string> Download::header(std::string_view name) const { return header_value(headers, name); }

Download HttpClient::download(const std::string& url, const DownloadPolicy& policy) const {
  check_location(url);
  // With key headers a redirect is not followed, so keys are not carried to another address; the
  // 3xx answer is then returned like other answers that are not retried.
  const bool follow = policy.max_redirects > 0 && policy.key_headers.empty();

  const auto attempt_once = [&]() -> Attempt {
    if (policy.check_cancelled) policy.check_cancelled();
    if (policy.on_attempt) policy.on_attempt();
    const auto started = Clock::now();
    // Result and digest start afresh with each attempt, so a retry counts and hashes the body from
    // its first byte. A policy.on_body sink gets the bytes from the start again as well;
    // on_attempt, called just before, marks that point.
    Download result;
    core::Sha256 digest;
    std::string current = url;
    for (int hop = 0;; ++hop) {
      double total = policy.total_timeout_seconds;
      if (total > 0) {
        // The total time-out covers the hops of one attempt together: of 30 s, a redirect that
        // took 12 leaves 18 for the next GET. Nothing left must throw here, because
        // Connection::configure takes zero or less as no limit.
        total -= std::chrono::duration<double>(Clock::now() - started).count();
        if (total <= 0) throw TimeoutError(fmt::format("{} took too long to answer.", host_of(current)));
      }
      const GetOptions options{
          .headers = policy.headers,
          .key_headers = policy.key_headers,
          .connect_timeout_seconds = policy.connect_timeout_seconds,
          .inactivity_timeout_seconds = policy.inactivity_timeout_seconds,
          .total_timeout_seconds = total,
          .max_bytes = policy.max_bytes,
          .follow_redirects = false,
          .direct = policy.direct,
          .check_cancelled = policy.check_cancelled,
          .on_body =
              [&](std::string_view piece) {
                if (!result.ok()) {
                  result.body.append(piece);  // an error answer's text, for the caller's message
                  return;
                }
                result.size += piece.size();
                if (policy.digest) digest.update(piece);
                if (policy.on_body) {
                  policy.on_body(piece);
                } else {
                  result.body.append(piece);
                }
              },
          .on_head =
              [&](int status, const std::vector<HttpHeader>& headers) {
                // This throw leaves the GET before the redirect's body arrives: on_header stores
                // it, and raise_failure throws it again for the handler below. on_data has not run
                // for this hop, so neither the digest nor the sink sees its body.
                if (follow && is_redirect_status(status)) throw RedirectAnswer{header_value(headers, "location")};
                result.status = status;
                result.headers = headers;
                if (!result.ok()) return;
                if (policy.on_head) policy.on_head(status, headers);
                // A body kept here gets its declared room at once (the cap
                // was checked against the declared length already).
                if (!policy.on_body) {
                  const auto length = header_value(headers, "content-length");
                  const auto declared = length ? core::ascii_digits_value(core::strip_text(*length)) : std::nullopt;
                  // on_header runs this hook before its own content-length check, so this
                  // comparison is what bounds the reservation. Without a declared length the body
                  // simply grows as pieces come.
                  if (declared && *declared <= policy.max_bytes)
                    result.body.reserve(static_cast<std::size_t>(*declared));
                }
              },
      };
      try {
        const HttpResponse response = get(current, options);
        result.status = response.status;
        result.headers = response.headers;
        result.url = response.url.empty() ? current : response.url;
        if (!result.ok() && is_retried_status(result.status)) {
          return {.retry = fmt::format("HTTP {}", result.status), .last = std::move(result)};
        }
        if (policy.digest && result.ok()) result.sha256 = digest.hex_digest();
        return {.answer = std::move(result)};
      } catch (const RedirectAnswer& redirect) {
        if (!redirect.location || redirect.location->empty()) {
          throw RedirectError(fmt::format("{} redirected without a location.", host_of(current)));
        }
        // With max_redirects 3, hops 0 to 2 may redirect and a redirect from hop 3 is refused.
        // Errors thrown in this handler pass by the one below and end the download without a
        // retry.
        if (hop >= policy.max_redirects) {
          throw RedirectError(fmt::format("{} redirected more than {} times.", host_of(current), policy.max_redirects));
        }
        std::string target = policy.check_hop ? policy.check_hop(*redirect.location, current)
                                              : parse_url(*redirect.location, &current).url;
        check_location(target);
        current = std::move(target);
      } catch (const std::exception& failure) {
        // stop() makes the running GET fail with a ConnectionError, which would look like a
        // failure worth retrying; asking stopped() lets it out instead.
        if (!is_transport_failure(failure) || stopped()) throw;
        return {.retry = failure.what(), .failure = std::current_exception()};
      }
    }
  };

  std::optional<Clock::time_point> first_failure;
  std::chrono::duration<double> delay = policy.first_retry_delay;
  for (int attempts = 1;; ++attempts) {
    Attempt attempt = attempt_once();
    if (attempt.answer) {
      attempt.answer->attempts = attempts;
      return std::move(*attempt.answer);
    }
    const auto now = Clock::now();
    // The window opens when the first attempt has failed, so that attempt's own length does not
    // count. At that moment the whole window is left, and a window of zero means no retry.
    if (!first_failure) first_failure = now;
    const auto left = policy.retry_window - (now - *first_failure);
    if (left <= std::chrono::duration<double>::zero()) {
      if (attempt.failure) std::rethrow_exception(attempt.failure);
      attempt.last->attempts = attempts;
      return std::move(*attempt.last);
    }
    if (policy.on_retry) policy.on_retry(attempt.retry);
    // The pause is asked for cancellation about once a second.
    auto pause = std::min<std::chrono::duration<double>>(delay, left);
    while (pause > std::chrono::duration<double>::zero()) {
      // A pause of 2.5 s is slept as 1, 1 and 0.5 s; wait_for ends early with false once the
      // client is stopped.
      const auto piece = std::min<std::chrono::duration<double>>(pause, std::chrono::seconds(1));
      if (!wait_for(piece)) {
        throw ConnectionError(
            fmt::format("The request to {} was stopped because the service is closing.", host_of(url)));
      }
      if (policy.check_cancelled) policy.check_cancelled();
      pause -= piece;
    }
    // With a first delay of 1 s, growth 2 and a longest delay of 5 s the pauses run 1, 2, 4, 5, 5,
    // and each is cut to what is left of the window.
    delay = std::min<std::chrono::duration<double>>(delay * policy.retry_growth, policy.longest_retry_delay);
  }
}

}  // namespace tessary::net
