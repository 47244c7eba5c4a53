// The request trace of a qualification launch: outside every layer of the
// service but its last-resort one, an entry per request that completes only
// once the last body byte went out.
#include "qualification/request_trace.hpp"

#include <memory>
#include <string>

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

server::HttpResponse traced(FixtureRequestTrace& trace, server::HttpRequest& request, const server::Handler& inner) {
  return trace.layer()(request, inner);
}

// Sends a streamed body through `write` the way the server does, `room`
// bytes at a time, and says whether every piece was accepted.
bool drain(const server::StreamedBody& body, std::size_t room) {
  for (std::uint64_t offset = 0; offset < body.length;) {
    std::uint64_t got = 0;
    if (!body.read(offset, room, [&](const char*, std::size_t size) {
          got += size;
          return true;
        })) {
      return false;
    }
    offset += got;
  }
  return true;
}

TEST(FixtureRequestTrace, AnEntryCompletesAfterItsLastBodyByteWhateverTheBodyKind) {
  auto trace = std::make_shared<FixtureRequestTrace>();
  server::HttpRequest request;
  request.method = "GET";
  request.path = "/api/whole";
  request.query = "secret=1";
  auto response = traced(*trace, request, [](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.body = std::string(262'145, 'x');
    return answer;
  });
  auto rows = trace->entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/api/whole");
  EXPECT_FALSE(rows[0].method.has_value());
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_FALSE(rows[0].completed) << "the body has not been sent yet";
  ASSERT_TRUE(response.stream.has_value());
  EXPECT_EQ(response.stream->length, 262'145u);
  ASSERT_TRUE(drain(*response.stream, 65'536));
  rows = trace->entries();
  EXPECT_TRUE(rows[0].completed);
  EXPECT_TRUE(rows[0].duration_ms.has_value());

  // An open-ended body completes when its producer ends it.
  request.path = "/api/diagnostics/decision";
  request.method = "POST";
  int turns = 0;
  response = traced(*trace, request, [&](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.status = 201;
    answer.open_stream = server::OpenEndedBody{
        .produce = [&turns](const server::OpenEndedBody::Write& write, const server::OpenEndedBody::Connected&) {
          write("x", 1);
          return ++turns < 3;
        }};
    return answer;
  });
  const auto connected = [] { return true; };
  const auto write = [](const char*, std::size_t) { return true; };
  EXPECT_TRUE(response.open_stream->produce(write, connected));
  EXPECT_FALSE(trace->entries(1)[0].completed);
  EXPECT_EQ(trace->entries(1)[0].method, "POST") << "the decision's method is always kept";
  EXPECT_TRUE(response.open_stream->produce(write, connected));
  EXPECT_FALSE(response.open_stream->produce(write, connected));
  EXPECT_TRUE(trace->entries(1)[0].completed);
  EXPECT_EQ(trace->entries(1)[0].status, 201);

  // An empty answer is complete as soon as it starts.
  request.path = "/api/empty";
  response = traced(*trace, request, [](server::HttpRequest&) {
    server::HttpResponse answer;
    answer.status = 204;
    return answer;
  });
  EXPECT_TRUE(trace->entries(2)[0].completed);

  // A handler that raises leaves its entry without a status, incomplete.
  request.path = "/api/broken";
  EXPECT_THROW(
      traced(*trace, request, [](server::HttpRequest&) -> server::HttpResponse { throw std::runtime_error("boom"); }),
      std::runtime_error);
  rows = trace->entries(3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].status.has_value());
  EXPECT_FALSE(rows[0].completed);
  const core::Json json = trace->to_json();
  EXPECT_EQ(json[3], core::Json({{"path", "/api/broken"}, {"status", nullptr}, {"completed", false}}));
  EXPECT_EQ(json[0].size(), 4u) << json[0].dump();
  EXPECT_EQ(json.dump().find("secret"), std::string::npos);
}

TEST(FixtureRequestTrace, InACombinedPhaseEveryEntryKeepsItsMethod) {
  auto trace = std::make_shared<FixtureRequestTrace>(true);
  server::HttpRequest request;
  request.method = "DELETE";
  request.path = "/api/graphs/x";
  traced(*trace, request, [](server::HttpRequest&) { return server::HttpResponse{}; });
  EXPECT_EQ(trace->entries()[0].method, "DELETE");
}

TEST(FixtureRequestTrace, TheServiceRecordsWhatItsLocalOnlyGuardRefusesAndWhatItServes) {
  test::TempDir dir;
  // The port first, so the service expects exactly its own host.
  auto handler = std::make_shared<server::Handler>();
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
  trace_fixture_requests(*app, record);
  app->startup();
  *handler = app->handler();
  http.start();

  auto client = test::loopback_client(port);
  // A Host this launch does not expect: the local-only guard refuses it.
  const auto refused = test::answer_of(client.Get("/api/health?x=1", {{"Host", "127.0.0.1:1"}}));
  EXPECT_EQ(refused.status, 403);
  const auto served = test::answer_of(client.Get("/api/session/ready"));
  EXPECT_EQ(served.status, 200);
  test::stop_service(http, app);

  const core::Json rows = record.local_requests();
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
