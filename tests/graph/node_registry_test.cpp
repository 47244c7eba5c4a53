/*
 * Tests a node registry: registering definitions, publishing their schema, validating whole graphs
 * and single connections, ordering nodes, and refusing oversized parameters while a graph is read.
 * Small definitions built by define() go into one registry that test_registry() creates once,
 * closes and shares; tests that need other definitions build a local registry. Graphs are written
 * as JSON text with N, E and G, parsed and validated by validate(), and their issues are cut down
 * by brief() to short strings. Those strings are compared as ordered lists, so an extra, absent or
 * reordered issue fails a test. Default parameter values and required flags in the shared
 * definitions decide many expected results, so changing one can alter tests far from it.
 */
#include "graph/node_registry.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "support/test_support.hpp"

namespace tessary::graph {
namespace {

using test::frozen;

// ---------------------------------------------------------------------------
// Small definitions of the node types whose roles the validation rules ask,
// declared with the roles and hooks the node catalogue gives them, plus a few
// plain ones.

const std::string COMPOSITOR = "plugin.compositor.compositor";
const std::string STORYBOARD = "plugin.storyboard.storyboard";

// A VIDEO input becomes a list input whatever the caller passes for many, so video_trim's plain
// in("video", T::VIDEO) still takes lists. For other types the flag is used as given. Inputs are
// required unless the caller says otherwise, which is why an unconnected one shows up as
// missing_input in the tests.
PortSchema in(const std::string& name, PortType type, bool required = true, bool many = false,
              bool accepts_many = false) {
  // Designated initialisers must follow the order in which PortFields declares its members, so a
  // new field has to be slotted in at its declared place. Members left out keep their own
  // defaults.
  return PortSchema(PortFields{.name = name,
                               .port_type = type,
                               .label = name,
                               .required = required,
                               .many = type == PortType::VIDEO ? true : many,
                               .accepts_many = accepts_many});
}

// The VIDEO rule of in() holds here too: video_source puts out a list, while image_source puts out
// a single image. Keeping both helpers in step is what lets video outputs and inputs connect
// without a shape mismatch.
PortSchema out(const std::string& name, PortType type, bool many = false) {
  return PortSchema(
      PortFields{.name = name, .port_type = type, .label = name, .many = type == PortType::VIDEO ? true : many});
}

// The default is blank unless given, so a node written without parameters has a blank prompt or no
// stored answer. The prompt tests build on that.
ParamSchema text_param(const std::string& name, const std::string& default_value = "") {
  return ParamSchema(
      ParamFields{.name = name, .label = name, .kind = ParamKind::TEXT, .default_value = core::Value(default_value)});
}

// Values below 1 are out of range and no maximum is set, so a grid of 40 columns by 30 rows is
// accepted in the tile tests.
ParamSchema int_param(const std::string& name, std::int64_t default_value) {
  return ParamSchema(ParamFields{.name = name,
                                 .label = name,
                                 .kind = ParamKind::INTEGER,
                                 .default_value = core::Value(default_value),
                                 .minimum = core::Value(std::int64_t{1})});
}

// The first choice is the default, so the order of the list matters: color_match lists "reference"
// first and editor lists "m1" first, and tests that leave the parameter out get those. The list
// must not be empty, because its front is read.
ParamSchema select_param(const std::string& name, core::List choices) {
  // Copied before choices is moved into the fields, so the default does not depend on a list that
  // has been moved from.
  const core::Value first = choices.front();
  return ParamSchema(ParamFields{
      .name = name, .label = name, .kind = ParamKind::SELECT, .default_value = first, .choices = std::move(choices)});
}

// Gives the definitions a handler to carry. The tests check and order graphs without running
// nodes, so the empty result is not looked at.
core::Value no_op_registered(NodeContext&, const core::Mapping&, const core::Mapping&) { return core::Value(); }

using Edit = std::function<void(NodeDefinition::Fields&)>;

// The colour reference is needed when matching to it, or when a solid colour
// replaces the input's own colours.
bool color_reference_required(const core::Mapping& params, const PortSchema& port) {
  // The hook is handed a port as well as the parameters; a port other than "reference" is left as
  // its schema declares it.
  if (port.name() != "reference") return false;
  // Reads a parameter as text. An absent one yields the fallback, which matches the first choice
  // of the parameter in color_match, and a value of another kind is turned into text first.
  const auto text_of = [&](std::string_view name, const char* fallback) -> std::string {
    const core::Value* value = params.find(name);
    if (value == nullptr) return fallback;
    return value->is_text() ? value->as_text() : core::text_form(*value);
  };
  const std::string mode = text_of("mode", "reference");
  // With no parameters, mode is "reference" and the port is required. With mode "solid_color" and
  // no target_source, the fallback "node" leaves it optional; "input" makes it required. Mode
  // "auto" leaves it optional whatever the target is.
  return mode == "reference" || (mode == "solid_color" && text_of("target_source", "node") == "input");
}

// An absent or non-integer num_images counts as one image, so {"num_images":3} gives 3 and empty
// parameters give 1.
std::int64_t images_per_item(const core::Mapping& params) {
  const core::Value* count = params.find("num_images");
  return count != nullptr && count->is_int() ? count->as_int() : 1;
}

// Fills the fields shared by the test definitions, then lets edit add roles such as behavior or
// routing before the definition is created. Roles have to be set at this point, since the finished
// definition is built from these fields.
NodeDefinitionPtr define(const std::string& type_id, const std::string& label, std::vector<PortSchema> inputs,
                         std::vector<PortSchema> outputs, std::vector<ParamSchema> params = {},
                         const Edit& edit = nullptr) {
  NodeDefinition::Fields f;
  f.type_id = type_id;
  f.label = label;
  f.category = "Test";
  f.inputs = std::move(inputs);
  f.outputs = std::move(outputs);
  f.params = std::move(params);
  f.handler = no_op_registered;
  // An empty std::function throws when called, hence the test. The hook runs after the common
  // fields are set, so it can replace any of them, the handler included.
  if (edit) edit(f);
  return NodeDefinition::create(std::move(f));
}

// Registers the shared definitions and must run before the registry is closed. A repeated type id
// here would throw out of the first call to test_registry(), because registration refuses
// duplicates.
void register_test_types(NodeRegistry& registry) {
  using T = PortType;
  // The hooks take auto& and still convert to Edit, since std::function calls them with
  // NodeDefinition::Fields&. The ones with a name are shared by several rows or keep a row short.
  const auto expand = [](auto& f) { f.behavior = Behavior::EXPAND; };
  const auto reduce = [](auto& f) { f.behavior = Behavior::REDUCE; };
  const auto source = [](auto& f) { f.source_only = true; };
  // With both flags set, an unconnected and blank prompt yields neither missing_input nor the
  // missing_generation_prompt warning. The editor below sets only generative and therefore gets
  // the warning.
  const auto blank_prompt = [](auto& f) {
    f.generative = true;
    f.blank_prompt_allowed = true;
  };
  // The returned hook captures inputs by value, because the parameter is gone by the time define()
  // calls the hook.
  const auto layered = [](StoryboardInputs inputs) { return [inputs](auto& f) { f.storyboard_inputs = inputs; }; };
  // PublicSchema expects "any_sink" to be the smallest type id, so a new row whose id sorts before
  // it needs that test changed as well. Row order itself does not matter, as the registry lists
  // definitions by id.
  const std::vector<NodeDefinitionPtr> all = {
      define("image_source", "Image Source", {}, {out("image", T::IMAGE)}, {}, source),
      define("two_outputs", "Two Outputs", {}, {out("image", T::IMAGE), out("mask", T::MASK)}),
      define("image_blur", "Blur", {in("image", T::IMAGE)}, {out("image", T::IMAGE)},
             {ParamSchema(ParamFields{.name = "radius", .label = "Radius", .kind = ParamKind::NUMBER,
                                      .default_value = core::Value(1.0), .minimum = core::Value(0.0)}),
              select_param("mode", {core::Value("fast"), core::Value("fine")})}),
      define("mask_fill", "Mask Fill", {in("mask", T::MASK)}, {out("image", T::IMAGE)}),
      define("mask_list", "Mask List", {}, {out("masks", T::MASK, true)}),
      define("image_list", "Image List", {}, {out("images", T::IMAGE, true)}),
      define("any_sink", "Any Sink", {in("value", T::ANY)}, {out("value", T::ANY)}),
      define("prompt", "Prompt", {}, {out("text", T::TEXT)}, {}, source),
      define("editor", "Editor", {in("image", T::IMAGE), in("prompt", T::TEXT), in("reference", T::IMAGE, false, false, true)},
             {out("image", T::IMAGE)}, {text_param("prompt"), select_param("model", {core::Value("m1"), core::Value("m2")})},
             [](auto& f) {
               // Generative without blank_prompt_allowed: a missing prompt is a warning for this
               // node and not an error, even though its prompt input is declared required.
               f.generative = true;
               // Capacity by model: m1 takes one extra reference image and null means no limit for
               // m2. As m1 is the default model, tests that connect several references have to
               // choose m2.
               f.reference_capacities = frozen(R"({"m1":1,"m2":null})");
             }),
      define("flux_text_to_image", "Flux", {in("prompt", T::TEXT)}, {out("image", T::IMAGE)}, {text_param("prompt")},
             blank_prompt),
      define("text_to_image", "Text to Image", {in("prompt", T::TEXT)}, {out("image", T::IMAGE)},
             {text_param("prompt")}, blank_prompt),
      define("reroute", "Reroute", {in("value", T::ANY, true, true)}, {out("value", T::ANY)}, {},
             [](auto& f) {
               // The INPUT_VALUE routing set next to this makes graph validation look through the
               // node to the type that feeds it, though its ports are declared ANY. The check of a
               // single connection has no graph to look through and sees only ANY.
               f.cacheable = false;
               f.routing = ValueRouting::INPUT_VALUE;
             }),
      define("virtual_reroute", "Virtual Reroute", {in("value", T::ANY, false)}, {out("value", T::ANY)},
             {text_param("referenced_node_id"), text_param("referenced_output_id")},
             [](auto& f) { f.routing = ValueRouting::REFERENCED_OUTPUT; }),
      define("text_agent", "Text Agent", {in("prompt", T::TEXT)}, {out("text", T::TEXT)},
             {text_param("cached_text_result")}, [](auto& f) { f.replays_cached_text = true; }),
      define("tile_planner", "Tile Planner", {in("image", T::IMAGE)}, {out("tiles", T::IMAGE, true)},
             {int_param("columns", 2), int_param("rows", 2),
              ParamSchema(ParamFields{.name = "generate_selected_only", .label = "Selected only",
                                      .kind = ParamKind::BOOLEAN, .default_value = core::Value(false)}),
              ParamSchema(ParamFields{.name = "selected_tiles", .label = "Tiles", .kind = ParamKind::JSON,
                                      .default_value = core::Value(core::List{}), .nullable = true, .hidden = true})},
             [](auto& f) {
               // The plans_tiles role turns on the tile selection checks. They measure
               // selected_tiles against columns times rows, which is 2 by 2 by default, so T001 to
               // T004 are in range.
               f.behavior = Behavior::EXPAND;
               f.plans_tiles = true;
             }),
      define("tile_stitcher", "Tile Stitcher", {in("tiles", T::IMAGE, true, true)}, {out("image", T::IMAGE)}, {},
             [](auto& f) { f.stitches_tiles = true; }),
      define("skin_fal", "Skin", {in("image", T::IMAGE)}, {out("image", T::IMAGE, true)}, {int_param("num_images", 1)},
             [](auto& f) {
               // Generative but without a prompt input, so the variant tests expect no prompt
               // warning from it. The hook below reports how many images one input item turns
               // into.
               f.generative = true;
               f.variants_per_item = images_per_item;
             }),
      define("color_match", "Color Match", {in("image", T::IMAGE), in("reference", T::IMAGE, false)},
             {out("image", T::IMAGE)},
             {select_param("mode", {core::Value("reference"), core::Value("solid_color"), core::Value("auto")}),
              select_param("target_source", {core::Value("node"), core::Value("input")})},
             [](auto& f) { f.requires_optional_input = color_reference_required; }),
      define("batch_media", "Folder Input (Batch Media)",
             {in("image", T::IMAGE, false, true, true), in("video", T::VIDEO, false, true, true)},
             {out("items", T::MEDIA_COLLECTION)}, {}, [](auto& f) {
               // Both media inputs are optional list inputs that also accept numbered sockets, so
               // a batch node may stand with nothing connected. collects_media_batch is the role
               // that makes validation trace where a video list comes from.
               f.behavior = Behavior::REDUCE;
               f.collects_media_batch = true;
             }),
      define("video_source", "Video Source", {}, {out("video", T::VIDEO)}),
      define("video_splitter", "Video Splitter", {in("video", T::VIDEO, false)}, {out("video", T::VIDEO)}, {}, expand),
      define("video_trim", "Video Trim", {in("video", T::VIDEO)}, {out("video", T::VIDEO)}),
      define("video_join", "Video Join", {in("video", T::VIDEO, true, true, true)}, {out("video", T::VIDEO)}, {},
             reduce),
      define(COMPOSITOR, "Compositor", {in("image", T::IMAGE, false)}, {out("image", T::IMAGE)},
             {ParamSchema(ParamFields{.name = "state", .label = "State", .kind = ParamKind::JSON,
                                      .default_value = core::Value(core::Mapping{})})},
             layered(StoryboardInputs::IMAGE)),
      define(STORYBOARD, "Storyboard", {}, {out("image", T::IMAGE)},
             {ParamSchema(ParamFields{.name = "state", .label = "State", .kind = ParamKind::JSON,
                                      .default_value = core::Value(core::Mapping{})})},
             layered(StoryboardInputs::MEDIA)),
  };
  for (const auto& definition : all) registry.register_definition(definition);
  // More required inputs than one word of bits holds.
  std::vector<PortSchema> wide;
  // Names run from in0 to in69, all required by the default of in(). Ports in64 to in69 lie past a
  // 64-bit word, and InputsBeyondSixtyFour leaves ports open on both sides of that border.
  for (int i = 0; i < 70; ++i) wide.push_back(in("in" + std::to_string(i), T::IMAGE));
  registry.register_definition(define("wide", "Wide", std::move(wide), {out("image", T::IMAGE)}));
}

// The registry is built on the first call and then reused, as a function-local static is
// initialised once. Tests get it as const and it is closed, so one test cannot change the types
// another one sees.
const NodeRegistry& test_registry() {
  static const NodeRegistry& registry = []() -> const NodeRegistry& {
    // Static inside the lambda as well, so the reference handed out stays valid after the lambda
    // returns.
    static NodeRegistry r;
    register_test_types(r);
    // Closing comes last: a closed registry refuses further definitions, as RegistrationAndLookup
    // shows.
    r.close();
    return r;
  }();
  return registry;
}

// ---------------------------------------------------------------------------
// Graph text builders

std::string N(const std::string& id, const std::string& type, const std::string& params = "{}",
              const std::string& extra = "") {
  // params and extra are spliced in as raw JSON. params must be a whole value, and extra must
  // start with a comma, as in ,"disabled":true. Ids and types are not escaped, so a quote or
  // backslash in them would break the text.
  return R"({"id":")" + id + R"(","type":")" + type + R"(","params":)" + params + extra + "}";
}

// Port names may carry a slot, as in "images::2" for one item of a list output or "tiles::1" for a
// numbered input socket. The text is passed on as it stands, which lets tests write broken slots
// too.
std::string E(const std::string& id, const std::string& source, const std::string& source_port,
              const std::string& target, const std::string& target_port) {
  return R"({"id":")" + id + R"(","source":")" + source + R"(","source_port":")" + source_port + R"(","target":")" +
         target + R"(","target_port":")" + target_port + R"("})";
}

