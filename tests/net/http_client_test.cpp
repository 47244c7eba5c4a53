// The HTTP client against loopback fakes under the compiled-in host names:
// what it fetches and refuses, redirects, caps, time-outs, TLS failures,
// cancellation and streaming, and that a key never shows in what it reports.

#include "net/http_client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "net/endpoints.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::net {
namespace {

using test::CanaryKey;
using test::CertificateFlaw;
using test::Fault;
using test::FaultServer;
using test::Outcome;
using test::TlsFake;

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A request that waits as long as a busy machine may need.
GetOptions patient(GetOptions options = {}) {
  options.connect_timeout_seconds = 60;
  options.inactivity_timeout_seconds = 120;
  return options;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : authority(dir.path()), fake(authority), client(fake.endpoints()) {
    auto& server = fake.server();
    server.Get("/ok", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("X-Request-Id", "abc-123");
      response.set_content("hello from " + request.get_header_value("Host"), "text/plain");
    });
    server.Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_content("{\"error\":\"nope\"}", "application/json");
    });
    // /hop/<n> redirects to /hop/<n-1> on the next host, /hop/0 answers.
    server.Get("/hop/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      const int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content("arrived", "text/plain");
        return;
      }
      const char* host = left % 2 == 0 ? "fal.media" : "media.provider.test";
      response.status = 302;
      response.set_header("Location", "https://" + std::string(host) + "/hop/" + std::to_string(left - 1));
      response.set_content("redirect body", "text/plain");
    });
    server.Get("/to", [](const httplib::Request& request, httplib::Response& response) {
      response.status = request.has_param("status") ? std::stoi(request.get_param_value("status")) : 302;
      response.set_header("Location", request.get_param_value("where"));
    });
    server.Get("/bytes/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "application/octet-stream");
    });
    server.Get("/chunked/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      const std::size_t total = std::stoul(request.matches[1]);
      response.set_chunked_content_provider(
          "application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            const std::string piece(std::min<std::size_t>(65536, total - offset), 'y');
            return sink.write(piece.data(), piece.size());
          });
    });
  }

  test::TempDir dir{"net-client"};
  test::TestAuthority authority;
  TlsFake fake;
  HttpClient client;
};

TEST_F(HttpClientTest, FetchesUnderTheCompiledInNameAndReturnsEveryStatus) {
  const HttpResponse response = client.get("https://api.openai.com/ok",
                                           patient({.headers = {{"Accept", "text/plain"}, {"User-Agent", "Kiv/t"}}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello from api.openai.com");
  EXPECT_EQ(response.header("X-REQUEST-ID"), "abc-123");
  EXPECT_EQ(response.url, "https://api.openai.com/ok");
  const auto seen = fake.recorder.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, "api.openai.com");
  EXPECT_TRUE(seen[0].has_header("User-Agent"));

  for (const int status : {201, 204, 400, 404, 429, 500, 503}) {
    const HttpResponse answer = client.get("https://api.krea.ai/status/" + std::to_string(status), patient());
    EXPECT_EQ(answer.status, status);
  }
}

TEST_F(HttpClientTest, AddressesItRefusesBeforeAnyConnection) {
  const std::vector<std::string> refused = {
      "http://api.openai.com/ok",                         // plain http to a real host
      "http://127.0.0.1:" + std::to_string(fake.port()),  // loopback http, not allowed here
      "file:///etc/passwd",
      "ftp://api.openai.com/ok",
      "https://user:secret@api.openai.com/ok",
      "not an address",
      "",
      "https://api.openai.com/a b",
  };
  for (const auto& url : refused) {
    const Outcome outcome = test::outcome_of([&] { client.get(url, patient()); });
    EXPECT_EQ(outcome.kind, "LocationError") << url << " " << outcome.message;
  }
  EXPECT_EQ(fake.recorder.count(), 0u);
}

TEST(HttpClientLoopback, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  httplib::Server plain;
  plain.Get("/feed",
            [](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "text/plain"); });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  Endpoints allowed;
  allowed.allow_loopback_http = true;
  const HttpClient client(allowed);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    EXPECT_EQ(client.get("http://" + host + ":" + std::to_string(port) + "/feed", patient()).body, "{}") << host;
  }
  for (const std::string url : {"http://10.0.0.1/feed", "http://api.openai.com/feed", "http://127.0.0.2/feed"}) {
    EXPECT_EQ(test::outcome_of([&] { client.get(url, patient()); }).kind, "LocationError") << url;
  }
  plain.stop();
  serving.join();
}

