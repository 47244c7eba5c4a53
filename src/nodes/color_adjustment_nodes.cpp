/*
 * Declares a family of colour nodes and runs them all through one handler. The type id picks the
 * label and the controls, while the ports and the leading `adjustment` parameter are shared. At
 * run time the handler reads `adjustment` to choose the operation and passes the whole parameter
 * mapping to the imaging core, so the control names declared here are also the keys that core
 * receives.
 */
#include "nodes/color_adjustment_nodes.hpp"

#include <string>
#include <vector>

#include "core/assert.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "imaging/color_adjustment.hpp"
#include "nodes/internal/image_node_support.hpp"
#include "nodes/node_builder.hpp"

namespace tessary::nodes {

namespace {

// A slider control of the family: a number, default 0.0 unless given.
graph::ParamSchema control(std::string_view name, std::string_view label, double low, double high, double step,
                           double default_value = 0.0) {
  return Param::number(name, label, default_value).min(low).max(high).step(step).slider();
}

// Tests for a to z directly, so the process locale plays no part; an empty word comes back empty.
// "shadows" becomes "Shadows".
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<graph::ParamSchema> own_controls(std::string_view type_id) {
  if (type_id == "color_correction") {
    return {control("hue", "Hue", -1.0, 1.0, 0.01),
            control("saturation", "Saturation", -1.0, 2.0, 0.01),
            control("lightness", "Lightness", -1.0, 1.0, 0.01),
            control("contrast", "Contrast", -1.0, 2.0, 0.01),
            control("brightness", "Brightness", -1.0, 1.0, 0.01),
            control("exposure", "Exposure", -5.0, 5.0, 0.05)};
  }
  if (type_id == "curves") {
    // Points [0, 0] and [1, 1] make a straight line on which output equals input, so an untouched
    // node starts from the identity curve.
    const core::List identity = {core::Value(core::List{core::Value(0), core::Value(0)}),
                                 core::Value(core::List{core::Value(1), core::Value(1)})};
    return {Param::json("points", "Curve Points", identity).help("Normalized [input, output] spline control points.")};
  }
  if (type_id == "levels") {
    return {control("black", "Black Point", 0.0, 0.99, 0.01, 0.0), control("gamma", "Gamma", 0.1, 4.0, 0.01, 1.0),
            control("white", "White Point", 0.01, 1.0, 0.01, 1.0)};
  }
  if (type_id == "exposure") {
    // The last control keeps the key `brightness`, as in color_correction, though its label here
    // is Offset.
    return {control("exposure", "Exposure", -5.0, 5.0, 0.05), control("contrast", "Contrast", -1.0, 2.0, 0.01),
            control("brightness", "Offset", -1.0, 1.0, 0.01)};
  }
  if (type_id == "color_balance") {
    std::vector<graph::ParamSchema> out;
    // Bands run outside and channels inside, giving nine controls from `shadows_red` ("Shadows
    // Red") to `highlights_blue`.
    for (const std::string_view band : {"shadows", "midtones", "highlights"}) {
      for (const std::string_view channel : {"red", "green", "blue"}) {
        out.push_back(control(std::string(band) + "_" + std::string(channel),
                              capitalised(band) + " " + capitalised(channel), -1.0, 1.0, 0.01));
      }
    }
    return out;
  }
  // The remaining id needs no branch of its own; the assertion rules out anything else.
  TESSARY_ASSERT(type_id == "selective_color", "not a colour adjustment type");
  std::vector<graph::ParamSchema> out = {
      Param::select("target", "Target Colours", "reds",
                    {"reds", "yellows", "greens", "cyans", "blues", "magentas", "whites", "neutrals", "blacks"})};
  for (const std::string_view ink : {"cyan", "magenta", "yellow", "black"}) {
    out.push_back(control(ink, capitalised(ink), -1.0, 1.0, 0.01));
  }
  return out;
}

// Any id not matched above gets the last label, so a new type needs a line here as well as a
// branch in own_controls.
std::string_view label_of(std::string_view type_id) {
  if (type_id == "color_correction") return "Color Correction";
  if (type_id == "curves") return "Curves";
  if (type_id == "levels") return "Levels";
  if (type_id == "exposure") return "Exposure";
  if (type_id == "color_balance") return "Color Balance";
  return "Selective Color";
}

}  // namespace

graph::NodeDefinitionPtr color_adjustment_definition(std::string_view type_id) {
  return NodeBuilder(type_id, label_of(type_id), "Color")
      .reactive()
      .inputs({Port("image", PortType::IMAGE, "Image").accepts_many().map_many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .param(Param::text("adjustment", "Adjustment", type_id))
      .params(own_controls(type_id))
      .handler(color_adjustment_handler)
      .build();
}

// The fallback is color_correction whichever node is running, so the other kinds rely on
// `adjustment` being present in the mapping.
core::Value color_adjustment_handler(graph::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  const image_io::ImageResult image = required_image(inputs, "image");
  const std::string kind = text_param(params, "adjustment", "color_correction");
  const image_io::PixelArray adjusted = imaging::apply_color_adjustment(store.load(image), kind, params);
  // The result is named after the kind that was applied, which may differ from the node's type id.
  return store.persist(adjusted, same_meaning(store, image, result_name(kind, image))).to_value();
}

}  // namespace tessary::nodes