// Joins the pieces with commas between them and none after the last. An empty call gives
// {"nodes":[],"edges":[]}, a valid graph with an empty order. Nodes and edges keep the order
// given, and the order of reported issues depends on it.
std::string G(const std::vector<std::string>& nodes, const std::vector<std::string>& edges = {}) {
  std::string text = R"({"nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
  text += R"(],"edges":[)";
  for (std::size_t i = 0; i < edges.size(); ++i) text += (i ? "," : "") + edges[i];
  return text + "]}";
}

// "code node edge" with "-" for an absent id.
std::vector<std::string> brief(const std::vector<ValidationIssue>& issues) {
  // A missing node input on t reads "missing_input t -". Messages are left out, so tests that care
  // about wording compare them separately.
  std::vector<std::string> out;
  for (const auto& issue : issues) {
    out.push_back(issue.code + " " + issue.node_id.value_or("-") + " " + issue.edge_id.value_or("-"));
  }
  return out;
}

// Parses the text and validates it against the shared registry, so graphs here can use only the
// types of register_test_types(). Tests with their own registry call validate_graph on it
// directly.
ValidationResult validate(const std::string& graph_text) {
  return test_registry().validate_graph(core::parse_json(graph_text));
}

// ---------------------------------------------------------------------------

TEST(NodeRegistry, RegistrationAndLookup) {
  // A local registry, because the shared one is already closed and this test needs the state
  // before and after closing.
  NodeRegistry registry;
  // b is registered before a so that the later comparison with {a, b} proves sorting by type id
  // and not order of arrival.
  const auto b = define("b_node", "B", {}, {out("image", PortType::IMAGE)});
  const auto a = define("a_node", "A", {}, {out("image", PortType::IMAGE)});
  // register_definition hands back the definition it was given, so a caller can register and keep
  // it in one expression.
  EXPECT_EQ(registry.register_definition(b), b);
  registry.register_definition(a);
  EXPECT_TRUE(registry.contains("a_node"));
  EXPECT_FALSE(registry.contains("c_node"));
  EXPECT_EQ(registry.get("b_node"), b);
  EXPECT_EQ(registry.definitions(), (std::vector<NodeDefinitionPtr>{a, b}));

  // Turns a thrown Error into "kind: message" so one comparison covers both. Without a throw the
  // result is empty and the comparison fails; an exception of another type escapes and fails the
  // test.
  const auto outcome = [](const std::function<void()>& action) -> std::string {
    try {
      action();
    } catch (const Error& error) {
      return std::string(error.kind()) + ": " + error.what();
    }
    return "";
  };
  EXPECT_EQ(outcome([&] { registry.register_definition(define("a_node", "A2", {}, {out("x", PortType::TEXT)})); }),
            "ValueError: Node type a_node is already registered");
  EXPECT_EQ(outcome([&] { registry.register_definition(nullptr); }),
            "TypeError: Registry entries must be NodeDefinition values");
  EXPECT_EQ(outcome([&] { registry.get("c_node"); }), "KeyError: Unknown node type c_node");

  registry.close();
  // rfind with position 0 can match only at the start, so the check is that the text begins with
  // "RuntimeError: ". The rest of the message is left open.
  EXPECT_EQ(outcome([&] {
              registry.register_definition(define("c_node", "C", {}, {out("x", PortType::TEXT)}));
            }).rfind("RuntimeError: ", 0),
            0u);
  // The refused definition leaves no trace: the lookup does not find it and the size is still that
  // of a and b.
  EXPECT_FALSE(registry.contains("c_node"));
  EXPECT_EQ(registry.size(), 2u);
}

