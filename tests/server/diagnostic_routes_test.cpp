// The optional error-report routes on the real service, over HTTP, on a
// fresh isolated profile with a scripted account client; the outbox is read
// through SQLite itself.

#include "server/routes/diagnostic_routes.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "diagnostics/report_consent.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/app_on_loopback.hpp"
#include "support/http_test_support.hpp"
#include "support/json_http.hpp"
#include "support/optional_reports_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using diagnostics::testing::FakeAccount;
using diagnostics::testing::query;
using diagnostics::testing::scalar;

// The decision route takes a choice under either of these revisions; a made-up one such as
// 2026-01-01-v0 is answered with 422.
const std::string kRevision1(diagnostics::PRIVACY_REVISION);
const std::string kRevision2(diagnostics::NOTICE_REVISION_V2);

// What one request returned. The body is parsed JSON, or a JSON string with the raw text when the
// answer was not JSON, so a comparison with an expected object then fails visibly instead of
// throwing.
struct DiagnosticAnswer {
  int status = 0;
  Json body;
  std::string cache_control;
};

// The service with the optional reports on a loopback port; `prepare` may
// shape the profile before start-up.
class DiagnosticService {
 public:
  // The hook runs after the data directory exists and before create_app, so whatever it plants
  // there is found when the service opens its files. The worker is handed to the job queue, which
  // lets a test decide how jobs end.
  explicit DiagnosticService(const std::function<void(const fs::path& data)>& prepare = {},
                             jobs::JobWorker worker = {}) {
    fs::create_directories(data);
    if (prepare) prepare(data);
    AppOptions options;
    options.worker = std::move(worker);
    options.data_root = data;
    options.diagnostics_scope = "development";
    options.resource_root = fs::path(tessary::test::source_root());
    options.environment = storage::EnvironmentMap{};
    // The pointer is shared with the running service. A test that later calls sign_in or answer on
    // account changes what the service sees without restarting it.
    options.diagnostics_account = account;
    app = create_app(std::move(options));
    // Routes that fail unexpectedly, outside and inside the diagnostics family.
    app->application().router().get("/api/test/fail",
                                    [](HttpRequest&) -> HttpResponse { throw RuntimeError("something broke"); });
    // Throws the same error as the route above, but under the diagnostics path, so the two differ
    // only in where the failure happens.
    app->application().router().get("/api/diagnostics/test-fail",
                                    [](HttpRequest&) -> HttpResponse { throw RuntimeError("something broke"); });
    // Both extra routes are registered before start-up and before the socket opens. Binding to
    // port 0 lets the system pick a free port, which send() then uses, so services in parallel
    // tests do not collide.
    app->startup();
    server = std::make_unique<HttpServer>(app->handler());
    port = server->bind(0);
    server->start();
  }
  ~DiagnosticService() { test::stop_service(*server, app); }

