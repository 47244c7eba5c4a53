/*
 * Checks how a graph is accepted, ordered and given a budget ceiling. accept_graph validates a
 * graph against the fixture's registry and returns it with a topological order; run_order then
 * cuts that order down to the nodes one run needs, so a graph has to be accepted before it can be
 * ordered. The budget ceiling and incoming map tests work on the graph alone and use no registry.
 */
#include "executor/run_graph.hpp"

#include <limits>

#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

class RunGraph : public ::testing::Test {
 protected:
  // The three types differ in what makes a node runnable: source needs no input, step needs an
  // image, and manual is a step that an untargeted run passes over.
  void SetUp() override {
    registry.register_definition(define("source", {}, {port("image", PortType::IMAGE)}));
    registry.register_definition(define("step", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}));
    registry.register_definition(define("manual", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
                                        {}, [](auto& f) { f.manual_only = true; }));
  }

  graph::NodeRegistry registry;
};

TEST_F(RunGraph, OrderLeavesOutManualNodesUnlessTargeted) {
  // A -> B -> C with B manual-only, and an unrelated D.
  const auto graph = graph_of(json(R"([{"id": "A", "type": "source"}, {"id": "B", "type": "manual"},
                                       {"id": "C", "type": "step"}, {"id": "D", "type": "source"}])"),
                              {{"e1", "A", "image", "B", "image"}, {"e2", "B", "image", "C", "image"}});
  // Without a target, C is dropped along with B, since its input would come from the manual node,
  // while D stays. A target keeps itself and its ancestors, manual ones included, so C gives A, B,
  // C and leaves out the unrelated D.
  const struct {
    std::optional<std::string> target;
    std::vector<std::string> order;
  } cases[] = {
      {std::nullopt, {"A", "D"}},
      {"C", {"A", "B", "C"}},
      {"A", {"A"}},
      {"B", {"A", "B"}},
  };
  const AcceptedGraph accepted = accept_graph(registry, graph);
  for (const auto& c : cases) EXPECT_EQ(run_order(registry, accepted, c.target), c.order) << c.target.value_or("-");
  EXPECT_EQ(outcome_of([&] { run_order(registry, accepted, std::string("Z")); }),
            (Outcome{"KeyError", "Preview node does not exist"}));
}

TEST_F(RunGraph, RunOrdersAreCutFromTheAcceptedOrder) {
  // Two unrelated sources: any order of them is topological, so a run order
  // that kept "B" before "A" can only come from the order it was given.
  const auto graph = graph_of(json(R"([{"id": "A", "type": "source"}, {"id": "B", "type": "source"},
                                       {"id": "C", "type": "step"}])"),
                              {{"e1", "B", "image", "C", "image"}});
  AcceptedGraph accepted = accept_graph(registry, graph);
  EXPECT_EQ(accepted.order, (std::vector<std::string>{"A", "B", "C"}));
  // This is also a valid topological order, since B still precedes C. Targeting C then drops A and
  // keeps the other two in the order given here.
  accepted.order = {"B", "C", "A"};
  EXPECT_EQ(run_order(registry, accepted), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(run_order(registry, accepted, std::string("C")), (std::vector<std::string>{"B", "C"}));
}

TEST_F(RunGraph, OrdersAChainOneHundredThousandNodesDeep) {
  constexpr std::size_t DEPTH = 100'000;
  // Node numbers start at 0, so the 50,000 nodes 0 to 49,999 lie above the manual one and make up
  // the untargeted order. At this depth a walk that recursed once per node could run out of stack.
  const std::size_t middle = DEPTH / 2;
  const auto chain =
      long_chain(DEPTH, [&](std::size_t i) { return i == 0 ? "source" : (i == middle ? "manual" : "step"); });
  const AcceptedGraph accepted = accept_graph(registry, chain);
  ASSERT_EQ(accepted.order.size(), DEPTH);
  EXPECT_EQ(accepted.order.front(), chain_node_id(0));
  EXPECT_EQ(accepted.order.back(), chain_node_id(DEPTH - 1));

  // Everything from the manual node down is left out...
  const std::vector<std::string> untargeted = run_order(registry, accepted);
  ASSERT_EQ(untargeted.size(), middle);
  EXPECT_EQ(untargeted.back(), chain_node_id(middle - 1));
  // ...and a target at the bottom brings back all of its ancestors.
  const std::vector<std::string> targeted = run_order(registry, accepted, chain_node_id(DEPTH - 1));
  EXPECT_EQ(targeted, accepted.order);
}