TEST_F(HttpClientTest, RedirectsAreFollowedByHandOnlyWithoutAKey) {
  struct Case {
    std::string name;
    std::string url;
    bool follow;
    bool keyed;
    Outcome outcome;
    int status;
    std::string body;
  };
  const auto to = [](const std::string& where, int status = 302) {
    return "https://api.openai.com/to?status=" + std::to_string(status) + "&where=" + percent_encoded(where);
  };
  const std::vector<Case> cases = {
      {"five hops across hosts", "https://api.openai.com/hop/5", true, false, {}, 200, "arrived"},
      {"six hops",
       "https://api.openai.com/hop/6",
       true,
       false,
       {"ConnectionError", "fal.media redirected more than 5 times."},
       0,
       ""},
      {"relative target", to("/ok"), true, false, {}, 200, "hello from api.openai.com"},
      {"every redirect status", to("https://fal.media/ok", 308), true, false, {}, 200, "hello from fal.media"},
      {"303", to("https://fal.media/ok", 303), true, false, {}, 200, "hello from fal.media"},
      {"to plain http",
       to("http://fal.media/ok"),
       true,
       false,
       {"LocationError", "Only HTTPS addresses are fetched."},
       0,
       ""},
      {"to a file",
       to("file:///etc/passwd"),
       true,
       false,
       {"LocationError", "Only HTTPS addresses are fetched."},
       0,
       ""},
      {"with credentials",
       to("https://a:b@fal.media/ok"),
       true,
       false,
       {"LocationError", "Addresses with a user name or password are not fetched."},
       0,
       ""},
      {"not asked", to("https://fal.media/ok"), false, false, {}, 302, ""},
      {"a key is sent", to("https://fal.media/ok"), true, true, {}, 302, ""},
      {"300 is not followed", to("https://fal.media/ok", 300), true, false, {}, 300, ""},
  };
  for (const auto& c : cases) {
    GetOptions options = patient({.follow_redirects = c.follow});
    if (c.keyed) options.key_headers = {{"Authorization", "Bearer secret"}};
    HttpResponse response;
    const Outcome outcome = test::outcome_of([&] { response = client.get(c.url, options); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (outcome.kind.empty()) {
      EXPECT_EQ(response.status, c.status) << c.name;
      EXPECT_EQ(response.body, c.body) << c.name;
    }
  }
  // Neither a refused target nor an unfollowed one was ever asked.
  for (const auto& seen : fake.recorder.requests()) {
    EXPECT_NE(seen.host, "fal.media:80") << seen.target;
    if (seen.host == "fal.media") {
      EXPECT_NE(seen.path, "/etc/passwd");
    }
  }
}

TEST_F(HttpClientTest, ARedirectBodyNeverReachesTheSink) {
  std::string streamed;
  const HttpResponse response =
      client.get("https://api.openai.com/hop/2",
                 patient({.follow_redirects = true, .on_body = [&](std::string_view piece) { streamed += piece; }}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(streamed, "arrived");
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.url, "https://media.provider.test/hop/0");
}

TEST_F(HttpClientTest, BodiesAreCappedWhetherDeclaredOrNot) {
  struct Case {
    std::string path;
    std::size_t cap;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"/bytes/1000", 1000, true},       {"/bytes/1001", 1000, false},       {"/bytes/0", 0, true},
      {"/chunked/300000", 300000, true}, {"/chunked/300001", 300000, false}, {"/chunked/5000000", 65536, false},
  };
  for (const auto& c : cases) {
    std::size_t streamed = 0;
    for (const bool stream : {false, true}) {
      GetOptions options = patient({.max_bytes = c.cap});
      if (stream) options.on_body = [&](std::string_view piece) { streamed += piece.size(); };
      HttpResponse response;
      const Outcome outcome = test::outcome_of([&] { response = client.get("https://fal.media" + c.path, options); });
      if (c.fits) {
        EXPECT_EQ(outcome, Outcome{}) << c.path;
        EXPECT_EQ(stream ? streamed : response.body.size(), c.cap) << c.path;
      } else {
        EXPECT_EQ(outcome.kind, "ResponseTooLargeError") << c.path;
        EXPECT_EQ(outcome.message, "The answer from fal.media exceeds the " + std::to_string(c.cap) + "-byte limit.");
        EXPECT_LE(streamed, c.cap) << c.path;
      }
    }
  }
}

TEST_F(HttpClientTest, WhatTheSinkThrowsEndsTheRequest) {
  const Outcome outcome = test::outcome_of([&] {
    client.get("https://fal.media/chunked/1000000",
               patient({.on_body = [](std::string_view) { throw ValueError("sink refused"); }}));
  });
  EXPECT_EQ(outcome, (Outcome{"ValueError", "sink refused"}));
}

TEST_F(HttpClientTest, StreamsAreReadInPiecesAfterTheirHeadAndRedirectsAreAsked) {
  std::vector<std::string> asked;
  const StreamOptions options{.connect_timeout_seconds = 60,
                              .inactivity_timeout_seconds = 60,
                              .direct = true,
                              .max_redirects = 10,
                              .on_redirect = [&asked](const std::string& target) {
                                asked.push_back(target);
                                return 0.0;
                              }};
  auto stream = client.open("https://api.openai.com/to?where=%2Fchunked%2F300000", options);
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->url(), "https://api.openai.com/chunked/300000");
  EXPECT_EQ(asked, std::vector<std::string>{"https://api.openai.com/chunked/300000"});
  EXPECT_EQ(stream->header("Content-Type"), "application/octet-stream");
  // Short reads cut a piece; long ones take what is left of it or whole
  // pieces: either way every byte comes once.
  std::size_t total = 0;
  for (int turn = 0;; ++turn) {
    const std::size_t wanted = turn % 3 == 0 ? 1000 : std::size_t{1} << 20;
    const std::string piece = stream->read(wanted);
    ASSERT_LE(piece.size(), wanted);
    if (piece.empty()) break;
    EXPECT_EQ(piece.find_first_not_of('y'), std::string::npos);
    total += piece.size();
  }
  EXPECT_EQ(total, 300000u);
  EXPECT_EQ(stream->read(1000), "");

  // What the hook throws ends the open, before the target is requested; so
  // does a plain http target, which the hook sees first.
  const std::size_t before = fake.recorder.count();
  StreamOptions refusing = options;
  refusing.on_redirect = [](const std::string& target) -> double { throw ValueError("refused " + target); };
  const Outcome refused =
      test::outcome_of([&] { client.open("https://api.openai.com/to?where=http%3A%2F%2Ffal.media%2Fok", refusing); });
  EXPECT_EQ(refused.message, "refused http://fal.media/ok");
  EXPECT_EQ(fake.recorder.count(), before + 1);

  // Without redirects the 3xx is the answer.
  auto unfollowed = client.open("https://api.openai.com/to?where=%2Fok", {.connect_timeout_seconds = 60});
  EXPECT_EQ(unfollowed->status(), 302);
  unfollowed->close();
  EXPECT_EQ(unfollowed->read(10), "");
}

TEST(HttpClientFaults, TransportFailuresHaveTheirKinds) {
  test::TempDir dir{"net-faults"};
  test::TestAuthority authority(dir.path());
  struct Case {
    std::string name;
    Fault fault;
    CertificateFlaw flaw;
    std::string kind;
    bool sent;  // whether the request may have left before the failure
  };
  const std::vector<Case> cases = {
      {"expired certificate", Fault::bad_certificate, CertificateFlaw::expired, "SSLError", false},
      {"certificate for another name", Fault::bad_certificate, CertificateFlaw::wrong_name, "SSLError", false},
      {"self-signed certificate", Fault::bad_certificate, CertificateFlaw::untrusted, "SSLError", false},
      {"plain text instead of TLS", Fault::plain_text, CertificateFlaw::none, "SSLError", false},
      {"closed in the handshake", Fault::close_in_handshake, CertificateFlaw::none, "SSLError", false},
      {"body cut short", Fault::truncated_body, CertificateFlaw::none, "ConnectionError", true},
      {"silent before the head", Fault::stall_before_head, CertificateFlaw::none, "TimeoutError", true},
      {"silent inside the body", Fault::stall_in_body, CertificateFlaw::none, "TimeoutError", true},
      {"silent handshake", Fault::silent_handshake, CertificateFlaw::none, "ConnectionError", false},
      {"closed after the request", Fault::close_after_request, CertificateFlaw::none, "ConnectionError", true},
  };
  for (const auto& c : cases) {
    FaultServer server(authority, c.fault, c.flaw);
    const HttpClient client(server.endpoints());
    // Short waits: each fault is certain, and a silent server stays silent.
    const Outcome outcome = test::outcome_of([&] {
      client.get("https://api.openai.com/v1/images", {.key_headers = {{"Authorization", "Bearer secret"}},
                                                      .connect_timeout_seconds = 1.5,
                                                      .inactivity_timeout_seconds = 1.0});
    });
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.message;
    // Only a failure before the request left says so.
    try {
      client.get("https://api.openai.com/v1/images",
                 {.connect_timeout_seconds = 1.5, .inactivity_timeout_seconds = 1.0});
    } catch (const std::exception& error) {
      EXPECT_EQ(net::failed_before_sending(error), !c.sent) << c.name;
    }
    EXPECT_NE(outcome.message.find("api.openai.com"), std::string::npos) << c.name << ": " << outcome.message;
    EXPECT_EQ(outcome.message.find("/v1/images"), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.message.find("secret"), std::string::npos) << outcome.message;
  }
}

TEST(HttpClientFaults, RefusedConnectionsAndTheSystemTrustStore) {
  test::TempDir dir{"net-refused"};
  test::TestAuthority authority(dir.path());
  int port = 0;
  {
    TlsFake gone(authority);
    port = gone.port();
  }
  const HttpClient refused(test::loopback_endpoints(authority, port));
  EXPECT_EQ(test::outcome_of([&] { refused.get("https://api.openai.com/ok", patient()); }).kind, "ConnectionError");
  try {
    refused.post_once("https://api.openai.com/ok", {.body = "x", .timeout_seconds = 60});
    ADD_FAILURE() << "a refused connection answered";
  } catch (const ConnectionError& error) {
    EXPECT_TRUE(net::failed_before_sending(error));
  }

  // The fake's authority is known only to clients given its file.
  TlsFake fake(authority);
  Endpoints system_store = fake.endpoints();
  system_store.ca_file.clear();
  const HttpClient client(system_store);
  EXPECT_EQ(test::outcome_of([&] { client.get("https://api.openai.com/ok", patient()); }).kind, "SSLError");
}

// The hook before sending runs once the connection is up and before the
// request leaves: once for a request that left, never for one whose
// connection failed; what it raises ends the request with nothing sent.
TEST(HttpClientSendOnce, TheHookBeforeSendingRunsOnlyForARequestAboutToLeave) {
  test::TempDir dir{"net-before-sending"};
  test::TestAuthority authority(dir.path());
  TlsFake fake(authority);
  const HttpClient client(fake.endpoints());
  int calls = 0;
  const auto counted = [&calls] { ++calls; };
  EXPECT_EQ(
      client.post_once("https://api.openai.com/ok", {.body = "x", .timeout_seconds = 60, .before_sending = counted})
          .status,
      404);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fake.recorder.count(), 1u);

  const auto refusing = [&calls] {
    ++calls;
    throw ValueError("The run was cancelled");
  };
  EXPECT_EQ(test::outcome_of([&] {
              client.post_once("https://api.openai.com/ok",
                               {.body = "x", .timeout_seconds = 60, .before_sending = refusing});
            }).message,
            "The run was cancelled");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fake.recorder.count(), 1u);

  int port = 0;
  {
    TlsFake gone(authority);
    port = gone.port();
  }
  const HttpClient refused(test::loopback_endpoints(authority, port));
  try {
    refused.post_once("https://api.openai.com/ok", {.body = "x", .timeout_seconds = 60, .before_sending = counted});
    ADD_FAILURE() << "a refused connection answered";
  } catch (const ConnectionError& error) {
    EXPECT_TRUE(net::failed_before_sending(error));
  }
  EXPECT_EQ(calls, 2);
}

