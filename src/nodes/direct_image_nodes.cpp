#include "nodes/direct_image_nodes.hpp"

#include "nodes/cloud_image_tools.hpp"
#include "nodes/declaration_tables.hpp"
#include "providers/param_values.hpp"

namespace tessary::nodes {
namespace {

using graph::ParamFields;
using graph::ParamKind;
using graph::ParamSchema;

ParamSchema plain_select(std::string name, std::string label, std::string default_value,
                         const std::vector<std::string>& choices, std::string help = {}) {
  return select_param(std::move(name), std::move(label), std::move(default_value), choices,
                      {.help_text = std::move(help)});
}

ParamSchema openai_model(const ProviderPrices& prices) {
  std::vector<std::string> models{"gpt-image-2"};
  append(models, prices.models().gpt_image25->models());
  append(models, std::vector<std::string>{"gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini"});
  return plain_select("model", "Model", "gpt-image-2", models, std::string(providers::GptImage25::selection_help()));
}

ParamSchema openai_count(const ProviderPrices& prices) {
  const auto& limits = prices.models().gpt_image25->direct_output_limits();
  ParamFields fields{.name = "num_images", .label = "Number of Images", .kind = ParamKind::INTEGER};
  fields.default_value = core::Value(std::max<std::int64_t>(1, limits.minimum));
  fields.minimum = core::Value(limits.minimum);
  fields.maximum = core::Value(limits.maximum);
  return ParamSchema(fields);
}

ParamSchema openai_background(const ProviderPrices& prices) {
  return plain_select("background", "Background", "auto", prices.models().gpt_image25->backgrounds(),
                      "Transparent output requires PNG or WebP. Low quality remains available.");
}

ParamSchema openai_output_format(const ProviderPrices& prices) {
  return plain_select("output_format", "Provider Output", "jpeg", prices.models().gpt_image25->output_formats());
}

// OpenAI image price times the images per request.
void openai_estimators(graph::NodeDefinition::Fields& f, const ProviderPricesPtr& prices) {
  f.paid_estimator = [prices](const core::Mapping& params) {
    return prices->openai_image_cost(params) * core::Decimal(prices->openai_output_count(params));
  };
  f.count_estimator = [prices](const core::Mapping& params, std::int64_t) {
    return prices->openai_output_count(params);
  };
}

std::vector<graph::PortSchema> prompt_only() {
  return ports_from_json(R"([{"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false}])");
}

std::vector<graph::PortSchema> images_out() {
  return ports_from_json(R"([{"name": "image", "port_type": "Image", "label": "Images", "many": true}])");
}

graph::NodeDefinition::Fields header(const char* type_id, const char* label, graph::Behavior behavior,
                                     const char* version, const char* help) {
  return provider_node_fields(
      {.type_id = type_id, .label = label, .behavior = behavior, .version = version, .help_text = help});
}

// Whether a Gemini node offers "auto" as its aspect ratio (and defaults to it).
enum class GeminiAspect : std::uint8_t { WITH_AUTO, WITHOUT_AUTO };

// The Gemini parameters after any shared ones, the output and the prices.
void gemini_body(graph::NodeDefinition::Fields& f, GeminiAspect aspect) {
  f.outputs = images_out();
  append(f.params, params_from_json(R"([
    {"name": "model", "label": "Model", "kind": "select", "default": "gemini-3.1-flash-image",
     "choices": ["gemini-3.1-flash-lite-image", "gemini-3.1-flash-image", "gemini-3-pro-image", "gemini-2.5-flash-image"]},
    {"name": "image_size", "label": "Image Size", "kind": "select", "default": "1K", "choices": ["0.5K", "1K", "2K", "4K"]}])"));
  std::vector<std::string> ratios{"1:1", "1:4", "1:8", "2:3", "3:2",  "3:4",  "4:1",
                                  "4:3", "4:5", "5:4", "8:1", "9:16", "16:9", "21:9"};
  if (aspect == GeminiAspect::WITH_AUTO) ratios.insert(ratios.begin(), "auto");
  f.params.push_back(plain_select("aspect_ratio", "Aspect Ratio", ratios.front(), ratios));
  append(
      f.params,
      params_from_json(
          R"([{"name": "num_images", "label": "Number of Images", "kind": "integer", "default": 1, "minimum": 1, "maximum": 4}])"));
  f.paid_estimator = [](const core::Mapping& params) {
    return ProviderPrices::gemini_cost(params) * core::Decimal(providers::clamp_whole(params, "num_images", 1, 1, 4));
  };
  f.count_estimator = [](const core::Mapping& params, std::int64_t) {
    return providers::clamp_whole(params, "num_images", 1, 1, 4);
  };
}

