/*
 * Checks how packets produced by upstream nodes are gathered onto a node's input ports along the
 * graph's edges. Most tests seed the shared outputs map, build a small graph from JSON nodes and
 * edge tuples, and compare the gathered items, flattened to text, with an expected string; a
 * wiring error is turned into its message, so both outcomes fit one table. The remaining tests
 * call the tile selection and connected-key helpers directly with hand-made packets or counts.
 */
#include "executor/input_wiring.hpp"

#include "core/canonical.hpp"
#include "core/value_shapes.hpp"
#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// Source nodes in these graphs mostly have type "s", which is never registered: their results are
// seeded by hand, so only the node being gathered for, and a node whose tile planning matters,
// need a definition.
class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.register_definition(collector);
    registry.register_definition(step);
    registry.register_definition(generator);
    registry.register_definition(planner);
  }

  // Items "<node>#<i>" on each source's "image" output.
  void produce(const std::string& node, int count) {
    Packet<RuntimeItem> packet;
    for (int i = 0; i < count; ++i) packet.push_back(runtime_item(Value(node + "#" + std::to_string(i))));
    // Replaces what the node had before. A count of 0 still stores an empty packet, which is how a
    // source that ran but delivered nothing is set up.
    outputs[node]["image"] = packet;
  }

  // The values gathered on `port`, or the wiring error's message.
  std::string gather(const graph::GraphPayload& graph, const std::string& node_id, const std::string& port,
                     const NodeIdSet& excluded = {}) {
    const NodeMap nodes = node_map(graph);
    const graph::GraphNode& node = nodes.at(node_id);
    try {
      // The target's type must be registered, since the lookup result is dereferenced at once.
      // Delivered item counts per edge are written into `counts`, which outlives the call so that
      // a test can inspect it.
      const auto inputs = gather_node_inputs(registry, nodes, node, *registry.get(node.type_id()), incoming_map(graph),
                                             outputs, excluded, counts);
      std::string out;
      // A port without a packet and a port with an empty one both come out as an empty string.
      if (const auto* packet = find_packet(inputs, port)) {
        for (const auto& item : *packet) out += (out.empty() ? "" : " ") + item.value.as_text();
      }
      return out;
    } catch (const ExecutionShapeError& error) {
      // Checked for each wiring error that passes through here: the error must carry the type of
      // the receiving node, not of the source.
      EXPECT_EQ(error.operation(), node.type_id());
      return error.what();
    }
  }

  graph::NodeRegistry registry;
  NodeDefinitionPtr collector =
      define("collector", {port("images", PortType::IMAGE, {.many = true, .accepts_collection = true})},
             {port("image", PortType::IMAGE)}, {}, [](auto& f) { f.behavior = Behavior::REDUCE; });
  NodeDefinitionPtr step = define("step", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)});
  NodeDefinitionPtr generator = define("generator", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)},
                                       {}, [](auto& f) { f.generative = true; });
  NodeDefinitionPtr planner =
      define("planner", {port("image", PortType::IMAGE)}, {port("tiles", PortType::IMAGE, {.many = true})}, {},
             [](auto& f) { f.plans_tiles = true; });
  NodeOutputs<RuntimeItem> outputs;
  EdgePacketCounts counts;
};

// "base" feeds the whole collection in most cases, while "one", "two" and "pair" feed numbered
// slots of it.
const Json COLLECTOR_NODES = json(R"([{"id": "base", "type": "s"}, {"id": "one", "type": "s"},
    {"id": "two", "type": "s"}, {"id": "pair", "type": "s"}, {"id": "c", "type": "collector"}])");

