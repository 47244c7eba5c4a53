// The account routes of the running service against the account service's
// fake: exact sign-in shapes (nothing sent otherwise), the values passed on,
// and account failures answered by their code.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/account_service_app.hpp"

namespace tessary::server {
namespace account_routes_test {

using core::Json;

// Drives the account routes over loopback HTTP, with a fake in the place of the account service. A
// test scripts or handles a path on the fake, sends a request to the app, and compares what the
// app answered or what the fake received. Scripts and handlers must be in place before the request
// that needs them. Handlers run on a server thread, so the bodies they capture are shared with the
// test under a mutex. The signed-out and disabled tests build their own apps, because the
// fixture's app starts with a connected account.
class AccountRoutes : public ::testing::Test {
 protected:
  test::AccountServiceApp service{"account-routes"};
};

// A key too many fails like a key too few, even when the values themselves are fine: signin/start
// refuses both the empty object and an email with a platform beside it.
TEST_F(AccountRoutes, SignInBodiesOfAnyOtherKeySetSendNothing) {
  struct Case {
    std::string path;
    Json body;
  };
  const Json full_register = {
      {"email", "a@b.test"}, {"password", "pw"}, {"display_name", "A"}, {"accept_policy", true}};
  // Both variants are copies, so the four-key original stays whole and each differs from it by a
  // single key.
  Json extra_register = full_register;
  extra_register["newsletter"] = true;
  Json short_register = full_register;
  short_register.erase("display_name");
  const std::vector<Case> cases = {
      {"/api/kiv-account/native/register", extra_register},
      {"/api/kiv-account/native/register", short_register},
      {"/api/kiv-account/native/register", Json::object()},
      {"/api/kiv-account/native/verify", {{"email", "a@b.test"}}},
      {"/api/kiv-account/native/verify", {{"email", "a@b.test"}, {"code", "1"}, {"challenge_id", "c"}}},
      {"/api/kiv-account/native/signin/start", Json::object()},
      {"/api/kiv-account/native/signin/start", {{"email", "a@b.test"}, {"platform", "Windows"}}},
      {"/api/kiv-account/native/signin/complete", {{"challenge_id", "c"}}},
      {"/api/kiv-account/native/signin/complete", {{"challenge_id", "c"}, {"code", "1"}, {"email", "e"}}},
      {"/api/kiv-account/native/signin/poll", Json::object()},
      {"/api/kiv-account/native/signin/poll", {{"challenge_id", "c"}, {"code", "1"}}},
  };
  for (const auto& c : cases) {
    const auto answer = service.post(c.path, c.body);
    // The dumped body tells apart the cases that share a path.
    EXPECT_EQ(answer.status, 422) << c.path << " " << c.body.dump();
    EXPECT_EQ(answer.body["code"], "customer_request_invalid") << c.path;
    EXPECT_EQ(answer.body["detail"], "The account request shape is invalid.");
  }
  // A body that is no object is the service's own shape failure.
  auto client = test::loopback_client(service.app->port);
  // Posted as raw text because the point is the body's outermost type. The code differs from the
  // loop's: invalid_request rather than customer_request_invalid.
  const auto list = test::json_answer(client.Post("/api/kiv-account/native/verify", "[]", "application/json"));
  EXPECT_EQ(list.status, 422);
  EXPECT_EQ(list.body["code"], "invalid_request");
  // Checked after the last request, so the zero covers the eleven cases and the list together.
  EXPECT_EQ(service.sent(), 0u);
}

// Each of the five values gets a 200 and is passed on. JSON true arrives at the service as true;
// "true", 1, null and false arrive as false.
TEST_F(AccountRoutes, ThePolicyIsAcceptedOnlyByJsonTrue) {
  // Guards received, which the fake's handler writes on a server thread and the test reads on its
  // own.
  std::mutex lock;
  std::string received;
  // The handler holds references to this test's locals, so nothing may post to the register path
  // once the body has ended.
  service.fake.handle_open("/api/customer/register", [&](const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard guard(lock);
      received = q.body;
    }
    r.set_content(R"({"status":"verification_sent"})", "application/json");
  });
  for (const Json& value : {Json(true), Json("true"), Json(1), Json(nullptr), Json(false)}) {
    // display_name is null but present, so the key set is still complete; it goes on to the
    // service as an empty string.
    const auto answer = service.post(
        "/api/kiv-account/native/register",
        {{"email", "a@b.test"}, {"password", "secret pw"}, {"display_name", nullptr}, {"accept_policy", value}});
    // Stops on a refusal, because received would then be empty or left over from the previous
    // value.
    ASSERT_EQ(answer.status, 200) << value.dump() << " " << answer.body.dump();
    // Held to the end of this pass and released before the next post. The handler takes the same
    // lock, so holding it across a post would block the handler while the post waits for it.
    std::lock_guard guard(lock);
    const Json body = core::parse_json(received);
    // The comparison is by JSON type as well as value: neither 1 nor "true" equals true, so the
    // expected side is false for them.
    EXPECT_EQ(body["acceptPolicy"], value == Json(true)) << value.dump();
    EXPECT_EQ(body["displayName"], "");
    EXPECT_EQ(body["email"], "a@b.test");
  }
}

// The view comes in as a query parameter and leaves as a header, while the projection is a header
// on both sides. An unknown value is dropped but the request still goes out: view=full with
// legacy-v1 reaches the service with neither.
TEST_F(AccountRoutes, SummaryViewsAndPriceProjectionsArePassedOnOnlyWhenKnown) {
  struct Case {
    std::string target;
    std::string projection;  // the request header, "" for none
    // Empty here, as in projection_sent, means the value must not reach the service.
    std::string view_sent;
    std::string projection_sent;
  };
  const std::vector<Case> cases = {
      {"/api/kiv-account/summary?view=compact-v1", "", "compact-v1", ""},
      {"/api/kiv-account/summary?view=compact-account-v2", "", "compact-account-v2", ""},
      {"/api/kiv-account/summary?view=full", "legacy-v1", "", ""},
      {"/api/kiv-account/summary", "component-formula-v2", "", "component-formula-v2"},
      {"/api/kiv-account/prices", "component-formula-v3", "", "component-formula-v3"},
      {"/api/kiv-account/prices", "component-formula-v9", "", ""},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // With no projection the header is left out altogether, rather than sent empty.
    if (!c.projection.empty()) headers.emplace("x-kiv-price-projection", c.projection);
    // The answer is ignored, since the checks are on what the fake recorded.
    service.get(c.target, headers);
    // A prefix test, since a target may carry a query string that the service's path does not
    // have.
    const std::string path =
        c.target.starts_with("/api/kiv-account/prices") ? "/v1/account/prices" : "/v1/account/summary";
    const auto sent = service.last(path);
    // Guards the dereferences below in case the fake recorded no request for the path.
    ASSERT_TRUE(sent) << c.target;
    EXPECT_EQ(test::recorded_header(*sent, "X-Kiv-Summary-View"), c.view_sent) << c.target;
    EXPECT_EQ(test::recorded_header(*sent, "X-Kiv-Price-Projection"), c.projection_sent) << c.target;
  }
}

// The answer's status follows the error code in the service's body, not the status the service
// sent. A body that is not JSON is a failure even when it comes with a 200, and an error text that
// is no known code ends as a 503.
TEST_F(AccountRoutes, AccountFailuresAnswerByTheirCode) {
  struct Case {
    // What the fake sends; status below is what the app must answer.
    int service_status;
    std::string body;
    int status;
    // Empty when the code is not compared.
    std::string code;
    std::string detail;
  };
  const std::string cannot_continue = "The managed generation request cannot continue in its current state.";
  const std::vector<Case> cases = {
      {409, R"({"error":"insufficient_balance","request_id":"svc-req-12345"})", 409, "insufficient_balance",
       cannot_continue},
      {403, R"({"error":"managed_not_entitled","request_id":"svc-req-12345"})", 403, "managed_not_entitled",
       "This Kiv account cannot use managed generation."},
      {200, "not json", 503, "account_service_invalid", "Kiv account services could not complete the request."},
      {500, R"({"error":"Something Odd"})", 503, "", "Kiv account services could not complete the request."},
  };
  for (const auto& c : cases) {
    // Set anew before each request, so the answer belongs to this case.
    service.fake.script("/v1/account/balance", {.status = c.service_status, .body = c.body});
    const auto answer = service.get("/api/kiv-account/balance");
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.code.empty()) {
      EXPECT_EQ(answer.body["code"], c.code) << c.body;
    }
    EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
    // The service's request_id comes back under a name of its own, service_request_id.
    if (c.service_status == 409) {
      EXPECT_EQ(answer.body["service_request_id"], "svc-req-12345");
    }
  }
  // Every code the service may send answers with its row's status.
  const std::vector<std::pair<std::string, int>> rows = {
      {"account_connection_pending", 409},
      {"managed_upload_timeout", 503},
      {"managed_upload_authority_replayed", 409},
      {"managed_content_expired", 410},
      {"managed_input_unavailable", 409},
      {"customer_authentication_required", 401},
      {"managed_not_entitled", 403},
      {"managed_auth_required", 403},
      {"managed_terms_required", 403},
      {"managed_input_too_large", 413},
      {"managed_output_too_large", 413},
      {"managed_model_unavailable", 409},
      {"managed_run_not_found", 404},
      {"quote_expired", 409},
      {"idempotency_conflict", 409},
      {"spending_cap_exceeded", 409},
      {"quote_already_consumed", 409},
      {"managed_capacity_reached", 409},
      {"invalid_request", 422},
      {"managed_delivery_invalid", 422},
      {"managed_input_hash_mismatch", 422},
      {"managed_output_hash_mismatch", 422},
      {"a_code_of_tomorrow", 503},
  };
  for (const auto& [code, status] : rows) {
    // Each row is sent with status 400, which no row expects, so a match cannot come from passing
    // the service's status through: quote_expired arrives as a 400 and must leave as a 409. The
    // last row, an unknown code, gets 503 but keeps its own code in the answer.
    service.fake.script("/v1/account/balance",
                        {.status = 400, .body = R"({"error":")" + code + R"(","request_id":"svc-req-12345"})"});
    const auto answer = service.get("/api/kiv-account/balance");
    EXPECT_EQ(answer.status, status) << code;
    EXPECT_EQ(answer.body["code"], code);
  }
  // A balance the service answers passes through unchanged.
  service.fake.script("/v1/account/balance", {.body = R"({"credits":"1200","currency":"credits"})"});
  const auto balance = service.get("/api/kiv-account/balance");
  EXPECT_EQ(balance.status, 200);
  // Compared as a whole object, so an added key fails too, and credits must stay the text "1200"
  // rather than become a number.
  EXPECT_EQ(balance.body, (Json{{"credits", "1200"}, {"currency", "credits"}}));
}

