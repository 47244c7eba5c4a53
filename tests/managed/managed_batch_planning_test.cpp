/*
 * Checks the plan that splits a run over Batch Media nodes into separate paid generations.
 * BatchPlanner stands in for the caller: it prepares outputs for the batch nodes, strips the graph
 * with batch_planning_graph, lets the executor estimate it while a ManagedBatchTrace watches, and
 * then asks the trace for its plan. The tests read that JSON for the order, item positions and
 * dependencies of the invocations, and for the shapes that are refused. The rest call
 * upstream_closure, batch_planning_graph and prepared_batch_identity directly, partly with very
 * deep input that plain recursion would not survive.
 */
#include "managed/managed_batch_planning.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "executor/graph_executor.hpp"
#include "support/graph_run_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using core::Value;
using namespace tessary::executor::testing;
using graph::Behavior;
using graph::NodeDefinition;
using graph::ParamKind;
using graph::PortType;

Json batch_plan_node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// A Batch Media stand-in, a paid image generation (with a "num_images"
// parameter) and a paid collage over a list of images.
std::vector<graph::NodeDefinitionPtr> batch_planning_types() {
  const auto json_param = [](const std::string& name) { return param(name, ParamKind::JSON, Value(core::List{})); };
  // What makes a node paid in these tests: it is generative and has an estimator. The price is the
  // same whatever the parameters, and no test here looks at it.
  const auto paid = [](NodeDefinition::Fields& f) {
    f.generative = true;
    f.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("0.5"); };
  };
  return {
      define("test_batch",
             {optional_port("image", PortType::IMAGE, Flags{.many = true, .accepts_many = true, .collect_many = true})},
             {port("image", PortType::IMAGE, Flags{.many = true}), port("video", PortType::VIDEO, Flags{.many = true})},
             {json_param("images"), json_param("excluded_ids"), json_param("connected_image_keys"),
              json_param("connected_video_keys")},
             [](NodeDefinition::Fields& f) {
               // The batch node gathers everything wired into it in one run instead of running
               // once per item.
               f.behavior = Behavior::REDUCE;
               f.collects_media_batch = true;
             }),
      define("test_paid_picture", {port("image", PortType::IMAGE, Flags{.accepts_many = true})},
             {port("image", PortType::IMAGE)}, {param("num_images", ParamKind::INTEGER, Value(std::int64_t{1}))}, paid),
      define("test_paid_collage", {port("images", PortType::IMAGE, Flags{.many = true})},
             {port("image", PortType::IMAGE)}, {},
             [&](NodeDefinition::Fields& f) {
               // Adds the paid fields first and then makes the node a reducer, so a whole list of
               // images costs one invocation. The picture node keeps the default behavior and is
               // planned once per item.
               paid(f);
               f.behavior = Behavior::REDUCE;
             }),
  };
}

struct BatchPlanner {
  ExecutorHarness harness{batch_planning_types()};

  // The plan of `graph` with the Batch Media nodes named in `items` holding
  // that many images each.
  Json plan(const graph::GraphPayload& graph, const std::vector<std::string>& paid,
            const std::map<std::string, std::size_t>& items) {
    std::set<std::string, std::less<>> batches;
    executor::PreparedOutputs prepared;
    // Each batch node gets made-up file names such as "B-0.png" and "B-1.png". Their number is
    // what shapes the plan, and a count of zero gives an empty list, which one of the refusals
    // needs.
    for (const auto& [id, count] : items) {
      batches.insert(id);
      core::List images;
      for (std::size_t i = 0; i < count; ++i) images.push_back(Value(id + "-" + std::to_string(i) + ".png"));
      core::Mapping outputs;
      outputs.set("image", Value(std::move(images)));
      outputs.set("video", Value(core::List{}));
      prepared.emplace(id, std::move(outputs));
    }
    const graph::GraphPayload planning = batch_planning_graph(graph, batches);
    // The trace is built on the stripped graph, the same one the executor walks below, and not on
    // the graph the test passed in.
    ManagedBatchTrace trace(planning, paid, batches, harness.registry);
    executor::EstimateOptions options;
    // Trace and prepared outputs are handed over as pointers, so both must stay alive until the
    // estimate is done.
    options.planning_trace = &trace;
    options.planning_outputs = &prepared;
    // The estimate itself is thrown away. The call is made for its side effect of filling the
    // trace, which is why the plan is taken only after it.
    harness.executor->estimate(planning, options);
    return trace.plan();
  }
};

