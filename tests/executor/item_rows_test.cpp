/*
 * Pins down how connected inputs become the rows a node runs on. Most cases build small node
 * definitions and named packets, pass them to select_rows, and compare a text rendering of the
 * rows, or the error message, with an expected string. Mapping nodes get one row per list item and
 * reducing nodes get one row holding whole lists. The same selection is run on runtime items and
 * on plan items, where inexact items soften shape errors into an inexact result. The remaining
 * tests cover neighbouring rules: effective input ports, node status, passthrough pairing, type
 * labels and skip messages.
 */
#include "executor/item_rows.hpp"

#include <map>

#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// Tiny node types covering the port flags the row rules read.
struct Types {
  // The IMAGE input maps over its list while the TEXT input must hold exactly one item, which is
  // repeated in every row. The strength parameter exists so that a test can expose it as an extra
  // port.
  NodeDefinitionPtr blend =
      define("blend", {port("image", PortType::IMAGE), port("prompt", PortType::TEXT)},
             {port("image", PortType::IMAGE)}, {param("strength", ParamKind::NUMBER, Value(0.5))});
  // Two list inputs with no flags, so their lengths must agree unless one of them is 1, in which
  // case its single item is repeated.
  NodeDefinitionPtr pair =
      define("pair", {port("a", PortType::IMAGE), port("b", PortType::IMAGE)}, {port("image", PortType::IMAGE)});
  // With collect_many the whole loras packet goes into every row, so 2 images and 3 loras give 2
  // rows and no length mismatch.
  NodeDefinitionPtr lora =
      define("lora",
             {port("image", PortType::IMAGE),
              optional_port("loras", PortType::LORA, {.many = true, .accepts_many = true, .collect_many = true})},
             {port("image", PortType::IMAGE)});
  // Has accepts_many without collect_many: when mapping, a style list of 3 raises no error, but
  // each row receives only style0.
  NodeDefinitionPtr flexible =
      define("flexible", {port("image", PortType::IMAGE), port("style", PortType::TEXT, {.accepts_many = true})},
             {port("image", PortType::IMAGE)});
  // map_many lets a TEXT input drive the rows as an image list does; without it, two texts would
  // break the exactly-one rule.
  NodeDefinitionPtr text_map =
      define("text_map", {port("text", PortType::TEXT, {.map_many = true})}, {port("text", PortType::TEXT)});
  // Generative with nothing required, so it still gets one empty row when no input is connected.
  NodeDefinitionPtr prompt_only = define("prompt_only", {optional_port("prompt", PortType::TEXT)},
                                         {port("image", PortType::IMAGE)}, {}, [](auto& f) { f.generative = true; });
  // Generative as well, but the required image means that no connected input gives no rows.
  NodeDefinitionPtr prompt_and_image =
      define("prompt_and_image", {optional_port("prompt", PortType::TEXT), port("image", PortType::IMAGE)},
             {port("image", PortType::IMAGE)}, {}, [](auto& f) { f.generative = true; });
  // Has the same input as prompt_only but outputs TEXT instead of IMAGE, and with nothing
  // connected it gets no row.
  NodeDefinitionPtr plain_text_out = define("plain_text_out", {optional_port("prompt", PortType::TEXT)},
                                            {port("text", PortType::TEXT)}, {}, [](auto& f) { f.generative = true; });
  // The REDUCE node: images is taken as one packet, title must hold one item, note may be absent
  // or empty, and tags may carry several items.
  NodeDefinitionPtr stack =
      define("stack",
             {port("images", PortType::IMAGE, {.many = true}), optional_port("note", PortType::TEXT),
              port("title", PortType::TEXT), optional_port("tags", PortType::TEXT, {.accepts_many = true})},
             {port("image", PortType::IMAGE)}, {}, [](auto& f) { f.behavior = Behavior::REDUCE; });
};

// Inputs whose items are texts "<port><index>".
NodeInputs<RuntimeItem> inputs_of(const std::vector<std::pair<std::string, int>>& sizes) {
  NodeInputs<RuntimeItem> inputs;
  for (const auto& [name, size] : sizes) {
    Packet<RuntimeItem> packet;
    for (int i = 0; i < size; ++i) packet.push_back(runtime_item(Value(name + std::to_string(i))));
    // A size of 0 still adds the port with an empty packet. Connected but empty is thus a
    // different input from not connected, and the expected rows depend on that difference.
    inputs.emplace_back(name, packet);
  }
  return inputs;
}

