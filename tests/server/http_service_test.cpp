// The service's HTTP layer end to end: a real server on a free loopback port,
// our layers and router, spoken to over sockets. Cases are tables of raw
// request → status, body and headers, run by one runner.
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "server/api_error.hpp"
#include "server/internal/connection_front.hpp"
#include "server/local_api_security.hpp"
#include "server/request_body.hpp"
#include "server/routes/static_files.hpp"
#include "server/service_layers.hpp"
#include "support/http_test_support.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

using test::RawResponse;

// One journal entry as the tests read it back. The strings are owned copies because the journal
// interface hands over string views, which need not outlive the call. The duration argument is
// dropped, since a measured time gives a test nothing exact to compare.
struct JournalRecord {
  std::string request_id, route, method;
  std::int64_t status;
  std::string error_type;
};

// The layers write to this journal from the server's side while the test reads it from its own
// thread, so the mutex guards both directions. Readers work on a copy taken under the lock and
// hold no reference into records_.
class RecordingJournal final : public RequestJournal {
 public:
  void request(std::string_view request_id, std::string_view route, std::string_view method, std::int64_t status,
               double, std::string_view error_type) noexcept override {
    std::lock_guard guard(mutex_);
    // The override is noexcept, so an exception from these copies would end the process instead of
    // reaching the layer that called it.
    records_.push_back(
        {std::string(request_id), std::string(route), std::string(method), status, std::string(error_type)});
  }
  // Returning by value lets a caller loop over the result after the lock is released, even while
  // further requests are being recorded.
  std::vector<JournalRecord> records() const {
    std::lock_guard guard(mutex_);
    return records_;
  }
  // The search runs over the copy that records() returns. It must not take mutex_ itself, because
  // records() locks it and std::mutex cannot be locked twice by one thread. The first match in
  // order of arrival wins, and an unknown id gives an empty optional.
  std::optional<JournalRecord> find(std::string_view request_id) const {
    for (const auto& record : records()) {
      if (record.request_id == request_id) return record;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<JournalRecord> records_;
};

// Collects what the unexpected-error layer reports. Both vectors grow under one lock in the same
// call, so the same index in reports and with_error belongs to the same failure.
class RecordingReportHook final : public ErrorReportHook {
 public:
  bool capture(const core::Json& report, std::exception_ptr error) noexcept override {
    std::lock_guard guard(mutex_);
    reports.push_back(report);
    with_error.push_back(error != nullptr);
    return true;
  }
  std::mutex mutex_;
  std::vector<core::Json> reports;
  std::vector<bool> with_error;  // whether the failure itself came along
};

const std::string SECRET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";  // 43 characters

// A whole service with its web root, journal and report hook, built anew for a test. Members are
// destroyed in reverse order, so the service goes before the folder it serves and before the
// fixture's references to the hook and the journal. The session is also held by the holder that
// the layers share, so resetting this member alone would not end it.
struct Fixture {
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  std::shared_ptr<RecordingReportHook> hook = std::make_shared<RecordingReportHook>();
  test::TempDir web;
  std::unique_ptr<test::ServiceUnderTest> service;
  std::shared_ptr<LocalApiLaunchSession> session;

  // The order here is binding: the files exist before the static routes are set up, the routes and
  // layers are complete before the application moves into the service, and the session comes last
  // because its configuration needs the bound address.
  explicit Fixture(bool packaged, HttpServerOptions options = {}) {
    std::filesystem::create_directories(web.path() / "web" / "onboarding");
    test::spit(web.path() / "web" / "app.js", "console.log('kiv');\n");
    test::spit(web.path() / "web" / "onboarding" / "intro.MP4", "0123456789");
    // This file lies beside the served folder, not in it. The dot-dot paths and the symbolic link
    // made next both aim at it, so a served copy would show that a lookup had left the web root.
    test::spit(web.path() / "secret.txt", "outside the web root");
    std::filesystem::create_symlink(web.path() / "secret.txt", web.path() / "web" / "link.txt");
    // A packaged session needs its port before the server exists: bind a
    // throw-away server to learn a free one would race, so the session is
    // made after binding through a late-bound holder.
    auto application = std::make_unique<Application>();
    // The outer pointer is copied into the routes and layers while the inner one is still null.
    // Assigning the inner one at the end of the constructor is seen by all of those copies at
    // once, so no request may be sent before the constructor has returned.
    auto holder = std::make_shared<std::shared_ptr<LocalApiLaunchSession>>();
    build(*application, packaged, holder);
    service = std::make_unique<test::ServiceUnderTest>(std::move(application), std::move(options));
    // Packaged mode ties the session to one exact host and port, which is known only once the
    // service is bound. Development mode needs neither the address nor the secret.
    const auto config =
        packaged ? LocalApiSecurityConfig::packaged(service->host(), SECRET) : LocalApiSecurityConfig::development();
    session = std::make_shared<LocalApiLaunchSession>(config);
    *holder = session;
  }

  void build(Application& app, bool packaged, std::shared_ptr<std::shared_ptr<LocalApiLaunchSession>> holder);
};

// The session is consulted through a forwarding object so the fixture can
// make it once the port is known.
class ForwardingSession {
 public:
  explicit ForwardingSession(std::shared_ptr<std::shared_ptr<LocalApiLaunchSession>> holder)
      : holder_(std::move(holder)) {}
  // Looks through the holder on every call, so a session stored after the routes were built is
  // still found. The reference points into the holder and is valid as long as the holder lives.
  const std::shared_ptr<LocalApiLaunchSession>& get() const { return *holder_; }

 private:
  std::shared_ptr<std::shared_ptr<LocalApiLaunchSession>> holder_;
};

// Registers the routes that the case tables talk to, then wraps them in the layers. It runs while
// the session is still missing, so whatever needs the session captures the holder and reads it
// when a request comes.
void Fixture::build(Application& app, bool packaged, std::shared_ptr<std::shared_ptr<LocalApiLaunchSession>> holder) {
  Router& router = app.router();
  // Session routes go through the forwarding holder.
  auto forward = std::make_shared<ForwardingSession>(holder);
  Router session_router;
  router.get("/api/session/ready", [](HttpRequest&) { return json_response(200, R"({"status":"ready"})"); });
  // A new inner router is built for each request from the session of that moment, and it matches
  // the same request again. It keeps nothing between requests, so whether the secret was already
  // claimed has to be remembered outside it.
  router.add("GET", "/session/bootstrap", [forward](HttpRequest& r) {
    Router inner;
    register_session_routes(inner, forward->get());
    return inner.dispatch(r);
  });
  router.add("POST", "/api/session/bootstrap", [forward](HttpRequest& r) {
    Router inner;
    register_session_routes(inner, forward->get());
    return inner.dispatch(r);
  });
  router.post("/api/echo",
              [](HttpRequest& r) { return json_response(200, core::to_compact_json(json_object_body(r))); });
  // The handler does not touch its body. The tables use that to show that the content type is
  // checked where a route reads JSON: a multipart post is answered 200 here and 422 by the echo
  // route.
  router.post("/api/run", [](HttpRequest&) { return json_response(200, R"({"queued":true})"); });
  // Answers with a number rather than the object, so the memory test can send a large body and get
  // a short answer back.
  router.post("/api/count", [](HttpRequest& r) {
    return json_response(200, R"({"members":)" + std::to_string(json_object_body(r).size()) + "}");
  });
  router.get("/api/health", [](HttpRequest&) { return json_response(200, R"({"status":"ok"})"); });
  // An event stream that stays open until its client leaves.
  router.get("/api/stream", [](HttpRequest&) {
    HttpResponse response;
    response.content_type = "text/event-stream";
    // The producer is called again and again for one stream, and a lambda's copied captures are
    // const. The flag therefore sits behind a shared pointer, which lets the first call leave a
    // mark that later calls see.
    auto opened = std::make_shared<bool>(false);
    response.open_stream = OpenEndedBody{
        .produce = [opened](const OpenEndedBody::Write& write, const OpenEndedBody::Connected& connected) {
          if (!*opened) {
            *opened = true;
            // The text is 8 bytes long: six characters and two line feeds. In an event stream a
            // line that starts with a colon is a comment, so clients see no event, but a test can
            // wait for it to know that the stream has begun.
            return write(": open\n\n", 8);
          }
          // Waits up to 200 ms in steps of 50 ms and looks at the connection before each step, so
          // a client that left is noticed soon. Returning the connection state keeps the stream
          // going until then, without writing anything more.
          for (int i = 0; i < 4 && connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return connected();
        }};
    return response;
  });
  router.get("/api/items/{item_id}", [](HttpRequest& r) {
    core::Json body = core::Json::object();
    // The value arrives already decoded: a request for "a%20b" is expected to come back as "a b".
    body["item"] = r.path_params.at("item_id");
    return json_response(200, core::to_compact_json(body));
  });
  router.get("/api/fail/api-error", [](HttpRequest&) -> HttpResponse {
    // Two of these extra fields clash with fields of the error body itself. The test expects
    // "code" to replace "not_found" in its usual place, while the forged "request_id" must give
    // way to the real one.
    core::Json extra = core::Json::object();
    extra["item_id"] = "x1";
    extra["request_id"] = "forged";
    extra["code"] = "item_missing";
    throw APIError(404, "not_found", "Item not found.", extra);
  });
  // The text is blank after trimming, so the answer has just the kind of failure to show. The
  // return type is written out because a body that only throws would otherwise be deduced as void,
  // which does not fit a handler.
  router.get("/api/fail/blank", [](HttpRequest&) -> HttpResponse { throw RuntimeError("   "); });
  router.get("/api/fail/text", [](HttpRequest&) -> HttpResponse { throw KeyError(" no such store "); });
  // A standard logic_error is expected to appear as "RuntimeError: broken". Its path lies under
  // the diagnostics routes, where a failure is answered and logged but produces no report.
  router.get("/api/diagnostics/fail", [](HttpRequest&) -> HttpResponse { throw std::logic_error("broken"); });
  router.get("/", [](HttpRequest&) {
    HttpResponse page;
    page.content_type = "text/html; charset=utf-8";
    page.body = "<!doctype html><title>Kiv</title>";
    // A cacheable value is set on purpose, so that the expected "no-store" can only come from the
    // layers around the route.
    page.add_header("Cache-Control", "max-age=600");
    return page;
  });
  register_static_files(router, web.path() / "web");
  // The layers read the session through the holder too.
  const auto journal_ptr = journal;
  // Local copies of the shared pointers are captured instead of the fixture, so the layers share
  // ownership of both objects and do not depend on where the fixture lives.
  const auto hook_ptr = hook;
  // A layer added later wraps those added before it, as the expected answers show. Refusals of the
  // local-only layer carry no request id and are not journaled, so it sits outside the diagnostics
  // layer. Answers to unexpected failures lack the id and the frame header, so their layer is
  // outermost. API errors, turned into answers innermost, pass through all the others. Moving a
  // line here changes those headers and the journal.
  app.add_layer(exception_layer());
  app.add_layer(request_diagnostics_layer([journal_ptr] { return std::shared_ptr<RequestJournal>(journal_ptr); }));
  // The middleware is made anew for each request, because the holder is still empty at this point.
  // Constructing it once here would hand it a null session.
  app.add_layer([holder](HttpRequest& r, const Handler& next) { return LocalOnlyMiddleware(*holder)(r, next); });
  // The packaged flag decides how much of a failure the client learns: development answers include
  // its text, packaged answers give the kind and a request id.
  app.add_layer(unexpected_error_layer(
      UnexpectedErrorOptions{packaged, [hook_ptr] { return std::shared_ptr<ErrorReportHook>(hook_ptr); }}));
}

// One row of a table. Because "" and a leading "~" have special meanings, a row can neither demand
// an empty body nor match exactly a body that starts with a tilde.
struct Case {
  std::string name;
  std::string request;  // "{host}" and "{port}" and "{cookie}" are filled in
  int status;
  std::string body;  // exact body, or "" to skip; "~text" means "contains"
  // Expected headers; a value "" means absent, "~" present with any value.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

std::string fill(std::string text, const Fixture& fixture, const std::string& cookie) {
  const auto replace = [&](std::string_view from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contained its own
    // placeholder could not make the loop run for ever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace("{host}", fixture.service->host());
  replace("{port}", std::to_string(fixture.service->port()));
  replace("{cookie}", cookie);
  return text;
}

// Sends the rows in order to one service, so state carries over from row to row. The checks are
// EXPECT and not ASSERT, so one wrong row does not hide the results of those after it.
void run_cases(const Fixture& fixture, const std::vector<Case>& cases, const std::string& cookie = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = test::raw_exchange(fixture.service->port(), fill(c.request, fixture, cookie));
    const auto response = RawResponse::parse(raw);
    EXPECT_EQ(response.status, c.status) << raw.substr(0, 400);
    // The guard also protects the front() call below, which needs a body pattern that is not
    // empty.
    if (!c.body.empty()) {
      if (c.body.front() == '~') {
        EXPECT_NE(response.body.find(c.body.substr(1)), std::string::npos) << response.body;
      } else {
        EXPECT_EQ(response.body, c.body);
      }
    }
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(response.header(name)) << name;
      } else if (value == "~") {
        EXPECT_TRUE(response.header(name)) << name;
      } else {
        // A missing header is compared as "<absent>", which shows up in the message as a plain
        // mismatch instead of reading an empty optional.
        EXPECT_EQ(response.header(name).value_or("<absent>"), value) << name;
      }
    }
  }
}

// Leaves {host} in place for fill(). The extra text is put between two header lines, so it has to
// consist of whole lines, each with its own CRLF.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: {host}\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  // The length is counted before fill() runs. A placeholder inside the body would change its size
  // afterwards and make the header wrong, so bodies passed here must have none.
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: {host}\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A form upload as a browser sends it: any page can post one without asking.
const std::string FORM_TYPE = "Content-Type: multipart/form-data; boundary=kivform\r\n";
// A complete multipart body whose parts match the boundary in FORM_TYPE, so a refusal cannot be
// put down to a broken form. The escape \x89 ends before the P, which is not a hexadecimal digit.
const std::string FORM_BODY =
    "--kivform\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
    "Content-Type: image/png\r\n\r\n\x89PNG\r\n--kivform--\r\n";

// Used after a test has sent malformed or excessive input, to show that an ordinary request on a
// new connection still gets its 200.
bool server_answers(const Fixture& fixture) {
  return RawResponse::parse(test::raw_exchange(fixture.service->port(), fill(get("/api/session/ready"), fixture, "")))
             .status == 200;
}

// ---------------------------------------------------------------------------

TEST(HttpService, RouterAndErrorShapesInDevelopmentMode) {
  Fixture fixture(false);
  // The rows also fix which check comes first: a multipart post to a wrong method or an unknown
  // path is answered by the router with 405 or 404, and the 422 appears where the echo route asks
  // for JSON. A missing content type is accepted, a wrong one is not. The chunk size 9 is the
  // length of "--kivform". The deep body has 100,000 nested arrays, which must end in an error and
  // not in an exhausted stack.
  run_cases(
      fixture,
      {
          {"ready is compact",
           get("/api/session/ready"),
           200,
           R"({"status":"ready"})",
           {{"x-content-type-options", "nosniff"}, {"X-Kiv-Request-ID", "~"}}},
          {"path parameter decoded", get("/api/items/a%20b"), 200, R"({"item":"a b"})"},
          {"unknown path", get("/api/nothing"), 404, R"({"detail":"Not Found"})"},
          {"method not allowed",
           post("/api/health", ""),
           405,
           R"({"detail":"Method Not Allowed"})",
           {{"Allow", "GET"}}},
          {"bootstrap page absent in development", get("/session/bootstrap"), 404, "~\"code\":\"not_found\""},
          {"bootstrap claim absent in development",
           post("/api/session/bootstrap", "{}", "Content-Type: application/json\r\n"), 404,
           "~This route is available only in packaged Kiv."},
          {"json echo", post("/api/echo", R"({"a":[1,2]})", "Content-Type: application/json\r\n"), 200,
           R"({"a":[1,2]})"},
          {"json with a +json type",
           post("/api/echo", R"({"a":1})", "Content-Type: application/merge-patch+json; charset=utf-8\r\n"), 200,
           R"({"a":1})"},
          {"json without content type", post("/api/echo", R"({"a":1})"), 200, R"({"a":1})"},
          {"plain text post refused", post("/api/echo", R"({"a":1})", "Content-Type: text/plain\r\n"), 422,
           R"({"detail":"Request data is invalid","code":"invalid_request","errors":[{"loc":["body"],"msg":"Content-Type must be application/json","type":"content_type"}]})"},
          {"form post refused", post("/api/echo", "a=1", "Content-Type: application/x-www-form-urlencoded\r\n"), 422,
           "~\"content_type\""},
          {"multipart post refused", post("/api/echo", FORM_BODY, FORM_TYPE), 422,
           R"({"detail":"Request data is invalid","code":"invalid_request","errors":[{"loc":["body"],"msg":"Content-Type must be application/json","type":"content_type"}]})"},
          {"multipart post without a boundary", post("/api/echo", FORM_BODY, "Content-Type: multipart/form-data\r\n"),
           422, "~\"content_type\""},
          {"multipart post to a route without a body", post("/api/run", FORM_BODY, FORM_TYPE), 200,
           R"({"queued":true})"},
          {"multipart post to a get route", post("/api/health", FORM_BODY, FORM_TYPE), 405,
           R"({"detail":"Method Not Allowed"})"},
          {"multipart post to no route", post("/api/nothing", FORM_BODY, FORM_TYPE), 404, R"({"detail":"Not Found"})"},
          {"chunked multipart post",
           "POST /api/echo HTTP/1.1\r\nHost: {host}\r\n" + FORM_TYPE +
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n9\r\n--kivform\r\n0\r\n\r\n",
           422, "~\"content_type\""},
          {"not an object", post("/api/echo", "[1]"), 422,
           R"({"detail":"Request data is invalid","code":"invalid_request","errors":[{"loc":["body"],"msg":"Input should be a JSON object","type":"dict_type"}]})"},
          {"broken json never echoed", post("/api/echo", R"({"secret-value": )"), 422, "~\"type\":\"json_invalid\""},
          {"bad utf-8", post("/api/echo", "{\"a\":\"\xff\xfe\"}"), 422, "~\"type\":\"json_invalid\""},
          {"missing body", post("/api/echo", ""), 422, "~\"type\":\"missing\""},
          {"deep json", post("/api/echo", std::string(100000, '[') + std::string(100000, ']')), 422,
           "~nested too deeply"},
          {"request content encoding refused", post("/api/echo", "xxxx", "Content-Encoding: gzip\r\n"), 415,
           R"({"detail":"Request content encoding is not supported"})"},
          {"range ignored on json", get("/api/session/ready", "Range: bytes=0-3\r\n"), 200, R"({"status":"ready"})"},
          {"page cache rewritten", get("/"), 200, "", {{"Cache-Control", "no-store"}}},
      });
  // No refused body was taken for a failure of the service.
  EXPECT_TRUE(fixture.hook->reports.empty());
  // Values sent in a broken body never appear in the answer.
  const auto broken = RawResponse::parse(
      test::raw_exchange(fixture.service->port(), fill(post("/api/echo", R"({"secret-value": )"), fixture, "")));
  // The table row looks for the error type alone, which would still pass if the body quoted the
  // input. This check covers the whole answer.
  EXPECT_EQ(broken.body.find("secret-value"), std::string::npos);
}

TEST(HttpService, ApiErrorBodyKeepsItsKeyOrderAndTheRealRequestId) {
  Fixture fixture(false);
  const auto response =
      RawResponse::parse(test::raw_exchange(fixture.service->port(), fill(get("/api/fail/api-error"), fixture, "")));
  ASSERT_EQ(response.status, 404);
  const auto request_id = response.header("X-Kiv-Request-ID").value_or("");
  ASSERT_EQ(request_id.size(), 32u);
  // The raw string is cut open to insert the id from the header, so header and body must agree.
  // The extra "code" takes the second place, "item_id" follows, and the service's own id and
  // version end the object.
  EXPECT_EQ(response.body, R"({"detail":"Item not found.","code":"item_missing","item_id":"x1","request_id":")" +
                               request_id + R"(","version":"1.58.4"})");
  // The lookup follows the answer directly, so the record has to be in the journal before the
  // answer leaves the server. Its error type stays empty because an API error is an intended
  // answer, not a failure.
  const auto record = fixture.journal->find(request_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->route, "/api/fail/api-error");
  EXPECT_EQ(record->status, 404);
  EXPECT_EQ(record->error_type, "");
}

