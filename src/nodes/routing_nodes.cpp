#include "nodes/routing_nodes.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_result.hpp"
#include "nodes/internal/declaration_table.hpp"
#include "nodes/reference_nodes.hpp"

namespace tessary::nodes {

namespace {

using core::Mapping;
using core::Value;

// The connected values as a list: a list as it is, a single value as a list
// of one, nothing as an empty list.
std::vector<Value> connected_list(const Mapping& inputs, std::string_view port) {
  const Value* value = inputs.find(port);
  if (value == nullptr || value->is_null()) return {};
  if (const auto* items = core::list_items(*value)) return *items;
  return {*value};
}

// `selected_index` (null or absent counts as 0) clamped to 0..count-1.
std::size_t selected_index(const Mapping& params, std::size_t count) {
  const Value* value = params.find("selected_index");
  const std::int64_t index = value != nullptr && value->is_int() ? value->as_int() : 0;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(count) - 1));
}

}  // namespace

graph::NodeDefinitionPtr reroute_definition() {
  auto f = internal::declared_fields(R"json({
    "type_id": "reroute", "label": "Reroute", "category": "Utility", "behavior": "map",
    "help": "Carry any typed value through an organized graph route.", "flags": ["not_cacheable"],
    "inputs": [["value", "Any", "Route In", {"many": true}]],
    "outputs": [["value", "Any", "Route Out"]],
    "params": [{"name": "label", "label": "Label", "kind": "text", "default": "Reroute",
                "help_text": "A saved label for identifying this route."}]})json");
  f.handler = reroute_handler;
  f.routing = graph::ValueRouting::INPUT_VALUE;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr virtual_reroute_definition() {
  auto f = internal::declared_fields(R"json({
    "type_id": "virtual_reroute", "label": "Virtual Reroute", "category": "Utility", "behavior": "map",
    "help": "Reference another node and expose selected outputs without drawing internal connections.",
    "flags": ["not_cacheable"],
    "inputs": [["value", "Any", "Referenced Value"]],
    "outputs": [["value", "Any", "Rerouted Value"]],
    "params": [
      {"name": "referenced_node_id", "label": "Rerouted Node", "kind": "text", "default": "",
       "help_text": "Node whose first output is passed through this Virtual Reroute."},
      {"name": "referenced_output_id", "label": "Primary Output", "kind": "text", "default": "",
       "help_text": "Referenced output carried by the legacy primary socket."},
      {"name": "enabled_output_ids", "label": "Visible Outputs", "kind": "json", "default": [], "nullable": true,
       "help_text": "Referenced outputs exposed by this Virtual Reroute."}]})json");
  f.handler = virtual_reroute_handler;
  f.routing = graph::ValueRouting::REFERENCED_OUTPUT;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr image_flipper_definition() {
  auto f = internal::declared_fields(R"json({
    "type_id": "image_flipper", "label": "Vuzuv Oruzedu", "category": "Utility", "behavior": "reduce",
    "help": "Switch one growing image input through to the output without rewiring the graph.",
    "flags": ["not_cacheable", "reactive"],
    "inputs": [["image", "Image", "Image", {"many": true}]],
    "outputs": [["image", "Image", "Selected Image"], ["bundled", "Image", "Bundled Preview"]],
    "params": [
      {"name": "selected_index", "label": "Selected Input", "kind": "integer", "default": 0, "minimum": 0,
       "hidden": true, "help_text": "Saved zero-based input selected by the node arrows."}]})json");
  for (auto& param : bundled_preview_params("Execution-only flag derived from a connected Bundled Preview output.")) {
    f.params.push_back(std::move(param));
  }
  f.handler = image_flipper_handler;
  // Without a connected Bundled Preview it answers the selected image alone.
  f.partial_outputs = {{"image"}};
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr prompt_flipper_definition() {
  auto f = internal::declared_fields(R"json({
    "type_id": "prompt_flipper", "label": "Prompt Flipper", "category": "Utility", "behavior": "reduce",
    "help": "Switch one growing prompt input through to the output without rewiring the graph.",
    "flags": ["not_cacheable"],
    "inputs": [["text", "Text", "Prompt", {"many": true}]],
    "outputs": [["text", "Text", "Selected Prompt"]],
    "params": [{"name": "selected_index", "label": "Selected Input", "kind": "integer", "default": 0,
                "minimum": 0, "hidden": true,
                "help_text": "Saved zero-based prompt selected by the node arrows."}]})json");
  f.handler = prompt_flipper_handler;
  f.selects_text_by_index = true;
  return graph::NodeDefinition::create(std::move(f));
}

core::Value reroute_handler(graph::NodeContext&, const Mapping&, const Mapping& inputs) {
  const Value* value = inputs.find("value");
  if (value == nullptr) throw ValueError("Connect a value to the Reroute input.");
  return *value;
}

core::Value virtual_reroute_handler(graph::NodeContext&, const Mapping&, const Mapping& inputs) {
  const Value* value = inputs.find("value");
  if (value == nullptr) throw ValueError("Choose a rerouted node with an available output.");
  return *value;
}

core::Value image_flipper_handler(graph::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const std::vector<Value> images = connected_list(inputs, "image");
  if (images.empty()) throw ValueError("Connect at least one image to Vuzuv Oruzedu.");
  Mapping out;
  out.set("image", images[selected_index(params, images.size())]);
  const Value* requested = params.find("bundled_preview_requested");
  if (requested != nullptr && requested->is_bool() && requested->as_bool()) {
    const auto all = image_io::normalize_references(Value(core::List(images.begin(), images.end())));
    out.set("bundled", bundled_image_preview(context, params, all).to_value());
  }
  return Value(std::move(out));
}

core::Value prompt_flipper_handler(graph::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const std::vector<Value> prompts = connected_list(inputs, "text");
  if (prompts.empty()) throw ValueError("Connect at least one prompt to Prompt Flipper.");
  const Value& chosen = prompts[selected_index(params, prompts.size())];
  if (chosen.is_null()) return Value(std::string());
  return Value(chosen.is_text() ? chosen.as_text() : core::text_form(chosen));
}

}  // namespace tessary::nodes
