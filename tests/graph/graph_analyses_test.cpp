/*
 * Checks three graph analyses on small graphs built from text. One cuts a canvas down to the part
 * that can run, one decides whether a node's prompt becomes known during a run, and one puts such
 * a prompt into a stored plan. The helpers define node types with chosen ports and roles, then
 * turn short texts and edge rows into a parsed payload. The second analysis follows text back from
 * the node, so its registry must hold the roles that tell it where to go on or stop.
 */
#include "graph/graph_analyses.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"

namespace tessary::graph {
namespace {

// The label repeats the name, and ports are required unless the caller says otherwise. That
// default decides results below: a required input without an edge keeps its node from running.
PortSchema port(const std::string& name, PortType type, bool required = true) {
  return PortSchema(PortFields{.name = name, .port_type = type, .label = name, .required = required});
}

core::Value no_op(NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); }

// Builds a definition from its ports and a neutral set of fields. The type id doubles as the
// label, and the optional callback gives the type its special roles just before creation, so it
// can also change a field set earlier.
NodeDefinitionPtr define(const std::string& type_id, std::vector<PortSchema> inputs, std::vector<PortSchema> outputs,
                         const std::function<void(NodeDefinition::Fields&)>& roles = nullptr) {
  NodeDefinition::Fields f;
  f.type_id = type_id;
  f.label = type_id;
  f.category = "Test";
  f.inputs = std::move(inputs);
  f.outputs = std::move(outputs);
  f.handler = no_op;
  if (roles) roles(f);
  return NodeDefinition::create(std::move(f));
}

void source_only(NodeDefinition::Fields& f) { f.source_only = true; }

// Nodes as "id:type" texts; edges as [id, source, source port, target, target port].
GraphPayload graph_of(const std::vector<std::string>& nodes, const std::vector<std::vector<std::string>>& edges,
                      const std::string& extra_nodes = "") {
  core::Json payload = core::Json::object();
  payload["id"] = "g";
  payload["name"] = "Graph";
  // Nodes given as JSON text come first and the short "id:type" nodes follow. The JSON text must
  // hold an array, as the loop appends to it.
  core::Json node_list = extra_nodes.empty() ? core::Json::array() : core::parse_json(extra_nodes);
  for (const auto& text : nodes) {
    // Splits at the first colon. A text without one would give the whole text as both id and type,
    // because npos + 1 wraps to 0.
    const auto colon = text.find(':');
    core::Json node = core::Json::object();
    node["id"] = text.substr(0, colon);
    node["type"] = text.substr(colon + 1);
    node_list.push_back(node);
  }
  payload["nodes"] = node_list;
  core::Json edge_list = core::Json::array();
  for (const auto& e : edges) {
    core::Json edge = core::Json::object();
    // Rows are indexed without a check, so each must have five entries.
    edge["id"] = e[0];
    edge["source"] = e[1];
    edge["source_port"] = e[2];
    edge["target"] = e[3];
    edge["target_port"] = e[4];
    edge_list.push_back(edge);
  }
  payload["edges"] = edge_list;
  return GraphPayload::from_payload(payload);
}

std::set<std::string> node_ids(const GraphPayload& graph) {
  std::set<std::string> ids;
  for (const auto& node : graph.nodes()) ids.insert(node.node_id());
  return ids;
}

std::set<std::string> edge_ids(const GraphPayload& graph) {
  std::set<std::string> ids;
  for (const auto& edge : graph.edges()) ids.insert(edge.edge_id());
  return ids;
}

// Gives each test a fresh registry with two sources, two generators and an upscaler. The
// generators differ in one point, whether the prompt input is required, which decides if a
// generator without edges can run.
class RunnableEstimateGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.register_definition(define("prompt", {}, {port("text", PortType::TEXT)}, source_only));
    registry.register_definition(define("image_source", {}, {port("image", PortType::IMAGE)}, source_only));
    registry.register_definition(
        define("generator", {port("prompt", PortType::TEXT)}, {port("image", PortType::IMAGE)}));
    registry.register_definition(
        define("free_generator", {port("prompt", PortType::TEXT, false)}, {port("image", PortType::IMAGE)}));
    registry.register_definition(define("upscale", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}));
  }
  NodeRegistry registry;
};

