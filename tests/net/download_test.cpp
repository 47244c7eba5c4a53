// HttpClient::download against loopback fakes under the compiled-in names:
// each hop checked again (the caller's host rule, then the client's own
// rules), the redirect limit, retries of 429 / 5xx and of lost transfers
// within the window, the cap, the sink and the digest, and error answers
// that keep their own text but never reach the sink.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/digest.hpp"
#include "net/http_client.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::net {
namespace download_test {
namespace {

// A download that waits as long as a busy machine may need.
DownloadPolicy patient_download(DownloadPolicy policy = {}) {
  policy.connect_timeout_seconds = 60;
  policy.inactivity_timeout_seconds = 120;
  return policy;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : authority(dir.path()), fake(authority), client(fake.endpoints()) {
    auto& server = fake.server();
    // /chain/<n> redirects n more times (to the same host), then answers.
    server.Get("/chain/(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      ++gets;
      const int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content("arrived", "text/plain");
        return;
      }
      response.status = 302;
      response.set_header("Location", "/chain/" + std::to_string(left - 1));
    });
    server.Get("/away", [this](const httplib::Request& request, httplib::Response& response) {
      ++gets;
      response.status = 302;
      response.set_header("Location", request.get_param_value("to"));
    });
    // /flaky/<status>/<n>: the first n answers are <status>, then the body.
    server.Get("/flaky/(\\d+)/(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      const int n = ++gets;
      if (n <= std::stoi(request.matches[2])) {
        response.status = std::stoi(request.matches[1]);
        response.set_content("busy", "text/plain");
        return;
      }
      response.set_content("finally", "text/plain");
    });
    server.Get("/bytes/(\\d+)", [this](const httplib::Request& request, httplib::Response& response) {
      ++gets;
      response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "application/octet-stream");
    });
    server.Get("/missing", [this](const httplib::Request&, httplib::Response& response) {
      ++gets;
      response.status = 404;
      response.set_content("{\"error\":\"no such result\"}", "application/json");
    });
  }

  test::TempDir dir{"net-download"};
  test::TestAuthority authority;
  test::TlsFake fake;
  HttpClient client;
  std::atomic<int> gets{0};
};

