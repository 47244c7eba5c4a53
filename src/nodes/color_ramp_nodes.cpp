/*
 * Declares two map nodes and joins them to the functions that do their pixel work. The graph calls
 * a handler with the node's context, parameters and inputs; the handler passes them on unchanged
 * and turns the image result that comes back into a graph value. Both definitions take their
 * version from one shared function, so the two nodes move to a new version together. No pixels are
 * read or computed here.
 */
#include "nodes/color_ramp_nodes.hpp"

#include "core/implementation_identity.hpp"
#include "creative/color_ramp.hpp"
#include "nodes/alpha_convert.hpp"
#include "nodes/color_ramp_image.hpp"
#include "nodes/node_builder.hpp"
#include "plugin_host/plugin_loader.hpp"

namespace tessary::nodes {

namespace {

// Errors raised while the ramp is checked or the image loaded leave through here unchanged; only a
// finished result reaches `to_value`.
core::Value color_ramp_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  return nodes::color_ramp(context, params, inputs).to_value();
}

core::Value alpha_convert_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs) {
  return nodes::alpha(context, params, inputs).to_value();
}

// The chained calls end in an expression rather than a named local, so `std::move` lets the
// returned Port be moved out of the temporary. It is built before that temporary dies at the end
// of the statement.
Port image_port(std::string_view name, std::string_view label) {
  return std::move(Port(name, PortType::IMAGE, label).accepts_many().map_many());
}

}  // namespace

std::string color_ramp_nodes_version() {
  // Computed on the first call and kept for the life of the process; C++ makes this initialisation
  // run once even when several threads arrive together.
  static const std::string version =
      plugin_host::plugin_version(core::module_implementation_digest({"color_ramp_tools"}, 64), "1");
  return version;
}

// The inversion switch is shown only while conversion to transparency is on, the one mode in which
// it has an effect.
graph::NodeDefinitionPtr color_ramp_definition() {
  return NodeBuilder(COLOR_RAMP_NODE_TYPE, "ColorRamp", "Custom")
      .behavior(Behavior::MAP)
      .version(color_ramp_nodes_version())
      .help("Maps image luminance, masks, or depth through a Blender-style multi-stop color gradient.")
      .reactive()
      .inputs({image_port("image", "Image or Mask")})
      .outputs({Port("image", PortType::IMAGE, "Color Image")})
      .params({
          Param::json("ramp", "Color Ramp", creative::DEFAULT_RAMP())
              .help("Remaps input luminance through Blender-style color stops. Depth maps and grayscale masks work "
                    "directly. Stop alpha is retained in the ramp data. When Convert to Transparency is on, the "
                    "adjusted ramp controls alpha while the source colors remain untouched.")
              .control("color_ramp"),
          Param::boolean("convert_to_transparency", "Convert to Transparency", false)
              .help("Keeps the connected image colors and uses its luminance as alpha. White stays opaque and black "
                    "becomes transparent."),
          Param::boolean("invert_transparency", "Invert Transparency", false)
              .help("Swaps transparent and opaque luminance values.")
              .visible_when("convert_to_transparency", core::Value(true)),
      })
      .handler(color_ramp_handler)
      .build();
}

// Both input ports map over many images, unlike a reduce node that takes the whole list in one
// run. The ramp starts from the same default document as the ColorRamp node's, but here it shapes
// alpha and its stop alpha takes part.
graph::NodeDefinitionPtr alpha_convert_definition() {
  return NodeBuilder(ALPHA_CONVERT_NODE_TYPE, "Alpha Convert", "Mask")
      .behavior(Behavior::MAP)
      .version(color_ramp_nodes_version())
      .help("Applies a second image or mask as adjustable transparency while preserving the first image's colors.")
      .reactive()
      .set(&NodeFields::targeted_auto_export, false)
      .inputs({image_port("image", "Image"), image_port("alpha", "Alpha Source")})
      .outputs({Port("image", PortType::IMAGE, "Image with Alpha")})
      .params({
          Param::json("ramp", "Alpha Ramp", creative::DEFAULT_RAMP())
              .help("Shapes the transparency supplied by the Alpha Source. Transparent inputs use their alpha. "
                    "Opaque inputs use black-and-white luminance. White is opaque, black is transparent, and stop "
                    "alpha also participates.")
              .control("color_ramp"),
          Param::text("matte_color", "Matte Colour", "")
              .help("Optional. When set, composites transparency over this solid colour before the image leaves "
                    "Alpha Convert. Leave unset to preserve transparency.")
              .control("optional_color"),
      })
      .handler(alpha_convert_handler)
      .build();
}

}  // namespace tessary::nodes
