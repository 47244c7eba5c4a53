/*
 * Checks that a graph's estimate gives the row counts, cache hits, keys and prices that a run then
 * shows. Small graphs run on an ExecutorHarness, whose cache links the steps: a first run writes
 * entries and a later estimate finds them. The early tests pin single rules for billing,
 * exactness, unchecked nodes, tracing and batch media. The large table test then estimates a
 * graph, executes it and compares the two row by row, so there the estimate must come before the
 * run that fills the cache. Two short tests at the end cover compatibility_nodes and the default
 * batch media selection.
 */
#include "executor/graph_estimate.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_shapes.hpp"
#include "executor/graph_executor.hpp"
#include "image_io/image_result.hpp"
#include "support/graph_run_support.hpp"

namespace tessary::executor {
namespace {

using namespace tessary::executor::testing;
using core::Decimal;

Json estimate_node(const std::string& id, const std::string& type, const Json& params = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"params", params}};
}

// The list gives one item per word and the paid node maps over them, so "a b c" makes three paid
// rows at 0.25 each. The nonce is written only when given, which leaves the plain graph's keys
// equal from call to call.
graph::GraphPayload paid_graph(const std::string& words, const std::string& nonce = {}) {
  Json paid = estimate_node("P", "paid_caption");
  if (!nonce.empty()) paid["generation_nonce"] = nonce;
  return graph_of(Json::array({estimate_node("L", "list_source", {{"text", words}}), paid}),
                  {{"e1", "L", "items", "P", "text"}});
}

// Returns a reference into the estimate, so the estimate must outlive its use. A missing node
// throws rather than returning a default, which keeps a wrong id from passing as a zero price.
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

// Executing a graph with a billable row needs this flag; without it the run stops with
// PaidConfirmationRequired.
ExecuteOptions confirmed() {
  ExecuteOptions options;
  options.paid_confirmed = true;
  return options;
}

// At this depth a walk that recursed once per node could exhaust the stack, so the test holds the
// estimate to a walk whose stack use does not grow with the chain.
TEST(GraphEstimate, PricesAChainOneHundredThousandNodesDeep) {
  constexpr std::size_t DEPTH = 100'000;
  ExecutorHarness harness;
  const auto chain = long_chain(
      DEPTH, [](std::size_t i) { return i == 0 ? "text_source" : "shout"; }, "text");
  const GraphEstimate estimate = harness.executor->estimate(chain);
  ASSERT_EQ(estimate.execution_nodes.size(), DEPTH);
  EXPECT_EQ(estimate.execution_nodes.back().node_id, chain_node_id(DEPTH - 1));
  EXPECT_EQ(estimate.execution_nodes.back().item_count, 1);
  EXPECT_TRUE(estimate.execution_nodes.back().exact);
  EXPECT_TRUE(estimate.total_usd.is_zero());
}

TEST(GraphEstimate, OnlyRowsThatMissTheCacheAreBilled) {
  ExecutorHarness harness;
  const GraphEstimate cold = harness.executor->estimate(paid_graph("a b c"));
  EXPECT_TRUE(cold.exact);
  // Three uncached rows at 0.25 each give 0.75.
  EXPECT_EQ(cold.total_usd, Decimal::parse("0.75"));
  EXPECT_EQ(cold.budget_ceiling_usd, Decimal(5));

  // This run writes the cache entries that the later estimates find, and its result lists the keys
  // used below to delete some of them.
  const ExecutionResult run = harness.executor->execute(paid_graph("a b c"), confirmed());
  const GraphEstimate warm = harness.executor->estimate(paid_graph("a b c"));
  EXPECT_TRUE(warm.total_usd.is_zero());
  EXPECT_EQ(paid_node(warm, "P").billable_items, 0);
  // The list node counts as one cached row although it yields three items; rows are counted by
  // calls, not by outputs.
  EXPECT_EQ(execution_node(warm, "L").cached_items, 1);
  EXPECT_FALSE(execution_node(warm, "P").will_execute());

  // Two of the three entries gone: one cached row, two billable.
  const auto& keys = run.node("P")->cache_keys;
  // Stops the test before keys[1] and keys[2] are read if the run made fewer rows.
  ASSERT_EQ(keys.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) std::filesystem::remove(*harness.store.lookup(keys[i], ".json"));
  const GraphEstimate partial = harness.executor->estimate(paid_graph("a b c"));
  const NodeEstimate& paid = paid_node(partial, "P");
  EXPECT_EQ(paid.item_count, 3);
  EXPECT_EQ(paid.cached_items, 1);
  EXPECT_EQ(paid.billable_items, 2);
  EXPECT_EQ(paid.estimated_usd, Decimal::parse("0.50"));
  // The potential price ignores the cache: three rows at 0.25 make 0.75, while the estimated price
  // covers only the two missing rows, 0.50.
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
  const auto graph =
      graph_of(Json::array({estimate_node("A", "text_source", {{"text", "hi"}}), estimate_node("B", "shout")}),
               {{"e1", "A", "text", "B", "text"}});
  const GraphEstimate estimate = harness.executor->estimate(graph);
  EXPECT_TRUE(estimate.exact);
  EXPECT_TRUE(estimate.total_usd.is_zero());
  EXPECT_TRUE(estimate.paid_nodes.empty());
  ASSERT_EQ(estimate.execution_nodes.size(), 2u);
  EXPECT_EQ(estimate.execution_nodes[1].node_id, "B");
  EXPECT_TRUE(estimate.execution_nodes[1].will_execute());
  // Estimating must not call handlers; the source's count of 1 comes from planning alone.
  EXPECT_EQ(harness.nodes.counter.calls("text_source"), 0);
}

