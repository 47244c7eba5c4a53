// The smoke run's session claim and health read against a stand-in of the
// service on loopback: what is sent, and every answer that is refused.
#include "qualification/smoke_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

// A service stand-in answering the bootstrap and the health route as told.
class SessionStandIn {
 public:
  // A default answer is a bare 200. An empty cookie means that no Set-Cookie header is sent at
  // all, which is how a claim answered without a cookie is staged.
  struct Answer {
    int status = 200;
    std::string body;
    std::string cookie;
  };

  SessionStandIn() {
    // The handlers run on the server's own threads while the test body sets answers and reads what
    // was seen, so both sides take mutex_ for every access to those fields.
    server_.Post("/api/session/bootstrap", [this](const httplib::Request& request, httplib::Response& response) {
      const std::lock_guard<std::mutex> lock(mutex_);
      seen_origin_ = request.get_header_value("Origin");
      seen_body_ = request.body;
      respond(bootstrap_, response);
    });
    server_.Get("/api/health", [this](const httplib::Request& request, httplib::Response& response) {
      const std::lock_guard<std::mutex> lock(mutex_);
      seen_cookie_ = request.get_header_value("Cookie");
      respond(health_, response);
    });
    // Binding happens here, before the thread starts, so port_ is already known when url() is
    // first called. The loop below then waits for the server to run, so that neither a request nor
    // stop() can come ahead of it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() has to come first: it makes listen_after_bind return, and without that the join would
  // wait forever. The join is needed because destroying a joinable std::thread ends the process.
  ~SessionStandIn() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The new answer holds for every later request until it is replaced, so a test can walk through
  // many answers with one running server.
  void answer_bootstrap(Answer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    bootstrap_ = std::move(answer);
  }
  void answer_health(Answer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    health_ = std::move(answer);
  }
  // Returns a copy made under the lock, so the caller holds no reference to a string that a
  // handler may overwrite.
  std::string seen_origin() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_origin_;
  }
  std::string seen_body() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_body_;
  }
  std::string seen_cookie() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_cookie_;
  }

 private:
  static void respond(const Answer& answer, httplib::Response& response) {
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
    if (!answer.cookie.empty()) response.set_header("Set-Cookie", answer.cookie);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  // The cookie carries attributes on purpose: the client has to keep "kiv_session=token" and drop
  // everything from the first semicolon on.
  Answer bootstrap_{200, R"({"status":"ready"})", "kiv_session=token; HttpOnly; Path=/; SameSite=Strict"};
  Answer health_{200, R"({"status":"ready"})", ""};
  std::string seen_origin_;
  std::string seen_body_;
  std::string seen_cookie_;
};

TEST(SmokeSession, TheClaimSendsTheSecretWithTheServiceOriginAndTheCookieFollows) {
  SessionStandIn service;
  const LoopbackSession session = establish_packaged_session(service.url(), "launch-secret");
  EXPECT_EQ(service.seen_origin(), service.url());
  // Both sides are compared as parsed JSON, so spacing in the body does not matter, but an
  // additional key would fail.
  EXPECT_EQ(core::parse_json(service.seen_body()), (core::Json{{"secret", "launch-secret"}}));
  EXPECT_EQ(session.cookie(), "kiv_session=token");
  EXPECT_EQ(health_report(service.url(), session), (core::Json{{"status", "ready"}}));
  EXPECT_EQ(service.seen_cookie(), "kiv_session=token");
}

