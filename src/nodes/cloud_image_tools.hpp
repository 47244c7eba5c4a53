// cloud_image_tools.hpp — Image Expand and the guided selection mask (fal
// SAM 3), and the port and parameter groups the cloud image
// edit nodes share.
//
// Image Expand widens or heightens an image to a target aspect ratio: a fal
// outpainting model (Bria Expand or FLUX.2 Pro Outpaint) paints the border
// through `subscribe_paid`, then the complete source rectangle is put back
// with its exact stored samples (16-bit and alpha included), so only the
// added border is generated. Every size check comes before the key lookup.
//
// `cloud_ports` (image, references, prompt), `cloud_match_color` (the hidden
// inline prompt and Match color) and `cloud_common` (Strength before them)
// return fresh declarations on every call; the edit node families append
// their own after them. The two tools carry their prices here; the SAM 3
// mask handler lives in a file of its own (Magnific Upscale, declaration and
// handler, in magnific_upscale_node.hpp).
//
// Pure declaration builders; any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"

namespace tessary::nodes {

std::vector<graph::PortSchema> cloud_ports();
std::vector<graph::ParamSchema> cloud_match_color();
std::vector<graph::ParamSchema> cloud_common();

// Per input image: 0.04 for Bria Expand (also when `model` is absent), 0.03
// for any other model.
core::Decimal image_expand_cost(const core::Mapping& params);
// `max_masks` clamped to 1..32 when several masks are asked for, else 1.
std::int64_t sam3_mask_count(const core::Mapping& params, std::int64_t input_items);

// The largest ratio part and canvas Image Expand accepts.
inline constexpr std::int64_t IMAGE_EXPAND_MAX_RATIO_PART = 10'000;
inline constexpr std::int64_t IMAGE_EXPAND_MAX_CANVAS_PIXELS = 250'000'000;

// The expanded canvas and the new pixels on each side of the source.
struct ImageExpandGeometry {
  std::int64_t canvas_width = 0;
  std::int64_t canvas_height = 0;
  std::int64_t left = 0;
  std::int64_t right = 0;
  std::int64_t top = 0;
  std::int64_t bottom = 0;
  bool operator==(const ImageExpandGeometry&) const = default;
};

// The canvas of `aspect_ratio` ("W:H", whole parts 1 to 10,000) that holds a
// width x height source without cropping (exact ceilings), the source placed
// by `anchor` (an unknown one centres it). ValueErrors "Image Expand requires
// a valid target aspect ratio.", "Image Expand dimensions must be positive."
// and "Image Expand canvas would be too large." (above 250,000,000 pixels).
ImageExpandGeometry image_expand_geometry(std::int64_t width, std::int64_t height, std::string_view aspect_ratio,
                                           std::string_view anchor);

// The Image Expand handler (see above); returns the stored expanded image.
core::Value image_expand_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs);

graph::NodeDefinitionPtr image_expand_definition(std::shared_ptr<const net::HttpClient> http);
graph::NodeDefinitionPtr fal_sam3_mask_definition(std::shared_ptr<const net::HttpClient> http);

}  // namespace tessary::nodes