TEST(HttpService, UnexpectedFailuresInDevelopmentMode) {
  Fixture fixture(false);
  std::vector<std::string> logged;
  // The sink writes into "logged" by reference. The vector is declared first and so outlives the
  // sink.
  core::ScopedLogSink sink([&](core::LogLevel, std::string_view line) { logged.emplace_back(line); });
  // Development answers carry the text of the failure, trimmed: " no such store " becomes
  // "KeyError: no such store", and three blanks leave just "RuntimeError". The absent headers in
  // the first row show that the answer is made outside the layers that would add them.
  run_cases(fixture, {
                         {"blank text gives the kind alone",
                          get("/api/fail/blank"),
                          500,
                          "~\"detail\":\"RuntimeError\",\"code\":\"internal_error\"",
                          {{"X-Kiv-Request-ID", ""}, {"x-frame-options", ""}}},
                         {"text trimmed", get("/api/fail/text"), 500, "~\"detail\":\"KeyError: no such store\""},
                         {"no report under diagnostics routes", get("/api/diagnostics/fail"), 500,
                          R"({"detail":"RuntimeError: broken","code":"internal_error"})"},
                     });
  // Three failures give three log lines and three journal records but two reports, because the
  // diagnostics route is left out of reporting.
  EXPECT_EQ(logged.size(), 3u);
  ASSERT_EQ(fixture.hook->reports.size(), 2u);
  const auto& report = fixture.hook->reports[0];
  EXPECT_EQ(report["phase"], "local_api");
  EXPECT_EQ(report["http_status"], 500);
  EXPECT_EQ(report["request_ids"]["local"].get<std::string>().size(), 32u);
  EXPECT_EQ(fixture.hook->with_error, (std::vector<bool>{true, true}));
  // The failures were journaled with status 500 and their kind.
  std::size_t failures = 0;
  for (const auto& record : fixture.journal->records()) failures += record.status == 500 ? 1 : 0;
  EXPECT_EQ(failures, 3u);
}