TEST(GraphEstimate, WhatOnlyRunningCanTellIsNotExact) {
  // An expanding node without a count estimator can give any number of items, so the plan assumes
  // one and marks it inexact. The paid node below inherits that: one row, 0.25, not exact.
  auto vague = define("vague_source", {}, {port("items", PortType::TEXT, Flags{.many = true})}, {},
                      [](NodeDefinition::Fields& f) { f.behavior = Behavior::EXPAND; });
  auto bad_count =
      define("bad_count", {}, {port("items", PortType::TEXT, Flags{.many = true})}, {}, [](NodeDefinition::Fields& f) {
        f.behavior = Behavior::EXPAND;
        // A negative count is an estimator that broke its contract, so it must raise an error
        // instead of entering the plan as a number of rows.
        f.count_estimator = [](const Mapping&, std::int64_t) { return std::int64_t{-1}; };
      });
  ExecutorHarness harness({vague, bad_count});
  const auto from = [](const std::string& type) {
    return graph_of(Json::array({estimate_node("V", type), estimate_node("P", "paid_caption")}),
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
  // Both inputs are mapped in step, row i taking item i of each list, so the two lists need equal
  // lengths.
  auto pair = define(
      "pair", {port("a", PortType::TEXT, Flags{.map_many = true}), port("b", PortType::TEXT, Flags{.map_many = true})},
      {port("text", PortType::TEXT)});
  // A list whose length only running tells.
  auto uncounted =
      define("uncounted", {}, {port("items", PortType::TEXT, Flags{.many = true})}, {}, [](NodeDefinition::Fields& f) {
        f.behavior = Behavior::EXPAND;
        // The estimate never learns that this handler makes three items, since there is no count
        // estimator and handlers are not called while planning.
        f.handler = [](graph::NodeContext&, const Mapping&, const Mapping&) {
          return Value(core::List{Value("p"), Value("q"), Value("r")});
        };
      });
  ExecutorHarness harness({pair, uncounted});
  const auto graph_with = [](bool exact) {
    const Json second =
        exact ? estimate_node("Y", "list_source", {{"text", "p q r"}}) : estimate_node("Y", "uncounted");
    return graph_of(
        Json::array({estimate_node("X", "list_source", {{"text", "x y"}}), second, estimate_node("Z", "pair")}),
        {{"e1", "X", "items", "Z", "a"}, {"e2", "Y", "items", "Z", "b"}});
  };
  // Here both lengths are known, two against three, so the run is certain to fail and the estimate
  // says so at once.
  test::expect_error<ExecutionShapeError>([&] { harness.executor->estimate(graph_with(true)); },
                                          "List input lengths must match");
  const GraphEstimate lenient = harness.executor->estimate(graph_with(false));
  // With Y's length unknown a mismatch cannot be proved. Z is counted at 2, the length of X's
  // list, and marked inexact instead of raising.
  EXPECT_EQ(execution_node(lenient, "Z").item_count, 2);
  EXPECT_FALSE(execution_node(lenient, "Z").exact);
}

TEST(GraphEstimate, AnUncheckedNodeCountsOnlyWhenEveryRowIsCached) {
  ExecutorHarness harness;
  const auto graph_with = [](const std::string& text, bool exclude) {
    Json middle = estimate_node("B", "shout");
    if (exclude) middle["run_excluded"] = true;
    return graph_of(
        Json::array({estimate_node("A", "text_source", {{"text", text}}), middle, estimate_node("C", "shout")}),
        {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});
  };
  // Running with B checked caches the rows for "hi"; the excluded graph can reuse them only
  // because its inputs are the same.
  harness.executor->execute(graph_with("hi", false));

  const GraphEstimate reused = harness.executor->estimate(graph_with("hi", true));
  EXPECT_EQ(execution_node(reused, "B").item_count, 1);
  EXPECT_EQ(execution_node(reused, "B").cached_items, 1);
  EXPECT_EQ(execution_node(reused, "C").cached_items, 1);

  // The new text gives B a key with no entry, and an excluded node may not run to fill it. B
  // therefore counts zero rows, and C, which has no other input, counts zero too.
  const GraphEstimate missing = harness.executor->estimate(graph_with("changed", true));
  EXPECT_EQ(execution_node(missing, "B").item_count, 0);
  EXPECT_EQ(execution_node(missing, "C").item_count, 0);
}

// Records the trace calls as short texts.
class RecordingTrace : public ManagedBatchShape {
 public:
  // One flat list for the hooks below, so a test can compare the order across nodes as well as the
  // contents.
  std::vector<std::string> calls;
  void begin(const graph::GraphNode& node, const NodeDefinition&) override {
    calls.push_back("begin " + node.node_id());
  }
  // Writes both sizes as items/packet, so an edge that changed the number of items on its way to
  // the input would show as two different numbers.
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
  // Called once per row; the suffix records whether the number of outputs is known, not whether
  // their values are.
  void output(const graph::GraphNode& node, const NodeDefinition&, std::size_t row_index, const Row<PlanItem>&,
              const PortPackets<PlanItem>&, bool count_exact) override {
    calls.push_back("output " + node.node_id() + " " + std::to_string(row_index) + (count_exact ? " exact" : ""));
  }
};

TEST(GraphEstimate, ThePlanningTraceFollowsTheWalk) {
  ExecutorHarness harness;
  Json disabled = estimate_node("D", "shout");
  disabled["disabled"] = true;
  const auto graph = graph_of(
      Json::array({estimate_node("A", "list_source", {{"text", "a b"}}), estimate_node("B", "shout"), disabled,
                   estimate_node("J", "joiner")}),
      {{"e1", "A", "items", "B", "text"}, {"e2", "B", "text", "D", "text"}, {"e3", "D", "text", "J", "texts"}});
  RecordingTrace trace;
  EstimateOptions options;
  // The options hold a plain pointer, so the trace must stay alive until estimate() returns.
  options.planning_trace = &trace;
  harness.executor->estimate(graph, options);
  // For a node that runs, the order is begin, its edges, the selection and then one output per
  // row: B maps two items and so logs outputs 0 and 1. The disabled D has no selection or outputs;
  // it logs a passthrough, and its two items go on to J, which reduces them in one row.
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
    // Throws at the row selection, before any output is planned for that node, which is the point
    // where a trace can compare the planned rows with its own.
    void selection(const GraphExecutor&, const graph::GraphNode&, const NodeDefinition&, const NodeInputs<PlanItem>&,
                   const std::vector<Row<PlanItem>>&, RowMode) override {
      throw ValueError("The executor's estimated and runtime input shapes disagree. This batch needs review.");
    }
  } refusing;
  options.planning_trace = &refusing;
  // The error kind must arrive unchanged, not wrapped in an estimate error, so that the caller can
  // tell a refused plan from an unavailable one.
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
               // As a reducing node that collects media, it takes its connected images in one row
               // and answers lists, so the item count below it depends on the selection and not on
               // its row count.
               f.behavior = Behavior::REDUCE;
               f.collects_media_batch = true;
             });
  auto make_image = define("make_image", {}, {port("image", PortType::IMAGE)});
  auto look = define("look", {port("image", PortType::IMAGE)}, {port("text", PortType::TEXT)});
  ExecutorHarness harness({batch, make_image, look});
  // Connected items are excluded by a key of edge id and item index: "connected:e2:0" drops the
  // first item of edge e2. Folder entries are named by their own id, here f1 and f2.
  const Json params = {
      {"images", Json::array({Json{{"id", "f1"}, {"path", "/a.png"}}, Json{{"id", "f2"}, {"path", "/b.png"}}})},
      {"excluded_ids", Json::array({"connected:e2:0"})}};
  const auto graph = graph_of(Json::array({estimate_node("G1", "make_image"), estimate_node("G2", "make_image"),
                                           estimate_node("M", "test_batch", params), estimate_node("K", "look")}),
                              {{"e1", "G1", "image", "M", "image::0"},
                               {"e2", "G2", "image", "M", "image::1"},
                               {"e3", "M", "image", "K", "image"}});

  // Two folder images and one connected image whose value only the run
  // knows (the other connected one is excluded by its key).
  const GraphEstimate counted = harness.executor->estimate(graph);
  EXPECT_FALSE(execution_node(counted, "M").exact);
  // Two folder images plus the item of e1 make three. The connected image is known only as a place
  // in the list, hence the inexact flag.
  EXPECT_EQ(execution_node(counted, "K").item_count, 3);
  EXPECT_FALSE(execution_node(counted, "K").exact);

  PreparedOutputs prepared;
  // Prepared outputs are keyed by node id and then by port. They replace the counting: K now sees
  // the two images given here rather than the three counted from the selection, and both nodes
  // become exact.
  prepared["M"] =
      test::map({{"image", Value(core::List{Value("a.png"), Value("b.png")})}, {"video", Value(core::List{})}});
  EstimateOptions options;
  options.planning_outputs = &prepared;
  const GraphEstimate given = harness.executor->estimate(graph, options);
  EXPECT_TRUE(execution_node(given, "M").exact);
  EXPECT_EQ(execution_node(given, "K").item_count, 2);
  EXPECT_TRUE(execution_node(given, "K").exact);
}

