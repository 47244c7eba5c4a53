#include "server/routes/managed_batch_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "server/app_state.hpp"
#include "storage/cache_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/executor_test_support.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using executor::testing::define;
using executor::testing::Flags;
using executor::testing::param;
using executor::testing::port;
using graph::ParamKind;
using graph::PortType;

constexpr auto BATCH_PATIENCE = std::chrono::seconds(60);

// A source whose one picture waits until the test releases it, noting
// whether its run was cancelled meanwhile.
struct SlowBatchSource {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> cancelled{false};
};

void register_batch_types(graph::NodeRegistry& registry, const std::shared_ptr<SlowBatchSource>& slow) {
  const auto paid = [](graph::NodeDefinition::Fields& f) {
    f.generative = true;
    f.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("0.5"); };
  };
  registry.register_definition(define(
      "test_batch_paid_picture", {port("image", PortType::IMAGE, Flags{.accepts_many = true})},
      {port("image", PortType::IMAGE)}, {param("num_images", ParamKind::INTEGER, core::Value(std::int64_t{1}))}, paid));
  registry.register_definition(define("test_batch_paid_source", {}, {port("image", PortType::IMAGE)}, {}, paid));
  registry.register_definition(define(
      "test_batch_slow_picture", {}, {port("image", PortType::IMAGE)}, {}, [slow](graph::NodeDefinition::Fields& f) {
        f.cacheable = false;
        f.handler = [slow](graph::NodeContext& context, const core::Mapping&, const core::Mapping&) {
          slow->started = true;
          while (!slow->release) {
            if (context.cancelled()) {
              slow->cancelled = true;
              context.check_cancelled();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          return context.services().image_store.persist(test::solid_picture(4, 3, 10, 20, 30), {}).to_value();
        };
      }));
}

Json batch_node_json(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}
Json batch_edge(const std::string& id, const std::string& source, const std::string& target,
                const std::string& target_port = "image") {
  return Json{
      {"id", id}, {"source", source}, {"source_port", "image"}, {"target", target}, {"target_port", target_port}};
}
Json batch_graph(Json nodes, Json edges) {
  return Json{{"id", "batch"}, {"name", "Batch"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

class BatchService {
 public:
  BatchService()
      : service("managed-batch", [slow = slow](AppOptions& options) {
          options.extra_node_definitions = [slow](graph::NodeRegistry& registry) {
            register_batch_types(registry, slow);
          };
        }) {}
  // A slow source still waiting lets its request end with the test.
  ~BatchService() { slow->release = true; }

  // Pictures inside the profile, where the service may read them.
  std::vector<std::string> pictures(int count) {
    std::vector<std::string> paths;
    const fs::path folder = service.dir.path() / "data" / "batch";
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      paths.push_back((folder / ("p" + std::to_string(i) + ".png")).string());
      test::write_picture(paths.back(), test::solid_picture(5 + i, 4, 40 * i, 90, 200));
    }
    return paths;
  }
  static Json batch_node(const std::vector<std::string>& paths, const std::string& id = "B") {
    Json images = Json::array();
    for (std::size_t i = 0; i < paths.size(); ++i)
      images.push_back({{"id", "f" + std::to_string(i)}, {"path", paths[i]}});
    return batch_node_json(id, "batch_media", {{"images", images}});
  }

  test::JsonAnswer inputs(const Json& body) { return service.post("/api/managed-workflow/batch-inputs", body); }
  test::JsonAnswer plan(const Json& body) { return service.post("/api/managed-workflow/batch-plan", body); }

  std::shared_ptr<SlowBatchSource> slow = std::make_shared<SlowBatchSource>();
  test::AppOnLoopback service;
};

void expect_batch_refusal(const test::JsonAnswer& answer, int status, const std::string& code,
                          const std::string& message) {
  EXPECT_EQ(answer.status, status) << answer.body;
  EXPECT_EQ(answer.body.value("code", ""), code) << answer.body;
  EXPECT_EQ(answer.body.value("detail", ""), message) << answer.body;
}

TEST(ManagedBatchRoutes, BatchInputsDescribeTheSelectedImagesWithAStableIdentity) {
  BatchService s;
  const auto paths = s.pictures(3);
  const Json body = {{"graph", batch_graph(Json::array({s.batch_node(paths)}), Json::array())}, {"node_id", "B"}};
  const auto first = s.inputs(body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body.at("node_id"), "B");
  ASSERT_EQ(first.body.at("outputs").at("image").size(), 3U);
  EXPECT_EQ(first.body.at("outputs").at("video"), Json::array());
  EXPECT_EQ(first.body.at("outputs").at("image").at(1).at("width"), 6);
  EXPECT_EQ(first.body.at("identity").get<std::string>().size(), 64U);
  // Nothing was exported and no job is left counting.
  EXPECT_FALSE(fs::exists(s.service.dir.path() / "exports"));
  EXPECT_EQ(s.service.app->state().active_jobs(), 0);

  const auto again = s.inputs(body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body.at("identity"), first.body.at("identity"));

  test::write_picture(paths[2], test::solid_picture(9, 9, 1, 2, 3));
  const auto changed = s.inputs(body);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_NE(changed.body.at("identity"), first.body.at("identity"));
}

TEST(ManagedBatchRoutes, BatchVideosAreRenderedIntoTheCacheAndDescribed) {
  BatchService s;
  const auto paths = s.pictures(1);
  const fs::path clip = s.service.dir.path() / "data" / "batch" / "clip.mp4";
  test::write_mp4(clip, {.width = 64, .height = 48, .seconds = "1"});
  const Json batch =
      batch_node_json("B", "batch_media",
                      {{"media_type", "all"},
                       {"images", Json::array({{{"id", "f0"}, {"path", paths[0]}},
                                               {{"id", "v0"}, {"path", clip.string()}, {"kind", "video"}}})}});
  const Json body = {{"graph", batch_graph(Json::array({batch}), Json::array())}, {"node_id", "B"}};
  const auto answer = s.inputs(body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(answer.body.at("outputs").at("image").size(), 1U);
  ASSERT_EQ(answer.body.at("outputs").at("video").size(), 1U);
  const Json& video = answer.body.at("outputs").at("video").at(0);
  const fs::path rendered = video.at("path").get<std::string>();
  EXPECT_EQ(rendered.parent_path(), s.service.app->state().paths->cache / "managed-batch-video");
  const std::string bytes = test::slurp(rendered);
  EXPECT_EQ(video.at("content_sha256"), core::sha256_hex(bytes));
  EXPECT_EQ(video.at("source_size"), bytes.size());
  EXPECT_EQ(video.at("content_type"), "video/mp4");
  EXPECT_EQ(video.at("width"), 64);
  EXPECT_EQ(video.at("height"), 48);
  EXPECT_TRUE(video.at("duration").is_number_float());
  EXPECT_DOUBLE_EQ(video.at("duration").get<double>(), 1.0);
  EXPECT_EQ(video.at("name"), "clip");

  // The render is reused, so the batch keeps its identity.
  const auto again = s.inputs(body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body.at("identity"), answer.body.at("identity"));
}

TEST(ManagedBatchRoutes, BatchInputsRefusals) {
  BatchService s;
  const auto paths = s.pictures(1);
  const Json fed_by_paid =
      batch_graph(Json::array({batch_node_json("PS", "test_batch_paid_source"), s.batch_node(paths)}),
                  Json::array({batch_edge("e0", "PS", "B")}));
  const fs::path outside = s.service.dir.path() / "outside.png";
  test::write_picture(outside, test::solid_picture(2, 2, 1, 1, 1));
  const std::string inputs_code = "batch_inputs_unavailable";
  struct Case {
    const char* name;
    Json body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no graph", {{"node_id", "B"}}, inputs_code, "'graph'"},
      {"no node", {{"graph", fed_by_paid}}, inputs_code, "'node_id'"},
      {"a node that is not Batch Media",
       {{"graph", fed_by_paid}, {"node_id", "PS"}},
       inputs_code,
       "Choose a Batch Media node to prepare."},
      {"a node id that is not text",
       {{"graph", fed_by_paid}, {"node_id", 7}},
       inputs_code,
       "Choose a Batch Media node to prepare."},
      {"a batch fed by a paid generation",
       {{"graph", fed_by_paid}, {"node_id", "B"}},
       inputs_code,
       "Generate the Batch Media input PS before reviewing this run; it has no reusable result in this request."},
      {"an untrusted source",
       {{"graph", batch_graph(Json::array({s.batch_node({outside.string()})}), Json::array())}, {"node_id", "B"}},
       "source_not_authorized",
       "This workflow contains a source path that has not been approved on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_batch_refusal(s.inputs(c.body), 422, c.code, c.message);
  }
  const auto malformed = s.inputs({{"graph", "not a graph"}, {"node_id", "B"}});
  EXPECT_EQ(malformed.status, 422);
  EXPECT_EQ(malformed.body.value("code", ""), inputs_code);
}

TEST(ManagedBatchRoutes, ThePlanMapsEachBatchItemIntoItsOwnInvocation) {
  BatchService s;
  const auto paths = s.pictures(3);
  const Json graph = batch_graph(Json::array({s.batch_node(paths), batch_node_json("P1", "test_batch_paid_picture"),
                                              batch_node_json("P2", "test_batch_paid_picture")}),
                                 Json::array({batch_edge("e1", "B", "P1"), batch_edge("e2", "P1", "P2")}));
  const auto answer = s.plan({{"graph", graph}, {"paid_node_ids", {"P1", "P2"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json& plan = answer.body;
  EXPECT_EQ(plan.at("schema_version"), 1);
  EXPECT_EQ(plan.at("nodes").at("P1"), Json::parse(R"({"item_count":3,"behavior":"map","input_ports":["image"]})"));
  std::vector<std::string> order;
  for (const Json& invocation : plan.at("invocations")) {
    order.push_back(invocation.at("node_id").get<std::string>() + "#" +
                    std::to_string(invocation.at("index").get<int>()));
    const int index = invocation.at("index");
    EXPECT_EQ(invocation.at("bindings"), Json({{"e1", Json::array({index})}}));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"P1#0", "P2#0", "P1#1", "P2#1", "P1#2", "P2#2"}));
  EXPECT_EQ(plan.at("invocations").at(1).at("dependencies"), Json::parse(R"([{"node_id":"P1","index":0}])"));

  // The prepared batch is the one the inputs route answers.
  const auto inputs = s.inputs({{"graph", graph}, {"node_id", "B"}});
  ASSERT_EQ(inputs.status, 200);
  EXPECT_EQ(plan.at("prepared").at("B"), inputs.body);
}

TEST(ManagedBatchRoutes, PlanRefusals) {
  BatchService s;
  const auto paths = s.pictures(2);
  const Json mapped = batch_graph(Json::array({s.batch_node(paths), batch_node_json("P", "test_batch_paid_picture")}),
                                  Json::array({batch_edge("e1", "B", "P")}));
  Json disabled_node = batch_node_json("P", "test_batch_paid_picture");
  disabled_node["disabled"] = true;
  const Json disabled =
      batch_graph(Json::array({s.batch_node(paths), disabled_node}), Json::array({batch_edge("e1", "B", "P")}));
  const Json unbatched = batch_graph(
      Json::array({batch_node_json("PS", "test_batch_paid_source"), batch_node_json("P", "test_batch_paid_picture")}),
      Json::array({batch_edge("e1", "PS", "P")}));
  const Json two_wires =
      batch_graph(Json::array({s.batch_node(paths), BatchService::batch_node(paths, "B2"),
                               batch_node_json("P", "test_batch_paid_picture")}),
                  Json::array({batch_edge("e1", "B", "P", "image::0"), batch_edge("e2", "B2", "P", "image::1")}));
  const Json two_images = batch_graph(
      Json::array({s.batch_node(paths), batch_node_json("P1", "test_batch_paid_picture", {{"num_images", 2}}),
                   batch_node_json("P2", "test_batch_paid_picture")}),
      Json::array({batch_edge("e1", "B", "P1"), batch_edge("e2", "P1", "P2")}));
  const std::string plan_code = "batch_plan_unavailable";
  const std::string distinct = "Choose distinct paid generations to plan.";
  const std::string runnable = "Choose runnable paid generations to plan.";
  struct Case {
    const char* name;
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no paid ids", {{"graph", mapped}}, "'paid_node_ids'"},
      {"no graph", {{"paid_node_ids", {"P"}}}, "'graph'"},
      {"an empty list", {{"graph", mapped}, {"paid_node_ids", Json::array()}}, distinct},
      {"a repeated id", {{"graph", mapped}, {"paid_node_ids", {"P", "P"}}}, distinct},
      {"not a list", {{"graph", mapped}, {"paid_node_ids", "P"}}, distinct},
      {"an unpaid node", {{"graph", mapped}, {"paid_node_ids", {"B"}}}, runnable},
      {"an unknown node", {{"graph", mapped}, {"paid_node_ids", {"Z"}}}, runnable},
      {"a disabled node", {{"graph", disabled}, {"paid_node_ids", {"P"}}}, runnable},
      {"no Batch Media",
       {{"graph", unbatched}, {"paid_node_ids", {"P"}}},
       "Choose a generation connected to Batch Media."},
      {"two batch wires into one mapped input",
       {{"graph", two_wires}, {"paid_node_ids", {"P"}}},
       "Combine these media inputs in one Batch Media node before running with Kiv Balance. Multiple batch wires "
       "into the same mapped input need a combined item order."},
      {"a two-image parent of a per-item child",
       {{"graph", two_images}, {"paid_node_ids", {"P1", "P2"}}},
       "Use one output per generation for this Batch Media chain, or run the multi-output node separately before "
       "continuing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_batch_refusal(s.plan(c.body), 422, plan_code, c.message);
  }
}

TEST(ManagedBatchRoutes, AMaterialisationCountsAsAJobUntilItEnds) {
  BatchService s;
  const Json graph =
      batch_graph(Json::array({batch_node_json("S", "test_batch_slow_picture"), batch_node_json("B", "batch_media")}),
                  Json::array({batch_edge("e0", "S", "B")}));
  auto answer = std::async(std::launch::async, [&] { return s.inputs({{"graph", graph}, {"node_id", "B"}}); });
  const auto deadline = std::chrono::steady_clock::now() + BATCH_PATIENCE;
  while (!s.slow->started && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(s.slow->started);
  AppState& state = s.service.app->state();
  if (s.slow->started) {
    EXPECT_EQ(state.active_jobs(), 1);
    EXPECT_THROW(state.cache->purge(), storage::CacheBusyError);
    EXPECT_THROW(state.node_cache->purge(), storage::CacheBusyError);
  }

  s.slow->release = true;
  const auto done = answer.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body.at("outputs").at("image").size(), 1U);
  EXPECT_EQ(state.active_jobs(), 0);
  EXPECT_NO_THROW(state.cache->purge());
}

// Sends a request on a connection of its own and closes it unanswered.
class AbandonedRequest {
 public:
  AbandonedRequest(int port, const std::string& path, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  ~AbandonedRequest() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(ManagedBatchRoutes, AMaterialisationStopsWhenItsClientGoesAway) {
  BatchService s;
  const Json graph =
      batch_graph(Json::array({batch_node_json("S", "test_batch_slow_picture"), batch_node_json("B", "batch_media")}),
                  Json::array({batch_edge("e0", "S", "B")}));
  AbandonedRequest request(s.service.port, "/api/managed-workflow/batch-inputs",
                           core::to_compact_json(Json{{"graph", graph}, {"node_id", "B"}}));
  auto deadline = std::chrono::steady_clock::now() + BATCH_PATIENCE;
  while (!s.slow->started && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(s.slow->started);
  request.close();
  deadline = std::chrono::steady_clock::now() + BATCH_PATIENCE;
  AppState& state = s.service.app->state();
  while ((!s.slow->cancelled || state.active_jobs() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(s.slow->cancelled);
  EXPECT_EQ(state.active_jobs(), 0);
}

}  // namespace
}  // namespace tessary::server