void recraft_estimators(graph::NodeDefinition::Fields& f) {
  f.paid_estimator = ProviderPrices::recraft_cost;
  f.count_estimator = [](const core::Mapping& params, std::int64_t) {
    return providers::clamp_whole(params, "num_images", 1, 1, 6);
  };
}

}  // namespace

graph::NodeDefinitionPtr skin_openai_definition(const ProviderPricesPtr& prices) {
  auto f = header("skin_openai", "Image to Image, ChatGPT", graph::Behavior::MAP, "6",
                  "Edit through OpenAI's direct GPT Image API. Cached results cost zero on rerun.");
  f.inputs = cloud_ports();
  append(f.inputs, ports_from_json(R"([{"name": "mask", "port_type": "Image", "label": "Mask", "required": false}])"));
  f.outputs = images_out();
  f.params = cloud_match_color();
  const auto& gpt = *prices->models().gpt_image25;
  f.params.push_back(openai_model(*prices));
  f.params.push_back(plain_select("size", "Output Size", "auto", gpt.saved_sizes(),
                                  "Auto follows the edit. GPT Image 2 also supports the listed 2K and 4K sizes."));
  f.params.push_back(plain_select("quality", "Quality", "low", gpt.qualities()));
  f.params.push_back(plain_select("input_fidelity", "Input Fidelity", "high", {"low", "high"},
                                  "GPT Image 1.5 and 1 only. GPT Image 2 always uses high input fidelity."));
  f.params.push_back(openai_count(*prices));
  f.params.push_back(openai_background(*prices));
  f.params.push_back(openai_output_format(*prices));
  openai_estimators(f, prices);
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr openai_text_to_image_definition(const ProviderPricesPtr& prices) {
  auto f = header("openai_text_to_image", "Text to Image, ChatGPT", graph::Behavior::EXPAND, "3",
                  "Generate new images directly from a Prompt node with OpenAI GPT Image.");
  f.inputs = prompt_only();
  f.outputs = images_out();
  const auto& gpt = *prices->models().gpt_image25;
  f.params.push_back(openai_model(*prices));
  f.params.push_back(plain_select("quality", "Quality", "low", gpt.qualities()));
  f.params.push_back(plain_select("size", "Output Size", "3840x2160", gpt.saved_sizes()));
  f.params.push_back(openai_count(*prices));
  f.params.push_back(openai_background(*prices));
  f.params.push_back(openai_output_format(*prices));
  openai_estimators(f, prices);
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr skin_gemini_definition() {
  auto f = header("skin_gemini", "Image to Image, Gemini", graph::Behavior::MAP, "5",
                  "Gemini image edit skin restoration. Cached results cost zero on rerun.");
  f.inputs = cloud_ports();
  f.params = cloud_match_color();
  gemini_body(f, GeminiAspect::WITH_AUTO);
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr gemini_text_to_image_definition() {
  auto f = header("gemini_text_to_image", "Text to Image, Gemini", graph::Behavior::EXPAND, "1",
                  "Generate new images directly from a Prompt node with the selected Gemini image model.");
  f.inputs = prompt_only();
  gemini_body(f, GeminiAspect::WITHOUT_AUTO);
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr recraft_text_to_image_definition() {
  auto f = header("recraft_text_to_image", "Text to Image, Recraft", graph::Behavior::EXPAND, "2",
                  "Generate raster images through Recraft's direct API, including current V4.1 models.");
  f.inputs = prompt_only();
  f.outputs = images_out();
  f.params = params_from_json(R"([
    {"name": "model", "label": "Model", "kind": "select", "default": "recraftv4_1",
     "choices": ["recraftv4_1", "recraftv4_1_pro", "recraftv4_1_utility", "recraftv4_1_utility_pro", "recraftv4",
                 "recraftv4_pro", "recraftv3", "recraftv2"]},
    {"name": "size", "label": "Aspect Ratio / Size", "kind": "select", "default": "1:1",
     "choices": ["1:1", "4:3", "3:4", "16:9", "9:16", "3:2", "2:3", "1024x1024", "1365x1024", "1024x1365", "1536x1024", "1024x1536"],
     "help_text": "Recraft accepts either an aspect ratio or an explicit supported pixel size."},
    {"name": "style", "label": "Style", "kind": "select", "default": "any",
     "choices": ["any", "realistic_image", "digital_illustration", "vector_illustration"],
     "help_text": "Style presets apply to Recraft V2 and V3. V4 and V4.1 follow the prompt directly."},
    {"name": "num_images", "label": "Number of Images", "kind": "integer", "default": 1, "minimum": 1, "maximum": 6},
    {"name": "negative_prompt", "label": "Negative Prompt", "kind": "text", "default": "", "multiline": true,
     "help_text": "Used by Recraft V2 and V3. Newer models ignore this control."},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1}])");
  recraft_estimators(f);
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr recraft_image_to_image_definition() {
  auto f =
      header("recraft_image_to_image", "Image to Image, Recraft", graph::Behavior::EXPAND, "2",
             "Edit through Recraft V3 direct API. Output follows the input dimensions because this endpoint exposes "
             "no aspect-ratio control.");
  f.inputs = ports_from_json(R"([
    {"name": "image", "port_type": "Image", "label": "Image", "map_many": true},
    {"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false}])");
  f.outputs = images_out();
  f.params = params_from_json(R"([
    {"name": "model", "label": "Model", "kind": "select", "default": "recraftv3", "choices": ["recraftv3"],
     "help_text": "The public REST image-to-image endpoint currently supports Recraft V3 raster output."},
    {"name": "style", "label": "Style", "kind": "select", "default": "realistic_image",
     "choices": ["any", "realistic_image", "digital_illustration", "vector_illustration"]},
    {"name": "strength", "label": "Strength", "kind": "number", "default": 0.35, "minimum": 0, "maximum": 1, "step": 0.05,
     "control": "slider"},
    {"name": "num_images", "label": "Number of Images", "kind": "integer", "default": 1, "minimum": 1, "maximum": 6},
    {"name": "negative_prompt", "label": "Negative Prompt", "kind": "text", "default": "", "multiline": true},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1}])");
  recraft_estimators(f);
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr skin_krea_definition() {
  auto f = header("skin_krea", "Image to Image, Krea Enhance", graph::Behavior::MAP, "2",
                  "Krea Enhance API skin restoration. Cached results cost zero on rerun.");
  f.inputs = ports_from_json(R"([
    {"name": "image", "port_type": "Image", "label": "Image", "map_many": true},
    {"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false}])");
  f.outputs = ports_from_json(R"([{"name": "image", "port_type": "Image", "label": "Image"}])");
  f.params = cloud_common();
  append(f.params, params_from_json(R"([
    {"name": "clarity", "label": "Clarity", "kind": "number", "default": 4.0, "minimum": 0, "maximum": 10, "step": 0.25},
    {"name": "resemblance", "label": "Resemblance", "kind": "number", "default": 1.5, "minimum": 0, "maximum": 5, "step": 0.1},
    {"name": "sharpness", "label": "Sharpness", "kind": "number", "default": 0.5, "minimum": 0, "maximum": 1, "step": 0.05},
    {"name": "scale", "label": "Scale", "kind": "number", "default": 2.0, "minimum": 1, "maximum": 4, "step": 0.5},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1},
    {"name": "cost_usd", "label": "Cost per run", "kind": "number", "default": 0.04, "minimum": 0, "maximum": 10,
     "step": 0.001, "help_text": "Your Krea plan cost for one Enhance request."}])"));
  f.paid_estimator = ProviderPrices::krea_enhance_cost;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr krea_text_to_image_definition() {
  auto f = header("krea_text_to_image", "Text to Image, Krea", graph::Behavior::EXPAND, "1",
                  "Generate through Krea's direct Krea 2 API. References guide style and the original files remain "
                  "untouched.");
  f.slow = true;
  f.inputs = ports_from_json(R"([
    {"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false},
    {"name": "reference", "port_type": "References", "label": "References", "required": false, "accepts_many": true,
     "collect_many": true}])");
  f.outputs = images_out();
  f.params = params_from_json(R"([
    {"name": "model", "label": "Model", "kind": "select", "default": "krea-2-medium",
     "choices": ["krea-2-medium", "krea-2-large", "krea-2-medium-turbo"],
     "help_text": "Medium is balanced, Large is strongest for raw photorealism, and Medium Turbo is the fast iteration model."},
    {"name": "aspect_ratio", "label": "Aspect Ratio", "kind": "select", "default": "1:1",
     "choices": ["1:1", "4:3", "3:2", "16:9", "2.35:1", "4:5", "2:3", "9:16"]},
    {"name": "creativity", "label": "Creativity", "kind": "select", "default": "low", "choices": ["raw", "low", "medium", "high"],
     "help_text": "Raw follows the prompt literally. Higher settings let Krea add more visual interpretation."},
    {"name": "intensity", "label": "Intensity", "kind": "integer", "default": 0, "minimum": -100, "maximum": 100,
     "control": "slider", "help_text": "Moves from muted to strongly stylized. Zero is neutral."},
    {"name": "complexity", "label": "Complexity", "kind": "integer", "default": 0, "minimum": -100, "maximum": 100,
     "control": "slider", "help_text": "Moves from minimal to visually dense. Zero is neutral."},
    {"name": "movement", "label": "Movement", "kind": "integer", "default": 0, "minimum": -100, "maximum": 100,
     "control": "slider", "help_text": "Moves from static to energetic pose and camera motion. Zero is neutral."},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1},
    {"name": "num_images", "label": "Number of Images", "kind": "integer", "default": 1, "minimum": 1, "maximum": 4},
    {"name": "style_reference_strength", "label": "Style Reference Strength", "kind": "number", "default": 0.5,
     "minimum": 0, "maximum": 1, "step": 0.05, "control": "slider",
     "help_text": "Strength applied to every connected style reference."},
    {"name": "style_ids", "label": "Krea Style IDs", "kind": "text", "default": "",
     "help_text": "Optional comma-separated IDs from your Krea style library."},
    {"name": "style_strength", "label": "Krea Style Strength", "kind": "number", "default": 1.0, "minimum": -1,
     "maximum": 1, "step": 0.05, "control": "slider"},
    {"name": "moodboard_id", "label": "Krea Moodboard ID", "kind": "text", "default": "",
     "help_text": "Optional Krea moodboard UUID. Krea accepts one moodboard per request."},
    {"name": "moodboard_strength", "label": "Krea Moodboard Strength", "kind": "number", "default": 0.23, "minimum": 0,
     "maximum": 1, "step": 0.01, "control": "slider"},
    {"name": "has_style_references", "label": "Has Style References", "kind": "boolean", "default": false,
     "advanced": true}])");
  f.paid_estimator = ProviderPrices::krea_text_cost;
  f.count_estimator = [](const core::Mapping& params, std::int64_t) {
    return providers::clamp_whole(params, "num_images", 1, 1, 4);
  };
  return graph::NodeDefinition::create(std::move(f));
}

}  // namespace tessary::nodes