TEST_F(Wiring, CollectionOverridesReplaceOrAppendSingleItems) {
  produce("base", 3);
  produce("one", 1);
  produce("two", 1);
  produce("pair", 2);
  // With a batch of three, slot 1 replaces base#1 and slot 3, equal to the batch size, appends
  // two#0. Slot 5 would leave 3 and 4 empty, and "pair" brings two items for one slot, so both
  // fail. When e2 and e3 share slot 1, e3 wins although it is listed first: edges apply in id
  // order and the last one stays.
  const struct {
    // Each edge reads id, source node, source port, target node, target port; a "::n" suffix on
    // the target port names the slot.
    std::vector<std::vector<std::string>> edges;
    const char* gathered;
  } cases[] = {
      {{{"e1", "base", "image", "c", "images"},
        {"e2", "one", "image", "c", "images::1"},
        {"e3", "two", "image", "c", "images::3"}},
       "base#0 one#0 base#2 two#0"},
      {{{"e1", "base", "image", "c", "images"}, {"e2", "one", "image", "c", "images::5"}},
       "Collection slot images::5 leaves a gap after the batch"},
      {{{"e1", "base", "image", "c", "images"}, {"e2", "pair", "image", "c", "images::0"}},
       "Collection override images::0 must provide exactly one item"},
      {{{"e1", "base", "image", "c", "images"},
        {"e3", "two", "image", "c", "images::1"},
        {"e2", "one", "image", "c", "images::1"}},
       "base#0 two#0 base#2"},
      // Without a base edge, slotted edges simply concatenate in slot order.
      {{{"e2", "one", "image", "c", "images::4"}, {"e3", "two", "image", "c", "images::2"}}, "two#0 one#0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gather(graph_of(COLLECTOR_NODES, c.edges), "c", "images"), c.gathered) << c.edges.size();
  }
}

TEST_F(Wiring, OrdinaryPortsConcatenateEdgesInIdOrderAndRecordCounts) {
  // The edge from "a" is listed first but has the later id, e2, so b's single item must come
  // before a's two.
  produce("a", 2);
  produce("b", 1);
  const auto graph =
      graph_of(json(R"([{"id": "a", "type": "s"}, {"id": "b", "type": "s"}, {"id": "t", "type": "step"}])"),
               {{"e2", "a", "image", "t", "image"}, {"e1", "b", "image", "t", "image"}});
  EXPECT_EQ(gather(graph, "t", "image"), "b#0 a#0 a#1");
  EXPECT_EQ(counts, (EdgePacketCounts{{"e1", 1}, {"e2", 2}}));
}

TEST_F(Wiring, EmptyUpstreamStopsTheRunUnlessExcludedOrDisabled) {
  produce("a", 0);
  // `disabled` belongs to the receiving node and `excluded` names the source. Either one turns the
  // missing input from an error into an empty result.
  const struct {
    bool disabled;
    NodeIdSet excluded;
    const char* gathered;
  } cases[] = {
      {false, {}, "Upstream output is unavailable"},
      {true, {}, ""},
      {false, {"a"}, ""},
  };
  for (const auto& c : cases) {
    const std::string target =
        c.disabled ? R"({"id": "t", "type": "step", "disabled": true})" : R"({"id": "t", "type": "step"})";
    const auto graph =
        graph_of(json(R"([{"id": "a", "type": "s"}, )" + target + "]"), {{"e1", "a", "image", "t", "image"}});
    EXPECT_EQ(gather(graph, "t", "image", c.excluded), c.gathered);
  }
}

TEST_F(Wiring, TileSelectionNarrowsTheEdgeIntoAGenerativeNode) {
  // In the first row "t002" finds the tile of that name, ignoring case, at the third position;
  // going by position would give T003. Names such as "a" to "d" match nothing, so T002 means the
  // second item, b. Repeats count once and packet order is kept, so T004, T002, T002 gives "b d".
  // A target that is not generative receives all four, and the source handle "tiles::0" picks the
  // first item whatever is selected.
  const struct {
    std::vector<std::string> tile_names;
    const char* selected;  // JSON list
    const char* target;
    const char* handle;
    const char* gathered;
  } cases[] = {
      {{"T001", "T003", "T002", "T004"}, R"(["t002"])", "g", "tiles", "T002"},
      {{"a", "b", "c", "d"}, R"(["T002"])", "g", "tiles", "b"},
      {{"a", "b", "c", "d"}, R"(["T004", "T002", "T002"])", "g", "tiles", "b d"},
      {{"a", "b", "c", "d"},
       R"(["T009"])",
       "g",
       "tiles",
       "Tile selection emptied the generative input because it does not match the current grid. Select "
       "tiles again before generating."},
      {{"a", "b", "c", "d"},
       R"([])",
       "g",
       "tiles",
       "Tile selection emptied the generative input. Select at least one tile."},
      {{"a", "b", "c", "d"}, R"(["T002"])", "s", "tiles", "a b c d"},
      {{"a", "b", "c", "d"}, R"(["T002"])", "g", "tiles::0", "a"},
  };
  for (const auto& c : cases) {
    Packet<RuntimeItem> tiles;
    for (const auto& name : c.tile_names) {
      RuntimeItem item = runtime_item(image_value(name));
      tiles.push_back(item);
    }
    // Overwritten for each row, so no tiles carry over from the row before.
    outputs["p"]["tiles"] = tiles;
    // The selection is spliced in as JSON text, and both possible targets are in the graph; the
    // edge decides which of them receives the tiles.
    const auto graph =
        graph_of(json(std::string(R"([{"id": "p", "type": "planner", "params": {"generate_selected_only": true,
              "selected_tiles": )") +
                      c.selected + R"(}}, {"id": "g", "type": "generator"}, {"id": "s", "type": "step"}])"),
                 {{"e1", "p", c.handle, c.target, "image"}});
    const NodeMap nodes = node_map(graph);
    std::string got;
    try {
      const auto inputs =
          gather_node_inputs(registry, nodes, nodes.at(c.target), *registry.get(nodes.at(c.target).type_id()),
                             incoming_map(graph), outputs, {}, counts);
      // When no error was thrown, each row expects items, so the packet is dereferenced without a
      // check.
      for (const auto& item : *find_packet(inputs, "image")) {
        got += (got.empty() ? "" : " ") + core::member_of(item.value, "name")->as_text();
      }
    } catch (const ExecutionShapeError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.gathered) << c.selected << " " << c.handle;
  }
}

TEST_F(Wiring, TileSelectionOnlyAppliesWhenTheFlagIsSet) {
  // Plan items are used here, while the table above goes through runtime items. The selection
  // names T002, but without generate_selected_only both tiles must stay.
  Packet<PlanItem> tiles{plan_item(image_value("T001")), plan_item(image_value("T002"))};
  const auto graph = graph_of(json(R"([{"id": "p", "type": "planner", "params": {"selected_tiles": ["T002"]}},
                                       {"id": "g", "type": "generator"}])"),
                              {{"e1", "p", "tiles", "g", "image"}});
  EXPECT_EQ(selected_tile_edge_items(registry, node_map(graph), *generator, graph.edges().front(), tiles).size(), 2u);
}