TEST(HttpService, UnknownPathsAreJournaledAsUnmatchedWithoutParameterValues) {
  Fixture fixture(false);
  const auto unknown =
      RawResponse::parse(test::raw_exchange(fixture.service->port(), fill(get("/api/nothing/here"), fixture, "")));
  const auto item = RawResponse::parse(
      test::raw_exchange(fixture.service->port(), fill(get("/api/items/private-name"), fixture, "")));
  const auto file =
      RawResponse::parse(test::raw_exchange(fixture.service->port(), fill(get("/static/app.js"), fixture, "")));
  // The journal gets the route pattern and not the path, so the value "private-name" stays out of
  // it. Paths that match no route, and static files even when they are served, share the one name
  // "unmatched".
  EXPECT_EQ(fixture.journal->find(unknown.header("X-Kiv-Request-ID").value_or(""))->route, "unmatched");
  EXPECT_EQ(fixture.journal->find(item.header("X-Kiv-Request-ID").value_or(""))->route, "/api/items/{item_id}");
  EXPECT_EQ(fixture.journal->find(file.header("X-Kiv-Request-ID").value_or(""))->route, "unmatched");
  EXPECT_EQ(journal_route("/api/x?y"), "unmatched");
  // One character is swapped for one, so the route keeps its 161 characters. It begins with a
  // slash like a real one, which leaves its length as the reason for the refusal.
  EXPECT_EQ(journal_route(std::string(161, 'a').replace(0, 1, "/")), "unmatched");
}

