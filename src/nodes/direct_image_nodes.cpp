#include "nodes/direct_image_nodes.hpp"

#include "nodes/cloud_image_tools.hpp"
#include "nodes/provider_declarations.hpp"
#include "providers/param_values.hpp"

namespace tessary::nodes {
namespace {

using graph::ParamKind;
using graph::ParamSchema;

ParamSchema plain_select(std::string name, std::string label, std::string default_value,
                         const std::vector<std::string>& choices, std::string help = {}) {
  return Param::select(std::move(name), std::move(label), std::move(default_value), choices).help(std::move(help));
}

ParamSchema openai_model(const ProviderPrices& prices) {
  std::vector<std::string> models{"gpt-image-2"};
  append(models, prices.models().gpt_image25->models());
  append(models, std::vector<std::string>{"gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini"});
  return plain_select("model", "Model", "gpt-image-2", models, std::string(providers::GptImage25::selection_help()));
}

ParamSchema openai_count(const ProviderPrices& prices) {
  const auto& limits = prices.models().gpt_image25->direct_output_limits();
  return Param::integer("num_images", "Number of Images", std::max<std::int64_t>(1, limits.minimum))
      .range(limits.minimum, limits.maximum);
}

ParamSchema openai_background(const ProviderPrices& prices) {
  return plain_select("background", "Background", "auto", prices.models().gpt_image25->backgrounds(),
                      "Transparent output requires PNG or WebP. Low quality remains available.");
}

ParamSchema openai_output_format(const ProviderPrices& prices) {
  return plain_select("output_format", "Provider Output", "jpeg", prices.models().gpt_image25->output_formats());
}

// The image count, background and format every OpenAI node ends with.
std::vector<ParamSchema> openai_output_params(const ProviderPrices& prices) {
  return {openai_count(prices), openai_background(prices), openai_output_format(prices)};
}

// OpenAI image price times the images per request.
graph::CostEstimator openai_price(const ProviderPricesPtr& prices) {
  return [prices](const core::Mapping& params) {
    return prices->openai_image_cost(params) * core::Decimal(prices->openai_output_count(params));
  };
}

graph::CountEstimator openai_images(const ProviderPricesPtr& prices) {
  return [prices](const core::Mapping& params, std::int64_t) { return prices->openai_output_count(params); };
}

std::vector<graph::PortSchema> prompt_only() {
  return std::vector<graph::PortSchema>{Port("prompt", PortType::TEXT, "Prompt").optional()};
}

std::vector<graph::PortSchema> images_out() {
  return std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Images").many()};
}

NodeBuilder header(const char* type_id, const char* label, graph::Behavior behavior, const char* version,
                   const char* help) {
  return provider_node(
      {.type_id = type_id, .label = label, .behavior = behavior, .version = version, .help_text = help});
}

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

std::int64_t recraft_images(const core::Mapping& params, std::int64_t) {
  return providers::clamp_whole(params, "num_images", 1, 1, 6);
}

}  // namespace

graph::NodeDefinitionPtr skin_openai_definition(const ProviderPricesPtr& prices) {
  const auto& gpt = *prices->models().gpt_image25;
  return header("skin_openai", "Image to Image, ChatGPT", graph::Behavior::MAP, "6",
                "Edit through OpenAI's direct GPT Image API. Cached results cost zero on rerun.")
      .inputs(cloud_ports())
      .input(Port("mask", PortType::IMAGE, "Mask").optional())
      .outputs(images_out())
      .params(cloud_match_color())
      .param(openai_model(*prices))
      .param(plain_select("size", "Output Size", "auto", gpt.saved_sizes(),
                          "Auto follows the edit. GPT Image 2 also supports the listed 2K and 4K sizes."))
      .param(plain_select("quality", "Quality", "low", gpt.qualities()))
      .param(plain_select("input_fidelity", "Input Fidelity", "high", {"low", "high"},
                          "GPT Image 1.5 and 1 only. GPT Image 2 always uses high input fidelity."))
      .params(openai_output_params(*prices))
      .set(&NodeFields::paid_estimator, openai_price(prices))
      .set(&NodeFields::count_estimator, openai_images(prices))
      .build();
}

graph::NodeDefinitionPtr openai_text_to_image_definition(const ProviderPricesPtr& prices) {
  const auto& gpt = *prices->models().gpt_image25;
  return header("openai_text_to_image", "Text to Image, ChatGPT", graph::Behavior::EXPAND, "3",
                "Generate new images directly from a Prompt node with OpenAI GPT Image.")
      .inputs(prompt_only())
      .outputs(images_out())
      .param(openai_model(*prices))
      .param(plain_select("quality", "Quality", "low", gpt.qualities()))
      .param(plain_select("size", "Output Size", "3840x2160", gpt.saved_sizes()))
      .params(openai_output_params(*prices))
      .set(&NodeFields::paid_estimator, openai_price(prices))
      .set(&NodeFields::count_estimator, openai_images(prices))
      .build();
}

graph::NodeDefinitionPtr skin_gemini_definition() {
  return header("skin_gemini", "Image to Image, Gemini", graph::Behavior::MAP, "5",
                "Gemini image edit skin restoration. Cached results cost zero on rerun.")
      .inputs(cloud_ports())
      .outputs(images_out())
      .params(cloud_match_color())
      .params(gemini_params(GeminiAspect::WITH_AUTO))
      .set(&NodeFields::paid_estimator, gemini_price)
      .set(&NodeFields::count_estimator, gemini_images)
      .build();
}

graph::NodeDefinitionPtr gemini_text_to_image_definition() {
  return header("gemini_text_to_image", "Text to Image, Gemini", graph::Behavior::EXPAND, "1",
                "Generate new images directly from a Prompt node with the selected Gemini image model.")
      .inputs(prompt_only())
      .outputs(images_out())
      .params(gemini_params(GeminiAspect::WITHOUT_AUTO))
      .set(&NodeFields::paid_estimator, gemini_price)
      .set(&NodeFields::count_estimator, gemini_images)
      .build();
}

graph::NodeDefinitionPtr recraft_text_to_image_definition() {
  return header("recraft_text_to_image", "Text to Image, Recraft", graph::Behavior::EXPAND, "2",
                "Generate raster images through Recraft's direct API, including current V4.1 models.")
      .inputs(prompt_only())
      .outputs(images_out())
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "recraftv4_1",
                        {"recraftv4_1", "recraftv4_1_pro", "recraftv4_1_utility", "recraftv4_1_utility_pro",
                         "recraftv4", "recraftv4_pro", "recraftv3", "recraftv2"}),
          Param::select("size", "Aspect Ratio / Size", "1:1",
                        {"1:1", "4:3", "3:4", "16:9", "9:16", "3:2", "2:3", "1024x1024", "1365x1024", "1024x1365",
                         "1536x1024", "1024x1536"})
              .help("Recraft accepts either an aspect ratio or an explicit supported pixel size."),
          Param::select("style", "Style", "any",
                        {"any", "realistic_image", "digital_illustration", "vector_illustration"})
              .help("Style presets apply to Recraft V2 and V3. V4 and V4.1 follow the prompt directly."),
          Param::integer("num_images", "Number of Images", 1).range(1, 6),
          Param::text("negative_prompt", "Negative Prompt", "")
              .help("Used by Recraft V2 and V3. Newer models ignore this control.")
              .multiline(),
          Param::integer("seed", "Seed", -1).min(-1)})
      .set(&NodeFields::paid_estimator, ProviderPrices::recraft_cost)
      .set(&NodeFields::count_estimator, recraft_images)
      .build();
}

