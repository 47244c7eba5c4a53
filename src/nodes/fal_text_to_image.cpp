#include "nodes/fal_text_to_image.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "provider_frame/byteplus_seedream.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "provider_frame/fal_extended_generation.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/fal_image_transfer.hpp"
#include "providers/fal_provider.hpp"
#include "providers/gpt_image_size.hpp"
#include "providers/native_image_settings.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using providers::clamp_whole;
using providers::flag_param;

constexpr std::string_view PLACEHOLDER_URL = "https://placeholder.invalid/style-reference.png";
constexpr std::int64_t WHOLE_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t WHOLE_MAX = std::numeric_limits<std::int64_t>::max();

std::int64_t seed_of(const core::Mapping& params) { return clamp_whole(params, "seed", -1, WHOLE_MIN, WHOLE_MAX); }

std::string extension_of(std::string_view format) { return format == "jpeg" ? "jpg" : std::string(format); }

// The text of the `prompt` port, or nothing when it is absent or null.
std::optional<std::string> port_prompt(const core::Mapping& inputs) {
  const core::Value* port = inputs.find("prompt");
  if (port == nullptr || port->is_null()) return std::nullopt;
  return core::text_form(*port);
}

std::vector<image_io::ImageResult> connected_references(const core::Mapping& inputs) {
  const core::Value* value = inputs.find("reference");
  if (value == nullptr) return {};
  return image_io::normalize_references(*value);
}

// Stores provider pixels (BGR or BGRA) as a new sRGB image without a profile
// and announces it at once.
image_io::ImageResult store_generated(const graph::NodeContext& context, const cv::Mat& pixels, bool alpha_flag,
                                      std::string name, const std::string& format) {
  cv::Mat bgra = pixels;
  if (bgra.channels() == 1) cv::cvtColor(bgra, bgra, cv::COLOR_GRAY2BGRA);
  if (bgra.channels() == 3) cv::cvtColor(bgra, bgra, cv::COLOR_BGR2BGRA);
  image_io::ImageResult stored = context.services().image_store.persist(bgra, {.space = "srgb",
                                                                               .icc = std::nullopt,
                                                                               .has_alpha = alpha_flag,
                                                                               .name = std::move(name),
                                                                               .provider_format = format,
                                                                               .lossless = false});
  provider_frame::announce_artifact(context, stored);
  return stored;
}

core::Value image_list(const std::vector<image_io::ImageResult>& images) {
  core::List out;
  out.reserve(images.size());
  for (const auto& image : images) out.push_back(image.to_value());
  return core::Value(std::move(out));
}

// -- Routes

FalTextRequest lora_request(std::string endpoint, std::string_view model, const core::Mapping& params,
                            std::string_view prompt, const core::Mapping& inputs) {
  const bool kontext = model == providers::FAL_KONTEXT_LORA_TEXT;
  Json loras = providers::fal_lora_weights(params, model, &inputs);
  const std::string format = providers::text_param(params, "output_format", "jpeg") == "png" ? "png" : "jpeg";
  Json arguments = Json::object();
  arguments["prompt"] = prompt;
  arguments["loras"] = std::move(loras);
  arguments["image_size"] = providers::fal_lora_image_size(providers::text_param(params, "aspect_ratio", "1:1"));
  arguments["num_images"] = clamp_whole(params, "num_images", 1, 1, 4);
  arguments["enable_safety_checker"] = flag_param(params, "enable_safety_checker", true);
  arguments["output_format"] = format;
  arguments["sync_mode"] = flag_param(params, "sync_mode", false);
  arguments["acceleration"] = providers::text_param(params, "lora_acceleration", "none");
  arguments["num_inference_steps"] = clamp_whole(params, "lora_steps", kontext ? 30 : 28, 1, 50);
  arguments["guidance_scale"] = providers::clamp_number(params, "lora_guidance", kontext ? 2.5 : 3.5, 0.0, 20.0);
  if (const std::int64_t seed = seed_of(params); seed >= 0) arguments["seed"] = seed;
  return {.endpoint = std::move(endpoint),
          .arguments = std::move(arguments),
          .label = "LoRA",
          .name_prefix = "fal-lora",
          .extension = format,
          .format = format,
          .lora = true};
}