// "image=image0 prompt=prompt0 | ..." with packets as [a,b].
template <typename Item>
std::string render(const std::vector<Row<Item>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += " | ";
    std::string line;
    for (const auto& entry : row) {
      if (!line.empty()) line += ' ';
      line += entry.port + '=';
      if (entry.is_packet()) {
        line += '[';
        for (std::size_t i = 0; i < entry.packet().size(); ++i) {
          line += (i ? "," : "") + entry.packet()[i].value.as_text();
        }
        line += ']';
      } else {
        line += entry.item().value.as_text();
      }
    }
    // A row without entries prints as "()", so one empty row can be told apart from no rows at
    // all, which renders as an empty string.
    out += line.empty() ? "()" : line;
  }
  return out;
}

// An empty list is settled before lengths or value counts are judged: sizes 0 and 3 on pair, or 0
// images with 2 prompts on blend, give no rows rather than an error. Otherwise sizes 1 and 3
// repeat a0 three times, while 2 and 3 fail because neither length is 1.
TEST(SelectedRows, FormRowsFromTheConnectedPorts) {
  const Types t;
  const struct {
    // A reference into t, so t has to outlive the table.
    const NodeDefinitionPtr& definition;
    std::vector<std::pair<std::string, int>> sizes;
    std::string rows;  // or the error message
  } cases[] = {
      {t.blend,
       {{"image", 3}, {"prompt", 1}},
       "image=image0 prompt=prompt0 | image=image1 prompt=prompt0 | "
       "image=image2 prompt=prompt0"},
      {t.pair, {{"a", 2}, {"b", 3}}, "List input lengths must match"},
      {t.pair, {{"a", 1}, {"b", 3}}, "a=a0 b=b0 | a=a0 b=b1 | a=a0 b=b2"},
      {t.pair, {{"a", 0}, {"b", 3}}, ""},
      {t.blend, {{"image", 0}, {"prompt", 2}}, ""},
      {t.blend, {{"image", 2}, {"prompt", 2}}, "Value inputs must contain exactly one item"},
      {t.lora,
       {{"image", 2}, {"loras", 3}},
       "image=image0 loras=[loras0,loras1,loras2] | "
       "image=image1 loras=[loras0,loras1,loras2]"},
      {t.flexible, {{"image", 2}, {"style", 3}}, "image=image0 style=style0 | image=image1 style=style0"},
      {t.text_map, {{"text", 2}}, "text=text0 | text=text1"},
      {t.prompt_only, {}, "()"},
      {t.prompt_and_image, {}, ""},
      {t.plain_text_out, {}, ""},
      {t.prompt_only, {{"prompt", 1}}, "prompt=prompt0"},
  };
  for (const auto& c : cases) {
    std::string got;
    const auto node = node_of(R"({"id": "n", "type": ")" + c.definition->type_id() + "\"}");
    try {
      got = render(select_rows(*c.definition, node, inputs_of(c.sizes)).rows);
    } catch (const ExecutionShapeError& error) {
      // The message replaces the rendered rows, so a single expected string covers both outcomes;
      // an unexpected throw fails the comparison below.
      got = error.what();
      EXPECT_EQ(error.operation(), c.definition->type_id());
      EXPECT_EQ(error.validation_category(), "input_shape");
    }
    EXPECT_EQ(got, c.rows) << c.definition->type_id();
  }
}

// An exposed parameter arrives as a port with the param__ prefix and follows the value rule: its
// one item is repeated in both image rows, after the declared ports.
TEST(SelectedRows, ExposedParameterPortsJoinTheRow) {
  const Types t;
  const auto node = node_of(R"({"id": "n", "type": "blend", "exposed_params": ["strength"]})");
  const auto rows = select_rows(*t.blend, node, inputs_of({{"image", 2}, {"prompt", 1}, {"param__strength", 1}})).rows;
  EXPECT_EQ(render(rows),
            "image=image0 prompt=prompt0 param__strength=param__strength0 | "
            "image=image1 prompt=prompt0 param__strength=param__strength0");
}