TEST_F(RunGraph, AcceptRefusesInvalidGraphs) {
  const auto valid = graph_of(json(R"([{"id": "A", "type": "source"}, {"id": "B", "type": "step"}])"),
                              {{"e1", "A", "image", "B", "image"}});
  EXPECT_EQ(accept_graph(registry, valid).graph, valid);
  EXPECT_EQ(accept_graph(registry, valid).order, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(accept_graph(registry, valid.to_public_dict()).graph, valid);
  const auto missing_input = graph_of(json(R"([{"id": "B", "type": "step"}])"), {});
  // Caught by hand, not with EXPECT_THROW, so that the validation result carried by the error can
  // be read.
  try {
    accept_graph(registry, missing_input);
    FAIL() << "accepted an invalid graph";
  } catch (const graph::GraphValidationError& error) {
    EXPECT_FALSE(error.result().valid());
  }
}

TEST_F(RunGraph, BudgetCeilingPrefersSuppliedThenSettings) {
  const core::Decimal fallback = core::Decimal::parse("5");
  // A supplied value wins, then budget_ceiling, then budget_ceiling_usd, then the fallback of 5.
  // Presence decides, not truth: a supplied 0 overrides a setting of 1, and a null budget_ceiling
  // is an error instead of falling through. Booleans are refused as not numeric, while the text
  // "NaN" gets past that check and fails the finite one.
  const struct {
    const char* settings;
    std::optional<Value> supplied;
    std::string result;  // the ceiling, or the error
  } cases[] = {
      {R"({})", std::nullopt, "5"},
      {R"({"budget_ceiling_usd": 2})", std::nullopt, "2"},
      {R"({"budget_ceiling": 1, "budget_ceiling_usd": 2})", std::nullopt, "1"},
      {R"({"budget_ceiling": 1, "budget_ceiling_usd": 2})", Value(0), "0"},
      {R"({"budget_ceiling": 0.1})", std::nullopt, "0.1"},
      {R"({"budget_ceiling": "2.50"})", std::nullopt, "2.5"},
      {R"({})", Value(-1), "ValueError: Graph budget ceiling cannot be negative"},
      {R"({})", Value(true), "TypeError: Graph budget ceiling must be numeric"},
      {R"({"budget_ceiling": null})", std::nullopt, "TypeError: Graph budget ceiling must be numeric"},
      {R"({"budget_ceiling": "abc"})", std::nullopt, "TypeError: Graph budget ceiling must be numeric"},
      {R"({"budget_ceiling": "NaN"})", std::nullopt, "ValueError: Graph budget ceiling must be finite"},
      {R"({})", Value(std::numeric_limits<double>::infinity()), "ValueError: Graph budget ceiling must be finite"},
  };
  for (const auto& c : cases) {
    const auto graph = graph_of(json(R"([{"id": "A", "type": "source"}])"), {}, json(c.settings));
    std::string got;
    try {
      got = budget_ceiling(graph, c.supplied, fallback).to_string();
    } catch (const Error& error) {
      // Errors are folded into the same text as results, so one column of the table can expect
      // either.
      got = std::string(error.kind()) + ": " + error.what();
    }
    EXPECT_EQ(got, c.result) << c.settings;
  }
}

TEST(DefaultBudgetCeiling, ChecksTheNumber) {
  EXPECT_EQ(default_budget_ceiling(Value(5)), core::Decimal::parse("5"));
  EXPECT_EQ(outcome_of([] { default_budget_ceiling(Value(-0.5)); }),
            (Outcome{"ValueError", "Default budget ceiling cannot be negative"}));
  // false is refused by its type and does not count as a ceiling of 0.
  EXPECT_EQ(outcome_of([] { default_budget_ceiling(Value(false)); }),
            (Outcome{"TypeError", "Default budget ceiling must be numeric"}));
}

TEST(IncomingMap, OrdersPortsByFirstEdgeAndEdgesBySlotThenId) {
  const auto graph = graph_of(json(R"([{"id": "a", "type": "x"}, {"id": "b", "type": "x"}, {"id": "c", "type": "x"}])"),
                              {{"e9", "a", "out", "c", "second"},
                               {"e5", "a", "out", "c", "first::2"},
                               {"e3", "b", "out", "c", "first"},
                               {"e1", "b", "out", "c", "first::2"},
                               {"e7", "a", "out", "c", "first::1"}});
  // Bare "first" sorts before ::1 and ::2, which puts e3 and e7 ahead; e1 and e5 share a slot and
  // fall back to their ids, although e5 was given first. Port "second" leads because e9 is the
  // first edge into c.
  const IncomingMap incoming = incoming_map(graph);
  ASSERT_EQ(incoming.size(), 3u);
  EXPECT_TRUE(incoming.at("a").empty());
  const IncomingPorts& ports = incoming.at("c");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].port, "second");
  EXPECT_EQ(ports[1].port, "first");
  std::vector<std::string> ids;
  for (const auto& edge : ports[1].edges) ids.push_back(edge.edge_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"e3", "e7", "e1", "e5"}));
  EXPECT_EQ(node_map(graph).at("b").node_id(), "b");
}

}  // namespace
}  // namespace tessary::executor