TEST(HttpClientFaults, TheWholeExchangeHasItsOwnLimit) {
  test::TempDir dir{"net-total"};
  test::TestAuthority authority(dir.path());
  FaultServer server(authority, Fault::stall_in_body);
  const HttpClient client(server.endpoints());
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome =
      test::outcome_of([&] { client.get("https://api.openai.com/x", patient({.total_timeout_seconds = 1.0})); });
  EXPECT_EQ(outcome.kind, "TimeoutError") << outcome.message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
}

TEST(HttpClientProxy, ADirectGetNeverGoesThroughTheEnvironmentsProxy) {
  // The proxy listens on 127.0.0.1; the address asked for, 127.0.0.2 on the
  // same port, refuses every connection.
  const test::ClosingListener proxy;
  test::ScopedEnvironment environment;
  test::proxy_environment_to(environment, proxy);
  const HttpClient client{Endpoints{}};
  const std::string url = fmt::format("https://127.0.0.2:{}/x", proxy.port());

  EXPECT_EQ(test::outcome_of([&] { client.get(url, patient({.direct = true})); }).kind, "ConnectionError");
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_FALSE(test::outcome_of([&] { client.get(url, patient()); }).kind.empty());
  EXPECT_EQ(proxy.accepted(), 1) << "the environment's proxy is taken otherwise";
}

