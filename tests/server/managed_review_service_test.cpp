// The managed review, incident and delivery-queue routes of the running
// service against the account service's fake: the normal profile over TLS
// with a refresh token in a keyring of the test's, the review profile over
// plain HTTP on loopback with its placeholder session (it needs a Secret
// Service, so this program runs inside a private keyring session).
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/report_consent.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "server/account_failure.hpp"
#include "server/application_factory.hpp"
#include "server/review_environment.hpp"
#include "support/app_on_loopback.hpp"
#include "support/fake_account_service.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/optional_reports_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* RUN = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* OTHER_RUN = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

struct Answer {
  int status = 0;
  Json body;
  std::string cache_control;
};

// Makes one request on a new client and collects what the tests look at. Any method other than GET
// is sent as a POST, and a POST without a body argument sends the JSON text null.
Answer send(int port, const std::string& method, const std::string& path, const Json& body = Json()) {
  auto client = test::loopback_client(port);
  const test::HttpAnswer raw = test::answer_of(
      method == "GET" ? client.Get(path) : client.Post(path, core::to_compact_json(body), "application/json"));
  Answer answer{raw.status, Json(), raw.header("Cache-Control")};
  // An empty reply becomes a null value, because parsing an empty text would fail.
  answer.body = raw.body.empty() ? Json() : core::parse_json(raw.body);
  return answer;
}

// Makes the smallest run record these routes accept. The visibility key is written even when it
// holds null, so a run without a choice still has the field.
Json run_summary(const std::string& run_id, const Json& visibility = nullptr) {
  Json run = Json{{"schema_version", 1}, {"run_id", run_id}, {"status", "delivered"}};
  run["review_visibility"] = visibility;
  return run;
}

// The refusal shared by the history and visibility routes. Its code sits inside detail, whereas
// failures mapped from the account service carry the code at the top level.
Json invalid_recovery() {
  return Json{{"detail", Json{{"code", "managed_invalid_request"}, {"message", "Invalid recovery request"}}}};
}