  // Opens a new client for each call. Any method other than GET is sent as a POST with a JSON
  // content type, and the body is ignored for GET.
  DiagnosticAnswer send(const std::string& method, const std::string& path, const std::string& body = "",
                        const httplib::Headers& headers = {}) {
    auto client = test::loopback_client(port);
    const test::HttpAnswer raw = test::answer_of(
        method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json"));
    DiagnosticAnswer answer{raw.status, Json(), raw.header("Cache-Control")};
    try {
      answer.body = core::parse_json(raw.body);
    } catch (const std::exception&) {
      answer.body = raw.body;
    }
    return answer;
  }

  // The tests query this file directly to see what was stored, independently of what the routes
  // report.
  fs::path database() const { return data / ".optional-diagnostics" / "outbox.sqlite"; }

  // The order of these members matters. data is initialized from dir, so dir must come first, and
  // destruction runs in reverse, so the server and the app are gone before the temporary directory
  // is removed.
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::unique_ptr<TessaryApp> app;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// enabled is a Json value and not a bool, so that tests can also build wrong forms, such as the
// string "true".
Json decision(const std::string& revision, const Json& enabled) {
  return Json{{"privacy_revision", revision}, {"enabled", enabled}};
}

std::string text(const Json& value) { return core::to_compact_json(value); }

// A report body of exactly `size` bytes: a valid report padded with a member
// the sanitizer drops.
std::string report_of_size(std::size_t size) {
  Json raw = diagnostics::testing::raw_report(diagnostics::testing::occurrence(1), "2027-01-15T08:00:00.000Z");
  raw["pad"] = "";
  // Measured with the empty pad member already in place, so its key, quotes and comma are counted
  // and each added x is exactly one more byte. For a size of 12288 and a base of 900, for example,
  // the pad gets 11388 characters. The size must not be smaller than the base, since the
  // subtraction is unsigned.
  const std::size_t base = text(raw).size();
  raw["pad"] = std::string(size - base, 'x');
  return text(raw);
}

TEST(DiagnosticRoutes, AFreshProfileRecordsDecisionsUnderEitherRevision) {
  DiagnosticService service;
  const DiagnosticAnswer fresh = service.send("GET", "/api/diagnostics/preference");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.cache_control, "no-store");
  EXPECT_EQ(fresh.body, diagnostics::testing::fresh_public_state());

  struct Step {
    std::string revision;
    bool enabled;
  };
  // The steps switch the revision and the choice separately: on under the first, off under the
  // second, then on again under the second. The last step must leave reporting enabled, because
  // the checks after the loop depend on it.
  for (const Step& step : {Step{kRevision1, true}, Step{kRevision2, false}, Step{kRevision2, true}}) {
    const DiagnosticAnswer answer =
        service.send("POST", "/api/diagnostics/decision", text(decision(step.revision, step.enabled)));
    ASSERT_EQ(answer.status, 200) << step.revision;
    EXPECT_EQ(answer.cache_control, "no-store");
    EXPECT_EQ(answer.body["decision"], step.enabled ? "enabled" : "disabled");
    EXPECT_EQ(answer.body["privacy_revision"], step.revision);
    EXPECT_EQ(answer.body["notice_required"], false);
    // "enabled" is the user's choice; no capability came for this account, so
    // nothing is activated yet.
    EXPECT_EQ(answer.body["enabled"], step.enabled);
    EXPECT_EQ(answer.body["activated"], false);
    EXPECT_EQ(answer.body["service_available"], false);
    const auto rows =
        query(service.database(), "SELECT privacy_revision, enabled, recorded_at FROM local_notice_decision");
    // There is still one row after the second and third decisions, so a new decision replaces the
    // previous one instead of adding to a history.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], step.revision);
    EXPECT_EQ(*rows[0][1], step.enabled ? "1" : "0");
    EXPECT_TRUE(diagnostics::is_report_timestamp(*rows[0][2])) << *rows[0][2];
    // The choice is kept in two places, the outbox database and the profile's config file, and
    // both must agree after each decision.
    const Json config = core::parse_json(test::slurp(service.data / "config.json"));
    EXPECT_EQ(config["automatic_error_reports"], step.enabled);
  }
  // The choice holds across the state route, signed in or not.
  EXPECT_EQ(service.send("GET", "/api/diagnostics/preference").body["decision"], "enabled");
  // Signing out changes signed_in but leaves the choice alone: enabled stays true, since it
  // belongs to the profile and not to the account.
  service.account->sign_in(std::nullopt);
  const DiagnosticAnswer signed_out = service.send("GET", "/api/diagnostics/preference");
  EXPECT_EQ(signed_out.body["enabled"], true);
  EXPECT_EQ(signed_out.body["signed_in"], false);
  EXPECT_EQ(signed_out.body["activated"], false);
  // Turning the setting off withdraws it.
  const DiagnosticAnswer off = service.send("POST", "/api/diagnostics/preference", text(Json{{"enabled", false}}));
  // The preference route takes no revision, yet it changes the same decision that the decision
  // route records.
  EXPECT_EQ(off.body["enabled"], false);
  EXPECT_EQ(off.body["decision"], "disabled");
}

TEST(DiagnosticRoutes, WrongFormsAnswer422WithTheirDetail) {
  DiagnosticService service;
  struct Case {
    std::string name;
    std::string method, path, body;
    httplib::Headers headers;
    int status;
    // Comparing the entire body also catches extra members, for example a message that repeats
    // what the client sent.
    Json expected;  // the whole body
  };
  const std::string sha(diagnostics::ALERT_NOTICE_DIGEST);
  const std::string alert(diagnostics::ALERT_NOTICE_REVISION);
  // The third group begins with 6, the position that holds a UUID's version. The upper-case id
  // that the table expects to be accepted has a 4 there.
  const std::string version_6 = "6f1c2d3e-4b5a-6c6d-8e7f-0a1b2c3d4e5f";
  const std::string report =
      text(diagnostics::testing::raw_report(diagnostics::testing::occurrence(3), "2027-01-15T08:00:00.000Z"));
  const Json bad_decision{{"detail", "Invalid diagnostic notice decision"}};
  const Json bad_preference{{"detail", "Invalid diagnostic preference"}};
  const Json bad_alert{{"detail", "Invalid diagnostic alert notice"}};
  const Json bad_report{{"detail", "Invalid diagnostic report"}};
  const Json bad_identity{{"detail", "Invalid diagnostic identity"}};
  // No case turns reporting on, and the valid report and lookup answer with status off. The
  // altered digest keeps 63 characters and swaps the last for 0, or for 1 if it already was 0, so
  // it differs whatever the real digest is. The unknown notice header is refused on the manual
  // route and has no effect on the automatic one.
  const std::vector<Case> cases = {
      {"enabled as text",
       "POST",
       "/api/diagnostics/decision",
       text(decision(kRevision1, "true")),
       {},
       422,
       bad_decision},
      {"an extra member",
       "POST",
       "/api/diagnostics/decision",
       text(Json{{"privacy_revision", kRevision1}, {"enabled", true}, {"extra", 1}}),
       {},
       422,
       bad_decision},
      {"an unknown revision",
       "POST",
       "/api/diagnostics/decision",
       text(decision("2026-01-01-v0", true)),
       {},
       422,
       bad_decision},
      {"a missing member", "POST", "/api/diagnostics/decision", text(Json{{"enabled", true}}), {}, 422, bad_decision},
      {"preference as a number",
       "POST",
       "/api/diagnostics/preference",
       text(Json{{"enabled", 1}}),
       {},
       422,
       bad_preference},
      {"preference without a member", "POST", "/api/diagnostics/preference", "{}", {}, 422, bad_preference},
      {"alert notice digest off by one",
       "POST",
       "/api/diagnostics/alert-notice",
       text(Json{{"notice_revision", alert}, {"notice_sha256", sha.substr(0, 63) + (sha.back() == '0' ? "1" : "0")}}),
       {},
       422,
       bad_alert},
      {"alert notice with an extra member",
       "POST",
       "/api/diagnostics/alert-notice",
       text(Json{{"notice_revision", alert}, {"notice_sha256", sha}, {"x", 1}}),
       {},
       422,
       bad_alert},
      {"identity with version digit 6", "GET", "/api/diagnostics/reports/" + version_6, "", {}, 422, bad_identity},
      {"identity that is no UUID", "GET", "/api/diagnostics/reports/report-1", "", {}, 422, bad_identity},
      {"report that is not JSON", "POST", "/api/diagnostics/report", "{not json", {}, 422, bad_report},
      {"report that is a list", "POST", "/api/diagnostics/report", "[1]", {}, 422, bad_report},
      {"report that is not UTF-8", "POST", "/api/diagnostics/report", "{\"a\":\"\xff\"}", {}, 422, bad_report},
      {"manual report under an unknown notice",
       "POST",
       "/api/diagnostics/report/manual",
       report,
       {{"X-Kiv-Diagnostics-Notice-Revision", "2026-01-01-v0"}},
       422,
       Json{{"detail", "Unknown diagnostic notice"}}},
      {"automatic report ignores the header",
       "POST",
       "/api/diagnostics/report",
       report,
       {{"X-Kiv-Diagnostics-Notice-Revision", "2026-01-01-v0"}},
       200,
       Json{{"schema_version", 1}, {"status", "off"}}},
      {"an upper-case identity is looked up as given",
       "GET",
       "/api/diagnostics/reports/6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F",
       "",
       {},
       200,
       Json{{"schema_version", 1}, {"status", "off"}}},
      {"a valid alert notice",
       "POST",
       "/api/diagnostics/alert-notice",
       text(Json{{"notice_revision", alert}, {"notice_sha256", sha}}),
       {},
       200,
       Json{{"schema_version", 1},
            {"notice_revision", alert},
            {"notice_sha256", sha},
            {"cohort", "new"},
            {"required", false}}},
  };
  for (const auto& c : cases) {
    const DiagnosticAnswer answer = service.send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.expected) << c.name;
  }
  // A body that is not an object goes to the request validation.
  const DiagnosticAnswer list = service.send("POST", "/api/diagnostics/preference", "[]");
  // An empty object gets the preference route's own message, while a list is stopped earlier with
  // the general one. The report route differs: it answers a list with its own detail.
  EXPECT_EQ(list.status, 422);
  EXPECT_EQ(list.body["detail"], "Request data is invalid");
  // A report by hand from nobody signed in.
  service.account->sign_in(std::nullopt);
  // The same well-formed report as in the table. Without an account the outcome is given as a
  // status in the body, not as an error detail.
  const DiagnosticAnswer nobody = service.send("POST", "/api/diagnostics/report/manual", report);
  EXPECT_EQ(nobody.body, (Json{{"schema_version", 1}, {"status", "unavailable"}}));
}