Json recraft_arguments(std::string_view model, const core::Mapping& params, std::string_view prompt) {
  Json arguments = Json::object();
  arguments["prompt"] = prompt;
  arguments["image_size"] = providers::text_param(params, "recraft_size", "square_hd");
  if (model == "recraft-v3") {
    arguments["style"] = providers::text_param(params, "recraft_style", "realistic_image");
  } else {
    arguments["enable_safety_checker"] = flag_param(params, "enable_safety_checker", true);
  }
  // Empty entries are dropped before the palette is counted, so the label
  // names the colour as the user sees it in the list.
  Json colors = Json::array();
  const std::string palette = providers::text_param(params, "recraft_colors", "");
  std::size_t start = 0;
  while (start <= palette.size()) {
    const std::size_t end = std::min(palette.find(',', start), palette.size());
    const std::string entry = core::strip_text(std::string_view(palette).substr(start, end - start));
    if (!entry.empty()) {
      colors.push_back(providers::recraft_rgb(entry, fmt::format("Palette color {}", colors.size() + 1)));
    }
    start = end + 1;
  }
  if (!colors.empty()) arguments["colors"] = std::move(colors);
  const std::string background = core::strip_text(providers::text_param(params, "recraft_background_color", ""));
  if (!background.empty()) arguments["background_color"] = providers::recraft_rgb(background, "Background color");
  return arguments;
}

// Nano Banana, GPT Image and Recraft requests.
FalTextRequest general_request(const providers::ProviderModels& models, std::string endpoint, const std::string& model,
                               const core::Mapping& params, std::string_view prompt) {
  FalTextRequest request;
  request.endpoint = std::move(endpoint);
  request.label = model;
  request.name_prefix = model;
  if (model.starts_with("recraft-")) {
    request.arguments = recraft_arguments(model, params, prompt);
    request.extension = request.format = "webp";
    return request;
  }
  Json arguments = Json::object();
  arguments["prompt"] = prompt;
  arguments["num_images"] = clamp_whole(params, "num_images", 1, 1, 4);
  arguments["output_format"] = providers::text_param(params, "output_format", "jpeg");
  arguments["sync_mode"] = flag_param(params, "sync_mode", false);
  const bool gpt = model.starts_with("gpt-image-");
  const bool gpt25 = models.gpt_image25->is_model(model);
  if (gpt) {
    if (model == "gpt-image-2" || gpt25) {
      const providers::PixelSize size = providers::fal_gpt_image_size(
          providers::text_param(params, "aspect_ratio", "auto"), providers::text_param(params, "resolution", "1K"));
      arguments["image_size"] = Json::object({{"width", size.width}, {"height", size.height}});
    } else {
      arguments["image_size"] =
          providers::fal_legacy_gpt_image_size(providers::text_param(params, "aspect_ratio", "auto"), false, model);
    }
    arguments["quality"] = providers::text_param(params, "quality", "medium");
    if (gpt25) {
      Json replaced = Json::object({{"prompt", prompt}});
      const Json settings = providers::native_gpt_image25_settings(*models.gpt_image25, model, params);
      for (const auto& [key, value] : settings.items()) replaced[key] = value;
      arguments = std::move(replaced);
    }
  } else {
    arguments["safety_tolerance"] = clamp_whole(params, "safety_tolerance", 4, WHOLE_MIN, WHOLE_MAX);
    arguments["limit_generations"] = flag_param(params, "limit_generations", true);
    const std::string system_prompt = core::strip_text(providers::text_param(params, "system_prompt", ""));
    if (!system_prompt.empty()) arguments["system_prompt"] = system_prompt;
    const std::string aspect = providers::text_param(params, "aspect_ratio", "auto");
    if (aspect != "auto") arguments["aspect_ratio"] = aspect;
  }
  if (!gpt && model != "nano-banana" && model != "nano-banana-lite") {
    arguments["resolution"] = providers::fal_resolution(model, providers::find_param(params, "resolution"));
  }
  if (model == "nano-banana-2" || model == "nano-banana-pro") {
    arguments["enable_web_search"] = flag_param(params, "enable_web_search", false);
  }
  if (model == "nano-banana-2" || model == "nano-banana-lite") {
    const std::string thinking = providers::text_param(params, "thinking_level", "minimal");
    if (thinking != "off") arguments["thinking_level"] = thinking;
  }
  if (!gpt) {
    if (const std::int64_t seed = seed_of(params); seed >= 0) arguments["seed"] = seed;
  }
  const auto format = arguments.find("output_format");
  request.format = format != arguments.end() && format->is_string() ? format->get<std::string>() : "jpeg";
  request.extension = extension_of(request.format);
  request.keep_alpha = gpt25;
  request.arguments = std::move(arguments);
  return request;
}

}  // namespace

