/*
 * Checks how a packet of texts bound for a scalar text input is folded into one item, and when it
 * must pass through unchanged. The fixture registers a list, a router and a consumer; delivered()
 * wires them and hands the packet to scalar_prompt_packets for the edge into the consumer. The
 * last test calls joined_text_item directly on planned items, where a value may still be unknown.
 */
#include "executor/execution_text_collections.hpp"

#include "core/digest.hpp"
#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

class TextJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.register_definition(define("prompt_list", {},
                                        {port("texts", PortType::TEXT, {.many = true, .joins_text = true}),
                                         port("plain", PortType::TEXT, {.many = true})}));
    registry.register_definition(define("route", {port("value", PortType::ANY, {.many = true})},
                                        {port("value", PortType::ANY)}, {},
                                        [](auto& f) { f.routing = graph::ValueRouting::INPUT_VALUE; }));
    registry.register_definition(consumer);
  }

  // The middle item is blank and only the last is not cached, so one packet shows that blanks add
  // no text, that their hash still counts, and that a single uncached item makes the joined item
  // uncached.
  Packet<RuntimeItem> three_texts() const {
    return {runtime_item(Value("first"), '1', "a.txt", true), runtime_item(Value(" \t"), '2', std::nullopt, true),
            runtime_item(Value("third"), '3', std::nullopt, false)};
  }

  // The packet that reaches the consumer's `port` over the last edge of `edges`.
  Packet<RuntimeItem> delivered(const std::vector<std::vector<std::string>>& edges,
                                const Packet<RuntimeItem>& packet) const {
    const auto graph = graph_of(json(R"([{"id": "list", "type": "prompt_list"}, {"id": "r1", "type": "route"},
                                         {"id": "r2", "type": "route"}, {"id": "other", "type": "prompt_list"},
                                         {"id": "gen", "type": "consumer"}])"),
                                edges);
    // Only the last edge is resolved, so each edge list must end with the one that enters the
    // consumer. Earlier edges matter only as the route back to the list.
    const auto& last = graph.edges().back();
    return scalar_prompt_packets(registry, node_map(graph), incoming_map(graph), *consumer, last, packet);
  }

  graph::NodeRegistry registry;
  NodeDefinitionPtr consumer = define("consumer",
                                      {port("prompt", PortType::TEXT), port("prompts", PortType::TEXT, {.many = true}),
                                       port("mapped", PortType::TEXT, {.map_many = true})},
                                      {port("image", PortType::IMAGE)});
};

TEST_F(TextJoin, JoinsNonBlankTextsWithAnEmptyLine) {
  const auto joined = delivered({{"e1", "list", "texts", "gen", "prompt"}}, three_texts());
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].value, Value("first\n\nthird"));
  // The digest takes the state hashes of the three items in packet order, including the blank one,
  // so a change in an item that adds no text still changes the joined identity.
  const std::string digest =
      core::sha256_hex("joined-prompt-v1:" + digest_of('1') + ":" + digest_of('2') + ":" + digest_of('3'));
  EXPECT_EQ(joined[0].state_hash, digest);
  EXPECT_EQ(joined[0].compatibility_hashes, (std::array<ItemHash, 2>{digest, digest}));
  EXPECT_EQ(joined[0].source_filename, "a.txt");
  EXPECT_FALSE(joined[0].cached);  // one item ran
}

TEST_F(TextJoin, JoinsOnlyWhereTheRulesAllow) {
  const struct {
    std::vector<std::vector<std::string>> edges;
    bool joins;
  } cases[] = {
      {{{"e1", "list", "texts", "r1", "value"}, {"e2", "r1", "value", "gen", "prompt"}}, true},
      {{{"e1", "list", "texts", "r1", "value"},
        {"e2", "r1", "value", "r2", "value"},
        {"e3", "r2", "value", "gen", "prompt"}},
       true},
      {{{"e1", "list", "texts", "r1", "value"},
        {"e0", "other", "texts", "r1", "value"},
        {"e2", "r1", "value", "gen", "prompt"}},
       false},
      {{{"e1", "list", "texts::0", "gen", "prompt"}}, false},
      {{{"e1", "list", "plain", "gen", "prompt"}}, false},
      {{{"e1", "list", "texts", "gen", "prompts"}}, false},
      {{{"e1", "list", "texts", "gen", "mapped"}}, false},
      {{{"e1", "list", "texts", "gen", "param__x"}}, false},
      {{{"e1", "r1", "value", "r2", "value"},
        {"e2", "r2", "value", "r1", "value"},
        {"e3", "r1", "value", "gen", "prompt"}},
       false},
  };
  // One item means the packet was joined, three that it came through untouched. The join survives
  // one or two routers, but not a router fed by two lists, a slotted source, a list without
  // joins_text, or a target that takes many, maps or is a parameter. In the last case r1 and r2
  // feed each other, so the search back for a list has to end on a cycle.
  for (const auto& c : cases) {
    const auto packet = delivered(c.edges, three_texts());
    EXPECT_EQ(packet.size(), c.joins ? 1u : 3u) << c.edges.size() << " edges, last " << c.edges.back()[2];
  }
  // An empty packet stays empty; it must not turn into one item holding an empty text.
  EXPECT_TRUE(delivered({{"e1", "list", "texts", "gen", "prompt"}}, {}).empty());
}

TEST_F(TextJoin, BlankOnlyPacketsJoinToEmptyText) {
  // Unlike an empty packet, a packet of blanks still delivers one item, so the consumer gets an
  // empty text rather than no input.
  const auto joined =
      delivered({{"e1", "list", "texts", "gen", "prompt"}}, {runtime_item(Value("")), runtime_item(Value("  "))});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].value, Value(""));
}

TEST(JoinedTextItem, UnknownValuesKeepThePlanUnknown) {
  const Packet<PlanItem> known{plan_item(Value("a")), plan_item(Value("b"))};
  EXPECT_EQ(joined_text_item(known).value, Value("a\n\nb"));
  EXPECT_TRUE(joined_text_item(known).exact);

  const Packet<PlanItem> mixed{plan_item(Value("a")), plan_item(unknown_value(), 'c', true), plan_item(Value("b"))};
  // One unknown text hides the whole result: joining only "a" and "b" would plan a prompt the run
  // never sends.
  const PlanItem joined = joined_text_item(mixed);
  EXPECT_TRUE(is_unknown(joined.value));
  EXPECT_FALSE(joined.exact);

  // Known values are not enough; one inexact item makes the joined item inexact.
  const Packet<PlanItem> inexact{plan_item(Value("a")), plan_item(Value("b"), 'b', false)};
  EXPECT_FALSE(joined_text_item(inexact).exact);
}

}  // namespace
}  // namespace tessary::executor