TEST(HttpService, MalformedAndOversizedRequestsLeaveTheServerUp) {
  Fixture fixture(false);
  std::string chunked = "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One piece is 1,048,576 bytes. The 65 sent below make 68,157,440 bytes, above the 67,108,864
  // bytes that are 64 MiB. The row with a declared length asks for 67,108,865, a single byte more
  // than that.
  const std::string piece(1 << 20, 'a');
  char size_line[32];
  // Chunk sizes are written in hexadecimal, so this line reads "100000" for one piece.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 65; ++i) chunked += size_line + piece + "\r\n";
  chunked += "0\r\n\r\n";
  // The declared length is refused on its number alone, since just two bytes follow it. Both
  // refusals for size must close the connection, because the rest of such a body would otherwise
  // be read as the next request. Requests whose length could be understood in two ways are
  // answered 400 instead of being guessed at.
  run_cases(
      fixture,
      {
          {"chunked body over the cap",
           chunked,
           413,
           R"({"detail":"Request body is too large"})",
           {{"Connection", "close"}}},
          {"declared length over the cap",
           "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 67108865\r\n\r\n{}",
           413,
           "",
           {{"Connection", "close"}}},
          {"two content lengths",
           "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, ""},
          {"length and chunked",
           "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400,
           ""},
          {"unknown transfer coding",
           "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip, chunked\r\n\r\n{}", 400, ""},
          {"a body on GET", "GET /api/health HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n{}", 400, ""},
          {"huge header", "GET /api/health HTTP/1.1\r\nHost: {host}\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
           400, ""},
          {"bad request line", "GARBAGE\r\n\r\n", 400, ""},
          {"request line without version", "GET /api/health\r\nHost: {host}\r\n\r\n", 400, ""},
      });
  EXPECT_TRUE(server_answers(fixture));
}

// The two chunks split the object inside its text: 4 bytes of {"a" and 3 bytes of :1} have to be
// joined before parsing to give {"a":1}.
TEST(HttpService, ChunkedBodiesWithinTheCapAreRead) {
  Fixture fixture(false);
  run_cases(fixture,
            {{"chunked json",
              "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
              200, R"({"a":1})"}});
}

TEST(HttpService, AnUnreadBodyDoesNotBecomeTheNextRequest) {
  Fixture fixture(false);
  // The body of a refused request is itself a request; it must not be run.
  const std::string inner = "GET /api/items/smuggled HTTP/1.1\r\nHost: {host}\r\n\r\n";
  const std::string outer = "POST /api/health HTTP/1.1\r\nHost: {host}\r\nContent-Length: " +
                            std::to_string(fill(inner, fixture, "").size()) + "\r\n\r\n" + inner;
  const auto raw = test::raw_exchange(fixture.service->port(), fill(outer, fixture, ""));
  EXPECT_EQ(RawResponse::parse(raw).status, 405);
  // The item route would repeat the name in its answer, so its absence from the raw bytes shows
  // that the inner request was not run.
  EXPECT_EQ(raw.find("smuggled"), std::string::npos);
}

TEST(HttpService, StaticFilesStayInsideTheWebRoot) {
  Fixture fixture(false);
  // Ranges include both ends: 0-6 gives the 7 bytes of "console", -3 gives the last three bytes,
  // and 50- starts beyond the 20 bytes and is answered 416 with the real size. Paths that lead
  // outside, folders and empty segments get the same body as a missing file, so the answer does
  // not tell whether something exists there.
  run_cases(fixture, {
                         {"a file",
                          get("/static/app.js"),
                          200,
                          "console.log('kiv');\n",
                          {{"Cache-Control", "no-store"}, {"Content-Type", "text/javascript; charset=utf-8"}}},
                         {"a range",
                          get("/static/app.js", "Range: bytes=0-6\r\n"),
                          206,
                          "console",
                          {{"Content-Range", "bytes 0-6/20"}}},
                         {"a suffix range", get("/static/app.js", "Range: bytes=-3\r\n"), 206, ");\n"},
                         {"an unsatisfiable range",
                          get("/static/app.js", "Range: bytes=50-\r\n"),
                          416,
                          "",
                          {{"Content-Range", "bytes */20"}}},
                         {"onboarding media in capitals",
                          get("/static/onboarding/intro.MP4"),
                          200,
                          "0123456789",
                          {{"Cache-Control", "private, no-cache"}}},
                         {"dot dot", get("/static/../secret.txt"), 404, R"({"detail":"Not Found"})"},
                         {"encoded dot dot", get("/static/%2e%2e/secret.txt"), 404, R"({"detail":"Not Found"})"},
                         {"encoded slash", get("/static/..%2fsecret.txt"), 404, R"({"detail":"Not Found"})"},
                         {"encoded backslash", get("/static/..%5csecret.txt"), 404, R"({"detail":"Not Found"})"},
                         {"symlink out", get("/static/link.txt"), 404, R"({"detail":"Not Found"})"},
                         {"a folder", get("/static/onboarding"), 404, R"({"detail":"Not Found"})"},
                         {"empty segment", get("/static//app.js"), 404, R"({"detail":"Not Found"})"},
                         {"missing", get("/static/none.js"), 404, R"({"detail":"Not Found"})"},
                     });
}

TEST(HttpService, LocalOnlyChecksInDevelopmentMode) {
  Fixture fixture(false);
  const std::string local_only = R"({"detail":"Kiv accepts local browser requests only","code":"local_only"})";
  // The refused rows lack a request id because the check sits outside the layer that assigns it.
  // The last row passes the local check although its Origin is foreign: in development the 422
  // comes from the content type.
  run_cases(
      fixture,
      {
          {"foreign host",
           "GET /api/health HTTP/1.1\r\nHost: evil.example:{port}\r\nConnection: close\r\n\r\n",
           403,
           local_only,
           {{"X-Kiv-Request-ID", ""}, {"x-content-type-options", "nosniff"}}},
          {"test harness host names are not local",
           "GET /api/health HTTP/1.1\r\nHost: testserver\r\nConnection: close\r\n\r\n", 403, local_only},
          {"testclient", "GET /api/health HTTP/1.1\r\nHost: testclient\r\nConnection: close\r\n\r\n", 403, local_only},
          {"two hosts", "GET /api/health HTTP/1.1\r\nHost: {host}\r\nHost: {host}\r\nConnection: close\r\n\r\n", 403,
           local_only},
          {"no host", "GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n", 403, local_only},
          {"a forwarded address does not count",
           "GET /api/health HTTP/1.1\r\nHost: evil.example\r\nX-Forwarded-For: 127.0.0.1\r\nREMOTE_ADDR: "
           "127.0.0.1\r\nConnection: close\r\n\r\n",
           403, local_only},
          {"localhost", "GET /api/health HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n", 200,
           R"({"status":"ok"})"},
          {"ipv6 loopback", "GET /api/health HTTP/1.1\r\nHost: [::1]:{port}\r\nConnection: close\r\n\r\n", 200, ""},
          {"post from another site needs json",
           post("/api/echo", "a=1", "Origin: http://evil.example\r\nContent-Type: text/plain\r\n"), 422, ""},
      });
  const auto journaled = fixture.journal->records().size();
  // Three of the rows reach the diagnostics layer: localhost, the IPv6 loopback and the post to
  // the echo route.
  EXPECT_LE(journaled, 3u);  // rejections never reach the journal
}

TEST(LocalOnlyMiddleware, RefusesAPeerThatIsNotLocal) {
  // The middleware is called directly here because a client on the loopback interface cannot show
  // up with another peer address. The port is mere text, and no server is started.
  auto session = std::make_shared<LocalApiLaunchSession>(LocalApiSecurityConfig::packaged("127.0.0.1:18757", SECRET));
  const LocalOnlyMiddleware guard(session);
  HttpRequest request;
  request.method = "GET";
  request.path = "/api/session/ready";
  request.headers = {{"Host", "127.0.0.1:18757"}};
  request.client_address = "192.168.1.20";
  const auto response = guard(request, [](HttpRequest&) { return json_response(200, "{}"); });
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"detail":"Kiv accepts local browser requests only","code":"local_only"})");
  request.client_address = "127.0.0.1";
  EXPECT_EQ(guard(request, [](HttpRequest&) { return json_response(200, "{}"); }).status, 200);
}

// Each test gets its own packaged service with the one possible claim already made, and the
// resulting cookie ready to send.
class PackagedService : public ::testing::Test {
 protected:
  Fixture fixture{true};
  std::string cookie;

  // Claims the session as the start page would, with the secret in JSON and an Origin equal to the
  // service's own address. The ASSERT checks end the setup on failure, and GoogleTest then skips
  // the test body, so no table runs with an empty cookie.
  void SetUp() override {
    const auto response = RawResponse::parse(test::raw_exchange(
        fixture.service->port(), fill(post("/api/session/bootstrap", R"({"secret":")" + SECRET + R"("})",
                                           "Origin: http://{host}\r\nContent-Type: application/json\r\n"),
                                      fixture, "")));
    ASSERT_EQ(response.status, 200) << response.body;
    const auto set_cookie = response.header("Set-Cookie").value_or("");
    ASSERT_TRUE(set_cookie.starts_with("kiv_launch_session=")) << set_cookie;
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos);
    // The service speaks plain HTTP, and a cookie marked Secure is meant for HTTPS connections.
    EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
    // Keeps the name and value and drops the attributes: "kiv_launch_session=abc; HttpOnly"
    // becomes "kiv_launch_session=abc", which can be put into a Cookie header as it is.
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
};