// "node#index" of every invocation, in order.
std::vector<std::string> invocation_order(const Json& plan) {
  std::vector<std::string> out;
  for (const Json& invocation : plan.at("invocations")) {
    out.push_back(invocation.at("node_id").get<std::string>() + "#" +
                  std::to_string(invocation.at("index").get<int>()));
  }
  return out;
}

TEST(ManagedBatchPlanning, EachBatchItemMappedIntoAPaidNodeIsOneInvocation) {
  BatchPlanner planner;
  const auto graph =
      graph_of(Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("P", "test_paid_picture")}),
               {{"e1", "B", "image", "P", "image"}});
  const Json plan = planner.plan(graph, {"P"}, {{"B", 3}});
  EXPECT_EQ(plan.at("schema_version"), 1);
  // P takes one image per run, so the three items of B become three runs and the behavior is
  // "map".
  EXPECT_EQ(plan.at("nodes").at("P"), json(R"({"item_count":3,"behavior":"map","input_ports":["image"]})"));
  ASSERT_EQ(plan.at("invocations").size(), 3U);
  for (int i = 0; i < 3; ++i) {
    const Json& invocation = plan.at("invocations").at(i);
    EXPECT_EQ(invocation.at("index"), i);
    // A binding names the edge from the batch and the zero-based item positions that this
    // invocation uses, so the second one holds {"e1":[1]}.
    EXPECT_EQ(invocation.at("bindings"), Json({{"e1", Json::array({i})}}));
    // B is not a paid node and its outputs are already prepared, so there is no invocation to wait
    // for.
    EXPECT_EQ(invocation.at("dependencies"), Json::array());
    EXPECT_EQ(invocation.at("context"), Json::array({Json{{"node_id", "P"}, {"index", i}}}));
    EXPECT_EQ(invocation.at("inputs"), json(R"({"image":{"mode":"per_item","item_count":1}})"));
  }
}

TEST(ManagedBatchPlanning, ACollectedBatchIsOneInvocationBindingEveryPosition) {
  BatchPlanner planner;
  const auto graph =
      graph_of(Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("C", "test_paid_collage")}),
               {{"e1", "B", "image", "C", "images"}});
  const Json plan = planner.plan(graph, {"C"}, {{"B", 3}});
  ASSERT_EQ(plan.at("invocations").size(), 1U);
  const Json& only = plan.at("invocations").at(0);
  // The same three items as in the mapped case, but all their positions sit in one binding,
  // because the collage takes the list as a whole.
  EXPECT_EQ(only.at("bindings"), json(R"({"e1":[0,1,2]})"));
  EXPECT_EQ(only.at("inputs"), json(R"({"images":{"mode":"collected","item_count":3}})"));
  EXPECT_EQ(plan.at("nodes").at("C").at("behavior"), "reduce");
}