TEST(AccountFailure, CodesMapToTheirStatusesAndOnlyPublicFactsAreKept) {
  // The category is what the service sent, and written is the one expected in the answer. They
  // differ where the mapping renames it.
  struct Case {
    std::string code;
    std::optional<std::string> category;
    int status;
    std::string message;
    std::optional<std::string> written;
  };
  const std::string cannot_continue = "The managed generation request cannot continue in its current state.";
  // A row can depend on more than its code: invalid_request gets a more precise message when its
  // category is reference_count, and a hash mismatch reported as quote_binding is shown as
  // upload_integrity. The last row is a code the mapping does not know. It falls back to 503 and a
  // general message, yet keeps its code.
  const std::vector<Case> cases = {
      {"account_not_connected", {}, 409, "No Kiv account is connected.", {}},
      {"managed_input_unavailable",
       {},
       409,
       "The approved generation inputs could not be verified. Generate again to prepare fresh inputs.",
       {}},
      {"managed_content_expired",
       {},
       410,
       "The saved generation content expired. Generate again to prepare fresh inputs.",
       {}},
      {"customer_authentication_required", {}, 401, "The email or sign-in code was not accepted.", {}},
      {"managed_terms_required", {}, 403, "This Kiv account cannot use managed generation.", {}},
      {"managed_output_too_large", {}, 413, "The managed generation asset exceeds the reviewed limit.", {}},
      {"spending_cap_exceeded", {}, 409, cannot_continue, {}},
      {"offline", {}, 503, "Kiv could not reach account services. Check your connection and try again.", {}},
      {"managed_input_hash_mismatch", "quote_binding", 422, "The uploaded input did not pass integrity validation.",
       "upload_integrity"},
      {"invalid_request", "reference_count", 422, "The reference image count did not match this request.",
       "reference_count"},
      {"invalid_request", {}, 422, "The managed request did not pass validation.", {}},
      {"something_new", {}, 503, "Kiv account services could not complete the request.", {}},
  };
  for (const auto& c : cases) {
    // Mixes a fact that may be shown, the phase, with one that may not, the prompt. The request id
    // inside the diagnostic also differs from the one on the error, so the check below shows which
    // of them wins.
    Json diagnostic =
        Json{{"request_phase", "quote"}, {"prompt", "a secret prompt"}, {"service_request_id", "diag-1234"}};
    if (c.category) diagnostic["validation_category"] = *c.category;
    const APIError mapped =
        kiv_account_failure(diagnostics::KivAccountError(c.code, "internal text", "svc-req-9876", diagnostic));
    EXPECT_EQ(mapped.status_code(), c.status) << c.code;
    EXPECT_EQ(mapped.code(), c.code);
    // The internal text given to the error must not reach the user; the message is the fixed one
    // for the code.
    EXPECT_EQ(std::string(mapped.what()), c.message) << c.code;
    EXPECT_EQ(mapped.extra()["service_request_id"], "svc-req-9876");
    EXPECT_EQ(mapped.extra()["request_phase"], "quote");
    EXPECT_FALSE(mapped.extra().contains("prompt"));
    // Only rows that expect a category check it; the other rows say nothing about the key.
    if (c.written) {
      EXPECT_EQ(mapped.extra()["validation_category"], *c.written) << c.code;
    }
  }
  // A request id that names a credential is dropped, and a receipt is kept
  // only for the run the diagnostic names.
  diagnostics::KivAccountError error("managed_run_not_found", "x", "Bearer-abcdefgh", Json{{"managed_run_id", RUN}});
  // Receipt and diagnostic both name RUN here, so the receipt is kept although the request id is
  // dropped.
  error.set_incident(test::valid_incident_receipt(RUN));
  EXPECT_FALSE(kiv_account_failure(error).extra().contains("service_request_id"));
  EXPECT_EQ(kiv_account_failure(error).extra()["incident"], test::valid_incident_receipt(RUN));
  diagnostics::KivAccountError other("managed_run_not_found", "x", std::nullopt, Json{{"managed_run_id", OTHER_RUN}});
  // The same receipt on an error about another run, which must lose it.
  other.set_incident(test::valid_incident_receipt(RUN));
  EXPECT_FALSE(kiv_account_failure(other).extra().contains("incident"));
}

// The normal profile: the account service on TLS under its real name, the
// refresh token in the test's keyring.
class ManagedReviewService : public ::testing::Test {
 protected:
  // The refresh token is stored before the service starts, so the account client finds it whenever
  // it first looks. The service then gets the fake's endpoints and that same store, and the
  // history route answers with whatever page the test has set.
  ManagedReviewService() {
    secrets->set(account::KIV_ACCOUNT_REFRESH_SECRET, fake.sign_in().second);
    app = std::make_unique<test::AppOnLoopback>("managed-review", [this](AppOptions& options) {
      options.endpoints = fake.endpoints();
      options.account_secret_store = secrets;
    });
    fake.handle("/v1/managed/runs/history",
                [this](const std::string&, const httplib::Request& q, httplib::Response& r) {
                  std::function<Json(const std::string&)> maker;
                  {
                    // The fake calls this on a server thread while the test may be swapping the
                    // page. The function is copied under the lock and called after it is released,
                    // so a page maker does not run while the lock is held.
                    std::lock_guard guard(lock);
                    maker = page;
                  }
                  Json body = maker(q.get_param_value("cursor"));
                  // Returns the caller's request id unless the page brings its own. One case sets
                  // a foreign id on purpose to see the mismatch refused.
                  if (!body.contains("request_id")) body["request_id"] = q.get_param_value("request_id");
                  r.set_content(core::to_compact_json(body), "application/json");
                });
  }

  // Replaces the history page from the next read on. The function receives the cursor that was
  // asked for, or an empty string when there was none.
  void answer_pages(std::function<Json(const std::string& cursor)> maker) {
    std::lock_guard guard(lock);
    page = std::move(maker);
  }
  int port() const { return app->port; }