TEST_F(PackagedService, HostileRequests) {
  const std::string session_required =
      R"({"detail":"This request does not belong to the active Kiv launch.","code":"local_session_required"})";
  const std::string foreign_origin =
      R"({"detail":"Kiv rejected a foreign browser Origin.","code":"invalid_local_origin"})";
  // The placeholder is filled by run_cases from the cookie passed at the end of the call, so the
  // rows need not know its value.
  const std::string with_cookie = "Cookie: {cookie}\r\n";
  // The rows fix the order of the checks. A wrong Host is refused even with a good cookie. A
  // foreign form without a cookie gets 401, with one 403, so the cookie is checked before the
  // Origin. The same form at the claim route gets 403 from a foreign page and 422 from the
  // service's own, so the Origin comes before the content type. The second claim fails despite the
  // right secret, because the setup has used it up.
  run_cases(
      fixture,
      {
          {"ready is public", get("/api/session/ready"), 200, R"({"status":"ready"})"},
          {"head of ready", "HEAD /api/session/ready HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n", 200, ""},
          {"bootstrap page",
           get("/session/bootstrap"),
           200,
           "~<title>Opening Kiv</title>",
           {{"Cache-Control", "no-store"}}},
          {"dns rebinding host",
           "GET /api/health HTTP/1.1\r\nHost: evil.example:{port}\r\n" + with_cookie + "Connection: close\r\n\r\n", 403,
           "~\"code\":\"local_only\""},
          {"localhost when packaged",
           "GET /api/health HTTP/1.1\r\nHost: localhost:{port}\r\n" + with_cookie + "Connection: close\r\n\r\n", 403,
           R"({"detail":"Kiv rejected an unexpected local Host.","code":"invalid_local_host"})"},
          {"host in capitals",
           "GET /api/session/ready HTTP/1.1\r\nHost: 127.0.0.1:{port} \r\nConnection: close\r\n\r\n", 200, ""},
          {"other port",
           "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + with_cookie + "Connection: close\r\n\r\n", 403,
           "~invalid_local_host"},
          {"two hosts",
           "GET /api/health HTTP/1.1\r\nHost: {host}\r\nHost: {host}\r\n" + with_cookie + "Connection: close\r\n\r\n",
           403, "~local_only"},
          {"missing cookie", get("/api/health"), 401, session_required, {{"X-Kiv-Request-ID", ""}}},
          {"forged cookie", get("/api/health", "Cookie: kiv_launch_session=" + std::string(43, 'A') + "\r\n"), 401,
           session_required},
          {"duplicated cookie headers", get("/api/health", with_cookie + with_cookie), 401, session_required},
          {"two session cookies in one header", get("/api/health", "Cookie: {cookie}; {cookie}\r\n"), 401,
           session_required},
          {"unparsable cookie header", get("/api/health", "Cookie: garbage\r\n"), 401, session_required},
          {"good cookie", get("/api/health", with_cookie), 200, R"({"status":"ok"})", {{"X-Kiv-Request-ID", "~"}}},
          {"cookie among others", get("/api/health", "Cookie: theme=dark; {cookie}\r\n"), 200, ""},
          {"post without origin", post("/api/run", "{}", with_cookie), 403, foreign_origin},
          {"post with foreign origin", post("/api/run", "{}", with_cookie + "Origin: http://evil.example\r\n"), 403,
           foreign_origin},
          {"post with null origin", post("/api/run", "{}", with_cookie + "Origin: null\r\n"), 403, foreign_origin},
          {"origin naming localhost", post("/api/run", "{}", with_cookie + "Origin: http://localhost:{port}\r\n"), 403,
           foreign_origin},
          {"origin with a path", post("/api/run", "{}", with_cookie + "Origin: http://{host}/x\r\n"), 403,
           foreign_origin},
          {"origin with a query", post("/api/run", "{}", with_cookie + "Origin: http://{host}/?a\r\n"), 403,
           foreign_origin},
          {"origin with a fragment", post("/api/run", "{}", with_cookie + "Origin: http://{host}#a\r\n"), 403,
           foreign_origin},
          {"origin with user info", post("/api/run", "{}", with_cookie + "Origin: http://u@{host}\r\n"), 403,
           foreign_origin},
          {"origin of another port", post("/api/run", "{}", with_cookie + "Origin: http://127.0.0.1:1\r\n"), 403,
           foreign_origin},
          {"https origin", post("/api/run", "{}", with_cookie + "Origin: https://{host}\r\n"), 403, foreign_origin},
          {"two origins", post("/api/run", "{}", with_cookie + "Origin: http://{host}\r\nOrigin: http://{host}\r\n"),
           403, foreign_origin},
          {"same origin", post("/api/run", "{}", with_cookie + "Origin: http://{host}\r\n"), 200, R"({"queued":true})"},
          {"same origin with a slash", post("/api/run", "{}", with_cookie + "Origin: http://{host}/\r\n"), 200, ""},
          {"cookie without origin on get", get("/api/health", with_cookie), 200, ""},
          {"get with foreign origin", get("/api/health", with_cookie + "Origin: http://evil.example\r\n"), 403,
           foreign_origin},
          {"second claim",
           post("/api/session/bootstrap", R"({"secret":")" + SECRET + R"("})", "Origin: http://{host}\r\n"),
           401,
           "~\"code\":\"local_session_bootstrap_failed\"",
           {{"Set-Cookie", ""}}},
          {"claim without origin", post("/api/session/bootstrap", R"({"secret":")" + SECRET + R"("})"), 403,
           foreign_origin},
          {"form without cookie from another site",
           post("/api/run", FORM_BODY, FORM_TYPE + "Origin: http://evil.example\r\n"), 401, session_required},
          {"form with cookie from another site",
           post("/api/run", FORM_BODY, with_cookie + FORM_TYPE + "Origin: http://evil.example\r\n"), 403,
           foreign_origin},
          {"form claim from another site",
           post("/api/session/bootstrap", FORM_BODY, FORM_TYPE + "Origin: http://evil.example\r\n"), 403,
           foreign_origin},
          {"form claim from the page",
           post("/api/session/bootstrap", FORM_BODY, FORM_TYPE + "Origin: http://{host}\r\n"), 422,
           "~\"content_type\""},
          {"form with cookie and origin",
           post("/api/echo", FORM_BODY, with_cookie + FORM_TYPE + "Origin: http://{host}\r\n"), 422,
           "~\"content_type\""},
          {"static traversal", get("/static/%2e%2e/secret.txt", with_cookie), 404, ""},
          {"static file", get("/static/app.js", with_cookie), 200, "", {{"Cache-Control", "no-store"}}},
      },
      cookie);
  // A refusal is an intended answer, so none of the rows above may have reached the report hook.
  EXPECT_TRUE(fixture.hook->reports.empty());
}

TEST(PackagedLaunch, ACookieOfAnEarlierLaunchFails) {
  std::string old_cookie;
  {
    // This service is gone at the end of the block, before the later one starts. Both use the same
    // SECRET, so the old cookie has to be refused even though the secret has not changed.
    Fixture earlier(true);
    const auto response = RawResponse::parse(test::raw_exchange(
        earlier.service->port(),
        fill(post("/api/session/bootstrap", R"({"secret":")" + SECRET + R"("})", "Origin: http://{host}\r\n"), earlier,
             "")));
    ASSERT_EQ(response.status, 200);
    old_cookie = response.header("Set-Cookie").value_or("");
    old_cookie = old_cookie.substr(0, old_cookie.find(';'));
  }
  Fixture later(true);
  run_cases(later, {{"old launch cookie", get("/api/health", "Cookie: {cookie}\r\n"), 401, "~local_session_required"}},
            old_cookie);
}

