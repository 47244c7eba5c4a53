/*
 * Widens or heightens an image to a chosen aspect ratio with a cloud model, and declares that
 * node, a guided mask node and the ports and parameters shared by similar nodes. The expand
 * handler computes the geometry first, since the size checks, the request's fields and the final
 * paste all rest on the same numbers. It then sends the source, waits for the paid result, lays
 * the source's own samples over it and stores the outcome. Cancellation is checked between the
 * steps after the paid call. The definitions bind an HTTP client into their handlers and attach
 * the price and count estimators.
 */
#include "nodes/cloud_image_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/delivery_finishing.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/image_source.hpp"
#include "graph/provider_node.hpp"
#include "nodes/provider_prices.hpp"
#include "nodes/sam3_mask_node.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/fal_image_transfer.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/fal_provider.hpp"
#include "providers/param_values.hpp"
#include "provider_frame/fal_subscription.hpp"

namespace tessary::nodes {

// The image and reference ports both accept several connections but treat them differently: images
// are mapped, references are collected. Changing one flag changes how a node built on these ports
// receives its inputs.
std::vector<graph::PortSchema> cloud_ports() {
  return std::vector<graph::PortSchema>{
      Port("image", PortType::IMAGE, "Image").accepts_many().map_many(),
      Port("reference", PortType::REFERENCES, "References").optional().accepts_many().collect_many(),
      Port("prompt", PortType::TEXT, "Prompt").optional()};
}

std::vector<graph::ParamSchema> cloud_match_color() {
  return std::vector<graph::ParamSchema>{Param::text("prompt", "Inline Prompt", "")
                                             .help("Fallback prompt used only when no Prompt node is connected.")
                                             .hidden()
                                             .multiline(),
                                         Param::boolean("match_color", "Match color", false)};
}

// The order of this vector is the order of declaration: strength, then the inline prompt, then
// colour matching.
std::vector<graph::ParamSchema> cloud_common() {
  std::vector<graph::ParamSchema> params =
      std::vector<graph::ParamSchema>{Param::number("strength", "Strength", 0.3)
                                          .range(0, 1)
                                          .step(0.05)
                                          .help("Move higher for a stronger reinterpretation of the image. Move lower "
                                                "to preserve more of the original pixels and identity.")
                                          .slider()};
  append(params, cloud_match_color());
  return params;
}

// The amounts are parsed from text, so they are exact decimals and not the nearest binary
// fractions.
core::Decimal image_expand_cost(const core::Mapping& params) {
  return providers::text_param(params, "model", "bria_expand") == "bria_expand" ? core::Decimal::parse("0.04")
                                                                                : core::Decimal::parse("0.03");
}

// The number of input items is ignored. With several masks requested, a `max_masks` of 50 counts
// as 32 and 0 counts as 1; with the flag off, any stored `max_masks` is disregarded and the count
// is 1.
std::int64_t sam3_mask_count(const core::Mapping& params, std::int64_t) {
  if (!providers::flag_param(params, "return_multiple_masks", false)) return 1;
  return providers::clamp_whole(params, "max_masks", 3, 1, 32);
}

namespace {

// A whole number as the ratio parts are written: blanks around it, an
// optional sign, decimal digits; nothing for anything else.
std::optional<std::int64_t> whole_number(std::string_view text) {
  // `digits` is a view into `trimmed`, so the string has to stay alive for the rest of the
  // function.
  const std::string trimmed = core::strip_text(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits at most keep the sum below 10^18, well inside 64 bits, so the loop cannot
  // overflow. Leading zeros count towards the limit, and a sign alone leaves no digits and is
  // refused.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Negative numbers are returned, not refused, so that the caller can answer "-4:3" with its
  // message about positive dimensions and keep the ratio message for text that is no number.
  return negative ? -value : value;
}

// Where the source sits along one axis: 0 start, 1 middle, 2 end.
struct AnchorPlace {
  // The defaults mean the middle of both axes; the lookup below relies on them for an unknown
  // anchor.
  int horizontal = 1;
  int vertical = 1;
};

AnchorPlace anchor_place(std::string_view anchor) {
  static const std::vector<std::pair<std::string_view, AnchorPlace>> anchors = {
      {"top_left", {0, 0}}, {"top", {1, 0}},         {"top_right", {2, 0}}, {"left", {0, 1}},        {"center", {1, 1}},
      {"right", {2, 1}},    {"bottom_left", {0, 2}}, {"bottom", {1, 2}},    {"bottom_right", {2, 2}}};
  for (const auto& [name, place] : anchors) {
    if (name == anchor) return place;
  }
  return {};
}

// Gives the part of the added pixels that goes before the source on one axis. In the middle an odd
// amount is rounded down: of 5 extra pixels, 2 go before and the caller leaves 3 after.
std::int64_t leading_share(std::int64_t extra, int place) { return place == 0 ? 0 : place == 2 ? extra : extra / 2; }

}  // namespace

// Keeps one source side as it is and grows the other just enough to reach the ratio. A 1000 x 1000
// source at 16:9 keeps its height and gets a width of 16000 / 9 rounded up, 1778; centred, the 778
// new columns split into 389 on the left and 389 on the right.
ImageExpandGeometry image_expand_geometry(std::int64_t width, std::int64_t height, std::string_view aspect_ratio,
                                           std::string_view anchor) {
  const std::string invalid = "Image Expand requires a valid target aspect ratio.";
  const auto colon = aspect_ratio.find(':');
  // Only the first colon splits the text. In "16:9:1" the second part is "9:1", which is not a
  // whole number, so the ratio is refused.
  if (colon == std::string_view::npos) throw ValueError(invalid);
  const auto ratio_width = whole_number(aspect_ratio.substr(0, colon));
  const auto ratio_height = whole_number(aspect_ratio.substr(colon + 1));
  if (!ratio_width || !ratio_height) throw ValueError(invalid);
  if (width < 1 || height < 1 || *ratio_width < 1 || *ratio_height < 1) {
    throw ValueError("Image Expand dimensions must be positive.");
  }
  // This bound, together with the side limit below, caps each product at 250,000,000 x 10,000, or
  // 2.5 x 10^12.
  if (*ratio_width > IMAGE_EXPAND_MAX_RATIO_PART || *ratio_height > IMAGE_EXPAND_MAX_RATIO_PART) {
    throw ValueError(invalid);
  }
  const std::string too_large = "Image Expand canvas would be too large.";
  // A source side beyond the canvas cap can never fit; this also keeps every
  // product below within 64 bits.
  if (width > IMAGE_EXPAND_MAX_CANVAS_PIXELS || height > IMAGE_EXPAND_MAX_CANVAS_PIXELS) throw ValueError(too_large);
  const std::int64_t w = *ratio_width;
  const std::int64_t h = *ratio_height;
  ImageExpandGeometry geometry;
  // Compares width / height with w / h by cross-multiplying, which avoids rounding. An equal ratio
  // takes the other branch and changes nothing: 1920 x 1080 at 16:9 gives 17280 on both sides, and
  // (17280 + 8) / 9 is 1920 again.
  if (width * h > height * w) {
    geometry.canvas_width = width;
    // Adding w - 1 before dividing rounds up, so the canvas is never smaller than the source. For
    // 1000 x 500 at 4:3 this is (3000 + 3) / 4 = 750.
    geometry.canvas_height = (width * h + w - 1) / w;
  } else {
    geometry.canvas_width = (height * w + h - 1) / h;
    geometry.canvas_height = height;
  }
  // Divides instead of multiplying because the two sides can still be large enough here for their
  // product to overflow 64 bits. For whole numbers the test is exact, and the height is at least
  // 1, so there is no division by zero.
  if (geometry.canvas_width > IMAGE_EXPAND_MAX_CANVAS_PIXELS / geometry.canvas_height) throw ValueError(too_large);
  const std::int64_t extra_width = geometry.canvas_width - width;
  const std::int64_t extra_height = geometry.canvas_height - height;
  const AnchorPlace place = anchor_place(anchor);
  geometry.left = leading_share(extra_width, place.horizontal);
  geometry.top = leading_share(extra_height, place.vertical);
  // Taken as the remainder, so that left, source and right add up to the canvas width exactly,
  // whatever the rounding did; the bottom follows the same rule.
  geometry.right = extra_width - geometry.left;
  geometry.bottom = extra_height - geometry.top;
  return geometry;
}

// Refuses bad input before anything is paid for: first the image, then the geometry, then the
// limits on the canvas. The geometry works from the size recorded in the source's descriptor,
// while the samples themselves are loaded only after those checks pass.
core::Value image_expand_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs) {
  const core::Value* input = inputs.find("image");
  if (input == nullptr || !image_io::is_image_result(*input)) throw ValueError("Connect an Image input.");
  const image_io::ImageResult source = image_io::ImageResult::from_value(*input);
  const std::string model = providers::text_param(params, "model", "bria_expand");
  const ImageExpandGeometry geometry =
      image_expand_geometry(source.width, source.height, providers::text_param(params, "aspect_ratio", "16:9"),
                             providers::text_param(params, "anchor", "center"));
  // With no border to add there is nothing to generate, so the node stops instead of paying for a
  // copy of its input.
  if (geometry.canvas_width == source.width && geometry.canvas_height == source.height) {
    throw ValueError("The selected aspect ratio already matches the source image.");
  }
  // Applies to this model alone, and a side of exactly 5000 is already refused.
  if (model == "bria_expand" && (geometry.canvas_width >= 5000 || geometry.canvas_height >= 5000)) {
    throw ValueError("Bria Expand requires a final canvas below 5000 x 5000 pixels.");
  }
  try {
    imaging::guard_canvas({.width = geometry.canvas_width, .height = geometry.canvas_height, .headroom = 1.0});
  } catch (const ValueError&) {
    // Replaces the guard's own message, so that the user reads the same words whether the pixel
    // cap or this guard refused the canvas.
    throw ValueError("Image Expand canvas would be too large.");
  }

  const providers::FalClient client(http, provider_frame::provider_key(context));
  // The source's samples are read once: sent as the request's PNG, then put
  // back over the generated canvas.
  image_io::ImageStore& store = context.services().image_store;
  // The shared pointer keeps the samples alive across the long remote call until the paste below
  // uses them.
  const std::shared_ptr<const image_io::PixelArray> stored = store.shared_pixels(source);
  std::string image_url = providers::encoded_pixels_data_url(*stored, source.name);
  core::Json arguments = core::Json::object();
  std::string endpoint;
  std::string label;
  if (model == "bria_expand") {
    endpoint = providers::fal_tool_route(providers::FAL_BRIA_EXPAND);
    label = "Bria Expand";
    arguments["image_url"] = std::move(image_url);
    // Each pair becomes a two-number JSON array. For the centred 1000 x 1000 source at 16:9 these
    // are [1778, 1000], [1000, 1000] and the location [389, 0], counted from the canvas's top left
    // corner.
    arguments["canvas_size"] = {geometry.canvas_width, geometry.canvas_height};
    arguments["original_image_size"] = {source.width, source.height};
    arguments["original_image_location"] = {geometry.left, geometry.top};
    // A prompt of nothing but blanks is left out of the request instead of being sent as empty
    // text.
    if (auto prompt = core::strip_text(providers::text_param(params, "prompt", "")); !prompt.empty()) {
      arguments["prompt"] = prompt;
    }
    if (auto negative = core::strip_text(providers::text_param(params, "negative_prompt", "")); !negative.empty()) {
      arguments["negative_prompt"] = negative;
    }
    // The limits span the whole 64-bit range, so they do not narrow the seed. A negative one, such
    // as the default -1, is not sent.
    const std::int64_t seed = providers::clamp_whole(params, "seed", -1, std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max());
    if (seed >= 0) arguments["seed"] = seed;
  } else if (model == "flux_2_pro") {
    endpoint = providers::fal_tool_route(providers::FAL_FLUX2_OUTPAINT);
    label = "FLUX.2 Pro Outpaint";
    arguments["image_url"] = std::move(image_url);
    // This model takes the border's width on each side, not a canvas size and a position, which is
    // why the geometry carries all four margins.
    arguments["expand_top"] = geometry.top;
    arguments["expand_bottom"] = geometry.bottom;
    arguments["expand_left"] = geometry.left;
    arguments["expand_right"] = geometry.right;
    arguments["auto_crop"] = false;
    arguments["mode"] = providers::text_param(params, "flux_mode", "high");
    arguments["enable_safety_checker"] = true;
    arguments["output_format"] = "png";
  } else {
    // An unknown model stops here, before the paid request is made.
    throw ValueError("Unsupported Image Expand model.");
  }

  context.emit_progress(0.08, label + ": expanding canvas");
  const core::Json response = provider_frame::fal_subscribe_paid(context, client, endpoint, arguments);
  // A run cancelled while waiting stops here without downloading the result.
  context.check_cancelled();
  // Only the first returned image is used. The callback lets a cancellation interrupt the download
  // too; it holds the context by reference, which outlives this call.
  cv::Mat generated =
      providers::fal_download_images(http, response, false, {}, [&context] { context.check_cancelled(); }).front();
  context.check_cancelled();

  // The generated colour at the source's depth under an opaque alpha, then
  // the source's own samples over its rectangle.
  const image_io::PixelArray expanded = imaging::paste_source_on_canvas(
      generated, static_cast<int>(geometry.canvas_width), static_cast<int>(geometry.canvas_height), *stored,
      static_cast<int>(geometry.left), static_cast<int>(geometry.top));
  context.check_cancelled();
  context.emit_progress(1.0, label + ": complete");
  // Colour space, ICC profile and alpha flag are taken from the source, because its samples were
  // pasted in unconverted and must still be read the same way.
  return store
      .persist(expanded, {.space = source.space,
                          .icc = store.load_icc(source),
                          .has_alpha = source.has_alpha,
                          .name = fmt::format("image-expand-{}.png", result_stem(source, "image")),
                          .provider_format = "png",
                          .lossless = true})
      .to_value();
}

// The defaults declared here for model, ratio, anchor and FLUX mode are repeated as fallbacks in
// the handler, and the model's also in the cost function. Change them together, or a node with a
// missing parameter will behave differently from what its panel shows.
graph::NodeDefinitionPtr image_expand_definition(std::shared_ptr<const net::HttpClient> http) {
  return provider_node({.type_id = "image_expand",
                        .label = "Image Expand, FAL",
                        .category = "Transform",
                        .behavior = graph::Behavior::MAP,
                        .version = "1",
                        .help_text = "Expand beyond the original borders with Bria or FLUX.2 Pro, then restore the "
                                     "complete original rectangle "
                                     "locally with identical decoded pixel values.",
                        .generative = true})
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").accepts_many().map_many()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Expanded Image")})
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "bria_expand", {"bria_expand", "flux_2_pro"})
              .help("Bria is the licensed-data, predictable default. FLUX.2 Pro is the premium photorealistic quality "
                    "tier."),
          Param::select("aspect_ratio", "Target Aspect Ratio", "16:9",
                        {"1:1", "3:2", "2:3", "4:3", "3:4", "5:4", "4:5", "16:9", "9:16"})
              .help("Expands the source without cropping until the canvas reaches this ratio."),
          Param::select(
              "anchor", "Source Anchor", "center",
              {"top_left", "top", "top_right", "left", "center", "right", "bottom_left", "bottom", "bottom_right"})
              .help("Pins the untouched source within the larger generated canvas."),
          Param::text("prompt", "Expansion Prompt", "")
              .help("Optional English direction for Bria's generated border area.")
              .multiline()
              .visible_when("model", "bria_expand"),
          Param::text("negative_prompt", "Negative Prompt", "").multiline().visible_when("model", "bria_expand"),
          Param::integer("seed", "Seed", -1)
              .min(-1)
              .help("-1 lets Bria choose a random seed.")
              .visible_when("model", "bria_expand"),
          Param::select("flux_mode", "FLUX Mode", "high", {"high", "fast"})
              .help("High prioritizes fidelity. Fast reduces latency.")
              .visible_when("model", "flux_2_pro")})
      .set(&NodeFields::paid_estimator, image_expand_cost)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        // The lambda holds its own shared pointer, so the client lives as long as the handler
        // does; the handler itself just borrows a reference.
        return image_expand_handler(*http, context, params, inputs);
      })
      .build();
}