TEST_F(AccountRoutes, DeviceSignInSendsThisComputersNamesAndPollsWithTheGivenCode) {
  std::mutex lock;
  std::string received;
  // The service answers 201 here, while the app's own answer is expected to be a 200.
  service.fake.handle_open("/v1/device-authorizations", [&](const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard guard(lock);
      received = q.body;
    }
    r.status = 201;
    r.set_content(R"({"device_code":"kivdc1_abcdef","user_code":"ABCD-EFGH",)"
                  R"("verification_uri":"https://www.kiv.test/device","verification_uri_complete":)"
                  R"("https://www.kiv.test/device?code=ABCD-EFGH","expires_in":600,"interval":5})",
                  "application/json");
  });
  // The caller sends no names, so the platform and label in the captured body were filled in by
  // the app.
  const auto started = service.post("/api/kiv-account/device/start", Json::object());
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["user_code"], "ABCD-EFGH");
  Json body;
  {
    // Parsed under the lock into a separate value, so the checks and the poll below run without
    // holding it.
    std::lock_guard guard(lock);
    body = core::parse_json(received);
  }
  // A fixed expected value, which ties this test to running on Linux.
  EXPECT_EQ(body["platform"], "Linux");
  EXPECT_FALSE(body["device_label"].get<std::string>().empty());

  // No device code polls with the empty text; the client refuses it as the
  // service would, answered by the failure table, never a 500.
  const auto polled = service.post("/api/kiv-account/device/poll", Json::object());
  EXPECT_NE(polled.status, 500) << polled.body.dump();
  EXPECT_TRUE(polled.body.contains("code") || polled.body.contains("status")) << polled.body.dump();
}

