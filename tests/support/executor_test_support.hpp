// executor_test_support.hpp — tiny node types, graphs and items for the
// executor's tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "executor/execution_records.hpp"
#include "executor/executor_errors.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"

namespace tessary::executor {

// Statuses print as their public texts in test messages.
inline void PrintTo(NodeStatus status, std::ostream* out) { *out << node_status_text(status); }
// GoogleTest finds `PrintTo` by argument-dependent lookup, so these overloads sit in
// `tessary::executor` beside the statuses, not in the `testing` namespace below.
inline void PrintTo(RunStatus status, std::ostream* out) { *out << run_status_text(status); }

}  // namespace tessary::executor

namespace tessary::executor::testing {

using core::FrozenDict;
using core::Json;
using core::Mapping;
using core::Value;
using graph::Behavior;
using graph::NodeDefinition;
using graph::NodeDefinitionPtr;
using graph::ParamFields;
using graph::ParamKind;
using graph::ParamSchema;
using graph::PortFields;
using graph::PortSchema;
using graph::PortType;

// What an action threw: its kind and message, or two empty texts.
struct Outcome {
  std::string kind;
  // Equality compares this text as well as the kind, so an expected `Outcome` must spell out the
  // whole message.
  std::string message;
  bool operator==(const Outcome&) const = default;
};

// Prints "(nothing): " for an action that threw nothing, so a failed comparison still shows a
// readable side.
inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.kind.empty() ? "(nothing)" : outcome.kind) << ": " << outcome.message;
}

// Only `Error` and types derived from it become an `Outcome`. Any other exception, such as
// `std::out_of_range`, leaves this function and reaches the test itself.
inline Outcome outcome_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return {error.kind(), error.what()};
  }
  return {};
}

// The port flags a test sets; everything else keeps its default.
struct Flags {
  // Has three states: unset is handed to the port schema as unset, which is not the same as an
  // explicit false.
  std::optional<bool> many = std::nullopt;
  bool accepts_many = false;
  bool collect_many = false;
  bool map_many = false;
  bool accepts_collection = false;
  bool joins_text = false;
  bool required = true;
};

// Every member of `Flags` is copied, so for these fields the defaults written in `Flags` win over
// those of `PortFields`. The label repeats the name.
inline PortSchema port(const std::string& name, PortType type, Flags flags = {}) {
  PortFields fields;
  fields.name = name;
  fields.port_type = type;
  fields.label = name;
  fields.required = flags.required;
  fields.many = flags.many;
  fields.accepts_many = flags.accepts_many;
  fields.collect_many = flags.collect_many;
  fields.map_many = flags.map_many;
  fields.accepts_collection = flags.accepts_collection;
  fields.joins_text = flags.joins_text;
  return PortSchema(fields);
}

inline PortSchema optional_port(const std::string& name, PortType type, Flags flags = {}) {
  // `flags` is this function's own copy, so the caller's flags stay as they were; a `required` set
  // to true there is overridden.
  flags.required = false;
  return port(name, type, flags);
}

// Leaving out the third argument hands over `graph::MISSING`. The designated initializers must
// follow the order in which `ParamFields` declares its members.
inline ParamSchema param(const std::string& name, ParamKind kind, graph::ParamDefault default_value = graph::MISSING) {
  return ParamSchema(ParamFields{.name = name, .label = name, .kind = kind, .default_value = default_value});
}

// The handler `define` installs, so tests that never look at a node's output need not write one.
inline Value no_op(graph::NodeContext&, const Mapping&, const Mapping&) { return Value(); }

using Edit = std::function<void(NodeDefinition::Fields&)>;

// Builds a definition from its ports and params, with filler for the rest: type "a" gets the label
// "a label" and the category "Test".
inline NodeDefinitionPtr define(const std::string& type_id, std::vector<PortSchema> inputs,
                                std::vector<PortSchema> outputs, std::vector<ParamSchema> params = {},
                                const Edit& edit = nullptr) {
  NodeDefinition::Fields f;
  f.type_id = type_id;
  f.label = type_id + " label";
  f.category = "Test";
  f.inputs = std::move(inputs);
  f.outputs = std::move(outputs);
  f.params = std::move(params);
  f.handler = no_op;
  // The edit runs after all defaults are set and before `create`, so it can replace any field, the
  // handler included, and `create` sees the final values.
  if (edit) edit(f);
  return NodeDefinition::create(std::move(f));
}

inline Json json(std::string_view text) { return core::parse_json(text); }
inline Value value_of(std::string_view text) { return core::value_from_json(core::parse_json(text)); }
// The text must be a JSON object, because the parsed value is read as a mapping.
inline FrozenDict frozen(std::string_view text) { return FrozenDict(value_of(text).as_mapping()); }