TEST(SmokeSession, RefusedClaimsSayWhyWithTheirDetailCut) {
  SessionStandIn service;
  const std::string prefix = "Kiv rejected its packaged smoke-test session";
  // An error status puts its number and at most 1000 characters of the body in the message: 5000
  // and 1001 are cut to 1000, and 1000 stays whole. In the 403 row two bad bytes become two
  // characters, leaving room for 998 of the 2000 'y'; in the 500 row "é" counts as one, leaving
  // 999 'z'. The last four rows have a success status and end in a plain full stop: an additional
  // key, a body that is not JSON, no cookie, and a 204 without a body.
  const struct {
    SessionStandIn::Answer answer;
    std::string message;
  } cases[] = {
      {{401, std::string(5000, 'x'), ""}, prefix + " with HTTP 401: " + std::string(1000, 'x')},
      {{401, std::string(1000, 'w'), ""}, prefix + " with HTTP 401: " + std::string(1000, 'w')},
      {{401, std::string(1001, 'v'), ""}, prefix + " with HTTP 401: " + std::string(1000, 'v')},
      {{404, "", ""}, prefix + " with HTTP 404: "},
      // Undecodable bytes become U+FFFD, each one character of the cut.
      {{403, "\xff\xfe" + std::string(2000, 'y'), ""},
       prefix + " with HTTP 403: \xEF\xBF\xBD\xEF\xBF\xBD" + std::string(998, 'y')},
      {{500, "é" + std::string(1200, 'z'), ""}, prefix + " with HTTP 500: é" + std::string(999, 'z')},
      {{200, R"({"status":"ready","extra":1})", "kiv_session=t"}, prefix + "."},
      {{200, "not json", "kiv_session=t"}, prefix + "."},
      {{200, R"({"status":"ready"})", ""}, prefix + "."},
      {{204, "", "kiv_session=t"}, prefix + "."},
  };
  for (const auto& c : cases) {
    service.answer_bootstrap(c.answer);
    EXPECT_EQ(test::outcome_of([&] { establish_packaged_session(service.url(), "s"); }),
              (test::Outcome{"RuntimeError", c.message}))
        << c.answer.status << " " << c.answer.body.substr(0, 20);
  }
}

TEST(SmokeSession, HealthMustBeAnObjectAnsweredWithOk) {
  SessionStandIn service;
  // The session is built directly with an empty cookie, so no claim is made and a failure below
  // can only come from the health read.
  const LoopbackSession session(service.url(), "");
  // The first answer has a good body and a bad status; the others have a good status with a list,
  // a cut-off object and an empty body. They share one message, so a caller cannot tell them apart
  // by it.
  for (const SessionStandIn::Answer& answer : std::initializer_list<SessionStandIn::Answer>{
           {500, R"({"status":"ready"})", ""}, {200, "[]", ""}, {200, "{", ""}, {200, "", ""}}) {
    service.answer_health(answer);
    EXPECT_EQ(test::outcome_of([&] { health_report(service.url(), session); }),
              (test::Outcome{"RuntimeError", "Kiv returned an invalid health report."}))
        << answer.body;
  }
}

TEST(SmokeSession, NoServiceIsARefusalNotAHang) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
    // back. The socket never listens and is closed before the calls, so a connection there is
    // refused.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    ::close(probe);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // With no answer there is no status to report, so the message lacks the "with HTTP" part.
  EXPECT_EQ(test::outcome_of([&] { establish_packaged_session(url, "s"); }).message,
            "Kiv rejected its packaged smoke-test session.");
  // The session argument is left out here: a health read without one is allowed, and a failed
  // connection gives the same message as a bad answer.
  EXPECT_EQ(test::outcome_of([&] { health_report(url); }).message, "Kiv returned an invalid health report.");
}

// In the third row the limit of 1 keeps all three bytes of the first U+FFFD, and the emoji row
// keeps four. In the fourth, the stray byte 0x80 turns into one U+FFFD, so three input bytes
// become three characters in five bytes. The literals are split before "b" because b is a hex
// digit and would otherwise be read as part of the escape.
TEST(SmokeSession, ReplacedPrefixesCountCharactersNotBytes) {
  const struct {
    std::string bytes;
    std::size_t characters;
    std::string text;
  } cases[] = {
      {"", 5, ""},
      {"abc", 2, "ab"},
      {"\xEF\xBF\xBD\xEF\xBF\xBD", 1, "\xEF\xBF\xBD"},
      {"a\x80"
       "b",
       3,
       "a\xEF\xBF\xBD"
       "b"},
      {"🙂🙂", 1, "🙂"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaced_utf8_prefix(c.bytes, c.characters), c.text) << c.bytes;
}

}  // namespace
}  // namespace tessary::qualification