TEST(ManagedBatchPlanning, ChainedPaidNodesAlternateAsTheirDependenciesAllow) {
  BatchPlanner planner;
  const auto graph =
      graph_of(Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("P1", "test_paid_picture"),
                            batch_plan_node("P2", "test_paid_picture")}),
               {{"e1", "B", "image", "P1", "image"}, {"e2", "P1", "image", "P2", "image"}});
  // Both request orders must give the same plan: P2 cannot run before P1 has made its image,
  // whichever of them is named first.
  for (const std::vector<std::string>& paid : {std::vector<std::string>{"P1", "P2"}, {"P2", "P1"}}) {
    const Json plan = planner.plan(graph, paid, {{"B", 3}});
    EXPECT_EQ(invocation_order(plan), (std::vector<std::string>{"P1#0", "P2#0", "P1#1", "P2#1", "P1#2", "P2#2"}));
    // Position 3 is P2#1, the second step of the second item.
    const Json& second = plan.at("invocations").at(3);
    // P2 is wired to P1 through e2, yet its binding names e1. Positions are traced back to the
    // edge that leaves the batch, so every invocation can be matched to a batch item.
    EXPECT_EQ(second.at("bindings"), json(R"({"e1":[1]})"));
    // P2#1 waits for P1#1 and for no other item, so a chain for one item does not depend on the
    // other chains.
    EXPECT_EQ(second.at("dependencies"), json(R"([{"node_id":"P1","index":1}])"));
    EXPECT_EQ(second.at("context"), json(R"([{"node_id":"P1","index":1},{"node_id":"P2","index":1}])"));
  }

  // Independent nodes over one batch: ties go to the node first in the request.
  const auto fork = graph_of(Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("X", "test_paid_picture"),
                                          batch_plan_node("Y", "test_paid_picture")}),
                             {{"e1", "B", "image", "X", "image"}, {"e2", "B", "image", "Y", "image"}});
  // The graph lists X before Y while the request lists Y first. Ordering by the graph would put
  // X#0 in front, so this tells the two orders apart.
  EXPECT_EQ(invocation_order(planner.plan(fork, {"Y", "X"}, {{"B", 2}})),
            (std::vector<std::string>{"Y#0", "X#0", "Y#1", "X#1"}));
}

TEST(ManagedBatchPlanning, ShapesThatCannotBeIndependentInvocationsAreRefused) {
  BatchPlanner planner;
  struct Case {
    const char* name;
    Json nodes;
    std::vector<std::vector<std::string>> edges;
    std::vector<std::string> paid;
    std::map<std::string, std::size_t> items;
    std::string message;
  };
  // Each shape breaks the pairing of one batch item with one invocation. Two wires into one input
  // give two item lists with no common order, two images from P1 leave P2 with two candidates per
  // item, and an empty batch leaves P with nothing to run.
  const std::vector<Case> cases = {
      {"two batch wires into one mapped input",
       Json::array({batch_plan_node("B1", "test_batch"), batch_plan_node("B2", "test_batch"),
                    batch_plan_node("P", "test_paid_picture")}),
       {{"e1", "B1", "image", "P", "image::0"}, {"e2", "B2", "image", "P", "image::1"}},
       {"P"},
       {{"B1", 2}, {"B2", 2}},
       "Combine these media inputs in one Batch Media node before running with Kiv Balance. Multiple batch wires "
       "into the same mapped input need a combined item order."},
      {"a two-image parent feeding a per-item child",
       Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("P1", "test_paid_picture", {{"num_images", 2}}),
                    batch_plan_node("P2", "test_paid_picture")}),
       {{"e1", "B", "image", "P1", "image"}, {"e2", "P1", "image", "P2", "image"}},
       {"P1", "P2"},
       {{"B", 2}},
       "Use one output per generation for this Batch Media chain, or run the multi-output node separately before "
       "continuing."},
      {"a selected generation the batch never reaches",
       Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("P", "test_paid_picture")}),
       {{"e1", "B", "image", "P", "image"}},
       {"P"},
       {{"B", 0}},
       "Generation P has no runnable batch inputs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = test::outcome_of([&] { planner.plan(graph_of(c.nodes, c.edges), c.paid, c.items); });
    EXPECT_EQ(outcome.kind, "ValueError");
    // The whole message is compared, since it tells the user how to rearrange the graph.
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(ManagedBatchPlanning, AtMost4096InvocationsArePlanned) {
  BatchPlanner planner;
  const auto graph =
      graph_of(Json::array({batch_plan_node("B", "test_batch"), batch_plan_node("P", "test_paid_picture")}),
               {{"e1", "B", "image", "P", "image"}});
  const Json full = planner.plan(graph, {"P"}, {{"B", MAX_BATCH_INVOCATIONS}});
  EXPECT_EQ(full.at("invocations").size(), MAX_BATCH_INVOCATIONS);
  // Positions count from zero, so the last of 4096 items is 4095. The number is written out here
  // and must be changed together with MAX_BATCH_INVOCATIONS.
  EXPECT_EQ(full.at("invocations").back().at("bindings"), Json({{"e1", Json::array({4095})}}));
  // One item more is refused outright, and no shortened plan is returned.
  const auto over = test::outcome_of([&] { planner.plan(graph, {"P"}, {{"B", MAX_BATCH_INVOCATIONS + 1}}); });
  EXPECT_EQ(over.message, "This batch has too many generations to review together. Split it into smaller runs.");
}