graph::NodeDefinitionPtr recraft_image_to_image_definition() {
  return header("recraft_image_to_image", "Image to Image, Recraft", graph::Behavior::EXPAND, "2",
                "Edit through Recraft V3 direct API. Output follows the input dimensions because this endpoint "
                "exposes no aspect-ratio control.")
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").map_many(),
                                             Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs(images_out())
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "recraftv3", {"recraftv3"})
              .help("The public REST image-to-image endpoint currently supports Recraft V3 raster output."),
          Param::select("style", "Style", "realistic_image",
                        {"any", "realistic_image", "digital_illustration", "vector_illustration"}),
          Param::number("strength", "Strength", 0.35).range(0, 1).step(0.05).slider(),
          Param::integer("num_images", "Number of Images", 1).range(1, 6),
          Param::text("negative_prompt", "Negative Prompt", "").multiline(),
          Param::integer("seed", "Seed", -1).min(-1)})
      .set(&NodeFields::paid_estimator, ProviderPrices::recraft_cost)
      .set(&NodeFields::count_estimator, recraft_images)
      .build();
}

graph::NodeDefinitionPtr skin_krea_definition() {
  return header("skin_krea", "Image to Image, Krea Enhance", graph::Behavior::MAP, "2",
                "Krea Enhance API skin restoration. Cached results cost zero on rerun.")
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").map_many(),
                                             Port("prompt", PortType::TEXT, "Prompt").optional()})
      .output(Port("image", PortType::IMAGE, "Image"))
      .params(cloud_common())
      .params(std::vector<graph::ParamSchema>{Param::number("clarity", "Clarity", 4.0).range(0, 10).step(0.25),
                                              Param::number("resemblance", "Resemblance", 1.5).range(0, 5).step(0.1),
                                              Param::number("sharpness", "Sharpness", 0.5).range(0, 1).step(0.05),
                                              Param::number("scale", "Scale", 2.0).range(1, 4).step(0.5),
                                              Param::integer("seed", "Seed", -1).min(-1),
                                              Param::number("cost_usd", "Cost per run", 0.04)
                                                  .range(0, 10)
                                                  .step(0.001)
                                                  .help("Your Krea plan cost for one Enhance request.")})
      .set(&NodeFields::paid_estimator, ProviderPrices::krea_enhance_cost)
      .build();
}