TEST_F(RunnableEstimateGraph, KeepsTheRunnablePartOfTheCanvas) {
  const std::vector<std::vector<std::string>> chain1{{"e1", "P1", "text", "G1", "prompt"}};
  const std::vector<std::vector<std::string>> chain2{{"e2", "I1", "image", "U1", "image"}};
  // G3 has no edge into its required prompt, so it cannot run, and U3 depends on its image.
  const std::vector<std::vector<std::string>> broken{{"e3", "G3", "image", "U3", "image"}};
  const auto join = [](std::initializer_list<std::vector<std::vector<std::string>>> parts) {
    std::vector<std::vector<std::string>> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const struct {
    std::vector<std::string> nodes;
    std::vector<std::vector<std::string>> edges;
    std::set<std::string> kept_nodes;
    std::set<std::string> kept_edges;
  } cases[] = {
      // No edges: nothing is dropped.
      {{"P:prompt", "I:image_source"}, {}, {"P", "I"}, {}},
      // One edge: an unconnected prompt goes, an unconnected generator stays.
      {{"P1:prompt", "G1:generator", "P2:prompt", "F:free_generator"}, chain1, {"P1", "G1", "F"}, {"e1"}},
      // Two complete chains and a broken one; the free generator without edges is left out.
      {{"P1:prompt", "G1:generator", "I1:image_source", "U1:upscale", "G3:generator", "U3:upscale", "F:free_generator"},
       join({chain1, chain2, broken}),
       {"P1", "G1", "I1", "U1"},
       {"e1", "e2"}},
      // Every chain broken: the graph without its unconnected source-only nodes.
      {{"G3:generator", "U3:upscale", "P9:prompt"}, broken, {"G3", "U3"}, {"e3"}},
  };
  for (const auto& c : cases) {
    const GraphPayload result = runnable_estimate_graph(registry, graph_of(c.nodes, c.edges));
    // The node count names the failing case: 2, 4, 7 and 3 in table order.
    EXPECT_EQ(node_ids(result), c.kept_nodes) << c.nodes.size();
    EXPECT_EQ(edge_ids(result), c.kept_edges) << c.nodes.size();
  }
}

// U1 is listed before I1, its own source, and must still come first in the result. Nodes are thus
// filtered in their given order rather than put into run order.
TEST_F(RunnableEstimateGraph, KeepsNodeOrderOfTheOriginal) {
  const auto graph = graph_of({"U1:upscale", "G3:generator", "I1:image_source", "U3:upscale"},
                              {{"e2", "I1", "image", "U1", "image"}, {"e3", "G3", "image", "U3", "image"}});
  const GraphPayload result = runnable_estimate_graph(registry, graph);
  ASSERT_EQ(result.nodes().size(), 2u);
  EXPECT_EQ(result.nodes()[0].node_id(), "U1");
  EXPECT_EQ(result.nodes()[1].node_id(), "I1");
}

GraphPayload binding_graph(const std::string& source_nodes, const std::vector<std::vector<std::string>>& edges) {
  return graph_of({"N:generator"}, edges, source_nodes);
}

// The text nodes with the roles the catalogue and the plug-in loader give them.
const NodeRegistry& text_registry() {
  // Built once on first use and shared by the tests after that. The lambda fills and closes the
  // registry before the reference is handed out, so a caller cannot see it half filled.
  static const NodeRegistry& registry = []() -> const NodeRegistry& {
    static NodeRegistry r;
    const auto text = [](const std::string& name) { return port(name, PortType::TEXT, false); };
    r.register_definition(define("generator", {text("prompt")}, {port("image", PortType::IMAGE)}));
    r.register_definition(define("prompt", {}, {text("text")}, source_only));
    r.register_definition(
        define("text_agent", {text("prompt")}, {text("text")}, [](auto& f) { f.replays_cached_text = true; }));
    // Accepts and returns a value of any type; the routing role is what lets the walk pass from
    // the output back to the input.
    r.register_definition(define("reroute", {port("value", PortType::ANY, false)}, {port("value", PortType::ANY)},
                                 [](auto& f) { f.routing = ValueRouting::INPUT_VALUE; }));
    // Both types share one role and the same ports. One of them has an id in plug-in form, so the
    // role has to open the way and not a particular id.
    for (const std::string id : {"prompt_merger", "plugin.tools.array_output"}) {
      r.register_definition(define(id, {text("texts"), text("value")}, {text("text"), text("value")},
                                   [](auto& f) { f.passes_text_through = true; }));
    }
    r.register_definition(
        define("prompt_flipper", {text("text")}, {text("text")}, [](auto& f) { f.selects_text_by_index = true; }));
    r.close();
    return r;
  }();
  return registry;
}

TEST(PromptRuntimeBinding, FollowsGeneratedTextThroughRoutersAndFlippers) {
  // An agent with an empty stored answer still has to generate its text, so the prompt is bound at
  // run time. With "Saved" stored the text is already known, and a disabled agent generates none.
  const std::string agent = R"({"id": "T", "type": "text_agent", "params": {"cached_text_result": ""}})";
  const std::string stored = R"({"id": "T", "type": "text_agent", "params": {"cached_text_result": "Saved"}})";
  const std::string disabled = R"({"id": "T", "type": "text_agent", "disabled": true})";
  const std::string routers = R"({"id": "R", "type": "reroute"}, {"id": "M", "type": "prompt_merger"},
                                 {"id": "X", "type": "plugin.tools.array_output"})";
  const std::string flipper = R"({"id": "F", "type": "prompt_flipper", "params": {"selected_index": 2}},
                                 {"id": "A", "type": "prompt"}, {"id": "B", "type": "prompt"})";
  const std::vector<std::vector<std::string>> direct{{"e1", "T", "text", "N", "prompt"}};
  // The path enters the merger through "texts" and the other pass-through node through "value", so
  // it covers both of their inputs.
  const std::vector<std::vector<std::string>> routed{{"e1", "T", "text", "R", "value"},
                                                     {"e2", "R", "value", "M", "texts"},
                                                     {"e3", "M", "text", "X", "value"},
                                                     {"e4", "X", "value", "N", "prompt"}};
  // The flipper's text inputs in slot order deliver 2, 0 and 1 items.
  const std::vector<std::vector<std::string>> flipped{{"f2", "T", "text", "F", "text::2"},
                                                      {"f0", "A", "text", "F", "text"},
                                                      {"f1", "B", "text", "F", "text::1"},
                                                      {"e9", "F", "text", "N", "prompt"}};
  // Items are numbered across the edges in slot order: f0 holds positions 0 and 1, f1 holds none
  // and f2 holds position 2. Index 2 thus picks f2, which comes from agent T, while index 1 picks
  // f0 from the fixed prompt A. Index 9 is clamped to 2 and picks T again. The rows list f2 first,
  // so counting in payload order would put A at position 2 and give the wrong answer.
  const EdgeItemCounts counts{{"f0", 2}, {"f1", 0}, {"f2", 1}};
  // Without counts the flipper's choice is unknown, and the answer is false. The same holds when
  // one edge has no count, when a count is negative, or when the counts add up to zero and there
  // is nothing to pick.
  const struct {
    std::string nodes;
    std::vector<std::vector<std::string>> edges;
    std::optional<EdgeItemCounts> counts;
    bool binds;
  } cases[] = {
      {"[" + agent + "]", direct, std::nullopt, true},
      {"[" + stored + "]", direct, std::nullopt, false},
      {"[" + disabled + "]", direct, std::nullopt, false},
      {"[" + agent + "]", {{"e1", "T", "text", "N", "negative"}}, std::nullopt, false},
      {"[" + agent + ", " + routers + "]", routed, std::nullopt, true},
      {"[" + stored + ", " + routers + "]", routed, std::nullopt, false},
      {"[" + agent + ", " + flipper + "]", flipped, counts, true},
      {"[" + agent + ", " + flipper + "]", flipped, std::nullopt, false},
      {"[" + agent + ", " + flipper + "]", flipped, EdgeItemCounts{{"f0", 2}, {"f1", 0}}, false},
      {"[" + agent + ", " + flipper + "]", flipped, EdgeItemCounts{{"f0", 2}, {"f1", -1}, {"f2", 1}}, false},
      {"[" + agent + ", " + flipper + "]", flipped, EdgeItemCounts{{"f0", 0}, {"f1", 0}, {"f2", 0}}, false},
      // Position 1 falls on the first edge, which carries a fixed prompt.
      {"[" + agent + R"(, {"id": "F", "type": "prompt_flipper", "params": {"selected_index": 1}},
          {"id": "A", "type": "prompt"}, {"id": "B", "type": "prompt"}])",
       flipped, counts, false},
      // An index past the end is clamped to the last position.
      {"[" + agent + R"(, {"id": "F", "type": "prompt_flipper", "params": {"selected_index": 9}},
          {"id": "A", "type": "prompt"}, {"id": "B", "type": "prompt"}])",
       flipped, counts, true},
      // A cycle between routers ends the walk.
      {R"([{"id": "R", "type": "reroute"}, {"id": "S", "type": "reroute"}])",
       {{"c1", "R", "value", "S", "value"}, {"c2", "S", "value", "R", "value"}, {"c3", "R", "value", "N", "prompt"}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_requires_runtime_binding(text_registry(), binding_graph(c.nodes, c.edges), "N", c.counts), c.binds)
        << c.nodes;
  }
}