  // The order of these members matters: the authority works in the certificate folder and the fake
  // is built from the authority. The service is declared after them, so it is shut down before the
  // fake it talks to.
  test::TempDir certificates{"managed-review-ca"};
  test::TestAuthority authority{certificates.path()};
  test::FakeAccountService fake{authority};
  // Shared with the service's options, so the token the fixture stores is the one the account
  // client reads.
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<test::AppOnLoopback> app;
  std::mutex lock;
  // An empty but valid last page, enough for tests that only need a history read to succeed.
  std::function<Json(const std::string&)> page = [](const std::string&) {
    return Json{{"schema_version", 1}, {"runs", Json::array()}, {"next_cursor", nullptr}};
  };
};

TEST_F(ManagedReviewService, HistoryPagesAreReadWithTheBearerAndCheckedBeforeTheyAreShown) {
  // Makes runs with distinct, well-formed ids: number 10 becomes
  // 0000000a-0000-4000-8000-00000000000a. With duplicate set, one more run is added that repeats
  // the first one's id, so runs(3, true) has four entries.
  const auto runs = [](int count, bool duplicate = false) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      // An id has 36 characters and a terminator, which fits in 40.
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
      // The first run has a visibility choice and the others have null, so every accepted page
      // with more than one run covers both forms.
      list.push_back(run_summary(id, i == 0 ? Json{{"hidden", false}} : Json(nullptr)));
    }
    if (duplicate) list.push_back(run_summary(core::ascii_upper(list[0]["run_id"].get<std::string>())));
    return list;
  };
  struct Case {
    std::string query;
    Json page;  // null: none is asked for
    int status;
  };
  // Used as a next cursor that differs from the requested one in letter case alone. Such a page
  // would lead back to itself and is refused.
  const std::string upper_run = core::ascii_upper(RUN);
  // A page may hold 50 runs, and 51 make it invalid as a whole instead of being cut short. A null
  // next cursor marks the last page, but leaving the key out is an error. Bad pages answer 503
  // because the service is at fault; bad queries, including a repeated cursor or an unknown name,
  // answer 422.
  const std::vector<Case> cases = {
      {"", Json{{"schema_version", 1}, {"runs", runs(2)}, {"next_cursor", RUN}}, 200},
      {"?cursor=" + std::string(RUN), Json{{"schema_version", 1}, {"runs", runs(50)}, {"next_cursor", nullptr}}, 200},
      {"", Json{{"schema_version", 1}, {"runs", runs(51)}, {"next_cursor", nullptr}}, 503},
      {"", Json{{"schema_version", 1}, {"runs", runs(3, true)}, {"next_cursor", nullptr}}, 503},
      {"?cursor=" + std::string(RUN), Json{{"schema_version", 1}, {"runs", runs(1)}, {"next_cursor", upper_run}}, 503},
      {"", Json{{"schema_version", 1}, {"runs", runs(1)}}, 503},
      {"", Json{{"schema_version", 1}, {"runs", runs(1)}, {"next_cursor", "next"}}, 503},
      {"", Json{{"schema_version", 2}, {"runs", runs(1)}, {"next_cursor", nullptr}}, 503},
      {"", Json{{"schema_version", 1}, {"request_id", "kiv-native-other"}, {"runs", runs(1)}, {"next_cursor", nullptr}},
       503},
      {"?cursor=abc", Json(), 422},
      {"?cursor=" + std::string(RUN) + "&cursor=" + RUN, Json(), 422},
      {"?page=2", Json(), 422},
  };
  for (const auto& c : cases) {
    // The function keeps a reference to the current row, which is fine because cases lives until
    // the test ends.
    answer_pages([&c](const std::string&) { return c.page; });
    // Counted before the request, so a refused query can be shown to have caused no read at the
    // service.
    const std::size_t asked = fake.count("/v1/managed/runs/history");
    const Answer answer = send(port(), "GET", "/api/kiv-account/managed/runs/history" + c.query);
    // The page is cut to 100 characters so that a list of 51 runs does not flood the failure
    // message.
    EXPECT_EQ(answer.status, c.status) << c.query << " " << c.page.dump().substr(0, 100);
    if (c.status == 200) {
      EXPECT_EQ(answer.cache_control, "no-store");
      // Runs are compared whole, so an accepted page has to come through with its entries and
      // their order unchanged.
      EXPECT_EQ(answer.body["runs"], c.page["runs"]);
    } else if (c.status == 503) {
      EXPECT_EQ(answer.body["code"], "account_service_invalid");
      EXPECT_EQ(answer.body["detail"], "Kiv account services could not complete the request.");
    } else {
      EXPECT_EQ(answer.body, invalid_recovery());
      // A bad query is turned down locally: the count has not moved.
      EXPECT_EQ(fake.count("/v1/managed/runs/history"), asked);
    }
  }
  // One refresh made the access token; every read carried it, unstored.
  EXPECT_EQ(fake.refreshes(), 1);
  // The fake's log also holds requests to other paths, so those are skipped before the headers are
  // checked.
  for (const auto& seen : fake.requests()) {
    if (seen.path != "/v1/managed/runs/history") continue;
    bool bearer = false;
    bool no_store = false;
    // The flags gather over all headers of one request, because the two headers may come in either
    // order.
    for (const auto& [name, value] : seen.headers) {
      bearer = bearer || (name == "Authorization" && value.starts_with("Bearer eyJ"));
      no_store = no_store || (name == "Cache-Control" && value == "no-store");
    }
    EXPECT_TRUE(bearer && no_store);
    EXPECT_NE(seen.target.find("schema_version=1"), std::string::npos);
  }
  // "history" stays the review route's; a run id reaches the run read, which
  // asks the service for that run.
  const std::size_t reads = fake.count("/v1/managed/runs/read");
  // The answer itself does not matter here, only that the request was routed to the run read and
  // not to history.
  send(port(), "GET", std::string("/api/kiv-account/managed/runs/") + RUN);
  EXPECT_EQ(fake.count("/v1/managed/runs/read"), reads + 1);
  // The read just made is the last entry in the log, and its target must carry the run's id.
  EXPECT_NE(fake.requests().back().target.find(RUN), std::string::npos);
}

