/*
 * Checks how graph JSON becomes checked records and how those records are written back. Text or
 * JSON goes through from_payload, which reads older and canvas forms, applies migrations and
 * refuses malformed input with a fixed message; to_public_dict and to_json give the current form.
 * Many tests are tables of input and exact output text, so member order and number form count too.
 * The last tests build and copy records directly, where the same rules raise plain error kinds,
 * and call one migration function on its own.
 */
#include "graph/graph_payload.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"

namespace tessary::graph {
namespace {

core::Json J(const std::string& text) { return core::parse_json(text); }

// The compact form keeps the order of the members it is given, so comparing texts also checks the
// order in which records are written.
std::string compact(const core::Json& value) { return core::to_compact_json(value); }

// A graph holding one node and no edges.
std::string graph_with_node(const std::string& node) { return R"({"nodes":[)" + node + R"(],"edges":[]})"; }

// The written form of the single node of a parsed one-node graph.
std::string parsed_node(const std::string& node) {
  // Reads the node as part of a whole graph, so graph-level handling applies to it as well.
  const auto graph = GraphPayload::from_payload(J(graph_with_node(node)));
  EXPECT_EQ(graph.nodes().size(), 1u);
  return compact(graph.nodes().at(0).to_public_dict());
}

// Returns the message of the refusal. A payload that is accepted gives "(parsed)", which matches
// no expected message, and an exception of another type escapes and fails the test.
std::string parse_failure(const core::Json& payload) {
  try {
    GraphPayload::from_payload(payload);
  } catch (const GraphPayloadError& error) {
    EXPECT_STREQ(error.kind(), "GraphPayloadError");
    return error.message();
  }
  return "(parsed)";
}

struct FailureCase {
  std::string payload;
  std::string message;
};

// Some payloads break more than one rule, which fixes the order of the checks. An id of 5 beside
// nodes of the wrong form and missing edges reports the id, and an empty id beside schema version
// 2 reports the identifier. Reordering the checks would change these messages.
TEST(GraphPayload, RefusesMalformedGraphsWithTheFirstBrokenRule) {
  const std::string ok_node = R"({"id":"n","type":"t"})";
  // Absent and null differ: a missing schema version takes the default, while null, true, 1.0 and
  // "1" are refused, so it must be the integer 1. A null type is refused even with a good type
  // inside "data". Exposed names are checked for syntax over the whole list before uniqueness, so
  // "seed", "seed", null reports the syntax; both come before the position, so a repeated name
  // beside an empty position reports the repeat. The nonce of 129 letters is one past the limit
  // and is checked before the exposed names.
  const std::vector<FailureCase> cases = {
      {R"([])", "Graph payload must be an object"},
      {R"("graph")", "Graph payload must be an object"},
      {R"({"nodes":[]})", "Graph nodes and edges must be arrays"},
      {R"({"nodes":{},"edges":[]})", "Graph nodes and edges must be arrays"},
      {R"({"id":5,"nodes":[],"edges":[]})", "Graph id and name must be text"},
      {R"({"id":null,"nodes":[],"edges":[]})", "Graph id and name must be text"},
      {R"({"name":["x"],"nodes":[],"edges":[]})", "Graph id and name must be text"},
      {R"({"id":5,"nodes":{}})", "Graph id and name must be text"},
      {R"({"settings":[],"nodes":[],"edges":[]})", "Graph settings must be an object"},
      {R"({"settings":null,"nodes":[],"edges":[]})", "Graph settings must be an object"},
      {R"({"schema_version":2,"nodes":[],"edges":[]})", "Graph schema version is unsupported"},
      {R"({"schema_version":true,"nodes":[],"edges":[]})", "Graph schema version is unsupported"},
      {R"({"schema_version":1.0,"nodes":[],"edges":[]})", "Graph schema version is unsupported"},
      {R"({"schema_version":"1","nodes":[],"edges":[]})", "Graph schema version is unsupported"},
      {R"({"schema_version":null,"nodes":[],"edges":[]})", "Graph schema version is unsupported"},
      {R"({"id":"","nodes":[],"edges":[]})", "Graph identifiers cannot be empty"},
      {R"({"id":"","schema_version":2,"nodes":[],"edges":[]})", "Graph identifiers cannot be empty"},
      {R"({"name":"","schema_version":2,"nodes":[],"edges":[]})", "Graph names cannot be empty"},
      // Entries that are not objects are reported after the others were read.
      {R"({"nodes":["n"],"edges":[]})", "Graph node and edge entries must be objects"},
      {R"({"nodes":[],"edges":[null]})", "Graph node and edge entries must be objects"},
      {R"({"nodes":["n",{"id":1,"type":"t"}],"edges":[]})", "Graph nodes require text id and type fields"},
      {R"({"nodes":[],"edges":[3,{"source":"a"}]})", "Graph edges require source and target port fields"},
      // Node members.
      {graph_with_node(R"({"type":"t"})"), "Graph nodes require text id and type fields"},
      {graph_with_node(R"({"id":"n"})"), "Graph nodes require text id and type fields"},
      {graph_with_node(R"({"id":"n","type":null,"data":{"type":"t"}})"), "Graph nodes require text id and type fields"},
      {graph_with_node(R"({"id":"n","data":{"type":7}})"), "Graph nodes require text id and type fields"},
      {graph_with_node(R"({"id":"n","type":"t","params":[]})"), "Graph node params and overrides must be objects"},
      {graph_with_node(R"({"id":"n","type":"t","overrides":null,"data":{"overrides":{}}})"),
       "Graph node params and overrides must be objects"},
      {graph_with_node(R"({"id":"n","type":"t","data":{"params":null}})"),
       "Graph node params and overrides must be objects"},
      {graph_with_node(R"({"id":"n","type":"t","exposed_params":"seed"})"),
       "Graph node exposed_params must be an array"},
      {graph_with_node(R"({"id":"n","type":"sectional_mask","exposed_params":"seed"})"),
       "Graph node exposed_params must be an array"},
      {graph_with_node(R"({"id":"n","type":"sectional_mask_hq","exposed_params":"threshold"})"),
       "Graph node exposed_params must be an array"},
      {graph_with_node(R"({"id":"n","type":"t","position":[1,2]})"), "Graph node position must be an object"},
      {graph_with_node(R"({"id":"n","type":"t","position":null})"), "Graph node position must be an object"},
      {graph_with_node(R"({"id":"n","type":"t","disabled":"yes"})"), "Graph node disabled state must be boolean"},
      {graph_with_node(R"({"id":"n","type":"t","data":{"disabled":null}})"),
       "Graph node disabled state must be boolean"},
      {graph_with_node(R"({"id":"n","type":"t","run_excluded":1})"), "Graph node run exclusion state must be boolean"},
      // Node building checks, in their order.
      {graph_with_node(R"({"id":"","type":"","exposed_params":[5]})"), "Graph node identifiers cannot be empty"},
      {graph_with_node(R"({"id":"n","type":"","exposed_params":[5]})"), "Graph node types cannot be empty"},
      {graph_with_node(R"({"id":"n","type":"t","generation_nonce":")" + std::string(129, 'a') +
                       R"(","exposed_params":[5]})"),
       "Graph node generation nonce must be short text"},
      {graph_with_node(R"({"id":"n","type":"t","exposed_params":["Seed"]})"),
       "Exposed parameter names must use lowercase identifier syntax"},
      {graph_with_node(R"({"id":"n","type":"t","exposed_params":[5]})"),
       "Exposed parameter names must use lowercase identifier syntax"},
      {graph_with_node(R"({"id":"n","type":"t","exposed_params":["seed","seed",null]})"),
       "Exposed parameter names must use lowercase identifier syntax"},
      {graph_with_node(R"({"id":"n","type":"t","exposed_params":["seed","seed"],"position":{}})"),
       "Exposed parameter names must be unique"},
      {graph_with_node(R"({"id":"n","type":"t","position":{"x":1}})"), "Graph node positions require x and y"},
      {graph_with_node(R"({"id":"n","type":"t","position":{"x":1,"y":2,"z":3}})"),
       "Graph node positions require x and y"},
      {graph_with_node(R"({"id":"n","type":"t","position":{"x":true,"y":0}})"),
       "Graph node positions must be finite numbers"},
      {graph_with_node(R"({"id":"n","type":"t","position":{"x":0,"y":"2"}})"),
       "Graph node positions must be finite numbers"},
      {graph_with_node(R"({"id":"n","type":"t","overrides":{"a/b.png":{}}})"),
       "Override keys must be source filenames"},
      {graph_with_node(R"({"id":"n","type":"t","overrides":{"a\\b.png":{}}})"),
       "Override keys must be source filenames"},
      {graph_with_node(R"({"id":"n","type":"t","overrides":{"":{}}})"), "Override keys must be source filenames"},
      {graph_with_node(R"({"id":"n","type":"t","overrides":{"a.png":5}})"),
       "Override entries must be parameter objects"},
      // Edge members.
      {R"({"nodes":[],"edges":[{"source":"a","source_port":"image","target":"b"}]})",
       "Graph edges require source and target port fields"},
      {R"({"nodes":[],"edges":[{"source":"","source_port":"image","target":"b","target_port":"x"}]})",
       "Graph edges require source and target port fields"},
      {R"({"nodes":[],"edges":[{"source":1,"source_port":"image","target":"b","target_port":"x"}]})",
       "Graph edges require source and target port fields"},
      {R"({"nodes":[],"edges":[{"id":5,"source":"a","source_port":"i","target":"b","target_port":"x"}]})",
       "Graph edge identifiers must be text"},
      {R"({"nodes":[],"edges":[{"id":"","source":"a","source_port":"i","target":"b","target_port":"x"}]})",
       "Graph edge identifiers must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(parse_failure(J(c.payload)), c.message);
  }
}

TEST(GraphPayload, DeeplyNestedParamsBecomeAGraphPayloadError) {
  core::Json params = core::Json::object();
  core::Json* cursor = &params;
  // Each assignment returns a reference to the stored child, and the cursor moves into it, giving
  // 400 objects inside one another. Later insertions happen inside that child, so the pointer
  // stays valid.
  for (int depth = 0; depth < 400; ++depth) cursor = &((*cursor)["a"] = core::Json::object());
  // Built in memory rather than read from text, so the refusal comes from reading the graph and
  // not from the JSON parser.
  core::Json payload = {{"nodes", core::Json::array({core::Json{{"id", "n"}, {"type", "t"}, {"params", params}}})},
                        {"edges", core::Json::array()}};
  // The depth error has to arrive as a GraphPayloadError, the kind parse_failure catches, so
  // callers need no extra handler for it.
  EXPECT_EQ(parse_failure(payload), "Value is nested too deeply");
}

// Three stages can fail: text that is not JSON, including empty text and trailing characters;
// valid JSON that is not an object; and an object that breaks a graph rule. The last keeps the
// message from_payload would give, while a list gets a different message here than it does there.
TEST(GraphPayload, FromJsonSeparatesBadTextFromNonObjects) {
  const std::vector<FailureCase> cases = {
      {"{", "Graph JSON is invalid"},
      {"", "Graph JSON is invalid"},
      {R"({"nodes":[],"edges":[]} x)", "Graph JSON is invalid"},
      {"[1]", "Graph JSON must contain an object"},
      {"null", "Graph JSON must contain an object"},
      {R"({"nodes":[]})", "Graph nodes and edges must be arrays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    try {
      GraphPayload::from_json(c.payload);
      ADD_FAILURE() << "parsed";
    } catch (const GraphPayloadError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  EXPECT_EQ(GraphPayload::from_json(R"({"nodes":[],"edges":[]})").graph_id(), "untitled");
}

TEST(GraphPayload, EmptyGraphTakesTheDefaults) {
  const auto graph = GraphPayload::from_payload(J(R"({"nodes":[],"edges":[]})"));
  EXPECT_EQ(graph.graph_id(), "untitled");
  EXPECT_EQ(graph.name(), "Untitled");
  EXPECT_EQ(graph.schema_version(), 1);
  EXPECT_TRUE(graph.settings().empty());
  // Defaults are written out in full rather than omitted, including the empty lists and settings.
  EXPECT_EQ(compact(graph.to_public_dict()),
            R"({"schema_version":1,"id":"untitled","name":"Untitled","nodes":[],"edges":[],"settings":{}})");
  EXPECT_EQ(normalize_graph_payload(J(R"({"nodes":[],"edges":[]})")), graph);
}

struct NodeCase {
  std::string input;
  std::string written;
};

// Reading migrates old nodes and writing gives the current form, with params sorted by key: b and
// a come out as a and b. A nonce or a run exclusion is written when it is set and is absent
// otherwise, while "disabled" is written even when false. For the Seedance video nodes the old
// type decides the model: a type ending in "_fast" gives "seedance-2-fast", and the others give
// "seedance-2". A stored model is overwritten, so "old" is lost, but the prompt is kept.
TEST(GraphNodeParsing, ReadsCanvasFormAndAppliesMigrations) {
  // A node without a position gets 0.0 for both values. Given numbers keep their form, so 1.5 and
  // -2 are not turned into matching types.
  const std::string plain = R"("position":{"x":0.0,"y":0.0})";
  // The migrations differ in reach. The provider and mask repairs leave overrides alone, while the
  // Seedream and trim repairs change them too. Provider names match by exact case: "kling" moves
  // to main_model and is replaced by "fal", "Kling" stays, and a main_model that is already filled
  // is kept. A resolution of "4k" becomes "auto_4K", the number 1080 gives "auto_2K", and an empty
  // one is dropped without a size. On skin_fal the model alias applies but the resolution stays. A
  // trim point of 3.0 becomes "3.0", whereas true is left as it is.
  const std::vector<NodeCase> cases = {
      // Canvas form: members inside "data"; the node's own member wins, even null.
      {R"({"id":"n","data":{"type":"t","params":{"b":1,"a":2}}})",
       R"({"id":"n","type":"t",)" + plain +
           R"(,"params":{"a":2,"b":1},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"own","data":{"type":"t","disabled":true,"run_excluded":true}})",
       R"({"id":"n","type":"own",)" + plain +
           R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":true,"run_excluded":true})"},
      {R"({"id":"n","type":"t","generation_nonce":null,"data":{"generation_nonce":"x"}})",
       R"({"id":"n","type":"t",)" + plain + R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"t","position":{"y":-2,"x":1.5},"data":{"position":{"x":9,"y":9}}})",
       R"({"id":"n","type":"t","position":{"x":1.5,"y":-2},"params":{},"overrides":{},"exposed_params":[],"disabled":false})"},
      // Generation nonces: text form of other values, empty when null or "".
      {R"({"id":"n","type":"t","generation_nonce":42})",
       R"({"id":"n","type":"t",)" + plain +
           R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":false,"generation_nonce":"42"})"},
      {R"({"id":"n","type":"t","generation_nonce":2.0})",
       R"({"id":"n","type":"t",)" + plain +
           R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":false,"generation_nonce":"2.0"})"},
      {R"({"id":"n","type":"t","data":{"generation_nonce":true}})",
       R"({"id":"n","type":"t",)" + plain +
           R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":false,"generation_nonce":"true"})"},
      {R"({"id":"n","type":"t","generation_nonce":""})",
       R"({"id":"n","type":"t",)" + plain + R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":false})"},
      // Legacy video providers move to fal.
      {R"({"id":"n","type":"text_to_video","params":{"provider":"kling"}})",
       R"({"id":"n","type":"text_to_video",)" + plain +
           R"(,"params":{"main_model":"kling","provider":"fal"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"image_to_video","params":{"provider":"sora","main_model":"sora-2"}})",
       R"({"id":"n","type":"image_to_video",)" + plain +
           R"(,"params":{"main_model":"sora-2","provider":"fal"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"image_to_video","params":{"provider":"seedance","main_model":""}})",
       R"({"id":"n","type":"image_to_video",)" + plain +
           R"(,"params":{"main_model":"seedance","provider":"fal"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"text_to_video","params":{"provider":"fal"}})",
       R"({"id":"n","type":"text_to_video",)" + plain +
           R"(,"params":{"provider":"fal"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"text_to_video","params":{"provider":"Kling"},"overrides":{"a.png":{"provider":"kling"}}})",
       R"({"id":"n","type":"text_to_video",)" + plain +
           R"(,"params":{"provider":"Kling"},"overrides":{"a.png":{"provider":"kling"}},"exposed_params":[],"disabled":false})"},
      // Sectional masks lose their removed parameters (not in overrides).
      {R"({"id":"n","type":"sectional_mask_hq","params":{"threshold":0.3,"sam_model":"b","mode":"x","convert_to_transparency":true},"overrides":{"a.png":{"threshold":1}},"exposed_params":["box_threshold","mode","max_instances"]})",
       R"({"id":"n","type":"sectional_mask",)" + plain +
           R"(,"params":{"mode":"x"},"overrides":{"a.png":{"threshold":1}},"exposed_params":["mode"],"disabled":false})"},
      {R"({"id":"n","type":"sectional_mask","params":{"text_threshold":1}})",
       R"({"id":"n","type":"sectional_mask",)" + plain +
           R"(,"params":{},"overrides":{},"exposed_params":[],"disabled":false})"},
      // Seedream edits: model aliases, resolution to image size, WebP to PNG.
      {R"({"id":"n","type":"seedream_edit","params":{"resolution":"4k","output_format":"WebP","model":"fal-ai/bytedance/seedream/v4.5/edit"},"overrides":{"a.png":{"resolution":"2K","output_format":"webp"}}})",
       R"({"id":"n","type":"seedream_image_to_image",)" + plain +
           R"(,"params":{"model":"seedream-v4.5","output_format":"png","seedream_image_size":"auto_4K"},"overrides":{"a.png":{"output_format":"png","seedream_image_size":"auto_2K"}},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"seedream_image_to_image","params":{"resolution":1080,"output_format":"jpeg"}})",
       R"({"id":"n","type":"seedream_image_to_image",)" + plain +
           R"(,"params":{"output_format":"jpeg","seedream_image_size":"auto_2K"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"seedream_edit","params":{"resolution":"","model":"seedream-v4"}})",
       R"({"id":"n","type":"seedream_image_to_image",)" + plain +
           R"(,"params":{"model":"seedream-v4"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"skin_fal","params":{"model":"bytedance/seedream/v5/lite/text-to-image","resolution":"4K"},"overrides":{"a.png":{"model":"fal-ai/bytedance/seedream/v5/pro/edit"}}})",
       R"({"id":"n","type":"skin_fal",)" + plain +
           R"(,"params":{"model":"seedream-v5-lite","resolution":"4K"},"overrides":{"a.png":{"model":"seedream-v5-pro"}},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"fal_text_to_image","params":{"model":"BYTEDANCE/seedream/v4/edit"}})",
       R"({"id":"n","type":"fal_text_to_image",)" + plain +
           R"(,"params":{"model":"BYTEDANCE/seedream/v4/edit"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"text_to_image","params":{"model":"bytedance/seedream/v4/edit"}})",
       R"({"id":"n","type":"text_to_image",)" + plain +
           R"(,"params":{"model":"bytedance/seedream/v4/edit"},"overrides":{},"exposed_params":[],"disabled":false})"},
      // Seedance video nodes become fal video nodes.
      {R"({"id":"n","type":"video_seedance_text","params":{"model":"old","prompt":"p"}})",
       R"({"id":"n","type":"video_fal_text_to_video",)" + plain +
           R"(,"params":{"model":"seedance-2","prompt":"p","provider":"seedance"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"video_seedance_text_fast"})",
       R"({"id":"n","type":"video_fal_text_to_video",)" + plain +
           R"(,"params":{"model":"seedance-2-fast","provider":"seedance"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"video_seedance_image"})",
       R"({"id":"n","type":"video_fal_image_to_video",)" + plain +
           R"(,"params":{"model":"seedance-2","provider":"seedance"},"overrides":{},"exposed_params":[],"disabled":false})"},
      {R"({"id":"n","type":"video_seedance_image_fast"})",
       R"({"id":"n","type":"video_fal_image_to_video",)" + plain +
           R"(,"params":{"model":"seedance-2-fast","provider":"seedance"},"overrides":{},"exposed_params":[],"disabled":false})"},
      // Trim points become text.
      {R"({"id":"n","type":"video_trim","params":{"out_seconds":3.0,"in_seconds":1.5},"overrides":{"a.mp4":{"out_seconds":7},"b.mp4":{"out_seconds":true},"c.mp4":{"out_seconds":1e16}}})",
       R"({"id":"n","type":"video_trim",)" + plain +
           R"(,"params":{"in_seconds":1.5,"out_seconds":"3.0"},"overrides":{"a.mp4":{"out_seconds":"7"},"b.mp4":{"out_seconds":true},"c.mp4":{"out_seconds":"1e+16"}},"exposed_params":[],"disabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parsed_node(c.input), c.written);
  }
}

// Text positions end as "top", "middle" or "bottom". Case and outer blanks do not matter, and text
// without a known word falls back to "bottom". Words are found inside longer ones: "stopped"
// contains "top" and gives "top". Values that are not text, here 5 and null, pass through
// unchanged.
TEST(GraphNodeParsing, NormalisesSubtitlePositions) {
  struct Case {
    core::Json position;
    core::Json expected;
  };
  // The literal with the no-break space is split in two because a hex escape takes every hex digit
  // that follows: joined, the "b" of "bottom" would become part of the escape.
  const std::vector<Case> cases = {
      {"  Lower-Third ", "bottom"},
      {"upper left", "top"},
      {"centre_screen", "middle"},
      {"anywhere", "bottom"},
      {"", "bottom"},
      {"TOP", "top"},
      {"Middle", "middle"},
      {"top-center", "top"},
      {"Centre", "middle"},
      {"Bottom Center", "bottom"},
      // No-break spaces and ideographic spaces are trimmed too, so the alias
      // still wins over the "center" word inside it.
      {"\xC2\xA0"
       "bottom center\xE3\x80\x80",
       "bottom"},
      {"\tlower\n", "bottom"},
      {"stopped", "top"},
      {5, 5},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(compact(c.position));
    // The same value goes into the params and into one override, since the rule has to hold in
    // both places.
    core::Json node = {{"id", "n"},
                       {"type", "video_subtitles"},
                       {"params", {{"position", c.position}}},
                       {"overrides", {{"a.mp4", {{"position", c.position}}}}}};
    const auto parsed = GraphNode::from_payload(node).to_public_dict();
    EXPECT_EQ(parsed["params"]["position"], c.expected);
    EXPECT_EQ(parsed["overrides"]["a.mp4"]["position"], c.expected);
  }
}

TEST(GraphNodeParsing, NonceLengthCountsCodePoints) {
  std::string accented;
  // An accented e takes two bytes in UTF-8, so 128 of them are 256 bytes. They are accepted
  // because the limit of 128 counts code points; a limit of 128 bytes would refuse them.
  for (int i = 0; i < 128; ++i) accented += "\xC3\xA9";
  const core::Json node = {{"id", "n"}, {"type", "t"}, {"generation_nonce", accented}};
  EXPECT_EQ(GraphNode::from_payload(node).generation_nonce(), accented);
  const core::Json longer = {{"id", "n"}, {"type", "t"}, {"generation_nonce", accented + "e"}};
  EXPECT_THROW(GraphNode::from_payload(longer), ValueError);
}

// Canvas edges name their ports in "sourceHandle" and "targetHandle". A null port falls back to
// the handle, unlike node members, where null wins over the value in "data". A missing or null id
// is built as source:port:target:port, so "a", "out", "b" and "in" give "a:out:b:in"; a slot
// suffix such as "::1" stays in it.
TEST(GraphEdgeParsing, ReadsCanvasHandlesAndDefaultsTheId) {
  const std::vector<NodeCase> cases = {
      {R"({"source":"a","sourceHandle":"image","target":"b","targetHandle":"tiles::1"})",
       R"({"id":"a:image:b:tiles::1","source":"a","source_port":"image","target":"b","target_port":"tiles::1"})"},
      {R"({"id":null,"source":"a","source_port":"out","sourceHandle":"x","target":"b","target_port":"in"})",
       R"({"id":"a:out:b:in","source":"a","source_port":"out","target":"b","target_port":"in"})"},
      {R"({"id":"e1","source":"a","source_port":null,"sourceHandle":"x","target":"b","targetHandle":"in"})",
       R"({"id":"e1","source":"a","source_port":"x","target":"b","target_port":"in"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(compact(GraphEdge::from_payload(J(c.input)).to_public_dict()), c.written);
  }
}

// Node m has the flag set to true, so e1 moves to the "transparent" port and "image::2" becomes
// "transparent::2" with its slot kept. Node k holds 1 instead of true, and e4 stays. Prompt edges
// into either mask node are dropped, with or without a slot, which removes e5 and e6. The edge e8
// also ends at a prompt port but on another node type, so it stays, and e7 enters m by a different
// port.
TEST(GraphPayload, MovesTransparentMaskOutputsAndDropsMaskPrompts) {
  const auto graph = GraphPayload::from_payload(J(R"({
    "nodes": [
      {"id": "m", "type": "sectional_mask_hq", "params": {"convert_to_transparency": true}},
      {"id": "k", "data": {"type": "sectional_mask", "params": {"convert_to_transparency": 1}}},
      {"id": "p", "type": "prompt_text"}
    ],
    "edges": [
      {"id": "e1", "source": "m", "source_port": "image", "target": "p", "target_port": "image"},
      {"source": "m", "sourceHandle": "image::2", "target": "p", "targetHandle": "images"},
      {"id": "e3", "source": "m", "source_port": "mask", "target": "p", "target_port": "mask"},
      {"id": "e4", "source": "k", "source_port": "image", "target": "p", "target_port": "image"},
      {"id": "e5", "source": "p", "source_port": "text", "target": "m", "target_port": "prompt"},
      {"id": "e6", "source": "p", "source_port": "text", "target": "k", "target_port": "prompt::1"},
      {"id": "e7", "source": "p", "source_port": "image", "target": "m", "target_port": "image"},
      {"id": "e8", "source": "p", "source_port": "text", "target": "p", "target_port": "prompt"}
    ]})"));
  EXPECT_EQ(graph.nodes().at(0).type_id(), "sectional_mask");
  // The flag is gone from the parsed node, so the edge repair must take it from the input, before
  // the node migration drops it.
  EXPECT_TRUE(graph.nodes().at(0).params().empty());
  // The edge without an id gets one made from the new port name, "m:transparent::2:p:images", so
  // the default id is built after the move. The remaining edges keep their order.
  core::Json written = core::Json::array();
  for (const auto& edge : graph.edges()) written.push_back(edge.to_public_dict());
  EXPECT_EQ(
      compact(written),
      R"([{"id":"e1","source":"m","source_port":"transparent","target":"p","target_port":"image"},)"
      R"({"id":"m:transparent::2:p:images","source":"m","source_port":"transparent::2","target":"p","target_port":"images"},)"
      R"({"id":"e3","source":"m","source_port":"mask","target":"p","target_port":"mask"},)"
      R"({"id":"e4","source":"k","source_port":"image","target":"p","target_port":"image"},)"
      R"({"id":"e7","source":"p","source_port":"image","target":"m","target_port":"image"},)"
      R"({"id":"e8","source":"p","source_port":"text","target":"p","target_port":"prompt"}])");
}

TEST(GraphPayload, WritesTheCurrentFormAndRoundTripsByteForByte) {
  const std::string legacy = R"({
    "id": "g1", "name": "Caf\u00e9 run", "schema_version": 1,
    "settings": {"budget_ceiling": 2.5, "z": [1, {"b": null, "a": true}]},
    "saved_at": "ignored",
    "nodes": [
      {"id": "src", "type": "load_image", "position": {"x": 10, "y": -3.25},
       "params": {"path": "/tmp/a.png"}, "generation_nonce": "abc", "run_excluded": true},
      {"id": "v", "data": {"type": "video_seedance_image_fast", "params": {"prompt": "\u65e5\u672c"},
       "exposed_params": ["prompt"], "disabled": true}}
    ],
    "edges": [{"source": "src", "sourceHandle": "image", "target": "v", "targetHandle": "image"}]
  })";
  const auto graph = GraphPayload::from_payload(J(legacy));
  const std::string written = compact(graph.to_public_dict());
  // Record members come in a fixed order with the schema version first, while keys inside params
  // and settings are sorted, nested ones too: "b" and "a" in the inner object swap places. The
  // number 10 stays an integer, and the missing position is written as 0.0.
  EXPECT_EQ(
      written,
      "{\"schema_version\":1,\"id\":\"g1\",\"name\":\"Caf\xC3\xA9 run\","
      "\"nodes\":[{\"id\":\"src\",\"type\":\"load_image\",\"position\":{\"x\":10,\"y\":-3.25},"
      "\"params\":{\"path\":\"/tmp/a.png\"},\"overrides\":{},\"exposed_params\":[],\"disabled\":false,"
      "\"run_excluded\":true,\"generation_nonce\":\"abc\"},"
      "{\"id\":\"v\",\"type\":\"video_fal_image_to_video\",\"position\":{\"x\":0.0,\"y\":0.0},"
      "\"params\":{\"model\":\"seedance-2-fast\",\"prompt\":\"\xE6\x97\xA5\xE6\x9C\xAC\",\"provider\":\"seedance\"},"
      "\"overrides\":{},\"exposed_params\":[\"prompt\"],\"disabled\":true}],"
      "\"edges\":[{\"id\":\"src:image:v:image\",\"source\":\"src\",\"source_port\":\"image\","
      "\"target\":\"v\",\"target_port\":\"image\"}],"
      "\"settings\":{\"budget_ceiling\":2.5,\"z\":[1,{\"a\":true,\"b\":null}]}}");