TEST(DiagnosticRoutes, ReportBodiesAreCappedAsTheyArrive) {
  DiagnosticService service;
  // The two bodies are one byte apart, 12288 and 12289, and both are valid reports, so only their
  // size can explain the different answers.
  const std::string at_cap = report_of_size(MAX_DIAGNOSTIC_REPORT_BODY_BYTES);
  const std::string over_cap = report_of_size(MAX_DIAGNOSTIC_REPORT_BODY_BYTES + 1);
  // Pins the limit as a number, so a changed constant is noticed here, and also proves that the
  // padding helper hits its target.
  ASSERT_EQ(at_cap.size(), 12'288u);
  const Json too_large{{"detail", "Diagnostic report is too large"}};
  for (const std::string path : {"/api/diagnostics/report", "/api/diagnostics/report/manual"}) {
    const DiagnosticAnswer read = service.send("POST", path, at_cap);
    EXPECT_EQ(read.status, 200) << path;
    EXPECT_EQ(read.body["schema_version"], 1) << path;
    const DiagnosticAnswer refused = service.send("POST", path, over_cap);
    EXPECT_EQ(refused.status, 413) << path;
    EXPECT_EQ(refused.body, too_large) << path;
  }
  // Chunked bodies: the same cap, whatever the framing.
  const auto chunked = [&](const std::string& body) {
    // The request is written by hand to control its framing. It has no Content-Length, so the
    // server cannot refuse it from a header and has to count the bytes as they come in.
    std::string request =
        "POST /api/diagnostics/report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // 12288 bytes make twelve pieces of 1000 and one of 288. HTTP gives chunk sizes in
    // hexadecimal, so these are announced as 3e8 and 120. For the larger body only the last piece
    // changes, to 289 bytes or 121.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::string piece = body.substr(at, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      request += std::string(size) + "\r\n" + piece + "\r\n";
    }
    // A chunk of size zero marks the end of the body; without it the server would go on waiting
    // for more data.
    request += "0\r\n\r\n";
    return test::RawResponse::parse(test::raw_exchange(service.port, request));
  };
  EXPECT_EQ(chunked(at_cap).status, 200);
  const auto refused = chunked(over_cap);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(core::parse_json(refused.body), too_large);
}