// ---------------------------------------------------------------------------
// The estimate against the run it predicts

// What a run did, item by item: the handler calls it made, the rows it
// started, the rows it served from the cache and the key each row read or
// wrote.
struct RunRecord {
  // A node that started no row has no entry here, nor in cached if it had no hit, so readers check
  // count() first and take a missing node as zero.
  std::map<std::string, std::int64_t> started;
  std::map<std::string, std::int64_t> cached;
  // The key is the node id with the row index, the same shape planned_keys() returns, so that the
  // two maps can be compared entry by entry.
  std::map<std::pair<std::string, std::int64_t>, std::string> keys;
};

RunRecord record_of(const EventLog& log) {
  RunRecord record;
  for (const auto& event : log.events()) {
    // Events about the whole run or a whole node carry no item index and say nothing about a row.
    if (!event.node_id() || !event.item_index()) continue;
    const std::string& node = *event.node_id();
    if (event.kind() == "item_started") ++record.started[node];
    if (event.kind() == "item_cached") ++record.cached[node];
    // A row's key is reported when it is served from the cache or when it completes, never at its
    // start. Reading both kinds covers the rows that hit as well as those that ran.
    if (event.kind() == "item_cached" || event.kind() == "item_completed") {
      if (const Value* key = event.data().find("cache_key")) record.keys[{node, *event.item_index()}] = key->as_text();
    }
  }
  return record;
}