// This registry uses the same type ids as the shared one but sets no roles. Identical graphs must
// then give different answers, which shows that the ids themselves carry no meaning.
TEST(PromptRuntimeBinding, RolesNotTypeIdsDecide) {
  NodeRegistry plain;
  plain.register_definition(define("generator", {port("prompt", PortType::TEXT)}, {port("image", PortType::IMAGE)}));
  plain.register_definition(define("text_agent", {}, {port("text", PortType::TEXT)}));
  plain.register_definition(define("reroute", {port("value", PortType::ANY)}, {port("value", PortType::ANY)}));
  plain.close();
  const std::string agent = R"({"id": "T", "type": "text_agent"})";
  const GraphPayload direct = binding_graph("[" + agent + "]", {{"e1", "T", "text", "N", "prompt"}});
  const GraphPayload routed = binding_graph("[" + agent + R"(, {"id": "R", "type": "reroute"}])",
                                            {{"e1", "T", "text", "R", "value"}, {"e2", "R", "value", "N", "prompt"}});
  EXPECT_FALSE(prompt_requires_runtime_binding(plain, direct, "N"));
  EXPECT_TRUE(prompt_requires_runtime_binding(text_registry(), direct, "N"));
  // An unknown type generates nothing.
  EXPECT_FALSE(prompt_requires_runtime_binding(
      text_registry(), binding_graph(R"([{"id": "T", "type": "ghost"}])", {{"e1", "T", "text", "N", "prompt"}}), "N"));
  EXPECT_TRUE(prompt_requires_runtime_binding(text_registry(), routed, "N"));
  EXPECT_FALSE(prompt_requires_runtime_binding(plain, routed, "N"));
}

