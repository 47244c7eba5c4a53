// fal_image_edits.hpp — the edit requests of the fal image-to-image node:
// GPT Image, Nano Banana (optionally on a face crop), the image-editor family
// (FLUX Kontext, FLUX.2 Pro, Qwen, Seedream, Grok Imagine, FireRed, Muse),
// FLUX Fill with its mask, and Recraft V3.
//
// Each builder turns the source's provider pixels (8-bit BGR, or BGRA when
// the source uses alpha), the reference pixels (8-bit BGR, in order), a
// prompt and the route parameters (the node parameters with the canonical
// `model` and the lossless flags of every input image) into fal queue
// requests, and returns the edited pixels in the provider's order. Every
// refusal (model, references, sizes, settings) comes before any upload or
// paid request; a missing fal key is reported where each builder says.
// Requests go through `subscribe_paid`, so the spend is recorded once per
// accepted request and nothing is retried.
//
// Results reach the caller's sink as soon as each is decoded (and colour
// matched), so an image already paid for can be stored before a later one
// fails: FLUX.2 Pro asks fal once per image, and when a later request fails
// after earlier ones completed, the call fails saying how many completed.
//
// Runs on the item's thread; no state is shared between calls, each call
// makes its own fal client and its own temporary upload files.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"
#include "providers/provider_models.hpp"

namespace tessary::provider_frame {

// Receives each finished result as soon as it is ready, in order.
using FalEditSink = std::function<void(const cv::Mat& pixels)>;

// What every edit request is built from.
struct FalEditInputs {
  // 8-bit BGR, or BGRA when the source uses alpha.
  const cv::Mat& provider_pixels;
  // 8-bit BGR, in the order of the References input.
  const std::vector<cv::Mat>& references;
  std::string_view prompt;
  // The node parameters with the canonical `model` and the lossless flags.
  const core::Mapping& params;
};

// The services and limits of one call.
struct FalEditCall {
  const graph::NodeContext& context;
  const net::HttpClient& http;
  const providers::ProviderModels& models;
  FalEditSink sink = {};
  providers::WaitPolicy limits = providers::FAL_QUEUE_WAIT;
};

// The message of repeated requests of which only the first `completed` of
// `requested` came back.
std::string fal_partial_requests_message(std::size_t completed, std::size_t requested);

// GPT Image 2, 2.5, 1.5, 1 and 1 Mini edits. ValueError "Unsupported FAL GPT
// Image editing model." for another model; GPT Image 2.5 results keep their
// alpha and depth unless colour matching made them 8-bit.
std::vector<cv::Mat> fal_gpt_edit(const FalEditCall& call, const FalEditInputs& inputs);

// Nano Banana 2, Pro, the first and Lite edits, optionally on the face crop
// (`crop_face`) put back into the whole source. The key is asked first;
// ValueError "Unsupported FAL model" for another model.
std::vector<cv::Mat> fal_nano_edit(const FalEditCall& call, const FalEditInputs& inputs);

// The image-editor family. ValueErrors for the retired Qwen Image 2 Edit,
// for a model outside the family ("Unsupported FAL image editing model.")
// and for more references than the model takes, all before the key is asked.
std::vector<cv::Mat> fal_image_editor_edit(const FalEditCall& call, const FalEditInputs& inputs);

// FLUX Fill of the provider pixels where `mask_plane` (8-bit, one channel,
// the source's size) is white; both are sent as PNG data URLs, shrunk
// together when the pair exceeds the provider byte limit.
std::vector<cv::Mat> fal_flux_fill(const FalEditCall& call, const cv::Mat& provider_pixels, const cv::Mat& mask_plane,
                                    std::string_view prompt, const core::Mapping& params);

// The FLUX Fill request's two images: the provider pixels and the mask plane
// as an opaque grey image, prepared as one aligned PNG pair. Exposed for the
// benchmark of that preparation.
std::vector<std::string> fal_flux_fill_images(const cv::Mat& provider_pixels, const cv::Mat& mask_plane);

// A FLUX LoRA edit ("fal-ai/flux-lora/image-to-image" or
// "fal-ai/flux-kontext-lora", the route parameter `model`) with the LoRA
// weights already checked (`fal_lora_weights`). The provider format is
// `fal_lora_output_format` of the parameters.
std::vector<cv::Mat> fal_lora_edit(const FalEditCall& call, const cv::Mat& provider_pixels, std::string_view prompt,
                                    const core::Mapping& params, const core::Json& loras);
// "png" when the parameter `output_format` is exactly "png", else "jpeg".
std::string fal_lora_output_format(const core::Mapping& params);

// Recraft V3 image-to-image. ValueError "FAL Recraft V3 accepts at most 1,000
// prompt characters. ..." for a longer prompt (counted in code points), before
// anything is encoded.
std::vector<cv::Mat> fal_recraft_edit(const FalEditCall& call, const cv::Mat& provider_pixels, std::string_view prompt,
                                       const core::Mapping& params);

}  // namespace tessary::provider_frame
