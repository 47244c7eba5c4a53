/*
 * Asks a release feed whether a newer version exists and turns the answer into a small JSON
 * notice. `check` runs `check_once` under the lock, which fetches the bytes, parses them and hands
 * the document to `notice_for_release`. Failures to fetch or parse collapse into the same quiet
 * answer, so the caller needs no error path for them. The first answer is kept for the checker's
 * lifetime.
 */
#include "server/update_notice.hpp"

#include <nlohmann/json.hpp>

#include "core/release_identity.hpp"
#include "server/request_body.hpp"

#ifndef TESSARY_RELEASE_SITE
#define TESSARY_RELEASE_SITE ""
#endif

namespace tessary::server {

// Each round takes the text up to the next dot. "1.2.3" gives {1, 2, 3}; "1.2" fails the final
// count, "1.2." leaves an empty last part, and "1.02.0" has a leading zero.
std::optional<ReleaseVersion> release_version(std::string_view text) {
  ReleaseVersion parts{};
  std::size_t index = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The index test must come before the write to `parts`, so a fourth number is refused instead
    // of stored past the end. Eighteen digits keep `value` within a long long.
    if (index >= 3 || part.empty() || part.size() > 18) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    long long value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    parts[index++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != 3) return std::nullopt;
  return parts;
}

namespace {

core::Json quiet() { return core::Json{{"available", false}}; }

std::optional<ReleaseVersion> version_member(const core::Json& feed, const char* key) {
  const std::string* text = text_member(feed, key);
  return text != nullptr ? release_version(*text) : std::nullopt;
}

}  // namespace

core::Json notice_for_release(const core::Json& feed, std::string_view current_version,
                              std::string_view download_page_url) {
  if (!feed.is_object()) return quiet();
  const auto page = feed.find("download_page_url");
  // The feed must name exactly the expected page, and the notice carries the caller's address, so
  // a feed cannot send the user elsewhere.
  if (page == feed.end() || !page->is_string() || page->get_ref<const std::string&>() != download_page_url) {
    return quiet();
  }
  const auto current = release_version(current_version);
  const auto offered = version_member(feed, "version");
  // Strictly newer only: an equal version stays quiet. Numbers are compared, not text, so 1.10.0
  // is newer than 1.9.9.
  if (!current || !offered || !(*offered > *current)) return quiet();
  core::Json notice{{"available", true},
                    {"version", feed["version"].get<std::string>()},
                    {"download_page_url", std::string(download_page_url)}};
  const auto minimum = version_member(feed, "minimum_supported_version");
  // A minimum above the offered version is ignored, as updating would not reach it. Running 1.2.0
  // with 1.4.0 offered, a minimum of 1.3.0 sets the flag to true, while 1.5.0 leaves both members
  // out.
  if (minimum && *minimum <= *offered) {
    notice["minimum_supported_version"] = feed["minimum_supported_version"].get<std::string>();
    notice["below_minimum_supported"] = *current < *minimum;
  }
  return notice;
}

std::optional<std::string> fetch_feed_https(const FeedRequest& request, const net::HttpClient& client) {
  try {
    const net::HttpResponse response =
        client.get(request.url, {.headers = {{"Accept", request.accept}, {"User-Agent", request.user_agent}},
                                 .connect_timeout_seconds = request.timeout_seconds,
                                 .inactivity_timeout_seconds = request.timeout_seconds,
                                 .total_timeout_seconds = request.timeout_seconds,
                                 .max_bytes = request.limit,
                                 .follow_redirects = false});
    // Redirects are not followed, so a 3xx answer also ends here as nothing.
    if (response.status < 200 || response.status >= 300) return std::nullopt;
    return response.body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> fetch_feed_https(const FeedRequest& request) {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static const net::HttpClient client;
  return fetch_feed_https(request, client);
}

std::string_view configured_release_site() noexcept { return TESSARY_RELEASE_SITE; }

UpdateNoticeChecker::UpdateNoticeChecker(UpdateNoticeOptions options) : options_(std::move(options)) {
  if (options_.current_version.empty()) options_.current_version = std::string(core::APP_VERSION);
  if (!options_.fetch) {
    if (options_.client) {
      // The lambda holds its own shared pointer, so the client lives as long as the fetch
      // function. A `fetch` given in the options wins over `client`.
      options_.fetch = [client = options_.client](const FeedRequest& request) {
        return fetch_feed_https(request, *client);
      };
    } else {
      options_.fetch = [](const FeedRequest& request) { return fetch_feed_https(request); };
    }
  }
}

core::Json UpdateNoticeChecker::check() {
  // Held through the whole fetch, so other callers of `check` and `fetches` wait until the first
  // answer is stored.
  std::lock_guard guard(lock_);
  if (!remembered_) remembered_ = check_once();
  return *remembered_;
}

int UpdateNoticeChecker::fetches() const {
  std::lock_guard guard(lock_);
  return fetches_;
}

// Runs with `lock_` already held by `check`; locking again here would deadlock, as the mutex is
// not recursive.
core::Json UpdateNoticeChecker::check_once() {
  if (options_.site.empty()) return quiet();
  // Counted before the request, so a failed fetch counts too.
  ++fetches_;
  const FeedRequest request{
      .url = options_.site + std::string(RELEASE_FEED_PATH),
      .accept = "application/json",
      .user_agent = "Kiv/" + std::string(core::APP_VERSION),
  };
  std::optional<std::string> bytes;
  try {
    bytes = options_.fetch(request);
  } catch (...) {
    return quiet();
  }
  // The request's limit is one byte above the cap, so a body of 16,385 bytes can arrive and be
  // recognised as too big, while 16,384 passes.
  if (!bytes || bytes->size() > MAX_FEED_BYTES) return quiet();
  try {
    const core::Json feed = core::parse_json(*bytes, {.max_bytes = MAX_FEED_BYTES, .max_depth = 64});
    return notice_for_release(feed, options_.current_version, options_.site + std::string(DOWNLOAD_PAGE_PATH));
  } catch (...) {
    return quiet();
  }
}

std::shared_ptr<UpdateNoticeChecker> published_update_checker() {
  static const auto checker = std::make_shared<UpdateNoticeChecker>();
  return checker;
}

}  // namespace tessary::server
