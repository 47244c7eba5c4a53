// The request trace of a qualification launch: outside every layer of the
// service but its last-resort one, an entry per request that completes only
// once the last body byte went out.
#include "qualification/request_trace.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qualification/launch_probe_context.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "support/app_on_loopback.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;

// Runs requests through the trace and compares the recorded entries with what the client received.
// One test uses small routes on a real loopback server and holds a streamed answer open to look at
// its entry halfway. Another calls the trace layer directly, without a server. The last attaches
// the trace to the full service and reads the entries back through the launch record. In all of
// them the trace must be in place before the first request arrives.
server::HttpResponse traced(FixtureRequestTrace& trace, server::HttpRequest& request, const server::Handler& inner) {
  return trace.layer()(request, inner);
}

// A released-once gate a streamed answer waits at.
struct Gate {
  // The mutex guards both flags, and one condition variable serves both directions: the producer
  // waits for open while the test waits for reached.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;
  void wait_open() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    // The predicate makes the order of calls harmless: if release() came first, open is already
    // true and the wait returns at once.
    changed.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex);
    // The wait is bounded, so a stream that never starts makes the later checks fail instead of
    // hanging the test.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(FixtureRequestTrace, AnEntryCompletesAfterItsLastBodyByteWhateverTheBodyKind) {
  auto trace = std::make_shared<FixtureRequestTrace>();
  Gate gate;
  server::Application application;
  auto& router = application.router();
  router.get("/api/whole", [](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.body = std::string(262'145, 'x');
    return answer;
  });
  router.post("/api/diagnostics/decision", [&gate](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.status = 201;
    // The counter is shared because the producer runs after this handler has returned, and a
    // copied callable must go on with the same count.
    auto turns = std::make_shared<int>(0);
    answer.open_stream = server::OpenEndedBody{
        .produce = [&gate, turns](const server::OpenEndedBody::Write& write, const server::OpenEndedBody::Connected&) {
          // Turn 0 writes at once, turn 1 stops at the gate, and turn 2 writes and returns false
          // because the count has reached 3. The client thus receives "xxx", with one byte written
          // before the pause.
          if (*turns == 1) gate.wait_open();
          write("x", 1);
          return ++*turns < 3;
        }};
    return answer;
  });
  router.get("/api/empty", [](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.status = 204;
    return answer;
  });
  router.get("/api/broken", [](server::HttpRequest&) -> server::HttpResponse { throw std::runtime_error("boom"); });
  // The last-resort layer, outermost; the trace just inside it.
  application.add_layer([](server::HttpRequest& request, const server::Handler& next) {
    try {
      return next(request);
    } catch (const std::exception&) {
      return server::json_response(500, "{}");
    }
  });
  // Being inside the catching layer, the trace sees the exception from /api/broken pass through
  // and never sees the 500 made from it.
  application.add_layer_inside_outermost(trace->layer());
  server::HttpServer http(application.handler());
  const int port = http.bind(0);
  http.start();

  auto client = test::loopback_client(port);
  const auto whole = test::answer_of(client.Get("/api/whole?secret=1"));
  EXPECT_EQ(whole.body.size(), 262'145u);
  // An open-ended answer held after its first part: started, not complete.
  std::thread streaming([port] {
    auto own = test::loopback_client(port);
    const auto answer = test::answer_of(own.Post("/api/diagnostics/decision", "{}", "application/json"));
    EXPECT_EQ(answer.body, "xxx");
  });
  gate.wait_reached();
  // The finished /api/whole entry comes first in the trace, yet entries(1) gives a single row, the
  // decision's.
  auto rows = trace->entries(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 201);
  EXPECT_FALSE(rows[0].completed) << "its body is still being written";
  gate.release();
  streaming.join();
  EXPECT_EQ(test::answer_of(client.Get("/api/empty")).status, 204);
  EXPECT_EQ(test::answer_of(client.Get("/api/broken")).status, 500);
  http.stop();

  // The entries are read after the server has stopped, because a client can hold the whole answer
  // a moment before its entry is marked complete.
  rows = trace->entries();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].path, "/api/whole");
  // This GET keeps no method in the default setting, unlike the POST to the decision route below.
  EXPECT_FALSE(rows[0].method.has_value());
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_TRUE(rows[0].completed);
  EXPECT_TRUE(rows[0].duration_ms.has_value());
  EXPECT_EQ(rows[1].method, "POST") << "the decision's method is always kept";
  EXPECT_TRUE(rows[1].completed);
  EXPECT_EQ(rows[2].status, 204);
  EXPECT_TRUE(rows[2].completed);
  // A handler that raised: answered by the last-resort layer outside the
  // trace, its entry keeps no status and stays incomplete.
  EXPECT_EQ(rows[3].path, "/api/broken");
  EXPECT_FALSE(rows[3].status.has_value());
  EXPECT_FALSE(rows[3].completed);
  const core::Json json = trace->to_json();
  // The missing status is written as null, while the method and the duration have no key at all
  // when they are not known.
  EXPECT_EQ(json[3], core::Json({{"path", "/api/broken"}, {"status", nullptr}, {"completed", false}}));
  // The first request carried "?secret=1", so the query must be cut off before the path is stored.
  EXPECT_EQ(json.dump().find("secret"), std::string::npos);
}