// The keys the estimate made for its exact rows, by node and row.
std::map<std::pair<std::string, std::int64_t>, std::string> planned_keys(ExecutorHarness& harness,
                                                                         const graph::GraphPayload& graph) {
  // Calls estimate_graph directly, with the harness's own registry and cache, because the row keys
  // come back through the RunPlan passed as its last argument.
  const RecentCacheEntries entries(harness.executor->node_cache());
  const BatchMediaSelector selection = default_batch_media_selection;
  const EstimateEnvironment environment{harness.registry, entries, selection, *harness.executor};
  const AcceptedGraph accepted = accept_graph(harness.registry, graph);
  RunPlan plan;
  estimate_graph(environment, accepted.graph, accepted.order, Decimal(100), nullptr, nullptr, &plan);
  std::map<std::pair<std::string, std::int64_t>, std::string> keys;
  // The plan holds each node's rows at its position in the graph.
  for (std::size_t position = 0; position < plan.invocations.size(); ++position) {
    const auto& slots = plan.invocations[position];
    const std::string& node = accepted.graph.nodes().at(position).node_id();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // A slot stays empty when the row has no exact plan. Empty slots are skipped without closing
      // the gap, so i remains the row index that the run's events use.
      if (slots[i]) keys[{node, static_cast<std::int64_t>(i)}] = slots[i]->key;
    }
  }
  return keys;
}