std::string fal_text_to_image_endpoint(const providers::ProviderModels& models, std::string_view model) {
  if (const providers::FalModel* row = providers::fal_model(model); row != nullptr && !row->text_route.empty()) {
    switch (row->kind) {
      case providers::FalModelKind::VIDEO:
      case providers::FalModelKind::MODEL_3D:
      case providers::FalModelKind::TOOL:
        break;
      default:
        return std::string(row->text_route);
    }
  }
  if (models.gpt_image25->is_model(model)) return providers::GptImage25::fal_text_endpoint(model);
  throw ValueError("Unsupported FAL model");
}

FalTextRequest fal_text_to_image_request(const providers::ProviderModels& models, std::string_view model_id,
                                         const core::Mapping& params, std::string_view prompt,
                                         const core::Mapping& inputs, const std::vector<std::string>& reference_urls) {
  const std::string model(model_id);
  std::string endpoint = fal_text_to_image_endpoint(models, model);
  if (providers::fal_lora_family(model)) return lora_request(std::move(endpoint), model, params, prompt, inputs);

  if (model == "recraft-v3") {
    const std::size_t length = core::code_point_length(prompt);
    if (length > providers::RECRAFT_V3_PROMPT_LIMIT) {
      throw ValueError(fmt::format(
          "FAL Recraft V3 accepts at most 1,000 prompt characters. The connected prompt contains {}. Shorten it or "
          "select Recraft V4.1.",
          core::grouped_text(static_cast<std::int64_t>(length))));
    }
  }
  if (!reference_urls.empty() && !providers::is_proprietary_krea2(model)) {
    throw ValueError("Krea Style References are supported only by Krea 2 Medium, Large, and Medium Turbo.");
  }

  if (model == "muse-image") {
    return {.endpoint = std::move(endpoint),
            .arguments =
                Json::object({{"prompt", prompt}, {"num_images", 1}, {"output_format", "webp"}, {"sync_mode", false}}),
            .label = "Muse Image",
            .name_prefix = "muse-image",
            .extension = "webp",
            .format = "webp"};
  }
  if (providers::is_seedream_id(model)) {
    const std::string format =
        providers::seedream_provider_format(model, providers::find_param(params, "output_format"));
    return {.endpoint = std::move(endpoint),
            .arguments = providers::seedream_arguments(model, params, prompt),
            .label = model,
            .name_prefix = model,
            .extension = format,
            .format = format};
  }
  if (model == "krea-2-turbo-open") {
    Json arguments = Json::object();
    arguments["prompt"] = prompt;
    arguments["num_images"] = clamp_whole(params, "num_images", 1, 1, 4);
    arguments["sync_mode"] = flag_param(params, "sync_mode", false);
    const Json settings = providers::native_krea_settings(model, params);
    for (const auto& [key, value] : settings.items()) arguments[key] = value;
    const std::string format = arguments["output_format"].get<std::string>();
    return {.endpoint = std::move(endpoint),
            .arguments = std::move(arguments),
            .label = model,
            .name_prefix = model,
            .extension = format,
            .format = format};
  }
  if (providers::is_proprietary_krea2(model)) {
    const Json settings = providers::native_krea_settings(model, params);
    Json arguments = Json::object({{"prompt", prompt}});
    const Json provider_arguments = providers::native_krea_provider_arguments(settings, &reference_urls);
    for (const auto& [key, value] : provider_arguments.items()) arguments[key] = value;
    return {.endpoint = std::move(endpoint),
            .arguments = std::move(arguments),
            .label = model,
            .name_prefix = model,
            .extension = "png",
            .format = "png"};
  }
  return general_request(models, std::move(endpoint), model, params, prompt);
}