TEST(ManagedBatchPlanning, TheClosureAndThePlanningGraphKeepOnlyWhatFeedsTheSeeds) {
  const auto graph = graph_of(Json::array({batch_plan_node("S", "text_source"), batch_plan_node("B", "test_batch"),
                                           batch_plan_node("P", "test_paid_picture"), batch_plan_node("Q", "shout")}),
                              {{"e0", "S", "text", "Q", "text"}, {"e1", "B", "image", "P", "image"}});
  // Only B feeds P, so S, Q and the edge between them drop out. The nodes that stay keep the order
  // of the original graph, which the two checks by position depend on.
  const auto closure = upstream_closure(graph, {"P"});
  ASSERT_EQ(closure.nodes().size(), 2U);
  EXPECT_EQ(closure.nodes()[0].node_id(), "B");
  EXPECT_EQ(closure.nodes()[1].node_id(), "P");
  ASSERT_EQ(closure.edges().size(), 1U);

  Json params = {{"images", Json::array({"/a.png"})}, {"excluded_ids", Json::array({"x"})}};
  const auto fed =
      graph_of(Json::array({batch_plan_node("S", "text_source"), batch_plan_node("B", "test_batch", params),
                            batch_plan_node("P", "test_paid_picture")}),
               {{"e0", "S", "text", "B", "image"}, {"e1", "B", "image", "P", "image"}});
  // With its outputs prepared, B needs nothing to feed it, so the edge e0 into it goes while the
  // edge e1 out of it stays.
  const auto planning = batch_planning_graph(fed, {"B"});
  ASSERT_EQ(planning.edges().size(), 1U);
  EXPECT_EQ(planning.edges()[0].edge_id(), "e1");
  // In the input B stands at position 1, behind S, and has two params, images and excluded_ids.
  // One of them is to be left.
  EXPECT_EQ(planning.nodes()[1].params().size(), 1U);
}

TEST(ManagedBatchPlanning, TheClosureOfAChainOneHundredThousandDeepIsOneWalk) {
  // Deep enough that one call frame per node would be likely to exhaust the stack, and that
  // searching all edges again for each node would take far too long.
  constexpr std::size_t DEPTH = 100'000;
  const auto chain = long_chain(
      DEPTH, [](std::size_t i) { return i == 0 ? "text_source" : "shout"; }, "text");
  const std::string last = chain.nodes().back().node_id();
  EXPECT_EQ(upstream_closure(chain, {last}).nodes().size(), DEPTH);
  // Starting from the second node, only the first lies upstream, so the result holds one edge and
  // none of the long chain below it.
  EXPECT_EQ(upstream_closure(chain, {chain.nodes()[1].node_id()}).edges().size(), 1U);
}

TEST(ManagedBatchPlanning, TheIdentityIsTheDigestOfSortedCompactAsciiJson) {
  const Json outputs = json(R"({"video":[{"duration":2.0,"name":"é"}],"image":[{"width":3,"ratio":0.1}]})");
  EXPECT_EQ(prepared_batch_identity(outputs),
            core::sha256_hex(R"({"image":[{"ratio":0.1,"width":3}],"video":[{"duration":2.0,"name":"\u00e9"}]})"));
  // A deep document is refused, never overflows the stack.
  Json deep = Json::array();
  for (int i = 0; i < 100'000; ++i) {
    Json wrapper = Json::array();
    // Moving keeps each round cheap. A copy would go down through all the levels built so far,
    // which is the deep recursion this test wants to keep out of its own setup.
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  Json document = Json::object();
  document["image"] = std::move(deep);
  EXPECT_EQ(test::outcome_of([&] { prepared_batch_identity(document); }).kind, "ValueError");
}

}  // namespace
}  // namespace tessary::managed