// Node types beside the harness's own for the equivalence table: two mapped
// inputs, a reroute, a list whose texts join into one prompt, a paid
// generator with a scalar prompt, a tile planner, a paid generator of tiles
// and a folder input.
std::vector<NodeDefinitionPtr> equivalence_types(CallCounter& calls, const std::string& file) {
  // Wraps a handler so that each call is counted under its type before it runs. The wrapper copies
  // the type and handler but holds the counter by reference, so the counter must outlive the node
  // definitions.
  const auto counted = [&calls](const std::string& type, graph::NodeHandler handler) {
    return [&calls, type, handler](graph::NodeContext& context, const Mapping& params, const Mapping& inputs) {
      calls.count(type);
      return handler(context, params, inputs);
    };
  };
  // Gives the paid types below a fixed price of 0.10 a row, apart from the harness's paid_caption
  // at 0.25.
  const auto paid = [](NodeDefinition::Fields& f) {
    f.generative = true;
    f.required_secret = "fal_api_key";
    f.paid_estimator = [](const Mapping&) { return Decimal::parse("0.10"); };
  };
  std::vector<NodeDefinitionPtr> types;
  types.push_back(define(
      "pair", {port("a", PortType::TEXT, Flags{.map_many = true}), port("b", PortType::TEXT, Flags{.map_many = true})},
      {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
        f.handler = counted("pair", [](graph::NodeContext&, const Mapping&, const Mapping& in) {
          return Value(text_of(*in.find("a")) + "/" + text_of(*in.find("b")));
        });
      }));
  // Declared as routing its input value, it hands on what it receives, which lets a list's join
  // rule be followed through it as through the routers of the join tests.
  types.push_back(define(
      "relay", {port("value", PortType::TEXT)}, {port("value", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
        f.routing = graph::ValueRouting::INPUT_VALUE;
        f.handler =
            counted("relay", [](graph::NodeContext&, const Mapping&, const Mapping& in) { return *in.find("value"); });
      }));
  types.push_back(define("lines", {}, {port("text", PortType::TEXT, Flags{.many = true, .joins_text = true})},
                         {param("text", ParamKind::TEXT, Value(""))}, [&](NodeDefinition::Fields& f) {
                           f.behavior = Behavior::EXPAND;
                           // Uses the same split as the handler, so the planned count and the
                           // number of items made cannot drift apart: "one two" gives 2 in both.
                           f.count_estimator = [](const Mapping& params, std::int64_t) {
                             return static_cast<std::int64_t>(TestNodes::split(text_of(*params.find("text"))).size());
                           };
                           f.handler = counted("lines", [](graph::NodeContext&, const Mapping& params, const Mapping&) {
                             core::List words;
                             for (const auto& w : TestNodes::split(text_of(*params.find("text"))))
                               words.emplace_back(w);
                             return Value(std::move(words));
                           });
                         }));
  types.push_back(define("paid_prompt", {port("prompt", PortType::TEXT)}, {port("text", PortType::TEXT)}, {},
                         [&](NodeDefinition::Fields& f) {
                           paid(f);
                           f.handler =
                               counted("paid_prompt", [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                 return Value("said:" + text_of(*in.find("prompt")));
                               });
                         }));
  types.push_back(
      define("tiler", {}, {port("tiles", PortType::IMAGE, Flags{.many = true})},
             {param("generate_selected_only", ParamKind::BOOLEAN, Value(false)),
              param("selected_tiles", ParamKind::JSON, Value(core::List{}))},
             [&, file](NodeDefinition::Fields& f) {
               f.behavior = Behavior::EXPAND;
               f.plans_tiles = true;
               // Counts the four tiles made, whatever is selected. Neither this nor the handler
               // reads the selection parameters, so choosing among the tiles is left to the
               // executor in both the estimate and the run.
               f.count_estimator = [](const Mapping&, std::int64_t) { return std::int64_t{4}; };
               // The digests of the tiles it will make, as an Image Input knows its file's.
               f.asset_hasher = [](const Mapping&, const Mapping&) {
                 return std::vector<std::string>{digest_of('0'), digest_of('1'), digest_of('2'), digest_of('3')};
               };
               f.handler = counted("tiler", [file](graph::NodeContext&, const Mapping&, const Mapping&) {
                 core::List tiles;
                 // Tile i takes hash character i - 1, in the order the asset hasher lists them:
                 // T002 gets '1', the second digest. If the two orders differed, the keys planned
                 // for the node below would not be those of the run.
                 for (int i = 1; i <= 4; ++i)
                   tiles.push_back(image_value("T00" + std::to_string(i), file, "0123"[i - 1]));
                 return Value(std::move(tiles));
               });
             }));
  types.push_back(define("paid_tile", {port("image", PortType::IMAGE)}, {port("text", PortType::TEXT)}, {},
                         [&](NodeDefinition::Fields& f) {
                           paid(f);
                           f.handler = counted("paid_tile", [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                             return Value("tile:" + text_of(*core::member_of(*in.find("image"), "name")));
                           });
                         }));
  types.push_back(define("paid_batch", {port("texts", PortType::TEXT, Flags{.many = true, .accepts_collection = true})},
                         {port("text", PortType::TEXT)}, {}, [&](NodeDefinition::Fields& f) {
                           paid(f);
                           f.handler =
                               counted("paid_batch", [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                                 return Value("batch:" + text_of(*in.find("texts")));
                               });
                         }));
  const auto json_param = [](const std::string& name) { return param(name, ParamKind::JSON, Value(core::List{})); };
  types.push_back(define(
      "folder",
      {optional_port("image", PortType::IMAGE, Flags{.many = true, .accepts_many = true, .collect_many = true}),
       optional_port("video", PortType::VIDEO, Flags{.many = true, .accepts_many = true, .collect_many = true})},
      {port("image", PortType::IMAGE, Flags{.many = true}), port("video", PortType::VIDEO, Flags{.many = true})},
      {json_param("images"), json_param("excluded_ids"), json_param("item_order"), json_param("connected_image_keys"),
       json_param("connected_video_keys")},
      [&](NodeDefinition::Fields& f) {
        f.behavior = Behavior::REDUCE;
        f.collects_media_batch = true;
        f.source_only = true;
        // The folder's files, named by their listed names.
        const auto listed = [file](const Mapping& params) {
          core::List images;
          char hash = '4';
          for (const auto& name : *core::list_items(*params.find("images"))) {
            images.push_back(image_value(text_of(name), file, hash++));
          }
          return Value(Mapping{{{"image", Value(std::move(images))}, {"video", Value(core::List{})}}});
        };
        // Counts up from '4' exactly as the listing does, so a.png, b.png and c.png get '4', '5'
        // and '6' in both places. The planned digests have to match the content hashes of the
        // images the handler returns.
        f.asset_hasher = [](const Mapping& params, const Mapping&) {
          std::vector<std::string> digests;
          char hash = '4';
          for (std::size_t i = 0; i < core::list_items(*params.find("images"))->size(); ++i)
            digests.push_back(digest_of(hash++));
          return digests;
        };
        f.plan_estimator = [listed](const Mapping& params, const Mapping&) { return listed(params); };
        f.handler = counted(
            "folder", [listed](graph::NodeContext&, const Mapping& params, const Mapping&) { return listed(params); });
      }));
  // A source that digests an outside file but answers a bare text, which
  // carries no content digest of its own.
  types.push_back(define("noted", {}, {port("text", PortType::TEXT)}, {param("text", ParamKind::TEXT, Value(""))},
                         [&](NodeDefinition::Fields& f) {
                           f.asset_hasher = [](const Mapping&, const Mapping&) {
                             return std::vector<std::string>{digest_of('9')};
                           };
                           f.handler = counted("noted", [](graph::NodeContext&, const Mapping& params, const Mapping&) {
                             return *params.find("text");
                           });
                         }));
  // A source of outside files bundled as References holds them: each file
  // is digested, but the one collection it answers carries no content digest
  // of its own; and a paid node reading such a collection.
  types.push_back(
      define("bundle", {}, {port("references", PortType::REFERENCES)},
             {param("images", ParamKind::JSON, Value(core::List{}))}, [&, file](NodeDefinition::Fields& f) {
               // Gives one digest per listed file, the same '8' that each image in the collection
               // carries. Two files therefore yield two digests although the node answers a single
               // value.
               f.asset_hasher = [](const Mapping& params, const Mapping&) {
                 return std::vector<std::string>(core::list_items(*params.find("images"))->size(), digest_of('8'));
               };
               f.handler = counted("bundle", [file](graph::NodeContext&, const Mapping& params, const Mapping&) {
                 image_io::ReferenceCollection collection;
                 for (const auto& name : *core::list_items(*params.find("images"))) {
                   collection.items.push_back(image_io::ImageResult::from_value(image_value(text_of(name), file, '8')));
                 }
                 return collection.to_value();
               });
             }));
  types.push_back(define("paid_refs", {port("references", PortType::REFERENCES)}, {port("text", PortType::TEXT)}, {},
                         [&](NodeDefinition::Fields& f) {
                           paid(f);
                           f.handler = counted("paid_refs", [](graph::NodeContext&, const Mapping&, const Mapping& in) {
                             // Answers only the size of the collection, "refs:2" for two images,
                             // so that number is the one thing the text shows of what reached the
                             // node.
                             const auto collection = image_io::ReferenceCollection::from_value(*in.find("references"));
                             return Value("refs:" + std::to_string(collection.items.size()));
                           });
                         }));
  return types;
}

// One row of the table below. The fields are filled by position, so their order matters, and a
// case that sets a later field writes empty braces for those it skips.
struct EquivalenceCase {
  std::string name;
  graph::GraphPayload graph;
  // Run before the estimate: nothing, the graph itself (a cached re-run),
  // or the graph and then the loss of the entries of this node's later rows.
  enum class Before { nothing, run, run_then_lose_rows } before = Before::nothing;
  // Read only when rows are to be lost. The node must have run at least two rows, since the first
  // row's entry is kept.
  std::string losing_node = {};
  // The nodes whose rows only running can tell; every other node is exact.
  std::set<std::string> inexact = {};
  // What runs before in place of the graph itself (the graph with its
  // unchecked nodes checked, so that they have entries to reuse).
  std::optional<graph::GraphPayload> run_first = std::nullopt;
};

// Each case gets a fresh harness, may run once to fill its cache, is estimated, and is then run
// for real with its events recorded. Counts, keys, paid calls and spend of that run must equal the
// estimate wherever it claims to be exact.
TEST(GraphEstimate, EveryRowKeyAndPriceIsWhatTheRunDoes) {
  const auto n = [](const std::string& id, const std::string& type, const Json& params = Json::object()) {
    return estimate_node(id, type, params);
  };
  // list_source "a b c" -> paid_caption -> joiner -> shout.
  const auto batch = graph_of(
      Json::array(
          {n("L", "list_source", {{"text", "a b c"}}), n("P", "paid_caption"), n("J", "joiner"), n("S", "shout")}),
      {{"e1", "L", "items", "P", "text"}, {"e2", "P", "text", "J", "texts"}, {"e3", "J", "text", "S", "text"}});
  // The two lists pair up as x/p and y/q, so the paid node below has two rows to price.
  const auto rows =
      graph_of(Json::array({n("X", "list_source", {{"text", "x y"}}), n("Y", "list_source", {{"text", "p q"}}),
                            n("Z", "pair"), n("P", "paid_caption")}),
               {{"e1", "X", "items", "Z", "a"}, {"e2", "Y", "items", "Z", "b"}, {"e3", "Z", "text", "P", "text"}});
  // In the cold case the joined text depends on texts W has not made yet, so R and Q are listed as
  // inexact. After a run those texts are in the cache, and the cached case expects every node to
  // be exact.
  const auto router =
      graph_of(Json::array({n("W", "lines", {{"text", "one two"}}), n("R", "relay"), n("Q", "paid_prompt")}),
               {{"e1", "W", "text", "R", "value"}, {"e2", "R", "value", "Q", "prompt"}});
  // Four tiles are made and two are selected, one id in lower case, so the estimate and the run
  // must also agree on how an id is matched to a tile.
  const auto tiles = graph_of(
      Json::array(
          {n("T", "tiler", {{"generate_selected_only", true}, {"selected_tiles", Json::array({"T002", "t004"})}}),
           n("G", "paid_tile")}),
      {{"e1", "T", "tiles", "G", "image"}});
  const auto folder = graph_of(Json::array({n("F", "folder", {{"images", Json::array({"a.png", "b.png", "c.png"})}}),
                                            n("G", "paid_tile"), n("S", "shout")}),
                               {{"e1", "F", "image", "G", "image"}, {"e2", "G", "text", "S", "text"}});
  Json unchecked = n("B", "shout");
  unchecked["run_excluded"] = true;
  Json off = n("D", "shout");
  off["disabled"] = true;
  // B is unchecked and, in the cold case, has nothing to reuse, while D is disabled and passes A's
  // two items straight on to the paid node. Both states sit side by side in one graph so that one
  // cannot be taken for the other.
  const auto switched = graph_of(
      Json::array({n("A", "list_source", {{"text", "u v"}}), unchecked, off, n("P", "paid_caption")}),
      {{"e1", "A", "items", "B", "text"}, {"e2", "A", "items", "D", "text"}, {"e3", "D", "text", "P", "text"}});
  // A batch of three whose second item a slotted edge replaces.
  const auto overridden = graph_of(Json::array({n("L", "list_source", {{"text", "a b c"}}),
                                                n("O", "text_source", {{"text", "other"}}), n("B", "paid_batch")}),
                                   {{"e1", "L", "items", "B", "texts"}, {"e2", "O", "text", "B", "texts::1"}});
  // Texts made from the folder's images, captioned at a price that a
  // per-file override would change.
  Json priced = n("C", "paid_caption");
  // If the estimate applied this price to the text made from a.png and the run did not, or the
  // other way round, the totals would differ by 0.25 for that row, and the spend check would show
  // it.
  priced["overrides"] = Json{{"a.png", {{"price", "0.50"}}}};
  const auto texts_of_images = graph_of(
      Json::array({n("F", "folder", {{"images", Json::array({"a.png", "b.png"})}}), n("G", "paid_tile"), priced}),
      {{"e1", "F", "image", "G", "image"}, {"e2", "G", "text", "C", "text"}});
  const auto noted = graph_of(Json::array({n("N", "noted", {{"text", "memo"}}), n("C", "paid_caption")}),
                              {{"e1", "N", "text", "C", "text"}});
  const auto collected = graph_of(Json::array({n("B", "bundle", {{"images", Json::array({"a.png", "b.png"})}}),
                                               n("R", "paid_refs"), n("S", "shout")}),
                                  {{"e1", "B", "references", "R", "references"}, {"e2", "R", "text", "S", "text"}});
  // Unchecked nodes that reuse entries an earlier run with them checked
  // wrote: one below a source that hashes its file (walked, then found to
  // publish its planned items), one of three rows; each above a paid node.
  const auto with_u = [&](const Json& source, bool unchecked) {
    // The flag is written in both forms, true or false, so the graph run first and the graph
    // estimated differ only in its value.
    Json middle = n("U", "shout");
    middle["run_excluded"] = unchecked;
    // The list source names its output "items" and the noted source names its output "text"; the
    // edge has to use the right one.
    const std::string port = source["type"] == "list_source" ? "items" : "text";
    return graph_of(Json::array({source, middle, n("C", "paid_caption")}),
                    {{"e1", source["id"], port, "U", "text"}, {"e2", "U", "text", "C", "text"}});
  };
  const Json memo = n("N", "noted", {{"text", "memo"}});
  const Json words = n("L", "list_source", {{"text", "a b c"}});
  const auto free_only =
      graph_of(Json::array({n("A", "text_source", {{"text", "hi"}}), n("B", "shout"), n("C", "shout")}),
               {{"e1", "A", "text", "B", "text"}, {"e2", "B", "text", "C", "text"}});

  using Before = EquivalenceCase::Before;
  // Many graphs appear twice, cold and after a run, because the two cases take different paths:
  // planned keys that miss, and planned keys that must hit entries written by an earlier run. The
  // cases that lose rows mix both within one node.
  const std::vector<EquivalenceCase> cases = {
      {"batch, cold", batch},
      {"batch, cached re-run", batch, Before::run},
      {"batch, two paid rows lost", batch, Before::run_then_lose_rows, "P"},
      {"rows of two lists", rows},
      {"rows of two lists, cached", rows, Before::run},
      {"router joining a list into one prompt", router, Before::nothing, {}, {"R", "Q"}},
      {"router, cached", router, Before::run},
      {"selected tiles", tiles},
      {"selected tiles, cached", tiles, Before::run},
      {"folder input", folder},
      {"folder input, one paid row lost", folder, Before::run_then_lose_rows, "G"},
      {"unchecked and disabled nodes", switched},
      {"unchecked and disabled nodes, cached", switched, Before::run},
      {"a collection with an overridden item", overridden},
      {"a collection with an overridden item, cached", overridden, Before::run},
      {"a hashed collection", collected},
      {"a hashed collection, cached", collected, Before::run},
      {"an unchecked node below a hashed source, cached", with_u(memo, true), Before::run, {}, {}, with_u(memo, false)},
      {"an unchecked node of three rows, cached", with_u(words, true), Before::run, {}, {}, with_u(words, false)},
      {"an unchecked node of three rows, two lost",
       with_u(words, true),
       Before::run_then_lose_rows,
       "U",
       {},
       with_u(words, false)},
      {"free nodes only", free_only},
      {"texts below images", texts_of_images},
      {"texts below images, cached", texts_of_images, Before::run},
      {"a hashed source answering a text", noted},
      {"a hashed source answering a text, cached", noted, Before::run},
  };
  // The file the tiles' and the folder's images stand for.
  const test::TempDir files{"equivalence"};
  // The file lives outside the loop and is shared by the cases, so the image values refer to the
  // same existing path in each of them.
  const std::string file = (files.path() / "pixels.npy").string();
  test::spit(file, "pixels");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness so that it is destroyed after it, since the handlers in the
    // harness hold a reference to this counter.
    CallCounter calls;
    ExecutorHarness harness(equivalence_types(calls, file));
    if (c.before != Before::nothing) {
      // An unchecked node would write no entries itself, so such cases run the graph with the node
      // checked first. The paid confirmation is given because this run only prepares the cache.
      const ExecutionResult first = harness.executor->execute(c.run_first ? *c.run_first : c.graph, confirmed());
      if (c.before == Before::run_then_lose_rows) {
        const auto& keys = first.node(c.losing_node)->cache_keys;
        // With a single row the loop below would delete nothing and the case would quietly become
        // a plain cached re-run.
        ASSERT_GT(keys.size(), 1u);
        // Starts at 1 so that row 0 stays cached: a node of three rows keeps one hit and gets two
        // misses.
        for (std::size_t i = 1; i < keys.size(); ++i) std::filesystem::remove(*harness.store.lookup(keys[i], ".json"));
      }
    }
    const GraphEstimate estimate = harness.executor->estimate(c.graph);
    // Plans the same graph again over the same cache. Both plans have to be made before the run
    // below, which writes entries and would turn misses into hits.
    const auto keys = planned_keys(harness, c.graph);
    EXPECT_FALSE(keys.empty());
    // Whatever only running can tell (a joined prompt of texts not made
    // yet) is compared once it is known, in the cached re-run.

    // Paid confirmation is asked exactly when the estimate has a price, and
    // a run refused for it calls nothing.
    const auto paid_calls = [&] {
      // The harness counts its own paid_caption, while the added types count in this case's
      // counter. A new paid type has to be added to this sum, or its calls would be missing from
      // the comparison with the billable rows.
      return harness.nodes.counter.calls("paid_caption") + calls.calls("paid_prompt") + calls.calls("paid_tile") +
             calls.calls("paid_batch") + calls.calls("paid_refs");
    };
    // Taken before the refused run, so a paid call made by that run would show up in the
    // difference checked at the end.
    const int paid_before = paid_calls();
    if (estimate.total_usd.sign() > 0) {
      EXPECT_EQ(test::outcome_of([&] { harness.executor->execute(c.graph); }).kind, "PaidConfirmationRequired");
    }
    EventLog log;
    ExecuteOptions options;
    options.on_event = log.callback();
    // Confirmation is given only when there is a price. A fully cached or free graph therefore has
    // to run without it, which proves the other half of the rule.
    options.paid_confirmed = estimate.total_usd.sign() > 0;
    const ExecutionResult run = harness.executor->execute(c.graph, options);
    const RunRecord record = record_of(log);

    // Every row the estimate counted is started, every row it found cached
    // is served from the cache, under the key the estimate made.
    for (const auto& node : estimate.execution_nodes) {
      SCOPED_TRACE(node.node_id);
      EXPECT_EQ(node.exact, c.inexact.count(node.node_id) == 0);
      // The flag itself is still checked for an inexact node, but its counts are only a guess and
      // are not compared.
      if (!node.exact) continue;
      // A row served from the cache is reported as started too, so this compares with the full
      // item count. For three rows with one cached, the run must show three started and one
      // cached.
      EXPECT_EQ(record.started.count(node.node_id) ? record.started.at(node.node_id) : 0, node.item_count);
      EXPECT_EQ(record.cached.count(node.node_id) ? record.cached.at(node.node_id) : 0, node.cached_items);
    }
    for (const auto& [row, key] : keys) {
      SCOPED_TRACE(row.first + " row " + std::to_string(row.second));
      // Stops here if the run never reported the row, since the lookup on the next line would
      // throw.
      ASSERT_EQ(record.keys.count(row), 1u);
      EXPECT_EQ(record.keys.at(row), key);
    }
    // The billable rows are the paid calls, and their price the spend.
    std::int64_t billable = 0;
    for (const auto& paid : estimate.paid_nodes) billable += paid.billable_items;
    const int paid_after = paid_calls();
    // The cold router case is skipped here because its total rests on a joined text not yet known.
    // Where it is exact, two lost caption rows mean two calls and a spend of 0.50.
    if (estimate.exact) {
      EXPECT_EQ(paid_after - paid_before, billable);
      EXPECT_EQ(run.spend_usd, estimate.total_usd);
    }
    EXPECT_EQ(run.failures.size(), 0u);
  }
}