TEST_F(ManagedReviewService, AnExpiredAccessTokenCostsOneRefreshAndAFailureAnswersThroughTheMapping) {
  // The first read has to fetch an access token, which is refresh number one.
  EXPECT_EQ(send(port(), "GET", "/api/kiv-account/managed/runs/history").status, 200);
  // The service still holds a token that the fake no longer accepts. The next read must succeed
  // all the same, so the renewal stays hidden from the caller.
  fake.expire_access_tokens();
  EXPECT_EQ(send(port(), "GET", "/api/kiv-account/managed/runs/history").status, 200);
  // One for the first token and one for its replacement; a third would mean that a renewal was
  // repeated.
  EXPECT_EQ(fake.refreshes(), 2);
  // Scripts a failure that mixes known fields with a free text note, to see which of them get
  // through.
  fake.script("/v1/managed/runs/history",
              test::ScriptedReply{.status = 404,
                                  .body = R"({"error":"managed_run_not_found","request_id":"svc-req-12345",)"
                                          R"("diagnostic":{"upstream_http_status":404,"note":"free text"}})"});
  const Answer missing = send(port(), "GET", "/api/kiv-account/managed/runs/history");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["code"], "managed_run_not_found");
  // The text is the service's own wording for this code, as the scripted reply contains no message
  // at all.
  EXPECT_EQ(missing.body["detail"], "The saved Kiv Balance request was not found for the connected account.");
  EXPECT_EQ(missing.body["service_request_id"], "svc-req-12345");
  // A diagnostic field that is not a known fact is dropped, not passed on.
  EXPECT_FALSE(missing.body.contains("note"));
}