TEST(NodeRegistry, PublicSchema) {
  const core::Json schema = test_registry().public_schema();
  std::vector<std::string> keys;
  for (const auto& item : schema.items()) keys.push_back(item.key());
  // These keys are not in alphabetical order, so public_schema() keeps the order in which they
  // were put in. to_json() starts with "behaviors" and then "nodes", so its text has sorted keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "port_types", "behaviors", "override_schema", "nodes"}));
  EXPECT_EQ(schema["schema_version"], 1);
  // A new port type changes this count, and one placed before index 3 also moves the name checked
  // on the next line.
  EXPECT_EQ(schema["port_types"].size(), 17u);
  EXPECT_EQ(schema["port_types"][3], "Image / Video");
  EXPECT_EQ(core::to_compact_json(schema["behaviors"]), R"(["map","expand","reduce"])");
  EXPECT_EQ(core::to_compact_json(schema["override_schema"]), R"({"key":"source_filename","value":"partial_params"})");
  std::vector<std::string> types;
  for (const auto& node : schema["nodes"]) types.push_back(node["type"]);
  // Nodes come out sorted by type id and none is left out, which the size comparison below
  // confirms against the registry.
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_EQ(types.size(), test_registry().size());
  EXPECT_EQ(types.front(), "any_sink");

  const std::string text = test_registry().to_json();
  EXPECT_EQ(text.rfind(R"({"behaviors":["map","expand","reduce"],"nodes":[{"behavior":"map","cache_retention")", 0),
            0u);
  // The two forms order their keys differently, so equality is checked on the parsed values and
  // not on the text.
  EXPECT_TRUE(core::json_equal(core::parse_json(text), schema));
}

