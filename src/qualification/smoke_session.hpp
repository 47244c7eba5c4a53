// smoke_session.hpp — the smoke run's own client of the service it started.
//
// A smoke run checks the service over loopback HTTP as the window would: it
// trades the launch secret for the session cookie
// (`establish_packaged_session`) and reads the health document through that
// session (`health_report`). Every request waits at most 3 s for the
// connection and 3 s for the answer, goes straight to the loopback address
// (no proxy is ever consulted) and carries the service's own address as its
// Origin. A session is a value: copy it freely; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::qualification {

inline constexpr std::chrono::seconds SMOKE_REQUEST_TIMEOUT{3};
// The longest error detail a refused session claim reports, in characters.
inline constexpr std::size_t SESSION_ERROR_DETAIL_CHARACTERS = 1000;

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

class LoopbackSession {
 public:
  // `service_url` is "http://127.0.0.1:<port>"; `cookie` the "name=value"
  // pair sent with every request (empty: none).
  LoopbackSession(std::string service_url, std::string cookie);

  const std::string& service_url() const noexcept { return service_url_; }
  const std::string& cookie() const noexcept { return cookie_; }

  // One GET; ConnectionError "Kiv's local service did not answer <path>."
  // when there is no answer in time.
  LoopbackAnswer get(std::string_view path) const;
  LoopbackAnswer post_json(std::string_view path, const core::Json& body) const;

 private:
  std::string service_url_;
  std::string cookie_;
};

// POSTs {"secret": secret} to /api/session/bootstrap. RuntimeError "Kiv
// rejected its packaged smoke-test session with HTTP <status>: <detail>" for
// an error status (the body as UTF-8, undecodable bytes replaced, cut to
// 1,000 characters), "Kiv rejected its packaged smoke-test session." for
// any other answer than 200 with {"status": "ready"} and a session cookie.
LoopbackSession establish_packaged_session(const std::string& service_url, const std::string& secret);

// GET /api/health through `session` (absent: a fresh one without a cookie):
// the document, or RuntimeError "Kiv returned an invalid health report."
// unless the answer is 200 with a JSON object.
core::Json health_report(const std::string& service_url, const std::optional<LoopbackSession>& session = std::nullopt);

// `bytes` as UTF-8 with every byte that does not belong to a well-formed
// sequence replaced by U+FFFD, cut to `characters` code points.
std::string replaced_utf8_prefix(std::string_view bytes, std::size_t characters);

}  // namespace tessary::qualification