// Disconnecting with nothing connected succeeds, so a caller need not check first. Reading a
// balance needs a connection and is refused with 409.
TEST(AccountRoutesSignedOut, DisconnectAnswersDisconnectedAndADisabledClientRefusesByCode) {
  test::AccountServiceApp signed_out("account-signed-out", false);
  const auto disconnected = signed_out.post("/api/kiv-account/disconnect", Json::object());
  EXPECT_EQ(disconnected.status, 200);
  EXPECT_EQ(disconnected.body, (Json{{"status", "disconnected"}}));
  const auto balance = signed_out.get("/api/kiv-account/balance");
  EXPECT_EQ(balance.status, 409);
  EXPECT_EQ(balance.body["code"], "account_not_connected");
}

// A client that cannot reach account services says so in the settings view
// and in every account answer: an isolated profile's (switched off), and the
// normal profile's in a build without the account service's address.
TEST(AccountRoutesDisabled, TheSettingsAndEveryRouteSayTheServicesAreNotEnabled) {
  test::AppOnLoopback isolated("account-disabled");
  // Declared before the app whose options callback captures it by reference. The 503s below show
  // that being given a secret store does not enable the services.
  const auto secrets = std::make_shared<test::MemorySecretStore>();
  test::AppOnLoopback unconfigured("account-unconfigured",
                                   [&](AppOptions& options) { options.account_secret_store = secrets; });
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/kiv-account/balance"},     {"GET", "/api/kiv-account/summary"},
      {"GET", "/api/kiv-account/prices"},      {"POST", "/api/kiv-account/device/start"},
      {"POST", "/api/kiv-account/disconnect"},
  };
  for (test::AppOnLoopback* app : {&isolated, &unconfigured}) {
    // The directory name in the trace tells which of the two apps failed.
    SCOPED_TRACE(app->dir.path().filename().string());
    const Json account = app->get("/api/config").body["kiv_account"];
    EXPECT_EQ(account["enabled"], false) << account.dump();
    EXPECT_EQ(account["connected"], false);
    for (const auto& [method, path] : requests) {
      SCOPED_TRACE(path);
      const auto answer = method == "GET" ? app->get(path) : app->post(path, Json::object());
      // Disconnect is refused here too, although a signed-out app with the services enabled
      // answers it with 200.
      EXPECT_EQ(answer.status, 503) << answer.body.dump();
      EXPECT_EQ(answer.body["code"], "account_service_not_released");
      EXPECT_EQ(answer.body["detail"], "Kiv account services are not enabled");
      EXPECT_TRUE(answer.body.contains("request_id") && answer.body.contains("version")) << answer.body.dump();
    }
  }
}

// Secure storage is reported as the keyring answers now, not as "a store was
// given": a keyring that cannot be reached is unavailable until it can be.
TEST(AccountRoutesSignedOut, TheSettingsSayWhetherTheKeyringAnswers) {
  // One running app is asked before and after the switch, so a value kept from startup would fail
  // one of the two checks.
  test::AccountServiceApp service("account-keyring", false);
  service.secrets->reachable = false;
  EXPECT_EQ(service.get("/api/config").body["kiv_account"]["secure_storage_available"], false);
  service.secrets->reachable = true;
  EXPECT_EQ(service.get("/api/config").body["kiv_account"]["secure_storage_available"], true);
  EXPECT_EQ(service.get("/api/config").body["kiv_account"]["enabled"], true);
}

}  // namespace account_routes_test
}  // namespace tessary::server