// Each graph here has to be valid, and the full order is compared. With parallel edges from z to
// y, x and z are ready at the start; x goes first by id, then z, then y. Had the double edge been
// counted twice on one side only, y would be placed too early or not at all.
TEST(ValidateGraph, OrderTakesTheSmallestReadyIdFirst) {
  struct Case {
    std::string graph;
    std::vector<std::string> order;
  };
  // The last row relies on unsigned byte comparison: "A" is 0x41, "z" is 0x7a and the accented
  // letter starts with 0xc3. Compared as signed bytes, the accented id would come first.
  const std::vector<Case> cases = {
      {G({}), {}},
      {G({N("b", "image_source"), N("a", "image_source")}), {"a", "b"}},
      {G({N("b", "image_source"), N("a", "image_blur")}, {E("e1", "b", "image", "a", "image")}), {"b", "a"}},
      // Links from c to a and from b to a.
      {G({N("a", "tile_stitcher"), N("c", "image_source"), N("b", "image_source")},
         {E("e1", "c", "image", "a", "tiles"), E("e2", "b", "image", "a", "tiles::1")}),
       {"b", "c", "a"}},
      // Parallel edges are one ordering link.
      {G({N("z", "image_source"), N("y", "tile_stitcher"), N("x", "image_source")},
         {E("e1", "z", "image", "y", "tiles"), E("e2", "z", "image::0", "y", "tiles::1")}),
       {"x", "z", "y"}},
      // Non-ASCII ids compare by code point (UTF-8 byte order).
      {G({N("\xc3\xa9", "image_source"), N("z", "image_source"), N("A", "image_source")}), {"A", "z", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    const ValidationResult result = validate(c.graph);
    EXPECT_TRUE(result.valid()) << c.graph << "\n" << testing::PrintToString(brief(result.errors()));
    EXPECT_EQ(result.order(), c.order) << c.graph;
  }
}

// One graph with the issues it must give, in report order. Whether the graph is valid is not
// stored, because it follows from errors being empty.
struct IssueCase {
  std::string name;
  std::string graph;
  std::vector<std::string> errors;    // brief form
  std::vector<std::string> warnings;  // brief form
};

// Compares complete lists and not just their contents, so each row also fixes the order of issues.
// The row's name is printed on failure; the loop goes on, so one run shows all rows that fail.
void expect_issues(const std::vector<IssueCase>& cases) {
  for (const auto& c : cases) {
    const ValidationResult result = validate(c.graph);
    EXPECT_EQ(brief(result.errors()), c.errors) << c.name;
    EXPECT_EQ(brief(result.warnings()), c.warnings) << c.name;
    // Warnings alone leave a graph valid; one error of any kind makes it invalid.
    EXPECT_EQ(result.valid(), c.errors.empty()) << c.name;
  }
}

TEST(ValidateGraph, StructuralIssues) {
  // In the first row c is not on the loop but is still reported, since it waits for a node that
  // cannot be placed. A self connection gives an issue for the edge and another for the node. A
  // repeated edge id still connects its target, so u has no missing_input, and an edge from an
  // unknown node likewise counts as connected. Slots are compared as numbers, so "01" is slot 1,
  // while "reference" without a slot is a socket apart from "reference::0".
  expect_issues({
      {"two nodes linked both ways, and one fed by them",
       G({N("a", "image_blur"), N("b", "image_blur"), N("c", "image_blur")},
         {E("e1", "a", "image", "b", "image"), E("e2", "b", "image", "a", "image"),
          E("e3", "a", "image", "c", "image")}),
       {"cycle a -", "cycle b -", "cycle c -"},
       {}},
      {"self connection",
       G({N("a", "image_blur")}, {E("e1", "a", "image", "a", "image")}),
       {"self_cycle a e1", "cycle a -"},
       {}},
      {"repeated edge id",
       G({N("s", "image_source"), N("t", "image_blur"), N("u", "image_blur")},
         {E("e", "s", "image", "t", "image"), E("e", "s", "image", "u", "image")}),
       {"duplicate_edge_id - e"},
       {}},
      {"numbered sockets are separate inputs",
       G({N("s", "image_source"), N("p", "prompt"), N("t", "editor", R"({"model":"m2"})")},
         {E("e1", "s", "image", "t", "image"), E("e2", "p", "text", "t", "prompt"),
          E("e3", "s", "image", "t", "reference::1"), E("e4", "s", "image", "t", "reference::2")}),
       {},
       {}},
      {"one numbered socket twice",
       G({N("s", "image_source"), N("p", "prompt"), N("t", "editor", R"({"model":"m2"})")},
         {E("e1", "s", "image", "t", "image"), E("e2", "p", "text", "t", "prompt"),
          E("e3", "s", "image", "t", "reference::1"), E("e4", "s", "image", "t", "reference::1")}),
       {"duplicate_input t e4"},
       {}},
      {"leading zeros name the same socket",
       G({N("s", "image_source"), N("p", "prompt"), N("t", "editor", R"({"model":"m2"})")},
         {E("e1", "s", "image", "t", "image"), E("e2", "p", "text", "t", "prompt"),
          E("e3", "s", "image", "t", "reference::1"), E("e4", "s", "image", "t", "reference::01")}),
       {"duplicate_input t e4"},
       {}},
      {"the plain socket and slot 0 differ",
       G({N("s", "image_source"), N("p", "prompt"), N("t", "editor", R"({"model":"m2"})")},
         {E("e1", "s", "image", "t", "image"), E("e2", "p", "text", "t", "prompt"),
          E("e3", "s", "image", "t", "reference"), E("e4", "s", "image", "t", "reference::0")}),
       {},
       {}},
      {"edge from an unknown node adds no link",
       G({N("t", "image_blur")}, {E("e1", "ghost", "image", "t", "image")}),
       {"unknown_source_node - e1"},
       {}},
      {"edge into an unknown node",
       G({N("s", "image_source")}, {E("e1", "s", "image", "ghost", "image")}),
       {"unknown_target_node - e1"},
       {}},
      {"repeated node id, no cycle",
       G({N("a", "image_source"), N("a", "image_source")}),
       {"duplicate_node_id a -"},
       {}},
      {"unregistered types",
       G({N("p", "plugin.foo.bar"), N("m", "mystery")}, {E("e1", "p", "image", "m", "image")}),
       {"unknown_node_type p -", "unknown_node_type m -"},
       {}},
  });
  // Repeated ids leave no order; other errors keep the order of the rest.
  EXPECT_TRUE(validate(G({N("a", "image_source"), N("a", "image_source")})).order().empty());
  // The edge from ghost would otherwise hold t back; as it adds no link, s and t are both ready
  // and go by id.
  EXPECT_EQ(
      validate(G({N("t", "image_blur"), N("s", "image_source")}, {E("e1", "ghost", "image", "t", "image")})).order(),
      (std::vector<std::string>{"s", "t"}));
  // Issues of nodes follow the order of the node list, so index 0 belongs to p and index 1 to m.
  // The two unregistered ids get different messages: the plugin one tells the user what to
  // restore.
  const ValidationResult unknown = validate(G({N("p", "plugin.foo.bar"), N("m", "mystery")}));
  EXPECT_EQ(unknown.errors()[0].message,
            "Plugin node plugin.foo.bar is unavailable. Restore its plugin file and restart Kiv.");
  EXPECT_EQ(unknown.errors()[1].message, "Node type mystery is not registered");
}

TEST(ValidateGraph, ConnectionIssues) {
  // An edge to the unknown port "nope" leaves the real input unconnected, so missing_input
  // follows. A wrong type on an existing port still counts as connected. "masks::2" picks one
  // item, which fits a single input. 99999999999999999999 is above the int64 maximum of
  // 9223372036854775807, so the port counts as unknown; on "tiles" this gives no missing_input as
  // well.
  expect_issues({
      {"unknown output",
       G({N("s", "image_source"), N("t", "image_blur")}, {E("e1", "s", "nope", "t", "image")}),
       {"unknown_source_port s e1"},
       {}},
      {"unknown input",
       G({N("s", "image_source"), N("t", "image_blur")}, {E("e1", "s", "image", "t", "nope")}),
       {"unknown_target_port t e1", "missing_input t -"},
       {}},
      {"type mismatch",
       G({N("s", "image_source"), N("t", "mask_fill")}, {E("e1", "s", "image", "t", "mask")}),
       {"port_type_mismatch t e1"},
       {}},
      {"list into single",
       G({N("s", "mask_list"), N("t", "mask_fill")}, {E("e1", "s", "masks", "t", "mask")}),
       {"port_shape_mismatch t e1"},
       {}},
      {"one item of a list",
       G({N("s", "mask_list"), N("t", "mask_fill")}, {E("e1", "s", "masks::2", "t", "mask")}),
       {},
       {}},
      {"slot on a single input",
       G({N("s", "image_source"), N("t", "image_blur")}, {E("e1", "s", "image", "t", "image::1")}),
       {"port_shape_mismatch t e1"},
       {}},
      {"slot beyond int64 on an output",
       G({N("s", "image_list"), N("t", "image_blur")}, {E("e1", "s", "images::99999999999999999999", "t", "image")}),
       {"unknown_source_port s e1"},
       {}},
      {"slot beyond int64 on an input",
       G({N("s", "image_source"), N("t", "tile_stitcher")},
         {E("e1", "s", "image", "t", "tiles::99999999999999999999")}),
       {"unknown_target_port t e1"},
       {}},
      {"a required input whose only edge is invalid is not missing",
       G({N("s", "prompt"), N("t", "image_blur")}, {E("e1", "s", "text", "t", "image")}),
       {"port_type_mismatch t e1"},
       {}},
  });
  // The message names port types by their display form, "Image" and "Mask", not by enumerator
  // names.
  const ValidationResult mismatch =
      validate(G({N("s", "image_source"), N("t", "mask_fill")}, {E("e1", "s", "image", "t", "mask")}));
  EXPECT_EQ(mismatch.errors()[0].message, "Port type Image cannot connect to Mask");
  // One code, port_shape_mismatch, stands for two messages. Edge e1 sends a list into a single
  // input, and e2 asks a single input for a numbered socket; the indexes below follow the order of
  // the edges.
  const ValidationResult shapes =
      validate(G({N("s", "mask_list"), N("t", "mask_fill"), N("u", "image_source"), N("v", "image_blur")},
                 {E("e1", "s", "masks", "t", "mask"), E("e2", "u", "image", "v", "image::1")}));
  EXPECT_EQ(shapes.errors()[0].message, "Port list shapes must match");
  EXPECT_EQ(shapes.errors()[1].message, "Only list or multi-connection inputs can expose additional sockets");
}

// Issues of every pass at once, nodes and edges interleaved: repeated node
// ids first, then the nodes' own issues node by node (a node repeating an id
// has none of its own, however broken), then the edges' edge by edge (a
// repeated edge id where the repeat stands), then missing inputs.
TEST(ValidateGraph, IssuesOfNodesAndEdgesKeepTheirOrder) {
  // Edges to a repeated id are checked against its first node: e9 meets the mask input of the
  // first a and gives a type mismatch, though the second a is a source. The repeats of z and q are
  // broken on purpose and add no issue of their own. The second e2 is reported as a repeat and
  // still checked, hence its shape mismatch. Only q ends with an unconnected input, as the edges
  // of b and c reach theirs.
  expect_issues({
      {"nodes and edges interleaved",
       G({N("z", "image_blur", R"({"radius":-1})"), N("m", "mystery"), N("s", "image_source"), N("a", "mask_fill"),
          N("b", "image_blur", "{}", R"(,"overrides":{"a.png":{"radius":"x"}})"), N("q", "image_blur"),
          N("c", "image_blur"), N("a", "image_source"), N("z", "mystery"), N("q", "image_blur", R"({"radius":-1})")},
         {E("e9", "s", "image", "a", "mask"), E("e2", "ghost", "image", "b", "image"),
          E("e5", "s", "nope", "c", "image"), E("e1", "s", "image", "z", "image"),
          E("e2", "s", "image", "c", "image::1"), E("e7", "s", "image", "nobody", "image"),
          E("e3", "s", "image", "b", "nope")}),
       {"duplicate_node_id a -", "duplicate_node_id z -", "duplicate_node_id q -", "invalid_params z -",
        "unknown_node_type m -", "invalid_override b -", "port_type_mismatch a e9", "unknown_source_node - e2",
        "unknown_source_port s e5", "duplicate_edge_id - e2", "port_shape_mismatch c e2", "unknown_target_node - e7",
        "unknown_target_port b e3", "missing_input q -"},
       {}},
  });
}

// Inputs past the sixty-fourth are told apart as well as the first ones: each
// unconnected one is named, connected ones are not.
TEST(ValidateGraph, InputsBeyondSixtyFour) {
  // Each list names the ports left open. None open gives no errors, 3 lies in the first 64-bit
  // word, 66 in the second, and the last list takes the first port, both sides of the word border
  // and the last port.
  for (const std::vector<int>& open : std::vector<std::vector<int>>{{}, {3}, {66}, {0, 63, 64, 69}}) {
    std::vector<std::string> edges;
    for (int i = 0; i < 70; ++i) {
      if (std::find(open.begin(), open.end(), i) != open.end()) continue;
      edges.push_back(E("e" + std::to_string(i), "s", "image", "w", "in" + std::to_string(i)));
    }
    const ValidationResult result = validate(G({N("s", "image_source"), N("w", "wide")}, edges));
    std::vector<std::string> messages;
    for (const auto& issue : result.errors()) messages.push_back(issue.code + ": " + issue.message);
    std::vector<std::string> expected;
    // Missing inputs are expected in port order, so the numbers in each open list must rise.
    for (const int i : open) {
      expected.push_back("missing_input: Required input in" + std::to_string(i) + " is not connected");
    }
    EXPECT_EQ(messages, expected);
  }
}

TEST(ValidateGraph, DisabledNodesSkipTheirOwnChecksButNotTheirEdges) {
  // The first and last rows share the bad radius, and only the disabled flag keeps it quiet. The
  // edge of the disabled node is still checked for types. A run-excluded node is spared both its
  // unknown parameter and its unconnected input.
  expect_issues({
      {"disabled",
       G({N("s", "prompt"), N("t", "image_blur", R"({"radius":"x"})", R"(,"disabled":true)")},
         {E("e1", "s", "text", "t", "image")}),
       {"port_type_mismatch t e1"},
       {}},
      {"run-excluded", G({N("t", "image_blur", R"({"zzz":1})", R"(,"run_excluded":true)")}), {}, {}},
      {"enabled", G({N("t", "image_blur", R"({"radius":"x"})")}), {"invalid_params t -", "missing_input t -"}, {}},
  });
}

TEST(ValidateGraph, ParameterIssues) {
  // When the exposed parameters are refused, the node's inputs are not known either: the edge to
  // "image" fails, but no input is called missing. An accepted one becomes a port named
  // "param__radius". A bad override adds an issue for each file at fault, and the good c.png adds
  // none. The last row shows that a node's own bad parameters do not stop the override checks.
  expect_issues({
      {"bad exposure makes the input ports unknown",
       G({N("s", "image_source"), N("t", "image_blur", "{}", R"(,"exposed_params":["mode"])")},
         {E("e1", "s", "image", "t", "image")}),
       {"invalid_exposed_params t -", "unknown_target_port t e1"},
       {}},
      {"exposed parameter port",
       G({N("s", "prompt"), N("n", "image_source"), N("t", "image_blur", "{}", R"(,"exposed_params":["radius"])")},
         {E("e1", "n", "image", "t", "image"), E("e2", "s", "text", "t", "param__radius")}),
       {"port_type_mismatch t e2"},
       {}},
      {"override entries in filename order",
       G({N("s", "image_source"), N("t", "image_blur", "{}",
                                    R"(,"overrides":{"b.png":{"zzz":1},"a.png":{"radius":"x"},"c.png":{"radius":2}})")},
         {E("e1", "s", "image", "t", "image")}),
       {"invalid_override t -", "invalid_override t -"},
       {}},
      {"override checks run after failed params",
       G({N("s", "image_source"), N("t", "image_blur", R"({"radius":-1})", R"(,"overrides":{"a.png":{"radius":-2}})")},
         {E("e1", "s", "image", "t", "image")}),
       {"invalid_params t -", "invalid_override t -"},
       {}},
  });
  // Both issues have the same code and node, so only the messages show the order: a.png comes
  // first although b.png is written first in the JSON.
  const ValidationResult overrides =
      validate(G({N("s", "image_source"),
                  N("t", "image_blur", "{}", R"(,"overrides":{"b.png":{"zzz":1},"a.png":{"radius":"x"}})")},
                 {E("e1", "s", "image", "t", "image")}));
  EXPECT_EQ(overrides.errors()[0].message, "Override a.png is invalid: Parameter radius must be a finite number");
  EXPECT_EQ(overrides.errors()[1].message, "Override b.png is invalid: Unknown parameters: zzz");
}

TEST(ValidateGraph, TileSelection) {
  // The image input is connected in each case, so the issues come from the tile selection alone.
  // Columns and rows stay at 2 unless a row sets them.
  const auto planner = [](const std::string& params) {
    return G({N("s", "image_source"), N("t", "tile_planner", params)}, {E("e1", "s", "image", "t", "image")});
  };
  // Tile names count from T001 and are matched without regard to case, so "t004" is the last tile
  // of the 2 by 2 grid and "T005" is outside it. Numbers are padded to three digits, so "T01"
  // names no tile, but 40 times 30 gives 1200 tiles and "T1200" simply grows longer. Null is
  // treated as an empty list. None of this is checked while generate_selected_only is false.
  expect_issues({
      {"lower case name inside the grid",
       planner(R"({"generate_selected_only":true,"selected_tiles":["t004"]})"),
       {},
       {}},
      {"outside the grid",
       planner(R"({"generate_selected_only":true,"selected_tiles":["T001","T005"]})"),
       {"stale_tile_selection t -"},
       {}},
      {"padding is three digits",
       planner(R"({"generate_selected_only":true,"selected_tiles":["T01"]})"),
       {"stale_tile_selection t -"},
       {}},
      {"wider grid",
       planner(R"({"generate_selected_only":true,"columns":40,"rows":30,"selected_tiles":["T1200"]})"),
       {},
       {}},
      {"empty selection",
       planner(R"({"generate_selected_only":true,"selected_tiles":[]})"),
       {"empty_tile_selection t -"},
       {}},
      {"null selection",
       planner(R"({"generate_selected_only":true,"selected_tiles":null})"),
       {"empty_tile_selection t -"},
       {}},
      {"not generating selected tiles", planner(R"({"selected_tiles":[]})"), {}, {}},
  });
}

TEST(ValidateGraph, ReferenceCapacity) {
  // Builds an editor with its primary image and prompt connected and the given number of extra
  // references. The sockets are numbered from 1 and differ, so no duplicate_input mixes with the
  // capacity check.
  const auto editor = [](const std::string& model, int references) {
    std::vector<std::string> edges = {E("e1", "s", "image", "t", "image"), E("e2", "p", "text", "t", "prompt")};
    for (int i = 0; i < references; ++i) {
      edges.push_back(E("r" + std::to_string(i), "s", "image", "t", "reference::" + std::to_string(i + 1)));
    }
    return G({N("s", "image_source"), N("p", "prompt"), N("t", "editor", R"({"model":")" + model + R"("})")}, edges);
  };
  // The primary image does not count: m1 with one reference is exactly full, two are one too many,
  // and the null capacity of m2 lets five through. The issue belongs to the node and not to an
  // edge.
  expect_issues({
      {"at capacity", editor("m1", 1), {}, {}},
      {"above capacity", editor("m1", 2), {"reference_capacity_exceeded t -"}, {}},
      {"unlimited", editor("m2", 5), {}, {}},
  });
  EXPECT_EQ(validate(editor("m1", 2)).errors()[0].message,
            "Editor model m1 accepts at most 1 additional reference after the primary image. Disconnect the "
            "unavailable References sockets.");
}

TEST(ValidateGraph, PromptRules) {
  // A text agent needs no prompt once it holds a stored answer. For the editor, a prompt of spaces
  // counts as blank and draws a warning. A rejected prompt edge does not count as connected there,
  // so the last editor row with edges gets both the type error and the warning, unlike a plain
  // required input, where a rejected edge suffices to avoid missing_input. A disabled node gets no
  // warning.
  expect_issues({
      {"text agent replaying a stored answer", G({N("t", "text_agent", R"({"cached_text_result":"done"})")}), {}, {}},
      {"text agent without an answer", G({N("t", "text_agent")}), {"missing_input t -"}, {}},
      {"generative editor without prompt",
       G({N("s", "image_source"), N("t", "editor", R"({"prompt":"  "})")}, {E("e1", "s", "image", "t", "image")}),
       {},
       {"missing_generation_prompt t -"}},
      {"generative editor with a prompt parameter",
       G({N("s", "image_source"), N("t", "editor", R"({"prompt":"a cat"})")}, {E("e1", "s", "image", "t", "image")}),
       {},
       {}},
      {"generative editor with a prompt edge",
       G({N("s", "image_source"), N("p", "prompt"), N("t", "editor")},
         {E("e1", "s", "image", "t", "image"), E("e2", "p", "text", "t", "prompt")}),
       {},
       {}},
      {"an invalid prompt edge does not count as connected",
       G({N("s", "image_source"), N("t", "editor")},
         {E("e1", "s", "image", "t", "image"), E("e2", "s", "image", "t", "prompt")}),
       {"port_type_mismatch t e2"},
       {"missing_generation_prompt t -"}},
      {"text_to_image", G({N("t", "text_to_image")}), {}, {}},
      {"named *_text_to_image", G({N("t", "flux_text_to_image")}), {}, {}},
      {"disabled generative node",
       G({N("s", "image_source"), N("t", "editor", "{}", R"(,"disabled":true)")},
         {E("e1", "s", "image", "t", "image")}),
       {},
       {}},
  });
  // The warning opens with the definition's label, "Editor", and not with its type id or node id.
  EXPECT_EQ(validate(G({N("s", "image_source"), N("t", "editor")}, {E("e1", "s", "image", "t", "image")}))
                .warnings()[0]
                .message,
            "Editor has no prompt connected. It can still run with an empty prompt.");
}

TEST(ValidateGraph, ColorMatchReference) {
  // The reference port is left open in each case, so color_reference_required alone decides
  // whether an issue appears.
  const auto match = [](const std::string& params) {
    return G({N("s", "image_source"), N("t", "color_match", params)}, {E("e1", "s", "image", "t", "image")});
  };
  // In the last row mode is "auto", which would leave the port optional, but the unknown "zzz"
  // keeps the parameters from resolving. The hook is then asked with the defaults, whose mode is
  // "reference", so the port is required and both issues appear.
  expect_issues({
      {"reference mode by default", match("{}"), {"missing_input t -"}, {}},
      {"solid colour onto the input",
       match(R"({"mode":"solid_color","target_source":"input"})"),
       {"missing_input t -"},
       {}},
      {"solid colour onto the node", match(R"({"mode":"solid_color"})"), {}, {}},
      {"automatic", match(R"({"mode":"auto"})"), {}, {}},
      {"unresolved params take the defaults",
       match(R"({"mode":"auto","zzz":1})"),
       {"invalid_params t -", "missing_input t -"},
       {}},
  });
  // An input made required by the hook is reported in the same words as one that is declared
  // required.
  EXPECT_EQ(validate(match("{}")).errors()[0].message, "Required input reference is not connected");
}

TEST(ValidateGraph, TileVariantsIntoAStitcher) {
  // Chains s into k and, if stitch is set, k into b. Only the consumer behind k changes between
  // cases, so a warning can be put down to the stitcher.
  const auto chain = [](const std::string& params, bool stitch) {
    std::vector<std::string> nodes = {N("s", "image_source"), N("k", "skin_fal", params), N("b", "tile_stitcher")};
    std::vector<std::string> edges = {E("e1", "s", "image", "k", "image")};
    // Without the edge, b is replaced by a source, because an unconnected stitcher would add a
    // missing_input for its required tiles.
    if (stitch)
      edges.push_back(E("e2", "k", "image", "b", "tiles"));
    else
      nodes.back() = N("b", "image_source");
    return G(nodes, edges);
  };
  // The warning lands on k, which makes the variants, and not on the stitcher. In the last row the
  // unknown parameter makes validation fall back to the defaults, where num_images is 1, so three
  // variants are asked for and yet no warning follows.
  expect_issues({
      {"several variants stitched", chain(R"({"num_images":3})", true), {}, {"tile_variant_stitch k -"}},
      {"one variant", chain("{}", true), {}, {}},
      {"no stitcher downstream", chain(R"({"num_images":3})", false), {}, {}},
      {"parameters that do not resolve count one variant",
       chain(R"({"num_images":3,"zzz":1})", true),
       {"invalid_params k -"},
       {}},
  });
}

// The rules follow the roles a definition declares, whatever its type id.
TEST(ValidateGraph, RolesNotTypeIdsDecide) {
  using T = PortType;
  // Definitions here come in opposing sets: unfamiliar ids that declare a role, and ids known from
  // the shared registry without it. If a rule went by the id, one of the two would give the wrong
  // issues.
  NodeRegistry registry;
  const ParamSchema state(ParamFields{
      .name = "state", .label = "State", .kind = ParamKind::JSON, .default_value = core::Value(core::Mapping{})});
  // Used by both "grid" and "tile_planner", so the two differ in the plans_tiles role and not in
  // their parameters.
  const std::vector<ParamSchema> grid = {int_param("columns", 2), int_param("rows", 2),
                                         ParamSchema(ParamFields{.name = "generate_selected_only",
                                                                 .label = "Selected only",
                                                                 .kind = ParamKind::BOOLEAN,
                                                                 .default_value = core::Value(false)}),
                                         ParamSchema(ParamFields{.name = "selected_tiles",
                                                                 .label = "Tiles",
                                                                 .kind = ParamKind::JSON,
                                                                 .default_value = core::Value(core::List{}),
                                                                 .nullable = true})};
  // Yields a generative hook that differs only in the blank prompt flag, which is captured by
  // value as the outer parameter does not outlive the call.
  const auto generator = [](bool blank_allowed) {
    return [blank_allowed](auto& f) {
      f.generative = true;
      f.blank_prompt_allowed = blank_allowed;
    };
  };
  // Both collectors reduce their input; only collects_media_batch differs, so the inventory error
  // can be traced to that flag and not to the behavior.
  const auto collector = [](bool collects) {
    return [collects](auto& f) {
      f.behavior = Behavior::REDUCE;
      f.collects_media_batch = collects;
    };
  };
  // The braced list stays alive until the loop ends, so the references into it are valid. The
  // compositor is registered without storyboard_inputs, unlike in the shared registry.
  for (const auto& definition : {
           define("image_source", "Image Source", {}, {out("image", T::IMAGE)}),
           define("mask_fill", "Mask Fill", {in("mask", T::MASK)}, {out("image", T::IMAGE)}),
           define("video_splitter", "Splitter", {in("video", T::VIDEO, false)}, {out("video", T::VIDEO)}, {},
                  [](auto& f) { f.behavior = Behavior::EXPAND; }),
           define("pass_along", "Pass", {in("value", T::ANY)}, {out("value", T::ANY)}, {},
                  [](auto& f) { f.routing = ValueRouting::INPUT_VALUE; }),
           define("reroute", "Reroute", {in("value", T::ANY)}, {out("value", T::ANY)}),
           define("collector", "Collector", {in("video", T::VIDEO, false, true, true)},
                  {out("items", T::MEDIA_COLLECTION)}, {}, collector(true)),
           define("batch_media", "Batch", {in("video", T::VIDEO, false, true, true)},
                  {out("items", T::MEDIA_COLLECTION)}, {}, collector(false)),
           define("grid", "Grid", {}, {out("tiles", T::IMAGE, true)}, grid, [](auto& f) { f.plans_tiles = true; }),
           define("tile_planner", "Planner", {}, {out("tiles", T::IMAGE, true)}, grid),
           define("writer", "Writer", {in("prompt", T::TEXT)}, {out("text", T::TEXT)},
                  {text_param("cached_text_result")}, [](auto& f) { f.replays_cached_text = true; }),
           define("text_agent", "Agent", {in("prompt", T::TEXT)}, {out("text", T::TEXT)},
                  {text_param("cached_text_result")}),
           define("painter", "Painter", {in("prompt", T::TEXT)}, {out("image", T::IMAGE)}, {text_param("prompt")},
                  generator(true)),
           define("text_to_image", "Text to Image", {in("prompt", T::TEXT)}, {out("image", T::IMAGE)},
                  {text_param("prompt")}, generator(false)),
           define(COMPOSITOR, "Compositor", {in("image", T::IMAGE, false)}, {out("image", T::IMAGE)}, {state}),
       }) {
    registry.register_definition(definition);
  }
  registry.close();
  // An empty selection with generation limited to selected tiles: an error for a node that plans
  // tiles and of no interest to one that does not.
  const std::string selected_none = R"({"generate_selected_only":true,"selected_tiles":[]})";
  // A board with layer g and frame a. For a node with the storyboard role this would open ports
  // such as "storyboard.g.a.image", so the unknown port expected below comes from the role being
  // absent and not from the state.
  const std::string board =
      R"({"state":{"layers":[{"kind":"storyboard","layer_id":"g","storyboard":{"frames":[{"frame_id":"a"}]}}]}})";
  // Rows mostly come in pairs, the role first and the bare id second. In the first pair,
  // pass_along hands the image type on and the mask input refuses it, while "reroute" without
  // routing stays ANY, which a mask input accepts.
  const std::vector<IssueCase> cases = {
      {"a node routing its input carries the real type",
       G({N("s", "image_source"), N("r", "pass_along"), N("t", "mask_fill")},
         {E("e1", "s", "image", "r", "value"), E("e2", "r", "value", "t", "mask")}),
       {"port_type_mismatch t e2"},
       {}},
      {"a reroute id without the role stays Any",
       G({N("s", "image_source"), N("r", "reroute"), N("t", "mask_fill")},
         {E("e1", "s", "image", "r", "value"), E("e2", "r", "value", "t", "mask")}),
       {},
       {}},
      {"a collector refuses an expanded video list",
       G({N("x", "video_splitter"), N("b", "collector")}, {E("e1", "x", "video", "b", "video")}),
       {"batch_video_inventory_unavailable b e1"},
       {}},
      {"a batch id without the role collects nothing",
       G({N("x", "video_splitter"), N("b", "batch_media")}, {E("e1", "x", "video", "b", "video")}),
       {},
       {}},
      {"a tile planner checks its selection", G({N("t", "grid", selected_none)}), {"empty_tile_selection t -"}, {}},
      {"a planner id without the role plans nothing", G({N("t", "tile_planner", selected_none)}), {}, {}},
      {"a text writer replays its answer", G({N("t", "writer", R"({"cached_text_result":"done"})")}), {}, {}},
      {"an agent id without the role needs its prompt",
       G({N("t", "text_agent", R"({"cached_text_result":"done"})")}),
       {"missing_input t -"},
       {}},
      {"a generator may run with a blank prompt", G({N("t", "painter")}), {}, {}},
      {"a text-to-image id without the role is warned",
       G({N("t", "text_to_image")}),
       {},
       {"missing_generation_prompt t -"}},
      {"a compositor id without the role has no storyboard ports",
       G({N("s", "image_source"), N("c", COMPOSITOR, board)}, {E("e1", "s", "image", "c", "storyboard.g.a.image")}),
       {"unknown_target_port c e1"},
       {}},
  };
  // The loop is written out because expect_issues() validates against the shared registry, where
  // these ids have other roles.
  for (const auto& c : cases) {
    const ValidationResult result = registry.validate_graph(core::parse_json(c.graph));
    EXPECT_EQ(brief(result.errors()), c.errors) << c.name;
    EXPECT_EQ(brief(result.warnings()), c.warnings) << c.name;
  }
  // Stays empty if nothing is thrown, so an accepted connection fails the comparison below.
  std::string code;
  try {
    registry.validate_connection("image_source", "image", COMPOSITOR, "storyboard.g.a.image");
  } catch (const ConnectionValidationError& error) {
    code = error.code();
  }
  EXPECT_EQ(code, "unknown_target_port");
}

TEST(ValidateGraph, RerouteTypes) {
  // A virtual reroute has no edge to its source but names it in its parameters. Without a named
  // output it stands for the first one, the image of two_outputs; "value::1" picks index 1 counted
  // from 0, the mask. Two virtual reroutes that name each other must end in an unresolved type and
  // not in an endless search. An unresolved type is an error only at a typed input, and ANY takes
  // it.
  expect_issues({
      {"reroute carries the real type",
       G({N("s", "image_source"), N("r", "reroute"), N("t", "mask_fill")},
         {E("e1", "s", "image", "r", "value"), E("e2", "r", "value", "t", "mask")}),
       {"port_type_mismatch t e2"},
       {}},
      {"chain of reroutes",
       G({N("s", "image_source"), N("r1", "reroute"), N("r2", "reroute"), N("t", "image_blur")},
         {E("e1", "s", "image", "r1", "value"), E("e2", "r1", "value", "r2", "value"),
          E("e3", "r2", "value", "t", "image")}),
       {},
       {}},
      {"unconnected reroute into a typed input",
       G({N("r", "reroute"), N("t", "mask_fill")}, {E("e1", "r", "value", "t", "mask")}),
       {"reroute_type_unresolved t e1", "missing_input r -"},
       {}},
      {"unconnected reroute into Any",
       G({N("r", "reroute"), N("t", "any_sink")}, {E("e1", "r", "value", "t", "value")}),
       {"missing_input r -"},
       {}},
      {"virtual reroute names its node",
       G({N("s", "two_outputs"), N("v", "virtual_reroute", R"({"referenced_node_id":"s"})"), N("t", "mask_fill")},
         {E("e1", "v", "value", "t", "mask")}),
       {"port_type_mismatch t e1"},
       {}},
      {"virtual reroute names its output",
       G({N("s", "two_outputs"),
          N("v", "virtual_reroute", R"({"referenced_node_id":"s","referenced_output_id":"mask"})"),
          N("t", "mask_fill")},
         {E("e1", "v", "value", "t", "mask")}),
       {},
       {}},
      {"a slot picks the output by position",
       G({N("s", "two_outputs"), N("v", "virtual_reroute", R"({"referenced_node_id":"s"})"), N("t", "mask_fill")},
         {E("e1", "v", "value::1", "t", "mask")}),
       {},
       {}},
      {"virtual reroutes referring to each other resolve to nothing",
       G({N("v", "virtual_reroute", R"({"referenced_node_id":"w"})"),
          N("w", "virtual_reroute", R"({"referenced_node_id":"v"})"), N("t", "mask_fill")},
         {E("e1", "v", "value", "t", "mask")}),
       {"reroute_type_unresolved t e1"},
       {}},
      {"virtual reroute through a reroute",
       G({N("s", "image_source"), N("r", "reroute"), N("v", "virtual_reroute", R"({"referenced_node_id":"r"})"),
          N("t", "mask_fill")},
         {E("e1", "s", "image", "r", "value"), E("e2", "v", "value", "t", "mask")}),
       {"port_type_mismatch t e2"},
       {}},
  });
}

TEST(ValidateGraph, BatchMediaVideoCollections) {
  // Validation follows a video list back from the batch node. Reroutes and map nodes such as
  // video_trim pass an expanded list on, so the error sits on the final edge e3. Picking
  // "video::1" leaves a single known item, and the reducing video_join makes a result of its own,
  // so both stop the trace. One batch into another fails earlier on types, MEDIA_COLLECTION
  // against VIDEO, and a disabled batch node is not traced.
  expect_issues({
      {"expanding node straight in",
       G({N("s", "video_source"), N("x", "video_splitter"), N("b", "batch_media")},
         {E("e1", "s", "video", "x", "video"), E("e2", "x", "video", "b", "video")}),
       {"batch_video_inventory_unavailable b e2"},
       {}},
      {"through reroutes and map nodes",
       G({N("x", "video_splitter"), N("r", "reroute"), N("m", "video_trim"), N("b", "batch_media")},
         {E("e1", "x", "video", "r", "value"), E("e2", "r", "value", "m", "video"),
          E("e3", "m", "video", "b", "video::1")}),
       {"batch_video_inventory_unavailable b e3"},
       {}},
      {"a picked item through a map node",
       G({N("x", "video_splitter"), N("m", "video_trim"), N("b", "batch_media")},
         {E("e1", "x", "video::1", "m", "video"), E("e2", "m", "video", "b", "video")}),
       {},
       {}},
      {"a reduction collects its own items",
       G({N("x", "video_splitter"), N("j", "video_join"), N("b", "batch_media")},
         {E("e1", "x", "video", "j", "video"), E("e2", "j", "video", "b", "video")}),
       {},
       {}},
      {"one batch into another directly",
       G({N("a", "batch_media"), N("b", "batch_media")}, {E("e1", "a", "items", "b", "video")}),
       {"port_type_mismatch b e1"},
       {}},
      {"disabled batch node",
       G({N("x", "video_splitter"), N("b", "batch_media", "{}", R"(,"disabled":true)")},
         {E("e1", "x", "video", "b", "video")}),
       {},
       {}},
  });
  const ValidationResult found =
      validate(G({N("x", "video_splitter"), N("b", "batch_media")}, {E("e1", "x", "video", "b", "video")}));
  // The message starts with the label of the expanding node, so the user learns where the list
  // comes from.
  EXPECT_EQ(found.errors()[0].message,
            "Video Splitter's video list cannot be selected in Batch Media yet. Use Link Live Folder or Add More "
            "Media in Batch Media instead.");
}

TEST(ValidateGraph, BatchWalkIsLinearWithParallelEdges) {
  // Sixty trim nodes, each fed twice by the previous one, end in a batch
  // node. Without remembered answers the walk would try 2^60 paths.
  std::vector<std::string> nodes = {N("n00", "video_source")};
  std::vector<std::string> edges;
  // The source n00 does not expand, so no path gives a hit that would end the walk early, and each
  // earlier node is reached over two edges. This is the worst case for a walk that forgets its
  // answers.
  for (int i = 1; i <= 60; ++i) {
    // Numbers are padded to two digits, as in "n09", and previous is padded the same way, so the
    // edges name existing nodes. The batch node is later fed from "n60".
    const std::string id = "n" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const std::string previous = "n" + std::string(i - 1 < 10 ? "0" : "") + std::to_string(i - 1);
    nodes.push_back(N(id, "video_trim"));
    edges.push_back(E(id + "a", previous, "video", id, "video"));
    // The second edge uses the socket "video::1". On the same socket as the first it would be a
    // duplicate_input and the graph would not be valid.
    edges.push_back(E(id + "b", previous, "video", id, "video::1"));
  }
  nodes.push_back(N("b", "batch_media"));
  edges.push_back(E("eb", "n60", "video", "b", "video"));
  const ValidationResult result = validate(G(nodes, edges));
  EXPECT_TRUE(result.valid()) << testing::PrintToString(brief(result.errors()));
  // n00 to n60 are 61 nodes and the batch node makes 62.
  EXPECT_EQ(result.order().size(), 62u);
}

TEST(ValidateGraph, StoryboardPortsOfLayeredNodes) {
  // Layer g with frame a gives the compositor ports whose names hold both ids, such as
  // "storyboard.g.a.image" and "storyboard.g.a.title".
  const std::string state =
      R"({"state":{"layers":[{"kind":"storyboard","layer_id":"g","storyboard":{"frames":[{"frame_id":"a"}]}}]}})";
  // Each frame port has a type of its own: the title takes text and the image refuses it. Ports
  // exist only for frames in the state, so frame b is unknown. A storyboard layer without its id
  // and frames cannot be read, and then even the ordinary "image" input is unknown.
  expect_issues({
      {"image into a storyboard shot",
       G({N("s", "image_source"), N("p", "prompt"), N("c", COMPOSITOR, state)},
         {E("e1", "s", "image", "c", "storyboard.g.a.image"), E("e2", "p", "text", "c", "storyboard.g.a.title")}),
       {},
       {}},
      {"text into a shot image",
       G({N("p", "prompt"), N("c", COMPOSITOR, state)}, {E("e1", "p", "text", "c", "storyboard.g.a.image")}),
       {"port_type_mismatch c e1"},
       {}},
      {"a frame the board does not have",
       G({N("s", "image_source"), N("c", COMPOSITOR, state)}, {E("e1", "s", "image", "c", "storyboard.g.b.image")}),
       {"unknown_target_port c e1"},
       {}},
      {"unreadable state",
       G({N("s", "image_source"), N("c", COMPOSITOR, R"({"state":{"layers":[{"kind":"storyboard"}]}})")},
         {E("e1", "s", "image", "c", "image")}),
       {"invalid_exposed_params c -", "unknown_target_port c e1"},
       {}},
  });
}

TEST(ValidateGraph, RawPayloads) {
  // The payload cannot be read as a graph, so the issue is tied to neither node nor edge and no
  // order is given. The result comes back as a value and not as an exception.
  const ValidationResult not_graph = test_registry().validate_graph(core::parse_json(R"({"nodes":3,"edges":[]})"));
  EXPECT_FALSE(not_graph.valid());
  EXPECT_EQ(brief(not_graph.errors()), (std::vector<std::string>{"invalid_payload - -"}));
  EXPECT_EQ(not_graph.errors()[0].message, "Graph nodes and edges must be arrays");
  EXPECT_TRUE(not_graph.order().empty());
  EXPECT_FALSE(test_registry().validate_graph(core::parse_json("[]")).valid());
}

TEST(ValidateGraph, LongChainsStayWithinTheStack) {
  // 100,000 reroutes in a row between a source and a batch node.
  std::vector<std::string> nodes = {N("src", "video_splitter"), N("b", "batch_media")};
  std::vector<std::string> edges;
  std::string previous = "src";
  std::string previous_port = "video";
  // src has the port "video" and the reroutes have "value", so the port name changes after the
  // first edge. The expanding node is at the far end, so the walk has to pass all the reroutes to
  // find it, and one call frame for each could exhaust the stack.
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "r" + std::to_string(i);
    nodes.push_back(N(id, "reroute"));
    edges.push_back(E("e" + std::to_string(i), previous, previous_port, id, "value"));
    previous = id;
    previous_port = "value";
  }
  edges.push_back(E("last", previous, "value", "b", "video"));
  const ValidationResult result = validate(G(nodes, edges));
  EXPECT_EQ(brief(result.errors()), (std::vector<std::string>{"batch_video_inventory_unavailable b last"}));
}

// A graph far past the sizes whose lookups and orders run on small tables:
// ids in no particular order, a third of them sharing their first eight
// bytes; nodes with one to three inputs from earlier nodes, some parallel;
// repeated edge ids and sockets. The result must be what the rules give,
// computed here the plain way.
TEST(ValidateGraph, LargeGraphsFollowTheSameRules) {
  // The first 300 nodes are sources without inputs, and the other 5700 each take at least one edge
  // from an earlier node.
  constexpr int NODES = 6000;
  constexpr int SOURCES = 300;
  std::vector<std::string> ids(NODES);
  // "shared__" is exactly eight bytes long, so ids with it differ only after the eighth byte. A
  // comparison that stopped at the first eight would mix them up.
  for (int i = 0; i < NODES; ++i) {
    const char* prefix = i % 3 == 0 ? "shared__" : i % 3 == 1 ? "n" : "zz-";
    // 7919 shares no factor with 100000, so the numbers do not repeat in this range. The largest
    // product, 5999 times 7919, is about 47.5 million and fits an int.
    ids[i] = prefix + std::to_string((i * 7919) % 100000);  // distinct for i < 100000
  }
  std::vector<std::string> nodes;
  for (int i = 0; i < NODES; ++i) nodes.push_back(N(ids[i], i < SOURCES ? "video_source" : "video_join"));

  std::vector<std::string> edges;
  std::vector<std::string> errors;
  // Being a set, it keeps one link for parallel edges, so a predecessor is counted once when the
  // order is worked out below.
  std::set<std::pair<int, int>> links;
  std::uint32_t state = 99;
  // A small generator with a fixed start value, so each run builds the same graph on any platform.
  // Unsigned overflow wraps by definition, and the shift drops the low bits, which repeat quickly
  // in such generators. The result lies from 0 to bound - 1, so bound must be above zero.
  const auto next = [&state](int bound) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
  };
  // Records the edge as text for the graph and as a link for the expected order. Errors are noted
  // by the callers, which know whether an edge is at fault.
  const auto add = [&](const std::string& id, int source, int target, int slot) {
    edges.push_back(E(id, ids[source], "video", ids[target], "video::" + std::to_string(slot)));
    links.emplace(source, target);
  };
  for (int target = SOURCES; target < NODES; ++target) {
    const int parents = 1 + next(3);
    for (int slot = 0; slot < parents; ++slot) {
      // The source index is below the target's, so the graph cannot contain a cycle.
      const int source = next(target);
      // The number of edges so far grows with each edge, so these ids are distinct. The extra
      // edges start with "p" or "d" and cannot clash with them.
      std::string id = "e" + std::to_string(edges.size());
      // With 999, 1999 and so on edges already there, the next one reuses the id of the very first
      // edge. It is reported as a repeat but still goes through add(), as it still links its
      // nodes.
      if (edges.size() % 1000 == 999) {
        id = "e0";
        errors.push_back("duplicate_edge_id - e0");
      }
      add(id, source, target, slot);
      // The loop fills slots 0 to parents - 1, so slot number parents is free. The extra edge
      // repeats the link without taking a used socket.
      if (target % 50 == 0 && slot == 0) add("p" + std::to_string(target), source, target, parents);  // parallel
    }
    // Slot 0 is already taken by the first parent, so this edge is a duplicate_input. The error is
    // noted right after its edge is added, which keeps the expected errors in edge order.
    if (target % 900 == 0) {
      const std::string id = "d" + std::to_string(target);
      add(id, next(target), target, 0);
      errors.push_back("duplicate_input " + ids[target] + " " + id);
    }
  }

  // The order: of the nodes whose predecessors are all placed, the smallest id.
  std::vector<std::vector<int>> successors(NODES);
  // The number of distinct predecessors not yet placed; a node becomes ready when it drops to
  // zero.
  std::vector<int> waiting(NODES, 0);
  for (const auto& [source, target] : links) {
    successors[source].push_back(target);
    ++waiting[target];
  }
  // The set keeps ready nodes sorted by id, so its first element is the next to place. The ids are
  // distinct, so the index in the pair does not affect the order.
  std::set<std::pair<std::string, int>> ready;
  for (int i = 0; i < NODES; ++i) {
    if (waiting[i] == 0) ready.emplace(ids[i], i);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    // The pair is copied and not bound by reference, because the element it comes from is erased
    // on the next line.
    const auto [id, node] = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(id);
    for (const int target : successors[node]) {
      if (--waiting[target] == 0) ready.emplace(ids[target], target);
    }
  }
  // Checks the expected order itself: if the generated graph had a cycle, some nodes would not be
  // placed and comparing against it would mean nothing, so the test stops here.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(NODES));

  const ValidationResult result = validate(G(nodes, edges));
  // The graph has errors and still gets a full order, since repeated edge ids and doubly used
  // sockets leave the node ids and links intact.
  EXPECT_EQ(brief(result.errors()), errors);
  EXPECT_EQ(result.order(), order);
}

