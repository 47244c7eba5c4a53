// gemini_image_nodes.hpp — the Gemini image nodes, declared beside their
// handlers, which call Google's Gemini image models directly with the user's key.
//
// Text to image sends one generateContent request per image and reports no
// submission: its spend is recorded when the item completes. An edit sends
// one interactions request per image, "submitted" emitted as the first one
// leaves; each edit request is prepared whole, key included, beforehand. Every stored
// image is announced with an "artifact" event at once, so images already
// paid for stay known when a later request fails.
//
// Nothing here keeps state; the executor may run several items at once.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"

namespace tessary::nodes {

// The generateContent address of `model` under the Gemini origin, the model
// percent-encoded as one path segment so it can never change the path or
// add a query. The Text Agent uses it too.
std::string gemini_generate_url(const net::Origins& origins, std::string_view model);

// Whose aspect ratio stands in for an extreme one the model cannot make.
enum class GeminiRoute : std::uint8_t { TEXT_TO_IMAGE, IMAGE_EDIT };

// The image size and aspect ratio a model is sent: the size upper-cased, then
// "1K" for the models that make only that size and for "0.5K" on
// "gemini-3-pro-image"; the ratios 1:4, 1:8, 4:1 and 8:1 become "1:1" (text
// to image) or "auto" (edit) on every model but "gemini-3.1-flash-image".
struct GeminiShape {
  std::string image_size;
  std::string aspect_ratio;
  bool operator==(const GeminiShape&) const = default;
};
GeminiShape gemini_shape(std::string_view model, std::string_view image_size, std::string_view aspect_ratio,
                         GeminiRoute route);

// The JSON body of one edit request: the prompt part, each image prepared in
// adaptive mode (PNG only where `lossless_inputs` is true; references first
// downscaled to 1536 pixels on their long side) and the response format.
core::Json gemini_edit_body(const cv::Mat& image, const std::vector<cv::Mat>& references, const std::string& prompt,
                            const std::string& model, const GeminiShape& shape,
                            const std::vector<bool>& lossless_inputs);

// Sends one edit body; the edited 8-bit BGR pixels.
cv::Mat gemini_send_edit(const net::HttpClient& http, const graph::NodeContext& context, const std::string& key,
                         const std::string& body);

core::Value gemini_text_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                         const core::Mapping& params, const core::Mapping& inputs);
core::Value skin_gemini_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                                const core::Mapping& inputs);

// The declarations with their handlers and price estimators.
graph::NodeDefinitionPtr skin_gemini_definition(std::shared_ptr<const net::HttpClient> http);
graph::NodeDefinitionPtr gemini_text_to_image_definition(std::shared_ptr<const net::HttpClient> http);

}  // namespace tessary::nodes