// A graph from compact node and edge tables: nodes as {"id", "type",
// "params"?, ...}; edges as [id, source, source port, target, target port].
inline graph::GraphPayload graph_of(const Json& nodes, const std::vector<std::vector<std::string>>& edges,
                                    const Json& settings = Json::object()) {
  // Goes through `from_payload`, so these graphs are read from JSON, unlike those of `long_chain`,
  // which fills the fields directly.
  Json payload = Json::object();
  payload["id"] = "graph-1";
  payload["name"] = "Test graph";
  payload["nodes"] = nodes;
  Json edge_list = Json::array();
  for (const auto& e : edges) {
    Json edge = Json::object();
    // A row needs five texts, as in {"e1", "a", "image", "b", "image"}. `at` throws
    // `std::out_of_range` on a shorter row; extra texts are ignored.
    edge["id"] = e.at(0);
    edge["source"] = e.at(1);
    edge["source_port"] = e.at(2);
    edge["target"] = e.at(3);
    edge["target_port"] = e.at(4);
    edge_list.push_back(edge);
  }
  payload["edges"] = edge_list;
  payload["settings"] = settings;
  return graph::GraphPayload::from_payload(payload);
}

// The id of node `index` of `long_chain`: "n" and six digits, so that ids
// sort in chain order.
inline std::string chain_node_id(std::size_t index) {
  std::string digits = std::to_string(index);
  // Index 42 gets four zeros and becomes "n000042". The size check keeps the unsigned subtraction
  // from wrapping. From 1,000,000 on there is no padding and the sort order breaks: "n1000000"
  // sorts before "n999999".
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "n" + digits;
}

// A chain of `count` nodes, each one's output `port` feeding the next one's
// input of the same name; `type_of(i)` names the type of node i.
inline graph::GraphPayload long_chain(std::size_t count, const std::function<std::string(std::size_t)>& type_of,
                                      const std::string& port = "image") {
  graph::GraphPayload::Fields fields;
  fields.graph_id = "chain";
  fields.name = "Chain";
  fields.nodes.reserve(count);
  fields.edges.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    graph::GraphNode::Fields node;
    node.node_id = chain_node_id(i);
    node.type_id = type_of(i);
    fields.nodes.emplace_back(std::move(node));
    // The first node has nothing before it, so `count` nodes get `count` - 1 edges, and a count of
    // zero gives an empty graph.
    if (i == 0) continue;
    // An edge is named after its target: the one from node 0 to node 1 is "en000001".
    fields.edges.emplace_back(graph::GraphEdge::Fields{.edge_id = "e" + chain_node_id(i),
                                                       .source = chain_node_id(i - 1),
                                                       .source_port = port,
                                                       .target = chain_node_id(i),
                                                       .target_port = port});
  }
  return graph::GraphPayload(std::move(fields));
}

inline graph::GraphNode node_of(std::string_view text) { return graph::GraphNode::from_payload(json(text)); }

// All five arguments are texts, so swapped ones still compile; the order is that of a `graph_of`
// row.
inline graph::GraphEdge edge_of(const std::string& id, const std::string& source, const std::string& source_port,
                                const std::string& target, const std::string& target_port) {
  return graph::GraphEdge(graph::GraphEdge::Fields{id, source, source_port, target, target_port});
}

// A 64-hex digest made of one repeated hex digit.
inline std::string digest_of(char c) { return std::string(64, c); }

inline RuntimeItem runtime_item(Value value, char hash = 'a', std::optional<std::string> source = std::nullopt,
                                bool cached = false) {
  // One character fills all three digests, so items made with different characters differ in each
  // of them. Two items left at the default share their digests even when their values differ.
  return RuntimeItem{std::move(value), digest_of(hash), {digest_of(hash), digest_of(hash)}, std::move(source), cached};
}

// Uses the same digests as `runtime_item` for the same character, so a planned item and a run item
// can be made to match.
inline PlanItem plan_item(Value value, char hash = 'a', bool exact = true) {
  return PlanItem{std::move(value), digest_of(hash), {digest_of(hash), digest_of(hash)}, std::nullopt, exact};
}

// An image handle record with the given name.
inline Value image_value(const std::string& name, const std::string& path = "/tmp/none.npy", char hash = 'b') {
  // Only the record is made; nothing is written at `path`. The default 'b' keeps the content
  // digest apart from the 'a' digests of the item helpers.
  image_io::ImageResult image;
  image.path = path;
  image.content_sha256 = digest_of(hash);
  image.width = 4;
  image.height = 3;
  image.has_alpha = true;
  image.name = name;
  return image.to_value();
}

// A three-second source clip named "clip one" whose metadata names its
// original file.
inline media::Clip test_clip(const std::string& path = "/videos/a.mp4") {
  media::MediaSource::Fields fields;
  fields.path = path;
  fields.content_sha256 = digest_of('d');
  fields.video_time_base = core::Rational(1, 30);
  // 90 ticks of 1/30 second make the three seconds; at 30 frames a second, one tick is one frame.
  fields.duration_ticks = 90;
  fields.width = 640;
  fields.height = 360;
  fields.fps = core::Rational(30);
  return media::source_clip(media::MediaSource(fields), "clip one",
                            frozen(R"({"input": {"original_path": "/x/raw.mov"}, "other": 1})"));
}

}  // namespace tessary::executor::testing