  // Reading the written form again changes nothing.
  const auto again = GraphPayload::from_payload(J(written));
  EXPECT_EQ(again, graph);
  EXPECT_EQ(compact(again.to_public_dict()), written);
  // The to_json text has another key order than the public form, yet it reads back as the same
  // graph.
  EXPECT_EQ(GraphPayload::from_json(graph.to_json()), graph);

  // The text form sorts every object's keys and keeps non-ASCII as UTF-8.
  const std::string text = graph.to_json();
  // A backward search from position 0 can match there and nowhere else, so this tests the start of
  // the text. "edges" comes first because it sorts before "id", "name" and "nodes".
  EXPECT_EQ(text.rfind("{\"edges\":[{\"id\":\"src:image:v:image\",\"source\":", 0), 0u);
  EXPECT_NE(text.find("\"name\":\"Caf\xC3\xA9 run\",\"nodes\":[{\"disabled\":false,\"exposed_params\":[],"
                      "\"generation_nonce\":\"abc\",\"id\":\"src\""),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);  // the one inside the name
}

// Building a record directly reports the same messages as reading a payload, but as a plain
// ValueError or TypeError; through from_payload they arrive as GraphPayloadError. Code that builds
// records itself must expect these kinds.
TEST(GraphRecords, BuildingChecksRaisePlainKinds) {
  // The construction is kept in a function, so it runs inside the try block and not while the
  // table is built.
  struct Case {
    std::function<void()> build;
    std::string kind;
    std::string message;
  };
  // Starts from fields that are valid and applies one edit, so the error can come from that edit
  // alone.
  const auto node = [](auto edit) {
    GraphNode::Fields f;
    f.node_id = "n";
    f.type_id = "t";
    edit(f);
    (void)GraphNode(std::move(f));
  };
  // Turns a JSON object into the frozen mapping that the fields expect. The overrides case uses it
  // too, despite its name.
  const auto position = [](core::Json xy) { return core::FrozenDict(core::value_from_json(xy).as_mapping()); };
  const std::vector<Case> cases = {
      {[&] { node([](auto& f) { f.node_id.clear(); }); }, "ValueError", "Graph node identifiers cannot be empty"},
      {[&] { node([](auto& f) { f.type_id.clear(); }); }, "ValueError", "Graph node types cannot be empty"},
      {[&] { node([](auto& f) { f.generation_nonce.assign(129, 'x'); }); }, "ValueError",
       "Graph node generation nonce must be short text"},
      {[&] { node([](auto& f) {
               // The repeated name is not next to its twin, so comparing neighbours in the given
               // order would miss it.
               f.exposed_params = {"a", "b", "a"};
             }); }, "ValueError",
       "Exposed parameter names must be unique"},
      {[&] { node([&](auto& f) {
               f.position = position({{"x", 1}});
             }); }, "ValueError",
       "Graph node positions require x and y"},
      {[&] { node([&](auto& f) {
               // Both keys exist here, so the key check passes and the number check is the one
               // that refuses null.
               f.position = position({{"x", 1}, {"y", nullptr}});
             }); }, "ValueError",
       "Graph node positions must be finite numbers"},
      {[&] { node([&](auto& f) {
               // A wrong entry type is the one case in the table that raises TypeError.
               f.overrides = position({{"a.png", core::Json::array()}});
             }); }, "TypeError",
       "Override entries must be parameter objects"},
      {[] {
         GraphEdge({"e", "a", "", "b", "in"});
       },
       "ValueError", "Graph edge fields cannot be empty"},
      {[] {
         GraphPayload({"", "n", {}, {}, {}, 1});
       },
       "ValueError", "Graph identifiers cannot be empty"},
      {[] {
         GraphPayload({"g", "", {}, {}, {}, 1});
       },
       "ValueError", "Graph names cannot be empty"},
      {[] {
         GraphPayload({"g", "n", {}, {}, {}, 2});
       },
       "ValueError", "Graph schema version is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const Error& error) {
      EXPECT_STREQ(error.kind(), c.kind.c_str());
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// A copy is made by editing the fields and building a new record from them, so an edit passes the
// same checks as a first build and the source record is not touched.
TEST(GraphRecords, ReplacedCopiesAreCheckedAndLeaveTheOriginal) {
  const auto graph = GraphPayload::from_payload(J(R"({"id":"g","name":"G","nodes":[
      {"id":"a","type":"t","params":{"seed":1}}],"edges":[
      {"source":"a","source_port":"out","target":"a","target_port":"in"}]})"));
  // Refers into the graph, which therefore has to outlive it.
  const GraphNode& node = graph.nodes().at(0);

  const auto fresh = node.replaced([](GraphNode::Fields& f) { f.generation_nonce = "n1"; });
  EXPECT_EQ(fresh.generation_nonce(), "n1");
  EXPECT_EQ(fresh.params(), node.params());
  EXPECT_TRUE(node.generation_nonce().empty());
  EXPECT_FALSE(fresh == node);

  // The capital letter breaks the lowercase rule for names. An invalid edit throws, and no copy
  // comes out.
  EXPECT_THROW(node.replaced([](GraphNode::Fields& f) { f.exposed_params = {"Bad"}; }), ValueError);
  EXPECT_THROW(graph.edges().at(0).replaced([](GraphEdge::Fields& f) { f.target.clear(); }), ValueError);

  const auto renamed = graph.replaced([&](GraphPayload::Fields& f) {
    f.name = "H";
    // Swaps in the changed node; fields not named here, such as the edges, are carried over.
    f.nodes = {fresh};
  });
  EXPECT_EQ(renamed.name(), "H");
  EXPECT_EQ(renamed.nodes().at(0), fresh);
  EXPECT_EQ(renamed.edges(), graph.edges());
  EXPECT_EQ(graph.name(), "G");
  EXPECT_EQ(graph.nodes().at(0), node);
  // An empty edit gives an equal graph, so copying by itself changes nothing that equality sees.
  EXPECT_EQ(graph.replaced([](auto&) {}), graph);
}

// The function keeps the given member order: provider changes in place and main_model is added at
// the end, whereas a parsed node sorts them. A null main_model counts as missing. Left unchanged
// are an unknown provider, a provider that is a list, a node of another type and params that are
// not an object.
TEST(LegacyVideoProviderParams, RepairsOnlyVideoProviderNodes) {
  struct Case {
    std::string type;
    std::string params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text_to_video", R"({"provider":"kling","seed":1})", R"({"provider":"fal","seed":1,"main_model":"kling"})"},
      {"image_to_video", R"({"provider":"sora","main_model":null})", R"({"provider":"fal","main_model":"sora"})"},
      {"image_to_video", R"({"provider":"seedance","main_model":"x"})", R"({"provider":"fal","main_model":"x"})"},
      {"text_to_video", R"({"provider":"runway"})", R"({"provider":"runway"})"},
      {"text_to_video", R"({"provider":["kling"]})", R"({"provider":["kling"]})"},
      {"video_fal_text_to_video", R"({"provider":"kling"})", R"({"provider":"kling"})"},
      {"text_to_video", R"(["provider"])", R"(["provider"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.params);
    EXPECT_EQ(compact(normalized_legacy_video_provider_params(c.type, J(c.params))), c.expected);
  }
}

}  // namespace
}  // namespace tessary::graph