// Forty mergers in a ring, each fed twice by the one before, above a text
// agent holding its answer: every path has to be ruled out, and a walk that
// tried each of them would never end. A chain of 100,000 reroutes must not
// exhaust the stack either.
TEST(PromptRuntimeBinding, WalksStayLinearAndOffTheCallStack) {
  std::string ring = R"([{"id": "T", "type": "text_agent", "params": {"cached_text_result": "Saved"}})";
  std::vector<std::vector<std::string>> ring_edges;
  // Each merger doubles the number of paths, so 40 of them give 2 to the power of 40, about 1.1
  // trillion. Visiting a node once keeps the work in step with the number of edges.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "M" + std::to_string(i);
    const std::string previous = i == 0 ? "T" : "M" + std::to_string(i - 1);
    ring += R"(, {"id": ")" + id + R"(", "type": "prompt_merger"})";
    ring_edges.push_back({id + "a", previous, "text", id, "texts"});
    ring_edges.push_back({id + "b", previous, "text", id, "value"});
  }
  ring += "]";
  ring_edges.push_back({"back", "M39", "text", "M0", "value"});
  ring_edges.push_back({"last", "M39", "text", "N", "prompt"});
  EXPECT_FALSE(prompt_requires_runtime_binding(text_registry(), binding_graph(ring, ring_edges), "N"));

  std::string chain = R"([{"id": "T", "type": "text_agent"})";
  std::vector<std::vector<std::string>> chain_edges;
  std::string previous = "T";
  // A single path without branches. A recursive walk would need about 100,000 nested calls for it,
  // whereas a list of pending nodes can live on the heap.
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "R" + std::to_string(i);
    chain += R"(, {"id": ")" + id + R"(", "type": "reroute"})";
    chain_edges.push_back({"e" + std::to_string(i), previous, "value", id, "value"});
    previous = id;
  }
  chain += "]";
  chain_edges.push_back({"last", previous, "value", "N", "prompt"});
  // True is expected here, so the walk has to reach T at the far end; giving up early would return
  // false.
  EXPECT_TRUE(prompt_requires_runtime_binding(text_registry(), binding_graph(chain, chain_edges), "N"));
}