TEST(PackagedLaunch, TwoClaimsAtOnceGiveExactlyOneSession) {
  Fixture fixture(true);
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> claims;
  // Eight threads send the correct secret at nearly the same time. Whichever claim is first takes
  // the session, and every answer other than 200 counts as refused, so the totals must be 1 and 7.
  for (int i = 0; i < 8; ++i) {
    claims.emplace_back([&] {
      const auto response = RawResponse::parse(test::raw_exchange(
          fixture.service->port(),
          fill(post("/api/session/bootstrap", R"({"secret":")" + SECRET + R"("})", "Origin: http://{host}\r\n"),
               fixture, "")));
      (response.status == 200 ? winners : refused)++;
    });
  }
  // The threads refer to counters and a fixture on this stack frame, so they must have ended
  // before the counters are read and before the function returns.
  for (auto& thread : claims) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST(PackagedLaunch, UnexpectedFailuresHideTheirText) {
  Fixture fixture(true);
  const auto claimed = RawResponse::parse(test::raw_exchange(
      fixture.service->port(),
      fill(post("/api/session/bootstrap", R"({"secret":")" + SECRET + R"("})", "Origin: http://{host}\r\n"), fixture,
           "")));
  const std::string cookie =
      claimed.header("Set-Cookie").value_or("").substr(0, claimed.header("Set-Cookie").value_or("").find(';'));
  std::vector<std::string> logged;
  // The sink is installed after the claim, so the single line expected below can only come from
  // the failing request.
  core::ScopedLogSink sink([&](core::LogLevel, std::string_view line) { logged.emplace_back(line); });
  const auto response = RawResponse::parse(test::raw_exchange(
      fixture.service->port(), fill(get("/api/fail/text", "Cookie: {cookie}\r\n"), fixture, cookie)));
  ASSERT_EQ(response.status, 500);
  const auto body = core::parse_json(response.body);
  // The client gets a fixed sentence and the kind of failure. The original text must not appear
  // anywhere in the body.
  EXPECT_EQ(body["detail"], "Kiv encountered an internal error. Copy the diagnostic report from Queue for support.");
  EXPECT_EQ(body["code"], "internal_error");
  EXPECT_EQ(body["error_type"], "KeyError");
  EXPECT_EQ(body["request_id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(body.contains("diagnostic_occurrence_id"));
  EXPECT_EQ(response.body.find("no such store"), std::string::npos);
  EXPECT_FALSE(response.header("X-Kiv-Request-ID"));
  ASSERT_EQ(logged.size(), 1u);
  // The request id joins the three places: the answer shows it, the log line repeats it together
  // with the kind, and the journal record is found by it. The log line too leaves out the text of
  // the failure.
  EXPECT_EQ(logged[0], "Kiv internal error " + body["request_id"].get<std::string>() + ": KeyError");
  const auto record = fixture.journal->find(body["request_id"].get<std::string>());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, 500);
  EXPECT_EQ(record->error_type, "KeyError");
}

TEST(HttpServer, ASecondBindOfTheSamePortFails) {
  Fixture fixture(false);
  HttpServer second([](HttpRequest&) { return json_response(200, "{}"); });
  // The port is already taken by the fixture's listener, so bind has to report an error. The check
  // after it makes sure that the failed attempt did not disturb the first server.
  EXPECT_THROW(second.bind(fixture.service->port()), OSError);
  EXPECT_TRUE(server_answers(fixture));
}

TEST(HttpServer, AStopRightAfterStartEnds) {
  // Before the accept loop has begun, the library's own stop does nothing;
  // ours must still end the service.
  for (int i = 0; i < 50; ++i) {
    // The application is declared before the server, so it outlives the server that uses its
    // handler. Port 0 lets the system choose a free port, and the 50 rounds give the stop many
    // chances to fall before the accept loop.
    Application application;
    HttpServer server(application.handler());
    server.bind(0);
    server.start();
    server.stop();
    EXPECT_FALSE(server.running());
  }
}

TEST(HttpServer, KeepAliveConnectionsServeSeveralRequests) {
  Fixture fixture(false);
  auto client = test::loopback_client(fixture.service->port());
  client.set_keep_alive(true);
  // The number in the path comes back in the body, so an answer left over from an earlier request
  // on the connection would be noticed.
  for (int i = 0; i < 20; ++i) {
    const auto result = client.Get("/api/items/" + std::to_string(i));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"item":")" + std::to_string(i) + R"("})");
  }
}

// ---- connections ------------------------------------------------------------

using Clock = std::chrono::steady_clock;
// A limit for the failing case and not a waiting time: reads return as soon as their condition
// holds or the server closes.
constexpr auto CLIENT_PATIENCE = std::chrono::seconds(60);

// A client connection of our own, for what client libraries never do:
// half-closing, pipelining, stopping in the middle of a request.
class RawConnection {
 public:
  // A failed socket or connect leaves fd_ at -1 instead of throwing, so callers that depend on the
  // connection have to ask connected().
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Takes over the descriptor and leaves -1 behind, so the destructor of the old object does not
  // close it. Vectors of connections need this when they grow. The received text and the closed
  // mark are not carried over.
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may accept just part of the bytes, so the loop goes on with the rest.
      // MSG_NOSIGNAL turns writing to a closed connection into an error result, where a SIGPIPE
      // would end the whole test program.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Ends the sending direction alone. The server sees the end of input while its answers can still
  // be read here.
  void close_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `done` holds for what was received, the server closes, or
  // `patience` passes; true when `done` held.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds patience = CLIENT_PATIENCE) {
    // The deadline is fixed once for the whole call, so a server that sends a byte now and then
    // cannot stretch the wait beyond it.
    const auto deadline = Clock::now() + patience;
    char piece[16384];
    // The condition is tested before any reading, so bytes kept from an earlier call can satisfy
    // it at once.
    while (!done(received)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
      // Zero means that the server closed in order, a negative result that the connection broke.
      // Both are recorded as closed, which tells them apart from a timeout.
      if (got <= 0) {
        closed_by_server = true;
        return done(received);
      }
      received.append(piece, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Everything until the server closes the connection.
  std::string read_to_end() {
    // The condition is never true, so reading stops when the server closes or the patience runs
    // out. Callers look at closed_by_server when they need to know which it was.
    read_until([](const std::string&) { return false; });
    return received;
  }

  // Grows over all reads of this connection, so after a second request it still starts with the
  // first answer.
  std::string received;
  bool closed_by_server = false;

 private:
  int fd_;
};

// The answers in `bytes`, in order (their bodies framed by Content-Length).
std::vector<RawResponse> split_answers(const std::string& bytes) {
  std::vector<RawResponse> answers;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto head_end = bytes.find("\r\n\r\n", at);
    // A head that has not fully arrived ends the list and is not counted as an answer.
    if (head_end == std::string::npos) break;
    const auto head = RawResponse::parse(bytes.substr(at, head_end + 4 - at));
    // An answer without a Content-Length is taken to have no body, so the next one is expected
    // right behind its blank line.
    const std::size_t length = std::stoull(head.header("Content-Length").value_or("0"));
    // When the body is cut short, substr takes what there is, and the position set next lies past
    // the end and stops the loop. The last answer may thus be incomplete. With head_end at 100 and
    // a length of 10, the next answer starts at 114.
    answers.push_back(RawResponse::parse(bytes.substr(at, head_end + 4 + length - at)));
    at = head_end + 4 + length;
  }
  return answers;
}

bool head_received(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

// How many answers in `bytes` have arrived whole.
std::size_t whole_answers(const std::string& bytes) {
  std::size_t count = 0;
  for (const auto& answer : split_answers(bytes)) {
    // Compares what arrived with what was declared, because split_answers also returns a last
    // answer whose body is still on its way.
    count += answer.body.size() == std::stoull(answer.header("Content-Length").value_or("0")) ? 1 : 0;
  }
  return count;
}

TEST(HttpServer, HalfClosedAndPipelinedRequestsAreAllAnswered) {
  Fixture fixture(false);
  const std::string item = "GET /api/items/{n} HTTP/1.1\r\nHost: {host}\r\n\r\n";
  const std::string last_item = "GET /api/items/{n} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n";
  // The text must contain "{n}": without it find() gives npos and replace() throws.
  const auto numbered = [](std::string text, int n) { return text.replace(text.find("{n}"), 3, std::to_string(n)); };
  struct ConnectionCase {
    std::string name;
    std::string bytes;   // sent in one write
    bool close_sending;  // then shutdown(SHUT_WR)
    std::vector<std::string> bodies;
  };
  // Every row makes the server end the connection, either by closing the sending side or by
  // "Connection: close" on the last request. Otherwise read_to_end would wait out its patience.
  // The last row shows that a refused but completely framed body does not cost the client its next
  // request.
  const std::vector<ConnectionCase> cases = {
      {"one request, then the sending side closed", numbered(item, 1), true, {R"({"item":"1"})"}},
      {"two requests in one write",
       numbered(item, 1) + numbered(last_item, 2),
       false,
       {R"({"item":"1"})", R"({"item":"2"})"}},
      {"three requests in one write, then closed",
       numbered(item, 1) + numbered(item, 2) + numbered(item, 3),
       true,
       {R"({"item":"1"})", R"({"item":"2"})", R"({"item":"3"})"}},
      {"a body, then a request",
       "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 7\r\n\r\n{\"a\":1}" + numbered(item, 4),
       true,
       {R"({"a":1})", R"({"item":"4"})"}},
      {"chunks, then a request",
       "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\n{\"a\"\r\n3\r\n:2}\r\n0\r\n\r\n" +
           numbered(item, 5),
       true,
       {R"({"a":2})", R"({"item":"5"})"}},
      {"a refused body, then a request",
       "POST /api/echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\n[1]" + numbered(item, 6),
       true,
       {"~dict_type", R"({"item":"6"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(fixture.service->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(fill(c.bytes, fixture, "")));
    if (c.close_sending) connection.close_sending();
    const auto answers = split_answers(connection.read_to_end());
    EXPECT_TRUE(connection.closed_by_server);
    // This has to be an ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(answers.size(), c.bodies.size()) << connection.received.substr(0, 600);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (c.bodies[i].front() == '~') {
        EXPECT_NE(answers[i].body.find(c.bodies[i].substr(1)), std::string::npos) << answers[i].body;
      } else {
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body, c.bodies[i]);
      }
    }
  }
  // A long head that arrives in two writes, then a shorter request once it
  // is answered: the second head is found wherever the first one ended.
  RawConnection connection(fixture.service->port());
  // The first 15 characters are "GET /api/items/", so the 200 letters become part of the item
  // name. The cut at 150 then falls in the middle of the path.
  const std::string long_head = fill(numbered(item, 7).replace(15, 0, std::string(200, 'x')), fixture, "");
  connection.send(long_head.substr(0, 150));
  // The pause makes it likely that the server reads the first part by itself before the second
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  connection.send(long_head.substr(150));
  // Waiting for the whole first answer keeps the next request from being pipelined, so its head is
  // searched for in a connection that was idle in between.
  ASSERT_TRUE(connection.read_until([](const std::string& bytes) { return whole_answers(bytes) == 1; }));
  connection.send(fill(numbered(last_item, 8), fixture, ""));
  const auto answers = split_answers(connection.read_to_end());
  ASSERT_EQ(answers.size(), 2u) << connection.received.substr(0, 600);
  EXPECT_EQ(answers[1].body, R"({"item":"8"})");
}

TEST(HttpServer, AFieldNameThatIsNoTokenIsRefusedOnceAndEndsTheConnection) {
  Fixture fixture(false);
  // Each line goes into a POST framed by its Content-Length, followed by a
  // pipelined GET: a server that read the line as a framing header (or
  // ignored it) would frame the bytes otherwise than a proxy in front of it.
  const std::vector<std::string> lines = {
      "Transfer-Encoding : chunked",
      "Transfer-Encoding\t: chunked",
      "Content-Length : 40",
      "X-Note: a\r\n folded: chunked",
      "Bad@Name: 1",
  };
  // The lines have a blank or a tab before the colon, a folded continuation, or a character that a
  // field name may not contain. Each must give one 400 and a closed connection. A second answer,
  // or the word "smuggled", would show that the bytes after the body had been run as a request.
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    RawConnection connection(fixture.service->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(fill("POST /api/echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n" + line +
                                         "\r\n\r\n{}GET /api/items/smuggled HTTP/1.1\r\nHost: {host}\r\n\r\n",
                                     fixture, "")));
    const auto answers = split_answers(connection.read_to_end());
    EXPECT_TRUE(connection.closed_by_server);
    ASSERT_EQ(answers.size(), 1u) << connection.received.substr(0, 600);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_EQ(answers[0].header("Connection"), "close");
    EXPECT_EQ(connection.received.find("smuggled"), std::string::npos);
  }
  EXPECT_TRUE(server_answers(fixture));
}

