/*
 * Drives the account client against a fake account service, with a secret store in memory and a
 * lock file in a temporary folder, and checks which tokens it keeps, sends and gives up. Signing
 * in puts a refresh token into the store; a client built on that store trades it for an access
 * token, and the replacement refresh token goes back into the store. Scripted replies, transport
 * faults and a hook that runs while a refresh is out steer the failures. The checks combine error
 * codes with the store's content and the service's own counts, since an error code alone would not
 * show whether a token was spent.
 */
#include "account/kiv_account_client.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_contract.hpp"
#include "account/device_identity.hpp"
#include "core/file_primitives.hpp"
#include "support/fake_account_service.hpp"
#include "support/test_support.hpp"

namespace tessary::account {
namespace {

using core::Json;
using test::FakeAccountService;
using test::MemorySecretStore;
using test::ScriptedReply;

// Gives each test its own folder, certificate authority, service and store, so no session carries
// over from one test to the next.
class AccountClientTest : public ::testing::Test {
 protected:
  AccountClientTest() : authority_(dir_.path()), service_(authority_) {}

  // Clients made by one test share the store, the service and the lock file, but each holds its
  // own access token in memory. `change` runs after the defaults are filled in, so whatever it
  // sets wins.
  std::unique_ptr<KivAccountClient> client(const std::function<void(KivAccountClientOptions&)>& change = {}) {
    KivAccountClientOptions options{.enabled = true,
                                    .secret_store = store_,
                                    .endpoints = service_.endpoints(),
                                    .fingerprint = std::string("test-machine"),
                                    .refresh_lock_path = dir_.path() / ".kiv-account-refresh.lock"};
    if (change) change(options);
    return std::make_unique<KivAccountClient>(std::move(options));
  }
  // Signs `account` in and stores its refresh token; the access token.
  std::string signed_in(const std::string& account = FakeAccountService::ACCOUNT_A) {
    // Only the refresh token goes into the store. A client built afterwards therefore starts
    // without an access token and must refresh first, unless the test hands it one through
    // `initial_access_token`.
    const auto [access, refresh_token] = service_.sign_in(account);
    store_->set(KIV_ACCOUNT_REFRESH_SECRET, refresh_token);
    return access;
  }
  // A missing token reads as an empty string, so tests can compare before and after without
  // unpacking an optional.
  std::string stored() { return store_->get(KIV_ACCOUNT_REFRESH_SECRET).value_or(""); }

