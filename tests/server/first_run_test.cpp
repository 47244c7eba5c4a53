// The whole path of a run over HTTP: the run route admits and queues the
// graph, the service's own worker executes it, and the job's event stream
// carries it to its terminal event.
#include <httplib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/run_admission.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

class FirstRun : public ::testing::Test {
 protected:
  FirstRun() {
    AppOptions options;
    options.data_root = dir.path() / "data";
    options.diagnostics_scope = "development";
    options.resource_root = fs::path(TESSARY_SOURCE_ROOT);
    options.environment = storage::EnvironmentMap{};
    options.extra_node_definitions = [](graph::NodeRegistry& registry) {
      using executor::testing::define;
      using graph::PortType;
      registry.register_definition(define("greeting", {}, {executor::testing::port("text", PortType::TEXT)}, {},
                                          [](graph::NodeDefinition::Fields& f) {
                                            f.handler = [](graph::NodeContext&, const core::Mapping&,
                                                           const core::Mapping&) { return core::Value("hello"); };
                                          }));
      registry.register_definition(define("paid_shout", {executor::testing::port("text", PortType::TEXT)}, {executor::testing::port("text", PortType::TEXT)},
                                          {}, [](graph::NodeDefinition::Fields& f) {
                                            f.generative = true;
                                            f.paid_estimator = [](const core::Mapping&) {
                                              return core::Decimal::parse("0.25");
                                            };
                                            f.handler = [](graph::NodeContext&, const core::Mapping&,
                                                           const core::Mapping& in) {
                                              return core::Value(in.find("text")->as_text() + "!");
                                            };
                                          }));
    };
    options.event_stream_heartbeat_seconds = 1.0;
    app = create_app(std::move(options));
    app->startup();
    app->state().config_store->save(settings::TessaryConfig().with_changes([](settings::SettingValues& v) {
      v.budget_ceiling = core::Decimal::parse("5");
      v.minimum_spend_threshold = core::Decimal::parse("0.1");
    }));
    server = std::make_unique<HttpServer>(app->handler());
    port = server->bind(0);
    server->start();
  }
  ~FirstRun() override {
    server->stop();
    app->shutdown();
  }

  // The event names of a job's stream, read until the service ends it.
  std::vector<std::string> follow(const std::string& job_id) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    std::string text;
    auto result = client.Get(("/api/jobs/" + job_id + "/events").c_str(), [&](const char* data, std::size_t size) {
      text.append(data, size);
      return true;
    });
    EXPECT_TRUE(result);
    std::vector<std::string> names;
    for (std::size_t at = 0; (at = text.find("event: ", at)) != std::string::npos;) {
      const std::size_t end = text.find('\n', at);
      names.push_back(text.substr(at + 7, end - at - 7));
      at = end;
    }
    return names;
  }

  test::TempDir dir{"first-run"};
  std::unique_ptr<TessaryApp> app;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(FirstRun, AConfirmedPaidRunIsQueuedExecutedAndStreamedToItsEnd) {
  const Json graph = core::parse_json(R"({"schema_version": 1, "id": "wf", "name": "First", "nodes": [
      {"id": "s", "type": "greeting"}, {"id": "p", "type": "paid_shout"}],
      "edges": [{"id": "e1", "source": "s", "source_port": "text", "target": "p", "target_port": "text"}]})");
  httplib::Client client("127.0.0.1", port);
  // Unconfirmed: refused before anything is queued.
  auto refused = client.Post("/api/run", core::to_compact_json(Json{{"graph", graph}}), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 402) << refused->body;

  const httplib::Headers confirmed = {{std::string(PAID_CONFIRMED_HEADER), "true"}};
  auto accepted =
      client.Post("/api/run", confirmed, core::to_compact_json(Json{{"graph", graph}}), "application/json");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  const std::string job_id = core::parse_json(accepted->body).at("job_id").get<std::string>();

  const auto names = follow(job_id);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "done") << core::to_compact_json(Json(names));
  const Json record = app->state().jobs.load()->get(job_id);
  EXPECT_EQ(record["status"], "done") << record.dump();
  // The job's scratch folder is gone once it ended.
  EXPECT_FALSE(fs::exists(app->state().paths->work / job_id));
}

}  // namespace
}  // namespace tessary::server