// How long a fresh request waits for its answer.
Clock::duration fresh_request_time(const Fixture& fixture) {
  const auto started = Clock::now();
  RawConnection connection(fixture.service->port());
  EXPECT_TRUE(connection.connected());
  // get() asks the server to close, so reading to the end returns when the answer is complete. The
  // measured time includes connecting, and so covers a wait before the connection is accepted.
  connection.send(fill(get("/api/session/ready"), fixture, ""));
  const auto answer = RawResponse::parse(connection.read_to_end());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"status":"ready"})");
  return Clock::now() - started;
}

// The answer is due within a second; the bound allows for a busy machine,
// far below what a pool held by the connections would cost (many seconds).
constexpr auto FRESH_REQUEST_BOUND = std::chrono::seconds(5);

bool descriptors_for(std::size_t connections) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Client and server live in one process, so a connection takes two descriptors, and 256 more are
  // left for everything else: 1000 connections need 2256. The limit starts at zero, so a failed
  // query counts as too few and the test is skipped.
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 2 * connections + 256;
}

TEST(HttpServer, IdleAndHalfSentConnectionsHoldNoRequestThread) {
  Fixture fixture(false);
  constexpr std::size_t HOSTILE = 1000;
  if (!descriptors_for(HOSTILE)) GTEST_SKIP() << "the descriptor limit is too low for this test";
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"idle connections", ""},
      {"connections stopped in their headers", "GET /api/health HTTP/1.1\r\nHost: {host}\r\nX-Slow: "},
      {"idle keep-alive connections", "GET /api/health HTTP/1.1\r\nHost: {host}\r\n\r\n"},
  };
  for (const auto& [name, sent] : kinds) {
    SCOPED_TRACE(name);
    std::vector<RawConnection> hostile;
    // With the space reserved, the connections stay where they are while the list grows.
    hostile.reserve(HOSTILE);
    for (std::size_t i = 0; i < HOSTILE; ++i) {
      hostile.emplace_back(fixture.service->port());
      ASSERT_TRUE(hostile.back().connected());
      if (!sent.empty()) hostile.back().send(fill(sent, fixture, ""));
    }
    // Only the keep-alive kind has sent a complete request. Its answers are awaited, so that the
    // connections really are idle between requests when the fresh one is timed.
    if (sent.ends_with("\r\n\r\n")) {
      for (auto& connection : hostile) connection.read_until(head_received);
    }
    // The hostile connections stay open until the end of this round, so the fresh request has to
    // be answered beside all 1000 of them.
    EXPECT_LT(fresh_request_time(fixture), FRESH_REQUEST_BOUND);
  }
}

TEST(HttpServer, OpenEventStreamsLeaveThreadsForFreshRequests) {
  Fixture fixture(false);
  constexpr std::size_t STREAMS = 500;
  if (!descriptors_for(STREAMS)) GTEST_SKIP() << "the descriptor limit is too low for this test";
  std::vector<RawConnection> streams;
  streams.reserve(STREAMS);
  for (std::size_t i = 0; i < STREAMS; ++i) {
    streams.emplace_back(fixture.service->port());
    ASSERT_TRUE(streams.back().connected());
    streams.back().send(fill("GET /api/stream HTTP/1.1\r\nHost: {host}\r\n\r\n", fixture, ""));
  }
  // Each stream has begun (its thread is taken) before the fresh request.
  std::size_t open = 0;
  // One deadline is shared by all the streams, so 500 that fail cannot add up to 500 separate
  // waits.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (auto& stream : streams) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    open += stream.read_until([](const std::string& bytes) { return bytes.find(": open") != std::string::npos; },
                              std::max(left, std::chrono::milliseconds(1)))
                ? 1
                : 0;
  }
  EXPECT_EQ(open, STREAMS);
  EXPECT_LT(fresh_request_time(fixture), FRESH_REQUEST_BOUND);
}