TEST_F(DownloadTest, EachHopIsCheckedAndTheLimitHolds) {
  const std::string base = "https://media.provider.test";
  // Only media.provider.test, as a caller's host rule would say.
  const auto one_host = [](const std::string& location, const std::string& from) {
    const UrlParts parts = parse_url(location, &from);
    if (parts.host != "media.provider.test") throw ValueError("A foreign host.");
    return parts.url;
  };
  struct Case {
    const char* name;
    std::string url;
    int max_redirects;
    bool host_rule;
    const char* kind;  // empty: the body arrives
    int gets;
  };
  const std::vector<Case> cases = {
      {"no redirect", base + "/chain/0", 5, true, "", 1},
      {"five redirects", base + "/chain/5", 5, true, "", 6},
      {"a sixth redirect", base + "/chain/6", 5, true, "RedirectError", 6},
      {"a fourth past a limit of three", base + "/chain/4", 3, true, "RedirectError", 4},
      {"a redirect to a foreign host", base + "/away?to=https://fal.media/chain/0", 5, true, "ValueError", 1},
      {"a foreign host without a host rule", base + "/away?to=https://fal.media/chain/0", 5, false, "", 2},
      {"a redirect to plain http", base + "/away?to=http://fal.media/chain/0", 5, false, "LocationError", 1},
      {"a redirect with credentials", base + "/away?to=https://u:p@fal.media/chain/0", 5, false, "LocationError", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gets = 0;
    const auto before = fake.recorder.count();
    DownloadPolicy policy = patient_download({.max_redirects = c.max_redirects});
    if (c.host_rule) policy.check_hop = one_host;
    Download got;
    const test::Outcome outcome = test::outcome_of([&] { got = client.download(c.url, policy); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    if (*c.kind == '\0') {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "arrived");
    }
    EXPECT_EQ(gets.load(), c.gets);
    EXPECT_EQ(fake.recorder.count() - before, static_cast<std::size_t>(c.gets));
  }
}

TEST_F(DownloadTest, BusyAnswersAreAskedAgainWithinTheWindow) {
  const std::string base = "https://media.provider.test";
  struct Case {
    const char* name;
    std::string url;
    double window_seconds;
    int status;
    std::string body;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"503 then 200", base + "/flaky/503/1", 30, 200, "finally", 2},
      {"429 twice then 200", base + "/flaky/429/2", 30, 200, "finally", 3},
      {"502 without a window", base + "/flaky/502/1", 0, 502, "busy", 1},
      {"429 past the window", base + "/flaky/429/1000", 0.3, 429, "busy", 0},
      {"404 is never asked again", base + "/missing", 30, 404, "{\"error\":\"no such result\"}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gets = 0;
    std::vector<std::string> retried;
    std::string streamed;
    const Download got = client.download(
        c.url, patient_download({.retry_window = std::chrono::duration<double>(c.window_seconds),
                                 .first_retry_delay = std::chrono::milliseconds(50),
                                 .longest_retry_delay = std::chrono::milliseconds(100),
                                 .on_retry = [&](const std::string& reason) { retried.push_back(reason); },
                                 .on_body = [&](std::string_view piece) { streamed.append(piece); }}));
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(streamed, c.body);  // only the answer that counts reaches the sink
      EXPECT_TRUE(got.body.empty());
    } else {
      EXPECT_EQ(got.body, c.body);  // an error answer keeps its text for the caller
      EXPECT_TRUE(streamed.empty());
    }
    if (c.attempts > 0) {
      EXPECT_EQ(got.attempts, c.attempts);
      EXPECT_EQ(gets.load(), c.attempts);
    } else {
      EXPECT_GT(got.attempts, 1);
    }
    EXPECT_EQ(retried.size(), static_cast<std::size_t>(got.attempts - 1));
    for (const std::string& reason : retried)
      EXPECT_TRUE(reason.starts_with("HTTP 5") || reason == "HTTP 429") << reason;
  }
}

TEST_F(DownloadTest, TheCapTheSinkAndTheDigest) {
  const std::string base = "https://media.provider.test";
  const Download whole =
      client.download(base + "/bytes/100000", patient_download({.max_bytes = 100000, .digest = true}));
  EXPECT_EQ(whole.body, std::string(100000, 'x'));
  EXPECT_EQ(whole.size, 100000u);
  EXPECT_EQ(whole.sha256, core::sha256_hex(std::string(100000, 'x')));
  EXPECT_EQ(whole.url, base + "/bytes/100000");
  const test::Outcome over =
      test::outcome_of([&] { (void)client.download(base + "/bytes/100001", patient_download({.max_bytes = 100000})); });
  EXPECT_EQ(over.kind, "ResponseTooLargeError");
  // What the head check throws ends the download before any body.
  std::string streamed;
  const test::Outcome refused = test::outcome_of([&] {
    (void)client.download(
        base + "/bytes/10",
        patient_download({.on_head = [](int, const std::vector<HttpHeader>&) { throw ValueError("type"); },
                          .on_body = [&](std::string_view piece) { streamed.append(piece); }}));
  });
  EXPECT_EQ(refused.kind, "ValueError");
  EXPECT_TRUE(streamed.empty());
}

TEST_F(DownloadTest, AKeyIsNeverCarriedThroughARedirect) {
  gets = 0;
  const Download got =
      client.download("https://media.provider.test/chain/1",
                      patient_download({.key_headers = {{"Authorization", std::string(test::CanaryKey::VALUE)}}}));
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(gets.load(), 1);
}

TEST(DownloadFaults, LostTransfersAreAskedAgainThenTheLastFailureIsThrown) {
  test::TempDir dir{"net-download-lost"};
  const test::TestAuthority authority(dir.path());
  test::RefusingPort refusing;
  const HttpClient client(refusing.endpoints(authority));
  int retries = 0;
  const test::Outcome outcome = test::outcome_of([&] {
    (void)client.download("https://media.provider.test/x",
                          patient_download({.retry_window = std::chrono::milliseconds(300),
                                            .first_retry_delay = std::chrono::milliseconds(50),
                                            .longest_retry_delay = std::chrono::milliseconds(50),
                                            .on_retry = [&](const std::string&) { ++retries; }}));
  });
  EXPECT_EQ(outcome.kind, "ConnectionError");
  EXPECT_GE(retries, 1);
}

TEST(DownloadFaults, StoppingTheClientEndsAPauseBetweenAttempts) {
  test::TempDir dir{"net-download-stop"};
  const test::TestAuthority authority(dir.path());
  test::RefusingPort refusing;
  const HttpClient client(refusing.endpoints(authority));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const test::Outcome outcome = test::outcome_of([&] {
    (void)client.download(
        "https://media.provider.test/x",
        patient_download({.retry_window = std::chrono::minutes(10), .first_retry_delay = std::chrono::minutes(5)}));
  });
  stopper.join();
  EXPECT_EQ(outcome.kind, "ConnectionError");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace download_test
}  // namespace tessary::net