TEST(InputPorts, AreTheNodesEffectiveInputs) {
  const Types t;
  const auto layered = t.blend->replaced([](auto& f) { f.storyboard_inputs = graph::StoryboardInputs::IMAGE; });
  const struct {
    const char* name;
    NodeDefinitionPtr definition;
    graph::GraphNode node;
    bool shared;  // the declared inputs themselves, not a copy
  } cases[] = {
      {"declared only", t.blend, node_of(R"({"id": "n", "type": "blend"})"), true},
      {"no inputs", define("none", {}, {port("image", PortType::IMAGE)}), node_of(R"({"id": "n", "type": "none"})"),
       true},
      {"exposed parameter", t.blend, node_of(R"({"id": "n", "type": "blend", "exposed_params": ["strength"]})"), false},
      {"storyboard layers", layered, node_of(R"({"id": "n", "type": "blend"})"), false},
  };
  for (const auto& c : cases) {
    const InputPorts ports(*c.definition, c.node);
    EXPECT_EQ(ports.get(), graph::node_input_ports(*c.definition, c.node)) << c.name;
    // Comparing addresses, not contents, tells reuse of the definition's own list from an equal
    // copy. Only an exposed parameter or storyboard inputs call for a separate list here.
    EXPECT_EQ(&ports.get() == &c.definition->inputs(), c.shared) << c.name;
  }
}

TEST(SelectedRows, AcceptPlanItems) {
  const Types t;
  // The second image has an unknown value and is not exact; the checks below require both traits
  // to reach the second row unchanged.
  NodeInputs<PlanItem> inputs{{"image", {plan_item(Value("i0")), plan_item(unknown_value(), 'b', false)}},
                              {"prompt", {plan_item(Value("p"))}}};
  const auto rows = select_rows(*t.blend, node_of(R"({"id": "n", "type": "blend"})"), inputs).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(is_unknown(rows[1][0].item().value));
  EXPECT_FALSE(rows[1][0].item().exact);
}

TEST(SelectedRows, ShapesOnlyARunCanSettleLeaveAPlanNotExact) {
  const Types t;
  // Plan counterpart of inputs_of, with one exact flag for all items, so the same sizes can be
  // tried as certain and as uncertain.
  const auto plan_of = [](const std::vector<std::pair<std::string, int>>& sizes, bool exact) {
    NodeInputs<PlanItem> inputs;
    for (const auto& [name, size] : sizes) {
      Packet<PlanItem> packet;
      for (int i = 0; i < size; ++i) packet.push_back(plan_item(Value(name + std::to_string(i)), 'a', exact));
      inputs.emplace_back(name, packet);
    }
    return inputs;
  };
  const auto pair_node = node_of(R"({"id": "n", "type": "pair"})");
  const auto stack_node = node_of(R"({"id": "n", "type": "stack"})");
  // Exact items: the run's errors, raised by the estimate.
  test::expect_error<ExecutionShapeError>(
      [&] {
        select_rows(*t.pair, pair_node, plan_of({{"a", 2}, {"b", 3}}, true));
      },
      "List input lengths must match");
  test::expect_error<ExecutionShapeError>(
      [&] {
        select_rows(*t.stack, stack_node, plan_of({{"images", 1}, {"title", 2}}, true));
      },
      "Value inputs must contain exactly one item");
  // Uncertain items: as many rows as the shortest list, the ill-shaped port
  // left out, and neither exact.
  const auto mapped = select_rows(*t.pair, pair_node, plan_of({{"a", 2}, {"b", 3}}, false));
  EXPECT_FALSE(mapped.exact);
  // min(2, 3) is 2, so b2 gets no row.
  EXPECT_EQ(render(mapped.rows), "a=a0 b=b0 | a=a1 b=b1");
  const auto reduced = select_rows(*t.stack, stack_node, plan_of({{"images", 1}, {"title", 2}}, false));
  EXPECT_FALSE(reduced.exact);
  // title holds 2 items where one is allowed, so it is dropped even though it is a required port,
  // and the images packet alone forms the row.
  EXPECT_EQ(render(reduced.rows), "images=[images0]");
  EXPECT_EQ(reduced.mode, RowMode::reduce);
}

// Reduction yields at most one row. An empty images list gives none, an empty optional note is
// merely left out, and no connected inputs at all give one empty row. A tags list of 3 renders as
// a packet, but a single tag renders as a plain item.
TEST(ReduceSelection, KeysOnListShapeAndRequiredPorts) {
  const Types t;
  const auto node = node_of(R"({"id": "n", "type": "stack"})");
  const struct {
    std::vector<std::pair<std::string, int>> sizes;
    std::string selection;  // "null" for none, or the error message
  } cases[] = {
      {{{"images", 3}, {"title", 1}}, "images=[images0,images1,images2] title=title0"},
      {{{"images", 0}, {"title", 1}}, "null"},
      {{{"images", 2}, {"note", 0}, {"title", 1}}, "images=[images0,images1] title=title0"},
      {{{"images", 1}, {"title", 2}}, "Value inputs must contain exactly one item"},
      // A port that accepts many keeps every item, never only the first.
      {{{"images", 1}, {"title", 1}, {"tags", 3}}, "images=[images0] title=title0 tags=[tags0,tags1,tags2]"},
      {{{"images", 1}, {"title", 1}, {"tags", 1}}, "images=[images0] title=title0 tags=tags0"},
      {{}, "()"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const auto selection = select_rows(*t.stack, node, inputs_of(c.sizes));
      // No rows is spelled "null" here to keep it apart from the "()" of one empty row.
      got = selection.rows.empty() ? "null" : render(selection.rows);
    } catch (const ExecutionShapeError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.selection);
  }
}