TEST_F(ManagedReviewService, VisibilityRequestsAreExactAndTheReplyMustNameTheRun) {
  // The handler reads these two on the fake's thread and the test changes them between requests,
  // so both sides take reply_lock.
  std::string reply_run = RUN;
  Json reply_visibility = Json{{"hidden", true}};
  std::mutex reply_lock;
  fake.handle("/v1/managed/runs/review-visibility",
              [&](const std::string&, const httplib::Request& q, httplib::Response& r) {
                const Json sent = core::parse_json(q.body);
                std::lock_guard guard(reply_lock);
                Json body = run_summary(reply_run, reply_visibility);
                // The request id is always echoed correctly, so when a reply is rejected later,
                // the cause must be its run or its visibility.
                body["request_id"] = sent["request_id"];
                r.set_content(core::to_compact_json(body), "application/json");
              });
  // Takes hidden as JSON and not as bool, so that a wrong type such as the text "true" can be sent
  // as well.
  const auto body = [](Json hidden, const std::string& request_id = "req-12345") {
    return Json{{"hidden", std::move(hidden)}, {"run_id", RUN}, {"request_id", request_id}};
  };
  const std::string path = "/api/kiv-account/managed/runs/review-visibility";
  const Answer hidden = send(port(), "POST", path, body(true));
  EXPECT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.cache_control, "no-store");
  EXPECT_EQ(hidden.body["review_visibility"], (Json{{"hidden", true}}));
  // Eight characters are just enough for a request id; the seven of "req-123" are refused below.
  EXPECT_EQ(send(port(), "POST", path, body(true, "req-1234")).status, 200);
  Json extra = body(true);
  extra["note"] = 1;
  // Each body breaks one rule: hidden as text, a request id too short, an additional key, a
  // missing request id, and a run id that is not a UUID.
  for (const Json& refused : {body("true"), body(true, "req-123"), extra, Json{{"hidden", true}, {"run_id", RUN}},
                              Json{{"hidden", true}, {"run_id", "run-1"}, {"request_id", "req-12345"}}}) {
    const Answer answer = send(port(), "POST", path, refused);
    EXPECT_EQ(answer.status, 422) << refused.dump();
    EXPECT_EQ(answer.body, invalid_recovery());
  }
  {
    std::lock_guard guard(reply_lock);
    // From here on the reply is well formed but speaks of another run, so it cannot confirm the
    // change that was asked for.
    reply_run = OTHER_RUN;
  }
  EXPECT_EQ(send(port(), "POST", path, body(false)).body["code"], "account_service_invalid");
  {
    std::lock_guard guard(reply_lock);
    reply_run = RUN;
    // Null is allowed in a history entry, but not as the answer to a change, since it would not
    // tell what was stored.
    reply_visibility = nullptr;
  }
  EXPECT_EQ(send(port(), "POST", path, body(false)).body["code"], "account_service_invalid");
}

