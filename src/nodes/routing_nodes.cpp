/*
 * Declares four utility nodes and runs them by handing on a connected value. The reroutes return
 * whatever arrives under `value`, while the flippers first turn their port into a list, refuse an
 * empty one, and only then pick an entry by the saved index. That order matters, since the index
 * can only be clamped against at least one entry. Nothing is kept between calls: the choice lives
 * in the node's parameters.
 */
#include "nodes/routing_nodes.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_result.hpp"
#include "nodes/node_builder.hpp"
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
  // Null entries inside a list are kept, so positions still line up with the saved index. Only a
  // null standing for the whole port counts as nothing connected.
  if (const auto* items = core::list_items(*value)) return *items;
  return {*value};
}

// `selected_index` (null or absent counts as 0) clamped to 0..count-1.
std::size_t selected_index(const Mapping& params, std::size_t count) {
  const Value* value = params.find("selected_index");
  // A value that is not an integer, such as text, also falls back to 0 and raises no error.
  const std::int64_t index = value != nullptr && value->is_int() ? value->as_int() : 0;
  // `count` must be at least 1: with 0 the upper bound would be -1, below the lower one, which
  // `std::clamp` does not allow. With three inputs, a saved 7 gives 2 and a -1 gives 0, so an
  // index saved before inputs were disconnected still picks one. The count is made signed before
  // the subtraction so that both bounds compare as signed numbers.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(count) - 1));
}

}  // namespace

graph::NodeDefinitionPtr reroute_definition() {
  return NodeBuilder("reroute", "Reroute", "Utility")
      .help("Carry any typed value through an organized graph route.")
      .not_cacheable()
      .inputs({Port("value", PortType::ANY, "Route In").many()})
      .outputs({Port("value", PortType::ANY, "Route Out")})
      .params({Param::text("label", "Label", "Reroute").help("A saved label for identifying this route.")})
      .handler(reroute_handler)
      .set(&NodeFields::routing, graph::ValueRouting::INPUT_VALUE)
      .build();
}

// The parameters only describe the reference; the handler does not read them and relies on the
// referenced output having been delivered under `value`.
graph::NodeDefinitionPtr virtual_reroute_definition() {
  return NodeBuilder("virtual_reroute", "Virtual Reroute", "Utility")
      .help("Reference another node and expose selected outputs without drawing internal connections.")
      .not_cacheable()
      .inputs({Port("value", PortType::ANY, "Referenced Value")})
      .outputs({Port("value", PortType::ANY, "Rerouted Value")})
      .params({Param::text("referenced_node_id", "Rerouted Node", "")
                   .help("Node whose first output is passed through this Virtual Reroute."),
               Param::text("referenced_output_id", "Primary Output", "")
                   .help("Referenced output carried by the legacy primary socket."),
               Param::json("enabled_output_ids", "Visible Outputs", core::List())
                   .nullable()
                   .help("Referenced outputs exposed by this Virtual Reroute.")})
      .handler(virtual_reroute_handler)
      .set(&NodeFields::routing, graph::ValueRouting::REFERENCED_OUTPUT)
      .build();
}

// The parameter's minimum guards only the lower end of the index. The upper end depends on how
// many images are connected, so it is settled at run time in `selected_index`.
graph::NodeDefinitionPtr image_flipper_definition() {
  return NodeBuilder("image_flipper", "Vuzuv Oruzedu", "Utility")
      .behavior(Behavior::REDUCE)
      .help("Switch one growing image input through to the output without rewiring the graph.")
      .not_cacheable()
      .reactive()
      .inputs({Port("image", PortType::IMAGE, "Image").many()})
      .outputs({Port("image", PortType::IMAGE, "Selected Image"), Port("bundled", PortType::IMAGE, "Bundled Preview")})
      .params({Param::integer("selected_index", "Selected Input", 0)
                   .min(0)
                   .help("Saved zero-based input selected by the node arrows.")
                   .hidden()})
      .params(bundled_preview_params("Execution-only flag derived from a connected Bundled Preview output."))
      .handler(image_flipper_handler)
      // Without a connected Bundled Preview it answers the selected image alone.
      .set(&NodeFields::partial_outputs, {{"image"}})
      .build();
}

graph::NodeDefinitionPtr prompt_flipper_definition() {
  return NodeBuilder("prompt_flipper", "Prompt Flipper", "Utility")
      .behavior(Behavior::REDUCE)
      .help("Switch one growing prompt input through to the output without rewiring the graph.")
      .not_cacheable()
      .inputs({Port("text", PortType::TEXT, "Prompt").many()})
      .outputs({Port("text", PortType::TEXT, "Selected Prompt")})
      .params({Param::integer("selected_index", "Selected Input", 0)
                   .min(0)
                   .help("Saved zero-based prompt selected by the node arrows.")
                   .hidden()})
      .handler(prompt_flipper_handler)
      .set(&NodeFields::selects_text_by_index, true)
      .build();
}

// Only a missing entry is an error. A null that was delivered is returned as it is, and so is a
// whole list, without unpacking.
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
  // The preview is built only for a boolean true; a number or text in this parameter leaves
  // `bundled` out of the result.
  const Value* requested = params.find("bundled_preview_requested");
  if (requested != nullptr && requested->is_bool() && requested->as_bool()) {
    // Takes every connected image, not just the selected one, so switching the index changes
    // `image` but not which images go into the bundle.
    const auto all = image_io::normalize_references(Value(core::List(images.begin(), images.end())));
    out.set("bundled", bundled_image_preview(context, params, all).to_value());
  }
  return Value(std::move(out));
}

core::Value prompt_flipper_handler(graph::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const std::vector<Value> prompts = connected_list(inputs, "text");
  if (prompts.empty()) throw ValueError("Connect at least one prompt to Prompt Flipper.");
  const Value& chosen = prompts[selected_index(params, prompts.size())];
  // Reached only for a null inside a list, as a lone null was already refused as unconnected. It
  // becomes empty text so that the output port still carries text; other values that are not text
  // go through `text_form`.
  if (chosen.is_null()) return Value(std::string());
  return Value(chosen.is_text() ? chosen.as_text() : core::text_form(chosen));
}

}  // namespace tessary::nodes