TEST(ValidateConnection, SameRulesForOneConnection) {
  struct Case {
    std::string source_type, source_handle, target_type, target_handle;
    std::string code;  // empty: accepted
  };
  const std::string& compositor = COMPOSITOR;
  const std::string& storyboard = STORYBOARD;
  // Only types are known here, not nodes with parameters. So "param__radius" is unknown, as
  // exposing it belongs to a node, and storyboard ports are accepted by the form of their name,
  // whether or not a layer g or frame a exists. The compositor's image ports refuse video, while
  // the storyboard type takes it. image_blur has no storyboard role, so the same port name is
  // unknown there.
  const std::vector<Case> cases = {
      {"image_source", "image", "image_blur", "image", ""},
      {"ghost", "image", "image_blur", "image", "unknown_source_type"},
      {"image_source", "image", "ghost", "image", "unknown_target_type"},
      {"image_source", "nope", "image_blur", "image", "unknown_source_port"},
      {"image_list", "images::99999999999999999999", "image_blur", "image", "unknown_source_port"},
      {"image_source", "image", "image_blur", "nope", "unknown_target_port"},
      {"image_source", "image", "image_blur", "param__radius", "unknown_target_port"},
      {"image_source", "image", "mask_fill", "mask", "port_type_mismatch"},
      {"mask_list", "masks", "mask_fill", "mask", "port_shape_mismatch"},
      {"image_source", "image", "image_blur", "image::2", "port_shape_mismatch"},
      {"image_source", "image", "tile_stitcher", "tiles::2", ""},
      {"reroute", "value", "mask_fill", "mask", ""},  // no reroute resolution here
      {"image_source", "image", compositor, "storyboard.g.a.image", ""},
      {"video_source", "video", compositor, "storyboard.g.a.image", "port_type_mismatch"},
      {"video_source", "video", storyboard, "storyboard.g.a.image", ""},
      {"prompt", "text", storyboard, "storyboard.g.a.title", ""},
      {"image_source", "image", storyboard, "storyboard.g.a.description", "port_type_mismatch"},
      {"image_source", "image", "image_blur", "storyboard.g.a.image", "unknown_target_port"},
  };
  // code is declared inside the loop, so it starts empty for each row, and an accepted connection
  // compares equal to an empty expected code.
  for (const auto& c : cases) {
    std::string code;
    try {
      test_registry().validate_connection(c.source_type, c.source_handle, c.target_type, c.target_handle);
    } catch (const ConnectionValidationError& error) {
      code = error.code();
    }
    EXPECT_EQ(code, c.code) << c.source_type << "." << c.source_handle << " -> " << c.target_type << "."
                            << c.target_handle;
  }
  // The same pair stands in the table above, which checks that it is refused. This part looks at
  // the text, which is the one graph validation gives, and at the kind.
  try {
    test_registry().validate_connection("image_source", "image", "mask_fill", "mask");
  } catch (const ConnectionValidationError& error) {
    EXPECT_STREQ(error.what(), "Port type Image cannot connect to Mask");
    EXPECT_STREQ(error.kind(), "ConnectionValidationError");
  }
}