// Goes through the states in order: reporting off, consent given and a token obtained, malformed
// reports, one confirmed incident, and one whose receipt names the wrong run. Each stage leans on
// the one before, in particular on the incident count staying at zero until the first valid
// report.
TEST_F(ManagedReviewService, IncidentsLeaveOnlyWithReportingOnAndShowOnlyAValidReceipt) {
  const std::string path = std::string("/api/kiv-account/managed/runs/") + RUN + "/incident";
  // local_http_status is a boolean on purpose. It does not make the report invalid, but it must be
  // gone from what is sent on.
  const Json report{
      {"diagnostic",
       Json{{"local_request_id", "local-req-1"}, {"local_http_status", true}, {"upstream_http_status", 502}}},
      {"request_id", "req-12345"},
      {"idempotency_key", "idem-12345"}};
  std::vector<Json> sent;
  std::mutex sent_lock;
  // Chooses which run the receipt names. It is shared with the handler's thread and changed only
  // under sent_lock.
  bool valid = true;
  fake.handle("/v1/managed/runs/incident", [&](const std::string&, const httplib::Request& q, httplib::Response& r) {
    const Json body = core::parse_json(q.body);
    std::lock_guard guard(sent_lock);
    sent.push_back(body);
    // With valid off, the receipt is still well formed but belongs to a different run.
    Json receipt = test::valid_incident_receipt(valid ? RUN : OTHER_RUN);
    r.set_content(
        core::to_compact_json(Json{{"schema_version", 1}, {"request_id", body["request_id"]}, {"incident", receipt}}),
        "application/json");
  });
  // Reporting off: nothing leaves.
  const Answer off = send(port(), "POST", path, report);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body, (Json{{"detail", "Automatic error reporting is off"}}));
  // The refusal has to happen before the network is touched; an answer of 409 alone would not show
  // that.
  EXPECT_EQ(fake.count("/v1/managed/runs/incident"), 0u);

  // The user allows reports; once the client holds an access token the
  // reports' capability is asked with it.
  fake.handle(
      "/v1/diagnostics/capabilities", [](const std::string& account, const httplib::Request&, httplib::Response& r) {
        // Confirms the capability for the account that asks and for the current privacy revision.
        r.set_content(core::to_compact_json(Json{{"enabled", true},
                                                 {"account_id", account},
                                                 {"schema_version", 1},
                                                 {"privacy_revision", std::string(diagnostics::PRIVACY_REVISION)}}),
                      "application/json");
      });
  ASSERT_EQ(send(port(), "POST", "/api/diagnostics/decision",
                 Json{{"privacy_revision", std::string(diagnostics::PRIVACY_REVISION)}, {"enabled", true}})
                .status,
            200);
  ASSERT_EQ(send(port(), "POST", "/api/diagnostics/preference", Json{{"enabled", true}}).status, 200);
  // Any authenticated read will do here: it is made for the access token it leaves in the client.
  ASSERT_EQ(send(port(), "GET", "/api/kiv-account/managed/runs/history").status, 200);
  // A report by hand makes the runtime ask the capability, with the bearer,
  // and the report itself reaches the service with it. The failure happened
  // a moment ago: a consent is never given for one in the future.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The occurrence is stamped five seconds back, which keeps it in the past even if reading the
  // clock and sending the report fall close together.
  const Answer manual = send(port(), "POST", "/api/diagnostics/report/manual",
                             diagnostics::testing::raw_report(diagnostics::testing::occurrence(1),
                                                              diagnostics::testing::timestamp_at(now - 5)));
  ASSERT_EQ(manual.status, 200);
  EXPECT_NE(manual.body.value("status", ""), "unavailable") << manual.body.dump();
  // Tells whether at least one request to the path carried a bearer token. Other requests to it
  // without one do not count against it.
  const auto bearer_on = [&](const std::string& path) {
    for (const auto& seen : fake.requests()) {
      if (seen.path != path) continue;
      for (const auto& [name, value] : seen.headers)
        if (name == "Authorization" && value.starts_with("Bearer ")) return true;
    }
    return false;
  };
  EXPECT_TRUE(bearer_on("/v1/diagnostics/capabilities"));
  // The report may arrive after the manual request has been answered, so this polls 600 times at
  // 100 ms, a minute at most, and ends as soon as the report is seen.
  for (int waited = 0; waited < 600 && !bearer_on("/v1/diagnostics/reports"); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(bearer_on("/v1/diagnostics/reports"));
  // The incident checks below need reporting to be active, so there is no point in going on
  // without it.
  ASSERT_EQ(send(port(), "GET", "/api/diagnostics/preference").body["activated"], true);

  // Refused shapes send nothing.
  Json extra = report;
  extra["note"] = "x";
  Json short_id = report;
  short_id["request_id"] = "req-123";
  Json odd_fact = report;
  // A fact outside the accepted set, and one that would reveal a local path. The whole report is
  // refused, not merely stripped of it.
  odd_fact["diagnostic"]["path"] = "/home/user";
  for (const Json& refused : {extra, short_id, odd_fact}) {
    const Answer answer = send(port(), "POST", path, refused);
    EXPECT_EQ(answer.status, 422) << refused.dump();
    EXPECT_EQ(answer.body, (Json{{"detail", "Invalid local saving report"}}));
  }
  EXPECT_EQ(send(port(), "POST", "/api/kiv-account/managed/runs/run-1/incident", report).status, 422);
  // Reporting is on by now, so the count still being zero is due to the checks on the shape and
  // the run id.
  EXPECT_EQ(fake.count("/v1/managed/runs/incident"), 0u);

  const Answer received = send(port(), "POST", path, report);
  ASSERT_EQ(received.status, 200) << received.body;
  EXPECT_EQ(received.cache_control, "no-store");
  // The answer is rebuilt from the checked parts: the service's request_id is not passed on to the
  // caller.
  EXPECT_EQ(received.body, (Json{{"schema_version", 1}, {"incident", test::valid_incident_receipt(RUN)}}));
  {
    std::lock_guard guard(sent_lock);
    // Must hold before sent[0] is read. It also shows that the one valid report was sent once and
    // not repeated.
    ASSERT_EQ(sent.size(), 1u);
    const Json& diagnostic = sent[0]["diagnostic"];
    EXPECT_EQ(diagnostic["upstream_http_status"], 502);
    EXPECT_EQ(diagnostic["local_request_id"], "local-req-1");
    EXPECT_FALSE(diagnostic.contains("local_http_status"));  // true is no status
    // Neither code nor kind was in the report that was posted; the route adds them, and takes the
    // run id from the path.
    EXPECT_EQ(diagnostic["code"], "local_save_failed");
    EXPECT_EQ(sent[0]["kind"], "local_save");
    EXPECT_EQ(sent[0]["run_id"], RUN);
    valid = false;
  }
  // The same report again. The service answers it, but the receipt does not match, so the caller
  // must see a failure and no incident.
  const Answer unconfirmed = send(port(), "POST", path, report);
  EXPECT_EQ(unconfirmed.status, 503);
  EXPECT_EQ(unconfirmed.body["code"], "account_service_invalid");
  EXPECT_FALSE(unconfirmed.body.contains("incident"));
}

