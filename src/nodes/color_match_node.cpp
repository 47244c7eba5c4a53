/*
 * Recolours an image in one of two ways and reports how near the result came to its goal. The
 * handler picks the branch from `mode`; each branch loads its images from the store, splits off
 * the alpha, runs an imaging kernel on the colour planes alone, then joins the recoloured image's
 * own alpha back on and persists it. Both branches fill the same Outputs, which become the mapping
 * of output ports. A missing reference is dealt with inside the branches, because whether it is
 * needed depends on the parameters.
 */
#include "nodes/color_match_node.hpp"

#include <cmath>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/color_transfer.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/perceptual_color.hpp"
#include "imaging/solid_color_match.hpp"
#include "nodes/internal/image_node_support.hpp"
#include "nodes/solid_color_node.hpp"

namespace tessary::nodes {

namespace {

// Copies a finished parameter and adds the visibility condition. This affects display only: the
// handler never looks at visibility, and reference_mode simply does not read these values.
graph::ParamSchema in_solid_mode(const graph::ParamSchema& param) {
  return Param(param).visible_when("mode", "solid_color");
}

// Numbers come in as core::Value, so the signature does not first turn an integer literal such as
// 12 into a double.
graph::ParamSchema slider(std::string_view name, std::string_view label, core::Value default_value, core::Value low,
                          core::Value high, core::Value step, std::string_view help = {}) {
  return Param::number(name, label, std::move(default_value))
      .min(std::move(low))
      .max(std::move(high))
      .step(std::move(step))
      .help(std::string(help))
      .slider();
}

// Two decimals with a point, whatever the process locale.
std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// Converts every pixel to Lab before averaging; because the conversion is not linear, this differs
// from converting the average BGR colour. cv::mean gives four numbers, and the unused fourth is
// dropped.
cv::Vec3d mean_lab(const cv::Mat& bgr) {
  const cv::Scalar mean = cv::mean(imaging::float_lab_from_bgr(bgr));
  return {mean[0], mean[1], mean[2]};
}

// An opaque grey picture of a 0..1 plane: round(clip(plane) x 255).
image_io::PixelArray grey_picture(const cv::Mat& plane) {
  // With the clip and the scaling below, 0.5 becomes 127.5 and is stored as 128, while 1.7 is
  // clipped to 1 and stored as 255.
  cv::Mat clipped = cv::max(cv::min(plane, 1.0), 0.0);
  cv::Mat levels;
  clipped.convertTo(levels, CV_8U, 255.0);  // rounds halves to even
  cv::Mat bgr;
  cv::cvtColor(levels, bgr, cv::COLOR_GRAY2BGR);
  return image_io::combine_bgr_alpha(bgr, cv::Mat(plane.size(), CV_8U, cv::Scalar(255)));
}

// What either mode hands back. The two differences stay at full precision here and are rounded
// only when outputs_value turns them into text.
struct Outputs {
  image_io::ImageResult image;
  image_io::ImageResult selection;
  double delta_e = 0.0;
  double delta_e_2000 = 0.0;
};

// The keys must equal the output port names in color_match_definition. Both differences leave as
// text because their ports are declared TEXT: 3.14159 goes out as "3.14".
core::Value outputs_value(const Outputs& outputs) {
  core::Mapping out;
  out.set("image", outputs.image.to_value());
  out.set("selection", outputs.selection.to_value());
  out.set("delta_e", core::Value(two_decimals(outputs.delta_e)));
  out.set("delta_e_2000", core::Value(two_decimals(outputs.delta_e_2000)));
  return core::Value(std::move(out));
}

// Takes only the colour space and the base of the name from `like`. The ICC profile is left out,
// and the alpha flag is false because grey_picture fills alpha with a constant 255 that carries no
// information.
image_io::ImageResult persist_selection(const image_io::ImageStore& store, const image_io::ImageResult& like,
                                        const cv::Mat& plane) {
  return store.persist(
      grey_picture(plane),
      image_io::PersistOptions{
          .space = like.space, .icc = std::nullopt, .has_alpha = false, .name = result_name("selection", like)});
}

// The recoloured image sets the size, alpha and metadata of the result; the other image supplies
// only the colours to move towards. `direction` decides which connected input plays which part.
Outputs reference_mode(graph::NodeContext& context, const core::Mapping& params, const image_io::ImageResult& main,
                       const std::optional<image_io::ImageResult>& reference_input) {
  // Must come before the role selection below, since both directions dereference the optional.
  if (!reference_input) throw ValueError("Reference Image is required in Reference mode.");
  const bool toward_image = text_param(params, "direction", "image_to_reference") == "reference_to_image";
  const image_io::ImageResult& recoloured = toward_image ? *reference_input : main;
  const image_io::ImageResult& other = toward_image ? main : *reference_input;
  const image_io::ImageStore& store = context.services().image_store;

  const image_io::BgrAlpha image = image_io::split_bgr_alpha_u8(store.load(recoloured));
  cv::Mat reference = image_io::split_bgr_alpha_u8(store.load(other)).bgr;
  // Brings the other image to the recoloured image's exact width and height, whatever its
  // proportions, so that both images and the weight plane agree in size. The resized copy is also
  // what the differences at the end are measured against.
  if (reference.size() != image.bgr.size()) {
    cv::Mat resized;
    cv::resize(reference, resized, image.bgr.size(), 0, 0, cv::INTER_AREA);
    reference = resized;
  }
  cv::Mat image_reals;
  cv::Mat reference_reals;
  // No scale factor is given, so the floats stay on the 0 to 255 scale and need no multiplication
  // on the way back to 8 bits.
  image.bgr.convertTo(image_reals, CV_32F);
  reference.convertTo(reference_reals, CV_32F);
  // A weight of 1 for every pixel, as this mode has no region selection. The same plane is
  // persisted below as the selection, which therefore comes out plain white.
  const cv::Mat whole(image.bgr.size(), CV_32F, cv::Scalar(1.0));
  const cv::Mat matched_reals =
      imaging::color_match(image_reals, reference_reals, whole,
                           {.method = imaging::color_match_method_named(text_param(params, "method", "meanstd")),
                            .strength = number_param(params, "strength", 1.0)});
  const cv::Mat matched = imaging::truncate_to_u8(matched_reals);

  Outputs out;
  out.image = store.persist(image_io::combine_bgr_alpha(matched, image.alpha),
                            same_meaning(store, recoloured, result_name("color_matched", recoloured)));
  out.selection = persist_selection(store, recoloured, whole);
  // Measured on the final 8-bit pixels rather than on the float result, so the loss from storing
  // them is included. Only the average colours are compared: two pictures with equal Lab means
  // score 0 even when their pixels differ.
  const cv::Vec3d matched_lab = mean_lab(matched);
  const cv::Vec3d reference_lab = mean_lab(reference);
  // CIE76 is the straight-line distance in Lab: means that differ by (3, 4, 0) give 5.
  out.delta_e = cv::norm(matched_lab - reference_lab);
  out.delta_e_2000 = imaging::delta_e_ciede2000(matched_lab, reference_lab);
  return out;
}

// With the switch off the whole image is chosen, and solid_color_mode still passes the source
// colour, tolerance and softness along with that choice.
imaging::MaterialSelection selection_of(const core::Mapping& params) {
  return switched_on(params, "selection_enabled") ? imaging::MaterialSelection::near_source_color
                                                  : imaging::MaterialSelection::whole_image;
}

// Always recolours the main image; the reference, when used, gives no more than one target colour.
// Colours, mask and options are gathered first, then a single kernel call yields the picture, the
// selection and both differences.
Outputs solid_color_mode(graph::NodeContext& context, const core::Mapping& params, const image_io::ImageResult& main,
                         const std::optional<image_io::ImageResult>& reference_input,
                         const std::optional<image_io::ImageResult>& mask_input) {
  const image_io::ImageStore& store = context.services().image_store;
  const image_io::BgrAlpha image = image_io::split_bgr_alpha_u8(store.load(main));

  cv::Vec3b target;
  // The reference is required only when the target comes from the input; with a node target an
  // attached reference is ignored. Just its colour planes go into the search for the dominant
  // colour, without its alpha.
  if (text_param(params, "target_source", "node") == "input") {
    if (!reference_input) throw ValueError("Reference input is required when Target Source is Use Input.");
    target = imaging::dominant_solid_bgr(image_io::split_bgr_alpha_u8(store.load(*reference_input)).bgr);
  } else {
    // The fallback text repeats the declared default of `target_hex`. The parsed bytes are in
    // blue, green, red order, so "#ACB39B" gives 155, 179, 172.
    const core::Value* hex = params.find("target_hex");
    const auto bgr = hex_color_bgr(hex != nullptr ? *hex : core::Value("#ACB39B"), "Target Color");
    target = cv::Vec3b(bgr[0], bgr[1], bgr[2]);
  }
  // Parsed whether or not region selection is on, so text that is not a valid colour raises an
  // error in every solid_color run.
  const core::Value* source_hex = params.find("source_hex");
  const auto source =
      hex_color_bgr(source_hex != nullptr ? *source_hex : core::Value("#808080"), "Source Material Color");
  // The mask is requested at the main image's rows and columns, since it is applied pixel by
  // pixel. Without one the optional is empty, and the options below carry an empty Mat instead.
  const std::optional<cv::Mat> mask = image_mask(context, mask_input, image.bgr.rows, image.bgr.cols);

  // Each fallback equals the default declared in color_match_definition, so a mapping that lacks a
  // parameter behaves like an untouched node. Change the two places together. `show_selection` is
  // not passed because it does not alter the result.
  const imaging::SolidColorMatch result = imaging::solid_color_match(
      image.bgr, target,
      imaging::SolidColorOptions{
          .selection = selection_of(params),
          .source_bgr = cv::Vec3b(source[0], source[1], source[2]),
          .tolerance = number_param(params, "tolerance", 10.0),
          .softness = number_param(params, "softness", 4.0),
          .external_mask = mask ? *mask : cv::Mat(),
          .strength = number_param(params, "strength", 1.0),
          .material_response = text_param(params, "material_response", "auto"),
          .color_brightness = number_param(params, "color_brightness", 0.0),
          .hue_shift = number_param(params, "hue_shift", 0.0),
          .saturation_adjustment = number_param(params, "saturation_adjustment", 0.0),
          .shadow_amount = number_param(params, "shadow_amount", 0.0),
          .highlight_amount = number_param(params, "highlight_amount", 0.0),
          .exposure = number_param(params, "exposure", 0.0),
          .dielectric_highlight_start = number_param(params, "dielectric_highlight_start", 12.0),
          .dielectric_highlight_range = number_param(params, "dielectric_highlight_range", 23.0),
          .dielectric_highlight_preservation = number_param(params, "dielectric_highlight_preservation", 100.0),
      });

  // Unlike reference_mode, nothing is measured here: both differences and the effective selection
  // come from the kernel as they are.
  Outputs out;
  out.image = store.persist(image_io::combine_bgr_alpha(result.image, image.alpha),
                            same_meaning(store, main, result_name("color_matched", main)));
  out.selection = persist_selection(store, main, result.selection);
  out.delta_e = result.delta_e;
  out.delta_e_2000 = result.delta_e_2000;
  return out;
}

}  // namespace

// `mode` and `strength` are always visible, as both branches read the strength; `direction` and
// `method` show in reference mode, and everything wrapped by in_solid_mode shows in the other.
// Parameter names here must match the strings read by the two mode functions.
graph::NodeDefinitionPtr color_match_definition() {
  // The reference port is optional even though reference mode insists on it, because solid_color
  // can run without one. `show_selection` is never read by the handler: it only feeds the preview
  // switch at the end, which names the `selection` output. The mask matters in solid_color mode
  // alone.
  return NodeBuilder("color_match", "Match Color", "Transform")
      .version("7")
      .reactive()
      .inputs({Port("image", PortType::IMAGE, "Main Image").map_many(),
               Port("reference", PortType::IMAGE, "Reference").optional().map_many(),
               Port("mask", PortType::IMAGE, "Mask").optional()})
      .outputs({Port("image", PortType::IMAGE, "Image"), Port("selection", PortType::IMAGE, "Selection"),
                Port("delta_e", PortType::TEXT, "Achieved Delta E 76"),
                Port("delta_e_2000", PortType::TEXT, "Achieved Delta E 2000")})
      .params({
          Param::select("mode", "Mode", "reference", {"reference", "solid_color"})
              .help("Reference preserves the established image-to-image match. Solid Color recolours material while "
                    "retaining its illumination."),
          Param::select("direction", "Color direction", "image_to_reference",
                        {"image_to_reference", "reference_to_image"})
              .help("Choose which connected image is recoloured and returned by the node.")
              .visible_when("mode", "reference"),
          Param::select("method", "Color match", "meanstd", {"none", "meanstd", "histogram", "reinhard"})
              .visible_when("mode", "reference"),
          in_solid_mode(Param::select("target_source", "Target Source", "node", {"input", "node"})
                            .help("Use the Reference input as the target, or use this node's Target Color.")),
          in_solid_mode(Param::text("target_hex", "Target Color", "#ACB39B")
                            .help("Used when Target Source is Use Node Target.")
                            .control("color")),
          in_solid_mode(Param::boolean("selection_enabled", "Identify Material Region", false)
                            .help("Enable perceptual source-colour selection. Disable it to recolour the full image, "
                                  "still respecting an attached Mask.")),
          in_solid_mode(Param::text("source_hex", "Source Material Color", "#808080")
                            .help("The source material colour to identify when material-region selection is enabled.")
                            .control("color")),
          in_solid_mode(slider("tolerance", "Selection Tolerance", 10.0, 0.0, 50.0, 0.5)),
          in_solid_mode(slider("softness", "Selection Softness", 4.0, 0.1, 30.0, 0.5)),
          in_solid_mode(
              Param::select("material_response", "Material Response", "auto", {"auto", "dielectric", "metallic"})
                  .help("Auto reads highlight chroma. Dielectric keeps highlights neutral; Metallic lets "
                        "reflections inherit the target colour.")),
          in_solid_mode(Param(slider("dielectric_highlight_start", "Highlight Start", 12, -20, 60, 1,
                                     "Lightness offset from the selected material where neutral highlight "
                                     "preservation begins."))
                            .advanced()),
          in_solid_mode(Param(slider("dielectric_highlight_range", "Highlight Range", 23, 8, 80, 1,
                                     "Width of the transition from recoloured material into preserved highlights."))
                            .advanced()),
          in_solid_mode(Param(slider("dielectric_highlight_preservation", "Highlight Preservation", 100, 0, 100, 1,
                                     "How strongly original neutral highlight colour is retained."))
                            .advanced()),
          in_solid_mode(slider("color_brightness", "Color Brightness", 0, -100, 100, 1)),
          in_solid_mode(slider("hue_shift", "Hue", 0, -180, 180, 1)),
          in_solid_mode(slider("saturation_adjustment", "Saturation", 0, -100, 100, 1)),
          in_solid_mode(slider("shadow_amount", "Shadow Amount", 0, -100, 100, 1,
                               "Positive values add density only to adaptively extracted material shadows.")),
          in_solid_mode(slider("highlight_amount", "Highlights Amount", 0, -100, 100, 1,
                               "Positive values lift only adaptively extracted material highlights.")),
          in_solid_mode(slider("exposure", "Exposure", 0, -3, 3, 0.1)),
          in_solid_mode(Param::boolean("show_selection", "Show Selection", false)
                            .help("Preview the effective material and Mask selection without changing the Image "
                                  "output.")),
          slider("strength", "Color match strength", 1.0, 0.0, 1.0, 0.05,
                 "0 keeps the selected output image unchanged. 1 applies the complete colour adaptation."),
      })
      .handler(color_match_handler)
      .set(&NodeFields::shown_switch,
           graph::PreviewSwitch{.param = "show_selection", .value = {}, .output = "selection"})
      .build();
}

// Any mode text other than "solid_color" runs reference_mode. The reference is fetched as optional
// so that each mode can raise its own error, and the mask is looked up only for the branch that
// uses it.
core::Value color_match_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const image_io::ImageResult main = required_image(inputs, "image");
  const std::optional<image_io::ImageResult> reference = optional_image(inputs, "reference");
  if (text_param(params, "mode", "reference") == "solid_color") {
    return outputs_value(solid_color_mode(context, params, main, reference, optional_image(inputs, "mask")));
  }
  return outputs_value(reference_mode(context, params, main, reference));
}

}  // namespace tessary::nodes