TEST(TopologicalOrder, RaisesForInvalidGraphs) {
  // The smaller id a has to wait for b, so the expected order shows that links come before ids.
  const std::string valid = G({N("b", "image_source"), N("a", "image_blur")}, {E("e1", "b", "image", "a", "image")});
  EXPECT_EQ(test_registry().topological_order(core::parse_json(valid)), (std::vector<std::string>{"b", "a"}));
  try {
    test_registry().topological_order(core::parse_json(G({N("a", "image_blur")})));
    // Reached only when nothing was thrown; without it, an ordered invalid graph would pass
    // unnoticed.
    ADD_FAILURE() << "an invalid graph was ordered";
  } catch (const GraphValidationError& error) {
    EXPECT_STREQ(error.what(), "Graph validation failed");
    EXPECT_STREQ(error.kind(), "GraphValidationError");
    // The exception carries the whole validation result, so a caller can show the issues and not
    // just the general message.
    EXPECT_EQ(brief(error.result().errors()), (std::vector<std::string>{"missing_input a -"}));
  }
}

// A definition's parameter limits are held while the graph is read, before
// its values are built, and answered as validation answers a parameter.
TEST(ReadGraph, ParameterLimitsRefuseBeforeValuesAreBuilt) {
  NodeRegistry registry;
  // Counts calls of the limit hook. Both lambdas capture it by reference, so the registry may be
  // used only while this variable lives, which is the length of this test.
  int looks = 0;
  registry.register_definition(
      define("limited", "Limited", {}, {out("image", PortType::IMAGE)},
             {ParamSchema(ParamFields{.name = "doc",
                                      .label = "Doc",
                                      .kind = ParamKind::JSON,
                                      .default_value = core::value_from_json(core::Json::array())})},
             [&looks](auto& f) {
               // The hook gets the raw JSON of the parameters, not built values. That is what
               // allows a refusal before anything is converted.
               f.param_limits = [&looks](const core::Json& params) {
                 ++looks;
                 const auto doc = params.find("doc");
                 // Parameters without "doc", or with one that is not an array, pass. Three items
                 // are allowed and the fourth throws; the exception's text becomes the message of
                 // the issue.
                 if (doc != params.end() && doc->is_array() && doc->size() > 3) throw ValueError("At most 3 items");
               };
             }));
  // The same parameter on a type without a limit hook, so a long array in it is read without
  // complaint.
  registry.register_definition(define("free", "Free", {}, {out("image", PortType::IMAGE)}));
  registry.close();

  // Sums up a read in one string: "read" on success, the first issue with its message when
  // validation rules refuse the graph, and "payload" when the graph cannot be built at all.
  const auto outcome = [&](const core::Json& graph) -> std::string {
    try {
      registry.read_graph(graph);
      return "read";
    } catch (const GraphValidationError& error) {
      return brief(error.result().errors())[0] + " " + error.result().errors()[0].message;
    } catch (const GraphPayloadError& error) {
      return "payload";
    }
  };
  // The first two rows are used again by index at the end of the test, so they have to stay in
  // place. Rows three and four both hold an integer that cannot be built: with four items the
  // limit answers first, with one item the limit passes and building fails. A type that is not
  // registered has no limits, so its long array is read.
  const struct {
    std::string graph;
    bool unbuildable;  // the node's params hold an integer no value holds
    std::string expected;
  } cases[] = {
      {G({N("a", "limited", R"({"doc": [1, 2, 3]})")}), false, "read"},
      {G({N("a", "limited", R"({"doc": [1, 2, 3, 4]})")}), false, "invalid_params a - At most 3 items"},
      {G({N("a", "limited", R"({"doc": [1, 2, 3, 4]})")}), true, "invalid_params a - At most 3 items"},
      {G({N("a", "limited", R"({"doc": [1]})")}), true, "payload"},
      {G({N("a", "limited", "{}", R"(,"overrides": {"x.png": {"doc": [1, 2, 3, 4]}, "y.png": 7})")}), false,
       "invalid_override a - Override x.png is invalid: At most 3 items"},
      {G({R"({"id": "a", "data": {"type": "limited", "params": {"doc": [1, 2, 3, 4]}}})"}), false,
       "invalid_params a - At most 3 items"},
      {G({N("a", "free", R"({"doc": [1, 2, 3, 4]})"), N("b", "unknown", R"({"doc": [1, 2, 3, 4]})")}), false, "read"},
      {G({N("a", "limited"), N("b", "limited", R"({"doc": [1, 2, 3, 4]})")}), false,
       "invalid_params b - At most 3 items"},
  };
  for (const auto& c : cases) {
    core::Json graph = core::parse_json(c.graph);
    // Put into the first node after parsing. The hook looks only at "doc", so this entry does not
    // matter to it and comes to light when values are built.
    if (c.unbuildable) graph["nodes"][0]["params"]["n"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(outcome(graph), c.expected) << c.graph;
  }
  // Shows that the hook was really asked, and that the refusals above did not come from some other
  // rule.
  EXPECT_GT(looks, 0);

  // What reading refuses, validation reports; what it reads is the graph
  // `from_payload` reads.
  const ValidationResult refused = registry.validate_graph(core::parse_json(cases[1].graph));
  // The same refusal comes back from validate_graph as a result with an issue, where read_graph
  // throws.
  EXPECT_EQ(brief(refused.errors()), (std::vector<std::string>{"invalid_params a -"}));
  EXPECT_EQ(refused.errors()[0].message, "At most 3 items");
  const core::Json within = core::parse_json(cases[0].graph);
  // A graph within the limits is not changed by the check: reading through the registry gives the
  // same payload as reading it directly.
  EXPECT_EQ(registry.read_graph(within), GraphPayload::from_payload(within));
}

TEST(ValidationResult, StateMustMatchErrors) {
  const ValidationIssue issue{"cycle", "Graph contains a cycle", "a", std::nullopt};
  // A result marked valid must have no errors, and one marked invalid must have at least one. Code
  // that takes the first error of an invalid result can count on that.
  EXPECT_THROW(ValidationResult(true, {issue}, {}), ValueError);
  EXPECT_THROW(ValidationResult(false, {}, {}), ValueError);
  // Warnings and order are not part of that rule. The warning here has an edge but no node, the
  // reverse of the error.
  const ValidationResult result(false, {issue}, {}, {ValidationIssue{"w", "m", std::nullopt, "e"}});
  // An absent node or edge id is written as null and not left out, and an empty order as an empty
  // array, so readers of the JSON find the same keys each time.
  EXPECT_EQ(
      core::to_compact_json(result.to_public_dict()),
      R"({"valid":false,"errors":[{"code":"cycle","message":"Graph contains a cycle","node_id":"a","edge_id":null}],)"
      R"("warnings":[{"code":"w","message":"m","node_id":null,"edge_id":"e"}],"order":[]})");
}

}  // namespace
}  // namespace tessary::graph