TEST(DiagnosticRoutes, AnOutboxOnASymbolicLinkLeavesTheRoutesUnavailable) {
  // Declared before the service, so the link's target directory outlives it. The directory starts
  // empty and the link points to a file that does not exist in it, so a database opened through
  // the link would show up here as a new file.
  test::TempDir elsewhere;
  DiagnosticService service([&](const fs::path& data) {
    fs::create_directories(data / ".optional-diagnostics");
    fs::create_symlink(elsewhere.path() / "outbox.sqlite", data / ".optional-diagnostics" / "outbox.sqlite");
  });
  // Start-up still succeeds. The diagnostics object is simply absent, and the routes stay
  // registered and answer 503 instead of 404.
  EXPECT_EQ(service.app->state().automatic_diagnostics, nullptr);
  const Json unavailable{{"detail", "Optional diagnostic storage is unavailable"}};
  const std::string report =
      text(diagnostics::testing::raw_report(diagnostics::testing::occurrence(1), "2027-01-15T08:00:00.000Z"));
  struct Case {
    std::string method, path, body;
    int status;
    Json expected;
  };
  // The decision route has its own 503 text, which tells the user that reporting stays off, while
  // the other routes share the general one. The last two rows show that a malformed body gets 422
  // even when there is no storage.
  const std::vector<Case> cases = {
      {"GET", "/api/diagnostics/preference", "", 503, unavailable},
      {"POST", "/api/diagnostics/preference", text(Json{{"enabled", true}}), 503, unavailable},
      {"GET", "/api/diagnostics/alert-notice", "", 503, unavailable},
      {"POST", "/api/diagnostics/report", report, 503, unavailable},
      {"POST", "/api/diagnostics/report/manual", report, 503, unavailable},
      {"GET", "/api/diagnostics/reports/" + diagnostics::testing::occurrence(1), "", 503, unavailable},
      {"POST", "/api/diagnostics/decision", text(decision(kRevision1, true)), 503,
       Json{{"detail", "Your reporting choice could not be saved. Reporting remains off."}}},
      // The form is checked first.
      {"POST", "/api/diagnostics/decision", text(decision(kRevision1, "yes")), 422,
       Json{{"detail", "Invalid diagnostic notice decision"}}},
      {"POST", "/api/diagnostics/report", "[]", 422, Json{{"detail", "Invalid diagnostic report"}}},
  };
  for (const auto& c : cases) {
    const DiagnosticAnswer answer = service.send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.expected) << c.method << " " << c.path;
  }
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Records an enabling decision and waits until the delivery thread, which the
// decision wakes, has the capability.
void activate(DiagnosticService& service) {
  // The grant has to be in place before the decision is posted, because the decision wakes the
  // thread that asks for the capability. In the opposite order the thread could ask too early and
  // find nothing.
  service.account->answer(diagnostics::testing::granted(diagnostics::testing::ACCOUNT));
  ASSERT_EQ(service.send("POST", "/api/diagnostics/decision", text(decision(kRevision1, true))).status, 200);
  bool activated = false;
  // Polls up to 500 times with pauses of 10 ms, so it gives up after about five seconds and
  // returns as soon as activation is seen.
  for (int i = 0; i < 500 && !activated; ++i) {
    activated = service.send("GET", "/api/diagnostics/preference").body["activated"] == true;
    if (!activated) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A fatal failure here only leaves this helper. Callers therefore wrap the call in
  // ASSERT_NO_FATAL_FAILURE, which ends the test itself.
  ASSERT_TRUE(activated);
}

TEST(DiagnosticRoutes, UnexpectedErrorsOutsideTheFamilyAreCaptured) {
  DiagnosticService service;
  ASSERT_NO_FATAL_FAILURE(activate(service));

  const DiagnosticAnswer failed = service.send("GET", "/api/test/fail");
  EXPECT_EQ(failed.status, 500);
  // The id in the error answer is what ties the failure the user saw to its row in the outbox, so
  // its absence ends the test before the lookups below.
  ASSERT_TRUE(failed.body.contains("diagnostic_occurrence_id")) << text(failed.body);
  const std::string id = failed.body["diagnostic_occurrence_id"];
  EXPECT_TRUE(diagnostics::is_occurrence_id(id));
  EXPECT_EQ(scalar(service.database(), "SELECT COUNT(*) FROM reports WHERE id = '" + id + "'"), "1");
  // The delivery thread runs alongside the test and may already have sent the report, so both
  // states are correct.
  const std::string status = service.send("GET", "/api/diagnostics/reports/" + id).body.value("status", "");
  EXPECT_TRUE(status == "queued" || status == "reported") << status;

  // The same exception inside the diagnostics family still gives a 500, but without an occurrence
  // id and without a second row. A failing report route therefore does not produce reports about
  // itself.
  const DiagnosticAnswer inside = service.send("GET", "/api/diagnostics/test-fail");
  EXPECT_EQ(inside.status, 500);
  EXPECT_FALSE(inside.body.contains("diagnostic_occurrence_id"));
  EXPECT_EQ(scalar(service.database(), "SELECT COUNT(*) FROM reports"), "1");
}

TEST(DiagnosticRoutes, FailedJobsReachTheOutboxThroughTheQueuesObserver) {
  // Each job run by this worker throws, so the one enqueued below is certain to fail. The empty
  // first argument leaves the profile unprepared.
  DiagnosticService service({}, [](const Json&, jobs::JobContext&) -> Json { throw RuntimeError("the job broke"); });
  ASSERT_NO_FATAL_FAILURE(activate(service));
  auto queue = service.app->state().jobs.load();
  const std::string job = queue->enqueue(Json{{"queue_lane", "general"}});
  queue->wait(job, 10.0);
  // The observer runs after the job's record is final; give it a moment.
  std::string reports;
  // The string starts empty, so the database is read at least once. The wait ends at the first
  // report or after about five seconds.
  for (int i = 0; i < 500 && reports != "1"; ++i) {
    reports = scalar(service.database(), "SELECT COUNT(*) FROM reports");
    if (reports != "1") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reports, "1");
  const std::string payload = scalar(service.database(), "SELECT payload FROM reports");
  // The row outlives delivery, but its payload is then reduced to an empty object. The contents
  // can be checked only if the delivery thread has not got there first, while the row count holds
  // either way.
  if (payload != "{}") {  // not delivered yet
    const Json report = core::parse_json(payload);
    EXPECT_EQ(report["phase"], "execution");
    // The report carries the queue's own job id, so it can be traced back to the job that failed.
    EXPECT_EQ(report["request_ids"]["local"], job);
  }
}

}  // namespace
}  // namespace tessary::server