TEST(BindRuntimePrompt, ReplacesOnlyThePromptOfTheReviewedNode) {
  const core::Json plan = core::parse_json(R"({"node_id": "N", "operation": "fal_edit", "price": 0.04,
                                  "provider_inputs": {"prompt": "frozen", "image": "a"}})");
  const core::Json bound = bind_runtime_prompt(plan, "N", "from the run");
  EXPECT_EQ(bound["provider_inputs"]["prompt"], "from the run");
  // The expected plan is a copy with one value changed, so comparing whole documents shows that
  // the node id, operation, price and image stay as they were.
  core::Json expected = plan;
  expected["provider_inputs"]["prompt"] = "from the run";
  EXPECT_EQ(bound, expected);
  EXPECT_EQ(plan["provider_inputs"]["prompt"], "frozen");

  // Entry 0 is a complete plan for N and is used with another node id. The others are asked for N
  // itself but have no prompt to replace: it is absent, the inputs are text, or the plan is a list
  // or null. They must come back unchanged and without an error.
  const core::Json unchanged[] = {
      plan,
      core::parse_json(R"({"node_id": "N", "provider_inputs": {"image": "a"}})"),
      core::parse_json(R"({"node_id": "N", "provider_inputs": "text"})"),
      core::parse_json(R"(["not", "a", "plan"])"),
      core::Json(nullptr),
  };
  EXPECT_EQ(bind_runtime_prompt(unchanged[0], "OTHER", "x"), unchanged[0]);
  // Starts at 1 because entry 0 does have a prompt for N and would be changed.
  for (std::size_t i = 1; i < std::size(unchanged); ++i)
    EXPECT_EQ(bind_runtime_prompt(unchanged[i], "N", "x"), unchanged[i]);
}

}  // namespace
}  // namespace tessary::graph