TEST(FixtureRequestTrace, InACombinedPhaseEveryEntryKeepsItsMethod) {
  auto trace = std::make_shared<FixtureRequestTrace>(true);
  server::HttpRequest request;
  request.method = "DELETE";
  request.path = "/api/graphs/x";
  // The same kind of plain path loses its method in the default setting; the true given to the
  // constructor is what keeps DELETE here.
  traced(*trace, request, [](server::HttpRequest&) { return server::HttpResponse{}; });
  EXPECT_EQ(trace->entries()[0].method, "DELETE");
}

TEST(FixtureRequestTrace, TheServiceRecordsWhatItsLocalOnlyGuardRefusesAndWhatItServes) {
  test::TempDir dir;
  // The port first, so the service expects exactly its own host.
  auto handler = std::make_shared<server::Handler>();
  // The server needs a handler before the application exists, so it gets one that looks through
  // the shared pointer on each call. The real handler is put there later, before start().
  server::HttpServer http([handler](server::HttpRequest& request) { return (*handler)(request); });
  const int port = http.bind(0);
  server::AppOptions options;
  options.data_root = dir / "data";
  options.diagnostics_scope = "development";
  options.resource_root = fs::path(test::source_root());
  options.environment = storage::EnvironmentMap{};
  options.local_api_security =
      server::LocalApiSecurityConfig::packaged("127.0.0.1:" + std::to_string(port), server::make_launch_secret());
  auto app = server::create_app(std::move(options));
  QualificationRecord record;
  // The trace is attached before startup and before the handler is taken, so the handler given to
  // the server already includes it.
  trace_fixture_requests(*app, record);
  app->startup();
  *handler = app->handler();
  http.start();

  auto client = test::loopback_client(port);
  // A Host this launch does not expect: the local-only guard refuses it.
  const auto refused = test::answer_of(client.Get("/api/health?x=1", {{"Host", "127.0.0.1:1"}}));
  // The port in the Host header is 1 and not the bound one, hence the 403. That this refusal is
  // recorded below shows the trace sits outside the guard.
  EXPECT_EQ(refused.status, 403);
  const auto served = test::answer_of(client.Get("/api/session/ready"));
  EXPECT_EQ(served.status, 200);
  test::stop_service(http, app);

  const core::Json rows = record.local_requests();
  // The size is asserted first because the rows are indexed next.
  ASSERT_GE(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["path"], "/api/health");
  EXPECT_EQ(rows[0]["status"], 403);
  EXPECT_EQ(rows[0]["completed"], true);
  EXPECT_TRUE(rows[0]["duration_ms"].is_number_integer());
  EXPECT_EQ(rows[1]["path"], "/api/session/ready");
  EXPECT_EQ(rows[1]["status"], 200);
  EXPECT_EQ(rows[1]["completed"], true);
}

}  // namespace
}  // namespace tessary::qualification