// One input image can yield several masks, hence the expanding behaviour and the output port
// marked as many. The price is a flat 0.005 that ignores the parameters, while the count comes
// from `sam3_mask_count`, whose limits of 1 to 32 and fallback of 3 match the `max_masks`
// parameter and should stay in step with it.
graph::NodeDefinitionPtr fal_sam3_mask_definition(std::shared_ptr<const net::HttpClient> http) {
  return provider_node({.type_id = "fal_sam3_mask",
                        .label = "Guided Selection Mask, FAL SAM 3",
                        .category = "Mask",
                        .behavior = graph::Behavior::EXPAND,
                        .version = "2",
                        .help_text = "FAL SAM 3 segmentation with text, rough paint converted to points and boxes, or "
                                     "exact JSON point and box "
                                     "prompts. Uses the saved FAL API key.",
                        .generative = false})
      .slow()
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").accepts_many().map_many(),
                                             Port("prompt", PortType::TEXT, "Object Prompt").optional()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Masks").many()})
      .params(std::vector<graph::ParamSchema>{
          Param::text("prompt", "Object Prompt", "")
              .help("Used when no Prompt node is connected. Text can be used alone or together with painted guidance.")
              .multiline(),
          Param::text("rough_mask_path", "Rough Object Paint", "")
              .help("Optional positive guidance. Kiv converts the paint into SAM 3 box and point prompts."),
          Param::select("paint_mode", "Paint Guidance", "box_and_points", {"box_and_points", "box", "points"})
              .help("Choose whether rough paint becomes a box, foreground points, or both."),
          Param::number("context_padding", "Box Padding", 0.08).range(0, 1).step(0.02).slider(),
          Param::integer("point_count", "Foreground Points", 4).range(1, 16).step(1).slider(),
          Param::json("point_prompts", "Exact Point Prompts", core::List())
              .help("Optional FAL point prompt objects with x, y, label, and object_id.")
              .advanced(),
          Param::json("box_prompts", "Exact Box Prompts", core::List())
              .help("Optional FAL box prompt objects with x_min, y_min, x_max, y_max, and object_id.")
              .advanced(),
          Param::boolean("apply_mask", "Apply Mask to Image", false)
              .help("Off returns mask images. On returns FAL's masked image previews."),
          Param::boolean("return_multiple_masks", "Return Multiple Masks", false),
          Param::integer("max_masks", "Maximum Masks", 3)
              .range(1, 32)
              .step(1)
              .visible_when("return_multiple_masks", true),
          Param::boolean("include_scores", "Request Confidence Scores", true),
          Param::boolean("include_boxes", "Request Result Boxes", true),
          Param::boolean("sync_mode", "Return Inline", false),
          Param::select("output_format", "Provider Output", "png", {"png", "jpeg", "webp"}),
          Param::number("feather", "Edge Feather", 0.0)
              .range(0, 24)
              .step(0.5)
              .slider()
              .visible_when("apply_mask", false),
          Param::boolean("convert_to_transparency", "Convert to Transparency", false).visible_when("apply_mask", false),
          Param::boolean("invert_transparency", "Invert Transparency", false)
              .visible_when("convert_to_transparency", true)})
      .set(&NodeFields::paid_estimator, [](const core::Mapping&) { return core::Decimal::parse("0.005"); })
      .set(&NodeFields::count_estimator, sam3_mask_count)
      .set(&NodeFields::asset_hasher, rough_mask_asset_hashes)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return fal_sam3_mask_handler(*http, context, params, inputs);
      })
      .build();
}

}  // namespace tessary::nodes
