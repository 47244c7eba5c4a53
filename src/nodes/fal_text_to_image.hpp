// fal_text_to_image.hpp — the handler behind "Text to Image, FAL", the fal
// and BytePlus variants of "Text to Image, Seedream", and the unified Text
// to Image node when its provider is fal.
//
// From a prompt (and, for the proprietary Krea 2 models, style references;
// for the two LoRA models, LoRA adapters) it generates new images through
// the model's fal endpoint, or directly through BytePlus for the Seedream
// variant that asks for it, and stores each as a new sRGB image without a
// profile. The request of every fal route is built by
// `fal_text_to_image_request` before anything is uploaded or paid for, so
// every refusal comes first; the handler then uploads the style references,
// sends the one paid request through `subscribe_paid` and stores each
// returned image as soon as it is decoded, announcing it, so an image
// already paid for stays known when a later download fails.
//
// Runs on the item's thread; nothing is shared between calls.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"
#include "providers/provider_models.hpp"

namespace tessary::nodes {

// The fal endpoint of a model id: its text route in the fal model table, or
// the registry's for the GPT Image 2.5 models; ValueError "Unsupported FAL
// model" for any other.
std::string fal_text_to_image_endpoint(const providers::ProviderModels& models, std::string_view model);

// One fal text-to-image request and how its results are stored.
struct FalTextRequest {
  std::string endpoint;
  core::Json arguments;
  std::string label;        // the progress messages' "FAL {label}: generating"
  std::string name_prefix;  // results are named "{name_prefix}-{index}.{extension}"
  std::string extension;
  std::string format;       // the provider format recorded with each result
  bool keep_alpha = false;  // downloads keep the alpha channel
  bool lora = false;        // checks for cancellation after the request and the download
};

// The request of the fal route of `model` (a Seedream id already resolved)
// for a non-empty prompt. `reference_urls` are the addresses of the kept
// style references (at most 10; placeholders before they are uploaded).
// The route rules' ValueErrors, and "FAL Recraft V3 accepts at most 1,000
// prompt characters. ...", "Krea Style References are supported only by
// Krea 2 Medium, Large, and Medium Turbo.".
FalTextRequest fal_text_to_image_request(const providers::ProviderModels& models, std::string_view model,
                                         const core::Mapping& params, std::string_view prompt,
                                         const core::Mapping& inputs, const std::vector<std::string>& reference_urls);

// The most style references a request carries; later ones are left out.
inline constexpr std::size_t FAL_TEXT_REFERENCE_LIMIT = 10;

// The handler (see above): a list of stored images in the provider's order.
core::Value fal_text_to_image_handler(const net::HttpClient& http, const providers::ProviderModels& models,
                                      graph::NodeContext& context, const core::Mapping& params,
                                      const core::Mapping& inputs, const providers::WaitPolicy& limits = providers::FAL_QUEUE_WAIT);

}  // namespace tessary::nodes
