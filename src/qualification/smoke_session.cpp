/*
 * Talks to the local service over HTTP and turns its replies into plain status and body values.
 * establish_packaged_session posts the secret and keeps the returned cookie in a LoopbackSession,
 * which get, post_json and health_report then send back. A missing reply becomes ConnectionError
 * in answer_of, while HTTP error statuses pass through for the caller to judge; the session claim
 * and the health report turn both into RuntimeError.
 */
#include "qualification/smoke_session.hpp"

#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"

namespace tessary::qualification {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view SESSION_COOKIE_PREFIX = "Set-Cookie";

// Built anew for each request, so no connection carries over and a session is no more than two
// strings.
httplib::Client client_for(const std::string& service_url) {
  httplib::Client client(service_url);
  client.set_connection_timeout(SMOKE_REQUEST_TIMEOUT);
  client.set_read_timeout(SMOKE_REQUEST_TIMEOUT);
  client.set_write_timeout(SMOKE_REQUEST_TIMEOUT);
  client.set_keep_alive(false);
  return client;
}

httplib::Headers headers_for(const LoopbackSession& session) {
  httplib::Headers headers{{"Origin", session.service_url()}};
  if (!session.cookie().empty()) headers.emplace("Cookie", session.cookie());
  return headers;
}

// An empty result means that no HTTP reply arrived. A reply with status 409 or 500 is a normal
// answer here.
LoopbackAnswer answer_of(const httplib::Result& result, std::string_view path) {
  if (!result) throw ConnectionError("Kiv's local service did not answer " + std::string(path) + ".");
  return LoopbackAnswer{result->status, result->body};
}

// The "name=value" pair of the first Set-Cookie header, or "".
std::string session_cookie_of(const httplib::Result& result) {
  // Attributes after the first semicolon are cut: "a=b; Path=/" gives "a=b". Without a semicolon,
  // find returns npos and the whole value stays.
  const std::string header = result->get_header_value(std::string(SESSION_COOKIE_PREFIX));
  return header.substr(0, header.find(';'));
}

}  // namespace

LoopbackSession::LoopbackSession(std::string service_url, std::string cookie)
    : service_url_(std::move(service_url)), cookie_(std::move(cookie)) {}

LoopbackAnswer LoopbackSession::get(std::string_view path) const {
  httplib::Client client = client_for(service_url_);
  return answer_of(client.Get(std::string(path), headers_for(*this)), path);
}

LoopbackAnswer LoopbackSession::post_json(std::string_view path, const core::Json& body) const {
  httplib::Client client = client_for(service_url_);
  return answer_of(client.Post(std::string(path), headers_for(*this), core::to_compact_json(body), "application/json"),
                   path);
}

// Each pass takes one sequence and counts it as one character, whatever its length in bytes. The
// bytes 'a', 0xFF, 'b' with a limit of 2 give 'a' and U+FFFD, which is four bytes of text.
std::string replaced_utf8_prefix(std::string_view bytes, std::size_t characters) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size() && count < characters; ++count) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(bytes, i, code_point);
    const std::string_view sequence = bytes.substr(i, length);
    text.append(code_point == U'\uFFFD' && sequence != REPLACEMENT ? REPLACEMENT : sequence);
    i += length;
  }
  return text;
}

LoopbackSession establish_packaged_session(const std::string& service_url, const std::string& secret) {
  httplib::Client client = client_for(service_url);
  const core::Json body = {{"secret", secret}};
  const httplib::Result result = client.Post("/api/session/bootstrap", httplib::Headers{{"Origin", service_url}},
                                             core::to_compact_json(body), "application/json");
  if (!result) throw RuntimeError("Kiv rejected its packaged smoke-test session.");
  // Statuses from 400 up report the body as detail; a 204 or 302 falls through to the plain
  // message below.
  if (result->status >= 400) {
    throw RuntimeError("Kiv rejected its packaged smoke-test session with HTTP " + std::to_string(result->status) +
                       ": " + replaced_utf8_prefix(result->body, SESSION_ERROR_DETAIL_CHARACTERS));
  }
  core::Json answer;
  try {
    answer = core::parse_json(result->body);
  } catch (const Error&) {
    answer = nullptr;
  }
  const std::string cookie = session_cookie_of(result);
  // The whole document is compared, so an extra member beside status is refused, as is the null
  // left by a failed parse.
  if (result->status != 200 || answer != core::Json{{"status", "ready"}} || cookie.empty()) {
    throw RuntimeError("Kiv rejected its packaged smoke-test session.");
  }
  return LoopbackSession(service_url, cookie);
}

core::Json health_report(const std::string& service_url, const std::optional<LoopbackSession>& session) {
  const LoopbackSession reader = session.value_or(LoopbackSession(service_url, ""));
  LoopbackAnswer answer;
  try {
    answer = reader.get("/api/health");
  } catch (const ConnectionError&) {
    throw RuntimeError("Kiv returned an invalid health report.");
  }
  core::Json document;
  try {
    document = core::parse_json(answer.body);
  } catch (const Error&) {
    document = nullptr;
  }
  if (answer.status != 200 || !document.is_object()) throw RuntimeError("Kiv returned an invalid health report.");
  return document;
}

}  // namespace tessary::qualification