// Order matters: zero items means skipped even with failures and outputs present, and it must
// precede the cached rule because 0 cached of 0 items would also count as all cached. Failures
// come next, split into partial or failed by whether any output exists. Cached needs every item,
// so 1 of 3 is done.
TEST(NodeStatus, FirstMatchingRuleWins) {
  const struct {
    ItemTally tally;
    NodeStatus status;
  } cases[] = {
      {{.items = 0, .cached = 0, .failures = 0, .has_output_values = false}, NodeStatus::skipped},
      {{.items = 0, .cached = 0, .failures = 2, .has_output_values = true}, NodeStatus::skipped},
      {{.items = 3, .cached = 0, .failures = 2, .has_output_values = true}, NodeStatus::partial},
      {{.items = 3, .cached = 0, .failures = 2, .has_output_values = false}, NodeStatus::failed},
      {{.items = 3, .cached = 3, .failures = 0, .has_output_values = true}, NodeStatus::cached},
      {{.items = 3, .cached = 1, .failures = 0, .has_output_values = true}, NodeStatus::done},
  };
  for (const auto& c : cases) EXPECT_EQ(node_status(c.tally), c.status) << node_status_text(c.status);
}

TEST(PassthroughMap, PrefersSameNameThenSameType) {
  const auto definition = define(
      "filter", {port("mask_in", PortType::MASK), port("source", PortType::IMAGE), port("image", PortType::IMAGE)},
      {port("image", PortType::IMAGE), port("mask", PortType::MASK), port("curve", PortType::CURVE),
       port("other", PortType::IMAGE)});
  using Entry = std::pair<std::string, std::optional<std::string>>;
  // The image output pairs with the image input by name although source is declared earlier. mask
  // has no namesake and takes mask_in by type, other takes source, the first IMAGE input, and
  // curve has no input of its type.
  EXPECT_EQ(
      passthrough_map(*definition),
      (std::vector<Entry>{{"image", "image"}, {"mask", "mask_in"}, {"curve", std::nullopt}, {"other", "source"}}));
}

TEST(TypeLabel, FallsBackToTheId) {
  graph::NodeRegistry registry;
  registry.register_definition(define("known", {}, {port("image", PortType::IMAGE)}));
  EXPECT_EQ(type_label(registry, "known"), "known label");
  EXPECT_EQ(type_label(registry, "unknown"), "unknown");
}

TEST(SkipReason, NamesTheUncheckedOrDisabledSource) {
  graph::NodeRegistry registry;
  registry.register_definition(define("source", {}, {port("image", PortType::IMAGE)}));
  const auto graph =
      graph_of(json(R"([{"id": "s", "type": "source"}, {"id": "t", "type": "blend"}, {"id": "u", "type": "blend"}])"),
               {{"e1", "s", "image", "t", "image"}});
  const IncomingMap incoming = incoming_map(graph);
  NodeExecutionResult source_result;
  source_result.node_id = "s";
  source_result.node_type = "source";
  const std::vector<NodeExecutionResult> results{source_result};
  NodeOutputs<RuntimeItem> outputs;
  // The source has a result and an output entry, but the entry is empty, so t receives nothing
  // from it.
  outputs["s"]["image"] = {};
  // Disabled wins when s is in both sets. The last case excludes s but asks about u, which has no
  // incoming edge, so the generic message without a source id is expected.
  const struct {
    NodeIdSet disabled;
    NodeIdSet excluded;
    const char* node;
    SkipReason reason;
  } cases[] = {
      {{}, {"s"}, "t", {"s", "Skipped: upstream source label (s) was unchecked for this run"}},
      {{"s"}, {"s"}, "t", {"s", "Skipped: upstream source label (s) is disabled"}},
      {{}, {}, "t", {std::nullopt, "Skipped: no upstream input was available"}},
      {{}, {"s"}, "u", {std::nullopt, "Skipped: no upstream input was available"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_reason(registry, c.node, incoming, outputs, results, c.disabled, c.excluded), c.reason)
        << c.reason.message;
  }
}

}  // namespace
}  // namespace tessary::executor
