// fal_image_to_image.hpp — the handler of the fal image-to-image nodes
// ("Image to Image, FAL", both variants of "Image to Image, Seedream" and the
// unified image-to-image node on its fal route).
//
// One source image is edited, optionally guided by references, a mask (FLUX
// Fill only) or LoRA adapters, through the first of seven routes the
// canonical model id selects: the extended edit models, the two FLUX LoRA
// models, FLUX Fill, Recraft V3, the image-editor family (or Seedream
// directly through BytePlus when the parameter `provider` says "byteplus"),
// Nano Banana, and GPT Image. Each returned image is stored over the source
// (its alpha, colour space and profile kept where the size matches) under a
// name that says the route and the index, and announced at once by an
// "artifact" event, so images already paid for stay known when a later step
// fails.
//
// Stateless; the executor may run several items at once on its item threads.
#pragma once

#include <string>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"
#include "providers/provider_models.hpp"

namespace tessary::nodes {

struct FalImageServices {
  const net::HttpClient& http;
  const providers::ProviderModels& models;
  providers::WaitPolicy limits = providers::FAL_QUEUE_WAIT;
};

// The canonical model id of a `model` parameter: the fal endpoint names of
// Nano Banana 2, Pro and GPT Image 1.5 become their model ids, a Seedream
// alias its Seedream id, the empty text "seedream-v5-lite".
std::string fal_image_to_image_model(const core::Mapping& params);

// Edits the item's source; a list of stored images on the `image` port.
core::Value skin_fal_handler(const FalImageServices& services, const graph::NodeContext& context,
                             const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