core::Value fal_text_to_image_handler(const net::HttpClient& http, const providers::ProviderModels& models,
                                      graph::NodeContext& context, const core::Mapping& node_params,
                                      const core::Mapping& inputs, const providers::WaitPolicy& limits) {
  core::Mapping params = node_params;
  core::List lossless;
  for (const bool flag : provider_frame::provider_lossless_inputs(context, inputs)) lossless.push_back(core::Value(flag));
  params.set(std::string(providers::LOSSLESS_INPUTS_PARAM), core::Value(std::move(lossless)));
  const std::string model = providers::seedream_model_id(providers::text_param(params, "model", "nano-banana-2"));

  // Seedream directly through BytePlus.
  if (providers::is_seedream_id(model) && providers::text_param(params, "provider", "") == "byteplus") {
    if (!connected_references(inputs).empty()) {
      throw ValueError("Seedream text generation does not accept reference images. Use Image to Image.");
    }
    const std::string prompt =
        core::strip_text(port_prompt(inputs).value_or(providers::text_param(params, "prompt", "")));
    const std::vector<cv::Mat> no_images;
    const provider_frame::SeedreamCapture capture = [&](const cv::Mat& pixels, std::int64_t index,
                                                   const std::string& format) {
      return store_generated(context, pixels, providers::alpha_below_full(pixels),
                             fmt::format("{}-{}.{}", model, index, extension_of(format)), format);
    };
    return image_list(provider_frame::byteplus_generate_images(
        context, http, *models.byteplus,
        {.model = model, .mode = "text", .params = params, .prompt = prompt, .images = no_images}, capture));
  }

  // Extended models; with references they run their image-to-image route.
  const std::string raw_model = providers::text_param(params, "model", "");
  const auto& text_models = models.fal_extended->text_models();
  if (std::find(text_models.begin(), text_models.end(), raw_model) != text_models.end()) {
    std::vector<cv::Mat> images;
    for (const auto& reference : connected_references(inputs)) {
      const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(context.services().image_store.load(reference));
      images.push_back(providers::provider_input_pixels(reference, split.bgr, split.alpha));
    }
    const std::string prompt = port_prompt(inputs).value_or("");
    return image_list(provider_frame::run_fal_extended_generation(
        context, http, models, {.params = params, .prompt = prompt, .images = images}, limits));
  }

  const providers::FalClient client(http, provider_frame::provider_key(context), limits);
  (void)fal_text_to_image_endpoint(models, model);
  const std::string prompt = core::strip_text(port_prompt(inputs).value_or(""));
  if (prompt.empty()) throw ValueError("Connect a Prompt node with text.");

  std::vector<image_io::ImageResult> references = connected_references(inputs);
  if (references.size() > FAL_TEXT_REFERENCE_LIMIT) references.resize(FAL_TEXT_REFERENCE_LIMIT);
  // Every rule is checked with placeholder addresses before anything is
  // uploaded or paid for.
  FalTextRequest request = fal_text_to_image_request(
      models, model, params, prompt, inputs, std::vector<std::string>(references.size(), std::string(PLACEHOLDER_URL)));
  if (!references.empty()) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < references.size(); ++i) {
      const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(context.services().image_store.load(references[i]));
      urls.push_back(providers::fal_upload_image(client, split.bgr, fmt::format("krea-reference-{}", i + 1),
                                                  context.services().work_dir,
                                                  providers::provider_lossless_input(params, i)));
    }
    request = fal_text_to_image_request(models, model, params, prompt, inputs, urls);
  }

  context.emit_progress(0.1, fmt::format("FAL {}: generating", request.label));
  const Json response = provider_frame::subscribe_paid(context, client, request.endpoint, request.arguments);
  if (request.lora) context.check_cancelled();
  std::vector<image_io::ImageResult> stored;
  const auto store = [&](const cv::Mat& pixels) {
    stored.push_back(store_generated(context, pixels, request.keep_alpha && providers::alpha_below_full(pixels),
                                     fmt::format("{}-{}.{}", request.name_prefix, stored.size() + 1, request.extension),
                                     request.format));
  };
  std::function<void()> check_cancelled;
  if (request.lora) check_cancelled = [&context] { context.check_cancelled(); };
  (void)providers::fal_download_images(http, response, request.keep_alpha, store, check_cancelled);
  if (request.lora) context.check_cancelled();
  context.emit_progress(1.0, fmt::format("FAL {}: complete", request.label));
  return image_list(stored);
}

}  // namespace tessary::nodes