TEST_F(ManagedReviewService, DismissingFromTheQueueRetainsTheItemUnderTheAccount) {
  managed::ManagedDeliveryInbox& inbox = *app->app->state().managed_delivery_inbox;
  // Staged directly through the service's own inbox, as no delivery runs in this test. The single
  // entry names an image by a made-up hash that can be looked for afterwards.
  inbox.stage(Json{{"run_id", "run-1"},
                   {"workflow_id", "wf-1"},
                   {"node_id", "node-1"},
                   {"operation_id", "fal_flux_v1"},
                   {"account_id", "acct-1"},
                   {"settled_credits", "4"},
                   {"entries", Json::array({Json{{"result", Json{{"content_sha256", std::string(64, 'a')}}}}})}});
  const std::string path = "/api/kiv-account/managed/delivery-inbox/run-1/dismiss-queue";
  // Another account gets the same general text whether or not an item exists under that run, at
  // least as far as this answer tells.
  const Answer other = send(port(), "POST", path, Json{{"account_id", "acct-2"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["code"], "managed_delivery_inbox_unavailable");
  EXPECT_EQ(other.body["detail"], "The managed delivery item is unavailable");
  // A missing account is reported as a bad field, separately from an account that does not own the
  // item.
  EXPECT_EQ(send(port(), "POST", path, Json::object()).body["detail"], "account_id is invalid");
  const Answer dismissed = send(port(), "POST", path, Json{{"account_id", "acct-1"}});
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body["item"]["queue_dismissed"], true);
  // The item has left the account's list, yet the next check finds its image hash still protected.
  // Dismissing hides a delivery and does not give up its files.
  EXPECT_TRUE(inbox.for_account("acct-1").empty());
  EXPECT_EQ(inbox.protected_image_hashes(), (std::set<std::string>{std::string(64, 'a')}));
}

// The review profile: the local review service speaks plain HTTP on
// loopback and takes the placeholder session.
TEST(ManagedReviewProfile, HistoryAndVisibilityReachTheLocalReviewServiceWithThePlaceholderSession) {
  httplib::Server review;
  std::vector<std::string> bearers;
  std::mutex seen_lock;
  // Notes the authorization header of every request, under a lock because the handlers run on the
  // server's threads.
  const auto remember = [&](const httplib::Request& q) {
    std::lock_guard guard(seen_lock);
    bearers.push_back(q.get_header_value("Authorization"));
  };
  review.Get("/v1/managed/runs/history", [&](const httplib::Request& q, httplib::Response& r) {
    remember(q);
    // The request id is echoed because a history page with a different one would be rejected, in
    // this profile as in the normal one.
    r.set_content(core::to_compact_json(Json{{"schema_version", 1},
                                             {"request_id", q.get_param_value("request_id")},
                                             {"runs", Json::array({run_summary(RUN)})},
                                             {"next_cursor", nullptr}}),
                  "application/json");
  });
  review.Post("/v1/managed/runs/review-visibility", [&](const httplib::Request& q, httplib::Response& r) {
    remember(q);
    Json body = run_summary(RUN, Json{{"hidden", false}});
    body["request_id"] = core::parse_json(q.body)["request_id"];
    r.set_content(core::to_compact_json(body), "application/json");
  });
  // The system picks a free port. It has to be known before the service starts, since the review
  // origin in its environment contains it.
  const int review_port = review.bind_to_any_port("127.0.0.1");
  // Listening blocks, so it gets a thread of its own. The loop after it waits until the server is
  // running, so the first request cannot come too early.
  std::thread serving([&] { review.listen_after_bind(); });
  while (!review.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    // Lives in its own block so that the service is gone before the review server is stopped.
    test::AppOnLoopback app("managed-review-profile", [&](AppOptions& options) {
      // The whole environment is passed in as a map, so the profile is chosen by these entries and
      // the process's own variables stay untouched.
      options.environment =
          storage::EnvironmentMap{{"KIV_MANAGED_REVIEW", "1"},
                                  {"KIV_MANAGED_REVIEW_ORIGIN", "http://127.0.0.1:" + std::to_string(review_port)},
                                  {"KIV_MANAGED_REVIEW_CONNECTED", "1"}};
    });
    // Checked first, because otherwise the requests below would be testing the wrong profile.
    ASSERT_TRUE(app.app->state().review_mode);
    const Answer history = send(app.port, "GET", "/api/kiv-account/managed/runs/history");
    EXPECT_EQ(history.status, 200) << history.body;
    EXPECT_EQ(history.body["runs"][0]["run_id"], RUN);
    const Answer shown = send(app.port, "POST", "/api/kiv-account/managed/runs/review-visibility",
                              Json{{"hidden", false}, {"run_id", RUN}, {"request_id", "req-12345"}});
    EXPECT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.body["review_visibility"]["hidden"], false);
  }
  // Stopping makes the listen call return, which lets the join finish. After that no handler is
  // running, so bearers can be read without its lock.
  review.stop();
  serving.join();
  const std::string placeholder = "Bearer " + std::string(REVIEW_PLACEHOLDER_ACCESS_TOKEN);
  // Exactly two entries, one for each request above: neither was repeated, and both carried the
  // placeholder.
  EXPECT_EQ(bearers, (std::vector<std::string>{placeholder, placeholder}));
}

}  // namespace
}  // namespace tessary::server
