// fal_extended_generation.hpp — one run of an extended fal image model: the
// contract models and the reviewed profile models.
//
// Everything that can be refused is refused before any upload or paid
// request: the arguments are built once with placeholder image addresses,
// and a profile model's media policy (alpha, sizes, counts) is checked
// against the connected images. Then the images are uploaded, the arguments
// rebuilt with their addresses, the request sent once through
// `subscribe_paid`, and every returned image stored: over the source (its
// alpha, colour space and profile kept) when there is one, else as a new
// sRGB image whose alpha flag says whether it is really transparent.
//
// Runs on the item's thread; no state is shared between calls.
#pragma once

#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "image_io/image_result.hpp"
#include "net/http_client.hpp"
#include "providers/fal_queue_client.hpp"
#include "providers/provider_models.hpp"

namespace tessary::provider_frame {

// The refusal of an image whose transparency the model's route cannot take.
inline constexpr std::string_view REVIEWED_INPUT_REFUSAL =
    "Connected image exceeds the reviewed model input constraints";

struct FalExtendedRun {
  // The node parameters: `model` (required) and the lossless flags of the
  // images among them.
  const core::Mapping& params;
  std::string_view prompt;
  // 8-bit BGR or BGRA: the source's provider pixels first, then the
  // references (image-to-image), or the references alone (text-to-image).
  const std::vector<cv::Mat>& images;
  // The edited image and its alpha plane, when there is one.
  const image_io::ImageResult* source = nullptr;
  cv::Mat source_alpha = {};
};

// One stored result per returned image, in the provider's order.
std::vector<image_io::ImageResult> run_fal_extended_generation(const graph::NodeContext& context,
                                                            const net::HttpClient& http, const providers::ProviderModels& models,
                                                            const FalExtendedRun& run,
                                                            const providers::WaitPolicy& limits = providers::FAL_QUEUE_WAIT);

}  // namespace tessary::provider_frame
