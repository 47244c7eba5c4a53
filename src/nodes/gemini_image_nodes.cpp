#include "nodes/gemini_image_nodes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/internal/direct_declarations.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::nodes {
namespace {

constexpr double GEMINI_TIMEOUT_SECONDS = 300.0;

net::SendOptions gemini_request(const std::string& key, std::string body) {
  return net::SendOptions{.key_headers = {{"x-goog-api-key", key}},
                          .content_type = "application/json",
                          .body = std::move(body),
                          .timeout_seconds = GEMINI_TIMEOUT_SECONDS};
}

// The model as one path segment: bytes outside the unreserved set are
// percent-encoded, so a model name can never change the path or add a query.
std::string path_segment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

core::Json parsed_or_null(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// `object[name]` when `object` is a map holding it, else null.
// The first part of the first candidate whose `inlineData` has data.
const core::Json* inline_image(const core::Json& answer) {
  const core::Json* candidates = core::find_member(answer, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  const core::Json* content = core::find_member(candidates->front(), "content");
  const core::Json* parts = content == nullptr ? nullptr : core::find_member(*content, "parts");
  if (parts == nullptr || !parts->is_array()) return nullptr;
  for (const auto& part : *parts) {
    const core::Json* data = core::find_member(part, "inlineData");
    if (data == nullptr || !data->is_object()) continue;
    const core::Json* bytes = core::find_member(*data, "data");
    if (bytes != nullptr && bytes->is_string() && !bytes->get_ref<const std::string&>().empty()) return data;
  }
  return nullptr;
}

void announce(const graph::NodeContext& context, const image_io::ImageResult& image) {
  core::Mapping announced;
  announced.set("content_sha256", core::Value(image.content_sha256));
  context.emit("artifact", announced);
}

GeminiShape shape_of(const core::Mapping& params, std::string_view model, std::string_view aspect_fallback,
                     GeminiRoute route) {
  return gemini_shape(model, providers::text_param(params, "image_size", "1K"),
                      providers::text_param(params, "aspect_ratio", aspect_fallback), route);
}

}  // namespace

std::string gemini_generate_url(const net::Origins& origins, std::string_view model) {
  return fmt::format("{}/models/{}:generateContent", providers::gemini_api_base(origins), path_segment(model));
}

GeminiShape gemini_shape(std::string_view model, std::string_view image_size, std::string_view aspect_ratio,
                         GeminiRoute route) {
  GeminiShape shape{core::to_upper(image_size), std::string(aspect_ratio)};
  if (model == "gemini-3.1-flash-lite-image" || model == "gemini-2.5-flash-image") {
    shape.image_size = "1K";
  } else if (model == "gemini-3-pro-image" && shape.image_size == "0.5K") {
    shape.image_size = "1K";
  }
  static constexpr std::array<std::string_view, 4> EXTREME{"1:4", "1:8", "4:1", "8:1"};
  if (model != "gemini-3.1-flash-image" &&
      std::find(EXTREME.begin(), EXTREME.end(), shape.aspect_ratio) != EXTREME.end()) {
    shape.aspect_ratio = route == GeminiRoute::TEXT_TO_IMAGE ? "1:1" : "auto";
  }
  return shape;
}

core::Json gemini_edit_body(const cv::Mat& image, const std::vector<cv::Mat>& references, const std::string& prompt,
                            const std::string& model, const GeminiShape& shape,
                            const std::vector<bool>& lossless_inputs) {
  std::vector<cv::Mat> images{image};
  for (const auto& reference : references) images.push_back(providers::prep_reference(reference));
  core::Json parts = core::Json::array();
  parts.push_back(core::Json{{"type", "text"}, {"text", prompt}});
  for (std::size_t i = 0; i < images.size(); ++i) {
    const bool lossless = i < lossless_inputs.size() && lossless_inputs[i];
    providers::PrepareOptions options;
    options.adaptive = true;
    if (!lossless) options.allowed_types = {"image/png", "image/jpeg"};
    const providers::PreparedImage prepared =
        std::move(providers::prepare_provider_images({images[i]}, options).front());
    parts.push_back(core::Json{
        {"type", "image"}, {"mime_type", prepared.content_type()}, {"data", core::base64_encode(prepared.content())}});
  }
  core::Json format{{"type", "image"}, {"mime_type", "image/png"}, {"image_size", shape.image_size}};
  if (shape.aspect_ratio != "auto") format["aspect_ratio"] = shape.aspect_ratio;
  return core::Json{{"model", model}, {"input", std::move(parts)}, {"response_format", std::move(format)}};
}

cv::Mat gemini_send_edit(const net::HttpClient& http, const graph::NodeContext& context, const std::string& key,
                         const std::string& body) {
  const net::HttpResponse response = provider_frame::provider_post(
      context, http, "Gemini image edit", providers::gemini_api_base(http.endpoints().origins) + "/interactions",
      gemini_request(key, body), provider_frame::SubmissionReport::when_sent);
  if (response.status >= 400) providers::gemini_error(response.status, response.body, "image edit");
  const core::Json answer = parsed_or_null(response.body);
  const core::Json* output = core::find_member(answer, "output_image");
  const core::Json* data = output == nullptr ? nullptr : core::find_member(*output, "data");
  if (data == nullptr || !data->is_string() || data->get_ref<const std::string&>().empty()) {
    throw RuntimeError("Gemini returned no edited image.");
  }
  return providers::decode_b64_image(data->get_ref<const std::string&>());
}

core::Value gemini_text_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                         const core::Mapping& params, const core::Mapping& inputs) {
  const core::Value* prompt_input = inputs.find("prompt");
  const std::string prompt =
      prompt_input != nullptr && !prompt_input->is_null() ? core::strip_text(core::text_form(*prompt_input)) : "";
  if (prompt.empty()) throw ValueError("Connect a Prompt node with text.");
  const std::string model = providers::text_param(params, "model", "gemini-3.1-flash-image");
  const GeminiShape shape = shape_of(params, model, "1:1", GeminiRoute::TEXT_TO_IMAGE);
  const std::int64_t count = providers::clamp_whole(params, "num_images", 1, 1, 4);
  const core::Json body{
      {"contents", core::Json::array({core::Json{{"parts", core::Json::array({core::Json{{"text", prompt}}})}}})},
      {"generationConfig",
       core::Json{{"responseModalities", core::Json::array({"TEXT", "IMAGE"})},
                  {"imageConfig", core::Json{{"aspectRatio", shape.aspect_ratio}, {"imageSize", shape.image_size}}}}}};
  const std::string key = provider_frame::checked_provider_key(context, "gemini_api_key", "Gemini");
  const net::SendOptions request = gemini_request(key, core::to_compact_json(body));
  const std::string url = gemini_generate_url(http.endpoints().origins, model);
  image_io::ImageStore& store = context.services().image_store;
  core::List stored;
  for (std::int64_t i = 1; i <= count; ++i) {
    context.emit_progress(static_cast<double>(i - 1) / static_cast<double>(count),
                          fmt::format("Gemini: generating image {}/{}", i, count));
    const net::HttpResponse response =
        provider_frame::provider_post(context, http, "Gemini text-to-image", url, request);
    if (response.status >= 400) providers::gemini_error(response.status, response.body, "text-to-image");
    const core::Json answer = parsed_or_null(response.body);
    const core::Json* part = inline_image(answer);
    if (part == nullptr) throw RuntimeError("Gemini returned no generated image.");
    const providers::DecodedProviderImage decoded = providers::decode_generated_image(
        core::base64_decode_lenient((*part)["data"].get_ref<const std::string&>()), "Gemini");
    const core::Json* mime = core::find_member(*part, "mimeType");
    const std::string mime_type = mime != nullptr && mime->is_string() ? mime->get<std::string>() : "image/png";
    const std::string extension = mime_type.find("jpeg") != std::string::npos   ? "jpg"
                                  : mime_type.find("webp") != std::string::npos ? "webp"
                                                                                : "png";
    image_io::ImageResult image =
        store.persist(decoded.pixels, {.space = "srgb",
                                       .icc = std::nullopt,
                                       .has_alpha = decoded.has_alpha,
                                       .name = fmt::format("{}-{}.{}", model, i, extension),
                                       .provider_format = decoded.format ? decoded.format : extension,
                                       .lossless = false});
    announce(context, image);
    stored.push_back(image.to_value());
  }
  context.emit_progress(1.0, "Gemini text-to-image complete");
  return core::Value(std::move(stored));
}

core::Value skin_gemini_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                                const core::Mapping& inputs) {
  const core::Value* source = inputs.find("image");
  if (source == nullptr || !image_io::is_image_result(*source)) throw ValueError("Connect an Image input.");
  const providers::CloudInputs loaded = provider_frame::cloud_inputs(context, inputs, &params);
  const cv::Mat image = providers::provider_input_pixels(loaded.primary, loaded.bgr, loaded.alpha);
  const std::string model = providers::text_param(params, "model", providers::GEMINI_IMAGE_MODEL);
  const GeminiShape shape = shape_of(params, model, "auto", GeminiRoute::IMAGE_EDIT);
  const std::int64_t count = providers::clamp_whole(params, "num_images", 1, 1, 4);
  const bool match_color = providers::flag_param(params, "match_color", false);
  // Every request is the same: it is prepared and keyed once, before the
  // submission is reported.
  const std::string body =
      core::to_compact_json(gemini_edit_body(image, loaded.references, providers::cloud_prompt(loaded.prompt), model,
                                             shape, provider_frame::provider_lossless_inputs(context, inputs)));
  const std::string key = provider_frame::checked_provider_key(context, "gemini_api_key", "Gemini");
  core::List stored;
  for (std::int64_t i = 1; i <= count; ++i) {
    context.emit_progress(static_cast<double>(i - 1) / static_cast<double>(count),
                          fmt::format("Gemini {}: editing image {}/{}", model, i, count));
    const cv::Mat edited = gemini_send_edit(http, context, key, body);
    const cv::Mat result = providers::cloud_provider_result(edited, loaded.bgr, match_color);
    image_io::ImageResult stored_image = provider_frame::cloud_result(context, loaded.primary, loaded.alpha, result,
                                                                      fmt::format("gemini-{}-{}", model, i), "png");
    announce(context, stored_image);
    stored.push_back(stored_image.to_value());
  }
  context.emit_progress(1.0, fmt::format("Gemini {}: complete", model));
  return core::Value(std::move(stored));
}

