/*
 * Runs the client's sign-in flows against a scripted account service and website: device
 * authorizations, registration with a verification code, and e-mail challenges. The fixture's
 * handlers answer from its fields, so a test steers the service by changing authorization,
 * poll_answer or account_value between calls, then reads the counters to see which requests went
 * out. The client takes its monotonic time from the clock field, so intervals and expiry pass
 * without waiting. All clients a test makes share one secret store, and connected() shows whether
 * a flow left credentials there.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/logging.hpp"
#include "support/fake_account_service.hpp"

namespace tessary::account {
namespace {

using core::Json;
using test::FakeAccountService;

// Both texts are distinctive because the registration test searches the log lines for them; words
// that ordinary log text might contain would make that search fail for no reason.
constexpr const char* COOKIE = "cookie-secret-value-41";
constexpr const char* PASSWORD = "correct horse battery staple";

// The service's device authorizations and the website, scripted by the
// test, on the account fake; time is the test's.
class SignIn : public ::testing::Test {
 protected:
  // The handlers read the fields when a request arrives, not when they are registered, so a change
  // made later in a test shows in the next reply.
  SignIn() : authority(dir.path()), service(authority) {
    service.handle_open("/v1/device-authorizations", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard guard(lock);
      started.push_back(core::parse_json(q.body));
      r.status = 201;
      r.set_content(core::to_compact_json(authorization), "application/json");
    });
    service.handle_open("/v1/device-authorizations/token", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard guard(lock);
      // Counted before the answer is chosen, so pending, failed and successful polls all add one.
      ++polls;
      // This one value hands out tokens; any other text goes back as the error code of a 400. The
      // account is sent as it stands, so a test can pair good tokens with a malformed account.
      if (poll_answer == "connected") {
        const auto [access, refresh] = service_sign_in();
        r.set_content(core::to_compact_json(
                          Json{{"access_token", access}, {"refresh_token", refresh}, {"account", account_value}}),
                      "application/json");
        return;
      }
      r.status = 400;
      r.set_content(core::to_compact_json(Json{{"error", poll_answer}}), "application/json");
    });
    service.handle_open("/api/customer/verify", [this](const httplib::Request&, httplib::Response& r) {
      ++verifications;
      // The client has to send this cookie back when it approves the device, where approval_cookie
      // records it.
      r.set_header("Set-Cookie", std::string("kiv-customer-session=") + COOKIE + "; Path=/; HttpOnly; Secure");
      r.set_content(R"({"accountCreated":true})", "application/json");
    });
    service.handle_open("/api/customer/device/approve", [this](const httplib::Request& q, httplib::Response& r) {
      ++approvals;
      approval_cookie = q.get_header_value("Cookie");
      r.set_content("{}", "application/json");
    });
    service.handle_open("/api/customer/register", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"status":"verification_sent"})", "application/json");
    });
    // Neither reply carries credentials, not even the one to complete; those come from the device
    // token poll.
    for (const char* path :
         {"/api/customer/device/native-sign-in/start", "/api/customer/device/native-sign-in/complete"}) {
      service.handle_open(path, [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"email_link_available":true})", "application/json");
      });
    }
    client = make_client();
  }

  // The assignments below replace whatever the caller set in these five fields, so a test can vary
  // just the others, such as review_mode or the start timeout.
  std::unique_ptr<KivAccountClient> make_client(KivAccountClientOptions options = {}) {
    options.enabled = true;
    options.secret_store = store;
    options.endpoints = service.endpoints();
    options.fingerprint = std::string("machine");
    options.monotonic = [this] { return clock.load(); };
    return std::make_unique<KivAccountClient>(std::move(options));
  }
  std::pair<std::string, std::string> service_sign_in() { return service.sign_in(); }

  test::TempDir dir;
  test::TestAuthority authority;
  FakeAccountService service;
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  // In seconds. Atomic because the client may read it from another thread than the one that moves
  // it.
  std::atomic<double> clock{1000.0};
  // Held by the two device handlers while they use the fields. A test must not hold it during a
  // client call that reaches them, or the handler would wait for the test and the test for the
  // reply.
  std::mutex lock;
  // Accepted by the client as it stands, so a test that breaks one field knows which one caused
  // the error.
  Json authorization = Json{{"device_code", std::string(test::DEVICE_CODE_PREFIX) + "abcdef"},
                            {"user_code", "ABCD-EFGH"},
                            {"verification_uri", "https://www.kiv.test/device"},
                            {"verification_uri_complete", "https://www.kiv.test/device?code=ABCD-EFGH"},
                            {"expires_in", 900},
                            {"interval", 5}};
  std::string poll_answer = "authorization_pending";
  Json account_value = Json{{"id", FakeAccountService::ACCOUNT_A}};
  std::vector<Json> started;
  std::atomic<int> polls{0};
  std::atomic<int> verifications{0};
  std::atomic<int> approvals{0};
  std::string approval_cookie;
  std::unique_ptr<KivAccountClient> client;
};

TEST_F(SignIn, DeviceAuthorizationsAreCheckedAndTheirTextsCut) {
  // Texts that are too long are cut, not refused: 100 characters of platform arrive as 80 and 200
  // of device label as 160.
  const Json started_one = client->begin(std::string(100, 'p'), std::string(200, 'l'));
  EXPECT_EQ(started_one["status"], "pending");
  EXPECT_EQ(started_one["user_code"], "ABCD-EFGH");
  EXPECT_EQ(started.back()["platform"], std::string(80, 'p'));
  EXPECT_EQ(started.back()["device_label"], std::string(160, 'l'));
  EXPECT_EQ(started.back()["machine_id_hash"], client->machine_hash());
  struct Case {
    const char* field;
    Json value;
    std::string message;
  };
  const std::string unsafe = "Kiv account services returned an unsafe verification URL";
  // The messages separate three outcomes: a malformed code, a URL off the website's origin, and a
  // value that counts as omitted. The last covers a wrong type, such as the number 5, and a URL
  // that is too long: 21 characters of prefix and 2040 of filler make 2061.
  const std::vector<Case> cases = {
      {"user_code", "ABCD-EFG", "Kiv account services returned invalid device authorization"},
      {"device_code", "other_abcdef", "Kiv account services returned invalid device authorization"},
      {"verification_uri", "https://evil.test/device", unsafe},
      {"verification_uri", "https://user@www.kiv.test/device", unsafe},
      {"verification_uri_complete", "ftp://www.kiv.test/device", unsafe},
      {"verification_uri", "https://www.kiv.test:8443/device", unsafe},
      {"verification_uri", std::string("https://www.kiv.test/") + std::string(2040, 'x'),
       "Kiv account response omitted verification_uri"},
      {"device_code", 5, "Kiv account response omitted device_code"},
  };
  for (const auto& c : cases) {
    // Restored at the end of the pass, so the broken fields do not add up from case to case.
    const Json saved = authorization;
    {
      // The inner block releases the lock before begin is called, because the handler that serves
      // it takes the same lock.
      std::lock_guard guard(lock);
      authorization[c.field] = c.value;
    }
    const auto error = test::account_failure_of([&] { client->begin("Linux", "host"); });
    EXPECT_EQ(error.code(), "account_service_invalid") << c.field;
    EXPECT_EQ(std::string(error.what()), c.message) << c.field;
    std::lock_guard guard(lock);
    authorization = saved;
  }
}

TEST_F(SignIn, VerificationOriginsAreOriginsOfTheWebsiteOrOfTheLocalReviewService) {
  // The origin is checked while the client is being made, before any request. An empty message
  // means it was accepted.
  const auto outcome = [&](const std::string& origin, bool review) {
    return test::message_of([&] { make_client({.review_mode = review, .verification_origin = origin}); });
  };
  // A closing slash or the default port 443 still names the same origin; a path, a query or a user
  // part does not.
  EXPECT_EQ(outcome("https://www.kiv.test/", false), "");
  EXPECT_EQ(outcome("https://www.kiv.test:443", false), "");
  EXPECT_EQ(outcome("https://www.kiv.test/device", false), "Kiv verification origin must be an origin");
  EXPECT_EQ(outcome("https://www.kiv.test/?a=1", false), "Kiv verification origin must be an origin");
  EXPECT_EQ(outcome("https://u@www.kiv.test", false), "Kiv verification origin must be an origin");
  EXPECT_EQ(outcome("https://other.test", false), "Kiv verification origin is not approved");
  EXPECT_EQ(outcome("http://127.0.0.1:8123", false), "Kiv verification origin is not approved");
  // The loopback address needs both review mode and an explicit port, and the name localhost is
  // refused even with both.
  EXPECT_EQ(outcome("http://127.0.0.1:8123", true), "");
  EXPECT_EQ(outcome("http://127.0.0.1", true), "Kiv verification origin is not approved");
  EXPECT_EQ(outcome("http://localhost:8123", true), "Kiv verification origin is not approved");
}

TEST_F(SignIn, PollsReadPendingAndExpiredAndKeepCredentialsOnlyWithAnAccount) {
  // Pending and expired come back as ordinary statuses, while another refusal such as
  // access_denied is thrown.
  EXPECT_EQ(client->poll("kivdc1_abcdef"), (Json{{"status", "pending"}}));
  poll_answer = "device_authorization_expired";
  EXPECT_EQ(client->poll("kivdc1_abcdef"), (Json{{"status", "expired"}}));
  poll_answer = "access_denied";
  EXPECT_EQ(test::account_failure_of([&] { client->poll("kivdc1_abcdef"); }).code(), "access_denied");
  EXPECT_FALSE(client->connected());
  // A 200 whose account is no object stores nothing.
  poll_answer = "connected";
  // The reply does hold tokens, so the account must be checked before they are stored; otherwise
  // connected() would be true after a failed poll.
  account_value = "acct";
  EXPECT_EQ(test::account_failure_of([&] { client->poll("kivdc1_abcdef"); }).code(), "account_service_invalid");
  EXPECT_FALSE(client->connected());
  account_value = Json{{"id", FakeAccountService::ACCOUNT_A}};
  const Json connected = client->poll("kivdc1_abcdef");
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected["account"]["id"], FakeAccountService::ACCOUNT_A);
  EXPECT_TRUE(client->connected());
}

TEST_F(SignIn, RegistrationConnectsOncePerIntervalAndKeepsItsResultWhileTheCredentialsStay) {
  // Declared before the sink that writes to it, so it is destroyed after the sink.
  std::vector<std::string> logged;
  core::ScopedLogSink sink([&](core::LogLevel, std::string_view line) { logged.emplace_back(line); });
  // The first verification below gives this address with spaces and capitals, the later ones in
  // plain form. They continue one flow, as the single verification request shows, so the address
  // is normalised before it is looked up.
  client->register_native("Ada", "ada@example.test", PASSWORD, true);
  // Approved, still pending at the service.
  const auto first = test::account_failure_of([&] { client->verify_native(" Ada@Example.test ", "123456"); });
  EXPECT_EQ(first.code(), "account_connection_pending");
  EXPECT_EQ(approvals.load(), 1);
  // Just the name and value go back; Path, HttpOnly and Secure are instructions to the client and
  // not part of the Cookie header.
  EXPECT_EQ(approval_cookie, std::string("kiv-customer-session=") + COOKIE);
  // Within 5 s: no request at all.
  const int polled = polls.load();
  // The first poll was at 1000, so the clock now reads 1004.9, just short of the interval.
  clock = clock.load() + 4.9;
  EXPECT_EQ(test::account_failure_of([&] { client->verify_native("ada@example.test", "123456"); }).code(),
            "account_connection_pending");
  EXPECT_EQ(polls.load(), polled);
  // Later the service hands out the credentials.
  poll_answer = "connected";
  // 1004.9 plus 0.2 is 1005.1, past the interval, so this call polls again.
  clock = clock.load() + 0.2;
  const Json result = client->verify_native("ada@example.test", "123456");
  EXPECT_EQ(result["status"], "connected");
  // The account_created flag came with the reply to the first verification and is kept for this
  // result. The code itself was not sent again, as the count of one shows.
  EXPECT_EQ(result["account_created"], true);
  EXPECT_EQ(verifications.load(), 1);
  // Settled: the same answer without a request while the credentials stay.
  const auto requests = service.requests().size();
  // The request count covers all paths, so neither a poll nor a new verification may happen here.
  EXPECT_EQ(client->verify_native("ada@example.test", "123456"), result);
  EXPECT_EQ(service.requests().size(), requests);
  // Another refresh replaced them: the flow ends.
  client->refresh();
  // The remembered result belongs to the credentials it was issued with. Once the stored ones
  // differ, the client asks for a new sign-in instead of repeating it.
  EXPECT_EQ(test::account_failure_of([&] { client->verify_native("ada@example.test", "123456"); }).code(),
            "customer_authentication_required");
  // Neither the password nor the session cookie reached a log line.
  for (const auto& line : logged) {
    EXPECT_EQ(line.find(PASSWORD), std::string::npos);
    EXPECT_EQ(line.find(COOKIE), std::string::npos);
  }
}

TEST_F(SignIn, ExpiredAuthorizationsAreStartedAgainAtMostTwice) {
  poll_answer = "device_authorization_expired";
  const auto error = test::account_failure_of([&] { client->verify_native("ada@example.test", "123456"); });
  EXPECT_EQ(error.code(), "device_authorization_expired");
  EXPECT_EQ(std::string(error.what()), "The device connection expired");
  // No registration came before, so both starts belong to this one call: the expired authorization
  // is replaced once, and when the second expires too, that is the error.
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(SignIn, EmailSignInChallengesPollAtTheirIntervalAndExpireAfterTenMinutes) {
  // The service's values are bounded: 3600 seconds of life comes back as 600, and an interval of 2
  // as 5.
  authorization["expires_in"] = 3600;
  authorization["interval"] = 2;
  const Json challenge = client->start_native_sign_in(" ada@example.test ", "Linux", "host");
  EXPECT_EQ(challenge["status"], "code_sent");
  EXPECT_EQ(challenge["email_link_available"], true);
  EXPECT_EQ(challenge["interval"], 5);
  EXPECT_EQ(challenge["expires_in"], 600);
  const std::string id = challenge["challenge_id"].get<std::string>();
  EXPECT_EQ(client->poll_native_sign_in(id), (Json{{"status", "pending"}}));
  EXPECT_EQ(client->poll_native_sign_in(id), (Json{{"status", "pending"}}));
  // The second call came within the interval and was answered as pending without a request.
  EXPECT_EQ(polls.load(), 1);
  // Exactly 5 seconds is enough; the interval need not be exceeded.
  clock = clock.load() + 5;
  client->poll_native_sign_in(id);
  EXPECT_EQ(polls.load(), 2);
  // Completing polls at once and settles the challenge.
  poll_answer = "connected";
  // The clock has not moved since the last poll, yet this call polls, taking the count from 2 to
  // 3. The poll after it returns the settled result and adds none.
  const Json connected = client->complete_native_sign_in(id, "654321");
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(client->poll_native_sign_in(id), connected);
  EXPECT_EQ(polls.load(), 3);
  // The clock reaches 1605, past the end of a challenge started at 1000 with 600 seconds to live.
  // A settled result expires with its challenge, and the error is the same as for an unknown id.
  clock = clock.load() + 600;
  EXPECT_EQ(test::account_failure_of([&] { client->poll_native_sign_in(id); }).code(),
            "customer_authentication_required");
  EXPECT_EQ(test::account_failure_of([&] { client->complete_native_sign_in("unknown", "1"); }).code(),
            "customer_authentication_required");
}

TEST_F(SignIn, AStartThatMayHaveReachedTheWebsiteKeepsItsChallengeAndARefusalDropsIt) {
  service.script("/api/customer/device/native-sign-in/start",
                 test::ScriptedReply{.status = 429, .body = R"({"code":"rate_limited","requestId":"web-req-1"})"});
  // A 429 is a definite answer, so the call throws and gives out no challenge id. The website's
  // code and requestId are carried into the error.
  const auto refused = test::account_failure_of([&] { client->start_native_sign_in("a@b.test", "Linux", "h"); });
  EXPECT_EQ(refused.code(), "rate_limited");
  EXPECT_EQ(refused.request_id(), "web-req-1");
  // The website answers only after the client stopped waiting (users wait 30
  // seconds; this client one): the e-mail may have gone out.
  EXPECT_EQ(KivAccountClientOptions{}.sign_in_start_timeout_seconds, 30.0);
  // This timeout runs in real time, not on the clock field, so one second keeps the test short.
  // The scripted delay of 120 seconds is far longer, so the client gives up first.
  client = make_client({.sign_in_start_timeout_seconds = 1.0});
  service.script("/api/customer/device/native-sign-in/start",
                 test::ScriptedReply{.body = "{}", .delay = std::chrono::milliseconds(120'000)});
  const Json pending = client->start_native_sign_in("a@b.test", "Linux", "h");
  EXPECT_EQ(pending["status"], "email_delivery_pending");
  // Not taken from the website: the scripted body is an empty object and arrives too late to be
  // read.
  EXPECT_EQ(pending["email_link_available"], true);
  // The challenge stays usable: the user may still get the e-mail, so its id can be polled like
  // one whose start was confirmed.
  EXPECT_EQ(client->poll_native_sign_in(pending["challenge_id"].get<std::string>()), (Json{{"status", "pending"}}));
}

}  // namespace
}  // namespace tessary::account