  // The order of these members matters: they are constructed from top to bottom, the authority
  // needs the folder's path and the service needs the authority. Destruction runs the other way,
  // so the folder outlives both.
  test::TempDir dir_;
  test::TestAuthority authority_;
  FakeAccountService service_;
  // Shared with every client that keeps the default options, which lets a test change or break the
  // storage underneath a client that is already running.
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

TEST(SummaryTokenAccountId, ReadsOnlyWellFormedTokens) {
  const std::string good = test::fake_access_token(FakeAccountService::ACCOUNT_A);
  EXPECT_EQ(summary_token_account_id(good), FakeAccountService::ACCOUNT_A);
  const auto with_claims = [](const std::string& claims) {
    // The segments of a JWT carry no base64 padding, so it is stripped here; a bad case should
    // fail on its claims and not on its encoding.
    std::string payload = core::base64_encode(claims);
    while (payload.ends_with('=')) payload.pop_back();
    return "h." + payload + ".s";
  };
  // In order: too few segments, too many, claims that are no object, capitals in the id, a version
  // digit of 6 (`669f`) and a variant digit of c (`c165`), neither of which fits a version 4 UUID,
  // an id that is a number, and a payload that is not base64.
  for (const std::string& bad : {std::string("a.b"), std::string("a.b.c.d"), with_claims("[]"),
                                 with_claims(R"({"account_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})"),
                                 with_claims(R"({"account_id":"0f8fad5b-d9cb-669f-a165-70867728950e"})"),
                                 with_claims(R"({"account_id":"0f8fad5b-d9cb-469f-c165-70867728950e"})"),
                                 with_claims(R"({"account_id":7})"), std::string("h.!!!.s")}) {
    EXPECT_FALSE(summary_token_account_id(bad)) << bad;
  }
  // The size cap: 16,384 characters pass, one more does not.
  std::string padded = good;
  // The filler lands behind the last dot, so only the third segment grows. The claims stay
  // readable and the length alone decides the outcome.
  padded.append(MAX_TOKEN_CHARACTERS - padded.size(), 'x');
  EXPECT_EQ(summary_token_account_id(padded), FakeAccountService::ACCOUNT_A);
  EXPECT_FALSE(summary_token_account_id(padded + "x"));
}

TEST_F(AccountClientTest, UnconfiguredDisabledOrWithoutStorageSendsNothing) {
  signed_in();
  // The client is still enabled here; only the service's origin is missing. That has to give the
  // same error code as a client that is switched off.
  const auto unconfigured = client([](KivAccountClientOptions& o) { o.endpoints.account.origin.clear(); });
  auto error = test::account_failure_of([&] { unconfigured->refresh(); });
  EXPECT_EQ(error.code(), "account_service_not_released");
  EXPECT_STREQ(error.what(), "Kiv account services are not enabled");
  EXPECT_EQ(test::account_failure_of([&] { unconfigured->disconnect(); }).code(), "account_service_not_released");
  // Switched on, but built without the service's address: disabled.
  EXPECT_EQ(unconfigured->public_view()["enabled"], false);

  const auto disabled = client([](KivAccountClientOptions& o) { o.enabled = false; });
  error = test::account_failure_of([&] { disabled->disconnect(); });
  EXPECT_EQ(error.code(), "account_service_not_released");
  EXPECT_STREQ(error.what(), "Kiv account services are not enabled");
  EXPECT_FALSE(stored().empty());  // a disabled client keeps the stored token
  EXPECT_EQ(disabled->public_view(),
            (Json{{"enabled", false}, {"connected", false}, {"secure_storage_available", true}}));

  // Without a store there can be no session, but `enabled` still follows the option: missing
  // storage and a switched-off service are reported separately.
  for (const bool enabled : {true, false}) {
    const auto storeless = client([enabled](KivAccountClientOptions& o) {
      o.enabled = enabled;
      o.secret_store = nullptr;
    });
    EXPECT_EQ(storeless->public_view(),
              (Json{{"enabled", enabled}, {"connected", false}, {"secure_storage_available", false}}));
  }
  // The count runs from the start of the test, so it covers the failed refresh, both failed
  // disconnects and every view above.
  EXPECT_EQ(service_.requests().size(), 0U);
  const auto review = client([](KivAccountClientOptions& o) { o.review_mode = true; });
  EXPECT_EQ(review->public_view()["review_mode"], true);
  EXPECT_EQ(review->machine_hash(), machine_id_hash(std::string("test-machine")));
  EXPECT_TRUE(KivAccountClient::new_request_id().starts_with("kiv-native-"));
  // The prefix `kiv-native-` is 11 characters long, which leaves 36 for the part that follows it.
  EXPECT_EQ(KivAccountClient::new_request_id().size(), 11U + 36U);
}

TEST_F(AccountClientTest, RefreshRotatesAndSpendsEachTokenOnce) {
  signed_in();
  const auto account = client();
  EXPECT_TRUE(account->connected());
  const std::string first_refresh = stored();
  // No access token is held yet, so this call goes through a refresh: the stored token is spent
  // and its replacement saved before the access token is returned.
  const std::string access = account->access();
  EXPECT_EQ(summary_token_account_id(access), FakeAccountService::ACCOUNT_A);
  EXPECT_NE(stored(), first_refresh);
  EXPECT_EQ(account->access(), access);  // kept in memory: no second refresh
  EXPECT_EQ(service_.refreshes(), 1);
  // Unlike `access()`, `refresh()` asks the service even when a token is in memory. It has to send
  // the replacement saved by the first round; sending the spent one again would end the whole
  // family, which the next check would show.
  EXPECT_NE(account->refresh(), access);
  EXPECT_FALSE(service_.family_ended(stored()));
  // The token travels in the body only; no request carries it in its address.
  for (const auto& seen : service_.requests()) EXPECT_EQ(seen.target.find("kivrt1_"), std::string::npos);
  EXPECT_EQ(account->diagnostics_account_id(), FakeAccountService::ACCOUNT_A);
}

// Two separate rules are covered. The status decides whether the session survives: 400, 401 and
// 403 end it, while the other failures keep it. The error code comes from the body when it is well
// formed, and otherwise from the status, so a 504 becomes a timeout and a 403 with an empty object
// becomes `account_service_unavailable`. Credentials that break a format rule give
// `account_service_invalid` and leave the stored token alone.
TEST_F(AccountClientTest, RefreshRepliesDecideWhatIsKept) {
  struct Case {
    const char* what;
    ScriptedReply reply;
    const char* code;
    bool still_connected;
  };
  const std::string other = test::fake_access_token(FakeAccountService::ACCOUNT_B);
  const std::string mine = test::fake_access_token(FakeAccountService::ACCOUNT_A);
  const auto credentials = [](const std::string& access, const std::string& refresh_token) {
    return core::to_compact_json(Json{{"access_token", access}, {"refresh_token", refresh_token}});
  };
  std::string long_access = mine;
  // One character over the cap: 16,385 in total. The same token at exactly the cap is accepted at
  // the end of this test.
  long_access.append(MAX_TOKEN_CHARACTERS + 1 - long_access.size(), 'x');
  const std::vector<Case> cases = {
      {"401 ends the session",
       {.status = 401, .body = R"({"error":"refresh_token_invalid"})"},
       "refresh_token_invalid",
       false},
      {"403 ends the session", {.status = 403, .body = "{}"}, "account_service_unavailable", false},
      {"400 ends the session", {.status = 400, .body = "not json"}, "account_service_unavailable", false},
      {"500 keeps it", {.status = 500, .body = R"({"error":"internal"})"}, "internal", true},
      {"504 without a code", {.status = 504, .body = ""}, "account_service_timeout", true},
      {"a code with capitals",
       {.status = 503, .body = R"({"error":"Not-Ready"})"},
       "account_service_unavailable",
       true},
      {"a redirect",
       {.status = 302, .body = "", .headers = {{"Location", "https://www.kiv.test/"}}},
       "account_service_unavailable",
       true},
      {"one dot", {.body = credentials("a.b", "kivrt1_new")}, "account_service_invalid", true},
      {"wrong prefix", {.body = credentials(mine, "other_new")}, "account_service_invalid", true},
      {"access too long", {.body = credentials(long_access, "kivrt1_new")}, "account_service_invalid", true},
      {"no object", {.body = "[1]"}, "account_service_invalid", true},
  };
  for (const auto& c : cases) {
    // Signs in anew for each row, because an earlier row may have removed the stored token.
    signed_in();
    const std::string before = stored();
    service_.script("/v1/device-sessions/refresh", c.reply);
    const auto account = client();
    const auto error = test::account_failure_of([&] { account->refresh(); });
    EXPECT_EQ(error.code(), c.code) << c.what;
    EXPECT_EQ(account->connected(), c.still_connected) << c.what;
    if (c.still_connected) {
      // The old token must still be there unchanged; being connected would also be true if a
      // refused replacement had been stored.
      EXPECT_EQ(stored(), before) << c.what;
    }
    // No row may leave an access token behind, not even those whose reply contained a well-formed
    // one, such as the row with the wrong refresh prefix.
    EXPECT_FALSE(account->diagnostics_account_id()) << c.what;
  }
  // Credentials for another account than the token being refreshed: nothing is kept.
  signed_in();
  const std::string before = stored();
  service_.script("/v1/device-sessions/refresh", {.body = credentials(other, "kivrt1_new")});
  // The initial token ties this client to account A, which is what the reply for account B is
  // compared with. Without it the client would have no account to check against.
  const auto account = client([&](KivAccountClientOptions& o) { o.initial_access_token = mine; });
  const auto error = test::account_failure_of([&] { account->refresh(); });
  EXPECT_EQ(error.code(), "account_service_invalid");
  EXPECT_STREQ(error.what(), "Kiv account services returned credentials for a different account");
  EXPECT_EQ(stored(), before);
  // The refused reply does not cost the client the access token it already held.
  EXPECT_EQ(account->diagnostics_account_id(), FakeAccountService::ACCOUNT_A);
  // An access token of exactly 16,384 characters is taken.
  signed_in();
  std::string longest = mine;
  longest.append(MAX_TOKEN_CHARACTERS - longest.size(), 'x');
  service_.script("/v1/device-sessions/refresh", {.body = credentials(longest, "kivrt1_next")});
  // Both halves of the reply are taken together: the access token is returned and the refresh
  // token that came with it is stored.
  EXPECT_EQ(client()->refresh(), longest);
  EXPECT_EQ(stored(), "kivrt1_next");
}

TEST_F(AccountClientTest, ErrorRepliesCarryOnlyCheckedFields) {
  struct Case {
    std::string request_id;
    bool kept;
  };
  // The accepted length runs from 8 to 120 characters, so 7 and 121 are dropped. The last id is 18
  // characters long and fails only because of its spaces. A dropped id does not change the error
  // code.
  for (const Case& c : {Case{"abcdefg", false}, Case{"abcdefgh", true}, Case{std::string(120, 'r'), true},
                        Case{std::string(121, 'r'), false}, Case{"bad id with spaces", false}}) {
    signed_in();
    // Mixes fields that may pass with some that may not. The body claims an upstream status of 200
    // although the reply is a 429; the diagnostic must show the status really received.
    Json body = {
        {"error", "rate_limited"},
        {"request_id", c.request_id},
        {"message", "free text"},
        {"diagnostic", {{"provider_error_code", "limit"}, {"note", "dropped"}, {"upstream_http_status", 200}}}};
    service_.script("/v1/device-sessions/refresh", {.status = 429, .body = core::to_compact_json(body)});
    const auto error = test::account_failure_of([&] { client()->refresh(); });
    EXPECT_EQ(error.code(), "rate_limited");
    // The service's own `message` is not passed on; the caller gets a fixed sentence instead.
    EXPECT_STREQ(error.what(), "Kiv account services could not complete the request");
    EXPECT_EQ(error.request_id().has_value(), c.kept) << c.request_id;
    // `note` is gone and the status is 429. The request id is added under its own name only when
    // it passed the check.
    Json expected = {{"provider_error_code", "limit"}, {"upstream_http_status", 429}};
    if (c.kept)
      expected = {
          {"service_request_id", c.request_id}, {"provider_error_code", "limit"}, {"upstream_http_status", 429}};
    EXPECT_EQ(error.diagnostic(), expected) << c.request_id;
  }
}

TEST_F(AccountClientTest, TransportFailuresAreClassed) {
  signed_in();
  const test::RefusingPort closed;
  const auto nowhere = client([&](KivAccountClientOptions& o) {
    net::Endpoints endpoints = closed.endpoints(authority_);
    // Sends every known host to the closed port, and the account host is added below, so no
    // connection can reach the running service by accident.
    for (auto& entry : endpoints.connect_to) entry.to_port = closed.port();
    endpoints.connect_to.push_back({.host = test::ACCOUNT_HOST, .to_port = closed.port()});
    // The replacement endpoints come from the closed port's helper, so the account settings of the
    // fixture have to be carried over. Without an origin the client would stop at
    // `account_service_not_released` and never try to connect.
    endpoints.account = o.endpoints.account;
    o.endpoints = endpoints;
  });
  auto error = test::account_failure_of([&] { nowhere->refresh(); });
  EXPECT_EQ(error.code(), "offline");
  EXPECT_STREQ(error.what(), "Kiv could not reach account services");
  EXPECT_EQ(error.diagnostic(),
            (Json{{"request_phase", "account_request"}, {"transport_failure", "connection_failure"}}));

  struct Case {
    test::Fault fault;
    const char* code;
    const char* failure;
  };
  // The code depends on how far the request got. A handshake that never finishes counts as
  // offline, a server that accepts the request and then stays silent is a timeout, and a dropped
  // connection is offline again. `transport_failure` keeps the finer distinction.
  for (const Case& c : {Case{test::Fault::silent_handshake, "offline", "connect_timeout"},
                        Case{test::Fault::stall_before_head, "account_service_timeout", "read_timeout"},
                        Case{test::Fault::close_after_request, "offline", "connection_failure"}}) {
    const test::FaultServer server(authority_, c.fault, test::CertificateFlaw::none, {test::ACCOUNT_HOST});
    const auto account = client([&](KivAccountClientOptions& o) {
      net::Endpoints endpoints = server.endpoints();
      endpoints.account = o.endpoints.account;
      o.endpoints = endpoints;
      // Short limits keep the test quick. The connect limit is the smaller of the two, so the
      // silent handshake should end on that one and be reported as `connect_timeout`.
      o.timeout_seconds = 1.5;
      o.connect_timeout_seconds = 1.0;
    });
    error = test::account_failure_of([&] { account->refresh(); });
    EXPECT_EQ(error.code(), c.code) << c.failure;
    EXPECT_EQ(error.diagnostic().value("transport_failure", ""), c.failure);
    // A transport failure says nothing about the token, so the session stays.
    EXPECT_TRUE(account->connected());
  }
}

TEST_F(AccountClientTest, SecureStorageFailuresAreNotMistakenForNoAccount) {
  signed_in();
  const auto account = client();
  store_->fail_reads = true;
  // `connected()` can only answer no when the store cannot be read. `refresh()` must name the
  // storage as the cause, or the user would be told to sign in again over a locked keyring.
  EXPECT_FALSE(account->connected());
  auto error = test::account_failure_of([&] { account->refresh(); });
  EXPECT_EQ(error.code(), "account_secure_storage_unavailable");
  EXPECT_STREQ(error.what(), "Secure Kiv account storage is unavailable");
  // The read fails before anything is sent, so the stored token is not spent.
  EXPECT_EQ(service_.refreshes(), 0);
  store_->fail_reads = false;

  // A store that refuses the new token: no access token either.
  MemorySecretStore* store = store_.get();
  // Writing is broken only once the request is out. The token can still be read and sent, and the
  // failure falls exactly on saving its replacement.
  service_.refresh_hold.arm([store] { store->fail_writes = true; });
  error = test::account_failure_of([&] { account->refresh(); });
  EXPECT_EQ(error.code(), "account_secure_storage_unavailable");
  EXPECT_STREQ(error.what(), "Kiv could not securely save the account session");
  // Handing out the access token would hide that the session cannot be continued, so the client
  // drops it along with the refresh token it could not save.
  EXPECT_FALSE(account->diagnostics_account_id());
}

TEST_F(AccountClientTest, AReplyForAChangedSessionIsDropped) {
  signed_in();
  const auto account = client();
  // Another process refreshes (the stored token changes) while this request is out.
  MemorySecretStore* store = store_.get();
  service_.refresh_hold.arm([store] { store->set(KIV_ACCOUNT_REFRESH_SECRET, "kivrt1_other_process"); });
  const auto error = test::account_failure_of([&] { account->refresh(); });
  EXPECT_EQ(error.code(), "account_session_changed");
  EXPECT_STREQ(error.what(), "The connected Kiv account changed; this earlier response was ignored");
  // The other process's token must survive. Overwriting it with this reply would throw away the
  // newer session.
  EXPECT_EQ(stored(), "kivrt1_other_process");
  EXPECT_FALSE(account->diagnostics_account_id());
}

TEST_F(AccountClientTest, SixteenThreadsWithoutATokenRefreshOnce) {
  signed_in();
  const auto account = client();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes to its own slot
  // without a lock.
  std::vector<std::string> tokens(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { tokens[i] = account->access(); });
  for (auto& thread : threads) thread.join();
  // The threads that lose the race must pick up the winner's token. If each refreshed in turn, the
  // count would be 16 and the tokens would differ.
  EXPECT_EQ(service_.refreshes(), 1);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
}

TEST_F(AccountClientTest, AStoppedLockHolderCostsABoundedWait) {
  signed_in();
  const auto lock_path = dir_.path() / ".kiv-account-refresh.lock";
  // The pipe tells the parent when the child has the lock; without it the client might refresh
  // before the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child stops itself while holding the lock, and a stopped process keeps its `flock`. It
  // leaves through `_exit`, so the fixture copied by `fork` is not torn down there and the shared
  // folder stays in place.
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The wait is cut to 300 milliseconds so the test does not sit through the default. The client
  // has to give up after that, although the holder never lets go.
  const auto account = client([](KivAccountClientOptions& o) { o.refresh_lock_wait = std::chrono::milliseconds(300); });
  const auto error = test::account_failure_of([&] { account->refresh(); });
  EXPECT_EQ(error.code(), "account_secure_storage_unavailable");
  EXPECT_STREQ(error.what(), "Kiv could not coordinate the account session");
  // Without the lock no request goes out, because another process might be spending the same
  // token.
  EXPECT_EQ(service_.refreshes(), 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Killing the holder closed its descriptor, and the kernel released the lock with it. The file
  // itself is still there, which shows that its mere existence does not block anyone.
  EXPECT_FALSE(account->refresh().empty());  // the lock is free again

  // A lock file that is a symbolic link is never followed.
  const auto linked = dir_.path() / "linked.lock";
  // The link points to a file that does not exist. Opening the lock with creation through the link
  // would make that file, so its absence at the end proves the link was not followed.
  std::filesystem::create_symlink(dir_.path() / "elsewhere", linked);
  const auto through_link = client([&](KivAccountClientOptions& o) { o.refresh_lock_path = linked; });
  EXPECT_EQ(test::account_failure_of([&] { through_link->refresh(); }).code(), "account_secure_storage_unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

TEST_F(AccountClientTest, DisconnectSignsOutLocallyWhateverTheNetworkSays) {
  // Connected, no access token yet: it refreshes (outside the state lock), then signs out at the service.
  signed_in();
  // This token is spent by the refresh inside `disconnect()`. Asking about it afterwards shows
  // that the service ended the whole family and not just the newest token.
  const std::string spent = stored();
  const auto account = client();
  account->disconnect();
  EXPECT_FALSE(account->connected());
  EXPECT_EQ(service_.count("/v1/device-sessions/disconnect"), 1U);
  EXPECT_TRUE(service_.family_ended(spent));

  // Without the network: still signed out here, and the caller hears "offline".
  signed_in();
  const test::RefusingPort closed;
  const auto offline = client([&](KivAccountClientOptions& o) {
    // With an access token at hand no refresh is needed first, so it is the sign-out request
    // itself that meets the closed port.
    o.initial_access_token = test::fake_access_token(FakeAccountService::ACCOUNT_A);
    o.endpoints.connect_to = {{.host = test::ACCOUNT_HOST, .to_port = closed.port()}};
  });
  EXPECT_EQ(test::account_failure_of([&] { offline->disconnect(); }).code(), "offline");
  EXPECT_FALSE(offline->connected());
  // The access token in memory is gone as well, not only the stored refresh token.
  EXPECT_FALSE(offline->diagnostics_account_id());
}

TEST_F(AccountClientTest, DiagnosticsCallsNeverRefresh) {
  // No access token: no account, nothing sent.
  signed_in();
  const auto idle = client();
  // Asking for capabilities without an account is an ordinary answer, not an error; sending a
  // report in the same state does fail.
  EXPECT_EQ(idle->diagnostics_capabilities(), (Json{{"enabled", false}}));
  EXPECT_EQ(test::account_failure_of([&] {
              idle->send_optional_diagnostic(FakeAccountService::ACCOUNT_A, Json::object());
            }).code(),
            "account_not_connected");
  EXPECT_EQ(service_.requests().size(), 0U);

  const auto account = client();
  (void)account->access();
  // The one body that switches diagnostics on. Each case below changes a single thing: an
  // additional key, `true` in place of the number 1, another revision, or another account.
  const Json capability = {{"enabled", true},
                           {"account_id", FakeAccountService::ACCOUNT_A},
                           {"schema_version", 1},
                           {"privacy_revision", "2026-10-08-opt-in-v1"}};
  struct Case {
    Json body;
    bool enabled;
  };
  Json extra = capability;
  extra["more"] = 1;
  Json boolean_schema = capability;
  boolean_schema["schema_version"] = true;
  Json revision = capability;
  revision["privacy_revision"] = "2025-01-01";
  Json other = capability;
  other["account_id"] = FakeAccountService::ACCOUNT_B;
  for (const Case& c : {Case{capability, true}, Case{extra, false}, Case{boolean_schema, false}, Case{revision, false},
                        Case{other, false}}) {
    // The headers are the same and valid for each case, so only the body can turn the answer to
    // disabled.
    service_.script("/v1/diagnostics/capabilities", {.body = core::to_compact_json(c.body),
                                                     .headers = {{"X-Kiv-Diagnostic-Contract", "validation-reason-v1"},
                                                                 {"X-Kiv-Diagnostic-Identity", std::string(64, 'a')}}});
    const Json answer = account->diagnostics_capabilities();
    EXPECT_EQ(answer["enabled"], c.enabled) << c.body.dump();
    if (c.enabled) {
      // The extra abilities are read from the reply's headers: the contract header names
      // `validation-reason-v1`, so that flag is set, and `alert_context_v2` is absent because
      // nothing announced it.
      EXPECT_EQ(answer["validation_reason_v1"], true);
      EXPECT_EQ(answer["diagnostic_identity_sha256"], std::string(64, 'a'));
      EXPECT_FALSE(answer.contains("alert_context_v2"));
    }
  }
  // A 401 is no capability and no refresh.
  const int before = service_.refreshes();
  service_.script("/v1/diagnostics/capabilities", {.status = 401});
  EXPECT_EQ(account->diagnostics_capabilities(), (Json{{"enabled", false}}));
  // The client holds a token for account A. A report prepared for account B must not go out under
  // it.
  EXPECT_EQ(test::account_failure_of([&] {
              account->send_optional_diagnostic(FakeAccountService::ACCOUNT_B, Json::object());
            }).code(),
            "account_not_connected");
  service_.script("/v1/diagnostics/reports", {.status = 500});
  const auto error = test::account_failure_of(
      [&] { account->send_optional_diagnostic(FakeAccountService::ACCOUNT_A, Json::object()); });
  EXPECT_EQ(error.code(), "account_service_unavailable");
  EXPECT_STREQ(error.what(), "Diagnostic delivery could not be confirmed");
  service_.script("/v1/diagnostics/reports", {.body = R"({"received":true})"});
  EXPECT_EQ(account->send_optional_diagnostic(FakeAccountService::ACCOUNT_A, Json{{"report", 1}}),
            (Json{{"received", true}}));
  EXPECT_EQ(service_.refreshes(), before);
}

TEST_F(AccountClientTest, TokensLeaveOnlyInTheirHeaderAndTheKeyring) {
  const test::CanaryKey logs;  // captures every log line while the client works
  signed_in();
  const std::string first_refresh = stored();
  const auto account = client();
  std::vector<std::string> texts;
  // Gathers the parts of an error that could end up in a log or on screen, to be searched for
  // tokens at the end.
  const auto note = [&](const KivAccountError& error) {
    texts.push_back(error.what());
    texts.push_back(error.diagnostic().dump());
    texts.push_back(error.request_id().value_or(""));
  };
  const std::string access = account->access();
  service_.script("/v1/device-sessions/refresh",
                  {.status = 500, .body = R"({"error":"internal","request_id":"svc-1234"})"});
  note(test::account_failure_of([&] { account->refresh(); }));
  MemorySecretStore* store = store_.get();
  // Swaps the stored token in the middle of a refresh, so the path that drops a late reply is
  // searched for leaks too.
  service_.refresh_hold.arm([store] { store->set(KIV_ACCOUNT_REFRESH_SECRET, "kivrt1_replaced"); });
  note(test::account_failure_of([&] { account->refresh(); }));
  const test::RefusingPort closed;
  const auto offline = client([&](KivAccountClientOptions& o) {
    o.initial_access_token = access;
    o.endpoints.connect_to = {{.host = test::ACCOUNT_HOST, .to_port = closed.port()}};
  });
  note(test::account_failure_of([&] { offline->disconnect(); }));
  texts.push_back(account->public_view().dump());
  // Cuts out the middle segment: in `h.payload.s` the dots are at 1 and 9, so 7 characters are
  // taken from position 2. Searching for that segment also finds a token that was logged only in
  // part.
  const std::string payload = access.substr(access.find('.') + 1, access.rfind('.') - access.find('.') - 1);
  // The prefix covers the refresh tokens issued later, which the test never sees one by one.
  for (const std::string& secret : {first_refresh, payload, std::string(test::REFRESH_PREFIX)}) {
    for (const auto& line : logs.log_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Walks the whole folder, lock file included: no token may be written to disk beside the
    // store.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(test::slurp(entry.path()).find(secret), std::string::npos) << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace tessary::account