namespace {

using graph::ParamSchema;

// Whether a Gemini node offers "auto" as its aspect ratio (and defaults to it).
enum class GeminiAspect : std::uint8_t { WITH_AUTO, WITHOUT_AUTO };

// The Gemini parameters after any shared ones.
std::vector<graph::ParamSchema> gemini_params(GeminiAspect aspect) {
  std::vector<std::string> ratios{"1:1", "1:4", "1:8", "2:3", "3:2",  "3:4",  "4:1",
                                  "4:3", "4:5", "5:4", "8:1", "9:16", "16:9", "21:9"};
  if (aspect == GeminiAspect::WITH_AUTO) ratios.insert(ratios.begin(), "auto");
  return std::vector<graph::ParamSchema>{Param::select("model", "Model", "gemini-3.1-flash-image",
                                                       {"gemini-3.1-flash-lite-image", "gemini-3.1-flash-image",
                                                        "gemini-3-pro-image", "gemini-2.5-flash-image"}),
                                         Param::select("image_size", "Image Size", "1K", {"0.5K", "1K", "2K", "4K"}),
                                         plain_select("aspect_ratio", "Aspect Ratio", ratios.front(), ratios),
                                         Param::integer("num_images", "Number of Images", 1).range(1, 4)};
}

// Gemini's price times the images asked for.
core::Decimal gemini_price(const core::Mapping& params) {
  return ProviderPrices::gemini_cost(params) * core::Decimal(providers::clamp_whole(params, "num_images", 1, 1, 4));
}

std::int64_t gemini_images(const core::Mapping& params, std::int64_t) {
  return providers::clamp_whole(params, "num_images", 1, 1, 4);
}

}  // namespace