TEST_F(Wiring, TileSelectionNeedsANodeThatPlansTiles) {
  // The same selection from a "tiles" output of a type that plans no tiles
  // passes every item.
  const auto tiler =
      define("tiler", {port("image", PortType::IMAGE)}, {port("tiles", PortType::IMAGE, {.many = true})});
  registry.register_definition(tiler);
  Packet<PlanItem> tiles{plan_item(image_value("T001")), plan_item(image_value("T002"))};
  // This fragment also closes the node object, which is why the text joined after it starts with a
  // comma.
  const char* selection = R"("params": {"generate_selected_only": true, "selected_tiles": ["T002"]}})";
  // Only the type differs between the two rounds: the planner's output is cut to T002, the tiler's
  // keeps both items.
  for (const auto& [type, kept] : {std::pair{"planner", 1u}, std::pair{"tiler", 2u}}) {
    const auto graph = graph_of(json(std::string(R"([{"id": "p", "type": ")") + type + R"(", )" + selection +
                                     R"(, {"id": "g", "type": "generator"}])"),
                                {{"e1", "p", "tiles", "g", "image"}});
    EXPECT_EQ(selected_tile_edge_items(registry, node_map(graph), *generator, graph.edges().front(), tiles).size(),
              kept)
        << type;
  }
}

TEST(ConnectedItemKeys, NameEveryDeliveredItemOfEachEdge) {
  const auto graph = graph_of(json(R"([{"id": "a", "type": "s"}, {"id": "b", "type": "s"}, {"id": "v", "type": "s"},
                                       {"id": "m", "type": "media", "params": {"item_order": []}},
                                       {"id": "o", "type": "other"}])"),
                              {{"e1", "a", "image", "m", "image"},
                               {"e2", "b", "image", "m", "image"},
                               {"e3", "v", "video", "m", "video"},
                               {"e4", "a", "image", "o", "image"}});
  const IncomingMap incoming = incoming_map(graph);
  // A key is "connected:", the edge id and the item's index. Two items on e1 give e1:0 and e1:1,
  // and one on e2 gives e2:0.
  const EdgePacketCounts counts{{"e1", 2}, {"e2", 1}, {"e3", 0}, {"e4", 5}};
  const auto collects = define("media", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)}, {},
                               [](auto& f) { f.collects_media_batch = true; });
  const auto plain = define("other", {port("image", PortType::IMAGE)}, {port("image", PortType::IMAGE)});
  const auto media = with_connected_item_keys(node_map(graph).at("m"), *collects, incoming.at("m"), counts);
  EXPECT_EQ(media.params().at("connected_image_keys"),
            core::freeze_json(value_of(R"(["connected:e1:0", "connected:e1:1", "connected:e2:0"])")));
  // Edge e3 delivered nothing, yet the video parameter is still set, to an empty tuple.
  EXPECT_EQ(media.params().at("connected_video_keys"), Value(core::Tuple{}));
  EXPECT_TRUE(media.params().contains("item_order"));
  const auto other = node_map(graph).at("o");
  // Without the collects_media_batch flag the node comes back equal to the one passed in, although
  // its edge delivered five items.
  EXPECT_EQ(with_connected_item_keys(other, *plain, incoming.at("o"), counts), other);
}

}  // namespace
}  // namespace tessary::executor