TEST(HttpServer, TheConnectionCapReplacesTheLongestIdleOrRefuses) {
  HttpServerOptions options;
  // With both limits at 8, the eight streams further down take every connection and every worker,
  // while idle connections take up connections alone.
  options.max_connections = 8;
  options.max_workers = 8;
  Fixture fixture(false, options);
  {
    // Eight idle connections fill the cap; a newcomer takes the place of the
    // one that waited longest, and is answered.
    std::vector<RawConnection> idle;
    for (int i = 0; i < 8; ++i) idle.emplace_back(fixture.service->port());
    EXPECT_LT(fresh_request_time(fixture), FRESH_REQUEST_BOUND);
    // The first connection made has been idle longest and must be the one given up. Reading to its
    // end shows that the server closed it, and not merely that nothing arrived.
    idle.front().read_to_end();
    EXPECT_TRUE(idle.front().closed_by_server);
  }
  {
    // Eight streams being answered fill it: a newcomer is closed at once,
    // and the streams go on.
    std::vector<RawConnection> streams;
    for (int i = 0; i < 8; ++i) {
      streams.emplace_back(fixture.service->port());
      streams.back().send(fill("GET /api/stream HTTP/1.1\r\nHost: {host}\r\n\r\n", fixture, ""));
      // Each stream has to be under way before the newcomer comes. One that was still waiting for
      // its answer might be treated as idle and replaced.
      ASSERT_TRUE(streams.back().read_until(
          [](const std::string& bytes) { return bytes.find(": open") != std::string::npos; }));
    }
    RawConnection refused(fixture.service->port());
    refused.send(fill(get("/api/session/ready"), fixture, ""));
    // A newcomer over the cap gets no HTTP answer at all, just a closed connection.
    EXPECT_EQ(refused.read_to_end(), "");
    EXPECT_TRUE(refused.closed_by_server);
  }
  // With the streams gone, the service answers again.
  const auto deadline = Clock::now() + CLIENT_PATIENCE;
  // The server notices that a stream's client has gone when the producer next looks, so places
  // come free after a short delay. The loop asks again until one does.
  while (!server_answers(fixture) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server_answers(fixture));
}

TEST(HttpServer, AHeadMustArriveInTimeAndWithinItsSize) {
  HttpServerOptions options;
  options.read_timeout = std::chrono::seconds(1);
  Fixture fixture(false, options);
  RawConnection stalled(fixture.service->port());
  // The blank line that ends the head is missing, so the server waits for more until its
  // one-second limit. It then closes without sending an answer.
  stalled.send(fill("GET /api/health HTTP/1.1\r\nHost: {host}\r\n", fixture, ""));
  EXPECT_EQ(stalled.read_to_end(), "");
  EXPECT_TRUE(stalled.closed_by_server);

  std::string many = "GET /api/health HTTP/1.1\r\nHost: {host}\r\n";
  // The lines are at most 43 bytes long, but together they make 127,890 bytes. The 431 is
  // therefore about the size of the whole head, unlike the single huge header elsewhere, which is
  // answered 400.
  for (int i = 0; i < 3000; ++i) many += "X-Filler-" + std::to_string(i) + ": abcdefghijklmnopqrstuvwxyz\r\n";
  run_cases(fixture,
            {{"many header lines", many + "\r\n", 431, R"({"detail":"Request header fields are too large"})"}});
  EXPECT_TRUE(server_answers(fixture));
}

// ---- memory ------------------------------------------------------------------

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  // The file gives sizes in pages, the total first and the resident part second. The first value
  // is read merely to reach the other, and multiplying by the page size gives bytes.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sends `head`, then `body_pieces` copies of `piece` as chunks (or `piece`
// once as the declared-length body when `body_pieces` is 0), and returns the
// answer's status.
int send_body(int port, const std::string& head, const std::string& piece, int body_pieces) {
  RawConnection connection(port);
  // Zero is no HTTP status, so a connection that failed is not counted as a match by run_together.
  if (!connection.connected() || !connection.send(head)) return 0;
  if (body_pieces == 0) {
    connection.send(piece);
  } else {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    // The server refuses once the cap is passed and may stop reading.
    for (int i = 0; i < body_pieces && connection.send(size_line) && connection.send(piece) && connection.send("\r\n");
         ++i) {
    }
    // The result is ignored, as the server may already have refused the body and closed. The
    // answer read next is what counts.
    connection.send("0\r\n\r\n");
  }
  connection.read_until(head_received);
  return RawResponse::parse(connection.received).status;
}

// Runs `count` calls of `send`, `together` at a time, and counts the answers
// of `status`.
int run_together(int count, int together, int status, const std::function<int()>& send) {
  std::atomic<int> matching{0};
  for (int done = 0; done < count; done += together) {
    std::vector<std::thread> clients;
    // The last batch may be smaller than the others: 50 calls, 5 together, make ten full batches,
    // while 7 would leave one last batch of 1. The value of "together" must be above zero, or the
    // outer loop would not advance.
    for (int i = done; i < std::min(count, done + together); ++i) {
      clients.emplace_back([&] { matching += send() == status ? 1 : 0; });
    }
    // Each batch is joined before the next begins, so no more than "together" requests run at
    // once, and the lambdas' references stay valid.
    for (auto& client : clients) client.join();
  }
  return matching.load();
}

TEST(HttpServer, RefusedAndLargeBodiesGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  Fixture fixture(false);
  const int port = fixture.service->port();
  // These requests are sent as they are, without fill(), so the real address is put into their
  // heads directly.
  const std::string host = fixture.service->host();
  // 120,000 members: about 1.5 MB of JSON text, held by the test throughout.
  std::string members = "{";
  for (int i = 0; i < 120'000; ++i)
    members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i % 10);
  members += "}";
  const std::string piece(1 << 20, 'a');
  const std::string over_cap_head = "POST /api/echo HTTP/1.1\r\nHost: " + host +
                                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string large_head =
      "POST /api/count HTTP/1.1\r\nHost: " + host +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(members.size()) +
      "\r\nConnection: close\r\n\r\n";
  // Measured after the long texts have been built, so they count in both values and cancel out.
  const std::size_t before = resident_bytes();

  // Refused bodies leave nothing behind however many arrive together; large
  // bodies one after another leave no more than one parse's worth.
  EXPECT_EQ(run_together(50, 5, 413, [&] { return send_body(port, over_cap_head, piece, 65); }), 50);
  // One request at a time, so the allowance below has to cover the parse of a single large body
  // and not several side by side.
  EXPECT_EQ(run_together(50, 1, 200, [&] { return send_body(port, large_head, members, 0); }), 50);

  const std::size_t after = resident_bytes();
  // The allowance is 64 MiB. Fifty refused bodies of up to 65 MiB each have passed through by now,
  // so keeping just two of them would already exceed it.
  EXPECT_LE(after, before + (std::size_t(64) << 20))
      << "resident before: " << (before >> 20) << " MiB, after: " << (after >> 20) << " MiB";
}

// Requests that arrived while the front was busy with others are read, never
// closed as idle: the front's pass over ready connections can outlast the
// idle limit, and connections beyond one epoll batch are seen only after it.
TEST(ConnectionFront, RequestsWaitingBehindASlowPassAreNotClosedAsIdle) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, which lets the system pick a free one. getsockname then reads back the
  // number that the clients and the front need.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The backlog has to hold the 300 clients below, because they connect before anything accepts
  // them.
  ASSERT_EQ(::listen(listener, 1024), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);

  // More than one batch of ready events, each with its whole request sent
  // before the front starts.
  constexpr std::size_t CLIENTS = 300;
  std::vector<RawConnection> clients;
  clients.reserve(CLIENTS);
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().connected());
    // The kernel completes the connection and stores the request without an accept, so every
    // client has done its part before the front runs for the first time.
    ASSERT_TRUE(clients.back().send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Keeps the dispatched connections alive, so they can be counted at the end. It is declared
  // before the front and so outlives it.
  std::vector<std::unique_ptr<internal::Connection>> dispatched;
  internal::ConnectionFront front(
      listener,
      internal::FrontOptions{
          .idle_timeout = std::chrono::milliseconds(300), .local_ip = "127.0.0.1", .local_port = port},
      [&](std::unique_ptr<internal::Connection> connection) {
        // The lock is held through the pause as well, which is harmless because the main thread
        // has nothing to do but wait for the count. The pause of 900 ms is three times the idle
        // limit of 300 ms, so the requests still waiting are well past it.
        std::unique_lock lock(mutex);
        // The first dispatch holds the front past every idle deadline.
        if (dispatched.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(900));
        dispatched.push_back(std::move(connection));
        changed.notify_all();
      },
      {});
  std::thread runner([&] { front.run(); });
  {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex so that dispatches can go on. The size is checked afterwards, so
    // a timeout appears as a count below 300.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return dispatched.size() == CLIENTS; });
    EXPECT_EQ(dispatched.size(), CLIENTS);
  }
  // The lock was released at the end of the block above, so a dispatch still under way can finish
  // and run() can return. The listener is closed after the join, when the front no longer uses it.
  front.stop();
  runner.join();
  ::close(listener);
}

}  // namespace
}  // namespace tessary::server
