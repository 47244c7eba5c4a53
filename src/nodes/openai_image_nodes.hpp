// openai_image_nodes.hpp — the OpenAI GPT Image nodes, declared beside their
// handlers, which call OpenAI's image API directly with the user's OpenAI key.
//
// The OpenAI lists (models, qualities, backgrounds, output formats, saved
// sizes, images per request) come from the image model registry through the
// GPT Image 2.5 settings; everything else is fixed here.
//
// Text to image sends one request for all its images; an edit sends one
// request per output image, each exactly once and never retried. Every
// request is built whole — inputs checked, images prepared, key read — and
// "submitted" is emitted only as the first request leaves (`provider_post`),
// so bad input, a missing key or a provider that cannot be reached never
// looks like a spend. Each stored image is announced with an "artifact" event as soon as
// it is stored, so images already paid for stay known when a later one
// fails.
//
// Nothing here keeps state; the executor may run several items at once.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "graph/node_definition.hpp"
#include "net/http_client.hpp"
#include "nodes/fal_image_nodes.hpp"
#include "providers/gpt_image25.hpp"

namespace tessary::nodes {

// One edit request's contents.
struct OpenAiEditRequest {
  std::string key;
  cv::Mat image;                    // 8-bit BGR, or BGRA when the source uses alpha
  std::vector<cv::Mat> references;  // 8-bit BGR
  std::string prompt;
  std::string model;
  std::string size;
  std::string quality;
  std::string output_format;
  std::string input_fidelity;
  std::string background = "auto";
  cv::Mat mask;                       // none when empty; else 8-bit grey of the image's size, white = edit
  std::vector<bool> lossless_inputs;  // the image first, then each reference
};

// The multipart form of one edit request, key header included: the checks
// (GPT Image 2.5 size, quality and background; the mask's model and size),
// the prepared image parts and the mask whose alpha is 255 minus its grey
// value. ValueError for bad input, before anything is sent.
net::SendOptions openai_edit_form(const providers::GptImage25& gpt, const OpenAiEditRequest& request);

// The RGBA PNG OpenAI takes as an edit mask, from an encoded grey mask:
// colour 255, alpha 255 minus the grey value. ValueError "The edit mask could
// not be encoded." when it does not decode or encode.
std::string openai_mask_png(const std::string& encoded_grey);

// Sends one prepared edit form and returns the edited pixels: 8-bit BGRA for
// a GPT Image 2.5 model asked for a transparent background, else 8-bit BGR.
cv::Mat openai_send_edit(const net::HttpClient& http, const graph::NodeContext& context, const net::SendOptions& form,
                         const std::string& model, const std::string& background, const providers::GptImage25& gpt);

// `openai_edit_form` then `openai_send_edit`.
cv::Mat openai_edit_once(const net::HttpClient& http, const providers::GptImage25& gpt,
                         const graph::NodeContext& context, const OpenAiEditRequest& request);

core::Value openai_text_to_image_handler(const net::HttpClient& http, const providers::GptImage25& gpt,
                                         graph::NodeContext& context, const core::Mapping& params,
                                         const core::Mapping& inputs);
core::Value skin_openai_handler(const net::HttpClient& http, const providers::GptImage25& gpt,
                                graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// The declarations with their handlers and price estimators.
graph::NodeDefinitionPtr skin_openai_definition(const ProviderPricesPtr& prices,
                                                std::shared_ptr<const net::HttpClient> http);
graph::NodeDefinitionPtr openai_text_to_image_definition(const ProviderPricesPtr& prices,
                                                         std::shared_ptr<const net::HttpClient> http);

}  // namespace tessary::nodes
