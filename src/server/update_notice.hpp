// update_notice.hpp — the notice of a newer published release.
//
// The interface asks once the workspace has opened; the service then fetches
// the release feed from the product website, at most once per process, and
// remembers whatever the first check answered (quiet failures included). A
// build without a website address (a build setting) stays quiet and makes no
// request at all.
//
// The feed is fetched through the service's HTTP client (net/http_client.hpp)
// over HTTPS only, without following redirects, with a 3 s time-out and a cap
// of 16,384 bytes; anything else — a network failure,
// an error status, a bigger feed, text that is not JSON — is the quiet answer
// {"available": false}. The notice itself (`notice_for_release`) is a pure
// function of the feed document and the running version.
//
// Threads: `UpdateNoticeChecker::check` may be called from any thread; the
// first caller fetches under the checker's lock, so simultaneous first
// requests make one request.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "net/http_client.hpp"

namespace tessary::server {

inline constexpr double CHECK_TIMEOUT_SECONDS = 3.0;
inline constexpr std::size_t MAX_FEED_BYTES = 16384;
inline constexpr std::string_view RELEASE_FEED_PATH = "/releases/latest.json";
inline constexpr std::string_view DOWNLOAD_PAGE_PATH = "/download";

// A release version: three dot-separated decimal numbers without leading
// zeros; triples compare element by element.
using ReleaseVersion = std::array<long long, 3>;
std::optional<ReleaseVersion> release_version(std::string_view text);

// The notice for a feed document: {"available": false}, or {"available":
// true, "version", "download_page_url"} with "minimum_supported_version" and
// "below_minimum_supported" when the feed names a usable minimum.
core::Json notice_for_release(const core::Json& feed, std::string_view current_version,
                              std::string_view download_page_url);

// Fetches `url` with the given headers; the body (at most `limit` bytes), or
// nothing on any failure, a larger body or an error status.
struct FeedRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  double timeout_seconds = CHECK_TIMEOUT_SECONDS;
  std::size_t limit = MAX_FEED_BYTES + 1;
};
using FeedFetch = std::function<std::optional<std::string>(const FeedRequest&)>;

// The fetch over `client`: HTTPS only (another scheme fails without a
// request), no redirects, the time-out for connecting, for silence and for
// the whole exchange, reading stopped past `limit`.
std::optional<std::string> fetch_feed_https(const FeedRequest& request, const net::HttpClient& client);
// The same over the process's client on the compiled-in endpoints.
std::optional<std::string> fetch_feed_https(const FeedRequest& request);

// The website address this build was configured with ("" when none).
std::string_view configured_release_site() noexcept;

struct UpdateNoticeOptions {
  // "https://host" without a trailing "/"; empty: never check.
  std::string site = std::string(configured_release_site());
  std::string current_version;  // empty: the running release
  FeedFetch fetch;              // empty: `fetch_feed_https` over `client`
  // The client the default fetch uses; null: the process's client.
  std::shared_ptr<const net::HttpClient> client = nullptr;
};

class UpdateNoticeChecker {
 public:
  explicit UpdateNoticeChecker(UpdateNoticeOptions options = {});

  // The remembered notice of this checker, checking on first use.
  core::Json check();
  // How many fetches this checker made (0 or 1).
  int fetches() const;

 private:
  core::Json check_once();

  UpdateNoticeOptions options_;
  mutable std::mutex lock_;
  std::optional<core::Json> remembered_;
  int fetches_ = 0;
};

// The process's one checker.
std::shared_ptr<UpdateNoticeChecker> published_update_checker();

}  // namespace tessary::server