graph::NodeDefinitionPtr skin_gemini_definition(std::shared_ptr<const net::HttpClient> http) {
  return direct_header("skin_gemini", "Image to Image, Gemini", graph::Behavior::MAP, "5",
                       "Gemini image edit skin restoration. Cached results cost zero on rerun.")
      .inputs(cloud_ports())
      .outputs(images_out())
      .params(cloud_match_color())
      .params(gemini_params(GeminiAspect::WITH_AUTO))
      .set(&NodeFields::paid_estimator, gemini_price)
      .set(&NodeFields::count_estimator, gemini_images)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return skin_gemini_handler(*http, context, params, inputs);
      })
      .build();
}

graph::NodeDefinitionPtr gemini_text_to_image_definition(std::shared_ptr<const net::HttpClient> http) {
  return direct_header("gemini_text_to_image", "Text to Image, Gemini", graph::Behavior::EXPAND, "1",
                       "Generate new images directly from a Prompt node with the selected Gemini image model.")
      .inputs(prompt_only())
      .outputs(images_out())
      .params(gemini_params(GeminiAspect::WITHOUT_AUTO))
      .set(&NodeFields::paid_estimator, gemini_price)
      .set(&NodeFields::count_estimator, gemini_images)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return gemini_text_to_image_handler(*http, context, params, inputs);
      })
      .build();
}

}  // namespace tessary::nodes