graph::NodeDefinitionPtr krea_text_to_image_definition() {
  return header("krea_text_to_image", "Text to Image, Krea", graph::Behavior::EXPAND, "1",
                "Generate through Krea's direct Krea 2 API. References guide style and the original files remain "
                "untouched.")
      .slow()
      .inputs(std::vector<graph::PortSchema>{
          Port("prompt", PortType::TEXT, "Prompt").optional(),
          Port("reference", PortType::REFERENCES, "References").optional().accepts_many().collect_many()})
      .outputs(images_out())
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "krea-2-medium", {"krea-2-medium", "krea-2-large", "krea-2-medium-turbo"})
              .help(
                  "Medium is balanced, Large is strongest for raw photorealism, and Medium Turbo is the fast iteration "
                  "model."),
          Param::select("aspect_ratio", "Aspect Ratio", "1:1",
                        {"1:1", "4:3", "3:2", "16:9", "2.35:1", "4:5", "2:3", "9:16"}),
          Param::select("creativity", "Creativity", "low", {"raw", "low", "medium", "high"})
              .help("Raw follows the prompt literally. Higher settings let Krea add more visual interpretation."),
          Param::integer("intensity", "Intensity", 0)
              .range(-100, 100)
              .help("Moves from muted to strongly stylized. Zero is neutral.")
              .slider(),
          Param::integer("complexity", "Complexity", 0)
              .range(-100, 100)
              .help("Moves from minimal to visually dense. Zero is neutral.")
              .slider(),
          Param::integer("movement", "Movement", 0)
              .range(-100, 100)
              .help("Moves from static to energetic pose and camera motion. Zero is neutral.")
              .slider(),
          Param::integer("seed", "Seed", -1).min(-1), Param::integer("num_images", "Number of Images", 1).range(1, 4),
          Param::number("style_reference_strength", "Style Reference Strength", 0.5)
              .range(0, 1)
              .step(0.05)
              .help("Strength applied to every connected style reference.")
              .slider(),
          Param::text("style_ids", "Krea Style IDs", "")
              .help("Optional comma-separated IDs from your Krea style library."),
          Param::number("style_strength", "Krea Style Strength", 1.0).range(-1, 1).step(0.05).slider(),
          Param::text("moodboard_id", "Krea Moodboard ID", "")
              .help("Optional Krea moodboard UUID. Krea accepts one moodboard per request."),
          Param::number("moodboard_strength", "Krea Moodboard Strength", 0.23).range(0, 1).step(0.01).slider(),
          Param::boolean("has_style_references", "Has Style References", false).advanced()})
      .set(&NodeFields::paid_estimator, ProviderPrices::krea_text_cost)
      .set(&NodeFields::count_estimator,
           [](const core::Mapping& params, std::int64_t) {
             return providers::clamp_whole(params, "num_images", 1, 1, 4);
           })
      .build();
}

}  // namespace tessary::nodes