TEST(CompatibilityNodes, PaidNodesAndEverythingUpstreamOfThem) {
  ExecutorHarness harness;
  const auto graph =
      graph_of(Json::array({estimate_node("A", "text_source", {{"text", "x"}}), estimate_node("B", "shout"),
                            estimate_node("P", "paid_caption"), estimate_node("C", "shout"),
                            estimate_node("D", "text_source", {{"text", "y"}}), estimate_node("J", "joiner")}),
               {{"e1", "A", "text", "B", "text"},
                {"e2", "B", "text", "P", "text"},
                {"e3", "P", "text", "C", "text"},
                {"e4", "C", "text", "J", "texts::0"},
                {"e5", "D", "text", "J", "texts::1"}});
  // A and B feed the paid P and so belong to the set. C and J lie below it and D feeds only J, so
  // none of them can affect what P is given.
  EXPECT_EQ(compatibility_nodes(harness.registry, graph), (NodeIdSet{"A", "B", "P"}));
}

TEST(DefaultBatchMediaSelection, InventoryThenConnectedItemsWithoutTheExcluded) {
  const Mapping params =
      test::map({{"images", value_of(R"([{"id": "f1"}, {"path": "/v.mp4", "kind": "video"}, {"id": "gone"}])")},
                 {"excluded_ids", value_of(R"(["gone", "connected:e1:1"])")},
                 {"connected_image_keys", value_of(R"(["connected:e1:0", "connected:e1:1"])")}});
  // Three connected images but only two keys: the item without a key cannot be excluded by one and
  // must still be kept.
  const Mapping inputs =
      test::map({{"image", Value(core::Tuple{{Value("/x.png"), Value("/y.png"), Value("/z.png")}})}});
  // The answer lists kinds, not items. From the inventory come f1, an image by default, and the
  // video, while "gone" drops out. Of the connected images the first and the keyless third stay
  // and the second is excluded, which gives four entries with the inventory first.
  EXPECT_EQ(default_batch_media_selection(params, inputs),
            (std::vector<std::string>{"image", "video", "image", "image"}));
}

}  // namespace
}  // namespace tessary::executor