TEST(HttpClientCancel, TheHookEndsAWaitingRequestWithItsOwnError) {
  test::TempDir dir{"net-cancel"};
  test::TestAuthority authority(dir.path());
  FaultServer server(authority, Fault::stall_before_head);
  const HttpClient client(server.endpoints());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = test::outcome_of([&] {
    client.get("https://api.openai.com/x", patient({.check_cancelled = [&] {
                 if (cancel) throw RuntimeError("Job was cancelled");
               }}));
  });
  canceller.join();
  EXPECT_EQ(outcome, (Outcome{"RuntimeError", "Job was cancelled"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));

  // Cancelled before it starts: nothing is sent.
  FaultServer untouched(authority, Fault::stall_before_head);
  const HttpClient second(untouched.endpoints());
  EXPECT_EQ(test::outcome_of([&] {
              second.get("https://api.openai.com/x",
                         patient({.check_cancelled = [] { throw RuntimeError("Job was cancelled"); }}));
            }).message,
            "Job was cancelled");
  EXPECT_EQ(untouched.connections(), 0);
}

TEST_F(HttpClientTest, KeysNeverShowInWhatTheClientReports) {
  CanaryKey canary;
  std::vector<std::string> messages;
  const std::string key(CanaryKey::VALUE);
  // A key with a line break would forge headers: refused without echoing it.
  for (const std::string& bad : std::vector<std::string>{key + "\r\nX-Evil: 1", key + "\n", std::string("a\0b", 3)}) {
    const Outcome outcome = test::outcome_of([&] {
      client.get("https://api.openai.com/ok", patient({.key_headers = {{"Authorization", bad}}}));
    });
    EXPECT_EQ(outcome, (Outcome{"ValueError", "A request header holds a line break or an invalid name."}));
    messages.push_back(outcome.message);
  }
  EXPECT_EQ(fake.recorder.count(), 0u);
  // Failures with the key on the wire.
  FaultServer expired(authority, Fault::bad_certificate, CertificateFlaw::expired);
  FaultServer stalled(authority, Fault::stall_in_body);
  for (const FaultServer* server : {&expired, &stalled}) {
    const HttpClient faulty(server->endpoints());
    messages.push_back(test::outcome_of([&] {
                         faulty.get("https://api.openai.com/ok?key=" + key,
                                    {.key_headers = {{"x-goog-api-key", key}}, .inactivity_timeout_seconds = 1.0});
                       }).message);
  }
  const HttpResponse answer =
      client.get("https://api.openai.com/ok", patient({.key_headers = {{"Authorization", "Bearer " + key}}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(canary.found_in(messages, {dir.path()}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::net

namespace tessary::net {
namespace {

TEST(Endpoints, OnlyTheModelHubTakesAnOriginFromOutside) {
  const std::string standard = Origins{}.model_hub;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, standard},
      {"https://hub-mirror.example", "https://hub-mirror.example"},
      {"https://hub-mirror.example:8443/base/", "https://hub-mirror.example:8443/base"},
      {"HTTPS://hub-mirror.example", "HTTPS://hub-mirror.example"},
      {"http://hub-mirror.example", standard},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9/hub/", "http://localhost:9/hub"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://127.0.0.1.example", standard},
      {"http://user@127.0.0.1", standard},
      {"https://user:pw@hub-mirror.example", standard},
      {"https://hub-mirror.example/?q=1", standard},
      {"https://", standard},
      {"", standard},
  };
  for (const auto& [given, origin] : cases) EXPECT_EQ(Endpoints::compiled_in(given).origins.model_hub, origin);
  // The environment changes nothing by itself.
  test::ScopedEnvironment environment;
  environment.set(std::string(MODEL_HUB_ENDPOINT_VARIABLE), "https://hub-mirror.example");
  const Endpoints endpoints = Endpoints::compiled_in();
  EXPECT_EQ(endpoints.origins.model_hub, standard);
  EXPECT_EQ(endpoints.origins.openai, "https://api.openai.com");
  EXPECT_TRUE(endpoints.ca_file.empty());
  EXPECT_TRUE(endpoints.connect_to.empty());
  EXPECT_FALSE(endpoints.allow_loopback_http);
  EXPECT_FALSE(Endpoints::compiled_in("http://127.0.0.1:8080").allow_loopback_http);
}

}  // namespace
}  // namespace tessary::net
