#include "executor/graph_estimate.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "executor/graph_executor.hpp"
#include "support/graph_run_support.hpp"

namespace tessary::executor {
namespace {

using namespace tessary::executor::testing;
using core::Decimal;

Json node_json(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

graph::GraphPayload paid_graph(const std::string& words, const std::string& nonce = {}) {
  Json paid = node_json("P", "paid_caption");
  if (!nonce.empty()) paid["generation_nonce"] = nonce;
  return graph_of(Json::array({node_json("L", "list_source", {{"text", words}}), paid}),
                  {{"e1", "L", "items", "P", "text"}});
}

const NodeEstimate& paid_node(const GraphEstimate& estimate, const std::string& id) {
  for (const auto& node : estimate.paid_nodes) {
    if (node.node_id == id) return node;
  }
  throw KeyError("no paid estimate for " + id);
}

const NodeExecutionEstimate& execution_node(const GraphEstimate& estimate, const std::string& id) {
  for (const auto& node : estimate.execution_nodes) {
    if (node.node_id == id) return node;
  }
  throw KeyError("no estimate for " + id);
}

ExecuteOptions confirmed() {
  ExecuteOptions options;
  options.paid_confirmed = true;
  return options;
}

TEST(GraphEstimate, PricesAChainOneHundredThousandNodesDeep) {
  constexpr std::size_t kDepth = 100'000;
  ExecutorHarness harness;
  const auto chain = long_chain(
      kDepth, [](std::size_t i) { return i == 0 ? "text_source" : "shout"; }, "text");
  const GraphEstimate estimate = harness.executor->estimate(chain);
  ASSERT_EQ(estimate.execution_nodes.size(), kDepth);
  EXPECT_EQ(estimate.execution_nodes.back().node_id, chain_node_id(kDepth - 1));
  EXPECT_EQ(estimate.execution_nodes.back().item_count, 1);
  EXPECT_TRUE(estimate.execution_nodes.back().exact);
  EXPECT_TRUE(estimate.total_usd.is_zero());
}

TEST(GraphEstimate, OnlyRowsThatMissTheCacheAreBilled) {
  ExecutorHarness harness;
  const GraphEstimate cold = harness.executor->estimate(paid_graph("a b c"));
  EXPECT_TRUE(cold.exact);
  EXPECT_EQ(cold.total_usd, Decimal::parse("0.75"));
  EXPECT_EQ(cold.budget_ceiling_usd, Decimal(5));

  const ExecutionResult run = harness.executor->execute(paid_graph("a b c"), confirmed());
  const GraphEstimate warm = harness.executor->estimate(paid_graph("a b c"));
  EXPECT_TRUE(warm.total_usd.is_zero());
  EXPECT_EQ(paid_node(warm, "P").billable_items, 0);
  EXPECT_EQ(execution_node(warm, "L").cached_items, 1);
  EXPECT_FALSE(execution_node(warm, "P").will_execute());

  // Two of the three entries gone: one cached row, two billable.
  const auto& keys = run.node("P")->cache_keys;
  ASSERT_EQ(keys.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) std::filesystem::remove(*harness.store.lookup(keys[i], ".json"));
  const GraphEstimate partial = harness.executor->estimate(paid_graph("a b c"));
  const NodeEstimate& paid = paid_node(partial, "P");
  EXPECT_EQ(paid.item_count, 3);
  EXPECT_EQ(paid.cached_items, 1);
  EXPECT_EQ(paid.billable_items, 2);
  EXPECT_EQ(paid.estimated_usd, Decimal::parse("0.50"));
  EXPECT_EQ(paid.potential_usd, Decimal::parse("0.75"));
  EXPECT_TRUE(paid.exact);
  EXPECT_EQ(partial.total_usd, Decimal::parse("0.50"));

  // A new generation nonce makes every row billable again.
  const GraphEstimate fresh = harness.executor->estimate(paid_graph("a b c", "feedbeef"));
  EXPECT_EQ(paid_node(fresh, "P").billable_items, 3);
  EXPECT_EQ(fresh.total_usd, Decimal::parse("0.75"));
}

TEST(GraphEstimate, AGraphWithoutPaidNodesCostsNothing) {
  ExecutorHarness harness;
  const auto graph = graph_of(Json::array({node_json("A", "text_source", {{"text", "hi"}}), node_json("B", "shout")}),
                              {{"e1", "A", "text", "B", "text"}});
  const GraphEstimate estimate = harness.executor->estimate(graph);
  EXPECT_TRUE(estimate.exact);
  EXPECT_TRUE(estimate.total_usd.is_zero());
  EXPECT_TRUE(estimate.paid_nodes.empty());
  ASSERT_EQ(estimate.execution_nodes.size(), 2u);
  EXPECT_EQ(estimate.execution_nodes[1].node_id, "B");
  EXPECT_TRUE(estimate.execution_nodes[1].will_execute());
  EXPECT_EQ(harness.nodes.counter.calls("text_source"), 0);
}

TEST(GraphEstimate, WhatOnlyRunningCanTellIsNotExact) {
  auto vague = define("vague_source", {}, {port("items", PortType::TEXT, Flags{.many = true})}, {},
                      [](NodeDefinition::Fields& f) { f.behavior = Behavior::EXPAND; });
  auto bad_count =
      define("bad_count", {}, {port("items", PortType::TEXT, Flags{.many = true})}, {}, [](NodeDefinition::Fields& f) {
        f.behavior = Behavior::EXPAND;
        f.count_estimator = [](const Mapping&, std::int64_t) { return std::int64_t{-1}; };
      });
  ExecutorHarness harness({vague, bad_count});
  const auto from = [](const std::string& type) {
    return graph_of(Json::array({node_json("V", type), node_json("P", "paid_caption")}),
                    {{"e1", "V", "items", "P", "text"}});
  };
  const GraphEstimate estimate = harness.executor->estimate(from("vague_source"));
  EXPECT_FALSE(estimate.exact);
  EXPECT_FALSE(execution_node(estimate, "V").exact);
  EXPECT_FALSE(paid_node(estimate, "P").exact);
  EXPECT_EQ(paid_node(estimate, "P").item_count, 1);
  EXPECT_EQ(estimate.total_usd, Decimal::parse("0.25"));

  test::expect_error<EstimateUnavailableError>([&] { harness.executor->estimate(from("bad_count")); },
                                               "Count estimators must return nonnegative integers");
}

TEST(GraphEstimate, MismatchedListsRaiseOnlyWhenTheInputsAreExact) {
  auto pair = define(
      "pair", {port("a", PortType::TEXT, Flags{.map_many = true}), port("b", PortType::TEXT, Flags{.map_many = true})},
      {port("text", PortType::TEXT)});
  ExecutorHarness harness({pair});
  const auto graph_with = [](bool exact) {
    Json second = node_json("Y", "list_source", {{"text", "p q r"}});
    // Per-item overrides without an item key make the source's keys uncertain.
    if (!exact) second["overrides"] = Json{{"some.png", {{"text", "z"}}}};
    return graph_of(Json::array({node_json("X", "list_source", {{"text", "x y"}}), second, node_json("Z", "pair")}),
                    {{"e1", "X", "items", "Z", "a"}, {"e2", "Y", "items", "Z", "b"}});
  };
  test::expect_error<ExecutionShapeError>([&] { harness.executor->estimate(graph_with(true)); },
                                          "List input lengths must match");
  const GraphEstimate lenient = harness.executor->estimate(graph_with(false));
  EXPECT_EQ(execution_node(lenient, "Z").item_count, 2);
  EXPECT_FALSE(execution_node(lenient, "Z").exact);
}

TEST(GraphEstimate, AnUncheckedNodeCountsOnlyWhenEveryRowIsCached) {
  ExecutorHarness harness;
  const auto graph_with = [](const std::string& text, bool exclude) {
    Json middle = node_json("B", "shout");
    if (exclude) middle["run_excluded"] = true;
    return graph_of(Json::array({node_json("A", "text_source", {{"text", text}}), middle, node_json("C", "shout")}),
                    {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  };
  harness.executor->execute(graph_with("hi", false));

  const GraphEstimate reused = harness.executor->estimate(graph_with("hi", true));
  EXPECT_EQ(execution_node(reused, "B").item_count, 1);
  EXPECT_EQ(execution_node(reused, "B").cached_items, 1);
  EXPECT_EQ(execution_node(reused, "C").cached_items, 1);

  const GraphEstimate missing = harness.executor->estimate(graph_with("changed", true));
  EXPECT_EQ(execution_node(missing, "B").item_count, 0);
  EXPECT_EQ(execution_node(missing, "C").item_count, 0);
}

// Records the trace calls as short texts.
class RecordingTrace : public ManagedBatchShape {
 public:
  std::vector<std::string> calls;
  void begin(const graph::GraphNode& node, const NodeDefinition&) override {
    calls.push_back("begin " + node.node_id());
  }
  void edge(const graph::GraphEdge& edge, const Packet<PlanItem>& items, const Packet<PlanItem>& packet) override {
    calls.push_back("edge " + edge.edge_id() + " " + std::to_string(items.size()) + "/" +
                    std::to_string(packet.size()));
  }
  void passthrough(const PortPackets<PlanItem>& outputs) override {
    calls.push_back("passthrough " + std::to_string(outputs.size()));
  }
  void selection(const GraphExecutor&, const graph::GraphNode& node, const NodeDefinition&, const NodeInputs<PlanItem>&,
                 const std::vector<Row<PlanItem>>& rows, RowMode mode) override {
    calls.push_back("selection " + node.node_id() + " " + std::string(row_mode_text(mode)) + " " +
                    std::to_string(rows.size()));
  }
  void output(const graph::GraphNode& node, const NodeDefinition&, std::size_t row_index, const Row<PlanItem>&,
              const PortPackets<PlanItem>&, bool count_exact) override {
    calls.push_back("output " + node.node_id() + " " + std::to_string(row_index) + (count_exact ? " exact" : ""));
  }
};

TEST(GraphEstimate, ThePlanningTraceFollowsTheWalk) {
  ExecutorHarness harness;
  Json disabled = node_json("D", "shout");
  disabled["disabled"] = true;
  const auto graph = graph_of(
      Json::array({node_json("A", "list_source", {{"text", "a b"}}), node_json("B", "shout"), disabled,
                   node_json("J", "joiner")}),
      {{"e1", "A", "items", "B", "text"}, {"e2", "B", "text", "D", "text"}, {"e3", "D", "text", "J", "texts"}});
  RecordingTrace trace;
  EstimateOptions options;
  options.planning_trace = &trace;
  harness.executor->estimate(graph, options);
  EXPECT_EQ(trace.calls, (std::vector<std::string>{
                             "begin A",
                             "selection A source 1",
                             "output A 0 exact",
                             "begin B",
                             "edge e1 2/2",
                             "selection B map 2",
                             "output B 0 exact",
                             "output B 1 exact",
                             "begin D",
                             "edge e2 2/2",
                             "passthrough 1",
                             "begin J",
                             "edge e3 2/2",
                             "selection J reduce 1",
                             "output J 0 exact",
                         }));

  // A trace that refuses the plan ends the estimate with its error.
  class Refusing : public ManagedBatchShape {
    void selection(const GraphExecutor&, const graph::GraphNode&, const NodeDefinition&, const NodeInputs<PlanItem>&,
                   const std::vector<Row<PlanItem>>&, RowMode) override {
      throw ValueError("The executor's estimated and runtime input shapes disagree. This batch needs review.");
    }
  } refusing;
  options.planning_trace = &refusing;
  EXPECT_EQ(test::outcome_of([&] { harness.executor->estimate(graph, options); }).kind, "ValueError");
}

TEST(GraphEstimate, BatchMediaPreparedOrCountedFromItsSelection) {
  const auto json_param = [](const std::string& name) { return param(name, ParamKind::JSON, Value(core::List{})); };
  auto batch =
      define("test_batch",
             {optional_port("image", PortType::IMAGE, Flags{.many = true, .accepts_many = true, .collect_many = true}),
              optional_port("video", PortType::VIDEO, Flags{.many = true, .accepts_many = true, .collect_many = true})},
             {port("image", PortType::IMAGE, Flags{.many = true}), port("video", PortType::VIDEO, Flags{.many = true})},
             {json_param("images"), json_param("excluded_ids"), json_param("item_order"),
              json_param("connected_image_keys"), json_param("connected_video_keys")},
             [](NodeDefinition::Fields& f) {
               f.behavior = Behavior::REDUCE;
               f.collects_media_batch = true;
             });
  auto make_image = define("make_image", {}, {port("image", PortType::IMAGE)});
  auto look = define("look", {port("image", PortType::IMAGE)}, {port("text", PortType::TEXT)});
  ExecutorHarness harness({batch, make_image, look});
  const Json params = {
      {"images", Json::array({Json{{"id", "f1"}, {"path", "/a.png"}}, Json{{"id", "f2"}, {"path", "/b.png"}}})},
      {"excluded_ids", Json::array({"connected:e2:0"})}};
  const auto graph = graph_of(Json::array({node_json("G1", "make_image"), node_json("G2", "make_image"),
                                           node_json("M", "test_batch", params), node_json("K", "look")}),
                              {{"e1", "G1", "image", "M", "image::0"},
                               {"e2", "G2", "image", "M", "image::1"},
                               {"e3", "M", "image", "K", "image"}});

  // Two folder images and one connected image whose value only the run
  // knows (the other connected one is excluded by its key).
  const GraphEstimate counted = harness.executor->estimate(graph);
  EXPECT_FALSE(execution_node(counted, "M").exact);
  EXPECT_EQ(execution_node(counted, "K").item_count, 3);
  EXPECT_FALSE(execution_node(counted, "K").exact);

  PreparedOutputs prepared;
  prepared["M"] =
      test::map({{"image", Value(core::List{Value("a.png"), Value("b.png")})}, {"video", Value(core::List{})}});
  EstimateOptions options;
  options.planning_outputs = &prepared;
  const GraphEstimate given = harness.executor->estimate(graph, options);
  EXPECT_TRUE(execution_node(given, "M").exact);
  EXPECT_EQ(execution_node(given, "K").item_count, 2);
  EXPECT_TRUE(execution_node(given, "K").exact);
}

TEST(CompatibilityNodes, PaidNodesAndEverythingUpstreamOfThem) {
  ExecutorHarness harness;
  const auto graph = graph_of(Json::array({node_json("A", "text_source", {{"text", "x"}}), node_json("B", "shout"),
                                           node_json("P", "paid_caption"), node_json("C", "shout"),
                                           node_json("D", "text_source", {{"text", "y"}}), node_json("J", "joiner")}),
                              {{"e1", "A", "text", "B", "text"},
                               {"e2", "B", "text", "P", "text"},
                               {"e3", "P", "text", "C", "text"},
                               {"e4", "C", "text", "J", "texts::0"},
                               {"e5", "D", "text", "J", "texts::1"}});
  EXPECT_EQ(compatibility_nodes(harness.registry, graph), (NodeIdSet{"A", "B", "P"}));
}

TEST(DefaultBatchMediaSelection, InventoryThenConnectedItemsWithoutTheExcluded) {
  const Mapping params =
      test::map({{"images", value_of(R"([{"id": "f1"}, {"path": "/v.mp4", "kind": "video"}, {"id": "gone"}])")},
                 {"excluded_ids", value_of(R"(["gone", "connected:e1:1"])")},
                 {"connected_image_keys", value_of(R"(["connected:e1:0", "connected:e1:1"])")}});
  const Mapping inputs =
      test::map({{"image", Value(core::Tuple{{Value("/x.png"), Value("/y.png"), Value("/z.png")}})}});
  EXPECT_EQ(default_batch_media_selection(params, inputs),
            (std::vector<std::string>{"image", "video", "image", "image"}));
}

}  // namespace
}  // namespace tessary::executor
